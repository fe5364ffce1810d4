/*
 * Exercises the mode actions, the cycle, the panel and the key filter against a real SessionScope,
 * with a fake environment in place of settings and flags. The fixture points the fake at its own
 * scope, so a mode applied through the environment is the one the actions read back. Calls that
 * need no answer go straight through runTask. Where a dialog appears, the test keeps the task,
 * waits for the dialog, presses a button and only then collects the result.
 */
#include "app/command_bar/session_permission_mode.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_selection_list.h"
#include "app/components/test_window.h"
#include "services/state/session_scope.h"
#include "tests/support/async_test.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Loaded and current settings are the same object here, so a test that edits it changes what the
// gates see at once. The two counters let tests check how often consent was written and
// subscriptions were bound.
struct FakeEnvironment : PermissionModeEnvironment {
    SessionScope* scope = nullptr;
    bool desktop = true;
    bool autoFlag = false;
    bool bypassFlag = false;
    PermissionModeSettings settings;
    int optIns = 0;
    int bindings = 0;

    bool isDesktop() const override { return desktop; }
    bool flagOn(const QString& key) const override
    {
        // Any key other than these two counts as off.
        return key == "auto_mode" ? autoFlag : key == "bypass_permissions_mode" && bypassFlag;
    }
    Task<PermissionModeSettings> loadSettings(QString) override { co_return settings; }
    PermissionModeSettings currentSettings(const QString&) const override { return settings; }
    Task<void> optInToAutoMode() override
    {
        ++optIns;
        // Besides counting, the fake has to store the consent: select checks the auto gate after
        // the write and would otherwise refuse the mode.
        settings.trusted.autoModeOptIn = true;
        co_return;
    }
    Task<void> applyMode(QString, PermissionMode mode) override
    {
        // Needs the scope pointer, which the fixture's constructor fills in.
        scope->changePermissionMode(mode);
        co_return;
    }
    void bindPermissionSubscriptions(const QString&) override { ++bindings; }
};

// The member order matters: actions takes references to scope and env and asks env for the
// platform while being constructed, so both must be declared before it. The lambda captures this,
// so a fixture must stay where it was built.
struct SessionModeFixture {
    std::unique_ptr<QWidget> win = test::makeWindow();
    SessionScope scope;
    FakeEnvironment env;
    bool current = true;
    SessionPermissionModeActions actions;

    explicit SessionModeFixture(const QString& id = "c1")
        : scope(id), actions(scope, id, [this] { return current; }, env)
    {
        env.scope = &scope;
    }

    // Gives the last dialog route found under the window, or null if there is none. dialogTexts
    // and press use the result unchecked, so a test first waits until a dialog exists.
    AppDialogRoute* dialog() const
    {
        const auto routes = win->findChildren<AppDialogRoute*>();
        return routes.isEmpty() ? nullptr : routes.last();
    }
    QStringList dialogTexts() const
    {
        QStringList texts;
        for (QLabel* l : dialog()->findChildren<QLabel*>())
            texts << l->text();
        return texts;
    }
    // Clicks the first button whose text equals the label exactly; without a match the test is
    // marked as failed but goes on.
    void press(const QString& label) const
    {
        for (auto* b : dialog()->findChildren<AppActionButton*>())
            if (b->text() == label) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        ADD_FAILURE() << "no button " << label.toStdString();
    }
};

