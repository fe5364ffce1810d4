/*
 * Runs the registry providers against real files, a real toast window and a Node MCP server. The
 * file and MCP tests load a conversation's registry first, then change something outside it and
 * poll until the change shows, since watching and server replies take time. A change on disk
 * yields a new registry, while a change on the MCP side shows in the one already held. The toast
 * test instead builds three conversations in turn from the same folders.
 */
#include "app/state/skill_registry_providers.h"

#include "app/components/app_toast.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/project_providers.h"
#include "platform/in_memory_secure_store.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/mcp_connection_manager.h"
#include "skills/skill_registry.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/interface_language.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/skill_test_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QWidget>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class SkillRegistryProvidersTest : public ConversationFixture {
protected:
    // Reads whatever the provider holds now, without waiting. While the value is not data, as
    // during a first load or after an error, it answers false, so it can be polled.
    bool hasSkill(const QString& name)
    {
        const auto& v = container->read(skillRegistryProvider("c1")).value();
        return v.kind == AsyncValue<std::shared_ptr<SkillRegistry>>::Kind::data && v.value && (*v.value)->lookup(name);
    }
};

TEST_F(SkillRegistryProvidersTest, ANewSkillFileReachesTheConversation)
{
    const QString skills = FileToolsSandbox::skillsPath("u1");
    writeSkillFile(skills + "/first/SKILL.md", "---\nname: first\ndescription: One\n---\nFirst.\n");
    std::shared_ptr<SkillRegistry> registry = runTask(firstAsyncData(*container, skillRegistryProvider("c1")));
    EXPECT_TRUE(registry->lookup("first"));
    EXPECT_FALSE(registry->lookup("second"));

    writeSkillFile(skills + "/second/SKILL.md", "---\nname: second\ndescription: Two\n---\nSecond.\n");
    // Polled through the provider, because the registry held above dates from before the rebuild
    // and is not the object the rebuild makes.
    EXPECT_TRUE(waitUntil([&] { return hasSkill("second"); }, 10000));
}

// What the walk leaves out (a file too large, one that is not UTF-8, a link out of the folder) is
// told on the window in the screen's language with its reason, each file once however many
// conversations build their registries from the same folders.
TEST_F(SkillRegistryProvidersTest, SkillFilesLeftOutAreToldOnceInTheInterfaceLanguage)
{
    const std::shared_ptr<void> chinese = chineseUntilDone();
    QWidget window;
    window.resize(900, 600);
    window.show();
    AppToast::dismiss();
    const QString skills = FileToolsSandbox::skillsPath("u1");
    writeSkillFile(skills + "/kept/SKILL.md", "---\nname: kept\ndescription: Kept\n---\nKept.\n");
    const QString big = skills + "/big/SKILL.md";
    // The body alone is 600 × 1024 = 614400 bytes, over the limit of 512 × 1024 = 524288.
    writeSkillFile(big, "---\nname: big\ndescription: Big\n---\n" + QByteArray(600 * 1024, 'x'));

    std::shared_ptr<SkillRegistry> registry = runTask(firstAsyncData(*container, skillRegistryProvider("c1")));
    EXPECT_TRUE(registry->lookup("kept"));
    EXPECT_FALSE(registry->lookup("big"));
    ASSERT_TRUE(AppToast::current());
    EXPECT_EQ(AppToast::current()->message(),
              QStringLiteral("已跳过一个技能文件：%1（文件大于 512 KiB）").arg(QDir::toNativeSeparators(big)));
    AppToast::dismiss();

    QTemporaryDir outside;
    writeSkillFile(outside.path() + "/leak/SKILL.md", "---\nname: leak\ndescription: Not ours\n---\nLeak.\n");
    ASSERT_TRUE(QFile::link(outside.path() + "/leak", skills + "/leak"));
    // The byte E9 followed by a line break is not a complete UTF-8 sequence, which makes this file
    // the second new one beside the link.
    writeSkillFile(skills + "/latin/SKILL.md", "---\nname: latin\ndescription: caf\xe9\n---\nx\n");
    // c2 walks the same folders and meets three entries to leave out. big is already in the told
    // set with the same reason, so the count shown is 2.
    std::shared_ptr<SkillRegistry> second = runTask(firstAsyncData(*container, skillRegistryProvider("c2")));
    EXPECT_FALSE(second->lookup("leak"));
    ASSERT_TRUE(AppToast::current()) << "two new files were left out";
    const QString told = AppToast::current()->message();
    EXPECT_TRUE(told.startsWith(QStringLiteral("已跳过 2 个技能文件，其中包括 "))) << told.toStdString();
    EXPECT_FALSE(told.contains(QStringLiteral("big"))) << "a file already told of is not told again";
    AppToast::dismiss();

    // c3 meets the same three, each known by now, and so shows nothing.
    runTask(firstAsyncData(*container, skillRegistryProvider("c3")));
    EXPECT_FALSE(AppToast::current()) << "nothing new was left out";
}

