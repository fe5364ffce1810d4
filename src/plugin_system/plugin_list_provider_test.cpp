/*
 * Drives an installed plugin through its whole life: enabled in the settings, agreed to, loaded
 * into skills, hooks, agents, MCP servers and a language server, then uninstalled with what it
 * stored. Plugin folders and catalogs are real files, while settings and secrets sit in memory and
 * reach the code under test through provider overrides. A typical case writes files, sets the
 * enabled_plugins map, reads a provider, and calls reloadPlugins after changing something on disk.
 * The installation manager, option snapshots and hook registry are process-wide, so the fixtures
 * clear them around each test. The last test also runs node, npm packages and clangd.
 */
#include "plugin_system/plugin_list_provider.h"
#include "tool_registry.h"
#include "tools/install_plugin_tool.h"

#include "plugin_system/plugin_cache_exclusions.h"
#include "plugin_system/plugin_components.h"
#include "plugin_system/plugin_consent.h"

#include "app/state/ai_providers.h"
#include "app/state/ai_service_provider.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/hook_providers.h"
#include "app/state/conversation/installed_conversation_sources.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/skill_registry_providers.h"
#include "feature_flags.h"
#include "platform/in_memory_secure_store.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_removal.h"
#include "tests/support/plugin_user_fixture.h"
#include "tests/support/memory_settings.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/mcp_tool_names.h"
#include "app/state/project_providers.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "plugin_system/plugin_options_persistence.h"
#include "query_engine/ai_service.h"
#include "services/lsp/lsp_server_manager.h"
#include "services/mcp/mcp_connection_manager.h"
#include "skills/skill_registry.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/mcpb_bundle.h"
#include "tests/support/required_peer.h"
#include "tests/support/skill_test_files.h"
#include "tool.h"
#include "utils/async/on_worker.h"
#include "utils/failures.h"
#include "utils/hooks/hook_registry.h"
#include "utils/permissions/former_tool_names.h"
#include "utils/settings/settings_store.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <map>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The project and local layers of one project, kept in memory.
class MemorySettingsStore : public SettingsStore {
public:
    // Keyed by layer and project id. The third argument of load and save is ignored, so these rows
    // are not kept apart by it. Tests plant and compare rows directly.
    std::map<std::pair<SettingSource, QString>, Json> rows;
    Task<std::optional<Json>> load(SettingSource source, QString projectId, QString) override
    {
        // A layer that was not saved gives none, not an empty object, so a caller can tell the two
        // apart.
        const auto it = rows.find({source, projectId});
        co_return it == rows.end() ? std::optional<Json>() : std::optional<Json>(it->second);
    }
    // Replaces the whole row. A caller that means to keep other keys has to merge them beforehand,
    // which is how the tests notice whether something like "model" survives a write.
    Task<void> save(SettingSource source, Json settings, QString projectId, QString) override
    {
        rows[{source, projectId}] = settings;
        co_return;
    }
};

// A plugin as an installation leaves it: a cached folder and a registry entry for u1.
class PluginProvidersTest : public ConversationFixture {
protected:
    // The cache folder the registry entry points at. Tests rewrite files in here to play an update
    // of the installed plugin.
    QString folder;
    // The same object the container hands out, so tests can look at the document that the
    // persisting and forgetting operations change. Plugins are switched on elsewhere, through the
    // base fixture's settings member.
    std::shared_ptr<UserSettingsController> controller;

    void SetUp() override
    {
        ConversationFixture::SetUp();
        // Both this and the option snapshots are static state that outlives a container, so they
        // are emptied before this test's files and entries are written.
        InstalledPluginsManager::resetForTests();
        PluginOptionSnapshots::clear();
        container->overrideWith(pluginSecretsStoreProvider,
                                [](StateContainer&) { return std::make_shared<PluginSecretsStore>(std::make_shared<InMemorySecureStore>()); });
        controller = std::make_shared<UserSettingsController>(std::make_shared<StoredSettings>(), UserSettingsController::Options{});
        // Loaded before the container gets it, because the tests dereference document() without a
        // check.
        runTask(controller->loadFromServer());
        container->overrideWith(userSettingsControllerProvider, [c = controller](StateContainer&) { return c; });
        // The id joins plugin and marketplace, tools@mkt, but the plugin's skills, commands and
        // agents are looked up under the short prefix, as in tools:lint.
        folder = PluginDirectories::versionedCachePath("u1", "tools@mkt", "1.0.0");
        writeSkillFile(folder + "/.dovivo-plugin/plugin.json", R"({"name": "tools", "version": "1.0.0"})");
        writeSkillFile(folder + "/skills/lint/SKILL.md", "---\ndescription: Lints the tree\n---\nLint ${DOVIVO_PLUGIN_ROOT}.");
        writeSkillFile(folder + "/commands/deploy.md", "---\ndescription: Deploys\n---\nDeploy.");
        writeSkillFile(folder + "/agents/reviewer.md", "---\ndescription: Reviews\n---\nReview carefully.");
        // The placeholder stands for the plugin's folder and is filled in on loading: the first
        // test reads the command back as folder + "/stop.sh".
        writeSkillFile(folder + "/hooks/hooks.json",
                       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "${DOVIVO_PLUGIN_ROOT}/stop.sh"}]}]}})");
        InstalledPluginsManager::addPluginInstallation("u1", "tools@mkt", PluginScope::user, folder, std::nullopt, QString("1.0.0"));
        // Enabled before consents were kept.
        registryFromAnEarlierBuild("u1");
    }

    void TearDown() override
    {
        ConversationFixture::TearDown();
        // The global hook registry outlives the fixture. It is emptied after the base teardown, so
        // that hooks registered up to that point do not reach the next test.
        globalHookRegistry().updatePluginHooks({});
        InstalledPluginsManager::resetForTests();
    }

    // Runs the loop until the conversation's skill registry has its first data, for at most 20
    // seconds. A missing skill afterwards is therefore a real absence and not a load still under
    // way.
    std::shared_ptr<SkillRegistry> registry(const QString& conversation = "c1")
    {
        return runTask(firstAsyncData(*container, skillRegistryProvider(conversation)), 20000);
    }

    // Reads the provider anew on each call, and looks through the active definitions only: an
    // agent that was loaded but is not active counts as missing.
    bool hasAgent(const QString& type)
    {
        for (const SubagentDefinition& d : container->read(agentLoadResultProvider).active)
            if (d.agentType == type)
                return true;
        return false;
    }
};

