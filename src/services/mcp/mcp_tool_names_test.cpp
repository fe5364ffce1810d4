#include "services/mcp/mcp_tool_names.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(McpToolNames, BuildsNormalisedNames)
{
    const QString connector = QLatin1String(kHostedConnectorPrefix);
    const struct {
        QString server, tool, expected;
    } cases[] = {
        {"my server", "fetch.page", "mcp__my_server__fetch_page"},
        {"Files-1", "read file", "mcp__Files-1__read_file"},
        {"my server", "authenticate", "mcp__my_server__authenticate"},
        // Other servers keep every underscore the replacement makes.
        {"  a..b  ", "x", "mcp____a__b____x"},
        // Names the replacement would leave unnameable are spelt by their code points.
        {QString::fromUtf8("\xE6\x96\x87\xE4\xBB\xB6"), QString::fromUtf8("\xF0\x9F\x98\x80"), "mcp__u6587u4ef6__u1f600"},
        {QString::fromUtf8("\xE6\x96\x87\xE6\xA1\xA3 v2"), "list", "mcp__u6587u6863_v2__list"},
        {QString::fromUtf8("caf\xC3\xA9"), "list", "mcp__caf___list"},
        // A hosted connector's name is tidied: no doubled, leading or trailing underscores.
        {connector + " Google  Drive.v2 ", "list", "mcp__zavezerozo_ai_Google_Drive_v2__list"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildMcpToolName(c.server, c.tool), c.expected) << c.server.toStdString();
        // A server named in Chinese is one segment that its own rules can name.
        if (c.expected.contains("u6587"))
            EXPECT_EQ(mcpInfoFromString(c.expected)->serverName, normalizeNameForMcp(c.server)) << c.server.toStdString();
    }
    EXPECT_EQ(getMcpPrefix("my server"), "mcp__my_server__");
}

TEST(McpToolNames, SplitsNamesBack)
{
    EXPECT_EQ(mcpInfoFromString("mcp__srv"), (McpNameInfo{"srv", std::nullopt}));
    EXPECT_EQ(mcpInfoFromString("mcp__srv__a__b"), (McpNameInfo{"srv", QString("a__b")}));
    EXPECT_EQ(mcpInfoFromString("mcp__a"), (McpNameInfo{"a", std::nullopt}));
    EXPECT_EQ(mcpInfoFromString("mcp__srv__"), (McpNameInfo{"srv", QString("")}));
    for (const char* none : {"mcp__", "mcpx__a__b", "mcp", "", "Read", "mcp____tool"})
        EXPECT_FALSE(mcpInfoFromString(none)) << none;
}

} // namespace
} // namespace tallisk
