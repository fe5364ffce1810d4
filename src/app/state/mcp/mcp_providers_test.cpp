/*
 * Covers the MCP providers at two levels: applyMcpManagedPolicy as a plain function over a
 * hand-built configuration, and the chain from an mcp.json on disk to the list of agent tools. The
 * second test starts real Node peers and overrides the user, project, token store and config
 * loader, so its files stay in a temporary directory. It compares clients taken before and after
 * an edit to tell a kept session from a new one.
 */
#include "app/state/mcp/mcp_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "platform/in_memory_secure_store.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/mcp_connection_manager.h"
#include "tests/support/async_test.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/recording_preferences.h"
#include "tool.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Each row applies one managed settings text to the same configuration. The value true, or a list
// that contains "mcp", drops the user-scope server "f" and the pending "proj" but keeps the
// dynamic-scope "plugin:p:s"; a list with only "hooks" changes nothing.
TEST(McpProvidersTest, ManagedSettingsCanKeepOnlyPluginServers)
{
    McpConfig c;
    McpServerConfig file;
    file.scope = ConfigScope::user;
    McpServerConfig plugin;
    plugin.scope = ConfigScope::dynamic;
    c.servers.put("f", file);
    c.servers.put("plugin:p:s", plugin);
    c.pendingApproval.put("proj", file);
    const struct {
        const char* managed;
        QStringList servers;
        bool pending;
    } cases[] = {
        {"{}", {"f", "plugin:p:s"}, true},
        {R"({"strict_plugin_only_customization": true})", {"plugin:p:s"}, false},
        {R"({"strict_plugin_only_customization": ["hooks", "mcp"]})", {"plugin:p:s"}, false},
        {R"({"strict_plugin_only_customization": ["hooks"]})", {"f", "plugin:p:s"}, true},
    };
    for (const auto& k : cases) {
        const McpConfig out = applyMcpManagedPolicy(c, Json::parse(k.managed));
        EXPECT_EQ(out.servers.names(), k.servers) << k.managed;
        EXPECT_EQ(!out.pendingApproval.isEmpty(), k.pending) << k.managed;
    }
}

// Editing the user's file reaches the account's tool list through the providers.
TEST(McpProvidersTest, EditedFileReconnectsOnlyTheChangedServer)
{
    QTemporaryDir dir;
    // Both servers run the same script and only "edit" takes the extra arguments, so the entry of
    // "keep" is identical in every write.
    auto write = [&](const QStringList& extraArgs) {
        Json servers = Json::object();
        for (const char* name : {"keep", "edit"}) {
            Json args = Json::array({test::mcpPeerScript("tailored_server.cjs").toStdString(), "stdio"});
            if (QByteArray(name) == "edit")
                for (const QString& a : extraArgs)
                    args.push_back(a.toStdString());
            servers[name] = Json{{"command", "node"}, {"args", args}, {"env", {{"NODE_PATH", test::npmModulePath(QString()).toStdString()}}}};
        }
        QDir().mkpath(dir.path() + "/user_anon");
        QFile f(dir.path() + "/user_anon/mcp.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(toJsonBytesPretty(Json{{"mcpServers", servers}}));
    };
    // The file must exist before the container is read, so that the first load already finds both
    // servers.
    write({});
    test::RecordingPreferences prefs;
    StateContainer c;
    c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    c.overrideWith(activeProjectIdProvider, [&prefs](StateContainer&) { return ActiveProjectIdController(&prefs); });
    c.overrideWith(mcpOAuthTokenStoreProvider, [](StateContainer&) { return std::make_shared<McpOAuthTokenStore>(std::make_shared<InMemorySecureStore>()); });
    // The fixed id "anon" maps to the user_anon folder that write() fills. The project id is read
    // at each call, so a later project switch is seen.
    c.overrideWith(mcpConfigLoaderProvider, [&dir](StateContainer& s) {
        return std::make_shared<McpConfigLoader>([] { return QStringLiteral("anon"); }, [&s] { return s.read(activeProjectIdProvider).value(); },
                                                 [&dir](const QString& id) -> QString { return dir.path() + "/user_" + id; });
    });
    auto manager = c.read(mcpConnectionManagerProvider);
    auto& tools = c.read(mcpRemoteToolsProvider);
    auto names = [&] {
        QStringList out;
        for (const auto& t : tools.value())
            out << t->name();
        return out;
    };
    // Once a tool of each server is listed, both have connected, and the clients taken next are
    // the ones to compare against.
    ASSERT_TRUE(test::waitUntil([&] { return names().contains("mcp__keep__wait") && names().contains("mcp__edit__wait"); }, 20000));
    const auto keep = manager->tryGetClient("keep");
    const auto edit = manager->tryGetClient("edit");

    write({"v2"});
    // A missing client would also differ from the old one, so its presence is tested first; the
    // snapshot must then report the new one as connected.
    ASSERT_TRUE(test::waitUntil([&] { return manager->tryGetClient("edit") && manager->tryGetClient("edit") != edit &&
                                             c.read(mcpSnapshotProvider).value()->find("edit")->status == McpConnectionStatus::connected; },
                                20000));
    EXPECT_EQ(manager->tryGetClient("keep"), keep);

    // Another project restarts the configuration, not the manager; same servers, same sessions.
    test::runTask(c.read(activeProjectIdProvider).set(QStringLiteral("other-project")));
    // The condition is never true, so this waits out the 500 ms and gives an unwanted reconnect
    // time to show.
    test::waitUntil([] { return false; }, 500);
    EXPECT_EQ(c.read(mcpConnectionManagerProvider), manager);
    EXPECT_EQ(manager->tryGetClient("keep"), keep);
    // Disposed while dir and prefs, which the overrides hold by reference, still exist.
    c.dispose();
}

} // namespace
} // namespace tallisk