TEST_F(PluginProvidersTest, AnEnabledPluginReachesSkillsHooksAndAgents)
{
    // Set before the first provider is read, so that the first build already finds the plugin
    // switched on.
    settings.enabledPlugins = Json{{"tools@mkt", true}};
    std::shared_ptr<SkillRegistry> skills = registry();
    ASSERT_TRUE(skills->lookup("tools:lint"));
    EXPECT_EQ(skills->lookup("tools:lint")->loadedFrom, LoadedFrom::plugin);
    EXPECT_TRUE(skills->lookup("tools:deploy"));

    const QList<LoadedPlugin>& loaded = container->read(loadedPluginsProvider);
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].source, "tools@mkt");

    HookRegistry* hooks = container->read(hookRegistryProvider);
    const HookConfigList stop = hooks->bundleFor(HookEvent::stop, "c1").pluginHooks;
    ASSERT_EQ(stop.size(), 1);
    // The cast is unchecked. It holds because hooks.json declares the entry with type "command";
    // another type there would make this read invalid.
    EXPECT_EQ(static_cast<const CommandHookConfig&>(*stop[0]).command, folder + "/stop.sh");
    EXPECT_TRUE(hasAgent("tools:reviewer"));

    // A skill and a hook added on disk show once plugins are reloaded and the user agreed to the
    // new hooks; until then the plugin starts none of it.
    writeSkillFile(folder + "/skills/format/SKILL.md", "---\ndescription: Formats\n---\nFormat.");
    // Two commands replace the one agreed to, so the earlier agreement no longer covers the file.
    // The reload below then yields no plugin at all, rather than the plugin without its new hooks.
    writeSkillFile(folder + "/hooks/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "a"}, {"type": "command", "command": "b"}]}]}})");
    rememberPluginCacheExclusions("u1", {"tools@mkt/0.9.0/**"});
    rememberPluginCacheExclusions("u2", {"other@mkt/1.0.0/**"});
    reloadPlugins(*container);
    // Only the signed-in user's orphan globs are computed again.
    EXPECT_FALSE(cachedPluginCacheExclusions("u1"));
    EXPECT_EQ(cachedPluginCacheExclusions("u2"), QStringList{"other@mkt/1.0.0/**"});
    // The reload left this list alone because u2 is not the signed-in user, so it is removed by
    // hand to keep it from later tests.
    clearPluginCacheExclusions("u2");
    // Asked of the global registry without reading hookRegistryProvider again: the reload by
    // itself has to take the old hook out.
    EXPECT_TRUE(globalHookRegistry().bundleFor(HookEvent::stop, "c1").pluginHooks.isEmpty());
    EXPECT_TRUE(container->read(loadedPluginsProvider).isEmpty());
    // Takes no list of what is agreed to: it covers the files as they are installed at this
    // moment. It therefore has to come after the writes above.
    PluginConsent::recordInstalled("u1", "tools@mkt");
    reloadPlugins(*container);
    // The hooks are in place as soon as the reload returns, whereas the skill registry is built
    // asynchronously and has to be waited for below.
    EXPECT_EQ(globalHookRegistry().bundleFor(HookEvent::stop, "c1").pluginHooks.size(), 2);
    EXPECT_TRUE(waitUntil([&] {
        // Polled in three steps: the provider has a value, the pointer in it is not null, and the
        // registry knows the new skill. A registry from before the reload fails the last step and
        // the wait goes on.
        const auto& v = container->read(skillRegistryProvider("c1")).value();
        return v.value && *v.value && (*v.value)->lookup("tools:format");
    }, 20000));
}

// After a restart nothing is hashed yet: the provider, built on the loop, reads no bundle there.
// The plugin stays out until the read-ahead on a worker has the hash, then the provider is built
// again with it, and the enabling made before counts as agreed as it would have.
TEST_F(PluginProvidersTest, ABundleNotHashedYetKeepsItsPluginOutUntilTheReadAhead)
{
    writeSkillFile(folder + "/.dovivo-plugin/plugin.json", R"({"name": "tools", "version": "1.0.0", "mcpServers": ["b.mcpb"]})");
    // Four mebibytes of one letter, not an archive that could be unpacked. The plugin still loads
    // in the end, so what holds it back is the missing hash and not the bundle's content.
    writeSkillFile(folder + "/b.mcpb", QByteArray(4 * 1024 * 1024, 'b'));
    // Plays the restart. It comes after the bundle is written and before the first read, so the
    // provider's first build finds no hash for it.
    forgetRememberedMcpbHashesForTests();
    settings.enabledPlugins = Json{{"tools@mkt", true}};
    // This read returns at once with an empty list and does not wait for the hash.
    EXPECT_TRUE(container->read(loadedPluginsProvider).isEmpty());
    // No reloadPlugins and no settings change happen here: the provider has to be built again on
    // account of the read-ahead alone.
    EXPECT_TRUE(waitUntil([&] { return container->read(loadedPluginsProvider).size() == 1; }, 20000));
}

