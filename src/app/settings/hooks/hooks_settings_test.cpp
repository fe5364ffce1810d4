/*
 * Tests hooks in two stages: counting, field rows, prompts and layer removal run on plain JSON
 * values, then the global and project hook pages run in a window against a state container. A page
 * test first stores its layers, then opens the page, acts on it and waits, because saves finish
 * asynchronously. Results are checked both in what the page shows and in what the container or
 * layer holds. The steps inside a page test build on one another, so their order matters.
 */
#include "app/settings/hooks/hook_browser.h"
#include "app/dodedov_chat/turn_actions.h"
#include "app/menu/app_diagnostic_configuration.h"
#include "app/settings/hooks/hooks_settings_page.h"
#include "app/settings/instructions_settings_page.h"
#include "app/settings/hooks/project_hooks_settings_page.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_target.h"
#include "app/settings/settings_screen_test_support.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/router/app_router.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/shared_ui_state.h"
#include "services/settings_sync/user_settings_controller.h"
#include "test_paths.h"
#include "tests/support/secret_canaries.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace hooks_settings_tests {

using settings_screen_test::drawn;
using settings_screen_test::screenshot;

// Builds one matcher group with a single command hook, the shape an event's array holds. Without a
// matcher the key is left out altogether, which is not the same input as an empty matcher string.
Json command(const char* cmd, const char* matcher = nullptr)
{
    // Json::array is spelled out because a braced list of string-keyed pairs would turn into an
    // object. The hooks value has to be an array even with one entry.
    Json group{{"hooks", Json::array({Json{{"type", "command"}, {"command", cmd}}})}};
    if (matcher)
        group["matcher"] = matcher;
    return group;
}

// Feeds one event with one hook, one with two, one with an empty list and one name that is no
// event. The total is 1 + 2 + 0 = 3, so the unknown name adds nothing.
TEST(HookCounts, EmptyListsCountNothingAndEventsWithHooksComeFirst)
{
    const HooksConfig hooks = hooksSettingsFromJson(Json{{"Stop", Json::array({command("a")})},
                                                         {"PreToolUse", Json::array({command("b", "Bash"), command("c")})},
                                                         {"SessionEnd", Json::array()},
                                                         {"NotAnEvent", Json::array({command("d")})}});
    EXPECT_EQ(hookCount(HookEvent::preToolUse, hooks), 2);
    EXPECT_EQ(hookCount(HookEvent::sessionEnd, hooks), 0);
    EXPECT_EQ(totalHookCount(hooks), 3);
    const QList<HookEvent> order = orderedHookEvents(hooks);
    // The list also holds the events without hooks, 25 in all. ASSERT stops the test on a wrong
    // size before the lookups below index into it.
    ASSERT_EQ(order.size(), 25);
    // PreToolUse leads although Stop was written first in the input, so the order does not follow
    // the input. PostToolUse has no hooks and comes after both events that do.
    EXPECT_EQ(order[0], HookEvent::preToolUse);
    EXPECT_EQ(order[1], HookEvent::stop);
    EXPECT_EQ(order[2], HookEvent::postToolUse);
}

TEST(HookFields, RowsFollowTheKindAndOnlyWhatIsSet)
{
    // The timeout of 90.7 is expected as 90 s: the fraction is cut off, where rounding would give
    // 91.
    const HookConfigPtr cmd = HookConfig::fromJson(Json{{"type", "command"}, {"command", "lint"}, {"timeout", 90.7}, {"once", true}});
    // An empty headers object and an empty matcher are both given on purpose. The headers get no
    // row, while the matcher still gets one that reads All, just as it does when the key is
    // missing.
    const HookConfigPtr http = HookConfig::fromJson(Json{{"type", "http"}, {"url", "https://h.test"}, {"headers", Json::object()}, {"matcher", ""}});
    // Flattens the label and value pairs to strings such as Type=Command, so one comparison covers
    // the content, the order and the absence of extra rows.
    auto labels = [](const HookConfig& c) {
        QStringList out;
        for (const auto& [label, value] : hookFields(c))
            out << label + QLatin1Char('=') + value;
        return out;
    };
    EXPECT_EQ(labels(*cmd), (QStringList{QStringLiteral("Type=Command"), QStringLiteral("Matcher=All"), QStringLiteral("Command=lint"),
                                         QStringLiteral("Timeout=90 s"), QStringLiteral("Run count=Once")}));
    EXPECT_EQ(labels(*http), (QStringList{QStringLiteral("Type=HTTP"), QStringLiteral("Matcher=All"), QStringLiteral("URL=https://h.test")}));
    // The answer depends on both arguments: 540 passes at a factor of 1.0 and fails at 1.5, and
    // 399 fails even at 1.0.
    EXPECT_TRUE(hookDetailLabelBeside(540, 1.0));
    EXPECT_FALSE(hookDetailLabelBeside(540, 1.5));
    EXPECT_FALSE(hookDetailLabelBeside(399, 1.0));
}

