/*
 * Tests the outer parts of the app: the gate that holds back the main page until the settings are
 * there, the shell that follows sign-in and sign-out, the notice for a change the backend refuses,
 * and the shortcut table. Apart from the shortcut test, they build on the account fixture, which
 * supplies the provider container, the client and a test backend that can be stopped and
 * restarted. Results that depend on the backend are awaited with a time limit, while direct
 * effects of a call are checked at once.
 */
#include "test_paths.h"

#include "app/app_shortcuts.h"
#include "app/auth_scope.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_window.h"
#include "app/network/network_banner.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/settings_ready_gate.h"
#include "app/state/model_providers.h"
#include "app/state/sync/sync_providers.h"
#include "tools/file_tools_sandbox.h"
#include "tests/support/account_fixture.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

class AppShellTest : public test::AccountFixture {};

TEST_F(AppShellTest, TheMainPageWaitsForTheUsersSettings)
{
    const auto chinese = test::chineseUntilDone();
    auto& settings = container->read(userAiModelSettingsProvider);
    // An empty value stands for settings that have not loaded yet, and the gate must not call its
    // builder in that state.
    settings.set(std::nullopt);
    int built = 0;
    auto window = test::makeWindow(500, 400);
    window->setLayout(new QVBoxLayout);
    auto* gate = new SettingsReadyGate(*container, [&] {
        ++built;
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("mainPage"));
        return page;
    });
    window->layout()->addWidget(gate);
    QCoreApplication::processEvents();
    EXPECT_FALSE(gate->ready());
    EXPECT_EQ(built, 0) << "the main page is not built while the settings load";
    EXPECT_TRUE(test::drawnText(window.get()).contains(QStringLiteral("正在加载设置…")));

    settings.set(AiModelSettings{});
    // Checked right after set(), so the gate has to react to the change within that call.
    EXPECT_TRUE(gate->ready());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(gate->child()->objectName(), QStringLiteral("mainPage"));
    // Building again would throw away the state of the page the user is working in, so only the
    // first arrival of settings may build it.
    settings.set(AiModelSettings{.enabledModelIds = {QStringLiteral("m")}});
    EXPECT_EQ(built, 1) << "a later change of the settings keeps the page";
}

// The backend is out of reach at sign-in: the gate offers a retry, which builds the page once
// the backend is back.
TEST_F(AppShellTest, AFailedFirstLoadOfTheSettingsOffersARetry)
{
    const auto chinese = test::chineseUntilDone();
    createAccount(QStringLiteral("gate@example.test"), QStringLiteral("password-1"));
    test::runTask(client.auth().signInWithPassword(QStringLiteral("gate@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return signedInAndAdmitted(); }, 5000));
    // Read before the stop, so that the backend can come back on the port the client already uses.
    const quint16 port = server.backend->port();
    // Stopped only after sign-in and admission are through, so what fails below is the loading of
    // the settings and not the sign-in.
    server.stop();

    int built = 0;
    auto window = test::makeWindow(500, 400);
    window->setLayout(new QVBoxLayout);
    auto* gate = new SettingsReadyGate(*container, [&] {
        ++built;
        return new QWidget;
    });
    window->layout()->addWidget(gate);
    ASSERT_TRUE(waitUntil([&] { return gate->failed(); }, 10000));
    // A failed load must not build the page either; the count rises only after the retry below.
    EXPECT_EQ(built, 0);
    const QString drawn = test::drawnText(window.get());
    EXPECT_TRUE(drawn.contains(QStringLiteral("设置加载失败，正在自动重试…"))) << drawn.toStdString();
    EXPECT_EQ(gate->retryButton()->text(), QStringLiteral("重试"));
    EXPECT_TRUE(gate->retryButton()->isEnabled());

    server.start(port);
    gate->retryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return gate->ready(); }, 10000));
    EXPECT_FALSE(gate->failed());
    EXPECT_EQ(built, 1);
}