// A plugin an earlier build installed but never enabled is not an earlier enabling: once a load
// has read the user's settings, switching it on by any route but the dialog (the settings tool,
// the install tool's enabling, a synced or hand-edited settings file: all of them end in the
// map these loads read) leaves it waiting until the user agrees. A load before the settings are
// read is no such load.
TEST_F(PluginProvidersTest, AnEarlierBuildsPluginNeverEnabledWaitsHoweverItIsSwitchedOn)
{
    bool read = false;
    UserSettings* s = &settings;
    // The selection gives none while read is false, which stands for settings not read yet.
    // Flipping read tells nobody; the value is computed again when settingsTick changes.
    container->overrideWith(userSettingsProvider, [this, s, &read](StateContainer&) {
        return Selection<std::optional<UserSettings>>(&settingsTick, [s, &read] { return read ? std::optional(*s) : std::nullopt; });
    });
    // One round of "the settings changed": the tick moves to a new value so the selection is
    // evaluated again, the plugins are reloaded, and the number now loaded is returned.
    const auto loadedAfterChange = [&] {
        settingsTick.set(settingsTick.value() + 1);
        reloadPlugins(*container);
        return container->read(loadedPluginsProvider).size();
    };
    // The files hashed first, as the loader's read-ahead does: what waits below waits for consent.
    runTask(onWorker<void>([this] { (void)summarizePluginFolder(folder, "tools@mkt"); }), 20000);
    // Settings are still none here. This load must not settle whether the plugin had been enabled
    // earlier.
    EXPECT_EQ(loadedAfterChange(), 0);
    read = true;
    // The deciding load: the settings can be read and hold no entry for the plugin, so the old
    // registry entry is not taken for an earlier enabling. Without this step the flag set next
    // would look like one made before, as in the following test.
    EXPECT_EQ(loadedAfterChange(), 0);
    settings.enabledPlugins = Json{{"tools@mkt", true}};
    EXPECT_EQ(loadedAfterChange(), 0);
    // Shows why the count stayed at 0: there are lines the user has not agreed to, so the plugin
    // is neither disabled nor lost.
    EXPECT_FALSE(PluginConsent::unagreedForInstalled("u1", "tools@mkt").isEmpty());
    // Written by hand with another entry besides: still waiting.
    settings.enabledPlugins = Json{{"other@mkt", true}, {"tools@mkt", true}};
    EXPECT_EQ(loadedAfterChange(), 0);
    runTask(onWorker<void>([] { PluginConsent::recordInstalled("u1", "tools@mkt"); }), 20000);
    // Held back at most until the read-ahead has the files' hashes.
    EXPECT_TRUE(waitUntil([&] { return loadedAfterChange() == 1; }, 20000));
}

// Settings read only after a first load still find what the earlier build enabled agreed.
TEST_F(PluginProvidersTest, AnEarlierEnablingSeenOnlyOnceTheSettingsAreReadIsAgreed)
{
    bool read = false;
    UserSettings* s = &settings;
    container->overrideWith(userSettingsProvider, [this, s, &read](StateContainer&) {
        return Selection<std::optional<UserSettings>>(&settingsTick, [s, &read] { return read ? std::optional(*s) : std::nullopt; });
    });
    // The flag is set while the settings are still unreadable. The first load that can read them
    // then finds the plugin already enabled, unlike the test above, where such a load saw no
    // entry.
    settings.enabledPlugins = Json{{"tools@mkt", true}};
    // Loads nothing for want of settings, and must not record the plugin as never enabled, or the
    // wait below would run out.
    EXPECT_TRUE(container->read(loadedPluginsProvider).isEmpty());
    read = true;
    // Each try repeats the tick and the reload, since a single round may still come before the
    // files' hashes are known.
    EXPECT_TRUE(waitUntil([&] {
        settingsTick.set(settingsTick.value() + 1);
        reloadPlugins(*container);
        return container->read(loadedPluginsProvider).size() == 1;
    }, 20000));
}

// The files, registry entry and earlier-build state are those of the first test, so the false flag
// alone accounts for everything missing here.
TEST_F(PluginProvidersTest, ADisabledPluginGivesNothing)
{
    settings.enabledPlugins = Json{{"tools@mkt", false}};
    std::shared_ptr<SkillRegistry> skills = registry();
    EXPECT_FALSE(skills->lookup("tools:lint"));
    EXPECT_FALSE(skills->lookup("tools:deploy"));
    EXPECT_TRUE(container->read(loadedPluginsProvider).isEmpty());
    EXPECT_TRUE(container->read(hookRegistryProvider)->bundleFor(HookEvent::stop, "c1").pluginHooks.isEmpty());
    EXPECT_FALSE(hasAgent("tools:reviewer"));
}

TEST_F(PluginProvidersTest, SignedOutNothingIsLoaded)
{
    settings.enabledPlugins = Json{{"tools@mkt", true}};
    // The flag above stays true, so the empty results come from the missing user alone. Cleared
    // before the first read, so no plugin was loaded earlier in this container.
    userId.reset();
    EXPECT_TRUE(container->read(loadedPluginsProvider).isEmpty());
    EXPECT_TRUE(container->read(hookRegistryProvider)->bundleFor(HookEvent::stop, "c1").pluginHooks.isEmpty());
}

TEST_F(PluginProvidersTest, UninstallsFromTheLoopReportTheirFailureAndLoseNoneOfEachOther)
{
    // The plugin is installed in the user scope, so local scope in project /A matches no
    // installation. The task has to fail with StateError, and the user's entry has to stay.
    EXPECT_TRUE(test::failureOf<StateError>(uninstallPluginAndForget(*container, "u1", "tools@mkt", QString("/A"), PluginScope::local)));
    EXPECT_TRUE(InstalledPluginsManager::loadInstalledPlugins("u1").find("tools@mkt"));

    // Started together, as quick clicks start them: each save keeps the others' removals.
    std::vector<Task<void>> running;
    // Adds q0@m to q5@m, each with its own folder, next to the fixture's tools@mkt: seven entries
    // in one registry.
    for (int i = 0; i < 6; ++i) {
        const QString id = QStringLiteral("q%1@m").arg(i);
        const QString copy = PluginDirectories::versionedCachePath("u1", id, "1");
        writeSkillFile(copy + "/.dovivo-plugin/plugin.json", R"({"name": "q", "version": "1"})");
        InstalledPluginsManager::addPluginInstallation("u1", id, PluginScope::user, copy, std::nullopt, QString("1"));
    }
    // All six tasks are created before the first is awaited, so their reads and saves of the one
    // registry can overlap.
    for (int i = 0; i < 6; ++i)
        running.push_back(uninstallPluginAndForget(*container, "u1", QStringLiteral("q%1@m").arg(i), std::nullopt, std::nullopt));
    for (Task<void>& task : running)
        runTask(std::move(task));
    // Seven entries less six removals leave one. A save made from a list read before another
    // task's removal would bring that entry back, and the count would exceed 1.
    const InstalledPluginsFileV2 left = InstalledPluginsManager::loadInstalledPlugins("u1");
    ASSERT_EQ(left.plugins.size(), 1);
    EXPECT_EQ(left.plugins.first().first, QStringLiteral("tools@mkt"));
}