TEST(HookPrompts, AddEditAndNoSecretsLeave)
{
    // One PreToolUse group with three hooks, each hiding a canary in a different place: a header
    // value, a URL query value and the text of a command. The X-Key header holds a variable
    // reference instead of a secret.
    const HooksConfig hooks = hooksSettingsFromJson(
        Json{{"PreToolUse", Json::array({Json{{"matcher", "Bash"},
                                              {"hooks", Json::array({Json{{"type", "http"},
                                                                          {"url", "https://h.test"},
                                                                          {"headers", {{"Authorization", "Bearer sk-live-123"}, {"X-Key", "$API_KEY"}}}},
                                                                     Json{{"type", "http"}, {"url", "https://h.test/hook?token=url-canary-41"}},
                                                                     Json{{"type", "command"},
                                                                          {"command", "curl -H 'Authorization: Bearer cmd-canary-42' https://h.test"}}})}}})}});
    // With no hooks configured and the add flag set, the prompt has no Current block and ends
    // where the user is meant to go on typing.
    const QString add = buildHookAddPrompt({}, true, HookEvent::stop, QStringLiteral("Global settings"));
    EXPECT_EQ(add, QStringLiteral("Add a hook for me.\nEvent: Stop (When the turn is about to end)\nWrite to: Global settings\n\nWhat I want:"));
    // The last argument takes the place of the target label: the line reads Write to: hint=1, not
    // Project overrides. The add flag is false here, which changes the wording and adds the
    // current hooks as JSON.
    const QString change = buildHookAddPrompt(hooks, false, HookEvent::preToolUse, QStringLiteral("Project overrides"), QStringLiteral("hint=1"));
    EXPECT_TRUE(change.startsWith(QStringLiteral("Change a hook for me.\nEvent: PreToolUse (Before a tool runs)\nWrite to: hint=1\nCurrent:\n[")));
    EXPECT_TRUE(change.endsWith(QStringLiteral("]\n\nWhat I want changed:")));
    // The hooks keep the order of the input, so index 0 is the one with headers, 1 the one with
    // the query token and 2 the command.
    const QList<HookConfigPtr> three = hookGroupsFor(hooks, QStringLiteral("PreToolUse"))[0].hooks;
    const QString one = buildHookEditPrompt(*three[0], QStringLiteral("Global settings"));
    const QString url = buildHookEditPrompt(*three[1], QStringLiteral("Global settings"));
    const QString command = buildHookEditPrompt(*three[2], QStringLiteral("Global settings"));
    // All four prompts are searched for all three canaries, so a value that leaks from a
    // neighbouring hook is caught as well. The host must still be there, which shows that the
    // prompt was not simply emptied.
    for (const QString& prompt : {change, one, url, command}) {
        for (const char* canary : {"sk-live-123", "url-canary-41", "cmd-canary-42"})
            EXPECT_FALSE(prompt.contains(QString::fromLatin1(canary))) << prompt.toStdString();
        EXPECT_TRUE(prompt.contains(QStringLiteral("https://h.test")));
    }
    // Redaction is selective. The reference $API_KEY survives because it names a variable and
    // holds no secret itself; the query parameter keeps its name and loses its value, and the
    // command keeps its start.
    EXPECT_TRUE(change.contains(QStringLiteral("$API_KEY")));
    EXPECT_TRUE(url.contains(QStringLiteral("https://h.test/hook?token=")));
    EXPECT_TRUE(command.contains(QStringLiteral("curl -H")));
}

