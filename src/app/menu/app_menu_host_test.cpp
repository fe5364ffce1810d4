/*
 * Checks the menu host against manual time and a renderer that only counts its calls, so that
 * delays and bursts can be stepped through exactly. The fixture flips the signed-in key to make
 * the tree differ. Further tests follow a command from AppCommandRunner through the host's hook to
 * the registry, and the stacking of handlers in AppCommandTargets. The registry and the targets
 * are shared by the whole process, so the tests use ids of their own.
 */
#include "app/menu/app_menu_host.h"

#include "keybindings/app_commands.h"
#include "keybindings/app_keybinding_providers.h"
#include "tests/support/async_test.h"
#include "utils/state/state_container.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

class MenuHostTest : public ::testing::Test {
protected:
    StateContainer container;
    int renders = 0;
    // The host's apply delay runs on this time; it outlives the host.
    ManualTimers timers;
    std::unique_ptr<AppMenuHost> host;

    void SetUp() override
    {
        registerAppCommandsAndKeybindings();
        host = std::make_unique<AppMenuHost>(container, new QWidget, [this](const AppMenuCallbacks&, QWidget* child) {
            return AppMenuHost::Renderer{child, [this](const MenuNodes&) { ++renders; }};
        });
    }
    void TearDown() override
    {
        // The host refers to the container and is connected to its notifiers, so it goes first.
        host.reset();
        container.dispose();
    }
    void signIn(bool on)
    {
        AppContextKeyInputs inputs = container.read(appContextKeysProvider).inputs();
        inputs.isSignedIn = on;
        container.read(appContextKeysProvider).setInputs(inputs);
    }
};

} // namespace

TEST_F(MenuHostTest, FirstTreeAppliesAtOnceAndBurstsAreAppliedOnce)
{
    ASSERT_TRUE(host->appliedTree());
    EXPECT_EQ(renders, 1);
    // No time passes between the three changes, so they fall into one delay and may cost one
    // render.
    signIn(true);
    signIn(false);
    signIn(true);
    EXPECT_EQ(renders, 1);
    ASSERT_TRUE(host->pendingTree());
    // One millisecond short of the 200 ms delay nothing may be rendered; the next one completes
    // it.
    timers.advanceMs(AppMenuHost::kApplyDelayMs - 1);
    EXPECT_EQ(renders, 1) << "applied before the burst could end";
    timers.advanceMs(1);
    EXPECT_TRUE(waitUntil([&] { return renders == 2; }));
    EXPECT_FALSE(host->pendingTree());
    timers.advanceMs(AppMenuHost::kApplyDelayMs);
    EXPECT_EQ(renders, 2);
    // An unchanged input yields an equal tree and no render.
    signIn(true);
    timers.advanceMs(AppMenuHost::kApplyDelayMs);
    EXPECT_EQ(renders, 2);
}

TEST_F(MenuHostTest, ATreeChangedWhileAMenuIsOpenWaitsUntilItCloses)
{
    host->callbacks().onMenuOpened();
    signIn(true);
    // No timer was started while the menu was open, so letting the delay pass changes nothing.
    timers.advanceMs(AppMenuHost::kApplyDelayMs);
    EXPECT_EQ(renders, 1);
    EXPECT_TRUE(host->pendingTree());
    host->callbacks().onMenuClosed();
    // A close without an open changes nothing further.
    host->callbacks().onMenuClosed();
    EXPECT_EQ(host->openMenuCount(), 0);
    // Closing starts the delay rather than rendering straight away.
    EXPECT_EQ(renders, 1);
    timers.advanceMs(AppMenuHost::kApplyDelayMs);
    EXPECT_TRUE(waitUntil([&] { return renders == 2; }));
}

TEST_F(MenuHostTest, RunsGoThroughTheHostWithTheirEnablementCheckedAgain)
{
    QStringList events;
    setAppCommandAnalytics([&](const QString& event, const Json& props) {
        events << event + QLatin1Char(' ') + QString::fromStdString(props.value("command", std::string()));
    });
    QStringList ran;
    auto record = [&ran](const char* id) {
        return [&ran, id](AppCommandInvocation inv) -> Task<void> {
            ran << QString::fromLatin1(id) + (inv.args ? QStringLiteral(" ") + QString::fromStdString(inv.args->dump()) : QString());
            co_return;
        };
    };
    // test.signedIn needs the signed-in key, test.quiet is expected to run without an analytics
    // event, and test.throws fails inside its task.
    AppCommandRegistry::instance().registerAll({
        AppCommand{"test.signedIn", "Signed in", record("test.signedIn"),
                   [](const AppContextKeys& k) { return k.isSignedIn; }, {}, true, false, {}},
        AppCommand{"test.quiet", "Quiet", record("test.quiet"), {}, {}, false, false, {}},
        AppCommand{"test.throws", "Throws", [](AppCommandInvocation) -> Task<void> {
                       throw std::runtime_error("boom");
                   }, {}, {}, true, false, {}},
    });

    // Signed out, the first command is refused by its predicate and the second is unknown; neither
    // may run or leave an event.
    AppCommandRunner::run(QStringLiteral("test.signedIn"));
    AppCommandRunner::run(QStringLiteral("test.unknown"));
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_TRUE(events.isEmpty());

    signIn(true);
    AppCommandRunner::run(QStringLiteral("test.signedIn"), Json("c1"));
    AppCommandRunner::run(QStringLiteral("test.quiet"));
    // A failing command never reaches the caller.
    EXPECT_NO_THROW(AppCommandRunner::run(QStringLiteral("test.throws")));
    EXPECT_TRUE(waitUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, QStringList({"test.signedIn \"c1\"", "test.quiet"}));
    EXPECT_EQ(events, QStringList({"d_app_command test.signedIn", "d_app_command test.throws"}));

    // Without a host there is no hook, so the run has no effect; the short wait gives a wrongly
    // started task time to show up.
    host.reset();
    AppCommandRunner::run(QStringLiteral("test.quiet"));
    QTest::qWait(20);
    EXPECT_EQ(ran.size(), 2);
    // The callback refers to the local events list and must be gone before the test returns.
    setAppCommandAnalytics({});
}

TEST(CommandTargets, TheNewestRegistrationAnswersAndDisposingRestoresTheOlder)
{
    auto& targets = AppCommandTargets::instance();
    QStringList calls;
    auto handler = [&calls](const char* name) {
        return [&calls, name](std::optional<Json>) -> Task<void> {
            calls << QString::fromLatin1(name);
            co_return;
        };
    };
    const QString id = QStringLiteral("test.target.activeEditor");
    EXPECT_FALSE(test::runTask(targets.invoke(id)));
    auto first = targets.registerTarget(id, handler("first"));
    auto second = targets.registerTarget(id, handler("second"));
    EXPECT_TRUE(test::runTask(targets.invoke(id)));
    // Disposing the newest handler uncovers the older one, so the next invoke reaches first.
    second();
    second(); // a second call is harmless
    EXPECT_TRUE(test::runTask(targets.invoke(id)));
    first();
    EXPECT_FALSE(targets.hasTarget(id));
    EXPECT_EQ(calls, QStringList({"second", "first"}));
}
