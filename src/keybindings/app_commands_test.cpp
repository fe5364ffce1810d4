/*
 * Exercises the application commands from lookup to effect: the registered lists, the enablement
 * rules, the targets and environment calls a command ends in, and the key handling that leads to
 * it. The fixture's tests fetch a command by id and execute it against a recording environment,
 * while the later tests work on a state container, a local shortcut widget or a key resolver
 * directly. Commands, targets, toasts and the native mute host are shared by the whole process. A
 * test therefore has to give back what it registers before its locals go away, because many
 * handlers capture those locals by reference.
 */
#include "keybindings/app_commands.h"

#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "keybindings/app_contribution_scope.h"
#include "keybindings/app_edit_intent.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/app_local_shortcuts.h"
#include "keybindings/app_menu_accelerator_mute.h"
#include "keybindings/shortcut_scope.h"
#include "keybindings/test_user_rule.h"
#include "tests/support/async_test.h"
#include "utils/state/state_container.h"

#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::userRule;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Logs the two environment calls the tests look at, in the order they arrive. The other methods
// keep the base class defaults, so a command that ends in one of them adds nothing to the log.
class RecordingEnvironment : public AppCommandEnvironment {
public:
    QStringList calls;
    void openConversation(const AppCommandInvocation&, const QString& id) override { calls << "open " + id; }
    Task<void> setBreadcrumbsEnabled(const AppCommandInvocation&, bool enabled) override
    {
        // The flag is formatted as a number, so turning breadcrumbs on is logged as "breadcrumbs
        // 1" and turning them off as "breadcrumbs 0".
        calls << QStringLiteral("breadcrumbs %1").arg(enabled);
        co_return;
    }
};

// An unknown id throws with the id as its message, so a misspelt or removed command fails by name
// instead of through a null pointer.
const AppCommand& find(const char* id)
{
    const AppCommand* c = AppCommandRegistry::instance().maybeFind(QString::fromLatin1(id));
    if (!c)
        throw std::runtime_error(id);
    return *c;
}

class CommandsTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingEnvironment> env = std::make_shared<RecordingEnvironment>();
    std::unique_ptr<QWidget> window;
    // Passed along by each run(), so a test changes a field between two runs to change the context
    // the next command sees.
    AppContextKeys keys;

    void SetUp() override
    {
        // Registration happens once per process and a repeated call does nothing, which lets each
        // test ask for it without depending on which one ran first.
        registerAppCommandsAndKeybindings();
        setAppCommandEnvironment(env);
        window = test::makeWindow(400, 300);
        keys.isSignedIn = true;
        keys.codingWorkspaceOpen = true;
    }
    void TearDown() override
    {
        AppToast::dismiss();
        setAppCommandEnvironment(nullptr);
    }
    void run(const char* id, std::optional<Json> args = std::nullopt)
    {
        // Executes the command directly without asking isEnabled(), so enablement has to be tested
        // separately, as EnablementFollowsTheContextKeys does.
        runTask(find(id).execute({args, QStringLiteral("menu"), nullptr, window.get(), keys}));
    }
};

} // namespace

TEST_F(CommandsTest, ListsAreCompleteWithLabelsAndTracking)
{
    EXPECT_EQ(appCommands().size(), 40);
    EXPECT_EQ(browserCommands().size(), 14);
    EXPECT_EQ(imageCommands().size(), 5);
    for (const auto& c : browserCommands() + imageCommands())
        EXPECT_TRUE(c.dispatchToFocusedView && c.track) << c.id.toStdString();
    QStringList untracked;
    for (const auto& c : appCommands())
        if (!c.track)
            untracked << c.id;
    // The lists are compared in order, so moving one of these commands in appCommands() fails here
    // just as a change of its track flag would.
    EXPECT_EQ(untracked, QStringList({"app.exportDiagnostics", "app.edit.undo", "app.edit.redo", "app.edit.cut",
                                      "app.edit.copy", "app.edit.paste", "app.edit.selectAll"}));
    EXPECT_EQ(I(find("app.quit").label, find("app.quit").labelArgs), QStringLiteral("Quit Tallisk"));

    // A later command with the same id replaces the earlier one in place.
    AppCommandRegistry registry;
    // A registry of its own keeps these made-up ids out of the process-wide one. Three
    // registrations with two distinct ids must leave two entries, with "a" carrying the later
    // label.
    registry.registerAll({AppCommand{"a", "First", {}, {}, {}, true, false, {}},
                          AppCommand{"b", "B", {}, {}, {}, true, false, {}}});
    registry.registerAll({AppCommand{"a", "Second", {}, {}, {}, true, false, {}}});
    EXPECT_EQ(registry.all().size(), 2);
    EXPECT_EQ(registry.maybeFind("a")->label, QStringLiteral("Second"));
}