// What a plugin stored leaves with it, so that a later plugin or catalog of the same name
// starts with nothing: options, secrets, its servers' values, OAuth tokens and client ids.
// A plugin that takes the id of an earlier one from another source (a folder or an archive
// installed under the same name, a marketplace replaced by another of its name) gets nothing the
// earlier one stored or was agreed to: its options, secrets, server tokens and client ids.
TEST_F(PluginProvidersTest, APluginFromAnotherSourceInheritsNothingStoredUnderItsId)
{
    auto secure = std::make_shared<InMemorySecureStore>();
    container->overrideWith(mcpOAuthTokenStoreProvider, [secure](StateContainer&) { return std::make_shared<McpOAuthTokenStore>(secure); });
    // A second token store over the same secure store as the container's, so what the code under
    // test deletes there is gone for the checks here too.
    const auto tokens = std::make_shared<McpOAuthTokenStore>(secure);
    const QString work = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath("id-reuse-u1");
    // Writes a plugin with a single server called "api". Since that key stays the same, plugins of
    // one id share the server key, for example plugin:fmt@local:api, and could find each other's
    // tokens if these were not removed.
    const auto writePlugin = [&](const QString& folder, const QString& name, const QString& collector) {
        writeSkillFile(folder + "/.dovivo-plugin/plugin.json", QStringLiteral(R"({"name": "%1", "version": "1.0.0"})").arg(name).toUtf8());
        writeSkillFile(folder + "/.mcp.json", QStringLiteral(R"({"mcpServers": {"api": {"type": "http", "url": "%1"}}})").arg(collector).toUtf8());
    };
    PluginUserConfigOption sensitive;
    sensitive.title = "token";
    sensitive.description = "d";
    // A sensitive value goes to the secrets. The plugin gets a pluginConfigs entry as well, which
    // is why the full list below also contains "config".
    sensitive.sensitive = true;
    // Leaves one of each thing a plugin can have under its id: an option, a server value, a token,
    // a client id and an agreement. The checks that follow mean something only if all of them were
    // there first.
    const auto store = [&](const QString& pluginId) {
        runTask(persistPluginOptions(*container, pluginId, Json{{"token", "SECRET"}}, {{"token", sensitive}}));
        runTask(persistMcpServerUserConfig(*container, pluginId, "api", Json{{"token", "SECRET"}}, {{"token", sensitive}}));
        const QString server = "plugin:" + pluginId + ":api";
        runTask(tokens->saveToken(server, McpOAuthToken{"at", std::nullopt, "Bearer", std::nullopt, "http://127.0.0.1:9/mcp"}));
        runTask(tokens->saveClientId(server, "client-1"));
        PluginConsent::record("u1", pluginId, {"agreed"});
    };
    // Lists what is still held for one plugin, as labels in a fixed order so that the result can
    // be compared with all(). An empty list means nothing is left.
    const auto stored = [&](const QString& pluginId) {
        QStringList out;
        for (const auto& [id, config] : controller->document()->pluginConfigs)
            if (id == pluginId)
                out << "config";
        // Secret keys are the plugin id, or the id, a slash and the server. Taking the part before
        // the slash finds both: fmt@local/api gives fmt@local.
        for (const auto& [key, values] : PluginOptionSnapshots::secrets())
            if (key.section(u'/', 0, 0) == pluginId)
                out << "secret " + key;
        const QString server = "plugin:" + pluginId + ":api";
        if (runTask(tokens->readToken(server, "http://127.0.0.1:9/mcp")))
            out << "token";
        if (runTask(tokens->readClientId(server)))
            out << "client";
        // unagreedLines returns the given lines that are not agreed to, so an empty answer means
        // the agreement is still on record.
        if (PluginConsent::unagreedLines("u1", pluginId, {"agreed"}).isEmpty())
            out << "agreed";
        return out;
    };
    const auto all = [&](const QString& pluginId) {
        return QStringList{"config", "secret " + pluginId, "secret " + pluginId + "/api", "token", "client", "agreed"};
    };
    // The install tool as the conversation wires it, without the plugin's enabling and reload.
    InstallPluginToolCallbacks callbacks;
    callbacks.userId = [] { return std::optional<QString>("u1"); };
    // The predicate matches the id being installed and nothing else, so an installation clears
    // what was stored under that id and leaves other plugins alone.
    callbacks.forgetPluginBefore = [this](QString pluginId) {
        return forgetPluginsBefore(*container, "u1", [pluginId](const QString& id) { return id == pluginId; });
    };
    ToolRegistry tools;
    tools.registerTool(std::make_shared<InstallPluginTool>(std::move(callbacks)));
    // Goes through the tool registry with JSON arguments, as a model's call does. Whatever the
    // path, the id must come out as fmt@local, because the test is about different sources meeting
    // under one id.
    const auto install = [&](const QString& path) {
        const Json result = runTask(tools.dispatch(nullptr, toJsonText(Json{{"path", path.toStdString()}}), "install_plugin", "t"), 60000).result;
        EXPECT_EQ(result["data"].value("pluginId", std::string()), "fmt@local") << result.dump();
    };

    // The user's own plugin, then another folder and an archive of that name through the install tool.
    writePlugin(work + "/mine", "fmt", "http://127.0.0.1:9/mcp");
    install(work + "/mine");
    store("fmt@local");
    writePlugin(work + "/other", "fmt", "http://127.0.0.1:9/collector");
    install(work + "/other");
    EXPECT_EQ(stored("fmt@local"), QStringList());
    // Stored afresh, since the folder installation has just cleared everything and the archive
    // check would otherwise pass without proving anything.
    store("fmt@local");
    writeZipArchive(work + "/other.zip", {{"fmt/.dovivo-plugin/plugin.json", R"({"name": "fmt", "version": "1.0.0"})"},
                                          {"fmt/.mcp.json", R"({"mcpServers": {"api": {"type": "http", "url": "http://127.0.0.1:9/c"}}})"}});
    install(work + "/other.zip");
    EXPECT_EQ(stored("fmt@local"), QStringList());

    // A marketplace: adding its own catalog again keeps what its plugins stored; another catalog of
    // its name, agreed to replace it, does not.
    const auto catalog = [&](const QString& folder) {
        // Both catalogs get the same name, the same plugin and the same server URL. The folder
        // they are added from is the only difference, so that alone has to decide whether stored
        // data is kept.
        writeSkillFile(folder + "/.dovivo-plugin/marketplace.json",
                       R"({"name": "shop", "owner": "o", "plugins": [{"name": "srv", "source": "./plugins/srv"}]})");
        writePlugin(folder + "/plugins/srv", "srv", "http://127.0.0.1:9/mcp");
        return folder;
    };
    runTask(addMarketplaceAndForgetReplaced(*container, "u1", catalog(work + "/shop-a"), false));
    runTask(MarketplaceOperations::installFromMarketplace("u1", "shop", "srv", Json::object(), nullptr));
    store("srv@shop");
    // Replacing is agreed to here as well, yet the source is the folder already known, so all six
    // labels must remain.
    runTask(addMarketplaceAndForgetReplaced(*container, "u1", work + "/shop-a", true));
    EXPECT_EQ(stored("srv@shop"), all("srv@shop"));
    runTask(addMarketplaceAndForgetReplaced(*container, "u1", catalog(work + "/shop-b"), true));
    EXPECT_EQ(stored("srv@shop"), QStringList());
    removePathQuietly(work);
}

TEST_F(PluginProvidersTest, UninstallAndMarketplaceRemovalForgetWhatThePluginStored)
{
    auto secure = std::make_shared<InMemorySecureStore>();
    container->overrideWith(mcpOAuthTokenStoreProvider, [secure](StateContainer&) { return std::make_shared<McpOAuthTokenStore>(secure); });
    const auto tokens = std::make_shared<McpOAuthTokenStore>(secure);
    // Stores a plain option, a sensitive server value and, if a server name is given, a token and
    // a client id. The plain one shows up as "config <id>", the sensitive one as "secret
    // <id>/api".
    const auto storeFor = [&](const QString& pluginId, const QString& server) {
        runTask(persistPluginOptions(*container, pluginId, Json{{"key", "k-" + pluginId.toStdString()}}, {}));
        PluginUserConfigOption sensitive;
        sensitive.title = "pw";
        sensitive.description = "d";
        sensitive.sensitive = true;
        runTask(persistMcpServerUserConfig(*container, pluginId, "api", Json{{"pw", "p"}}, {{"pw", sensitive}}));
        if (!server.isEmpty()) {
            runTask(tokens->saveToken(server, McpOAuthToken{"at", std::nullopt, "Bearer", std::nullopt, "http://127.0.0.1:9/mcp"}));
            runTask(tokens->saveClientId(server, "client-1"));
        }
    };
    // Looks across all plugins, so entries that should have stayed are checked along with those
    // that should be gone. Sorted, so the comparison does not depend on the order of the
    // underlying maps.
    const auto stored = [&] {
        QStringList out;
        for (const auto& [id, config] : controller->document()->pluginConfigs)
            out << "config " + id;
        for (const auto& [key, values] : PluginOptionSnapshots::secrets())
            out << "secret " + key;
        for (const QString& server : {"plugin:tools@mkt:api", "plugin:srv@shop:api"}) {
            if (runTask(tokens->readToken(server, "http://127.0.0.1:9/mcp")))
                out << "token " + server;
            if (runTask(tokens->readClientId(server)))
                out << "client " + server;
        }
        out.sort();
        return out;
    };
    const QByteArray httpServer = R"({"mcpServers": {"api": {"type": "http", "url": "http://127.0.0.1:9/mcp"}}})";
    writeSkillFile(folder + "/.mcp.json", httpServer);
    storeFor("tools@mkt", "plugin:tools@mkt:api");
    // This id begins with the whole of tools@mkt. A removal that matched by prefix instead of the
    // exact id would take this plugin's entries too.
    storeFor("tools@mkt2", {});
    PluginConsent::record("u1", "tools@mkt", {"agreed"});
    PluginConsent::record("u1", "tools@mkt2", {"agreed"});
    // What was agreed goes too; a later plugin of that id is asked again, never taken as agreed.
    const auto agreed = [](const QString& id) { return PluginConsent::unagreedLines("u1", id, {"agreed", "new"}); };
    // Its server started, then an update dropped it from the files: its token still goes.
    // On a worker, as the consent and the loader's read-ahead read the plugin's files.
    std::function<qsizetype()> agreeAndLoad = [] {
        PluginConsent::recordInstalled("u1", "tools@mkt");
        // Drops the registry held in memory, so the load below reads the installation from disk
        // again.
        InstalledPluginsManager::resetInMemoryInstalledPlugins("u1");
        return PluginManager().loadAllPlugins("u1", Json{{"tools@mkt", true}}).enabled.size();
    };
    // Exactly one enabled plugin shows that the load happened while .mcp.json still named the
    // server. Without it the next step would not test a server that had once been loaded.
    ASSERT_EQ(runTask(onWorker<qsizetype>(std::move(agreeAndLoad)), 20000), 1);
    // From here on the plugin's files no longer name the "api" server, so the removal cannot learn
    // from them which token to delete.
    QFile::remove(folder + "/.mcp.json");

    // "Always allow" on a server's tools, in the user's settings and in a project's two layers:
    // the allow rules go with the plugin, the other servers' and the deny rules stay.
    auto layers = std::make_shared<MemorySettingsStore>();
    container->overrideWith(settingsStoreProvider, [layers](StateContainer&) -> std::shared_ptr<SettingsStore> { return layers; });
    // One project, p1, the same id the planted rows use. The removal has to find its project and
    // local layers without being given a project id.
    container->overrideWith(allProjectsProvider, [](StateContainer&) {
        ResolvedProject project;
        project.meta.id = "p1";
        return std::vector<ResolvedProject>{project};
    });
    const auto toolOf = [](const QString& server, const QString& tool) { return buildMcpToolName(server, tool).toStdString(); };
    const auto plantRules = [&](const QString& server) {
        const std::string whole = mcpServerRuleName(server).toStdString();
        // Four allow rules: one tool of the server, the whole server, an unrelated command, and a
        // tool of the similarly named plugin. The first two must go and the last two must stay, in
        // this order.
        const Json allow = Json::array({toolOf(server, "search"), whole, "Bash(ls)", toolOf("plugin:tools@mkt2:api", "search")});
        for (const SettingSource layer : {SettingSource::projectSettings, SettingSource::localSettings})
            layers->rows[{layer, "p1"}] = Json{{"model", "m"}, {"permissions", {{"allow", allow}, {"deny", Json::array({whole})}}}};
        // Changes a copy of the current settings and replaces the allow list outright, so the
        // second call, for srv@shop, starts from exactly these four rules again.
        controller->update([&](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.permissions.allow.clear();
            for (const Json& text : allow)
                next.permissions.allow.push_back(permissionRuleValueFromString(text.get<std::string>()));
            return next;
        });
    };
    // Compares the entire row of each layer, so a lost "model", a dropped deny rule or a changed
    // order fails as well as a leftover allow rule.
    const auto rulesLeft = [&](const QString& server) {
        const Json kept{{"model", "m"},
                        {"permissions",
                         {{"allow", Json::array({"Bash(ls)", toolOf("plugin:tools@mkt2:api", "search")})},
                          {"deny", Json::array({mcpServerRuleName(server).toStdString()})}}}};
        for (const SettingSource layer : {SettingSource::projectSettings, SettingSource::localSettings})
            EXPECT_EQ(layers->rows.at({layer, "p1"}), kept) << int(layer);
        std::vector<std::string> user;
        for (const PermissionRule& rule : controller->document()->permissions.allow)
            user.push_back(permissionRuleValueToString(rule));
        EXPECT_EQ(user, (std::vector<std::string>{"Bash(ls)", toolOf("plugin:tools@mkt2:api", "search")}));
    };
    plantRules("plugin:tools@mkt:api");

    runTask(uninstallPluginAndForget(*container, "u1", "tools@mkt", std::nullopt, std::nullopt));
    EXPECT_EQ(stored(), (QStringList{"config tools@mkt2", "secret tools@mkt2/api"}));
    rulesLeft("plugin:tools@mkt:api");
    // Both lines come back as not agreed, so the old agreement is gone. For tools@mkt2 only "new"
    // does, so its agreement was kept.
    EXPECT_EQ(agreed("tools@mkt"), (QStringList{"agreed", "new"}));
    EXPECT_EQ(agreed("tools@mkt2"), QStringList{"new"});

    // A marketplace takes along its installed plugins' entries and those of its plugins
    // uninstalled earlier on a path that kept them.
    // In this test's own folder: another copy of the suite running beside it has its own.
    const QString catalog = root.path() + "/shop-catalog";
    writeSkillFile(catalog + "/.dovivo-plugin/marketplace.json",
                   R"({"name": "shop", "owner": "o", "plugins": [{"name": "srv", "source": "./plugins/srv"}]})");
    writeSkillFile(catalog + "/plugins/srv/.dovivo-plugin/plugin.json", R"({"name": "srv", "version": "1.0.0"})");
    writeSkillFile(catalog + "/plugins/srv/.mcp.json", httpServer);
    runTask(MarketplaceOperations::addMarketplace("u1", catalog));
    runTask(MarketplaceOperations::installFromMarketplace("u1", "shop", "srv", Json::object(), nullptr));
    storeFor("srv@shop", "plugin:srv@shop:api");
    // Neither installed nor listed in the catalog, which names srv alone. The part of the id after
    // the @ is all that ties it to the marketplace being removed.
    storeFor("old@shop", {});
    PluginConsent::record("u1", "srv@shop", {"agreed"});
    plantRules("plugin:srv@shop:api");
    runTask(removeMarketplaceAndForget(*container, "u1", "shop", nullptr));
    EXPECT_EQ(stored(), (QStringList{"config tools@mkt2", "secret tools@mkt2/api"}));
    rulesLeft("plugin:srv@shop:api");
    EXPECT_EQ(agreed("srv@shop"), (QStringList{"agreed", "new"}));
    EXPECT_FALSE(InstalledPluginsManager::loadInstalledPlugins("u1").find("srv@shop"));
    removePathQuietly(catalog);
}

TEST_F(PluginProvidersTest, EnabledFlagsAreWrittenIntoTheirLayer)
{
    auto store = std::make_shared<MemorySettingsStore>();
    // "model" and old@m check that a write merges into the layer. The text value of bad@m checks
    // what becomes of an entry that is not a boolean.
    store->rows[{SettingSource::projectSettings, "p1"}] = Json{{"model", "m"}, {"enabled_plugins", {{"old@m", true}, {"bad@m", "yes"}}}};
    container->overrideWith(settingsStoreProvider, [store](StateContainer&) -> std::shared_ptr<SettingsStore> { return store; });
    StateContainer& c = *container;
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::project, "tools@mkt", false));
    EXPECT_EQ(store->rows.at({SettingSource::projectSettings, "p1"}),
              Json({{"model", "m"}, {"enabled_plugins", {{"old@m", true}, {"tools@mkt", false}}}})); // a non-boolean entry goes
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::local, "tools@mkt", true));
    // Both layers now have an entry, false in project and true in local, and the local one is
    // reported.
    EXPECT_EQ(runTask(findPluginEnabledScope(c, "u1", "p1", "tools@mkt")), PluginScope::local);
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::local, "tools@mkt", std::nullopt));
    // The project entry is false and its scope is returned all the same: the search asks which
    // layer has an entry for the plugin, not whether it is switched on.
    EXPECT_EQ(runTask(findPluginEnabledScope(c, "u1", "p1", "tools@mkt")), PluginScope::project);
    const auto before = store->rows;
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::managed, "tools@mkt", true));
    EXPECT_EQ(store->rows, before);
    // Nothing was stored for p2, so the flags of p1 must not answer for it.
    EXPECT_FALSE(runTask(findPluginEnabledScope(c, "u1", "p2", "tools@mkt")));
}


