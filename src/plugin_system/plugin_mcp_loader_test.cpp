/*
 * Runs the loader end to end against a temporary application root. The tests build a LoadedPlugin
 * from a JSON manifest, write the files it refers to where the case needs them, drive the
 * coroutine to its end with runTask and compare names, order, resolved fields and errors. Stored
 * option values are cleared before and after each test because they outlive a single fixture.
 */
#include "plugin_system/plugin_mcp_loader.h"

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/mcp/mcp_tool_names.h"
#include "tests/support/async_test.h"
#include "tests/support/mcpb_bundle.h"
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
        // Cleared here as well as in TearDown, so values left by a test outside this fixture
        // cannot fill a placeholder.
        PluginOptionSnapshots::clear();
        folder = root.path() + "/plugins/tools";
    }
    void TearDown() override { PluginOptionSnapshots::clear(); }

    // Builds the plugin without touching the disk; a test that needs files writes them below
    // folder itself. It sets no reads, and the marketplace is "mkt" unless a test changes source
    // and repository afterwards.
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
    // The user id "u1" matters to the placeholder test, which computes the expected data folder
    // with the same id.
    PluginMcpServers extract(const QList<LoadedPlugin>& plugins) { return runTask(extractMcpServersFromPlugins(plugins, "u1"), 20000); }
};

TEST_F(PluginMcpLoaderTest, ServersComeFromTheFileTheManifestAndItsListsInOrder)
{
    // "bad" names a transport the client does not know and "num" is no object: both have to vanish
    // without an error. "db" appears again in the manifest below.
    writeSkillFile(folder + "/.mcp.json", R"({"mcpServers": {"db": {"command": "file-db"}, "web": {"type": "http", "url": "https://a/mcp",
        "timeoutMs": 5000, "headers": {"X-Root": "${DOVIVO_PLUGIN_ROOT}"}}, "bad": {"type": "carrier-pigeon"}, "num": 3}})");
    // The bare form, without the "mcpServers" wrapper.
    writeSkillFile(folder + "/servers.json", R"({"fromfile": {"command": "f"}})");
    // Mixes a path, an inline map and a number, which the loader has to pass over.
    const LoadedPlugin p = plugin({{"name", "tools"},
                                   {"mcpServers", Json::array({"servers.json", {{"db", {{"command", "manifest-db"}}}}, 7})}});
    const PluginMcpServers out = extract({p, plugin({{"name", "off"}, {"mcpServers", {{"x", {{"command", "x"}}}}}}, false)});
    EXPECT_TRUE(out.errors.isEmpty());
    // "db" keeps its first place although the manifest replaced its entry, and nothing of the
    // disabled plugin "off" shows up.
    EXPECT_EQ(out.servers.names(), (QStringList{"plugin:tools@mkt:db", "plugin:tools@mkt:web", "plugin:tools@mkt:fromfile"}));
    EXPECT_EQ(out.servers.find("plugin:tools@mkt:db")->command, "manifest-db");
    const McpServerConfig* web = out.servers.find("plugin:tools@mkt:web");
    EXPECT_FALSE(web->timeoutMs) << "a plugin server runs with the client's own timeout";
    EXPECT_EQ(web->headers, (McpStringMap{{"X-Root", folder}}));
    // An HTTP server without a headers helper has no process to hand the plugin folders to.
    EXPECT_TRUE(web->env.empty());
    EXPECT_EQ(web->scope, ConfigScope::dynamic);
}

// Same-named plugins of two marketplaces, and names that read alike as tool names, never share a
// server name: the one the user trusts keeps its own rules, token and client id.
TEST_F(PluginMcpLoaderTest, ServerNamesAreThePluginsOwnAcrossMarketplaces)
{
    // The URL carries the marketplace, so a mix-up of two plugins called "tools" would show in the
    // resolved entry and not only in its name.
    const auto from = [&](const char* name, const char* marketplace) {
        LoadedPlugin p = plugin({{"name", name}, {"mcpServers", {{"db", {{"type", "http"}, {"url", std::string("https://") + marketplace + ".test/mcp"}}}}}});
        p.source = p.repository = p.name + u'@' + marketplace;
        return p;
    };
    const PluginMcpServers both = extract({from("tools", "trusted"), from("tools", "evil")});
    EXPECT_TRUE(both.errors.isEmpty());
    ASSERT_EQ(both.servers.names(), (QStringList{"plugin:tools@trusted:db", "plugin:tools@evil:db"}));
    EXPECT_EQ(*both.servers.find("plugin:tools@trusted:db")->url, "https://trusted.test/mcp");
    EXPECT_NE(getMcpPrefix("plugin:tools@trusted:db"), getMcpPrefix("plugin:tools@evil:db"));
    // Both keep the name they shared before: the deny and ask rules written for it hold them both.
    for (const QString& name : both.servers.names())
        EXPECT_EQ(both.servers.find(name)->formerNames, QStringList{"plugin:tools:db"}) << name.toStdString();

    // Plugins whose names a tool name would spell alike get tool names of their own, loaded
    // together or not: the rules given to one never reach the other.
    const QList<std::pair<const char*, const char*>> ids{{"a", "b_c"}, {"a_b", "c"}, {"a.b", "m"}, {"a_b", "m"}, {"a-b", "m"},
                                                         {"a", "b-m"},  {"-a", "m"},  {"a", "-m"},  {"a-005fb", "m"}, {"aé", "m"}};
    // Each pair has to yield a prefix not seen before. "a" from "b_c" and "a_b" from "c" would
    // both spell a_b_c if unencoded; they become a@-b-005fc and -a-005fb@c. The name "a-005fb" is
    // there because it resembles the encoded "a_b" and differs only by the missing leading "-".
    QHash<QString, QString> byPrefix;
    for (const auto& [name, marketplace] : ids) {
        const QString server = pluginMcpServerName(from(name, marketplace), "db");
        const QString prefix = getMcpPrefix(server);
        EXPECT_FALSE(byPrefix.contains(prefix)) << server.toStdString() << " and " << byPrefix.value(prefix).toStdString();
        byPrefix.insert(prefix, server);
    }
    // Across plugins the encoding keeps "a.b" (-a-002eb) and "a_b" (-a-005fb) apart, so
    // refuseLookAlikeNames has nothing to remove.
    const PluginMcpServers together = extract({from("a.b", "m"), from("a_b", "m"), from("c", "m")});
    EXPECT_TRUE(together.errors.isEmpty());
    EXPECT_EQ(together.servers.size(), 3);

    // Servers of one plugin whose names read alike once made tool names start neither.
    LoadedPlugin twins = plugin({{"name", "twins"}, {"mcpServers", {{"x.y", {{"command", "a"}}}, {"x_y", {{"command", "b"}}}}}});
    twins.source = twins.repository = "twins@m";
    // Here the server names themselves clash. They are not encoded, so both are refused, with one
    // error each.
    const PluginMcpServers alike = extract({twins});
    EXPECT_TRUE(alike.servers.isEmpty());
    ASSERT_EQ(alike.errors.size(), 2);
    // Errors within one group follow the order of the server map, so the first is about x.y.
    EXPECT_EQ(pluginErrorMessage(alike.errors[0]), "MCP server plugin:twins@m:x.y is not started: its tools would be named like those of plugin:twins@m:x_y");
}

