/*
 * Tests the agent, project and plugin settings pages against real files in temporary folders. Each
 * page test starts a state container, writes agents, projects or plugins, opens a page in the
 * fixture's window and checks the text that drawn() returns. It then drives the page through child
 * widgets found by object name, or through the page's own tasks. Changes reach the providers and
 * the widgets later than the call that made them, so the checks after an edit first wait for the
 * new state. Two smaller tests check the text helpers with no page at all.
 */
#include "app/settings/agents_settings_page.h"
#include "app/settings/permissions/permission_widgets.h"
#include "app/settings/project_settings_page.h"
#include "app/settings/settings_override_section.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_screen_test_support.h"
#include "app/settings/settings_target.h"
#include "app/settings/settings_text_editor_dialog.h"

#include "agents/agent_display.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/components/test_window.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/state/ai_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "app/settings/settings_pages_fixture.h"
#include "tests/support/skill_test_files.h"
#include "tools/file_tools_sandbox.h"
#include "tests/support/interface_language.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace agents_project_settings_tests {

using settings_screen_test::drawn;
using settings_screen_test::screenshot;

class AgentsAndProjectPagesTest : public test::SettingsPagesFixture {
protected:
    void SetUp() override
    {
        SettingsPagesFixture::SetUp();
        // The installed plugins are kept behind static calls and are shared by the tests of one
        // process, so they are reset both before and after each test.
        InstalledPluginsManager::resetForTests();
    }
    void TearDown() override
    {
        // The picker and the navigator are set through free functions and would outlast the test.
        // They refer to locals of the test body, which are already destroyed when TearDown runs,
        // so both are cleared before the account is closed.
        setProjectFolderPicker({});
        setRootNavigator(nullptr);
        closeAccount();
        InstalledPluginsManager::resetForTests();
    }
    // Writes one agent file with a front matter block and a one-line prompt. The closing dashes
    // follow the extra text directly, so that text must end in a newline. With "reviewer" and
    // "memory: project\n" the file is reviewer.md, its description is "Does reviewer" and its
    // prompt is "You review reviewer.", which the detail page is later checked for.
    static void writeAgent(const QString& folder, const QString& name, const QString& extra = {})
    {
        test::writeSkillFile(folder + u'/' + name + QStringLiteral(".md"),
                             (QStringLiteral("---\nname: ") + name + QStringLiteral("\ndescription: Does ") + name + u'\n' + extra
                              + QStringLiteral("---\nYou review ") + name + u'.')
                                 .toUtf8());
    }
    // Looks the project up afresh on each call, so a wait that calls it sees changes made in the
    // meantime.
    std::optional<ResolvedProject> project(StateContainer& c, const QString& id) { return findSettingsProject(c, id); }

};