TEST(SessionPermissionMode, CycleOrderNeedsNoConfirmation)
{
    struct Row {
        PermissionMode from;
        bool bypassAvailable;
        bool autoOn;
        PermissionMode expected;
    };
    using M = PermissionMode;
    // The bypass gate is open in each row, so the second column tests availability alone. For
    // example, plan without bypass but with auto on skips to auto, and with neither it returns to
    // default.
    const Row rows[] = {
        {M::defaultMode, false, false, M::acceptEdits}, {M::acceptEdits, false, false, M::plan},
        {M::plan, true, false, M::bypassPermissions},   {M::plan, false, true, M::autoMode},
        {M::plan, false, false, M::defaultMode},        {M::bypassPermissions, true, true, M::autoMode},
        {M::bypassPermissions, true, false, M::defaultMode}, {M::dontAsk, true, true, M::defaultMode},
        {M::autoMode, true, true, M::defaultMode},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(permissionModeLabel(r.from).toStdString());
        SessionScope scope("c");
        scope.bypassPermissionsGate = [] { return true; };
        scope.autoModeGate = [on = r.autoOn] { return on; };
        scope.initializePermissionMode(r.from, false, r.bypassAvailable);
        EXPECT_EQ(nextPermissionMode(scope), r.expected);
    }
    // A scope that was never initialized has no mode, and the cycle then starts at default.
    SessionScope fresh("c");
    EXPECT_EQ(nextPermissionMode(fresh), PermissionMode::defaultMode);
}

TEST(SessionPermissionMode, OptionsFollowFlagsAndPlatform)
{
    using M = PermissionMode;
    SessionModeFixture f;
    runTask(f.actions.prepare());
    // Both flags are off, so only the four basic modes remain.
    EXPECT_EQ(f.actions.options(), (QList<M>{M::defaultMode, M::acceptEdits, M::plan, M::dontAsk}));
    // Changed after prepare on purpose: the new modes appear without preparing again, because
    // flags are read on each call. Auto is listed although the user hasn't opted in.
    f.env.autoFlag = true;
    f.env.bypassFlag = true;
    EXPECT_EQ(f.actions.options(),
              (QList<M>{M::defaultMode, M::acceptEdits, M::plan, M::dontAsk, M::autoMode, M::bypassPermissions}));
    // The flag stays on, so it is the gate, reading the current settings, that removes bypass.
    f.env.settings.bypassDisabled = true;
    EXPECT_FALSE(f.actions.options().contains(M::bypassPermissions));

    SessionModeFixture mobile;
    mobile.env.desktop = false;
    mobile.env.autoFlag = mobile.env.bypassFlag = true;
    mobile.env.settings.defaultMode = "plan";
    // The fixture's own actions read the platform before desktop was set to false, so this case
    // needs a second object built afterwards.
    SessionPermissionModeActions actions(mobile.scope, "c1", [] { return true; }, mobile.env);
    runTask(actions.prepare());
    EXPECT_EQ(actions.options().size(), 4);
    // The settings ask for plan, but off the desktop each conversation starts in default.
    EXPECT_EQ(mobile.scope.permissionMode(), M::defaultMode);
    // Plan is among the options listed, yet off the desktop select refuses any change.
    EXPECT_FALSE(runTask(actions.select(mobile.win.get(), M::plan)));
}

TEST(SessionPermissionMode, PrepareCorrectsTheSettingsDefault)
{
    struct Row {
        const char* defaultMode;
        bool bypassDisabled;
        bool optedIn;
        PermissionMode expected;
    };
    // Bypass depends on not being disabled and auto on the opt-in, both flags being on. The last
    // row shows that "Plan" with a capital isn't recognized and ends as default.
    const Row rows[] = {
        {"bypassPermissions", true, false, PermissionMode::defaultMode},
        {"bypassPermissions", false, false, PermissionMode::bypassPermissions},
        {"auto", false, false, PermissionMode::defaultMode},
        {"auto", false, true, PermissionMode::autoMode},
        {"plan", false, false, PermissionMode::plan},
        {"Plan", false, false, PermissionMode::defaultMode},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.defaultMode);
        SessionModeFixture f;
        f.env.autoFlag = f.env.bypassFlag = true;
        f.env.settings.defaultMode = r.defaultMode;
        f.env.settings.bypassDisabled = r.bypassDisabled;
        f.env.settings.trusted.autoModeOptIn = r.optedIn;
        runTask(f.actions.prepare());
        EXPECT_EQ(f.scope.permissionMode(), r.expected);
        EXPECT_TRUE(f.actions.isPrepared());
        EXPECT_EQ(f.env.bindings, 1);
    }

    // Stands for a conversation that is no longer current once its settings arrive: nothing is
    // initialized, and it doesn't count as prepared.
    SessionModeFixture stale;
    stale.current = false;
    runTask(stale.actions.prepare());
    EXPECT_FALSE(stale.scope.permissionMode());
    EXPECT_FALSE(stale.actions.isPrepared());
}