// The shell: the router's page under the network banner; Tab does not walk the controls, and
// a sign-out that replaces the container rebuilds everything below it.
TEST_F(AppShellTest, TheShellFollowsTheContainerAndKeepsTabStill)
{
    createAccount(QStringLiteral("shell@example.test"), QStringLiteral("password-1"));
    AuthScope scope({.client = &client, .admission = &admission});
    auto window = test::makeWindow(900, 700);
    window->setLayout(new QVBoxLayout);
    auto* shell = new QvApp(scope);
    window->layout()->addWidget(shell);
    // Nobody is signed in yet, so the router starts at the login page. The move to "/" further
    // down comes from the sign-in alone, as the test never navigates itself.
    EXPECT_EQ(shell->router()->location(), QStringLiteral("/login"));
    EXPECT_NE(qobject_cast<NetworkBanner*>(shell->content()), nullptr);

    test::runTask(client.auth().signInWithPassword(QStringLiteral("shell@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return shell->router()->location() == QLatin1String("/"); }, 5000));

    // Two buttons on a page without text fields: Tab leaves the focus where it is.
    auto* page = new QWidget(shell);
    // By default Tab would move the focus from one button to the other, so a second button is
    // needed for the check to mean something.
    auto* a = new QPushButton(QStringLiteral("A"), page);
    auto* b = new QPushButton(QStringLiteral("B"), page);
    b->move(0, 40);
    page->show();
    a->setFocus();
    QTest::keyClick(a, Qt::Key_Tab);
    EXPECT_TRUE(a->hasFocus());
    // The backward direction arrives as a key of its own, so it is checked separately.
    QTest::keyClick(a, Qt::Key_Backtab);
    EXPECT_TRUE(a->hasFocus());
    delete page;

    // Kept only to compare addresses and never dereferenced, since the old router may be gone once
    // the container has been replaced.
    AppRouter* before = shell->router();
    test::runTask(client.auth().signOut());
    ASSERT_TRUE(waitUntil([&] { return shell->router() != before; }, 5000));
    // The global navigator has to move along with the shell; otherwise code that goes through
    // rootNavigator() would still reach the old router.
    EXPECT_EQ(rootNavigator(), shell->router());
    ASSERT_TRUE(waitUntil([&] { return shell->router()->location() == QLatin1String("/login"); }, 5000));
    delete shell;
}

// Plain Tab and Shift+Tab are swallowed; chords with Tab and every other default stay.
// A change the backend refuses for good stays on this machine: the shell tells the user, once
// per change, however often a drain is refused again.
TEST_F(AppShellTest, ARefusedChangeIsToldToTheUserOnce)
{
    // A fresh account follows the default language, Chinese.
    const auto chinese = test::chineseUntilDone();
    createAccount(QStringLiteral("refused@example.test"), QStringLiteral("password-1"));
    // The main page behind the toast loads the user's settings, which read the app-data root.
    FileToolsSandbox::warmAppDataRoot();
    AuthScope scope({.client = &client, .admission = &admission});
    auto window = test::makeWindow(900, 700);
    window->setLayout(new QVBoxLayout);
    auto* shell = new QvApp(scope);
    window->layout()->addWidget(shell);
    test::runTask(client.auth().signInWithPassword(QStringLiteral("refused@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return shell->router()->location() == QLatin1String("/"); }, 5000));
    // Taken from the scope's container, which is the one the shell was built on, so that the
    // refusal reaches this shell.
    std::shared_ptr<GenericSyncService> sync = scope.container().read(genericSyncServiceProvider);
    ASSERT_NE(sync, nullptr);
    // Clears a toast that the sign-in may have left, so the one awaited below can only come from
    // the refused change.
    AppToast::dismiss();

    // A column the table does not have: the backend's refusal, not an outage.
    const Json bad{{"id", "p1"}, {"name", "Balcony"}, {"no_such_column", 1}};
    // The push itself reports the error to its caller; the toast is the separate notice to the
    // user and may come later, hence the wait.
    EXPECT_EQ(test::runTask(sync->pushUpsert(bad, QStringLiteral("projects"))), GenericPushResult::error);
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }, 5000));
    EXPECT_EQ(AppToast::current()->type(), AppToastType::error);
    EXPECT_TRUE(AppToast::current()->message().contains(QStringLiteral("只保留在这台设备上"))) << AppToast::current()->message().toStdString();
    AppToastSlide* slide = AppToast::current();
    // The toast slides in from above. Waiting for its position and then for the length of the
    // animation plus 40 ms lets the picture show it at rest.
    ASSERT_TRUE(waitUntil([&] { return slide->isReady() && slide->y() >= -4; }, 5000));
    QTest::qWait(AppToast::slideInMs + 40);
    // One folder per platform plugin, so a run on one does not overwrite the pictures of another.
    // The picture is only saved and not compared with anything.
    const QString dir = tallisk::test::binaryDir() + QStringLiteral("/screenshots/app_shell/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    window->grab().save(dir + QStringLiteral("/refused_change_toast.png"));

    // The first toast has to go, or it could not be told from a second one after the drain.
    AppToast::dismiss();
    EXPECT_EQ(test::runTask(sync->drainPending()), 0);
    // Lets a toast that was only queued by the drain appear before the check that there is none.
    QCoreApplication::processEvents();
    EXPECT_EQ(AppToast::current(), nullptr) << "the same refusal is told once";
    delete shell;
}

// Compares the app's shortcut table with the defaults it is derived from: plain Tab keys must do
// nothing and the other listed keys must keep their default intent.
TEST(AppShortcuts, OnlyPlainTabKeysChange)
{
    const AppShortcutMap defaults = defaultAppShortcuts();
    const AppShortcutMap app = buildAppShortcuts();
    // The tables are keyed by the key and its modifiers combined into one integer, so Tab and
    // Ctrl+Tab are separate entries.
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m) { return QKeyCombination(m, k).toCombined(); };
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<AppShortcutIntent> intent; // none: as by default
    };
    // Shift+Tab is listed in two forms, because Qt usually reports it as Key_Backtab with Shift
    // but Key_Tab with Shift is possible too. Both forms have to be swallowed.
    const Case cases[] = {
        {Qt::Key_Tab, Qt::NoModifier, AppShortcutIntent::doNothing},
        {Qt::Key_Tab, Qt::ShiftModifier, AppShortcutIntent::doNothing},
        {Qt::Key_Backtab, Qt::ShiftModifier, AppShortcutIntent::doNothing},
        {Qt::Key_Tab, Qt::ControlModifier, std::nullopt},
        {Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, std::nullopt},
        {Qt::Key_Escape, Qt::NoModifier, std::nullopt},
        {Qt::Key_Space, Qt::NoModifier, std::nullopt},
    };
    for (const Case& c : cases) {
        const int k = key(c.key, c.modifiers);
        // value() returns a default-built intent for a missing key, which might pass the
        // comparison below by chance, so presence is checked first.
        ASSERT_TRUE(app.contains(k)) << c.key;
        // For a row without an intent the expected value is read from the defaults, so the test
        // need not repeat what those are.
        EXPECT_EQ(app.value(k), c.intent.value_or(defaults.value(k))) << c.key << " " << int(c.modifiers);
    }
    // Equal sizes show that the Tab entries replace default ones and that the table has not grown.
    EXPECT_EQ(app.size(), defaults.size());
}

} // namespace
