/*
 * Drives a navigation bar as a user would, with clicks and typing, and checks the outcome in the
 * container's providers, the router location, the child widgets and the pixels or texts actually
 * drawn. The fixture puts one bar in a plain window and selects the Features tab; the friends
 * fixture derives from it and feeds the bar from its own member variables through provider
 * overrides. Much of the bar's reaction arrives through the event loop, so the checks poll with
 * waitUntil and look widgets up again by object name after a change. Window width matters to
 * several cases: at 900 pixels a choice leaves the drawer signal silent, at 560 the same choice
 * emits it once.
 */
#include "app/main_page/main_nav_bar.h"

#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/test_drawn_text.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/dodedov_chat/conversation_tile.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/dodedov_chat/remote_session_sheet.h"
#include "app/dodedov_chat/remote_session_viewer.h"
#include "app/router/app_router.h"
#include "app/settings/settings_icons.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/state/app_language.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/domain_models.h"
#include "tests/support/main_page_fixture.h"
#include "tests/support/stand_in_chat_repository.h"
#include "utils/i18n/i18n.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// A summary that changes after the list was shown, as a count that finishes loading.
const Provider<Notifier<QString>> liveSummaryProvider(QStringLiteral("liveSummaryProvider"),
                                                      [](StateContainer&) { return Notifier<QString>(QString::fromUtf8("加载中")); });

// A feature with fixed answers for the registry. The summary has three states: nullopt follows
// liveSummaryProvider, an empty string means there is no summary, and a non-empty string would be
// shown as it is.
class ListedFeature : public Feature {
public:
    // Without a summary it reads the live one.
    ListedFeature(QString id, QString title, std::optional<QString> summary, bool dot) : id_(std::move(id)), title_(std::move(title)), summary_(std::move(summary)), dot_(dot) {}
    QString id() const override { return id_; }
    QString title() const override { return title_; }
    QString icon() const override { return QStringLiteral("sticky_note_outlined"); }
    QString initialRoute() const override { return QStringLiteral("/general/") + id_; }
    bool showRedDot(StateContainer&) const override { return dot_; }
    // Tests whether the optional is engaged, not whether the text is empty: QString() stays an
    // empty summary and does not fall through to the live one.
    QString briefSummary(StateContainer& c) const override { return summary_ ? *summary_ : c.read(liveSummaryProvider).value(); }
    void watchSummary(StateContainer& c, QObject* context, std::function<void()> onChange) const override
    {
        // A fixed summary cannot change, so nothing is watched and onChange is never called for
        // it.
        if (!summary_)
            c.watch(liveSummaryProvider, context, std::move(onChange));
    }

private:
    QString id_, title_;
    std::optional<QString> summary_;
    bool dot_;
};

// The window owns the bar as its child, so bar is a plain pointer that is valid from SetUp until
// the window is reset in TearDown.
class MainNavBarTest : public test::MainPageFixture {
protected:
    std::unique_ptr<QWidget> window;
    MainNavBar* bar = nullptr;

    // The registry is static and shared by the tests, so GoogleTest runs this once per suite and
    // not per test. FriendsTabTest inherits it, so the same ids are registered again when that
    // suite starts.
    static void SetUpTestSuite()
    {
        FeatureRegistry::registerFeature(std::make_shared<ListedFeature>(QStringLiteral("nav_alpha"), QStringLiteral("Orchard notes"),
                                                                         std::nullopt, true));
        // The engaged but empty summary makes this the row that must have no summary line, and the
        // false flag makes it the row without a dot.
        FeatureRegistry::registerFeature(std::make_shared<ListedFeature>(QStringLiteral("nav_beta"), QString::fromUtf8("厨房 Kitchen"), QString(), false));
        // Registered but not enabled by these tests, so a list that ignored the setting would show
        // one row too many.
        FeatureRegistry::registerFeature(std::make_shared<ListedFeature>(QStringLiteral("nav_gamma"), QStringLiteral("Hidden"), QString(), true));
    }
    void SetUp() override
    {
        // The base fixture goes first and the bar is built on its container afterwards. A derived
        // fixture that wants to replace providers the bar reads has to do so before calling this
        // method.
        test::MainPageFixture::SetUp();
        window = std::make_unique<QWidget>();
        window->resize(900, 600);
        bar = new MainNavBar(*container, window.get());
        // The window has no layout, so the bar gets its geometry by hand and keeps it when a test
        // narrows the window.
        bar->setGeometry(0, 0, MainNavBar::kWidth, 600);
        window->show();
        // Sets the starting tab after the window is shown; a test about another tab selects that
        // tab itself.
        container->read(chatSidebarTabProvider)->set(ChatSidebarTab::features);
    }
    void TearDown() override
    {
        // The bar was built on the container, so it is destroyed before the base fixture is torn
        // down.
        window.reset();
        test::MainPageFixture::TearDown();
    }
    // Searches the tree anew on each call. Rows may be replaced when the list changes, so a test
    // should call this again after a change and not keep old pointers.
    QList<QPushButton*> rows() const { return bar->findChildren<QPushButton*>(QStringLiteral("featureRow")); }
};