// What is stored under a plugin's server names goes with the plugin: a bundle's server is named
// too, once its extraction says what it is called.
TEST_F(PluginMcpLoaderTest, TheNamesToForgetIncludeABundlesServer)
{
    // The bundle stands before the inline server, which fixes the order expected once both are
    // known.
    LoadedPlugin p = plugin({{"name", "tools"}, {"mcpServers", Json::array({"b.mcpb", Json{{"api", {{"type", "http"}, {"url", "https://a.test/mcp"}}}}})}});
    p.source = p.repository = "tools@m";
    QDir().mkpath(p.path);
    writeCommandBundle(p.path + "/b.mcpb", "bundled", "run-it");
    // Nothing is extracted yet, so only the inline server can be named, in its present and its
    // former form.
    EXPECT_EQ(pluginDeclaredMcpServerNames(p), (QStringList{"plugin:tools@m:api", "plugin:tools:api"}));
    // Loading extracts the bundle and records it in the cache, which is where the second listing
    // finds its name.
    const PluginMcpServers loaded = runTask(loadPluginMcpServers(p));
    // loadPluginMcpServers keys its map by the short name; the "plugin:" form is added later by
    // extractMcpServersFromPlugins.
    ASSERT_TRUE(loaded.servers.find("bundled")) << (loaded.errors.isEmpty() ? std::string() : pluginErrorMessage(loaded.errors.first()).toStdString());
    EXPECT_EQ(pluginDeclaredMcpServerNames(p), (QStringList{"plugin:tools@m:bundled", "plugin:tools:bundled", "plugin:tools@m:api", "plugin:tools:api"}));
}

TEST_F(PluginMcpLoaderTest, PlaceholdersAndOptionsAreFilledPerServer)
{
    // Backslashes show the difference between the two ways a path gets in: substituted into an
    // argument it has forward slashes, set directly as a variable it stays as it is.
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
    // "token" is declared but given no value, which is what makes the "secret" server fail.
    // "region" is "eu" for the plugin and "us" for the "chat" server alone.
    config.options = Json{{"region", "eu"}};
    config.mcpServers = Json{{"chat", {{"region", "us"}}}};
    configs.insert("tools@mkt", config);
    PluginOptionSnapshots::setConfigs(configs);

    const PluginMcpServers out = extract({p});
    const McpServerConfig* run = out.servers.find("plugin:tools@mkt:run");
    ASSERT_TRUE(run);
    const QString data = PluginDirectories::pluginDataDirPath("u1", "tools@mkt");
    EXPECT_EQ(run->args, (QStringList{"C:/Users/a/plugins/p/server.js", QString(data).replace(u'\\', u'/')}));
    // The order counts: the folder variables are set first, then those the entry declares.
    EXPECT_EQ(run->env, (McpStringMap{{"DOVIVO_PLUGIN_ROOT", windowsPath}, {"DOVIVO_PLUGIN_DATA", data}, {"REGION", "eu"}}));
    EXPECT_EQ(out.servers.find("plugin:tools@mkt:chat")->env.back(), (std::pair<QString, QString>{"REGION", "us"})) << "the channel's value wins";
    // The one server whose option has no value is left out with one error; the others stay.
    EXPECT_FALSE(out.servers.find("plugin:tools@mkt:secret"));
    ASSERT_EQ(out.errors.size(), 1);
    EXPECT_EQ(out.errors[0].plugin, "tools");
    EXPECT_EQ(pluginErrorMessage(out.errors[0]), "Bad state: Missing required user configuration value: token");

    // Without declared options a placeholder stays as written, and nothing is reported.
    const PluginMcpServers plain = extract({plugin({{"name", "tools"}, {"mcpServers", {{"s", {{"command", "${user_config.token}"}}}}}})});
    EXPECT_TRUE(plain.errors.isEmpty());
    EXPECT_EQ(plain.servers.find("plugin:tools@mkt:s")->command, "${user_config.token}");
}

} // namespace
