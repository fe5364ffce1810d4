/*
 * Checks the chat bar through its real widgets: state is set in the fixture's container, and the
 * bar's accessors, drawn text and sheets are read back. The remote device tests play the other
 * desktop by emitting the service's signalReceived signal themselves, after a short timer so that
 * the request is already listening. Avatar loading runs against a local HTTP server. Sheets open
 * and close asynchronously, so the tests wait for them before looking inside.
 */
#include "app/main_page/top_bar.h"

#include "app/choice_sheet.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/photo_cache.h"
#include "app/components/test_drawn_text.h"
#include "app/state/credits_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/main_page_fixture.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Passed to RemoteControlService as its source of a device id. It is a coroutine because the
// service expects a task, and it yields an empty id.
Task<QString> noDeviceId()
{
    co_return QString();
}

// Puts a bar over the fixture's container into a shown window. The window owns the bar through Qt
// parenthood, so the raw bar pointer is valid until the window is reset.
class ChatTopBarTest : public test::MainPageFixture {
protected:
    std::unique_ptr<QWidget> window;
    ChatTopBar* bar = nullptr;

    void SetUp() override
    {
        test::MainPageFixture::SetUp();
        window = std::make_unique<QWidget>();
        window->resize(900, 400);
        bar = new ChatTopBar(*container, std::nullopt, window.get());
        // The window has no layout, so the bar is placed by hand. At 900 pixels it is above the
        // width below which the menu button is forced to show.
        bar->setGeometry(0, 0, 900, ChatTopBar::kHeight);
        window->show();
    }
    void TearDown() override
    {
        // The bar keeps a reference to the container, so it has to be destroyed before the base
        // fixture is torn down.
        window.reset();
        // The viewer is shared by the whole process. One set by a test may refer to that test's
        // local variables and must not reach the next test.
        setRemoteSessionViewer({});
        test::MainPageFixture::TearDown();
    }

    void setBalance(std::optional<double> credits)
    {
        // No credits means loaded data without a balance, which is different from a provider that
        // has no data yet.
        container->read(balanceStreamProvider)
            .set(AsyncValue<std::optional<CreditBalance>>::data(credits ? std::optional(CreditBalance{*credits}) : std::nullopt));
    }
    // The open sheet; a closed one waits for its deletion, which the wait loop does not run.
    AppDialogRoute* sheet() const
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChild<AppDialogRoute*>();
    }
    QStringList sheetRows() const
    {
        QStringList out;
        // Without an open sheet the list is empty. Otherwise it holds the ids stored on the rows,
        // not the visible names.
        if (AppDialogRoute* route = sheet())
            for (QPushButton* row : route->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow")))
                out << row->property("value").toString();
        return out;
    }
};

TEST_F(ChatTopBarTest, TheCreditsChipShowsTheBalanceWhileSwitchedOn)
{
    Notifier<bool>& shown = container->read(showTopBarCreditsProvider);
    shown.set(false);
    EXPECT_EQ(bar->creditsText(), QString());
    // Hidden, the chip asks no balance of the backend.
    EXPECT_FALSE(container->isBuilt(balanceStreamProvider));

    shown.set(true);
    // The cases cover the border of the red colour: no balance is neutral, exactly zero is red,
    // and -0.001 is red although its text is rounded to zero without a minus sign. The last two
    // check the thousands separators.
    const struct {
        std::optional<double> credits;
        const char* text;
        bool red;
    } cases[] = {
        {std::nullopt, "—", false},
        {0, "0.00 credits", true},
        {-0.001, "0.00 credits", true},
        {-3.5, "-3.50 credits", true},
        {1234.5, "1,234.50 credits", false},
        {1234567.891, "1,234,567.89 credits", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        setBalance(k.credits);
        // No waiting is needed: setting the balance updates the chip within the same call.
        EXPECT_EQ(bar->creditsText(), QString::fromUtf8(k.text));
        EXPECT_EQ(bar->creditsInRed(), k.red);
    }
    // The widest balance fits whole beside the title.
    EXPECT_TRUE(test::drawnText(bar).contains(QStringLiteral("1,234,567.89 credits"))) << test::drawnText(bar).toStdString();
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("top_bar"), QStringLiteral("credits.png"));
}