TEST_F(MainNavBarTest, AConversationOfAnOnlineDeviceOpensInTheRemoteSheet)
{
    // Two conversations in the same store: this one gets a fork entry naming the device "laptop",
    // the other holds nothing but a user message. The difference in their entries is what should
    // send the two taps different ways.
    const QString hosted = runTask(store->createSession(QStringLiteral("default-sandbox")));
    auto forked = std::make_shared<SystemMessage>(SystemSubtype::forkedFrom);
    forked->payload = Json{{"parent_session_id", "elsewhere"}, {"source_device_id", "laptop"}};
    runTask(store->appendEntries(hosted, {forked, std::make_shared<UserMessage>(QStringLiteral("sur le portable"))}));
    // Lets the queued writes finish, so that the refresh further down reads the entries from the
    // store.
    runTask(store->drainWrites(hosted));
    const QString own = runTask(store->createSession(QStringLiteral("default-sandbox")));
    runTask(store->appendEntries(own, {std::make_shared<UserMessage>(QStringLiteral("mine"))}));
    runTask(store->drainWrites(own));
    container->read(allowOutgoingRemoteControlProvider).set(true);
    // The key "laptop" equals the source_device_id in the fork entry above. That match is what
    // makes the conversation's device count as online.
    container->read(remotePresenceProvider).set(RemotePresence{{QStringLiteral("laptop"), Json{{"device_id", "laptop"}, {"name", "Laptop"}}}});
    std::shared_ptr<DodedovChatsNotifier> chats = container->read(dodedovChatsProvider);
    runTask(chats->refresh());
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
    // This device's own id arrives asynchronously. Waiting for it here keeps the clicks below from
    // racing the comparison between own and foreign devices.
    ASSERT_TRUE(runTask(firstAsyncData(*container, myDeviceIdProvider, 10000)).has_value());

    // Finds a tile by its conversation id at the moment of the call and gives null when there is
    // none, so it can be polled while the list is being rebuilt.
    auto tile = [&](const QString& id) -> ConversationTile* {
        for (ConversationTile* b : bar->findChildren<ConversationTile*>(QStringLiteral("conversationTile")))
            if (b->property("conversationId").toString() == id)
                return b;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return tile(hosted) && tile(own); }));
    // The owner of the hosted conversation must be resolved before the click, for the same reason
    // as the own device id above.
    runTask(firstAsyncData(*container, sessionDeviceIdProvider(hosted), 10000));
    // Both values are taken just before the click, because the point is that a remote conversation
    // changes neither of them.
    const QString before = container->read(currentDodedovChatIdProvider)->value();
    const QString location = container->read(appRouterProvider)->location();

    QTest::mouseClick(tile(hosted), Qt::LeftButton);
    auto* sheet = window->findChild<RemoteSessionSheet*>();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->viewer()->sessionId(), hosted);
    // A check that nothing happened needs time for something to happen: a deferred selection or
    // navigation would run within this wait.
    QTest::qWait(50);
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), before);
    EXPECT_EQ(container->read(appRouterProvider)->location(), location);
    Q_EMIT sheet->closeRequested();
    // Deferred deletions are delivered by hand here, so that a sheet which asked to be deleted is
    // really gone before the later check that no sheet exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // This device's own conversation opens here, as before.
    container->read(currentDodedovChatIdProvider)->set(QString());
    QTest::qWait(50);
    ASSERT_TRUE(waitUntil([&] { return tile(own) != nullptr; }));
    // Created after the remote tap, so it counts the taps on the own tile alone: none at 900
    // pixels, then one at 560.
    QSignalSpy closed(bar, &MainNavBar::closeDrawerRequested);
    QTest::mouseClick(tile(own), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return container->read(currentDodedovChatIdProvider)->value() == own; }));
    EXPECT_TRUE(waitUntil([&] { return container->read(appRouterProvider)->location() == QStringLiteral("/c/") + own; }));
    EXPECT_EQ(window->findChild<RemoteSessionSheet*>(), nullptr);
    EXPECT_EQ(closed.count(), 0);

    // On a narrow window the tile's tap also closes the drawer holding the bar.
    window->resize(560, 600);
    container->read(currentDodedovChatIdProvider)->set(QString());
    // Waits until the tile shows that the cleared selection has arrived; otherwise the click could
    // land on a tile still drawn as selected.
    ASSERT_TRUE(waitUntil([&] { return tile(own) && !tile(own)->isSelected(); }));
    QTest::mouseClick(tile(own), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return closed.count() == 1; }));
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), own);
}