TEST_F(CommandsTest, EnablementFollowsTheContextKeys)
{
    // Default keys stand for a signed-out user with no workspace open, while the fixture's keys
    // are signed in with the workspace open.
    AppContextKeys out;
    EXPECT_FALSE(find("app.newChat").isEnabled(out));
    EXPECT_TRUE(find("app.about").isEnabled(out));
    EXPECT_FALSE(find("app.toggleExplorer").isEnabled(out));
    EXPECT_TRUE(find("app.toggleExplorer").isEnabled(keys));
    EXPECT_FALSE(find("app.goBack").isEnabled(keys));
    keys.scoped["canNavigateBack"] = true;
    EXPECT_TRUE(find("app.goBack").isEnabled(keys));
    // An empty optional means the command has no check mark at all, which differs from a toggle
    // that is currently off.
    EXPECT_FALSE(find("app.toggleBreadcrumbs").checkedIn(keys).value());
    EXPECT_FALSE(find("app.about").checkedIn(keys).has_value());

    EXPECT_FALSE(find("workbench.action.browser.zoomIn").isEnabled(keys));
    keys.scoped["browserEditorActive"] = true;
    keys.scoped["browserHasUrl"] = true;
    EXPECT_TRUE(find("workbench.action.browser.zoomIn").isEnabled(keys));
    // The other two browser keys stay true, so this shows that the error key alone is enough to
    // disable zooming.
    keys.scoped["browserHasError"] = true;
    EXPECT_FALSE(find("workbench.action.browser.zoomIn").isEnabled(keys));
}

TEST_F(CommandsTest, EditorCommandsUseTheirTargetOrSayWhatIsMissing)
{
    struct Case {
        const char* command;
        const char* toast;
    };
    for (const Case& c : {Case{"app.goToDefinition", "Go to Definition requires an open file editor"},
                          Case{"app.goToLine", "Go to Line requires an open file editor"},
                          Case{"app.goToReferences", "Find References requires an open file editor"}}) {
        // Clears the previous case's toast; otherwise a command that showed nothing could still
        // pass the check for a present toast.
        AppToast::dismiss();
        run(c.command);
        ASSERT_TRUE(AppToast::current()) << c.command;
        EXPECT_EQ(AppToast::current()->message(), QString::fromUtf8(c.toast));
    }
    AppToast::dismiss();
    int invoked = 0;
    // The target name is the command id followed by ".activeEditor". While it is registered the
    // command must reach the handler and show no toast.
    auto dispose = AppCommandTargets::instance().registerTarget(
        QStringLiteral("app.goToLine.activeEditor"), [&invoked](std::optional<Json>) -> Task<void> {
            ++invoked;
            co_return;
        });
    run("app.goToLine");
    EXPECT_EQ(invoked, 1);
    EXPECT_FALSE(AppToast::current());
    dispose();
}