TEST_F(ChatTopBarTest, RemoteDevicesListTheirConversationsOrSayThereAreNone)
{
    Notifier<bool>& outgoing = container->read(allowOutgoingRemoteControlProvider);
    Notifier<RemotePresence>& presence = container->read(remotePresenceProvider);
    outgoing.set(true);
    // Permission alone is not enough while no device is present.
    EXPECT_FALSE(bar->remoteDevicesShown());
    presence.set(RemotePresence{{QStringLiteral("d-2"), Json{{"device_id", "d-2"}, {"name", "Studio iMac"}}},
                                {QStringLiteral("d-1"), Json{{"device_id", "d-1"}}}});
    EXPECT_TRUE(bar->remoteDevicesShown());
    outgoing.set(false);
    EXPECT_FALSE(bar->remoteDevicesShown());
    outgoing.set(true);

    const QList<RemoteDeviceRow> rows = remoteDeviceRows(presence.value());
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].name, QStringLiteral("Unnamed device"));
    EXPECT_EQ(rows[1].name, QStringLiteral("Studio iMac"));

    QTest::mouseClick(bar->findChild<QPushButton*>(QStringLiteral("remoteDevicesButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    // The row values are the device ids, in the same order as remoteDeviceRows() returned them.
    EXPECT_EQ(sheetRows(), QStringList({QStringLiteral("d-1"), QStringLiteral("d-2")}));
    const QString devicesDrawn = test::drawnText(sheet());
    EXPECT_TRUE(devicesDrawn.contains(QStringLiteral("Remote devices")) && devicesDrawn.contains(QStringLiteral("Unnamed device"))
                && devicesDrawn.contains(QStringLiteral("Studio iMac")))
        << devicesDrawn.toStdString();
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("top_bar"), QStringLiteral("remote-devices.png"));

    // Without a remote-control service nothing is asked: the sessions sheet is empty at once.
    QPointer<AppDialogRoute> devices = sheet();
    // Row 1 is d-2. Its choice closes this sheet and leads to a second one of the same type, so
    // the tracked pointer is what tells the two apart.
    QTest::mouseClick(sheet()->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow"))[1], Qt::LeftButton);
    // Waits until the first sheet is deleted and another one is found. Checking for a sheet alone
    // could succeed on the old one.
    ASSERT_TRUE(waitUntil([&] { return sheet() && devices.isNull(); }));
    EXPECT_NE(sheet()->findChild<QLabel*>(QStringLiteral("choiceSheetEmpty")), nullptr);
    EXPECT_EQ(sheet()->findChild<QLabel*>(QStringLiteral("choiceSheetEmpty"))->text(), QStringLiteral("No sessions on this device"));
    EXPECT_TRUE(test::drawnText(sheet()).contains(QStringLiteral("No sessions on this device"))) << test::drawnText(sheet()).toStdString();
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("top_bar"), QStringLiteral("remote-sessions-empty.png"));
    sheet()->close();
}

TEST_F(ChatTopBarTest, ChoosingAnotherDevicesConversationOpensItsViewer)
{
    auto service = std::make_shared<RemoteControlService>(nullptr, noDeviceId, [] { return true; });
    // Must come before the click, since the bar reads the service provider while browsing.
    container->overrideWith(remoteControlServiceProvider, [service](StateContainer&) { return service; });
    container->read(allowOutgoingRemoteControlProvider).set(true);
    container->read(remotePresenceProvider).set(RemotePresence{{QStringLiteral("d-9"), Json{{"name", "Laptop"}}}});
    QStringList opened;
    // Takes the place of the built-in session sheet, so the test can record the chosen id without
    // opening a viewer.
    setRemoteSessionViewer([&opened](QWidget*, const QString& sessionId) { opened << sessionId; });

    QTest::mouseClick(bar->findChild<QPushButton*>(QStringLiteral("remoteDevicesButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    QPointer<AppDialogRoute> devices = sheet();
    RemoteControlService* raw = service.get();
    QTest::mouseClick(sheet()->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow"))[0], Qt::LeftButton);
    // The other desktop answers once the question is out.
    QTimer::singleShot(20, raw, [raw] {
        // Emitted from a timer because the request connects to the signal after the click has been
        // handled, and an earlier answer would be missed. The payload has no "to", so it is
        // accepted whatever id this device has.
        Q_EMIT raw->signalReceived(RemoteSignal{
            QStringLiteral("session_list"),
            Json{{"type", "session_list"},
                 {"sessions", Json::array({Json{{"id", "s-1"}, {"title", "  Trip plan  "}, {"lastEntryAt", "2026-12-15T20:01:00Z"}},
                                           Json{{"id", "s-2"}, {"title", " "}}})}}});
    });
    ASSERT_TRUE(waitUntil([&] { return sheet() && devices.isNull(); }));
    QStringList titles;
    for (AppElidedLabel* label : sheet()->findChildren<AppElidedLabel*>())
        titles << label->text();
    // Two rows give three labels: the second conversation has no "lastEntryAt" and therefore no
    // second line. Its blank title becomes "New conversation", while the spaces around the first
    // title are kept.
    EXPECT_EQ(titles, QStringList({QStringLiteral("  Trip plan  "), QStringLiteral("2026-12-15T20:01:00Z"), QStringLiteral("New conversation")}));
    const QString sessionsDrawn = test::drawnText(sheet());
    EXPECT_TRUE(sessionsDrawn.contains(QStringLiteral("Trip plan")) && sessionsDrawn.contains(QStringLiteral("New conversation")))
        << sessionsDrawn.toStdString();
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("top_bar"), QStringLiteral("remote-sessions.png"));
    QTest::mouseClick(sheet()->findChildren<QPushButton*>(QStringLiteral("choiceSheetRow"))[1], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    // Row 1 is the second conversation, so its id must reach the viewer unchanged.
    EXPECT_EQ(opened, QStringList({QStringLiteral("s-2")}));
}

TEST_F(ChatTopBarTest, ARemoteAnswerCountsOnlyWhenMeantForThisDevice)
{
    auto service = std::make_shared<RemoteControlService>(nullptr, noDeviceId, [] { return true; });
    RemoteControlService* raw = service.get();
    // Builds one answer. A null sessions value leaves the "sessions" key out, which is how the
    // missing list is tested below.
    auto answer = [raw](QString to, Json sessions) {
        Json payload{{"type", "session_list"}, {"to", to.toStdString()}};
        if (!sessions.is_null())
            payload["sessions"] = std::move(sessions);
        Q_EMIT raw->signalReceived(RemoteSignal{QStringLiteral("session_list"), payload});
    };
    // Another device's answer and other signals are ignored; the first one for us counts.
    QTimer::singleShot(10, raw, [raw, answer] {
        // The order matters: a signal of another type, an answer for someone else, the answer that
        // counts, and a late one. Taking any other than the third would give a different list.
        Q_EMIT raw->signalReceived(RemoteSignal{QStringLiteral("presence"), Json{{"to", "me"}}});
        answer(QStringLiteral("someone-else"), Json::array({Json{{"id", "x"}}}));
        // The plain string among the entries must be dropped, so three entries give two sessions,
        // a and b.
        answer(QStringLiteral("me"), Json::array({"text", Json{{"id", "a"}, {"title", "  "}}, Json{{"id", "b"}, {"title", " Plan "}}}));
        answer(QStringLiteral("me"), Json::array({Json{{"id", "late"}}}));
    });
    const QList<Json> sessions = runTask(requestRemoteSessions(service, QStringLiteral("me"), QStringLiteral("d-2"), 2000));
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0]["id"], "a");
    EXPECT_EQ(sessions[1]["id"], "b");

    // An answer for everyone (no "to") counts; a missing list is empty; silence ends the wait.
    QTimer::singleShot(10, raw, [answer] { answer(QString(), Json()); });
    EXPECT_TRUE(runTask(requestRemoteSessions(service, QStringLiteral("me"), QStringLiteral("d-2"), 2000)).isEmpty());
    QElapsedTimer clock;
    clock.start();
    // Nobody answers this time, so the result can come only from the timeout of 100 ms.
    EXPECT_TRUE(runTask(requestRemoteSessions(service, QStringLiteral("me"), QStringLiteral("d-2"), 100)).isEmpty());
    // The limit is below the 100 ms asked for because Qt's default timers may fire slightly early.
    EXPECT_GE(clock.elapsed(), 90);
    // With no service the empty list comes back without a signal or a timer.
    EXPECT_TRUE(runTask(requestRemoteSessions(nullptr, QStringLiteral("me"), QStringLiteral("d-2"), 5000)).isEmpty());
}


TEST_F(ChatTopBarTest, TheAvatarShowsTheProfilePictureOrAPlaceholder)
{
    // Drops pictures held in memory, so the picture below has to come from the server rather than
    // from an earlier test.
    PhotoCache::instance().clearMemory();
    test::LoopbackHttpServer server;
    // The picture is wider than it is high, so showing it also goes through the scaling that
    // covers the circle.
    server.route(QStringLiteral("GET"), QStringLiteral("/me.png"), test::HttpReply::text(200, pngBytes(QColor(0x22, 0x88, 0xEE), {40, 30}), "image/png"));
    ProfileStream& profile = container->read(profileStreamProvider);
    profile.set(AsyncValue<ProfileSnapshot>::data(ProfileSnapshot{.avatarUrl = QString()}));
    // The empty address in the profile must be stored as no address at all, so nothing is
    // requested.
    EXPECT_EQ(bar->avatar()->url(), std::nullopt);
    EXPECT_FALSE(bar->avatar()->showsPicture());

    const QString url = server.url(QStringLiteral("/me.png")).toString();
    profile.set(AsyncValue<ProfileSnapshot>::data(ProfileSnapshot{.avatarUrl = url}));
    ASSERT_TRUE(waitUntil([&] { return bar->avatar()->showsPicture(); }));
    // The pixel (18, 18) is the middle of the 36-pixel circle. The placeholder would show the grey
    // of its head there, so the blue proves that the picture itself was drawn.
    EXPECT_EQ(bar->avatar()->grab().toImage().pixelColor(18, 18), QColor(0x22, 0x88, 0xEE));
    test::MainPageFixture::screenshot(window.get(), QStringLiteral("top_bar"), QStringLiteral("avatar.png"));

    // A picture that cannot be loaded leaves the placeholder.
    profile.set(AsyncValue<ProfileSnapshot>::data(ProfileSnapshot{.avatarUrl = server.url(QStringLiteral("/gone.png")).toString()}));
    // False straight away, because a new address clears the old picture before the load starts.
    EXPECT_FALSE(bar->avatar()->showsPicture());
    // Gives the failing request time to finish, so the next check covers the state after the
    // failure and not just the wait for it.
    QTest::qWait(200);
    EXPECT_FALSE(bar->avatar()->showsPicture());
    profile.set(AsyncValue<ProfileSnapshot>::data(ProfileSnapshot{}));
    EXPECT_FALSE(bar->avatar()->showsPicture());
}

} // namespace