TEST_F(MainNavBarTest, TheFeaturesTabListsTheEnabledFeaturesAndOpensThem)
{
    // No feature is enabled yet, so the tab starts with the hint. The same tab is then filled,
    // used and emptied again within this test.
    ASSERT_TRUE(waitUntil([&] { return bar->findChild<QLabel*>(QStringLiteral("featuresEmpty")) != nullptr; }));
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("featuresEmpty"))->text(), QStringLiteral("No features enabled. Enable them in settings."));

    // Registry order, whatever order the settings list them in; unknown ids are skipped.
    container->read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("nav_beta"), QStringLiteral("missing"), QStringLiteral("nav_alpha")});
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 2; }));
    const QList<QPushButton*> shown = rows();
    EXPECT_EQ(shown[0]->property("featureId").toString(), QStringLiteral("nav_alpha"));
    EXPECT_EQ(shown[1]->property("featureId").toString(), QStringLiteral("nav_beta"));
    // The summary line only where there is one.
    EXPECT_NE(shown[0]->findChild<QWidget*>(QStringLiteral("featureSummary")), nullptr);
    // The summary of nav_beta is an empty string, which must leave the widget out altogether and
    // not create a blank line.
    EXPECT_EQ(shown[1]->findChild<QWidget*>(QStringLiteral("featureSummary")), nullptr);
    // Each row draws its feature's own icon.
    ASSERT_NE(shown[0]->findChild<SettingsIconView*>(), nullptr);
    EXPECT_EQ(shown[0]->findChild<SettingsIconView*>()->icon(), SettingsIcon::stickyNote);
    // The red dot is drawn beside the icon of the first row only.
    const QImage alpha = shown[0]->grab().toImage();
    const QImage beta = shown[1]->grab().toImage();
    // Looks for a strongly red pixel in the top left 48 by 20 pixels, where the icon sits. The
    // bounds are loose enough for blended edges: #EF4444 has red 239 and green 68 and passes,
    // while white fails because its green is 255.
    auto hasRed = [](const QImage& image) {
        for (int y = 0; y < std::min(image.height(), 20); ++y)
            for (int x = 0; x < std::min(image.width(), 48); ++x)
                if (image.pixelColor(x, y).red() > 200 && image.pixelColor(x, y).green() < 100)
                    return true;
        return false;
    };
    EXPECT_TRUE(hasRed(alpha));
    EXPECT_FALSE(hasRed(beta));

    // A summary that changes shows at once.
    auto summaryOf = [&](int row) {
        // The row is looked up on every call, and a missing label gives an empty string, so the
        // polling below simply goes on until the new text appears.
        auto* label = rows()[row]->findChild<AppElidedLabel*>(QStringLiteral("featureSummary"));
        return label ? label->text() : QString();
    };
    EXPECT_EQ(summaryOf(0), QString::fromUtf8("加载中"));
    // Of the registered features nav_alpha alone watches this notifier, so the change has to
    // travel through watchSummary to the first row without the list of enabled features changing.
    container->read(liveSummaryProvider).set(QString::fromUtf8("3 条"));
    ASSERT_TRUE(waitUntil([&] { return summaryOf(0) == QString::fromUtf8("3 条"); }));
    // The label's text could be right while the row paints something else, so the text that was
    // really drawn is checked as well.
    EXPECT_TRUE(test::drawnText(rows()[0]).contains(QString::fromUtf8("3 条"))) << test::drawnText(rows()[0]).toStdString();
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("main_nav_bar"), QStringLiteral("features.png"));

    QSignalSpy closed(bar, &MainNavBar::closeDrawerRequested);
    std::shared_ptr<AppRouter> router = container->read(appRouterProvider);
    // Starts from a known location, recorded after the move, so that going back from the feature
    // page has a definite place to return to.
    router->go(QStringLiteral("/"));
    const QString before = routerLocation();
    QTest::mouseClick(rows()[1], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return routerLocation() == QStringLiteral("/general/nav_beta"); }));
    EXPECT_EQ(closed.count(), 0);
    // The feature page lies over the page it was opened from: its back arrow returns there.
    ASSERT_TRUE(router->canPop());
    router->pop();
    EXPECT_EQ(routerLocation(), before);

    // On a narrow window the choice also closes the drawer.
    window->resize(560, 600);
    QTest::mouseClick(rows()[0], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return routerLocation() == QStringLiteral("/general/nav_alpha"); }));
    // The spy has been listening since before the wide click, so a total of one proves that the
    // narrow click emitted the signal and the wide one did not.
    EXPECT_EQ(closed.count(), 1);

    container->read(userSettingsEnabledFeatureIdsProvider).set({});
    ASSERT_TRUE(waitUntil([&] { return rows().isEmpty(); }));
}

