/*
 * Lists friendships other than the requests the user sent, each with its greeting and a status
 * worked out from its state and age. A change in the friendships or the profile map triggers a
 * rebuild. buildPageContent then refills rows_ and profiles_ and supplies the empty-list message,
 * while buildPageSlivers turns those same members into the tiles, so it depends on
 * buildPageContent having run first. Building also schedules the pending requests to be marked
 * seen.
 */
#include "app/friend_chat/new_friends_page.h"

#include "app/friend_avatar.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/friend_chat/friend_nav_rows.h"
#include "platform/outside_text.h"
#include "services/friend_chat/friend_chat_records.h"
#include "services/friend_chat/friend_remark_info.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// 1,209,600,000 ms, compared with the gap between a friendship's mtime and now.
constexpr qint64 kRequestLifetimeMs = 14LL * 24 * 60 * 60 * 1000;

} // namespace

// The age runs from mtime, so a later change to the row restarts the 14 days. The comparison is
// strict: exactly 14 days still counts as open, one millisecond more does not. An mtime ahead of
// now gives a negative age and is not expired.
bool friendRequestExpired(const LocalFriendship& friendship, const QDateTime& now)
{
    return friendship.status == friend_status::pendingReceived && friendship.mtime.msecsTo(now) > kRequestLifetimeMs;
}

// "Expired" is the fallback for whatever is neither accepted nor a received request still in time,
// so a status added later would get that label too. An accepted friendship reads "Added" at any
// age.
QString friendRequestStatusLabel(const LocalFriendship& friendship, const QDateTime& now)
{
    if (friendship.status == friend_status::accepted)
        return QStringLiteral("Added");
    if (friendship.status == friend_status::pendingReceived && !friendRequestExpired(friendship, now))
        return QStringLiteral("Not added");
    return QStringLiteral("Expired");
}

OutsideText friendRequestMessageForDisplay(const LocalFriendship& friendship)
{
    const QString greeting = resolveFriendRequestGreeting(parseFriendRemarkInfo(friendship.remarkInfo));
    return OutsideText(greeting.isEmpty() ? I(QStringLiteral("Requests to add you as a friend")) : greeting);
}

NewFriendsPage::NewFriendsPage(StateContainer& container, QWidget* parent) : FriendPageBase(container, QStringLiteral("/friends"), parent)
{
    setProperty("routeTitle", QStringLiteral("NewFriendsPage"));
    // Both watches are needed: names and avatars can come from the profile map, which may change
    // while the friendships stay the same.
    container.watch(friendshipsControllerProvider, this, [this] { rebuild(); });
    container.watch(friendProfileMapProvider, this, [this] { rebuild(); });
    rebuild();
}

// Runs on each build, so a request that arrives while the page is open is marked as well. The work
// waits for the next turn of the event loop, when the build in progress has returned, and is
// dropped if the page is gone or no longer shown by then.
void NewFriendsPage::markVisibleRequestsSeen()
{
    if (container().read(unseenFriendRequestCountProvider) <= 0)
        return;
    QPointer<NewFriendsPage> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->shown())
            return;
        // The pending list is read here and not when the timer was set, so it includes requests
        // that came in between.
        self->container().read(friendRequestsSeenProvider).markSeen(self->container().read(pendingFriendRequestsProvider));
    });
}

QWidget* NewFriendsPage::buildPageContent()
{
    markVisibleRequestsSeen();
    rows_.clear();
    for (const LocalFriendship& f : container().read(friendshipsControllerProvider).value())
        if (f.status != friend_status::pendingSent)
            rows_.push_back(f);
    // Newest first; rows with the same mtime keep the controller's order, so they do not swap
    // places between rebuilds.
    std::stable_sort(rows_.begin(), rows_.end(), [](const LocalFriendship& a, const LocalFriendship& b) { return a.mtime > b.mtime; });
    profiles_ = container().read(friendProfileMapProvider).value().value.value_or(FriendProfileMap());
    // With rows present the content is a blank placeholder, since the tiles come from
    // buildPageSlivers.
    if (!rows_.empty())
        return new QWidget;
    auto* none = plainLabel(I(QStringLiteral("No new friend requests")));
    none->setObjectName(QStringLiteral("newFriendsEmpty"));
    none->setAlignment(Qt::AlignCenter);
    none->setStyleSheet(QStringLiteral("color: #6B7280; padding: 48px 0;"));
    return none;
}

QList<QWidget*> NewFriendsPage::buildPageSlivers()
{
    if (rows_.empty())
        return {};
    // One time is taken for the whole list, so tiles created later while scrolling judge expiry by
    // the same moment as the first ones.
    const QDateTime now = Clock::system().nowUtc();
    auto* section = new QWidget;
    auto* v = new QVBoxLayout(section);
    v->setContentsMargins(0, 8, 0, 16);
    // Rows are built as they come into view, from what this build saw.
    auto rows = std::make_shared<const std::vector<LocalFriendship>>(rows_);
    // The tile callback shares these snapshots because a rebuild clears rows_, and an index from
    // the older list could then point past its end.
    auto profiles = std::make_shared<const FriendProfileMap>(profiles_);
    v->addWidget(makeFriendNavSliverGroup(int(rows_.size()), [this, now, rows, profiles](int i, std::function<void(bool)> onPressed) -> QWidget* {
        const LocalFriendship& f = (*rows)[size_t(i)];
        std::optional<RemoteUserRow> profile;
        if (auto it = profiles->find(f.friendId); it != profiles->end())
            profile = *it;
        std::optional<QString> avatar = f.avatarUrl;
        // The friendship's own avatar comes first; a missing or blank one, such as "  ", falls
        // back to the profile's, and without a profile there is none.
        if (!avatar || avatar->trimmed().isEmpty())
            avatar = profile ? profile->avatarUrl : std::nullopt;
        const QString key = friendRequestStatusLabel(f, now);
        auto* status = plainLabel(I(key));
        status->setObjectName(QStringLiteral("friendRequestStatus"));
        // The untranslated key is kept beside the translated text, and the colour is chosen by the
        // key, so neither depends on the current language.
        status->setProperty("statusKey", key);
        status->setStyleSheet(key == QLatin1String("Not added") ? QStringLiteral("color: #475569; font-size: 13px; font-weight: 600;")
                                                                : QStringLiteral("color: #94A3B8; font-size: 13px; font-weight: 600;"));
        const QString id = f.friendId;
        auto* row = new FriendNavRow({.title = displayText(resolveFriendDisplayName(f.friendId, f, profile)),
                                      .subtitle = displayText(friendRequestMessageForDisplay(f)),
                                      .leading = new FriendAvatar(avatar ? std::optional<QString>(avatar->trimmed()) : std::nullopt, 42, 6, false),
                                      .statusLabel = status,
                                      .onTap = [this, id] { push(QStringLiteral("/friends/profile/") + QString::fromUtf8(QUrl::toPercentEncoding(id))); },
                                      .onPressed = std::move(onPressed),
                                      .showChevron = true,
                                      .verticalInset = 16});
        row->setObjectName(QStringLiteral("friendRequestTile"));
        row->setProperty("friendId", id);
        return row;
    }));
    return {section};
}

} // namespace tallisk
