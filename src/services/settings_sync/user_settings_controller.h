#pragma once

#include "services/settings_sync/user_settings_repository.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/settings/user_settings.h"
#include "utils/state/async_value.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class DelayTimer;

// The signed-in user's settings document in memory: changes apply at once, wait on disk, and
// their keys are written over the backend's document after a short debounce, the echo of our own writes is ignored, remote changes reload it, and a first
// load that fails is retried with a growing delay.
class UserSettingsController : public AsyncNotifier<UserSettings> {
public:
    static constexpr int kSaveDebounceMs = 500;
    static constexpr int kEchoWindowMs = 500;
    static constexpr int kMaxRetryDelaySeconds = 32;

    // Gives the next document, or none to leave the document as it is.
    using Change = std::function<std::optional<UserSettings>(const UserSettings&)>;

    struct Options {
        // Runs after a load changed the document.
        std::function<void()> onLoaded;
        // Runs after every local change of the document (the ConfigChange hooks).
        std::function<void()> onChanged;
        // Optional features that are on unless the user turned them off, in registry order.
        QStringList defaultOnFeatureIds;
        // Where a change waits until the backend has it, so that a kill or a quit while offline
        // loses nothing; empty keeps it in memory only.
        QString pendingPath;
        // Now in the backend's clock as far as it is known (ms since the epoch), for dating
        // changes; the device's clock when unset.
        std::function<qint64()> nowMs;
        // Runs with the keys (dotted paths) of changes made here that gave way to a later
        // change of the same key made on another device.
        std::function<void(QStringList)> onSetAside;
        // Runs when a change could not be written to pendingPath (full disk, read-only folder):
        // it is then kept in memory only and lost if the app ends before the backend has it.
        std::function<void()> onNotKept;
    };

    UserSettingsController(std::shared_ptr<UserSettingsRepository> repository, Options options);
    ~UserSettingsController() override;

    const UserSettings* document() const { return value().kind == AsyncValue<UserSettings>::Kind::data ? &*value().value : nullptr; }

    Task<void> loadFromServer(QString source = QStringLiteral("unknown"));
    // None while no document is loaded; the change is then kept and applied once one loads.
    std::optional<UserSettings> update(Change change);
    // Writes a pending change now; fails when that write fails, or when no document is loaded
    // yet (a change made meanwhile waits on disk for the load).
    Task<void> flush();
    // Applies the change and waits until it is stored, for callers that tell the user it stuck.
    // Waits for a load under way; fails when no document is loaded (the change is then not kept
    // for later) or when the write fails.
    Task<void> updateAndStore(Change change);
    void onRemoteChange();
    void onAuthRestored();
    // Stops following the backend; a change not yet written is still written.
    void dispose();

    bool isDisposed() const { return disposed_; }
    bool hasUnsavedChange() const { return unsaved_; }

private:
    Task<void> runLoad(QString source, Completer<void> done);
    void scheduleSave();
    void scheduleRetry();
    void scheduleSaveRetry();
    void scheduleRealtimeRelease();
    Task<void> saveNow();
    Task<void> timedSave();
    void setDocument(UserSettings settings);
    // This device's changes the backend does not have yet, as keys over the document last read
    // from or written to the backend.
    SettingsChanges unsavedChanges() const;
    void keepPending();
    // A change made before any document loaded, on disk as keys over the defaults, so that a kill
    // before the load loses nothing either.
    void keepEarly(const Change& change);
    QString earlyPath() const;
    // Tells the user of this device's changes that gave way to later ones made elsewhere.
    void tellSetAside(const SettingsChanges& setAside);
    void tellIfNotKept(bool kept);
    qint64 nowMs() const;
    // Dates the keys in which next differs from the document shown now.
    void noteChangedKeys(const Json& before, const Json& after);

    std::shared_ptr<UserSettingsRepository> repository_;
    Options options_;
    DelayTimer* saveTimer_;
    DelayTimer* realtimeReleaseTimer_;
    DelayTimer* retryTimer_;
    DelayTimer* saveRetryTimer_;
    std::optional<SharedFuture<void>> inFlightLoad_;
    // The backend's document as last read or written.
    std::optional<Json> base_;
    // Changes made before the first load, as keys over the defaults.
    SettingsChanges early_;
    // When each key not yet stored was last changed here, by its path joined with "/".
    std::map<QString, qint64> changedAt_;
    bool remoteChangePending_ = false;
    qint64 updateGeneration_ = 0;
    qint64 retryAttempt_ = 0;
    qint64 saveRetryAttempt_ = 0;
    bool disposed_ = false;
    bool suppressRealtime_ = false;
    // The user was told that a change is not on disk, and no write has worked since.
    bool notKeptTold_ = false;
    // The document holds a change that no write has stored yet.
    bool unsaved_ = false;
    // Saves run one after another, so an older document never lands after a newer one.
    std::shared_ptr<SerialQueue> saves_;
    TaskScope scope_;
};

} // namespace tallisk