// A store whose conversation list cannot be read.
class UnreadableRepository : public test::StandInChatRepository {
public:
    // The co_return after the throw is never reached, but it makes the function a coroutine. The
    // exception is therefore handed to the task's promise and does not leave the call directly.
    Task<ConversationEntity> create(std::optional<QString>, QString) override { throw std::runtime_error("read only"); co_return ConversationEntity(); }
    Task<QList<ConversationEntity>> listForUser() override
    {
        // Text outside ASCII is used on purpose: the message must reach the label with its UTF-8
        // characters intact.
        throw std::runtime_error("disk gone 磁盘");
        co_return QList<ConversationEntity>();
    }
};

TEST_F(MainNavBarTest, AListThatCannotBeReadSaysWhyInsteadOfSpinning)
{
    // The chat list and its repository may already have been built on the working store. Both are
    // dropped before the override, so that the next read builds them on the failing one.
    container->invalidate(dodedovChatsProvider);
    container->invalidate(dodedovChatRepositoryProvider);
    container->overrideWith(dodedovChatRepositoryProvider,
                            [](StateContainer&) { return std::shared_ptr<DodedovChatRepository>(std::make_shared<UnreadableRepository>()); });
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
    // A second bar in the same window, built after the override. The lookups below go through this
    // one, because the fixture's own bar was built on the working store.
    auto* fresh = new MainNavBar(*container, window.get());
    fresh->setGeometry(0, 0, MainNavBar::kWidth, 600);
    fresh->show();
    QLabel* error = nullptr;
    // The predicate stores what it finds, so the label is ready for use once the wait succeeds.
    ASSERT_TRUE(waitUntil([&] { return (error = fresh->findChild<QLabel*>(QStringLiteral("conversationsError"))) != nullptr; }));
    // The expected text is built with the same translation call and placeholder, so the check is
    // about the exception's message and not about the current language.
    EXPECT_EQ(error->text(), I(QStringLiteral("Could not load: {error}"), {{QStringLiteral("error"), QString::fromUtf8("disk gone 磁盘")}}));
    // The error has to take the place of the loading indicator and not appear beside it.
    EXPECT_EQ(fresh->findChild<QWidget*>(QStringLiteral("conversationsLoading")), nullptr);
}

TEST_F(MainNavBarTest, TheSelectedTabIsDrawnInGreen)
{
    // Compares with exactly #22C55E, so blended edge pixels do not count; one pixel in the full
    // colour is enough.
    auto greenIn = [this](const char* name) {
        const QImage image = bar->findChild<QPushButton*>(QString::fromLatin1(name))->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(0x22, 0xC5, 0x5E))
                    return true;
        return false;
    };
    // Both halves are needed: the chosen tab has to be green and the other one must have lost it.
    // The wait covers the tab change made at the end of SetUp.
    ASSERT_TRUE(waitUntil([&] { return greenIn("navTab-features") && !greenIn("navTab-ai"); }));
    QTest::mouseClick(bar->findChild<QPushButton*>(QStringLiteral("navTab-ai")), Qt::LeftButton);
    EXPECT_EQ(container->read(chatSidebarTabProvider)->value(), ChatSidebarTab::ai);
    ASSERT_TRUE(waitUntil([&] { return greenIn("navTab-ai") && !greenIn("navTab-features"); }));
    test::MainPageFixture::screenshot(bar, QStringLiteral("main_nav_bar"), QStringLiteral("ai-tab.png"));
}

