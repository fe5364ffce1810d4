#include "source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::sourceFilesMatching;

// A renamed MCP server's tools keep answering to the deny and ask rules written for their old
// names only if every remote tool is made where the server's former names are handed on, and the
// engine compares whole-tool rules with the call's names, never with its name alone.
TEST(FormerToolNameRules, RemoteToolsCarryTheirServersFormerNames)
{
    // The tool itself keeps the config it was given.
    const QStringList filled = sourceFilesMatching(R"(^\s*McpRemoteToolConfig\s+\w+\s*[;{=])",
                                                   {"services/mcp/mcp_connection_manager.cpp", "tools/mcp_remote_tool.h"});
    EXPECT_TRUE(filled.isEmpty()) << filled.join(u' ').toStdString();
    QStringList handedOn;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (text.contains(QStringLiteral("tc.formerServerNames = entry->formerNames;")))
            handedOn << rel;
    });
    EXPECT_EQ(handedOn, QStringList{"services/mcp/mcp_connection_manager.cpp"});
}

TEST(FormerToolNameRules, WholeToolRulesSeeEveryNameOfTheCall)
{
    EXPECT_EQ(sourceFilesMatching(R"(ruleNamesMcpServer\([^,]*,\s*call\.name\b|toolName\s*==\s*call\.nameStd|call\.nameStd\s*==\s*\w+\.toolName)", {}),
              QStringList());
}

// A tool that takes the server from the model names it as the rules do through the manager, which
// adds the names the server had before; spelling the rule name itself drops them.
TEST(FormerToolNameRules, ReachedServersAreNamedThroughTheManager)
{
    EXPECT_EQ(sourceFilesMatching(R"(\bmcpServerRuleName\s*\()",
                                  {"services/mcp/mcp_tool_names.h", "services/mcp/mcp_tool_names.cpp", "services/mcp/mcp_connection_manager.cpp",
                                   // where no manager is at hand, and the authenticate tool's default
                                   "tools/mcp_resource_tools.cpp", "tools/mcp_auth_tool.cpp",
                                   // a removed plugin's rules, its servers named by every name they started under
                                   "plugin_system/plugin_options_persistence.cpp"}),
              QStringList());
}