TEST_F(CommandsTest, ConversationsOpenOnlyWithAnIdAndBreadcrumbsTurnOnBeforeFocus)
{
    // Of the three runs only the one carrying "c7" may reach the environment; the run without
    // arguments must be ignored, not passed on.
    run("app.openConversation");
    run("app.openConversation", Json(""));
    run("app.openConversation", Json("c7"));
    EXPECT_EQ(env->calls, QStringList({"open c7"}));

    env->calls.clear();
    QStringList focused;
    auto dispose = AppCommandTargets::instance().registerTarget(
        QStringLiteral("breadcrumbs.focus"), [&](std::optional<Json>) -> Task<void> {
            // Captures the environment log at the moment focus is requested, which turns the order
            // into text. With breadcrumbs off, the log already holds "breadcrumbs 1", giving
            // "focus after breadcrumbs 1"; focusing first would leave the part after "after"
            // blank.
            focused << QStringLiteral("focus after ") + env->calls.join(',');
            co_return;
        });
    run("app.focusBreadcrumbs");
    EXPECT_EQ(focused, QStringList({"focus after breadcrumbs 1"}));
    // The recording environment does not write back into the keys, so the test sets the new state
    // by hand. Focusing must then skip the enabling call.
    keys.breadcrumbsEnabled = true;
    env->calls.clear();
    run("app.focusBreadcrumbs");
    EXPECT_TRUE(env->calls.isEmpty());
    // The toggle sends the opposite of the current key: breadcrumbsEnabled is true, so the logged
    // call is "breadcrumbs 0".
    run("app.toggleBreadcrumbs");
    EXPECT_EQ(env->calls, QStringList({"breadcrumbs 0"}));
    dispose();
}

TEST_F(CommandsTest, EditIntentsReachTheFieldTheExplorerOrTheEditor)
{
    auto* layout = new QVBoxLayout(window.get());
    auto* field = new QLineEdit;
    auto* button = new QPushButton(QStringLiteral("elsewhere"));
    layout->addWidget(field);
    layout->addWidget(button);
    field->setFocus();
    // Typing gives the field an undo history, which setText() would clear. The three letters count
    // as one step, so a single undo empties the field and a single redo restores "abc".
    QTest::keyClicks(field, QStringLiteral("abc"));
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));

    // Undo in a text field is the field's own, even with an editor target present.
    QStringList editor;
    auto undoTarget = AppCommandTargets::instance().registerTarget(
        QStringLiteral("app.edit.undo.activeEditor"), [&](std::optional<Json>) -> Task<void> {
            editor << QStringLiteral("undo");
            co_return;
        });
    dispatchAppEditIntent(AppEditIntent::undo);
    EXPECT_EQ(field->text(), QString());
    dispatchAppEditIntent(AppEditIntent::redo);
    EXPECT_EQ(field->text(), QStringLiteral("abc"));
    dispatchAppEditIntent(AppEditIntent::selectAll);
    EXPECT_EQ(field->selectedText(), QStringLiteral("abc"));
    EXPECT_TRUE(editor.isEmpty());

    // Outside a text field: the explorer first when it can take the step, else the editor.
    button->setFocus();
    ASSERT_TRUE(waitUntil([&] { return button->hasFocus(); }));
    // Captured by reference and read on each query, so flipping it later redirects the next undo
    // to the editor without registering again.
    bool explorerCan = true;
    QStringList explorer;
    auto unregister = registerAppEditExplorerUndo(
        {[&](bool) { return explorerCan; },
         [&](bool redo) -> Task<QStringList> {
             explorer << (redo ? QStringLiteral("redo") : QStringLiteral("undo"));
             // The returned strings are failure messages. The toast joins them with a comma after
             // "Undo failed: ", and an explorer step that fails is still not handed on to the
             // editor.
             co_return QStringList{QStringLiteral("a.txt is gone"), QStringLiteral("b.txt is locked")};
         }});
    dispatchAppEditIntent(AppEditIntent::undo);
    // The dispatch returns nothing to wait on, so the test lets events run until the toast shows
    // up.
    EXPECT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }));
    EXPECT_EQ(explorer, QStringList({"undo"}));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Undo failed: a.txt is gone, b.txt is locked"));
    explorerCan = false;
    dispatchAppEditIntent(AppEditIntent::undo);
    EXPECT_TRUE(waitUntil([&] { return editor.size() == 1; }));
    unregister();
    undoTarget();
}

