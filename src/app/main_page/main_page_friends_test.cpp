/*
 * Checks what the main page's conversation pane shows as the sidebar tab, the active friend and
 * the enabled features change. The tests write that state into the container, in part before the
 * page is built and in part while it is on screen, and then look for visible widgets by object
 * name. The fixture replaces the friend providers with data held in memory, and befriend fills in
 * the rows. One test puts a small router of blank pages in place to follow the way to a profile
 * and back.
 */
#include "app/main_page/main_page.h"

#include "app/app_layout_manager.h"
#include "app/breadcrumb_drag_data.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/components/test_drawn_text.h"
#include "app/friend_chat/friend_chat_page.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/main_page/main_nav_bar.h"
#include "app/state/sync/sync_providers.h"
#include "app/main_page/top_bar.h"
#include "app/router/app_router.h"
#include "tests/support/main_page_fixture.h"

#include <QtCore/QMimeData>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

// An accepted friendship of user u1. The alias is the name the tests expect to see in the chat's
// title.
LocalFriendship friendship(QString id, QString alias)
{
    LocalFriendship f;
    f.userId = QStringLiteral("u1");
    f.friendId = std::move(id);
    f.status = QStringLiteral("accepted");
    f.alias = std::move(alias);
    return f;
}

class MainPageFriendsTest : public test::MainPageFixture {
protected:
    std::vector<LocalFriendship> friends;
    std::unique_ptr<MainPage> page;

    void SetUp() override
    {
        test::MainPageFixture::SetUp();
        // Reads the friends member when the provider is evaluated, so rows given to befriend
        // before showPage are the ones the page starts with.
        container->overrideWith(acceptedFriendsProvider, [this](StateContainer&) { return friends; });
        container->overrideWith(friendUnreadPeerSetProvider, [](StateContainer&) { return QSet<QString>(); });
        container->overrideWith(unreadFriendConversationCountProvider, [](StateContainer&) { return 0; });
        container->overrideWith(unseenFriendRequestCountProvider, [](StateContainer&) { return 0; });
        container->overrideWith(friendLatestMessageMapProvider, [](StateContainer&) { return FriendLatestMessageMap(); });
        container->read(currentDodedovChatIdProvider)->set(id);
    }
    void TearDown() override
    {
        // The page refers to the container and has to go before the fixture takes it down.
        page.reset();
        test::MainPageFixture::TearDown();
    }
    void showPage(int width)
    {
        page = std::make_unique<MainPage>(*container, id);
        page->resize(width, 700);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    // Finds a widget that is on screen, not just one that exists. A null result therefore also
    // covers a pane that was built and is hidden now, which is how the tests check that one pane
    // has given way to another.
    template <typename T = QWidget>
    T* shown(const char* name) const
    {
        for (T* w : page->findChildren<T*>(QString::fromLatin1(name)))
            if (w->isVisible())
                return w;
        return nullptr;
    }
    // These friends, named from their friendship rows, with the friend feature on.
    void befriend(std::vector<LocalFriendship> rows)
    {
        friends = std::move(rows);
        // The controller is built with empty Services; its content is the rows set right after.
        container->overrideWith(friendshipsControllerProvider, [](StateContainer&) { return FriendshipsController(FriendshipsController::Services{}); });
        container->read(friendshipsControllerProvider).set(friends);
        container->read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("friend_contacts")});
    }
    // Sends only the enter, which is enough to learn whether the pane takes the drag. No drop
    // follows, so nothing is attached and the path needn't name a real file.
    bool breadcrumbTaken()
    {
        QWidget* pane = page->findChild<QWidget*>(QStringLiteral("conversationPane"));
        QMimeData crumb;
        BreadcrumbDragData{QStringLiteral("/tmp/x.txt")}.writeTo(crumb);
        QDragEnterEvent enter(pane->mapTo(page.get(), pane->rect().center()), Qt::CopyAction, &crumb, Qt::LeftButton, {});
        QCoreApplication::sendEvent(page->windowHandle(), &enter);
        return enter.isAccepted();
    }
};