TEST_F(MainNavBarTest, SwitchedToChineseTheShownBarRedrawsItsTexts)
{
    // Has the language store ready before the first locale change, so that a later initialisation
    // does not interfere with the locales set here.
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // A shared pointer runs its deleter even when it holds null. This one is a scope guard: it
    // restores English when the test ends, also when a failed ASSERT returns early, because the
    // locale is global and would leak into later tests.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // Collects the texts as they are painted, one entry for each drawn piece, so contains() asks
    // for a whole piece and not for a part of one.
    auto drawn = [this] {
        QStringList out;
        for (const test::DrawnText& t : test::drawnTexts(bar))
            out << t.text;
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return drawn().contains(QStringLiteral("Features")); }));

    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    ASSERT_TRUE(waitUntil([&] { return drawn().contains(QString::fromUtf8("功能")); }));
    EXPECT_TRUE(drawn().contains(QStringLiteral("AI"))); // a name, never translated
    EXPECT_FALSE(drawn().contains(QStringLiteral("Features")));
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("featuresEmpty"))->text(), QString::fromUtf8("尚未启用任何功能，请在设置中启用。"));
    EXPECT_EQ(bar->findChild<QPushButton*>(QStringLiteral("navMenuButton"))->toolTip(), QString::fromUtf8("菜单"));

    QTest::mouseClick(bar->findChild<QPushButton*>(QStringLiteral("navTab-ai")), Qt::LeftButton);
    // This pointer is kept across the switch back to English. Reading the English text from it at
    // the end shows that the button was retranslated in place and not replaced.
    auto* start = bar->findChild<QPushButton*>(QStringLiteral("newConversationButton"));
    ASSERT_TRUE(waitUntil([&] { return drawn().contains(QString::fromUtf8("开始新对话")); }));
    EXPECT_EQ(start->text(), QString::fromUtf8("+  开始新对话"));
    EXPECT_TRUE(waitUntil([&] { return test::drawnText(bar).contains(QString::fromUtf8("还没有对话，开始聊天吧。")); }));
    EXPECT_EQ(bar->findChild<QLineEdit*>(QStringLiteral("aiSearchField"))->placeholderText(), QString::fromUtf8("搜索对话…"));
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("main_nav_bar"), QStringLiteral("ai-tab-zh.png"));

    // And back, without rebuilding the bar.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    ASSERT_TRUE(waitUntil([&] { return drawn().contains(QStringLiteral("Features")); }));
    EXPECT_EQ(start->text(), QStringLiteral("+  Start a new conversation"));
    EXPECT_EQ(bar->findChild<QLineEdit*>(QStringLiteral("aiSearchField"))->placeholderText(), QStringLiteral("Search conversations…"));
}

// Builds an accepted friendship of user u1. The optional arguments are the sources a row's title
// can come from, so leaving them out exercises the fallbacks.
LocalFriendship friendship(QString id, std::optional<QString> alias = std::nullopt, std::optional<QString> displayName = std::nullopt,
                           std::optional<QString> avatar = std::nullopt)
{
    LocalFriendship f;
    f.userId = QStringLiteral("u1");
    f.friendId = std::move(id);
    f.status = QStringLiteral("accepted");
    f.alias = std::move(alias);
    f.profileDisplayName = std::move(displayName);
    f.avatarUrl = std::move(avatar);
    return f;
}

// The id is derived from the sender, so two messages from the same sender would share one, such as
// "m-u1". That is enough here, since each friend has at most one latest message.
LocalFriendMessage message(QString from, QString type, QString content)
{
    LocalFriendMessage m;
    m.id = QStringLiteral("m-") + from;
    m.senderId = std::move(from);
    m.msgType = std::move(type);
    m.content = std::move(content);
    return m;
}