TEST(ContributionScope, KeysArePublishedLaterAndOnlyOwnedOnesAreRemoved)
{
    StateContainer container;
    auto& scoped = container.read(appScopedContextKeysProvider);
    const AppRawContextKey active{QStringLiteral("browserEditorActive")};
    {
        AppContributionScope quick(container);
        // The write is only queued here. Disposing before the event loop turns must cancel it, so
        // a view that closes at once never publishes its key.
        quick.setKey(active, true);
        quick.dispose();
    }
    // Gives the event loop a turn; without it the map would be empty simply because the queued
    // write had not come up yet.
    QTest::qWait(10);
    EXPECT_TRUE(scoped.value().empty());

    AppContributionScope browser(container);
    browser.setKey(active, true);
    browser.setKey({QStringLiteral("browserHasUrl")}, true);
    EXPECT_TRUE(scoped.value().empty());
    ASSERT_TRUE(waitUntil([&] { return scoped.value().size() == 2; }));
    EXPECT_TRUE(container.read(appContextKeysProvider).value().getContextKeyValue(active.name) == Json(true));

    int zooms = 0;
    browser.handle(QStringLiteral("workbench.action.browser.zoomIn"), [&zooms](std::optional<Json>) -> Task<void> {
        ++zooms;
        co_return;
    });
    EXPECT_TRUE(runTask(AppCommandTargets::instance().invoke(QStringLiteral("workbench.action.browser.zoomIn"))));

    // Another view took one key over; clearing leaves that one alone.
    int other = 0;
    // The address of a local serves as a second owner identity. Setting the key under it moves
    // ownership, so the reset queued by browser.clear() no longer matches.
    scoped.set(&other, QStringLiteral("browserHasUrl"), false);
    browser.clear();
    // Handlers go away within clear() itself, whereas the keys are reset on a later turn, hence
    // the plain check here and the wait on the next line.
    EXPECT_FALSE(AppCommandTargets::instance().hasTarget(QStringLiteral("workbench.action.browser.zoomIn")));
    ASSERT_TRUE(waitUntil([&] { return scoped.value().size() == 1; }));
    EXPECT_EQ(scoped.value().at(QStringLiteral("browserHasUrl")), Json(false));
    EXPECT_EQ(zooms, 1);
    browser.dispose();
    container.dispose();
    // After the container is gone the scope does nothing.
    AppContributionScope late(container);
    // The container object is still in place, so the scope's stored pointer remains valid; only
    // its contents are disposed, and the scope has to treat that as having no notifier.
    late.setKey(active, true);
    late.clear();
}

TEST(LocalShortcuts, ExactModifiersAndRepeatRules)
{
    int escapes = 0;
    int finds = 0;
    AppKeyCombination escape{*appLogicalKeyForName(QStringLiteral("escape"))};
    // Makes the third case below fail to match: it is the same key press as the first, but flagged
    // as an auto-repeat.
    escape.includeRepeats = false;
    AppKeyCombination ctrlF{*appLogicalKeyForName(QStringLiteral("f")), true};
    AppLocalShortcuts local({{escape, [&] { ++escapes; }}, {ctrlF, [&] { ++finds; }}}, new QLineEdit);

    struct Case {
        QKeyEvent event;
        bool handled;
    };
    // Modifiers must match exactly, so an extra Shift defeats both shortcuts, and a key release
    // does not count. Two of the seven events are handled, one for each shortcut.
    const Case cases[] = {
        {QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier), true},
        {QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::ShiftModifier), false},
        {QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true), false},
        {QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier), false},
        {QKeyEvent(QEvent::KeyPress, Qt::Key_F, Qt::ControlModifier, QStringLiteral("f")), true},
        {QKeyEvent(QEvent::KeyPress, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("F")), false},
        {QKeyEvent(QEvent::KeyPress, Qt::Key_G, Qt::ControlModifier, QStringLiteral("g")), false},
    };
    int i = 0;
    for (const Case& c : cases)
        EXPECT_EQ(local.handle(c.event), c.handled) << "case " << i++;
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(finds, 1);
}