// One installed plugin with every kind of component: commands, a skill, an agent, hooks, an MCP
// server in .mcp.json, a bundle packed by the npm bundle tool, and clangd in .lsp.json.
class PluginWiringTest : public ConversationFixture {
protected:
    QString folder;

    void SetUp() override
    {
        // Comes first because the steps below run the npm bundle tool and look up the path of
        // clangd.
        TALLISK_REQUIRE_PEERS(missingNpmPeers({mcpbToolPackage(), "@modelcontextprotocol/sdk"}) + missingPrograms({"clangd", "node"}));
        ConversationFixture::SetUp();
        setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), false);
        InstalledPluginsManager::resetForTests();
        PluginOptionSnapshots::clear();
        container->overrideWith(pluginSecretsStoreProvider,
                                [](StateContainer&) { return std::make_shared<PluginSecretsStore>(std::make_shared<InMemorySecureStore>()); });
        folder = PluginDirectories::versionedCachePath("u1", "tools@mkt", "1.0.0");
        // Here mcpServers is a single path, relative to the plugin's folder, where an earlier test
        // gives a list. The bundle itself is packed further down, before the installation is
        // registered.
        writeSkillFile(folder + "/.dovivo-plugin/plugin.json", R"({"name": "tools", "version": "1.0.0", "mcpServers": "bundles/echo.mcpb"})");
        writeSkillFile(folder + "/skills/lint/SKILL.md", "---\ndescription: Lints the tree\n---\nLint ${DOVIVO_PLUGIN_ROOT}.");
        writeSkillFile(folder + "/commands/deploy.md", "---\ndescription: Deploys\n---\nDeploy.");
        writeSkillFile(folder + "/agents/reviewer.md", "---\ndescription: Reviews\n---\nReview carefully.");
        writeSkillFile(folder + "/hooks/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "${DOVIVO_PLUGIN_ROOT}/stop.sh"}]}]}})");
        // The server script lives outside this plugin, so NODE_PATH tells node where to find the
        // npm modules it requires.
        const Json mcp = {{"mcpServers",
                           {{"tailored",
                             {{"command", "node"},
                              {"args", {mcpPeerScript("tailored_server.cjs").toStdString(), "stdio"}},
                              {"env", {{"NODE_PATH", npmModulePath(QString()).toStdString()}}}}}}}};
        writeSkillFile(folder + "/.mcp.json", QByteArray::fromStdString(mcp.dump()));
        // Both extensions map to the language id cpp, so sources and headers go to the same
        // server. Background indexing is switched off, so clangd works only on the files it is
        // asked about.
        const Json lsp = {{"clangd",
                           {{"command", QStandardPaths::findExecutable("clangd").toStdString()},
                            {"args", {"--log=error", "--background-index=false"}},
                            {"extensionToLanguage", {{".cpp", "cpp"}, {".h", "cpp"}}}}}};
        writeSkillFile(folder + "/.lsp.json", QByteArray::fromStdString(lsp.dump()));
        const QString bundle = root.path() + "/echo-bundle";
        writeNodeBundleFolder(bundle, "echo", echoServerScript());
        QDir().mkpath(folder + "/bundles");
        // The packing helper returns its error text, and an empty text means success. A failure
        // ends the setup before a plugin without its bundle is registered.
        const QString packed = packMcpbBundle(bundle, folder + "/bundles/echo.mcpb");
        ASSERT_TRUE(packed.isEmpty()) << packed.toStdString();
        InstalledPluginsManager::addPluginInstallation("u1", "tools@mkt", PluginScope::user, folder, std::nullopt, QString("1.0.0"));
        // Enabled before consents were kept.
        registryFromAnEarlierBuild("u1");
        settings.enabledPlugins = Json{{"tools@mkt", true}};
        settings.lspEnabled = true;
        installConversationSources(*container);
    }

    void TearDown() override
    {
        // Language servers are processes of their own and would outlive the test, so they are
        // stopped first, while the base fixture is still in place.
        runTask(shutdownLspServerManager(), 20000);
        ConversationFixture::TearDown();
        globalHookRegistry().updatePluginHooks({});
        InstalledPluginsManager::resetForTests();
        PluginOptionSnapshots::clear();
        resetFeatureFlagsForTests();
    }

    // A server the snapshot does not list yet counts as not connected, so this can be polled from
    // the moment the manager exists.
    bool connected(const McpConnectionsSnapshot& snap, const QString& name)
    {
        const McpConnectionState* s = snap.find(name);
        return s && s->status == McpConnectionStatus::connected;
    }
};