TEST_F(MainPageFriendsTest, WithoutFriendsThePaneAsksToSelectOne)
{
    container->read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("friend_contacts")});
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
    showPage(1000);
    QLabel* hint = shown<QLabel>("friendsSelectHint");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text(), QStringLiteral("Select a friend conversation"));
    ChatTopBar* bar = nullptr;
    // More than one top bar can exist in the page at a time, so the title is read from the visible
    // one.
    for (ChatTopBar* b : page->findChildren<ChatTopBar*>())
        if (b->isVisible())
            bar = b;
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->titleText(), QStringLiteral("Friends"));
    EXPECT_EQ(shown("conversationColumn"), nullptr);
    // The friends pane is no drop target.
    EXPECT_FALSE(breadcrumbTaken());
    EXPECT_TRUE(test::drawnText(hint).contains(QStringLiteral("Select a friend conversation"))) << test::drawnText(hint).toStdString();
    // The hint's centre, mapped to the page, lies inside the window, so the label isn't laid out
    // beyond its edge.
    EXPECT_TRUE(page->rect().contains(hint->mapTo(page.get(), hint->rect().center())));
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("main_page"), QStringLiteral("friends-none.png"));

    // Back on the AI tab the conversation returns and takes drops again.
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
    // Checked without waiting: the pane has to change over within the tab's set call.
    EXPECT_NE(shown("conversationColumn"), nullptr);
    EXPECT_EQ(shown("friendsSelectHint"), nullptr);
    EXPECT_TRUE(breadcrumbTaken());
}

TEST_F(MainPageFriendsTest, TheActiveFriendsChatTakesThePaneUnderTheirName)
{
    // The rows are chosen so that only a sort by name puts anna first. Bo comes first in the list,
    // and also in a plain comparison of characters, where B is 66 and a is 97.
    befriend({friendship(QStringLiteral("f-b"), QStringLiteral("Bo")), friendship(QStringLiteral("f-a"), QStringLiteral("anna 🌸 Ölund"))});
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
    showPage(1000);
    // The sidebar picks the first friend by name; the pane follows.
    ASSERT_TRUE(waitUntil([&] { return shown<FriendChatPage>("friendChatPage") != nullptr; }));
    FriendChatPage* chat = shown<FriendChatPage>("friendChatPage");
    EXPECT_EQ(chat->friendId(), QStringLiteral("f-a"));
    EXPECT_EQ(chat->title(), QStringLiteral("anna 🌸 Ölund"));
    EXPECT_TRUE(test::drawnText(page.get()).contains(QStringLiteral("anna 🌸 Ölund"))) << test::drawnText(page.get()).toStdString();
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("main_page"), QStringLiteral("friend-chat.png"));

    // Another friend opens in the same page.
    container->read(activeFriendChatIdProvider).set(QStringLiteral("f-b"));
    // The same pointer as before: the page is told of the new friend and isn't built again.
    ASSERT_EQ(shown<FriendChatPage>("friendChatPage"), chat);
    EXPECT_EQ(chat->friendId(), QStringLiteral("f-b"));
    EXPECT_EQ(page->findChildren<FriendChatPage*>().size(), 1);

    // A name that changes later shows in place.
    friends[0].alias = QStringLiteral("Bo Renamed");
    container->read(friendshipsControllerProvider).set(friends);
    ASSERT_TRUE(waitUntil([&] { return chat->title() == QStringLiteral("Bo Renamed"); }));
}