TEST(AcceleratorMute, ChordContinuationsMuteTheCommandsOnThoseKeys)
{
    registerAppCommandsAndKeybindings();
    AppContextKeys keys;
    keys.isSignedIn = true;
    const auto plain = AppKeybindingResolver::build(keys, {});
    bool anyChord = false;
    for (const auto& b : plain.declaredBindings())
        anyChord = anyChord || std::holds_alternative<AppChordShortcut>(b.shortcut);
    // The default bindings may or may not contain chords, so the empty result is demanded only
    // when none is declared.
    if (!anyChord)
        EXPECT_TRUE(AppMenuAcceleratorMute::commandsToMute(plain).isEmpty());
    // The second stroke, Ctrl+C, is also the key of app.edit.copy. Its menu accelerator has to be
    // muted or it would take the stroke that completes the chord; app.quit does not sit on that
    // key and stays unmuted.
    const auto chorded = AppKeybindingResolver::build(keys, {userRule(0, "app.quit", "ctrl+k ctrl+c")});
    EXPECT_TRUE(AppMenuAcceleratorMute::commandsToMute(chorded).contains(QStringLiteral("app.edit.copy")));
    EXPECT_FALSE(AppMenuAcceleratorMute::commandsToMute(chorded).contains(QStringLiteral("app.quit")));
}

TEST(ShortcutScopeState, FollowsTheContainerMutesDuringChordsAndLeavesThemWhenInactive)
{
    registerAppCommandsAndKeybindings();
    StateContainer container;
    QList<QStringList> muted;
    // Records each list handed to the native side, so the last entry is the set of commands muted
    // at present.
    AppMenuAcceleratorMute::setNativeHost([&](const QStringList& ids) { muted << ids; });
    QStringList runs;
    AppShortcutScope scope([&](const QString& id, const std::optional<Json>&) { runs << id; });
    scope.followState(container);
    // Feeds the event straight into the scope, independent of widget focus, and returns whether
    // the scope consumed it.
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods, const char* text) {
        QKeyEvent e(QEvent::KeyPress, key, mods, QString::fromLatin1(text));
        return scope.dispatchKey(e);
    };
    // Signed out, Ctrl+N (when isSignedIn) does nothing; signing in rebuilds the resolver.
    EXPECT_FALSE(press(Qt::Key_N, Qt::ControlModifier, "n"));
    AppContextKeyInputs inputs;
    inputs.isSignedIn = true;
    container.read(appContextKeysProvider).setInputs(inputs);
    // No event loop turn lies between the sign-in and this press, so the new context must already
    // be in effect when the key is dispatched.
    EXPECT_TRUE(press(Qt::Key_N, Qt::ControlModifier, "n"));
    EXPECT_EQ(runs, QStringList({"app.newChat"}));

    AppUserKeybindingsState user;
    user.loaded = true;
    user.bindings = {userRule(0, "app.quit", "ctrl+k ctrl+c")};
    container.read(appUserKeybindingsProvider).set(user);
    // The first stroke counts as handled although it runs no command, because it begins the chord
    // and leaves it pending.
    EXPECT_TRUE(press(Qt::Key_K, Qt::ControlModifier, "k"));
    ASSERT_TRUE(scope.dispatcher().chordPending());
    ASSERT_FALSE(muted.isEmpty());
    EXPECT_TRUE(muted.back().contains(QStringLiteral("app.edit.copy")));

    // Imitates the user switching to another application between the two strokes. The chord must
    // be dropped and an empty mute list sent, or Copy would stay without its accelerator.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(scope.dispatcher().chordPending());
    EXPECT_TRUE(muted.back().isEmpty());
    // The host callback refers to the local list, so it is removed before that list is destroyed.
    AppMenuAcceleratorMute::setNativeHost({});
    AppToast::dismiss();
    container.dispose();
}
