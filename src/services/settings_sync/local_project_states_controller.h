#pragma once

#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/settings/user_settings.h"
#include "utils/state/notifier.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

// Project id -> this machine's state of the project, in insertion order: a replaced entry keeps
// its place, a new one goes last.
struct LocalProjectStates {
    std::vector<std::pair<QString, LocalProjectState>> entries;

    const LocalProjectState* find(const QString& id) const;
    bool contains(const QString& id) const { return find(id) != nullptr; }
    void set(const QString& id, LocalProjectState state);
    void erase(const QString& id);
    bool operator==(const LocalProjectStates&) const = default;
};

// The signed-in account's project states on this machine, kept in "project_local_state.json"
// of the user's folder and mirrored into ProjectPathStore for the tools.
class LocalProjectStatesController : public Notifier<LocalProjectStates> {
public:
    LocalProjectStatesController();
    ~LocalProjectStatesController() override;

    // Loads the user's file unless that user's file is loaded already.
    Task<void> setUserId(QString userId);
    void updateProject(const QString& id, LocalProjectState state);
    void removeProject(const QString& id);

    const std::optional<QString>& userId() const { return userId_; }
    bool isLoaded() const { return loaded_; }
    // Completes when the file writes started so far have ended.
    Task<void> writesDone();

    // Used before any user id is set.
    static QString filePathFor(const std::optional<QString>& userId);

private:
    Task<void> load();
    void changed(LocalProjectStates next);
    void startWrite();
    void rebuildPathStore() const;

    std::optional<QString> userId_;
    bool loaded_ = false;
    // Shared with the writes, which finish even when the account's state goes first.
    struct Writes {
        // The newest write per file; an older one still queued is skipped.
        QHash<QString, qint64> newest;
        qint64 count = 0;
        SerialQueue queue;
    };
    std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
    TaskScope scope_;
};

// The file's text as states; throws for text that is not a JSON object. Entries that cannot be
// read are left out and counted in rejected.
LocalProjectStates localProjectStatesFromJson(const QByteArray& text, int* rejected);
Json localProjectStatesToJson(const LocalProjectStates& states);

} // namespace tallisk
