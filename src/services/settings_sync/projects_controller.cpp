/*
 * Keeps a user's projects in step across four places: the settings document, the local project
 * states, the rows of the projects table and a marker file in the project folder. A local state
 * that carries meta stands for a project known here alone, while a published one has remoteId and
 * an entry in the document. Adding, renaming or publishing a shared entry follows one order: queue
 * the row, update the document, flush it, then push the row in the background, where a failure is
 * just logged. The services are optional callbacks, tested before use. The last methods handle
 * instruction files and forward member requests to the backend.
 */
#include "services/settings_sync/projects_controller.h"

#include "platform/app_data_layout.h"
#include "platform/preference_store.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/settings/project_marker.h"
#include "utils/time.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace tallisk {

namespace {

const QString kDefaultId = QString::fromLatin1(kDefaultProjectId);
const QString kSandboxName = QStringLiteral("Sandbox");
const QString kProjectsTable = QStringLiteral("projects");

void sandboxLine(const QString& text)
{
    qDebug().noquote() << "[sandbox] " + text;
}

bool hasEntry(const UserSettings& doc, const QString& id)
{
    return std::any_of(doc.projects.begin(), doc.projects.end(), [&](const ProjectMeta& m) { return m.id == id; });
}

// All or nothing: one element that is not an object rejects the whole answer, so callers never
// work with a shortened list. The what text names the request in the error message.
std::vector<Json> jsonObjects(const Json& result, const char* what)
{
    if (!result.is_array())
        throw std::runtime_error(std::string(what) + ": the backend did not answer with a list");
    std::vector<Json> out;
    for (const Json& item : result) {
        if (!item.is_object())
            throw std::runtime_error(std::string(what) + ": an element of the answer is not an object");
        out.push_back(item);
    }
    return out;
}

// A step started without waiting: its failure is only logged.
Task<void> logFailure(std::function<Task<void>()> step, QString what)
{
    try {
        // The cancellation handler comes before the general one, so stopping the work is passed on
        // and not logged as a failed step.
        co_await step();
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        qDebug().noquote() << "projects: " + what + ": " + QString::fromUtf8(e.what());
    }
}

// A plain function, not a coroutine: a missing backend is reported at the call itself, and the rpc
// reference is not stored in a coroutine frame here.
Task<Json> callRpc(const std::function<Task<Json>(QString, Json)>& rpc, QString name, Json args)
{
    if (!rpc)
        throw std::logic_error("the backend is not available");
    return rpc(std::move(name), std::move(args));
}

} // namespace

ProjectsController::ProjectsController(Services services) : s_(std::move(services)) {}

QString ProjectsController::now() const
{
    return isoUtc((s_.clock ? s_.clock : &Clock::system())->nowUtc());
}

QString ProjectsController::userId() const
{
    return s_.userId ? s_.userId() : QString();
}

UserSettingsController* ProjectsController::settings() const
{
    return s_.settings ? s_.settings() : nullptr;
}

LocalProjectStatesController* ProjectsController::localStates() const
{
    return s_.localStates ? s_.localStates() : nullptr;
}

// Returns a copy, not a pointer into the controller's value. Callers keep it across co_await,
// where the states may change, and can edit it before handing it to setLocalState().
std::optional<LocalProjectState> ProjectsController::localState(const QString& id) const
{
    LocalProjectStatesController* states = localStates();
    if (!states)
        return std::nullopt;
    const LocalProjectState* found = states->value().find(id);
    return found ? std::optional<LocalProjectState>(*found) : std::nullopt;
}

// Takes a complete state, so a caller that changes one field starts from localState(id) to keep
// the others. Without a states controller the change is dropped silently.
void ProjectsController::setLocalState(const QString& id, LocalProjectState state)
{
    if (LocalProjectStatesController* states = localStates())
        states->updateProject(id, std::move(state));
}