TEST(SessionPermissionMode, BypassAsksOnceForTheConversation)
{
    SessionModeFixture f;
    f.env.bypassFlag = true;
    runTask(f.actions.prepare());

    // The task is kept rather than run to its end, as it can't finish before a button is pressed.
    auto refused = f.actions.select(f.win.get(), PermissionMode::bypassPermissions);
    ASSERT_TRUE(waitUntil([&] { return f.dialog() != nullptr; }));
    EXPECT_TRUE(f.dialogTexts().contains("Enable Bypass for this session?"));
    f.press("Cancel");
    EXPECT_FALSE(runTask(std::move(refused)));
    EXPECT_EQ(f.scope.permissionMode(), PermissionMode::defaultMode);
    // Carries out pending deletions, so that the next wait for a dialog can't be satisfied by the
    // one just closed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The refusal left no trace, so the same choice asks again.
    auto accepted = f.actions.select(f.win.get(), PermissionMode::bypassPermissions);
    ASSERT_TRUE(waitUntil([&] { return f.dialog() != nullptr; }));
    f.press("I understand, enable it");
    EXPECT_TRUE(runTask(std::move(accepted)));
    EXPECT_EQ(f.scope.permissionMode(), PermissionMode::bypassPermissions);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Leaving bypass doesn't withdraw its availability, so coming back succeeds without a dialog.
    EXPECT_TRUE(runTask(f.actions.select(f.win.get(), PermissionMode::acceptEdits)));
    EXPECT_TRUE(runTask(f.actions.select(f.win.get(), PermissionMode::bypassPermissions)));
    EXPECT_EQ(f.dialog(), nullptr);
}

TEST(SessionPermissionMode, AutoConsentIsWrittenForEveryProject)
{
    SessionModeFixture f;
    f.env.autoFlag = true;
    runTask(f.actions.prepare());

    auto choosing = f.actions.select(f.win.get(), PermissionMode::autoMode);
    ASSERT_TRUE(waitUntil([&] { return f.dialog() != nullptr; }));
    const QStringList texts = f.dialogTexts();
    EXPECT_TRUE(texts.contains("Enable Auto mode?"));
    // Exactly one text in the dialog must state how far the consent reaches.
    EXPECT_TRUE(texts.filter("applies to every project").size() == 1) << texts.join(" | ").toStdString();
    f.press("I understand, enable it");
    EXPECT_TRUE(runTask(std::move(choosing)));
    EXPECT_EQ(f.env.optIns, 1);
    EXPECT_EQ(f.scope.permissionMode(), PermissionMode::autoMode);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Opted in: no second question.
    EXPECT_TRUE(runTask(f.actions.select(f.win.get(), PermissionMode::defaultMode)));
    EXPECT_TRUE(runTask(f.actions.select(f.win.get(), PermissionMode::autoMode)));
    // Still one write: the second choice found the gate open and skipped both the question and the
    // opt-in.
    EXPECT_EQ(f.env.optIns, 1);

    // With the flag off, Auto is offered only while it is the current mode, and choosing it is refused.
    f.env.autoFlag = false;
    EXPECT_TRUE(f.actions.options().contains(PermissionMode::autoMode));
    // Once auto is no longer the current mode, nothing keeps it in the list while the flag is off,
    // and select refuses what isn't listed.
    EXPECT_TRUE(runTask(f.actions.select(f.win.get(), PermissionMode::plan)));
    EXPECT_FALSE(f.actions.options().contains(PermissionMode::autoMode));
    EXPECT_FALSE(runTask(f.actions.select(f.win.get(), PermissionMode::autoMode)));
}