TEST(FriendRows, SubtitlesTellWhoWroteWhat)
{
    const std::optional<QString> me = QStringLiteral("u1");
    const QString fallback = QStringLiteral("Tap to start chatting");
    // The prefix is "Me" when the sender equals the own id and "Them" otherwise, so with nobody
    // signed in even a message from u1 reads "Them: hi". Types other than text show a tag and
    // ignore the content. Text is trimmed, and " \t " trims to nothing and becomes [Message].
    const struct {
        const char* name;
        std::optional<QString> own;
        std::optional<LocalFriendMessage> latest;
        const char* subtitle;
    } cases[] = {
        {"no messages", me, std::nullopt, "Tap to start chatting"},
        {"my picture", me, message("u1", "image", "ignored"), "Me: [Image]"},
        {"their voice", me, message("f1", "audio", ""), "Them: [Audio]"},
        {"a call", me, message("f1", "rtc_call", ""), "Them: [Call]"},
        {"blank text", me, message("f1", "text", " \t "), "Them: [Message]"},
        {"text trimmed", me, message("u1", "text", "  见面吗？ "), "Me: 见面吗？"},
        {"signed out", std::nullopt, message("u1", "text", "hi"), "Them: hi"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(friendSubtitle(k.own, k.latest, fallback), QString::fromUtf8(k.subtitle));
    }
}

TEST(FriendRows, TheQueryMatchesTitlesSubtitlesAndIdsInAnyCase)
{
    // Each friend takes a title from a different source: a trimmed alias gives Bob, the display
    // name gives amy, id-cy has no name and falls back to its id, and the blank alias of id-dan is
    // passed over for the username in the profile map.
    const std::vector<LocalFriendship> friends{friendship(QStringLiteral("id-bob"), QStringLiteral("  Bob  ")),
                                               friendship(QStringLiteral("id-amy"), std::nullopt, QStringLiteral("amy")),
                                               friendship(QStringLiteral("id-cy")), friendship(QStringLiteral("id-dan"), QStringLiteral(" "))};
    FriendProfileMap profiles;
    // The spaces around the address check that the avatar is trimmed on its way into the row.
    profiles.insert(QStringLiteral("id-dan"), RemoteUserRow{.id = QStringLiteral("id-dan"), .username = QStringLiteral("dan_w"),
                                                            .avatarUrl = QStringLiteral(" https://img/dan.png ")});
    // Only id-cy has a message. The other three rows show the fallback line, which is why the
    // query "tap to" finds exactly three.
    const FriendLatestMessageMap latest{{QStringLiteral("id-cy"), message("id-cy", "text", "Pick up the Keys")}};
    auto ids = [](const QList<FriendListRow>& rows) {
        QStringList out;
        for (const FriendListRow& r : rows)
            out << r.friendId;
        return out;
    };
    // Sorted by title in lower case: amy, Bob, dan_w, then the id of the friend without a name.
    const QList<FriendListRow> all = friendListRows(friends, profiles, latest, QStringLiteral("u1"), QString());
    EXPECT_EQ(ids(all), QStringList({QStringLiteral("id-amy"), QStringLiteral("id-bob"), QStringLiteral("id-dan"), QStringLiteral("id-cy")}));
    EXPECT_EQ(all[1].title, OutsideText(QStringLiteral("Bob")));
    EXPECT_EQ(all[2].title, OutsideText(QStringLiteral("dan_w")));
    EXPECT_EQ(all[2].avatarUrl, QStringLiteral("https://img/dan.png"));
    EXPECT_EQ(all[3].subtitle, OutsideText(QStringLiteral("Them: Pick up the Keys")));

    // The query is trimmed and compared without regard to case: " BO " becomes "bo", which is
    // found in Bob.
    EXPECT_EQ(ids(friendListRows(friends, profiles, latest, QStringLiteral("u1"), QStringLiteral(" BO "))), QStringList({QStringLiteral("id-bob")}));
    // Matches through the subtitle alone: "keys" occurs in the message text and in none of the
    // titles or ids.
    EXPECT_EQ(ids(friendListRows(friends, profiles, latest, QStringLiteral("u1"), QStringLiteral("KEYS"))), QStringList({QStringLiteral("id-cy")}));
    // Matches through the id alone, since the title of that row is just "amy".
    EXPECT_EQ(ids(friendListRows(friends, profiles, latest, QStringLiteral("u1"), QStringLiteral("ID-A"))), QStringList({QStringLiteral("id-amy")}));
    // The fallback line counts too.
    EXPECT_EQ(friendListRows(friends, profiles, latest, QStringLiteral("u1"), QStringLiteral("tap to")).size(), 3);
    EXPECT_TRUE(friendListRows(friends, profiles, latest, QStringLiteral("u1"), QStringLiteral("zzz")).isEmpty());
}

// Serves the friend providers from the members below. Changing a member after SetUp has no effect
// by itself; the provider that reads it has to be invalidated too.
class FriendsTabTest : public MainNavBarTest {
protected:
    // Listed as B before a, with different case, so the expected order a, B shows that the rows
    // are sorted by lower-case title and not taken as given.
    std::vector<LocalFriendship> friends{friendship(QStringLiteral("f-b"), QStringLiteral("B")), friendship(QStringLiteral("f-a"), QStringLiteral("a"))};
    QSet<QString> unread{QStringLiteral("f-b")};
    int unseenRequests = 0;

    void SetUp() override
    {
        // The overrides come before the base SetUp, which builds the bar that reads them. The
        // lambdas capture the fixture and so see the member's current value whenever a provider is
        // built again.
        container->overrideWith(acceptedFriendsProvider, [this](StateContainer&) { return friends; });
        container->overrideWith(friendUnreadPeerSetProvider, [this](StateContainer&) { return unread; });
        container->overrideWith(unreadFriendConversationCountProvider, [this](StateContainer&) { return int(unread.size()); });
        container->overrideWith(unseenFriendRequestCountProvider, [this](StateContainer&) { return unseenRequests; });
        // The message to f-a was sent by u1, so its row should read "Me: [Image]", while f-b has
        // no message and shows the fallback line.
        container->overrideWith(friendLatestMessageMapProvider, [](StateContainer&) {
            return FriendLatestMessageMap{{QStringLiteral("f-a"), message("u1", "image", "")}};
        });
        MainNavBarTest::SetUp();
        container->read(chatSidebarTabProvider)->set(ChatSidebarTab::ai);
        // The Friends tab exists only while this feature id is enabled.
        container->read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("friend_contacts")});
    }
    QStringList shownFriends() const
    {
        QStringList out;
        for (QPushButton* row : bar->findChildren<QPushButton*>(QStringLiteral("friendRow")))
            out << row->property("friendId").toString();
        return out;
    }
    // Reads a single pixel, 10 to the right of the button's centre and 5 below its top, and wants
    // exactly #EF4444. A missing tab also gives false, so a false result does not prove that the
    // tab is there.
    bool dotOn(const char* tab) const
    {
        auto* button = bar->findChild<QPushButton*>(QString::fromLatin1(tab));
        return button && button->grab().toImage().pixelColor(button->width() / 2 + 10, 5) == QColor(0xEF, 0x44, 0x44);
    }
};