// A real MCP server's prompts and skill resources come and go inside the living registry.
TEST_F(SkillRegistryProvidersTest, McpSkillsFollowTheConnectedServers)
{
    QTemporaryDir dir;
    // Rewrites the whole config; without the server it holds an empty mcpServers object, which is
    // how the removal at the end is made.
    auto writeServers = [&](bool withServer) {
        Json servers = Json::object();
        if (withServer)
            servers["prompt box"] = Json{{"command", "node"},
                                         {"args", Json::array({mcpPeerScript("prompts_server.cjs").toStdString()})},
                                         {"env", {{"NODE_PATH", npmModulePath(QString()).toStdString()}}}};
        QDir().mkpath(dir.path() + "/user_u1");
        QFile f(dir.path() + "/user_u1/mcp.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(toJsonBytesPretty(Json{{"mcpServers", servers}}));
    };
    writeServers(true);
    StateContainer& c = *container;
    // The overrides are in place before anything reads the registry, whose build reads the MCP
    // connection manager.
    c.overrideWith(mcpOAuthTokenStoreProvider, [](StateContainer&) { return std::make_shared<McpOAuthTokenStore>(std::make_shared<InMemorySecureStore>()); });
    c.overrideWith(mcpConfigLoaderProvider, [&dir](StateContainer&) {
        return std::make_shared<McpConfigLoader>([] { return QStringLiteral("u1"); }, [] { return QString(); },
                                                 [&dir](const QString& id) -> QString { return dir.path() + "/user_" + id; });
    });

    // Stdio servers start in the active project's folder.
    QDir().mkpath(c.read(activeProjectProvider).local.rootPath.value_or(QString()));

    std::shared_ptr<SkillRegistry> registry = runTask(firstAsyncData(*container, skillRegistryProvider("c1")));
    const QString greet = QStringLiteral("mcp__prompt_box__greet");
    // The registry can be ready before the server has answered, so the prompt is waited for in
    // that same object.
    ASSERT_TRUE(waitUntil([&] { return registry->lookup(greet) != nullptr; }, 20000));
    EXPECT_EQ(registry->lookup(greet)->argumentNames, QStringList{"who"});
    EXPECT_TRUE(registry->lookup(greet)->isMcp);
    QStringList mcpNames;
    for (const auto& s : registry->all())
        if (s->loadedFrom == LoadedFrom::mcp)
            mcpNames << s->name;
    // The plain resource is no skill.
    EXPECT_EQ(mcpNames.size(), 3) << mcpNames.join(", ").toStdString();

    // A prompt added on the server reaches the same registry through its changed list.
    auto client = c.read(mcpConnectionManagerProvider)->tryGetClient("prompt box");
    ASSERT_TRUE(client);
    // The tool makes the server gain a prompt while connected; the lookup on the pointer held
    // since the start shows that no rebuild was needed.
    runTask(client->callTool("add-prompt", Json{{"name", "later"}}, AbortSignal(), Json(), {}, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return registry->lookup("mcp__prompt_box__later") != nullptr; }, 10000));

    // Another conversation gets the skills in its own registry when it is built.
    std::shared_ptr<SkillRegistry> second = runTask(firstAsyncData(*container, skillRegistryProvider("c2")));
    EXPECT_TRUE(second->lookup(greet));

    // Removing the server takes its skills out; the registries stay the same objects.
    writeServers(false);
    EXPECT_TRUE(waitUntil([&] { return !registry->lookup(greet) && !second->lookup(greet); }, 20000));
    // The provider still holds the pointer from the start, so the server's coming and going
    // changed the contents and did not replace the registry.
    EXPECT_EQ(*c.read(skillRegistryProvider("c1")).value().value, registry);
}

} // namespace
