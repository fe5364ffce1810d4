#pragma once

#include "app/chat_session/chat_session_providers.h"
#include "services/friend_chat/friend_display.h"
#include "services/friend_chat/friend_read_state.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tallisk {

class StateContainer;

// "ChatSidebarTab." and the value's name.
QString toString(ChatSidebarTab tab);

// The friend whose chat is open in the main page.
extern const Provider<Notifier<std::optional<QString>>> activeFriendChatIdProvider;

// One row of the Friends tab: the friend's name and their latest message are theirs.
struct FriendListRow {
    QString friendId;
    OutsideText title;
    OutsideText subtitle;
    std::optional<QString> avatarUrl;
    bool operator==(const FriendListRow&) const = default;
};

// The name a friend is listed under.
OutsideText friendTitle(const LocalFriendship& friendship, const std::optional<RemoteUserRow>& profile);
// The second line: the latest message, marked as sent by "Me" or by "Them", else the fallback.
QString friendSubtitle(const std::optional<QString>& ownUserId, const std::optional<LocalFriendMessage>& latest, const QString& fallback);
// The friends whose title, subtitle or id holds the query (in any case), by title in lower case.
QList<FriendListRow> friendListRows(const std::vector<LocalFriendship>& friends, const FriendProfileMap& profiles,
                                    const FriendLatestMessageMap& latest, const std::optional<QString>& ownUserId, const QString& query);

// The main page's sidebar: conversations with their search, friends, the features, and the tab bar.
class MainNavBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 280;

    explicit MainNavBar(StateContainer& container, QWidget* parent = nullptr);

Q_SIGNALS:
    // On compact widths, after a choice that shows something in the page.
    void closeDrawerRequested();

private:
    void scheduleRebuild();
    void rebuild();
    void buildAiTab(QVBoxLayout* into);
    void buildFeaturesTab(QVBoxLayout* into);
    void buildFriendsTab(QVBoxLayout* into);
    void buildBottomBar(QVBoxLayout* into, bool friendsEnabled);
    bool friendFeatureEnabled();
    void watchFriends();
    void chooseFirstFriend();
    void openConversation(const QString& id);
    void closeDrawerWhenCompact();
    void navigate(const QString& location, bool push = false);
    void retranslate();

    StateContainer& container_;
    QPointer<QWidget> content_;
    QPointer<QWidget> bottomBar_;
    QPushButton* menuButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* addFriendButton_ = nullptr;
    QWidget* aiTop_ = nullptr;
    QLineEdit* aiSearch_ = nullptr;
    QWidget* friendTop_ = nullptr;
    QLineEdit* friendSearch_ = nullptr;
    QString friendQuery_;
    bool watchingFriends_ = false;
    bool rebuildQueued_ = false;
};

} // namespace tallisk