TEST(SessionPermissionMode, NewConversationRemembersTheChoiceForItsFirstSend)
{
    // The empty id marks a conversation that doesn't exist yet; only then does select leave a
    // record in the scope.
    SessionModeFixture draft("");
    runTask(draft.actions.prepare());
    EXPECT_TRUE(runTask(draft.actions.select(draft.win.get(), PermissionMode::plan)));
    ASSERT_TRUE(draft.scope.composerPermissionMode);
    EXPECT_EQ(draft.scope.composerPermissionMode->mode, PermissionMode::plan);

    // The created conversation's scope receives the record and starts from it.
    SessionModeFixture created("c9");
    created.scope.composerPermissionMode = draft.scope.composerPermissionMode;
    runTask(created.actions.prepare());
    EXPECT_EQ(created.scope.permissionMode(), PermissionMode::plan);
    // prepare clears the record after using it, so it can't override the mode a second time.
    EXPECT_FALSE(created.scope.composerPermissionMode);
}

TEST(SessionPermissionMode, PanelShowsModesAndTheCurrentOne)
{
    using M = PermissionMode;
    auto win = test::makeWindow();
    // With no current mode the panel shows just the waiting label, whatever options it is given.
    SessionPermissionModePanel waiting({M::defaultMode}, std::nullopt, true, win.get());
    auto* label = waiting.findChild<QLabel*>("permission-initializing");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Initializing permission mode…"));

    // The same click is tried on an enabled and a disabled panel: the first reports acceptEdits
    // once, the second reports nothing, while plan is shown as selected in both.
    for (bool enabled : {true, false}) {
        SessionPermissionModePanel panel({M::defaultMode, M::acceptEdits, M::plan, M::dontAsk}, M::plan, enabled,
                                         win.get());
        // Sized and shown before the click, so that the rows have a place to be hit.
        panel.resize(300, 300);
        panel.show();
        QList<PermissionMode> picked;
        QObject::connect(&panel, &SessionPermissionModePanel::modeSelected, [&](PermissionMode m) { picked << m; });
        auto* planRow = panel.findChild<AppSelectionRow*>("permission-option-plan");
        auto* editsRow = panel.findChild<AppSelectionRow*>("permission-option-acceptEdits");
        ASSERT_TRUE(planRow && editsRow);
        EXPECT_TRUE(planRow->isSelected());
        EXPECT_FALSE(editsRow->isSelected());
        EXPECT_EQ(editsRow->isTappable(), enabled);
        QTest::mouseClick(editsRow, Qt::LeftButton);
        EXPECT_EQ(picked, enabled ? QList<M>{M::acceptEdits} : QList<M>{});
    }
}

TEST(SessionPermissionMode, ShiftTabInTheFieldCycles)
{
    auto win = test::makeWindow();
    auto* field = new QPlainTextEdit(win.get());
    field->show();
    field->setFocus();
    int cycles = 0;
    // The field owns the filter, so the bare new doesn't leak.
    new PermissionCycleShortcut(field, [&] { ++cycles; });
    QTest::keyClick(field, Qt::Key_Backtab, Qt::ShiftModifier);
    // The extra Control keeps this stroke from counting as the cycle key, so the count stays at
    // one.
    QTest::keyClick(field, Qt::Key_Tab, Qt::ShiftModifier | Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_A);
    EXPECT_EQ(cycles, 1);
    // The plain letter passes through the filter, and neither Tab stroke has put anything into the
    // text.
    EXPECT_EQ(field->toPlainText(), "a");
}

} // namespace
} // namespace tallisk
