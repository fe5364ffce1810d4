#pragma once

#include "app/dodedov_chat/session_cleanup_scheduler.h"
#include "app/friend_chat/friend_message_notification_bridge.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class AccountHookWatches;
class ArchiveWatch;
class DelayTimer;
class DesktopSessionAdmissionCoordinator;
class StateContainer;

// The root of the account state: one state container per signed-in account, replaced on
// sign-out or account switch once the old account's database is closed and its lease let go.
class AuthScope : public QObject {
    Q_OBJECT
public:
    struct Options {
        BackendClient* client = nullptr;
        DesktopSessionAdmissionCoordinator* admission = nullptr;
        int databaseCloseWaitMs = 3000;
        // Where friend notifications and sounds go; the process's own when not set.
        FriendMessageNotificationBridge::Options friendNotifications;
    };
    AuthScope(Options options, QObject* parent = nullptr);
    ~AuthScope() override;

    StateContainer& container() { return *container_; }
    const std::optional<QString>& userId() const { return userId_; }
    // The friend notifications of the current container.
    FriendMessageNotificationBridge* friendMessageBridge() const { return friendBridge_.get(); }

    // Resolves when the replacements started so far are done.
    SharedFuture<void> idle() const { return queue_.idle(); }

    // Exit: closes the open database, waits for earlier closes (each bounded, below) and
    // closes the activation endpoint. The limits leave room in the quit's 3 s for the journal.
    Task<void> cleanupBeforeExit();
    static constexpr int kExitDatabaseCloseMs = 1000;
    static constexpr int kExitPendingCloseMs = 200;
    // Well after sign-in, so that start-up has the disk to itself.
    static constexpr int kChatImageCleanupDelayMs = 600 * 1000;

    // Writes a settings change that is not stored yet, while the account's session still holds:
    // sign-out waits for it (through the backend client) and exit runs it beside the database
    // close. A failed write is recorded; it never keeps the user signed in.
    Task<void> saveUnsavedSettings();

Q_SIGNALS:
    // The old container is still whole: what reads it lets go now.
    void containerAboutToBeReplaced();
    void containerReplaced();

private:
    void buildContainer();
    void wireFriendMessageNotifications();
    // Text typed into an overlay that the session's end dismissed goes to the account's drafts.
    void installOverlayDrafts();
    // The account the hook watches are for follows signedInAccount, the one answer to who is
    // signed in now.
    void followSignedInAccount();
    void disposeFriendMessageBridge();
    void openFriendChatFromNotification(StateContainer* container, const QString& friendId);
    void onUserIdChanged();
    Task<void> rebuild();
    // The account's old chat images go a while after it signs in, while it is still signed in.
    void armChatImageCleanup(const std::optional<QString>& userId);
    Task<void> cleanUpChatImages(QString userId);
    Task<void> startPluginServices(QString userId);
    // Cancels the account's plugin auto-update, whatever it downloads or runs now.
    void endPluginAutoupdate();
    // Moves what older versions kept on the device into the user's settings, once they load.
    Task<void> migrateUserSettings();
    // Dates before this run's first reply are in the backend's time as an earlier run knew it.
    void seedBackendClockFor(const QString& userId);
    static constexpr int kSettingsMigrationAttempts = 20;
    static constexpr int kSettingsMigrationRetryMs = 50;

    Task<void> rebuildNow();

    Options options_;
    QPointer<BackendClient> client_;
    int beforeSignOutKey_ = 0;
    std::unique_ptr<StateContainer> container_;
    std::unique_ptr<FriendMessageNotificationBridge> friendBridge_;
    // Ended before its container is disposed of.
    std::unique_ptr<AccountHookWatches> hookWatches_;
    std::optional<QString> userId_;
    // Whose drafts the container's draft store holds; empty before anyone's.
    QString draftsOwner_;
    // Tells a container from the one that replaced it.
    quint64 generation_ = 0;
    SerialQueue queue_;
    SessionCleanupScheduler cleanup_;
    DelayTimer* imageCleanup_ = nullptr;
    QString imageCleanupAccount_;
    TaskScope scope_;
    std::unique_ptr<ArchiveWatch> pluginAutoupdate_;
};

} // namespace tallisk
