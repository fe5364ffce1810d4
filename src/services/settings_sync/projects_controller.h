#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class ActiveProjectIdController;
class Clock;
class LocalProjectStatesController;
class PreferenceStore;
class UserSettingsController;

enum class ProjectRemoveMode { localOnly, localAndTrash, localAndTrashAndSync };

// What the instructions sync of a project needs of the project files sync.
struct ProjectInstructionsSync {
    std::function<Task<bool>()> pull;
    std::function<Task<void>(QString fileName, QString projectId)> pushFile;
    std::function<Task<void>()> drainPending;
};

// The one writer of projects: keeps the settings document's project list, this machine's
// project states and the backend's project rows in step.
class ProjectsController {
public:
    static constexpr const char* kMigratedPreferenceKey = "projects_migrated_v1";

    // Every service is asked for when an operation runs; none where it is not there.
    struct Services {
        std::function<UserSettingsController*()> settings;
        std::function<LocalProjectStatesController*()> localStates;
        std::function<ActiveProjectIdController*()> activeProject;
        // Empty while nobody is signed in.
        std::function<QString()> userId;
        // The backend's project rows, through the data sync; absent: nothing is pushed.
        std::function<Task<void>(Json row, QString table)> pushUpsert;
        std::function<Task<void>(QString rowId, QString table)> pushDelete;
        // The same changes written ahead into the sync's outbox (and the local row), where a
        // failed send, a failed settings save or a kill leaves them for the next drain.
        std::function<Task<void>(Json row, QString table)> queueUpsert;
        std::function<Task<void>(QString rowId, QString table, QDateTime at)> queueDelete;
        // The locally synced row of a project, deleted rows included.
        std::function<Task<std::optional<ProjectMeta>>(QString id)> storedProjectRow;
        // Ids of the user's own and shared project rows, for trusting a folder's marker.
        std::function<QStringList()> knownRowIds;
        std::function<PreferenceStore*()> preferences;
        std::function<Task<Json>(QString name, Json args)> rpc;
        std::function<std::optional<ProjectInstructionsSync>()> instructionsSync;
        // Moves a folder to the recycle bin; an empty text on success.
        std::function<Task<QString>(QString path)> moveToRecycleBin;
        const Clock* clock = nullptr;
    };

    explicit ProjectsController(Services services);

    // Stops the work under way: its services (the account's container) go, and nothing may
    // resume into them.
    void cancelWork() { scope_.cancel(); }

    Task<void> ensureDefaultSandbox();
    Task<void> addProject(QString id, QString name, QString rootPath, bool localOnly = false);
    Task<void> addExistingProject(QString id, QString rootPath);
    // The project the folder's marker names, when it is a project of this user; none otherwise.
    Task<std::optional<QString>> readProjectMarker(QString folder);
    Task<void> rename(QString id, QString name);
    // Fails with "Cannot remove the default sandbox project" for the default project.
    Task<void> remove(QString id, ProjectRemoveMode mode = ProjectRemoveMode::localOnly);
    // Asks the guard first, when one is set: false keeps the current project (its workspace had
    // unsaved files and the user kept them).
    Task<void> setActive(QString id);
    void setSwitchGuard(std::function<Task<bool>(QString id)> guard) { switchGuard_ = std::move(guard); }
    Task<void> addWorkingDirectory(QString id, QString folder);
    Task<void> removeWorkingDirectory(QString id, QString folder);
    Task<void> syncToCloud(QString id);
    Task<void> downgradeToLocalOnly(QString id);
    Task<void> migrateProjectsToTable();
    Task<void> pushProjectToTable(ProjectMeta meta);

    // "projects/<id>/INSTRUCTIONS.md" in the user's folder; none without a user.
    std::optional<QString> instructionsPath(const QString& id) const;
    Task<QString> getProjectInstructions(QString id);
    Task<bool> syncProjectInstructions(QString id);

    Task<std::vector<Json>> listMembers(QString projectId);
    // role is "read" or "write".
    Task<void> inviteMember(QString projectId, QString memberId, QString role);
    Task<void> removeMember(QString projectId, QString memberId);
    Task<void> leaveProject(QString projectId);
    Task<std::vector<Json>> searchUsers(QString query);

    // The row the backend's "projects" table keeps for an entry.
    static Json projectRow(const ProjectMeta& meta, const QString& userId, const QString& now);

private:
    QString now() const;
    QString userId() const;
    UserSettingsController* settings() const;
    LocalProjectStatesController* localStates() const;
    std::optional<LocalProjectState> localState(const QString& id) const;
    void setLocalState(const QString& id, LocalProjectState state);
    void startMarkerWrite(const QString& rootPath, const QString& id);
    // A project row's change is queued before the settings save and sent once it is stored.
    Task<std::optional<Json>> queueRow(ProjectMeta meta);
    Task<void> queueRowDelete(QString id);
    void startPush(std::optional<Json> row);
    void startDelete(QString id);
    std::optional<QString> sandboxFolder() const;

    Services s_;
    std::function<Task<bool>(QString id)> switchGuard_;
    TaskScope scope_;
};

} // namespace tallisk
