/*
 * Drives the permission mode switcher with real key presses and mouse clicks, over a fixture that
 * holds two conversations. The fixture's environment writes a chosen mode straight into a session
 * scope, so a test reads the outcome from the scopes, the dock state, the notices and the focus
 * counter. A switch runs as a task, so the tests wait on a condition after input before they check
 * the rest.
 */
#include "app/command_bar/composer_permission_modes.h"

#include "app/components/app_selection_list.h"
#include "app/components/test_window.h"
#include "tests/support/async_test.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <map>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

struct Environment : PermissionModeEnvironment {
    std::map<QString, SessionScope*>* scopes = nullptr;
    bool isDesktop() const override { return true; }
    bool flagOn(const QString&) const override { return false; }
    Task<PermissionModeSettings> loadSettings(QString) override { co_return PermissionModeSettings{}; }
    PermissionModeSettings currentSettings(const QString&) const override { return {}; }
    Task<void> optInToAutoMode() override { co_return; }
    Task<void> applyMode(QString id, PermissionMode mode) override
    {
        // at() throws for an id outside the map, so a switch aimed at an unknown conversation
        // fails instead of adding a null scope.
        scopes->at(id)->changePermissionMode(mode);
        co_return;
    }
    void bindPermissionSubscriptions(const QString&) override {}
};

// Members are destroyed in reverse order: modes goes first, while the environment, docks and
// scopes it was built on still exist, and the window goes last and takes its child edit with it.
struct PermissionModesFixture {
    std::unique_ptr<QWidget> win = test::makeWindow();
    QPlainTextEdit* edit = new QPlainTextEdit(win.get());
    TextEditInputFocus focus{edit};
    ComposerDocks docks{focus, [] { return false; }};
    SessionScope c1{"c1"}, c2{"c2"};
    std::map<QString, SessionScope*> scopes{{"c1", &c1}, {"c2", &c2}};
    Environment env;
    QString current = "c1";
    QStringList notices;
    int focusReturns = 0;
    std::unique_ptr<ComposerPermissionModes> modes;

    PermissionModesFixture()
    {
        env.scopes = &scopes;
        ComposerPermissionHost host;
        host.widget = win.get();
        // Read at call time, so a change to current counts from the next call on. The lambdas hold
        // this, so the fixture must not be moved.
        host.currentConversationId = [this] { return current; };
        host.activeProjectId = [] { return QStringLiteral("p1"); };
        host.hasOwnSend = [] { return false; };
        host.scopeFor = [this](QString id) { return scopes.at(id); };
        host.restoreFocus = [this] { ++focusReturns; };
        host.showModeNotice = [this](QString id) { notices << id; };
        modes = std::make_unique<ComposerPermissionModes>(host, env, docks);
        edit->show();
    }
};

TEST(ComposerPermissionModes, ShiftTabCyclesTheShownConversation)
{
    PermissionModesFixture f;
    // nullopt names no mode and asks for the next one; the two presses below step to acceptEdits
    // and then to plan.
    new PermissionCycleShortcut(f.edit, [&] { spawnDetached(f.modes->selectPermissionMode(std::nullopt), "test"); });
    f.edit->setFocus();
    QTest::keyClick(f.edit, Qt::Key_Backtab, Qt::ShiftModifier);
    // isSwitching() may still be false before the detached task begins, so the wait also needs a
    // recorded mode.
    ASSERT_TRUE(waitUntil([&] { return !f.modes->isSwitching() && f.c1.permissionMode(); }));
    EXPECT_EQ(f.c1.permissionMode(), PermissionMode::acceptEdits);
    QTest::keyClick(f.edit, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return f.c1.permissionMode() == PermissionMode::plan; }));
    EXPECT_EQ(f.notices, (QStringList{"c1", "c1"}));
    EXPECT_FALSE(f.c2.permissionMode());
}

TEST(ComposerPermissionModes, PanelSwitchClosesItAndTheCurrentModeKeepsItOpen)
{
    PermissionModesFixture f;
    runTask(f.modes->openPermissionPanel(false));
    EXPECT_TRUE(f.docks.permissionPanelOpen());
    EXPECT_FALSE(f.modes->isLoading());

    // The panel has the window as its parent too. Declared after the fixture, it is deleted first
    // and leaves the window's children, so it is not deleted twice.
    std::unique_ptr<SessionPermissionModePanel> panel(f.modes->permissionPanel(f.win.get()));
    panel->resize(300, 300);
    panel->show();
    auto* current = panel->findChild<AppSelectionRow*>("permission-option-defaultMode");
    ASSERT_NE(current, nullptr);
    QTest::mouseClick(current, Qt::LeftButton);
    // Clicking the mode already in force only hands the focus back.
    ASSERT_TRUE(waitUntil([&] { return f.focusReturns == 1; }));
    EXPECT_TRUE(f.docks.permissionPanelOpen());

    QTest::mouseClick(panel->findChild<AppSelectionRow*>("permission-option-dontAsk"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return f.c1.permissionMode() == PermissionMode::dontAsk && !f.modes->isSwitching(); }));
    EXPECT_FALSE(f.docks.permissionPanelOpen());
    // A single notice: the click on the current mode raised none.
    EXPECT_EQ(f.notices, QStringList{"c1"});

    // Recording keeps the panel shut.
    f.docks.returnToKeyboard();
    runTask(f.modes->openPermissionPanel(true));
    EXPECT_FALSE(f.docks.permissionPanelOpen());
}

} // namespace
} // namespace tallisk
