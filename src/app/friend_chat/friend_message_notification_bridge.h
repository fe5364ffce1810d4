#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/outside_text.h"
#include "utils/state/state_subscription.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>

#include <functional>
#include <map>
#include <optional>

namespace tallisk {

class Clock;
class LocalNotificationService;
class SoundPlayer;
class StateContainer;

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Tells the user of new friend messages and requests while the application runs: a sound in
// the foreground, a local notification while the application is away, another sound for a new
// request. A conversation's notification goes once it has been read. One per account container.
class FriendMessageNotificationBridge : public QObject {
    Q_OBJECT
public:
    using OpenCallback = std::function<void(const QString& peerId)>;
    static inline const QString kMessageSound = QStringLiteral("sounds/friend_msg.wav");
    static inline const QString kRequestSound = QStringLiteral("sounds/new_friend.wav");
    static constexpr qint64 kSoundGapMs = 600;
    static constexpr int kPreviewLength = 64;

    struct Options {
        // The process's own when not given.
        LocalNotificationService* notifications = nullptr;
        SoundPlayer* sounds = nullptr;
        const Clock* clock = nullptr;
        // Follow the application's state and windows (off where a test drives the state).
        bool followApplication = true;
    };

    FriendMessageNotificationBridge(StateContainer& container, OpenCallback open, Options options);
    FriendMessageNotificationBridge(StateContainer& container, OpenCallback open);
    ~FriendMessageNotificationBridge() override;

    // Begins listening; a second call, or one after dispose, does nothing.
    void start();
    // Stops everything; only the first call acts.
    void dispose();
    void didChangeAppLifecycleState(AppLifecycleState state);

    bool isStarted() const { return started_; }
    bool isDisposed() const { return disposed_; }

    // Stable per peer, never 0: FNV-1a over the id's UTF-16 units, low 31 bits.
    static int notificationIdFor(const QString& peerId);
    static OutsideText previewBody(const LocalFriendMessage& message);
    // Processes the state of the application and its windows as a lifecycle state.
    static AppLifecycleState currentApplicationState();

private:
    enum Pending : int { messagesPending = 1, requestsPending = 2, trayPending = 4 };
    // Handlers run after the change that woke them has settled, once per batch of changes.
    void schedule(Pending what);
    void runScheduled();
    void onMessages();
    void onFriendRequests();
    void syncTrayWithLastRead();
    void awaitLastReadReady();
    void flushPendingOpen();
    bool tryOpenConversation(const QString& peerId);
    void cancelPeer(const QString& peerId);
    void cancelAll();
    void playInAppSound(const QString& asset);
    std::optional<QString> signedInUser() const;
    QSet<QString> friendIds() const;
    OutsideText resolveSenderName(const QString& senderId) const;
    int unreadMessageCount(const QString& userId) const;

    StateContainer& container_;
    OpenCallback open_;
    Options options_;
    LocalNotificationService* notifications_ = nullptr;
    SoundPlayer* sounds_ = nullptr;
    QHash<QString, qint64> lastPlayedMs_;
    StateSubscription messagesWatch_;
    StateSubscription requestsWatch_;
    StateSubscription lastReadWatch_;
    bool requestsPrimed_ = false;
    std::map<QString, QDateTime> previousRequests_;
    bool messagesPrimed_ = false;
    std::optional<QString> primedUser_;
    qint64 handledSeq_ = 0;
    QSet<QString> activePeers_;
    bool lastReadLoaded_ = false;
    bool trayPrimed_ = false;
    bool trayCleared_ = false;
    std::optional<QString> pendingOpen_;
    AppLifecycleState lifecycle_ = AppLifecycleState::resumed;
    bool started_ = false;
    bool disposed_ = false;
    int scheduled_ = 0;
};

} // namespace tallisk