TEST_F(FriendsTabTest, FriendsAreListedByNameAndTheFirstBecomesActive)
{
    ASSERT_TRUE(waitUntil([&] { return bar->findChild<QPushButton*>(QStringLiteral("navTab-friends")) != nullptr; }));
    EXPECT_TRUE(dotOn("navTab-friends"));
    EXPECT_FALSE(dotOn("navTab-features"));

    // A query typed before the tab opens does not change which friend is chosen.
    QTest::mouseClick(bar->findChild<QPushButton*>(QStringLiteral("navTab-friends")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shownFriends().size() == 2; }));
    auto* search = bar->findChild<QLineEdit*>(QStringLiteral("friendSearchField"));
    // The query is typed before waiting for an active friend. It leaves f-b as the sole visible
    // row, yet f-a must become active, because the choice is made from the unfiltered list.
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("b"));
    ASSERT_TRUE(waitUntil([&] { return container->read(activeFriendChatIdProvider).value() == QStringLiteral("f-a"); }));
    ASSERT_TRUE(waitUntil([&] { return shownFriends() == QStringList({QStringLiteral("f-b")}); }));
    // The field keeps its focus through the rebuilds its typing causes.
    EXPECT_EQ(window->focusWidget(), search);
    bar->findChild<QLineEdit*>(QStringLiteral("friendSearchField"))->clear();
    ASSERT_TRUE(waitUntil([&] { return shownFriends() == QStringList({QStringLiteral("f-a"), QStringLiteral("f-b")}); }));

    // With the filter cleared the first row is f-a and the second f-b, so the two subtitles cover
    // a friend with a message and one without.
    auto* first = bar->findChildren<QPushButton*>(QStringLiteral("friendRow"))[0];
    EXPECT_EQ(first->findChild<AppElidedLabel*>(QStringLiteral("friendSubtitle"))->text(), QStringLiteral("Me: [Image]"));
    EXPECT_EQ(bar->findChildren<QPushButton*>(QStringLiteral("friendRow"))[1]->findChild<AppElidedLabel*>(QStringLiteral("friendSubtitle"))->text(),
              QStringLiteral("Tap to start chatting"));
    EXPECT_TRUE(test::drawnText(first).contains(QStringLiteral("Me: [Image]"))) << test::drawnText(first).toStdString();
    EXPECT_TRUE(test::drawnText(bar).contains(QStringLiteral("Tap to start chatting"))) << test::drawnText(bar).toStdString();
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("main_nav_bar"), QStringLiteral("friends.png"));

    // Choosing a friend opens that chat; on a narrow window it also closes the drawer.
    QSignalSpy closed(bar, &MainNavBar::closeDrawerRequested);
    window->resize(560, 600);
    QTest::mouseClick(bar->findChildren<QPushButton*>(QStringLiteral("friendRow"))[1], Qt::LeftButton);
    EXPECT_EQ(container->read(activeFriendChatIdProvider).value(), QStringLiteral("f-b"));
    EXPECT_EQ(closed.count(), 1);

    // The Friends tab's own "+" adds a friend: it never offers or starts an AI conversation,
    // and the search page it opens leads back here.
    window->resize(900, 600);
    EXPECT_FALSE(test::drawnText(bar).contains(QStringLiteral("Start a new conversation"))) << test::drawnText(bar).toStdString();
    auto* add = bar->findChild<QPushButton*>(QStringLiteral("addFriendButton"));
    ASSERT_TRUE(add && add->isVisible());
    EXPECT_TRUE(test::drawnText(add).contains(QStringLiteral("+  Add a friend"))) << test::drawnText(add).toStdString();
    // Taken before the click on the add button, to prove that no AI conversation was started or
    // selected by it.
    const QString before = container->read(currentDodedovChatIdProvider)->value();
    container->read(appRouterProvider)->go(QStringLiteral("/"));
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return routerLocation() == QStringLiteral("/friends/search"); })) << routerLocation().toStdString();
    EXPECT_EQ(container->read(chatSidebarTabProvider)->value(), ChatSidebarTab::friends);
    EXPECT_EQ(container->read(currentDodedovChatIdProvider)->value(), before);
    container->read(appRouterProvider)->pop();
    EXPECT_EQ(routerLocation(), QStringLiteral("/"));

    // Without the feature the tab falls back to the AI tab and no friend stays active.
    container->read(userSettingsEnabledFeatureIdsProvider).set({});
    ASSERT_TRUE(waitUntil([&] { return container->read(chatSidebarTabProvider)->value() == ChatSidebarTab::ai; }));
    EXPECT_EQ(container->read(activeFriendChatIdProvider).value(), std::nullopt);
    // The tab button disappears once the feature is off, after the selected tab has moved to AI
    // and the active friend has been cleared.
    ASSERT_TRUE(waitUntil([&] { return bar->findChild<QPushButton*>(QStringLiteral("navTab-friends")) == nullptr; }));
}