// The ☰ of whichever pane shows (the AI chat, the friends list, a friend's chat), pressed at every
// width with the workspace shut and open: the navigation comes in, as a drawer over the chat alone
// or as the sidebar beside the workspace.
TEST_F(MainPageFriendsTest, EveryPanesMenuButtonOpensTheNavigationAtEveryWidth)
{
    befriend({friendship(QStringLiteral("f-a"), QStringLiteral("Anna"))});
    struct Pane {
        const char* name;
        ChatSidebarTab tab;
        std::optional<QString> friendId;
    };
    // A single page goes through all 30 cases, 3 panes by 2 workspace states by 5 widths, so each
    // round sets the whole state afresh and closes the navigation before it presses the button.
    showPage(500);
    for (const Pane& pane : {Pane{"the AI chat", ChatSidebarTab::ai, std::nullopt}, Pane{"the friends list", ChatSidebarTab::friends, std::nullopt},
                             Pane{"a friend's chat", ChatSidebarTab::friends, QStringLiteral("f-a")}}) {
        for (const bool workspace : {false, true}) {
            for (const int width : {420, 599, 800, 1100, 1600}) {
                SCOPED_TRACE(std::string(pane.name) + (workspace ? " beside the workspace at " : " at ") + std::to_string(width));
                AppLayoutSnapshot s;
                s.panelOpen = workspace;
                container->read(appLayoutSnapshotProvider).set(s);
                container->read(sidebarOpenProvider).set(false);
                container->read(chatSidebarTabProvider)->set(pane.tab);
                container->read(activeFriendChatIdProvider).set(pane.friendId);
                page->resize(width, 700);
                // Delivers what the resize and the state changes have posted. Without it animating
                // could still be false because an animation hadn't started yet, and the wait below
                // would end too soon.
                QCoreApplication::sendPostedEvents();
                ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 5000));
                if (shown("mainNavBar"))
                    continue; // a wide window keeps its sidebar
                QPushButton* menu = nullptr;
                // Each pane may bring its own top bar, and the button has to be the one of the bar
                // in view.
                for (ChatTopBar* bar : page->findChildren<ChatTopBar*>())
                    if (bar->isVisible())
                        menu = bar->findChild<QPushButton*>(QStringLiteral("topBarMenuButton"));
                ASSERT_NE(menu, nullptr);
                ASSERT_TRUE(menu->isVisible());
                QTest::mouseClick(menu, Qt::LeftButton);
                ASSERT_TRUE(waitUntil([&] { return !page->animating(); }, 5000));
                EXPECT_NE(shown("mainNavBar"), nullptr) << "☰ did nothing";
                // A scrim is there only when the navigation came in as a drawer. The click lands
                // 10 pixels from its right edge, at x = 410 for a width of 420, to hit the scrim
                // and not the drawer over it.
                if (QWidget* scrim = shown("sidebarScrim"))
                    QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(scrim->width() - 10, scrim->height() / 2));
            }
        }
    }
}

// A friend's profile opened from their chat in the main page goes back to that chat, not to the
// friends list the profile's place sits under.
TEST_F(MainPageFriendsTest, AProfileOpenedFromTheEmbeddedChatGoesBackToIt)
{
    befriend({friendship(QStringLiteral("f-a"), QStringLiteral("Anna"))});
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
    showPage(1000);
    ASSERT_TRUE(waitUntil([&] { return shown<FriendChatPage>("friendChatPage") != nullptr; }));
    PageBuilder blank = [](const RouteState&) -> QWidget* { return new QWidget; };
    // Profiles sit below /friends, so the place has a parent that differs from where the user came
    // from. The redirect returns no value and lets each route through.
    AppRouter router(QList<RouteDef>{RouteDef{.pattern = QStringLiteral("/"), .build = blank},
                                     RouteDef{.pattern = QStringLiteral("/friends"), .build = blank,
                                              .children = {RouteDef{.pattern = QStringLiteral("profile/:friendId"), .build = blank}}}},
                     AppRouter::Redirect([](const QString&) { return std::optional<QString>(); }));
    setRootNavigator(&router);
    // A shared_ptr made with a deleter runs it even for a null pointer, so this resets the
    // navigator on every way out. Being declared after the router, it goes first, and the
    // navigator never points to a router that is gone.
    const std::shared_ptr<void> restore(nullptr, [](void*) { setRootNavigator(nullptr); });
    router.go(QStringLiteral("/"));
    shown<FriendChatPage>("friendChatPage")->openFriendProfile(QStringLiteral("f-a"));
    ASSERT_EQ(router.location(), QStringLiteral("/friends/profile/f-a"));
    ASSERT_TRUE(router.canPop());
    router.pop();
    // The route the test started from; /friends here would mean that the pop went to the profile's
    // parent.
    EXPECT_EQ(router.location(), QStringLiteral("/"));
}

TEST_F(MainPageFriendsTest, TheFriendsTabWithTheFeatureOffFallsBackAfterAFrame)
{
    container->read(userSettingsEnabledFeatureIdsProvider).set({});
    // A friend left over from before, so the fallback has something to clear besides the tab.
    container->read(activeFriendChatIdProvider).set(QStringLiteral("f-a"));
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
    // Compact, with the drawer closed: the tab still goes back.
    showPage(500);
    EXPECT_NE(shown("conversationColumn"), nullptr);
    // The conversation is already in view above, while the stored tab is put right only later, so
    // this part has to wait.
    ASSERT_TRUE(waitUntil([&] { return container->read(chatSidebarTabProvider)->value() == ChatSidebarTab::ai; }));
    // Read with no wait of its own: by the time the tab is back at ai, the friend has to be
    // cleared as well.
    EXPECT_FALSE(container->read(activeFriendChatIdProvider).value().has_value());
    EXPECT_EQ(shown("friendChatPage"), nullptr);
}

} // namespace
