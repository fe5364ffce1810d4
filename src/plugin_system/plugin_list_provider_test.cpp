#include "plugin_system/plugin_list_provider.h"

#include "app/state/ai_providers.h"
#include "app/state/hook_providers.h"
#include "app/state/skill_registry_providers.h"
#include "platform/in_memory_secure_store.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_options_storage.h"
#include "skills/skill_registry.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/skill_test_files.h"
#include "utils/hooks/hook_registry.h"
#include "utils/settings/settings_store.h"

#include <map>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The project and local layers of one project, kept in memory.
class MemorySettingsStore : public SettingsStore {
public:
    std::map<std::pair<SettingSource, QString>, Json> rows;
    Task<std::optional<Json>> load(SettingSource source, QString projectId, QString) override
    {
        const auto it = rows.find({source, projectId});
        co_return it == rows.end() ? std::optional<Json>() : std::optional<Json>(it->second);
    }
    Task<void> save(SettingSource source, Json settings, QString projectId, QString) override
    {
        rows[{source, projectId}] = settings;
        co_return;
    }
};

// A plugin as an installation leaves it: a cached folder and a registry entry for u1.
class PluginProvidersTest : public ConversationFixture {
protected:
    QString folder;

    void SetUp() override
    {
        ConversationFixture::SetUp();
        InstalledPluginsManager::resetForTests();
        PluginOptionSnapshots::clear();
        container->overrideWith(pluginSecretsStoreProvider,
                                [](StateContainer&) { return std::make_shared<PluginSecretsStore>(std::make_shared<InMemorySecureStore>()); });
        folder = PluginDirectories::versionedCachePath("u1", "tools@mkt", "1.0.0");
        writeSkillFile(folder + "/.dovivo-plugin/plugin.json", R"({"name": "tools", "version": "1.0.0"})");
        writeSkillFile(folder + "/skills/lint/SKILL.md", "---\ndescription: Lints the tree\n---\nLint ${DOVIVO_PLUGIN_ROOT}.");
        writeSkillFile(folder + "/commands/deploy.md", "---\ndescription: Deploys\n---\nDeploy.");
        writeSkillFile(folder + "/agents/reviewer.md", "---\ndescription: Reviews\n---\nReview carefully.");
        writeSkillFile(folder + "/hooks/hooks.json",
                       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "${DOVIVO_PLUGIN_ROOT}/stop.sh"}]}]}})");
        InstalledPluginsManager::addPluginInstallation("u1", "tools@mkt", PluginScope::user, folder, std::nullopt, QString("1.0.0"));
    }

    void TearDown() override
    {
        ConversationFixture::TearDown();
        globalHookRegistry().updatePluginHooks({});
        InstalledPluginsManager::resetForTests();
    }

    std::shared_ptr<SkillRegistry> registry(const QString& conversation = "c1")
    {
        return runTask(firstAsyncData(*container, skillRegistryProvider(conversation)), 20000);
    }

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
    EXPECT_EQ(static_cast<const CommandHookConfig&>(*stop[0]).command, folder + "/stop.sh");
    EXPECT_TRUE(hasAgent("tools:reviewer"));

    // A skill and a hook added on disk show once plugins are reloaded.
    writeSkillFile(folder + "/skills/format/SKILL.md", "---\ndescription: Formats\n---\nFormat.");
    writeSkillFile(folder + "/hooks/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "a"}, {"type": "command", "command": "b"}]}]}})");
    reloadPlugins(*container);
    EXPECT_EQ(globalHookRegistry().bundleFor(HookEvent::stop, "c1").pluginHooks.size(), 2);
    EXPECT_TRUE(waitUntil([&] {
        const auto& v = container->read(skillRegistryProvider("c1")).value();
        return v.value && *v.value && (*v.value)->lookup("tools:format");
    }, 20000));
}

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
    userId.reset();
    EXPECT_TRUE(container->read(loadedPluginsProvider).isEmpty());
    EXPECT_TRUE(container->read(hookRegistryProvider)->bundleFor(HookEvent::stop, "c1").pluginHooks.isEmpty());
}

TEST_F(PluginProvidersTest, EnabledFlagsAreWrittenIntoTheirLayer)
{
    auto store = std::make_shared<MemorySettingsStore>();
    store->rows[{SettingSource::projectSettings, "p1"}] = Json{{"model", "m"}, {"enabled_plugins", {{"old@m", true}, {"bad@m", "yes"}}}};
    container->overrideWith(settingsStoreProvider, [store](StateContainer&) -> std::shared_ptr<SettingsStore> { return store; });
    StateContainer& c = *container;
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::project, "tools@mkt", false));
    EXPECT_EQ(store->rows.at({SettingSource::projectSettings, "p1"}),
              Json({{"model", "m"}, {"enabled_plugins", {{"old@m", true}, {"tools@mkt", false}}}})); // a non-boolean entry goes
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::local, "tools@mkt", true));
    EXPECT_EQ(runTask(findPluginEnabledScope(c, "u1", "p1", "tools@mkt")), PluginScope::local);
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::local, "tools@mkt", std::nullopt));
    EXPECT_EQ(runTask(findPluginEnabledScope(c, "u1", "p1", "tools@mkt")), PluginScope::project);
    const auto before = store->rows;
    runTask(writePluginEnabled(c, "u1", "p1", PluginScope::managed, "tools@mkt", true));
    EXPECT_EQ(store->rows, before);
    EXPECT_FALSE(runTask(findPluginEnabledScope(c, "u1", "p2", "tools@mkt")));
}

} // namespace
