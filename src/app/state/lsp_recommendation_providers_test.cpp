/*
 * Drives the plugin suggestion from a real marketplace folder and the agent's Write tool to the
 * conversation's holder. The fixture writes the marketplace files and fetches tools from the
 * conversation's registry. The test first goes through Write, then calls recommendLspPluginFor
 * directly to check the cases that must stay silent.
 */
#include "app/state/lsp_recommendation_providers.h"

#include "app/state/conversation/conversation_tool_registry.h"
#include "plugin_system/marketplace_operations.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/skill_test_files.h"
#include "tool.h"
#include "tool_registry.h"

#include <QtCore/QDir>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class LspRecommendationTrigger : public ConversationFixture {
protected:
    // A folder marketplace "lsp" whose plugin "py-lsp" brings a server (git, found on every
    // test machine) for .py files.
    void addLspMarketplace()
    {
        const QString shop = root.path() + "/work/lsp";
        writeSkillFile(shop + "/py/.dovivo-plugin/plugin.json", R"({"name":"py-lsp","version":"1.0.0"})");
        writeSkillFile(shop + "/py/skills/py/SKILL.md", "---\nname: py\ndescription: d\n---\nbody\n");
        // The server is described in the marketplace catalog, not in the plugin's own plugin.json.
        // The plugin name and the marketplace name together make the id "py-lsp@lsp" expected
        // below.
        const Json servers{{"pyright", Json{{"command", "git"}, {"extensionToLanguage", Json{{".py", "python"}}}}}};
        const Json catalog{{"name", "lsp"},
                           {"owner", "tester"},
                           {"plugins", Json::array({Json{{"name", "py-lsp"}, {"source", "./py"}, {"lspServers", servers}}})}};
        writeSkillFile(shop + "/.dovivo-plugin/marketplace.json", toJsonBytes(catalog));
        runTask(MarketplaceOperations::addMarketplace("u1", shop), 60000);
    }
    std::shared_ptr<AiTool> tool(const QString& name)
    {
        // The registry is built asynchronously, so its first data is awaited; a null registry
        // gives a null tool, which the caller asserts on.
        std::shared_ptr<ToolRegistry> registry = runTask(firstAsyncData(*container, toolRegistryProvider("c1")), 20000);
        return registry ? registry->lookup(name) : nullptr;
    }
};

} // namespace

// Writing a file through the agent's Write tool offers the conversation's one suggestion.
TEST_F(LspRecommendationTrigger, AgentWritesBringOneSuggestionPerConversation)
{
    addLspMarketplace();
    const QString project = FileToolsSandbox::projectDirPathSync("u1", "default-sandbox");
    ASSERT_TRUE(QDir().mkpath(project));
    std::shared_ptr<AiTool> write = tool("Write");
    ASSERT_TRUE(write);
    std::shared_ptr<LspRecommendationHolder> holder = container->read(lspRecommendationProvider("c1"));

    // A .txt file matches no server and must not use up the conversation's one suggestion. The
    // next write, with its extension in capitals, still has to bring it, which also shows that
    // ".PY" matches ".py".
    runTask(write->execute(Json{{"file_path", QString(project + "/notes.txt").toStdString()}, {"content", "plain\n"}}), 20000);
    runTask(write->execute(Json{{"file_path", QString(project + "/Main.PY").toStdString()}, {"content", "print(1)\n"}}), 20000);
    // The value is polled for, as the look-up need not have finished when the write returns.
    ASSERT_TRUE(waitUntil([&] { return holder->value().has_value(); }, 20000));
    EXPECT_EQ(holder->value()->pluginId, "py-lsp@lsp");
    EXPECT_EQ(holder->value()->extensions, QStringList{".py"});
    EXPECT_TRUE(holder->recommended);

    // The view took it; later writes of the conversation bring no second one, another
    // conversation still gets its own.
    holder->set(std::nullopt);
    runTask(recommendLspPluginFor(holder, "u1", project + "/other.py"));
    EXPECT_FALSE(holder->value());
    // A new holder plays the other conversation. Neither the unmatched file nor the empty user id
    // raises its flag, so the third call still finds the plugin.
    auto fresh = std::make_shared<LspRecommendationHolder>();
    runTask(recommendLspPluginFor(fresh, "u1", project + "/notes.txt"));
    EXPECT_FALSE(fresh->value());
    runTask(recommendLspPluginFor(fresh, "", project + "/other.py"));
    EXPECT_FALSE(fresh->value());
    runTask(recommendLspPluginFor(fresh, "u1", project + "/other.py"));
    ASSERT_TRUE(fresh->value());
    EXPECT_EQ(fresh->value()->pluginName, "py-lsp");
}