// What the user hands on (a hook prompt for the model, a copy onto the clipboard) carries none
// of the credential shapes, whichever the hook's command or the copied text holds.
TEST(HookPrompts, NoCredentialShapeReachesAPromptOrTheClipboard)
{
    // Each canary pairs a full line with the secret inside it. The line goes in as a hook command
    // and as copied text, and the secret must be missing from the edit prompt, the change prompt
    // and the clipboard.
    for (const test::Canary& canary : test::canaries()) {
        const HooksConfig hooks = hooksSettingsFromJson(Json{
            {"PreToolUse",
             Json::array({Json{{"matcher", "Bash"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", canary.line.toStdString()}}})}}})}});
        const QString edit = buildHookEditPrompt(*hookGroupsFor(hooks, QStringLiteral("PreToolUse"))[0].hooks[0], QStringLiteral("Global settings"));
        const QString change = buildHookAddPrompt(hooks, false, HookEvent::preToolUse, QStringLiteral("Global settings"));
        // Reads the system clipboard back instead of a return value, since the clipboard is where
        // copied text ends up.
        copyText(canary.line);
        const QString copied = QGuiApplication::clipboard()->text();
        for (const QString& out : {edit, change, copied})
            EXPECT_FALSE(out.contains(canary.secret)) << canary.shape << ": " << out.toStdString();
    }
}

// Runs removeHookFromLayer over a table of layers, always with the key of hook a. Each row states
// the whole expected layer, so a lost neighbouring key fails the test just like a hook that was
// not removed.
TEST(RemoveHookFromLayer, DropsEmptiedGroupsEventsAndHooks)
{
    const Json a = Json{{"type", "command"}, {"command", "a"}};
    const Json b = Json{{"type", "command"}, {"command", "b"}};
    // The key is computed from a parsed hook, the same way the function computes it for the hooks
    // stored in a layer.
    const QString keyA = hookDedupKey(*HookConfig::fromJson(a));
    const Json stop = Json::array({command("keep-me")});
    struct Case {
        const char* name;
        Json layer;
        Json expected;
    };
    // The third row starts with a, b, a and expects b, a: one call removes one hook. Its expected
    // group goes through fromJson and toJson because the function rewrites the group it changes in
    // that form. Unrelated keys such as other and disable_all_hooks must come through untouched.
    const Case cases[] = {
        {"last hook of an event drops its key",
         Json{{"other", 1}, {"hooks", {{"PreToolUse", Json::array({Json{{"hooks", Json::array({a})}}})}, {"Stop", stop}}}},
         Json{{"other", 1}, {"hooks", {{"Stop", stop}}}}},
        {"last hook of the layer drops hooks",
         Json{{"disable_all_hooks", false}, {"hooks", {{"PreToolUse", Json::array({Json{{"hooks", Json::array({a})}}})}}}},
         Json{{"disable_all_hooks", false}}},
        {"first match only, group kept with the rest",
         Json{{"hooks", {{"PreToolUse", Json::array({Json{{"matcher", "Bash"}, {"hooks", Json::array({a, b, a})}}})}}}},
         Json{{"hooks", {{"PreToolUse", Json::array({HookMatcherGroup::fromJson(Json{{"matcher", "Bash"}, {"hooks", Json::array({b, a})}}).toJson()})}}}}},
        {"no match leaves the layer", Json{{"hooks", {{"Stop", stop}}}}, Json{{"hooks", {{"Stop", stop}}}}},
        {"not an object", Json{{"hooks", "odd"}}, Json{{"hooks", "odd"}}},
    };
    for (const Case& k : cases) {
        // Takes PreToolUse when the layer has it and Stop otherwise. The conditions run from the
        // outside in, since the row whose hooks value is the string odd has no event to look up.
        const QString event = k.layer.contains("hooks") && k.layer["hooks"].is_object() && k.layer["hooks"].contains("PreToolUse")
            ? QStringLiteral("PreToolUse")
            : QStringLiteral("Stop");
        EXPECT_EQ(removeHookFromLayer(k.layer, event, keyA), k.expected) << k.name;
    }
}

// Adds nothing to the shared fixture; it gives these page tests a suite name of their own.
class HooksPagesTest : public settings_screen_test::LayerPagesFixture {};

TEST_F(HooksPagesTest, GlobalHooksCountTheUserLayerAndHandAPromptToTheComposer)
{
    StateContainer& c = start();
    // Two hooks on PreToolUse and one on Stop make the 3 configured that the page is expected to
    // draw.
    setUserHooks(c, Json{{"PreToolUse", Json::array({command("one", "Bash"), command("two")})}, {"Stop", Json::array({command("three")})}});
    auto* page = open(new HooksSettingsPage(c));
    QString text = drawn(page);
    EXPECT_TRUE(text.contains(QStringLiteral("3 configured")));
    HookEventList* list = page->findChildren<HookEventList*>().last();
    EXPECT_EQ(list->shownEvents().mid(0, 3), (QStringList{QStringLiteral("PreToolUse"), QStringLiteral("Stop"), QStringLiteral("PostToolUse")}));
    screenshot(window.get(), QStringLiteral("hooks.png"));

    page->killSwitch()->settingSwitch()->click();
    // The click starts a save that ends later. The wait asks for both the cleared saving flag and
    // the redrawn text, so the container is read after the save has finished.
    ASSERT_TRUE(waitUntil([&] { return !page->isSaving() && drawn(page).contains(QStringLiteral("Personal hooks are off")); }, 5000));
    EXPECT_TRUE(c.read(userSettingsProvider).value()->disableAllHooks);

    HookEventDialog* dialog = page->openEvent(HookEvent::preToolUse);
    // Delivers the events that opening the dialog has posted, so the dialog is read and captured
    // after they have been handled.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(dialog->askAiLabel(), QStringLiteral("Ask AI to edit"));
    EXPECT_EQ(dialog->rows().size(), 2);
    screenshot(window.get(), QStringLiteral("hooks_event_dialog.png"));
    AppDialogRoute::of(dialog)->close();
    EXPECT_EQ(dialog->rows().size(), 2);
    EXPECT_TRUE(dialog->findChildren<QLabel*>(QStringLiteral("hookMatcherProblem")).isEmpty());
    screenshot(window.get(), QStringLiteral("hooks_event_dialog.png"));
    AppDialogRoute::of(dialog)->close();

    // Matchers that never match as written are said where the hooks are listed.
    setUserHooks(c, Json{{"PreToolUse", Json::array({command("one", "Edit | Write"), command("two", "Bash(")})}});
    // The dialog is opened anew after the user hooks were replaced, so it lists the two new
    // matchers. The first has spaces around the bar, the second an unclosed bracket.
    dialog = page->openEvent(HookEvent::preToolUse);
    QCoreApplication::sendPostedEvents();
    QStringList problems;
    for (QLabel* l : dialog->findChildren<QLabel*>(QStringLiteral("hookMatcherProblem")))
        problems << l->text();
    // One problem per hook is expected, in the order of the groups. The ASSERT protects the two
    // lookups that follow.
    ASSERT_EQ(problems.size(), 2);
    EXPECT_TRUE(problems[0].contains(QStringLiteral("Write it as Edit|Write"))) << problems[0].toStdString();
    EXPECT_TRUE(problems[1].startsWith(QStringLiteral("The matcher Bash( is not a valid regular expression"))) << problems[1].toStdString();
    AppDialogRoute::of(dialog)->close();

    // SessionStart has no hooks in this layer, so the button offers to add one, where PreToolUse
    // offered to edit.
    dialog = page->openEvent(HookEvent::sessionStart);
    EXPECT_EQ(dialog->askAiLabel(), QStringLiteral("Ask AI to add"));
    // One press has two results: the prompt lands on the clipboard and is queued for the composer.
    // The last check of this test compares the two texts in full.
    dialog->askAi();
    const QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("Add a hook for me."));
    EXPECT_EQ(lines[2], QStringLiteral("Write to: Global settings"));
    EXPECT_EQ(c.read(pendingComposerAppendProvider).value(), QGuiApplication::clipboard()->text());
}

// Deletes a project hook from a dialog whose data has gone stale. The removal must act on the
// layer as it is stored at that moment, not on the copy the dialog was showing.
TEST_F(HooksPagesTest, RemovingAProjectHookDropsTheEmptiedEventAndKeepsWhatWasStoredMeanwhile)
{
    StateContainer& c = start();
    const QString id = projectId(c);
    const SettingsTarget project{id, SettingSource::projectSettings};
    setUserHooks(c, Json{{"PreToolUse", Json::array({command("user-hook")})}});
    // The project layer adds two hooks to the one in the user layer, which makes the 3 active
    // hooks awaited below.
    writeLayer(c, project, Json{{"hooks", {{"PreToolUse", Json::array({command("project-hook", "Bash")})}, {"Stop", Json::array({command("stays")})}}}});
    auto* page = open(new ProjectHooksSettingsPage(c, id));
    // Looks for the label again on each call, because a rebuild makes a new one. Labels that are
    // not visible in the window are passed over, and without a visible one the result is an empty
    // string.
    auto active = [&] {
        for (QLabel* l : page->findChildren<QLabel*>(QStringLiteral("activeHooksLabel")))
            if (l->isVisibleTo(window.get()))
                return l->text();
        return QString();
    };
    ASSERT_TRUE(waitUntil([&] { return active() == QStringLiteral("Active hooks · 3"); }, 10000)) << active().toStdString();
    for (SettingsOverrideSection* s : page->findChildren<SettingsOverrideSection*>())
        s->setExpanded(true);
    screenshot(window.get(), QStringLiteral("hooks_project.png"));

    HookEventDialog* dialog = page->openEventDialog(HookEvent::preToolUse);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(dialog->askAiLabel(), QStringLiteral("Ask AI to edit"));
    EXPECT_TRUE(dialog->askAiPrompt().contains(QStringLiteral("Project overrides target=project project_id=") + id));
    // The merged list shows the user hook first and the project hook second. The user hook has no
    // remove button, because the dialog edits the project layer and a hook can be removed only
    // from the layer being edited.
    const QList<HookRow*> rows = dialog->rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->config().source, HookSource::user);
    EXPECT_EQ(rows[0]->removeButton(), nullptr);
    ASSERT_NE(rows[1]->removeButton(), nullptr);
    screenshot(window.get(), QStringLiteral("hooks_project_event_dialog.png"));

    // Keeps what the dialog showed before the other write, so the callback below gets the old
    // group and hook.
    const HookMatcherGroup shownGroup = dialog->options().groups[1];
    const HookConfigPtr shownHook = shownGroup.hooks[0];
    // Another writer stores a second Stop hook after the dialog showed the layer.
    runTask(c.read(settingsTargetWriterProvider)->update(project, [](Json d) {
        d["hooks"]["Stop"].push_back(command("added-meanwhile"));
        return d;
    }));
    // The callback exists only when the project can be edited. It is called directly with the
    // saved values, and the wait that follows covers the asynchronous save.
    ASSERT_TRUE(dialog->options().onDelete);
    dialog->options().onDelete(shownGroup, shownHook);
    ASSERT_TRUE(waitUntil([&] { return !layer(c, project)["hooks"].contains("PreToolUse"); }, 5000));
    const Json after = layer(c, project)["hooks"];
    // Stop must hold both stays and added-meanwhile. A removal that wrote the dialog's old layer
    // back would leave one.
    EXPECT_EQ(after["Stop"].size(), 2u) << after.dump();
    // The count is 3 again with different parts: one user hook and two Stop hooks, after one
    // PreToolUse hook went and one Stop hook came.
    ASSERT_TRUE(waitUntil([&] { return active() == QStringLiteral("Active hooks · 3"); }, 10000)) << active().toStdString();
}

// Follows one personal layer through four states and compares the whole document after each key is
// removed, so a change to the unrelated theme key would show.
TEST_F(HooksPagesTest, LayerSwitchAndInheritanceWriteOnlyTheirKey)
{
    StateContainer& c = start();
    const QString id = projectId(c);
    const SettingsTarget personal{id, SettingSource::localSettings};
    writeLayer(c, personal, Json{{"hooks", Json::object()}, {"theme", "x"}});
    auto* page = open(new ProjectHooksSettingsPage(c, id));
    ASSERT_TRUE(waitUntil([&] { return !page->findChildren<SettingsOverrideSection*>().isEmpty(); }, 10000));
    // Finds the section by object name among the visible ones. It has to be called again after
    // each save, because a rebuild replaces the sections and an old pointer must not be kept.
    auto section = [&](const char* name) {
        for (SettingsOverrideSection* s : page->findChildren<SettingsOverrideSection*>())
            if (s->objectName() == QLatin1String(name) && s->isVisibleTo(window.get()))
                return s;
        // The cast is needed because all returns of the lambda must have the same deduced type,
        // and a bare nullptr has a type of its own.
        return static_cast<SettingsOverrideSection*>(nullptr);
    };
    // An empty "hooks" object is no override of its own.
    EXPECT_FALSE(section("hooksPersonalSection")->showsOverridden());
    // Writes false, not true, to show that the mere presence of the switch makes the layer an
    // override.
    runTask(page->save(personal, [](Json d) { return updateSettingsField(d, {QStringLiteral("disable_all_hooks")}, Json(false)); }));
    // Tests the pointer first, since no visible section may be found while the page is being
    // rebuilt.
    ASSERT_TRUE(waitUntil([&] { return section("hooksPersonalSection") && section("hooksPersonalSection")->showsOverridden(); }, 5000));
    // A missing value erases the key. The empty hooks object goes, while the switch and the theme
    // stay as they were.
    runTask(page->save(personal, [](Json d) { return updateSettingsField(d, {QStringLiteral("hooks")}, std::nullopt); }));
    EXPECT_EQ(layer(c, personal), (Json{{"theme", "x"}, {"disable_all_hooks", false}}));
    runTask(page->save(personal, [](Json d) { return updateSettingsField(d, {QStringLiteral("disable_all_hooks")}, std::nullopt); }));
    EXPECT_EQ(layer(c, personal), (Json{{"theme", "x"}}));
}

} // namespace hooks_settings_tests