TEST_F(FriendsTabTest, AFriendRequestMarksFeaturesAndNoFriendsSaysSo)
{
    unseenRequests = 2;
    unread.clear();
    friends.clear();
    // The members were changed after the bar had read them, so the providers are invalidated to
    // make it read the new values.
    container->invalidate(unseenFriendRequestCountProvider);
    container->invalidate(unreadFriendConversationCountProvider);
    container->invalidate(acceptedFriendsProvider);
    // Requests and unread messages mark different tabs: two requests put the dot on Features, and
    // with no unread conversation Friends stays without one.
    ASSERT_TRUE(waitUntil([&] { return dotOn("navTab-features"); }));
    EXPECT_FALSE(dotOn("navTab-friends"));
    container->read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
    ASSERT_TRUE(waitUntil([&] { return bar->findChild<QLabel*>(QStringLiteral("friendsEmpty")) != nullptr; }));
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("friendsEmpty"))->text(), QStringLiteral("No friends yet."));
    EXPECT_EQ(container->read(activeFriendChatIdProvider).value(), std::nullopt);
}

} // namespace

// The drawer's button and search fields are drawn in the kit's outline on white, not as the
// platform's grey default controls.
TEST_F(FriendsTabTest, TheDrawersButtonsAndSearchFieldsAreDrawnInTheKitsOutline)
{
    // Allows a difference of 10 in each channel, so slight blending at the edge does not fail the
    // comparison.
    auto near = [](QColor a, QRgb b) {
        const QColor c = QColor::fromRgb(b);
        return qAbs(a.red() - c.red()) <= 10 && qAbs(a.green() - c.green()) <= 10 && qAbs(a.blue() - c.blue()) <= 10;
    };
    const struct {
        ChatSidebarTab tab;
        const char* name;
    } controls[] = {{ChatSidebarTab::ai, "newConversationButton"},
                    {ChatSidebarTab::ai, "aiSearchField"},
                    {ChatSidebarTab::friends, "addFriendButton"},
                    {ChatSidebarTab::friends, "friendSearchField"}};
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        container->read(chatSidebarTabProvider)->set(c.tab);
        QWidget* w = nullptr;
        // Changing the tab takes effect later, so the control is looked up again until it exists
        // and is visible; w then holds the widget to grab.
        ASSERT_TRUE(waitUntil([&] {
            w = bar->findChild<QWidget*>(QString::fromLatin1(c.name));
            return w && w->isVisible();
        }));
        EXPECT_GE(w->width(), MainNavBar::kWidth - 24 - 2) << "full width";
        const QImage shot = w->grab().toImage();
        // Samples along the middle row, away from the corners: the first and last pixels should be
        // the outline, and the fifth from the left the white inside it.
        const int mid = shot.height() / 2;
        EXPECT_TRUE(near(shot.pixelColor(0, mid), AppColors::hairline)) << shot.pixelColor(0, mid).name().toStdString();
        EXPECT_TRUE(near(shot.pixelColor(shot.width() - 1, mid), AppColors::hairline)) << shot.pixelColor(shot.width() - 1, mid).name().toStdString();
        EXPECT_TRUE(near(shot.pixelColor(4, mid), AppColors::white)) << shot.pixelColor(4, mid).name().toStdString();
    }
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("main_nav_bar"), QStringLiteral("friends-tab-header.png"));
}