// A user agent and a project agent of one name both show; the user's row says the project's
// wins. A user agent of a built-in's name shadows the built-in.
TEST_F(AgentsAndProjectPagesTest, AnAgentOfOneNameShowsAsShadowed)
{
    StateContainer& c = start();
    const QString project = QStringLiteral("default-sandbox");
    writeAgent(FileToolsSandbox::userAgentsPath(user), QStringLiteral("reviewer"), QStringLiteral("memory: project\n"));
    writeAgent(FileToolsSandbox::projectAgentsPath(user, project), QStringLiteral("reviewer"), QStringLiteral("model: sonnet\n"));
    writeAgent(FileToolsSandbox::userAgentsPath(user), QStringLiteral("Explore"));
    writeAgent(FileToolsSandbox::userAgentsPath(user), QStringLiteral("alpha"));
    writeAgent(FileToolsSandbox::userAgentsPath(user), QStringLiteral("Beta"));
    // The project's agents belong to the active project, so it is set first. The load result is
    // then invalidated because the files were written after start(), and a result cached before
    // that would lack them.
    c.read(agentActiveProjectIdProvider).set(project);
    c.invalidate(agentLoadResultProvider);
    // The route list is empty because this test reads only the location; it opens the detail pages
    // itself.
    AppRouter router({}, [](const QString&) { return std::nullopt; });
    setRootNavigator(&router);
    auto* page = open(new AgentsSettingsPage(c));
    const QString text = drawn(page);
    // Shadowed agents still count in a group's heading: reviewer, Explore, alpha and Beta make
    // four, although the user's reviewer loses to the project's.
    EXPECT_TRUE(text.contains(QStringLiteral("User · 4"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Project · 1")));
    // The two reviewer rows differ by their front matter: the user's file sets memory and no
    // model, the project's sets a model and no memory.
    EXPECT_TRUE(text.contains(QStringLiteral("reviewer · Inherit (default) · project memory")));
    EXPECT_TRUE(text.contains(QStringLiteral("reviewer · sonnet")));
    EXPECT_TRUE(text.contains(QStringLiteral("Shadowed by Project")));
    EXPECT_TRUE(text.contains(QStringLiteral("Shadowed by User"))) << "the built-in Explore";
    EXPECT_FALSE(text.contains(QStringLiteral("session-memory"))) << "internal agents are never listed";
    // Counted: every listed row that is not shadowed.
    int listed = 0, shadowed = 0;
    // The built-in agents are in the list too, so the expected number is computed from the
    // provider and needs no change when a built-in is added. The subtraction takes off at least
    // two rows, the user's reviewer and the built-in Explore.
    for (const AgentDisplayGroup& g : c.read(agentListProvider))
        for (const AgentDisplayEntry& e : g.entries) {
            ++listed;
            shadowed += e.overriddenBy ? 1 : 0;
        }
    EXPECT_TRUE(text.contains(QString::number(listed - shadowed) + QStringLiteral(" active subagents")));
    // Inside a group, names sort without regard to case.
    const qsizetype a = text.indexOf(QStringLiteral("alpha ·")), b = text.indexOf(QStringLiteral("Beta ·")), e = text.indexOf(QStringLiteral("Explore ·"));
    // A case-sensitive sort would give Beta, Explore, alpha, since capitals come before small
    // letters. A missing name has index -1, so a >= 0 together with the two comparisons also
    // proves that all three were found.
    EXPECT_TRUE(a >= 0 && a < b && b < e) << text.toStdString();
    screenshot(window.get(), QStringLiteral("agents.png"));

    // A row opens its detail with the type and the source in the query.
    page->findChild<SettingsNavRow*>(QStringLiteral("agent:user:reviewer"))->click();
    // The type alone would be ambiguous here, as two agents are called reviewer; the source tells
    // them apart.
    EXPECT_EQ(router.location(), QStringLiteral("/settings/agents/detail?type=reviewer&source=user"));

    auto* detail = open(new AgentDetailPage(c, QStringLiteral("reviewer"), QStringLiteral("user")));
    QString d = drawn(detail);
    screenshot(window.get(), QStringLiteral("agent_detail.png"));
    EXPECT_TRUE(d.contains(QStringLiteral("agents/reviewer.md")) && d.contains(QStringLiteral("All tools")) && d.contains(QStringLiteral("Inherit (default)")))
        << d.toStdString();
    EXPECT_TRUE(d.contains(QStringLiteral("You review reviewer."))) << "the system prompt";
    auto* builtIn = open(new AgentDetailPage(c, QStringLiteral("general-purpose"), QStringLiteral("builtIn")));
    d = drawn(builtIn);
    EXPECT_TRUE(d.contains(QStringLiteral("Built-in")));
    // A built-in agent's page leaves the prompt section out, unlike the user agent's page above.
    EXPECT_FALSE(d.contains(QStringLiteral("System prompt")));
    // With an empty source the agent isn't found, even though its type exists in two groups.
    EXPECT_TRUE(drawn(open(new AgentDetailPage(c, QStringLiteral("reviewer"), QString()))).contains(QStringLiteral("Subagent not found")));
}

TEST(AgentDetailTexts, ToolsAndSkills)
{
    // An absent list and an empty list mean opposite things: no restriction against no tools at
    // all. Code that passes the value on must not turn one into the other.
    EXPECT_EQ(AgentDetailPage::toolsDisplay(std::nullopt), QStringLiteral("All tools"));
    EXPECT_EQ(AgentDetailPage::toolsDisplay(QStringList{}), QStringLiteral("None"));
    EXPECT_EQ(AgentDetailPage::toolsDisplay(QStringList{QStringLiteral("Read"), QStringLiteral("Grep")}), QStringLiteral("Read, Grep"));
    QStringList skills;
    for (int i = 1; i <= 10; ++i)
        skills << QStringLiteral("s%1").arg(i);
    // Ten names are still written out in full; the eleventh switches the text to a bare count.
    EXPECT_EQ(AgentDetailPage::skillsDisplay(skills), skills.join(QStringLiteral(", ")));
    skills << QStringLiteral("s11");
    EXPECT_EQ(AgentDetailPage::skillsDisplay(skills), QStringLiteral("11 skills"));
}

// A tile names the model as the detail page does, in the interface language.
TEST(AgentDetailTexts, TheTileNamesTheModelInTheInterfaceLanguage)
{
    // Kept in a named variable so that the language is held until the test ends and not just for
    // this line.
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    AgentDisplayEntry entry;
    entry.definition.agentType = QStringLiteral("Explore");
    // An absent model and the literal "inherit" must both give the text that agentModelDisplay()
    // returns for them.
    for (const std::optional<QString>& model : {std::optional<QString>(), std::optional<QString>(QStringLiteral("inherit"))})
        EXPECT_EQ(AgentsSettingsPage::tileTitle([&] { entry.definition.model = model; return entry; }()),
                  QStringLiteral("Explore · ") + agentModelDisplay(model));
    // The lambda in the loop changes the shared entry by reference, so after the last pass its
    // model is still "inherit". The raw word must not reach the tile.
    EXPECT_FALSE(AgentsSettingsPage::tileTitle(entry).contains(QStringLiteral("inherit")));
    // A model name with no special meaning is shown as it stands.
    entry.definition.model = QStringLiteral("sonnet-x");
    EXPECT_EQ(AgentsSettingsPage::tileTitle(entry), QStringLiteral("Explore · sonnet-x"));
}

// A project's settings list its areas under locations that carry the id encoded; its basics
// rename it, show its folder and add and remove working directories.
TEST_F(AgentsAndProjectPagesTest, ProjectSettingsReachEveryAreaAndTheBasicsEditTheProject)
{
    StateContainer& c = start();
    QTemporaryDir folder, extra;
    // The id holds a space and a slash on purpose. Encoded they become %20 and %2F; a bare slash
    // would split the id into two path segments, and the route would no longer match.
    const QString id = QStringLiteral("garden plot/1");
    runTask(c.read(projectsControllerProvider)->addProject(id, QStringLiteral("Garden"), folder.path(), true));
    // The new project has to show up in the container's state before a page can be opened for it.
    ASSERT_TRUE(waitUntil([&] { return project(c, id).has_value(); }));
    // The app's real routes are used here, because the test also checks which page the router
    // builds from the encoded location.
    AppRouter router(appRoutes(c), [](const QString&) { return std::nullopt; });
    setRootNavigator(&router);

    auto* page = open(new ProjectSettingsPage(c, id));
    QString text = drawn(page);
    EXPECT_TRUE(text.contains(QStringLiteral("Project settings · Garden"))) << text.toStdString();
    for (const char* label : {"Basics", "Permissions", "Instructions & rules", "Hooks", "MCP", "Plugins"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(label))) << label;
    page->findChild<SettingsNavRow*>(QStringLiteral("projectSection:plugins"))->click();
    EXPECT_EQ(router.location(), QStringLiteral("/projects/garden%20plot%2F1/settings/plugins"));
    // The id comes back whole: the area shows this project's layers.
    ASSERT_EQ(router.currentPage()->objectName(), QStringLiteral("projectPluginSettingsPage"));
    // The section appears only after its data has loaded, so the wait gets its own, explicit
    // limit.
    ASSERT_TRUE(waitUntil([&] { return router.currentPage()->findChild<SettingsOverrideSection*>(QStringLiteral("pluginsProjectSection")); }, 10000));
    screenshot(window.get(), QStringLiteral("project_settings.png"));
    // An unknown id still gives a page, with a message in place of the areas. The same holds for a
    // single area opened directly.
    EXPECT_TRUE(drawn(open(new ProjectSettingsPage(c, QStringLiteral("gone")))).contains(QStringLiteral("Project is missing or removed")));
    auto* missing = projectScopedSettingsPage(c, QStringLiteral("gone"), ProjectSettingsSection::hooks);
    // The cast isn't checked at run time: it relies on the hooks page being a SettingsScaffold,
    // also when the project is missing.
    EXPECT_TRUE(drawn(open(static_cast<SettingsScaffold*>(missing))).contains(QStringLiteral("Project is missing or removed")));

    auto* basics = open(new ProjectGeneralSettingsPage(c, id));
    text = drawn(basics);
    EXPECT_TRUE(text.contains(QStringLiteral("This machine only"))) << text.toStdString();
    auto* nameRow = basics->findChild<SettingsNavRow*>(QStringLiteral("projectName"));
    // The chevron marks a row that can be opened, so the name can be edited here. The default
    // project's row, further down, has none.
    ASSERT_TRUE(nameRow && nameRow->chevronShown());
    auto* folderRow = basics->findChild<SettingsNavRow*>(QStringLiteral("projectFolderRow"));
    auto* folderText = basics->findChild<QWidget*>(QStringLiteral("projectFolder"));
    // The folder text must leave at least 96 of the row's width free: in a row 600 wide it may
    // take up to 504.
    EXPECT_LE(folderText->width(), folderRow->width() - 96);
    // Only the last eight characters are looked for, so a path shortened at its start still
    // passes.
    EXPECT_TRUE(text.contains(folder.path().right(8))) << "the folder reads on its row";

    // The picker gives the same folder on every call and opens no window, which makes the second
    // click below a duplicate.
    setProjectFolderPicker([&extra](QWidget*) -> Task<std::optional<QString>> { co_return extra.path(); });
    basics->findChild<AppActionButton*>(QStringLiteral("projectAddDirectory"))->click();
    ASSERT_TRUE(waitUntil([&] { return project(c, id)->additionalWorkingDirectories() == QStringList{extra.path()}; }));
    basics->findChild<AppActionButton*>(QStringLiteral("projectAddDirectory"))->click();
    // The earlier wait was for the stored project; this one is for the page, which redraws
    // separately.
    ASSERT_TRUE(waitUntil([&] { return drawn(basics).contains(extra.path()); }));
    EXPECT_EQ(project(c, id)->additionalWorkingDirectories(), QStringList{extra.path()}) << "adding it again changes nothing";
    screenshot(window.get(), QStringLiteral("project_basics.png"));
    // Removal is called directly as a task. It is run to its end first, and the wait then covers
    // the time until the project's state shows it.
    runTask(basics->removeDirectory(extra.path()));
    ASSERT_TRUE(waitUntil([&] { return project(c, id)->additionalWorkingDirectories().isEmpty(); }));

    // Looked up again and not reused, since the directory edits may have rebuilt the rows and a
    // rebuild would leave the old pointer dangling.
    nameRow = basics->findChild<SettingsNavRow*>(QStringLiteral("projectName"));
    nameRow->click();
    SettingsTextEditorDialog* dialog = window->findChild<SettingsTextEditorDialog*>();
    ASSERT_TRUE(dialog);
    // Blanks are trimmed before the check, so three spaces count as an empty name. The dialog
    // stays open with the error on its field, which lets the same dialog save a valid name next.
    dialog->field()->setText(QStringLiteral("   "));
    dialog->save();
    ASSERT_TRUE(waitUntil([&] { return dialog->field()->shownError().has_value(); }));
    EXPECT_EQ(*dialog->field()->shownError(), QStringLiteral("The name cannot be empty"));
    // The surrounding blanks are dropped on saving: "  Orchard " is stored as "Orchard".
    dialog->field()->setText(QStringLiteral("  Orchard "));
    dialog->save();
    ASSERT_TRUE(waitUntil([&] { return project(c, id)->name() == OutsideText(QStringLiteral("Orchard")); }));
    ASSERT_TRUE(waitUntil([&] { return drawn(basics).contains(QStringLiteral("Orchard")); }));

    // The default project keeps its name.
    auto* sandbox = open(new ProjectGeneralSettingsPage(c, QStringLiteral("default-sandbox")));
    nameRow = sandbox->findChild<SettingsNavRow*>(QStringLiteral("projectName"));
    EXPECT_FALSE(nameRow->chevronShown());
    nameRow->click();
    // The search covers the whole window, so this also needs the earlier rename dialog to be gone.
    EXPECT_FALSE(window->findChild<SettingsTextEditorDialog*>());
}

// The plugin switches of a project's two layers: a choice writes the layer, inheriting removes
// the key and, with it, the emptied "enabled_plugins".
TEST_F(AgentsAndProjectPagesTest, ProjectPluginLayersChooseAndInherit)
{
    StateContainer& c = start();
    const QString id = QStringLiteral("default-sandbox");
    // The project's own directory serves as the project path of an installation; "here" is matched
    // to this project by it, while "there" carries another path.
    const QString mine = FileToolsSandbox::projectDirPathSync(user, id);
    // Three installations with manifests: one for the user, one for this project, one for another.
    QTemporaryDir plugins;
    // Writes a manifest and registers its folder under the name with "@m" added, so install("kit",
    // ...) is known as "kit@m" in the rest of the test.
    const auto install = [&](const char* name, PluginScope scope, const std::optional<QString>& projectPath) {
        const QString folder = plugins.path() + u'/' + QString::fromLatin1(name);
        test::writeSkillFile(folder + QStringLiteral("/.dovivo-plugin/plugin.json"), "{\"name\": \"" + QByteArray(name) + "\"}");
        InstalledPluginsManager::addPluginInstallation(user, QString::fromLatin1(name) + QStringLiteral("@m"), scope, folder, projectPath,
                                                       QStringLiteral("1"));
    };
    install("kit", PluginScope::user, std::nullopt);
    install("here", PluginScope::project, mine);
    install("there", PluginScope::project, QStringLiteral("/elsewhere"));
    c.read(userSettingsControllerProvider)->update([](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        // "gone@m" is switched on but never installed, so only the settings document can bring it
        // into the list.
        next.enabledPlugins = Json{{"gone@m", true}};
        return next;
    });
    // Run once the installations and the setting are in place, as a load made earlier would not
    // have seen them.
    reloadPlugins(c);
    auto* page = open(new ProjectPluginSettingsPage(c, id));
    const Json userDoc = c.read(userSettingsProvider).value()->toJson();
    // A plugin only switched on still has a row; one installed for another project has none, and
    // one installed for this project shows in the layers only.
    EXPECT_EQ(page->pluginIds(userDoc, false), (QStringList{QStringLiteral("gone@m"), QStringLiteral("kit@m")}));
    // The empty document names no plugin, so "gone@m" drops out and only installations count. The
    // true flag adds the one made for this project, while "there@m" stays out of both lists.
    EXPECT_EQ(page->pluginIds(Json::object(), true), (QStringList{QStringLiteral("here@m"), QStringLiteral("kit@m")}));
    ASSERT_TRUE(waitUntil([&] { return page->findChild<SettingsOverrideSection*>(QStringLiteral("pluginsProjectSection")); }, 10000));
    // A target is a project together with one of its layers; writing and reading below use the
    // same one.
    const SettingsTarget target{id, SettingSource::projectSettings};
    runTask(page->choose(target, QStringLiteral("kit@m"), false));
    // Reads the layer anew on each call. A layer without a document gives an empty Json value, so
    // this can be called before anything has been written.
    const auto layer = [&] { return c.read(settingsTargetProvider(target)).value().value.value_or(Json()); };
    ASSERT_TRUE(waitUntil([&] { return layer().contains("enabled_plugins"); }));
    // The whole object is compared, so the user's "gone@m" must not have been copied into the
    // project's layer.
    EXPECT_EQ(layer()["enabled_plugins"], (Json{{"kit@m", false}}));
    ASSERT_TRUE(waitUntil([&] {
        auto* s = page->findChild<SettingsOverrideSection*>(QStringLiteral("pluginsProjectSection"));
        // Waiting until no rebuild is pending matters as much as the override itself: the select
        // fetched next would otherwise be deleted by the coming rebuild.
        return s && s->showsOverridden() && !page->rebuildPending();
    }));
    auto* select = page->findChild<SettingsOverrideSection*>(QStringLiteral("pluginsProjectSection"))->findChild<AppSelect*>(QStringLiteral("pluginLayerSelect:kit@m"));
    ASSERT_TRUE(select);
    // The stored false shows as the "disable" choice; inheriting is the absence of the key, not a
    // third stored value.
    EXPECT_EQ(select->value().toString(), QStringLiteral("disable"));
    screenshot(window.get(), QStringLiteral("project_plugins.png"));
    // No value means inherit. "kit@m" was the only key, so removing it empties the object and the
    // object goes too.
    runTask(page->choose(target, QStringLiteral("kit@m"), std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return !layer().contains("enabled_plugins"); }));
    // The section is found again on each try, because a rebuild may replace it between two tries.
    ASSERT_TRUE(waitUntil([&] {
        auto* s = page->findChild<SettingsOverrideSection*>(QStringLiteral("pluginsProjectSection"));
        return s && !s->showsOverridden() && !page->rebuildPending();
    }));
}

} // namespace agents_project_settings_tests
