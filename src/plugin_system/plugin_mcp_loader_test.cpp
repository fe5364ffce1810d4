#include "plugin_system/plugin_mcp_loader.h"

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_options_storage.h"
#include "tests/support/async_test.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class PluginMcpLoaderTest : public ::testing::Test {
protected:
    TempAppRoot root;
    QString folder;

    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        PluginOptionSnapshots::clear();
        folder = root.path() + "/plugins/tools";
    }
    void TearDown() override { PluginOptionSnapshots::clear(); }

    LoadedPlugin plugin(const Json& manifest, bool enabled = true)
    {
        LoadedPlugin p;
        p.name = QString::fromStdString(manifest.value("name", std::string("tools")));
        p.manifest = PluginManifest::fromJson(manifest);
        p.path = folder;
        p.source = p.repository = p.name + "@mkt";
        p.enabled = enabled;
        return p;
    }
    PluginMcpServers extract(const QList<LoadedPlugin>& plugins) { return runTask(extractMcpServersFromPlugins(plugins, "u1"), 20000); }
};

TEST_F(PluginMcpLoaderTest, ServersComeFromTheFileTheManifestAndItsListsInOrder)
{
    writeSkillFile(folder + "/.mcp.json", R"({"mcpServers": {"db": {"command": "file-db"}, "web": {"type": "http", "url": "https://a/mcp",
        "timeoutMs": 5000, "headers": {"X-Root": "${DOVIVO_PLUGIN_ROOT}"}}, "bad": {"type": "carrier-pigeon"}, "num": 3}})");
    writeSkillFile(folder + "/servers.json", R"({"fromfile": {"command": "f"}})");
    const LoadedPlugin p = plugin({{"name", "tools"},
                                   {"mcpServers", Json::array({"servers.json", {{"db", {{"command", "manifest-db"}}}}, 7})}});
    const PluginMcpServers out = extract({p, plugin({{"name", "off"}, {"mcpServers", {{"x", {{"command", "x"}}}}}}, false)});
    EXPECT_TRUE(out.errors.isEmpty());
    EXPECT_EQ(out.servers.names(), (QStringList{"plugin:tools:db", "plugin:tools:web", "plugin:tools:fromfile"}));
    EXPECT_EQ(out.servers.find("plugin:tools:db")->command, "manifest-db");
    const McpServerConfig* web = out.servers.find("plugin:tools:web");
    EXPECT_FALSE(web->timeoutMs) << "a plugin server runs with the client's own timeout";
    EXPECT_EQ(web->headers, (McpStringMap{{"X-Root", folder}}));
    EXPECT_TRUE(web->env.empty());
    EXPECT_EQ(web->scope, ConfigScope::dynamic);
}

TEST_F(PluginMcpLoaderTest, PlaceholdersAndOptionsAreFilledPerServer)
{
    const QString windowsPath = "C:\\Users\\a\\plugins\\p";
    const Json manifest = {{"name", "tools"},
                           {"userConfig", {{"token", {{"type", "string"}, {"title", "Token"}, {"description", "D"}}},
                                           {"region", {{"type", "string"}, {"title", "Region"}, {"description", "D"}}}}},
                           {"channels", Json::array({{{"server", "chat"}, {"userConfig", {{"region", {{"type", "string"}, {"title", "R"}, {"description", "D"}}}}}}})},
                           {"mcpServers",
                            {{"run", {{"command", "node"}, {"args", {"${DOVIVO_PLUGIN_ROOT}/server.js", "${DOVIVO_PLUGIN_DATA}"}},
                                      {"env", {{"REGION", "${user_config.region}"}}}}},
                             {"chat", {{"command", "chat"}, {"env", {{"REGION", "${user_config.region}"}}}}},
                             {"secret", {{"command", "s"}, {"env", {{"TOKEN", "${user_config.token}"}}}}}}}};
    LoadedPlugin p = plugin(manifest);
    p.path = windowsPath;
    QHash<QString, PluginConfig> configs;
    PluginConfig config;
    config.options = Json{{"region", "eu"}};
    config.mcpServers = Json{{"chat", {{"region", "us"}}}};
    configs.insert("tools@mkt", config);
    PluginOptionSnapshots::setConfigs(configs);

    const PluginMcpServers out = extract({p});
    const McpServerConfig* run = out.servers.find("plugin:tools:run");
    ASSERT_TRUE(run);
    const QString data = PluginDirectories::pluginDataDirPath("u1", "tools@mkt");
    EXPECT_EQ(run->args, (QStringList{"C:/Users/a/plugins/p/server.js", QString(data).replace(u'\\', u'/')}));
    EXPECT_EQ(run->env, (McpStringMap{{"DOVIVO_PLUGIN_ROOT", windowsPath}, {"DOVIVO_PLUGIN_DATA", data}, {"REGION", "eu"}}));
    EXPECT_EQ(out.servers.find("plugin:tools:chat")->env.back(), (std::pair<QString, QString>{"REGION", "us"})) << "the channel's value wins";
    // The one server whose option has no value is left out with one error; the others stay.
    EXPECT_FALSE(out.servers.find("plugin:tools:secret"));
    ASSERT_EQ(out.errors.size(), 1);
    EXPECT_EQ(out.errors[0].plugin, "tools");
    EXPECT_EQ(pluginErrorMessage(out.errors[0]), "Bad state: Missing required user configuration value: token");

    // Without declared options a placeholder stays as written, and nothing is reported.
    const PluginMcpServers plain = extract({plugin({{"name", "tools"}, {"mcpServers", {{"s", {{"command", "${user_config.token}"}}}}}})});
    EXPECT_TRUE(plain.errors.isEmpty());
    EXPECT_EQ(plain.servers.find("plugin:tools:s")->command, "${user_config.token}");
}

} // namespace
