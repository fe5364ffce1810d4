/*
 * Turns changes in an account's friend messages, friend requests and last-read times into sounds,
 * local notifications and opened chats. The watches made in start set bits in a pending mask, and
 * one queued call then runs the matching handlers, which read the current values from the
 * container again. Messages are compared with the highest sequence number already handled and
 * requests with the previous snapshot, and the first look at either records a baseline without
 * announcing it. A clicked notification leaves a peer id that is held until a user is signed in.
 */
#include "app/friend_chat/friend_message_notification_bridge.h"

#include "app/app_quit.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/state/auth/auth_providers.h"
#include "platform/local_notifications.h"
#include "platform/sound_player.h"
#include "utils/async/shared_task.h"
#include "utils/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QSystemTrayIcon>

namespace tallisk {

namespace {

// Asked once per process, by whichever bridge starts first.
bool g_launchDetailsAsked = false;

LocalNotificationService& processNotifications()
{
    // Never deleted, so no destructor runs during process exit. The tray icon is looked up through
    // the callback rather than stored here, so a tray installed later is still found, and null
    // means there is none.
    static auto* service = new TrayMessageNotifications([]() -> QSystemTrayIcon* {
        DesktopTray* tray = installedDesktopTray();
        return tray ? tray->icon() : nullptr;
    });
    return *service;
}

SoundPlayer& processSounds()
{
    static auto* player = new QtSoundPlayer;
    return *player;
}

// Turns a throwing read into an empty result, so a caller can tell "could not be read" from an
// empty list. The value is returned as a copy and does not depend on the container afterwards.
template <typename T>
std::optional<T> readIfAlive(StateContainer& c, const Provider<T>& provider)
{
    try {
        return c.read(provider);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

FriendMessageNotificationBridge::FriendMessageNotificationBridge(StateContainer& container, OpenCallback open)
    : FriendMessageNotificationBridge(container, std::move(open), Options{})
{
}

FriendMessageNotificationBridge::FriendMessageNotificationBridge(StateContainer& container, OpenCallback open, Options options)
    : container_(container), open_(std::move(open)), options_(options)
{
    // Only the notification service is resolved here, because start connects to its signal. The
    // sound player is chosen in playInAppSound, so the process-wide one is not created until a
    // sound is due.
    notifications_ = options_.notifications ? options_.notifications : &processNotifications();
}

FriendMessageNotificationBridge::~FriendMessageNotificationBridge()
{
    dispose();
}

int FriendMessageNotificationBridge::notificationIdFor(const QString& peerId)
{
    // Unsigned arithmetic wraps modulo 2^32, which the hash relies on. With an empty id the loop
    // does not run: 2166136261 loses its top bit and gives 18652613.
    quint32 hash = 2166136261u;
    for (QChar unit : peerId) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    const int id = int(hash & 0x7fffffffu);
    // The mask keeps the id non-negative, and the one hash that would give 0 is moved to 1. Two
    // peers can in principle share an id, and cancelling one would then cancel the other's
    // notification too.
    return id == 0 ? 1 : id;
}

// Builds the notification text from the message type. Text is trimmed first, so a message of
// nothing but spaces gets the placeholder, and a type not listed here falls through to the general
// one.
OutsideText FriendMessageNotificationBridge::previewBody(const LocalFriendMessage& message)
{
    if (message.msgType == QLatin1String("text")) {
        const QString text = message.content.trimmed();
        if (text.isEmpty())
            return OutsideText(I(QStringLiteral("[Text message]")));
        // The limit counts UTF-16 units. 70 units become the first 64 plus the ellipsis, but if
        // unit 64 is the first half of a surrogate pair the cut falls after 63, so no half
        // character is left at the end.
        if (text.size() > kPreviewLength)
            return OutsideText(text.left(text.at(kPreviewLength - 1).isHighSurrogate() ? kPreviewLength - 1 : kPreviewLength) + QStringLiteral("…"));
        return OutsideText(text);
    }
    if (message.msgType == QLatin1String("image"))
        return OutsideText(I(QStringLiteral("[Image]")));
    if (message.msgType == QLatin1String("audio"))
        return OutsideText(I(QStringLiteral("[Audio]")));
    if (message.msgType == QLatin1String("rtc_call"))
        return OutsideText(I(QStringLiteral("[Call invitation]")));
    return OutsideText(I(QStringLiteral("[New message]")));
}

// Active, suspended and hidden map directly. Inactive, and whatever else Qt reports, is decided by
// the windows: one visible, non-minimised window that is no tooltip or popup makes it inactive,
// otherwise it is paused.
AppLifecycleState FriendMessageNotificationBridge::currentApplicationState()
{
    switch (QGuiApplication::applicationState()) {
    case Qt::ApplicationActive:
        return AppLifecycleState::resumed;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::paused;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationInactive:
        break;
    }
    // A desktop reports only active and inactive: with every window hidden (to the tray) or
    // minimised the application is away, as a paused one is.
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->isVisible() && w->visibility() != QWindow::Minimized && w->type() != Qt::ToolTip && w->type() != Qt::Popup)
            return AppLifecycleState::inactive;
    return AppLifecycleState::paused;
}

void FriendMessageNotificationBridge::start()
{
    if (started_ || disposed_)
        return;
    // Set before anything can fail, so a start that gives up in one of the early returns below is
    // not tried again by a second call.
    started_ = true;
    if (options_.followApplication) {
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            connect(app, &QGuiApplication::applicationStateChanged, this, [this] { didChangeAppLifecycleState(currentApplicationState()); });
    }
    try {
        notifications_->initialize();
    } catch (const std::exception&) {
        // No notifications here: the bridge stays silent.
        return;
    }
    // Connected before the first handlers run. The peer id comes back as the payload that
    // onMessages put in the notification, and it goes through pendingOpen_ so that a click made
    // while nobody is signed in is kept.
    connect(notifications_, &LocalNotificationService::activated, this, [this](const QString& peer) {
        if (disposed_ || peer.isEmpty())
            return;
        pendingOpen_ = peer;
        flushPendingOpen();
    });
    try {
        // The callbacks just mark work as pending. The subscriptions must stay in members, since
        // dispose cancels them there.
        messagesWatch_ = std::move(container_.watch(watchAllFriendMessagesProvider, [this] { schedule(messagesPending); }).subscription);
        requestsWatch_ = std::move(container_.watch(pendingFriendRequestsProvider, [this] { schedule(requestsPending); }).subscription);
        lastReadWatch_ = std::move(container_.watch(friendLastReadAtProvider, [this] { schedule(trayPending); }).subscription);
    } catch (const std::exception&) {
        return;
    }
    // The handlers run once by hand to take their baselines from what is already loaded. If the
    // messages are not loaded yet, onMessages returns early and a later change primes it instead.
    onMessages();
    onFriendRequests();
    syncTrayWithLastRead();
    awaitLastReadReady();
    if (!g_launchDetailsAsked) {
        // The launch payload belongs to the process, not to an account, so a bridge made for a
        // later sign-in must not open the same chat again. The peer stored here is opened by the
        // next flush, from onMessages, a return to the foreground or a click.
        g_launchDetailsAsked = true;
        if (const std::optional<QString> launched = notifications_->launchPayload())
            pendingOpen_ = *launched;
    }
}

void FriendMessageNotificationBridge::dispose()
{
    if (disposed_)
        return;
    // Set first, because a queued runScheduled may still be delivered afterwards; it checks this
    // flag and returns.
    disposed_ = true;
    messagesWatch_.cancel();
    requestsWatch_.cancel();
    lastReadWatch_.cancel();
    // The application object can already be gone when a bridge is destroyed late in shutdown.
    if (QCoreApplication::instance())
        disconnect(QCoreApplication::instance(), nullptr, this, nullptr);
    if (notifications_)
        disconnect(notifications_, nullptr, this, nullptr);
}

void FriendMessageNotificationBridge::didChangeAppLifecycleState(AppLifecycleState state)
{
    lifecycle_ = state;
    if (state == AppLifecycleState::resumed)
        flushPendingOpen();
}

// Gathers changes into one queued run. A message change and a last-read change in the same turn
// give 1 | 4 = 5 and a single call, because only the step from 0 posts one. The bridge is the
// call's context object, so Qt drops the call if the bridge is destroyed first.
void FriendMessageNotificationBridge::schedule(Pending what)
{
    if (disposed_)
        return;
    const bool idle = scheduled_ == 0;
    scheduled_ |= what;
    if (idle)
        QMetaObject::invokeMethod(this, [this] { runScheduled(); }, Qt::QueuedConnection);
}

void FriendMessageNotificationBridge::runScheduled()
{
    const int what = scheduled_;
    // Cleared before the handlers run, so a change they cause themselves finds the mask at 0 and
    // posts a new run instead of being lost.
    scheduled_ = 0;
    if (disposed_)
        return;
    if (what & messagesPending)
        onMessages();
    if (what & requestsPending)
        onFriendRequests();
    if (what & trayPending)
        syncTrayWithLastRead();
}

std::optional<QString> FriendMessageNotificationBridge::signedInUser() const
{
    try {
        return container_.read(currentUserIdProvider).value();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only accepted friends are announced: anyone can address a message to the user.
QSet<QString> FriendMessageNotificationBridge::friendIds() const
{
    // If the friends cannot be read the set stays empty, and every sender is then treated as a
    // stranger.
    QSet<QString> ids;
    if (const auto accepted = readIfAlive(container_, acceptedFriendsProvider))
        for (const LocalFriendship& f : *accepted)
            ids.insert(f.friendId);
    return ids;
}

// Finds the newest incoming message from a friend and announces it at most once. Several messages
// arriving in one batch lead to a single sound or notification, for the one with the highest
// userSeq.
void FriendMessageNotificationBridge::onMessages()
{
    if (disposed_)
        return;
    FriendMessagesWatch* watch = nullptr;
    try {
        watch = &container_.read(watchAllFriendMessagesProvider);
    } catch (const std::exception&) {
        return;
    }
    // Loading and error states are skipped, so priming waits for a real list. Priming on a missing
    // list would set the mark to 0 and announce old messages as new.
    if (watch->value().kind != AsyncValue<std::vector<LocalFriendMessage>>::Kind::data || !watch->value().value)
        return;
    const std::optional<QString> user = signedInUser();
    if (!user)
        return;
    flushPendingOpen();
    syncTrayWithLastRead();
    const std::vector<LocalFriendMessage>& messages = *watch->value().value;
    const QSet<QString> friends = friendIds();
    const LocalFriendMessage* newest = nullptr;
    for (const LocalFriendMessage& m : messages) {
        // Leaves out the user's own messages, rows for another receiver, rows whose sequence
        // number is not yet positive, and senders who are not accepted friends.
        if (m.receiverId != *user || m.senderId == *user || m.userSeq <= 0 || !friends.contains(m.senderId))
            continue;
        if (!newest || m.userSeq > newest->userSeq)
            newest = &m;
    }
    const qint64 high = newest ? newest->userSeq : 0;
    // The first list for a user is history. If its highest userSeq is 41, the mark becomes 41 in
    // silence and message 42 is the first one announced. A change of user starts over, since the
    // old mark says nothing about the new user's messages.
    if (!messagesPrimed_ || primedUser_ != user) {
        messagesPrimed_ = true;
        primedUser_ = user;
        handledSeq_ = high;
        return;
    }
    if (!newest || high <= handledSeq_)
        return;
    // Raised before the announcement, so a failing sound or notification is not repeated at the
    // next change.
    handledSeq_ = high;
    // Paused is the one state that leads to a notification; inactive and hidden get the sound,
    // like the foreground.
    if (lifecycle_ != AppLifecycleState::paused) {
        playInAppSound(kMessageSound);
        return;
    }
    LocalNotification n;
    // The id depends on the sender alone, so a later message from the same friend carries the same
    // id, and cancelPeer can work it out again without storing it.
    n.id = notificationIdFor(newest->senderId);
    n.title = resolveSenderName(newest->senderId);
    n.body = previewBody(*newest);
    n.channel = I(QStringLiteral("Friend Messages"));
    n.payload = newest->senderId;
    n.count = unreadMessageCount(*user);
    activePeers_.insert(newest->senderId);
    // An unread message is on show again, so the next time nothing is unread must clear the tray
    // once more.
    trayCleared_ = false;
    try {
        notifications_->show(n);
    } catch (const std::exception&) {
    }
}

// Tries the user's own alias for the friend, then the name from the profile, then a general
// phrase. Blank names count as missing, and a failed read also ends at the phrase.
OutsideText FriendMessageNotificationBridge::resolveSenderName(const QString& senderId) const
{
    try {
        for (const LocalFriendship& f : container_.read(friendshipsControllerProvider).value()) {
            if (f.friendId != senderId)
                continue;
            if (f.alias && !f.alias->trimmed().isEmpty())
                return OutsideText(f.alias->trimmed());
            break;
        }
        const AsyncValue<FriendProfileMap>& profiles = container_.read(friendProfileMapProvider).value();
        if (profiles.value) {
            const auto it = profiles.value->constFind(senderId);
            if (it != profiles.value->constEnd() && !it->preferredName().unshownText().trimmed().isEmpty())
                return OutsideText(it->preferredName().unshownText().trimmed());
        }
    } catch (const std::exception&) {
    }
    return OutsideText(I(QStringLiteral("New message from a friend")));
}

int FriendMessageNotificationBridge::unreadMessageCount(const QString& userId) const
{
    int count = 0;
    try {
        const FriendLastReadMap& lastRead = container_.read(friendLastReadAtProvider).value();
        const QSet<QString> friends = friendIds();
        for (const LocalFriendMessage& m : container_.read(watchAllFriendMessagesProvider).messages()) {
            if (m.receiverId != userId || m.userSeq <= 0 || !friends.contains(m.senderId))
                continue;
            const auto read = lastRead.find(m.senderId);
            // A peer with no last-read entry has never been read, so all their messages count.
            // Otherwise a message must be strictly later: one created at the very moment of the
            // last read counts as read.
            if (read == lastRead.end() || m.createdAt > read->second)
                ++count;
        }
    } catch (const std::exception&) {
    }
    return count;
}

// Withdraws notifications of conversations that are no longer unread. It waits for
// lastReadLoaded_, because before the stored times are in, the unread set cannot be relied on to
// decide what to remove.
void FriendMessageNotificationBridge::syncTrayWithLastRead()
{
    if (disposed_ || !lastReadLoaded_)
        return;
    const std::optional<QString> user = signedInUser();
    if (!user)
        return;
    std::vector<LocalFriendMessage> messages;
    QSet<QString> unread;
    try {
        const FriendMessagesWatch& watch = container_.read(watchAllFriendMessagesProvider);
        if (!watch.value().value)
            return;
        messages = *watch.value().value;
        unread = container_.read(friendUnreadPeerSetProvider);
    } catch (const std::exception&) {
        return;
    }
    // activePeers_ knows just what this bridge has shown, so the first pass goes through the
    // senders of all stored messages instead and cancels those with nothing unread.
    if (!trayPrimed_) {
        trayPrimed_ = true;
        // Notifications left from an earlier run of the application.
        QSet<QString> senders;
        for (const LocalFriendMessage& m : messages)
            if (m.senderId != *user)
                senders.insert(m.senderId);
        for (const QString& peer : senders)
            if (!unread.contains(peer))
                cancelPeer(peer);
    } else {
        // Iterates over a copy because cancelPeer removes from activePeers_.
        for (const QString& peer : QSet<QString>(activePeers_))
            if (!unread.contains(peer))
                cancelPeer(peer);
    }
    if (!unread.isEmpty()) {
        // trayCleared_ makes cancelAll run once each time the unread set becomes empty, not at
        // every later change while it stays empty.
        trayCleared_ = false;
    } else if (!trayCleared_) {
        trayCleared_ = true;
        cancelAll();
    }
}

// Lets syncTrayWithLastRead start working once the last-read times have loaded. A read that throws
// is treated as already finished, and a load that fails still sets the flag, so clearing the tray
// is not blocked for good.
void FriendMessageNotificationBridge::awaitLastReadReady()
{
    SharedFuture<void> ready = [this]() -> SharedFuture<void> {
        try {
            return container_.read(friendLastReadAtProvider).ready();
        } catch (const std::exception&) {
            Completer<void> done;
            done.complete();
            return done.future();
        }
    }();
    auto markLoaded = [this] {
        if (disposed_)
            return;
        lastReadLoaded_ = true;
        syncTrayWithLastRead();
    };
    if (ready.isCompleted()) {
        markLoaded();
        return;
    }
    QPointer<FriendMessageNotificationBridge> self(this);
    // The future and the guarded pointer are passed as parameters, not captured: parameters are
    // kept in the coroutine's frame, while the closure object is gone after this statement. The
    // pointer is checked after the wait because the bridge may have been destroyed meanwhile.
    spawnDetached(
        [](SharedFuture<void> f, QPointer<FriendMessageNotificationBridge> self) -> Task<void> {
            try {
                co_await awaitShared(f);
            } catch (...) {
            }
            if (self && !self->disposed_) {
                self->lastReadLoaded_ = true;
                self->syncTrayWithLastRead();
            }
        }(ready, self),
        "friend last-read load");
}

void FriendMessageNotificationBridge::cancelPeer(const QString& peerId)
{
    activePeers_.remove(peerId);
    try {
        notifications_->cancel(notificationIdFor(peerId));
    } catch (const std::exception&) {
    }
}

void FriendMessageNotificationBridge::cancelAll()
{
    activePeers_.clear();
    try {
        notifications_->cancelAll();
    } catch (const std::exception&) {
    }
}

// Plays one sound when at least one pending request is both unseen and new or newer than in the
// previous snapshot, however many there are.
void FriendMessageNotificationBridge::onFriendRequests()
{
    if (disposed_)
        return;
    const std::optional<std::vector<LocalFriendship>> pending = readIfAlive(container_, pendingFriendRequestsProvider);
    if (!pending)
        return;
    std::map<QString, QDateTime> current;
    for (const LocalFriendship& r : *pending)
        current[r.friendId] = r.mtime;
    // Requests already waiting at the first look are taken as known and make no sound.
    if (!requestsPrimed_) {
        requestsPrimed_ = true;
        previousRequests_ = current;
        return;
    }
    FriendRequestsSeenMap seen;
    try {
        seen = container_.read(friendRequestsSeenProvider).value();
    } catch (const std::exception&) {
    }
    bool fresh = false;
    for (const auto& [friendId, mtime] : current) {
        const auto s = seen.find(friendId);
        // Both tests are needed. A request the user has not looked at stays unseen through every
        // later change, and without the comparison with the snapshot it would sound each time.
        const bool unseen = s == seen.end() || mtime > s->second;
        const auto p = previousRequests_.find(friendId);
        const bool changed = p == previousRequests_.end() || mtime > p->second;
        fresh = fresh || (unseen && changed);
    }
    if (fresh)
        playInAppSound(kRequestSound);
    // Replaced as a whole, so a request that disappears and later returns counts as changed again.
    previousRequests_ = std::move(current);
}

// Limits each sound separately, so a request sound does not hold back a message sound. After a
// play at 1000 ms, one at 1500 is dropped (500 < 600) and one at 1600 is played; a dropped one
// does not extend the gap.
void FriendMessageNotificationBridge::playInAppSound(const QString& asset)
{
    const qint64 now = options_.clock ? options_.clock->monotonicMs() : Clock::system().monotonicMs();
    const auto last = lastPlayedMs_.constFind(asset);
    if (last != lastPlayedMs_.constEnd() && now - *last < kSoundGapMs)
        return;
    lastPlayedMs_.insert(asset, now);
    try {
        SoundPlayer* player = options_.sounds ? options_.sounds : &processSounds();
        player->play(asset);
    } catch (const std::exception&) {
    }
}

// False means "not yet", and the caller keeps the peer for later. Without a callback it still
// returns true, so the pending peer is dropped.
bool FriendMessageNotificationBridge::tryOpenConversation(const QString& peerId)
{
    if (!signedInUser())
        return false;
    if (open_)
        open_(peerId);
    return true;
}

void FriendMessageNotificationBridge::flushPendingOpen()
{
    if (!pendingOpen_)
        return;
    if (tryOpenConversation(*pendingOpen_))
        pendingOpen_.reset();
}

} // namespace tallisk