// A signed-in user gets a sandbox of their own. Without a user id the shared "sandbox" folder
// under the application data root is used, but just when that root is already known. No value
// means that no folder can be named yet.
std::optional<QString> ProjectsController::sandboxFolder() const
{
    try {
        const QString uid = userId();
        if (!uid.isEmpty())
            return FileToolsSandbox::sandboxPath(uid);
        if (FileToolsSandbox::isWarmed())
            return QDir(FileToolsSandbox::appDataRootPathSync()).filePath(QStringLiteral("sandbox"));
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Runs in the background because the project is usable without its marker; a failed write is
// logged with the folder it was meant for.
void ProjectsController::startMarkerWrite(const QString& rootPath, const QString& id)
{
    if (rootPath.isEmpty())
        return;
    scope_.spawn([rootPath, id] { return logFailure([rootPath, id] { return writeProjectMarker(rootPath, id); }, "marker write failed (" + rootPath + ")"); },
                 "project marker write");
}

// Queues the row before the caller changes the document and returns it for startPush() later. No
// value means there is nothing to push, because the user id or the push service is missing;
// startPush() accepts that and does nothing.
Task<std::optional<Json>> ProjectsController::queueRow(ProjectMeta meta)
{
    const QString uid = userId();
    if (!s_.pushUpsert || uid.isEmpty())
        co_return std::nullopt;
    Json row = projectRow(meta, uid, now());
    if (s_.queueUpsert) {
        auto queued = s_.queueUpsert(row, kProjectsTable);
        co_await std::move(queued);
    }
    co_return row;
}

// Queues nothing when there is no delete service, since startDelete() could not follow it up. The
// time of the deletion goes into the queue with the id.
Task<void> ProjectsController::queueRowDelete(QString id)
{
    if (!s_.queueDelete || !s_.pushDelete)
        co_return;
    auto queued = s_.queueDelete(id, kProjectsTable, (s_.clock ? s_.clock : &Clock::system())->nowUtc());
    co_await std::move(queued);
}

// The push does not hold up the caller. The row is moved into the task, so later changes to the
// project do not alter what is sent.
void ProjectsController::startPush(std::optional<Json> row)
{
    if (!row || !s_.pushUpsert)
        return;
    auto push = s_.pushUpsert;
    scope_.spawn(
        [push, row = std::move(*row)]() -> Task<void> {
            std::function<Task<void>()> step = [push, row] { return push(row, kProjectsTable); };
            co_await logFailure(std::move(step), QStringLiteral("row push failed"));
        },
        "project row push");
}

void ProjectsController::startDelete(QString id)
{
    if (!s_.pushDelete)
        return;
    auto del = s_.pushDelete;
    scope_.spawn([del, id] { return logFailure([del, id] { return del(id, kProjectsTable); }, QStringLiteral("row delete failed")); },
                 "project row delete");
}

// Makes sure the default project exists with a folder, a local state and its fixed name, and is
// meant to be run repeatedly: parts already in order are left alone. Does nothing until the
// document is loaded, because an entry cannot be looked up or added before that.
Task<void> ProjectsController::ensureDefaultSandbox()
{
    co_await scope_.enter();
    UserSettingsController* controller = settings();
    const QString uid = userId();
    const bool loaded = controller && controller->document();
    sandboxLine(QStringLiteral("ensureDefaultSandbox uid=") + uid + QStringLiteral(" settingsData=") + (loaded ? "true" : "false"));
    if (!loaded)
        co_return;

    LocalProjectStatesController* states = localStates();
    if (!uid.isEmpty() && states) {
        // The states must be switched to this user before the lookup below; otherwise the active
        // id would be checked against the states of whoever was set before.
        co_await states->setUserId(uid);
        if (ActiveProjectIdController* active = s_.activeProject ? s_.activeProject() : nullptr) {
            co_await active->ensureLoaded();
            const QString id = active->value();
            // The document is fetched again after the awaits above, since it may have been
            // replaced or unloaded in the meantime.
            const UserSettings* doc = controller->document();
            const bool registered = states->value().contains(id) || (doc && hasEntry(*doc, id));
            // An active id found in neither the states nor the document falls back to the default
            // project. The default id is exempt because its own entry may not exist until the
            // update further down.
            if (id != kDefaultId && !registered)
                co_await active->set(kDefaultId);
        }
    }

    const std::optional<QString> folder = sandboxFolder();
    sandboxLine(QStringLiteral("ensureDefaultSandbox sandboxPath=") + folder.value_or(QStringLiteral("null")));
    // The default project is the user's own folder (new files there take the user's umask);
    // the folders above it are the application's.
    if (folder && !QFileInfo::exists(*folder) && makeOwnerOnlyFolders(QFileInfo(*folder).absolutePath()))
        QDir().mkdir(*folder);

    const QString stamp = now();
    // The change function decides on the document it is given, not on one read earlier. Returning
    // no value means the document needs no change, though the local state may still have been
    // repaired on the way.
    controller->update([this, folder, stamp](const UserSettings& doc) -> std::optional<UserSettings> {
        auto it = std::find_if(doc.projects.begin(), doc.projects.end(), [](const ProjectMeta& m) { return m.id == kDefaultId; });
        if (it == doc.projects.end()) {
            LocalProjectState local;
            local.rootPath = folder;
            local.lastUsedAt = stamp;
            setLocalState(kDefaultId, std::move(local));
            UserSettings next = doc;
            // The sandbox goes to the front of the list, ahead of the projects the user already
            // has.
            next.projects.insert(next.projects.begin(), ProjectMeta{kDefaultId, kSandboxName, ProjectKind::sandbox, stamp});
            return next;
        }
        const std::optional<LocalProjectState> local = localState(kDefaultId);
        sandboxLine(QStringLiteral("ensureDefaultSandbox existing=true local.rootPath=") +
                    (local && local->rootPath ? *local->rootPath : QStringLiteral("null")));
        // Covers a missing state, a missing path and an empty path. The other fields of an
        // existing state, such as its extra working directories, are kept.
        if (!local || !local->rootPath || local->rootPath->isEmpty()) {
            LocalProjectState fixed = local.value_or(LocalProjectState{});
            fixed.rootPath = folder;
            setLocalState(kDefaultId, std::move(fixed));
        }
        if (it->name == kSandboxName)
            return std::nullopt;
        UserSettings next = doc;
        // The iterator belongs to doc, so its offset is used to find the same entry in the copy:
        // an iterator at the third project gives index 2 in next.projects.
        next.projects[std::size_t(it - doc.projects.begin())].name = kSandboxName;
        return next;
    });
    // Started last so that the default project has been handed to the controller before the
    // migration copies the project list.
    scope_.spawn([this] { return migrateProjectsToTable(); }, "projects migration");
}

// A local-only project lives entirely in its local state, with its meta stored there. Otherwise
// the entry goes into the document and the table, and the local state refers to it through
// remoteId.
Task<void> ProjectsController::addProject(QString id, QString name, QString rootPath, bool localOnly)
{
    co_await scope_.enter();
    const QString stamp = now();
    const ProjectMeta entry{id, name, ProjectKind::user, stamp};
    if (localOnly) {
        LocalProjectState local;
        local.rootPath = rootPath;
        local.lastUsedAt = stamp;
        local.meta = entry;
        setLocalState(id, std::move(local));
    } else {
        UserSettingsController* controller = settings();
        if (!controller)
            throw std::logic_error("the settings are not loaded");
        // The row is queued before the document changes, so a project that shows up in the
        // document already has its table write waiting.
        std::optional<Json> row = co_await queueRow(entry);
        controller->update([entry](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            next.projects.push_back(entry);
            return next;
        });
        LocalProjectState local;
        local.rootPath = rootPath;
        local.lastUsedAt = stamp;
        local.remoteId = id;
        setLocalState(id, std::move(local));
        // The flush comes before the push: if it throws, neither the row push nor the marker write
        // below is started.
        co_await controller->flush();
        startPush(std::move(row));
    }
    startMarkerWrite(rootPath, id);
}

// Attaches a folder to an id that may already be known. A stored meta is kept, a published project
// without one is linked through remoteId, and an unknown id becomes a local project named after
// its folder.
Task<void> ProjectsController::addExistingProject(QString id, QString rootPath)
{
    co_await scope_.enter();
    const QString stamp = now();
    const std::optional<LocalProjectState> existing = localState(id);
    UserSettingsController* controller = settings();
    const bool published = controller && controller->document() && hasEntry(*controller->document(), id);
    std::optional<ProjectMeta> meta;
    if (existing && existing->meta)
        meta = existing->meta;
    else if (!published)
        meta = ProjectMeta{id, QFileInfo(QDir::cleanPath(rootPath)).fileName(), ProjectKind::user, stamp};
    // Starting from the existing state keeps fields not set here, such as the additional working
    // directories.
    LocalProjectState next = existing.value_or(LocalProjectState{});
    const bool hadLocalMeta = existing && existing->meta;
    next.rootPath = rootPath;
    next.lastUsedAt = stamp;
    next.meta = meta;
    // remoteId and meta exclude each other: a project with its own local meta stays local even if
    // the document also lists the id.
    next.remoteId = published && !hadLocalMeta ? std::optional<QString>(id) : std::nullopt;
    setLocalState(id, std::move(next));
    startMarkerWrite(rootPath, id);
}

Task<std::optional<QString>> ProjectsController::readProjectMarker(QString folder)
{
    co_await scope_.enter();
    std::optional<QString> id;
    try {
        // A marker that cannot be read counts as no marker, so opening the folder goes on;
        // cancellation alone is passed through.
        id = co_await readProjectMarkerFile(folder);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        id.reset();
    }
    if (!id)
        co_return std::nullopt;
    // A folder from elsewhere (a download, another account's copy) may carry any id; only a
    // project this user has, owns or was given is taken from it.
    const UserSettingsController* controller = settings();
    const bool known = (controller && controller->document() && hasEntry(*controller->document(), *id)) ||
                       localState(*id).has_value() || (s_.knownRowIds && s_.knownRowIds().contains(*id));
    if (!known) {
        qDebug().noquote() << "projects: marker in" << folder << "names a project this user does not have; ignored";
        co_return std::nullopt;
    }
    co_return id;
}

// A project with local meta is renamed in its state and nothing is sent. For a published one the
// row and the document both receive the new name; an id missing from the document yields no row,
// and the push is skipped.
Task<void> ProjectsController::rename(QString id, QString name)
{
    co_await scope_.enter();
    if (std::optional<LocalProjectState> local = localState(id); local && local->meta) {
        local->meta->name = name;
        setLocalState(id, std::move(*local));
        co_return;
    }
    UserSettingsController* controller = settings();
    if (!controller)
        throw std::logic_error("the settings are not loaded");
    std::optional<Json> row;
    if (const UserSettings* doc = controller->document())
        for (const ProjectMeta& m : doc->projects)
            if (m.id == id) {
                // Works on a copy, and the break follows the await directly: doc and m point into
                // the document, which may be replaced while the row is being queued, so the loop
                // must not continue.
                ProjectMeta renamed = m;
                renamed.name = name;
                row = co_await queueRow(std::move(renamed));
                break;
            }
    controller->update([id, name](const UserSettings& doc) -> std::optional<UserSettings> {
        UserSettings next = doc;
        for (ProjectMeta& m : next.projects)
            if (m.id == id)
                m.name = name;
        return next;
    });
    co_await controller->flush();
    startPush(std::move(row));
}

// The mode sets how far the removal reaches. The local state goes in all modes, the folder goes to
// the recycle bin in all but localOnly, and the document entry and table row go in
// localAndTrashAndSync alone.
Task<void> ProjectsController::remove(QString id, ProjectRemoveMode mode)
{
    co_await scope_.enter();
    if (id == kDefaultId)
        throw std::logic_error("Cannot remove the default sandbox project");
    // Read before removeProject() below drops the state, because the folder path is known from
    // there.
    const std::optional<LocalProjectState> local = localState(id);
    if (mode != ProjectRemoveMode::localOnly && local && local->rootPath && !local->rootPath->isEmpty() && s_.moveToRecycleBin) {
        const QString folder = *local->rootPath;
        auto move = s_.moveToRecycleBin;
        // Moving a large folder can take long, so the removal does not wait for it. The move
        // reports failure as a non-empty text, which is logged.
        scope_.spawn(
            [move, folder]() -> Task<void> {
                const QString error = co_await move(folder);
                if (!error.isEmpty())
                    qDebug().noquote() << "projects: moving" << folder << "to the recycle bin failed:" << error;
            },
            "project folder to recycle bin");
    }
    if (LocalProjectStatesController* states = localStates())
        states->removeProject(id);
    if (mode == ProjectRemoveMode::localAndTrashAndSync) {
        UserSettingsController* controller = settings();
        if (!controller)
            throw std::logic_error("the settings are not loaded");
        // Same order as for adding: queue the deletion, change and flush the document, then send
        // the deletion in the background.
        co_await queueRowDelete(id);
        controller->update([id](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            std::erase_if(next.projects, [&](const ProjectMeta& m) { return m.id == id; });
            return next;
        });
        co_await controller->flush();
        startDelete(id);
    }
    // Checked last, when the project is gone from the states, so that the active id does not keep
    // naming a removed project.
    ActiveProjectIdController* active = s_.activeProject ? s_.activeProject() : nullptr;
    if (active && active->value() == id)
        co_await active->set(kDefaultId);
}

Task<void> ProjectsController::setActive(QString id)
{
    co_await scope_.enter();
    // The guard is copied first, so replacing switchGuard_ while the question is open does not
    // destroy the callable being run. A negative answer leaves the active project and its last use
    // untouched.
    if (auto guard = switchGuard_) {
        auto asking = guard(id);
        if (!co_await std::move(asking))
            co_return;
    }
    if (ActiveProjectIdController* active = s_.activeProject ? s_.activeProject() : nullptr)
        co_await active->set(id);
    // The state is read after the awaits so that changes made meanwhile are kept. An id without a
    // state gets one here, holding the time of last use.
    LocalProjectState next = localState(id).value_or(LocalProjectState{});
    next.lastUsedAt = now();
    setLocalState(id, std::move(next));
}

Task<void> ProjectsController::addWorkingDirectory(QString id, QString folder)
{
    co_await scope_.enter();
    LocalProjectState next = localState(id).value_or(LocalProjectState{});
    // Folders are compared as exact strings, so "/a" and "/a/" count as two entries. A repeated
    // one returns early and saves a needless state update.
    if (next.additionalWorkingDirectories.contains(folder))
        co_return;
    next.additionalWorkingDirectories.append(folder);
    setLocalState(id, std::move(next));
}

Task<void> ProjectsController::removeWorkingDirectory(QString id, QString folder)
{
    co_await scope_.enter();
    std::optional<LocalProjectState> local = localState(id);
    // An unknown id is left alone; going on would create a state just to remove something from it.
    if (!local)
        co_return;
    local->additionalWorkingDirectories.removeAll(folder);
    setLocalState(id, std::move(*local));
}

// Publishes a local project: its meta moves from the local state to the document and the table. A
// project without local meta has nothing to move and is skipped.
Task<void> ProjectsController::syncToCloud(QString id)
{
    co_await scope_.enter();
    const std::optional<LocalProjectState> local = localState(id);
    UserSettingsController* controller = settings();
    if (!local || !local->meta)
        co_return;
    // Said, not skipped: the menu that asked would otherwise read as done.
    if (!controller)
        throw std::logic_error("the settings are not loaded");
    const ProjectMeta meta = *local->meta;
    std::optional<Json> row = co_await queueRow(meta);
    controller->update([meta](const UserSettings& doc) -> std::optional<UserSettings> {
        // An entry with the same id may already be in the document; adding it again would list the
        // project twice.
        if (hasEntry(doc, meta.id))
            return std::nullopt;
        UserSettings next = doc;
        next.projects.push_back(meta);
        return next;
    });
    co_await controller->flush();
    startPush(std::move(row));
    // Built from scratch so that meta stays unset. A leftover meta would make rename() and
    // syncProjectInstructions() go on treating the project as local.
    LocalProjectState published;
    published.rootPath = local->rootPath;
    published.additionalWorkingDirectories = local->additionalWorkingDirectories;
    published.lastUsedAt = local->lastUsedAt;
    published.lastSyncedAt = local->lastSyncedAt;
    published.remoteId = id;
    setLocalState(id, std::move(published));
}

// Turns a published project into a local one by dropping remoteId and storing the meta read from
// its table row. The document entry and the row themselves are not touched.
Task<void> ProjectsController::downgradeToLocalOnly(QString id)
{
    co_await scope_.enter();
    const std::optional<LocalProjectState> local = localState(id);
    if (!local || !local->remoteId)
        co_return;
    std::optional<ProjectMeta> meta;
    if (s_.storedProjectRow) {
        try {
            // A failed read does not stop the change: the state is still detached, but without a
            // meta.
            meta = co_await s_.storedProjectRow(id);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            meta.reset();
        }
    }
    // The state may have changed while the row was read.
    const std::optional<LocalProjectState> current = localState(id);
    if (!current || !current->remoteId)
        co_return;
    LocalProjectState kept;
    kept.rootPath = current->rootPath;
    kept.additionalWorkingDirectories = current->additionalWorkingDirectories;
    kept.lastUsedAt = current->lastUsedAt;
    kept.meta = meta;
    setLocalState(id, std::move(kept));
}

// Copies the projects already listed in the document into the table. A stored preference flag
// marks the work as done, so later starts return early; without a preference store it runs at each
// call.
Task<void> ProjectsController::migrateProjectsToTable()
{
    co_await scope_.enter();
    UserSettingsController* controller = settings();
    if (!controller || !controller->document())
        co_return;
    PreferenceStore* prefs = s_.preferences ? s_.preferences() : nullptr;
    const QString key = QString::fromLatin1(kMigratedPreferenceKey);
    if (prefs && prefs->getBool(key).value_or(false))
        co_return;
    // The list is copied because the pushes suspend, and the document it came from may be replaced
    // between two of them.
    const std::vector<ProjectMeta> projects = controller->document()->projects;
    for (const ProjectMeta& meta : projects)
        co_await pushProjectToTable(meta);
    if (prefs) {
        // Failing to store the flag costs no more than a repeated run, which upserts the same ids
        // again, so it is logged and not raised.
        try {
            co_await prefs->saveBool(key, true);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& e) {
            qDebug().noquote() << "projects: migration flag not stored:" << e.what();
        }
    }
}

// Builds the complete row from its arguments alone, with no access to controller state. A project
// without a creation time gets now for both times; otherwise created_at keeps its value and
// updated_at alone moves.
Json ProjectsController::projectRow(const ProjectMeta& meta, const QString& userId, const QString& now)
{
    Json row = Json::object();
    row["user_id"] = userId.toStdString();
    row["id"] = meta.id.toStdString();
    row["name"] = meta.name.toStdString();
    row["kind"] = meta.kind == ProjectKind::sandbox ? "sandbox" : "user";
    row["visibility"] = "private";
    row["created_at"] = meta.createdAt.value_or(now).toStdString();
    row["updated_at"] = now.toStdString();
    return row;
}

// Unlike startPush(), waits for the push to end, so the migration sends one row at a time. A
// failure is logged and the next project still gets its turn.
Task<void> ProjectsController::pushProjectToTable(ProjectMeta meta)
{
    co_await scope_.enter();
    const QString uid = userId();
    if (!s_.pushUpsert || uid.isEmpty())
        co_return;
    auto push = s_.pushUpsert;
    const Json row = projectRow(meta, uid, now());
    std::function<Task<void>()> step = [push, row] { return push(row, kProjectsTable); };
    co_await logFailure(std::move(step), QStringLiteral("row push failed"));
}

// No value covers a missing user, an unusable id and a folder that cannot be determined;
// getProjectInstructions() turns all of these into an empty text.
std::optional<QString> ProjectsController::instructionsPath(const QString& id) const
{
    const QString uid = userId();
    // Ids of shared projects are chosen by other users: one that is not a single folder name
    // would lead out of the user's projects folder.
    if (uid.isEmpty() || !AppDataLayout::isValidUserId(id))
        return std::nullopt;
    try {
        const QString dir = FileToolsSandbox::projectDirPathSync(uid, id);
        if (dir.isEmpty())
            return std::nullopt;
        return QDir(dir).filePath(QStringLiteral("INSTRUCTIONS.md"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Task<QString> ProjectsController::getProjectInstructions(QString id)
{
    co_await scope_.enter();
    const std::optional<QString> path = instructionsPath(id);
    if (!path)
        co_return QString();
    const QString file = *path;
    // The file is read on a worker so that slow storage does not block the calling thread. The
    // path is captured by value because the lambda runs there, and an unreadable file gives an
    // empty text.
    QFuture<QString> reading = QtConcurrent::run(blockingWorkPool(), [file] { return QString::fromUtf8(readFileBytes(file).value_or(QByteArray())); });
    co_return co_await awaitFuture(std::move(reading));
}

// Pulls, pushes and drains what is pending, then stores the resulting text as instructionsBase.
// The result is what pull() reported; false also stands for a local project or an incomplete sync
// service.
Task<bool> ProjectsController::syncProjectInstructions(QString id)
{
    co_await scope_.enter();
    const std::optional<LocalProjectState> local = localState(id);
    if (local && local->meta)
        co_return false;
    const std::optional<ProjectInstructionsSync> sync = s_.instructionsSync ? s_.instructionsSync() : std::nullopt;
    if (!sync || !sync->pull || !sync->pushFile || !sync->drainPending)
        co_return false;
    // The order matters: pulling first brings in remote changes before the local file is sent, and
    // the text is read after the drain so that the base matches the file as the sync left it.
    const bool pulled = co_await sync->pull();
    co_await sync->pushFile(QStringLiteral("INSTRUCTIONS.md"), id);
    co_await sync->drainPending();
    const QString text = co_await getProjectInstructions(id);
    // The state is read again because the awaits above may have seen it change; the copy from the
    // start would undo such changes.
    LocalProjectState next = localState(id).value_or(LocalProjectState{});
    next.instructionsBase = text;
    setLocalState(id, std::move(next));
    co_return pulled;
}

Task<std::vector<Json>> ProjectsController::listMembers(QString projectId)
{
    co_await scope_.enter();
    Json args = Json::object();
    // The keys are the parameter names of the backend function, here and in the requests below, so
    // they must match its signature exactly.
    args["p_project_id"] = projectId.toStdString();
    const Json result = co_await callRpc(s_.rpc, QStringLiteral("list_project_members"), std::move(args));
    co_return jsonObjects(result, "list_project_members");
}

Task<void> ProjectsController::inviteMember(QString projectId, QString memberId, QString role)
{
    co_await scope_.enter();
    Json args = Json::object();
    args["p_project_id"] = projectId.toStdString();
    args["p_member_id"] = memberId.toStdString();
    args["p_role"] = role.toStdString();
    // The answer is discarded: success means that the call did not throw, and a backend error
    // reaches the caller unchanged.
    co_await callRpc(s_.rpc, QStringLiteral("invite_project_member"), std::move(args));
}

Task<void> ProjectsController::removeMember(QString projectId, QString memberId)
{
    co_await scope_.enter();
    Json args = Json::object();
    args["p_project_id"] = projectId.toStdString();
    args["p_member_id"] = memberId.toStdString();
    co_await callRpc(s_.rpc, QStringLiteral("remove_project_member"), std::move(args));
}

// Sends no user id, unlike removeMember(), and changes neither the local state nor the document.
Task<void> ProjectsController::leaveProject(QString projectId)
{
    co_await scope_.enter();
    Json args = Json::object();
    args["p_project_id"] = projectId.toStdString();
    co_await callRpc(s_.rpc, QStringLiteral("leave_project"), std::move(args));
}

Task<std::vector<Json>> ProjectsController::searchUsers(QString query)
{
    co_await scope_.enter();
    const QString trimmed = query.trimmed();
    // A query of nothing but spaces is answered with an empty list and no request. Otherwise the
    // trimmed text is sent, so " ann " searches for "ann".
    if (trimmed.isEmpty())
        co_return std::vector<Json>{};
    Json args = Json::object();
    args["p_query"] = trimmed.toStdString();
    const Json result = co_await callRpc(s_.rpc, QStringLiteral("search_users_by_query"), std::move(args));
    co_return jsonObjects(result, "search_users_by_query");
}

} // namespace tallisk