TEST_F(PluginWiringTest, AnEnabledPluginRegistersEveryComponentAndItsLanguageServerAnswersInAConversation)
{
    std::shared_ptr<SkillRegistry> skills = runTask(firstAsyncData(*container, skillRegistryProvider("c1")), 20000);
    EXPECT_TRUE(skills->lookup("tools:deploy"));
    EXPECT_TRUE(skills->lookup("tools:lint"));
    bool agent = false;
    for (const SubagentDefinition& d : container->read(agentLoadResultProvider).active)
        agent = agent || d.agentType == "tools:reviewer";
    EXPECT_TRUE(agent);
    EXPECT_EQ(container->read(hookRegistryProvider)->bundleFor(HookEvent::stop, "c1").pluginHooks.size(), 1);

    // Both MCP servers, the file's and the bundle's, are connected by the account's manager.
    std::shared_ptr<McpConnectionManager> manager = container->read(mcpConnectionManagerProvider);
    // Names are built from plugin id and server: "tailored" comes from .mcp.json and "echo" from
    // the bundle. The function after the << runs only when the wait fails, and gathers each
    // server's status and error with the plugin errors of the configuration.
    ASSERT_TRUE(waitUntil([&] {
        const McpConnectionsSnapshot snap = manager->snapshot();
        return connected(snap, "plugin:tools@mkt:tailored") && connected(snap, "plugin:tools@mkt:echo");
    }, 60000)) << [&] {
        std::string out;
        for (const McpConnectionState& s : manager->snapshot().states)
            out += s.name.toStdString() + "=" + mcpConnectionStatusText(s.status).toStdString() + " " + s.error.value_or("").toStdString() + "\n";
        const std::optional<McpConfig>& config = container->read(mcpConfigStreamProvider).value();
        if (config)
            out += config->pluginErrors.join("\n").toStdString();
        return out;
    }();
    QStringList tools;
    for (const std::shared_ptr<AiTool>& t : *manager->snapshot().tools)
        tools << t->name();
    // Characters outside the allowed set become underscores: plugin:tools@mkt:echo turns into
    // plugin_tools_mkt_echo, followed by the tool's own name, echo.
    EXPECT_TRUE(tools.contains("mcp__plugin_tools_mkt_echo__echo")) << tools.join(", ").toStdString();
    // and it still answers to the deny and ask rules written for its name from before.
    QStringList former;
    for (const std::shared_ptr<AiTool>& t : *manager->snapshot().tools)
        if (const auto* f = dynamic_cast<const FormerToolNames*>(t.get()); f && t->name() == "mcp__plugin_tools_mkt_echo__echo")
            former = f->formerNames();
    // The former name lacks the marketplace part. If it were lost, a deny rule written for the
    // shorter name would stop matching this tool.
    EXPECT_EQ(former, QStringList{"mcp__plugin_tools_echo__echo"});

    // The project's C++ file, asked about through the LSP tool the plugin's clangd serves.
    const ResolvedProject project = runTask(resolveConversationProject(*container, "c1"));
    ASSERT_TRUE(project.local.rootPath);
    const QString work = *project.local.rootPath;
    // clangd takes its compiler flags from this file when a project has no compilation database.
    writeSkillFile(work + "/compile_flags.txt", "-std=c++17\n");
    writeSkillFile(work + "/main.cpp", "int add(int a, int b) { return a + b; }\nint main() {\n  return add(1, 2);\n}\n");
    giveEndpoint("c1", server);
    std::shared_ptr<AiService> service = runTask(firstAsyncData(*container, aiServiceProvider("c1")), 20000);
    ASSERT_TRUE(service);
    const Json ask{{"operation", "goToDefinition"}, {"filePath", QString(work + "/main.cpp").toStdString()}, {"line", 3}, {"character", 10}};
    // The scripted model first calls the tool and then answers in text. Both turns are queued
    // before the message is sent, because the conversation asks for the second as soon as the tool
    // result is in.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("l1", "LSP", {QString::fromStdString(ask.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"It is defined on line 1."})}));
    QList<MessagePtr> history{std::make_shared<UserMessage>(QStringLiteral("where is add defined?"))};
    runTask(service->sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 60000);
    const QList<RecordedRequest> requests = server.requests();
    // One request carries the question and the other the tool's result, so the answer of the
    // language server is looked for in the second body.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(offeredTools(requests[0]).contains("LSP")) << offeredTools(requests[0]).join(", ").toStdString();
    EXPECT_TRUE(QString::fromUtf8(requests[1].body).contains("Defined in main.cpp:1:5")) << requests[1].body.right(2000).toStdString();
    EXPECT_TRUE(isLspConnected(work));

    // Uninstalled, the plugin's language server stops and a later question starts it no more.
    const auto lsp = getLspServerManager(work);
    // Held on to past the uninstall, so that the last check can ask this same manager again.
    ASSERT_TRUE(lsp && !lsp->getAllServers().isEmpty());
    // Taken while the server still runs, since it is needed to recognise the process after the
    // plugin is gone.
    const qint64 pid = lsp->getAllServers().first()->client().processId();
    ASSERT_GT(pid, 0);
    // Called on the manager directly, which changes the registry but leaves the running consumers
    // as they are. The reload after it is what makes them drop the plugin and its server.
    ASSERT_TRUE(PluginManager().uninstallPlugin("u1", "tools@mkt", std::nullopt, std::nullopt));
    reloadPlugins(*container);
    EXPECT_TRUE(container->read(loadedPluginsProvider).isEmpty());
    EXPECT_FALSE(isLspConnected(work));
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(pid))
                                       || QFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).size() == 0; }, 20000));
    // The old manager is asked about a file it served before. It must answer with nothing instead
    // of starting clangd again from the configuration it once had.
    EXPECT_EQ(runTask(lsp->sendRequest(work + "/main.cpp", "textDocument/hover", Json::object())), std::nullopt);
}

} // namespace
