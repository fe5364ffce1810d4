#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A server's tools reach the model only through the manager's one maker, which holds each
// schema and the server's total to their budgets and refuses names that clean to nothing.
TEST(McpOfferedBoundsRules, RemoteToolsAreMadeOnlyWhereTheirBudgetsAreKept)
{
    const QRegularExpression made(QStringLiteral(R"(\bmake_(shared|unique)<McpRemoteTool>|\bnew\s+McpRemoteTool\b)"));
    const QStringList found = tallisk::test::sourceLinesMatching(made, [](const QString& rel) {
        return rel != QLatin1String("services/mcp/mcp_connection_manager.cpp");
    });
    EXPECT_EQ(found, QStringList());
}

// A schema checked here comes from a server (an elicitation form), so its patterns are held to
// a step limit and a budget: a validator is made only where those limits are set.
TEST(McpOfferedBoundsRules, OutsideSchemasAreCheckedWithPatternLimits)
{
    const QRegularExpression validator(QStringLiteral(R"(\bJsonSchemaValidator\s*(\(|\w+\s*[({]))"));
    const QStringList found = tallisk::test::sourceLinesMatching(validator, [](const QString& rel) {
        return !rel.startsWith(QLatin1String("utils/json_schema")) && rel != QLatin1String("services/mcp/mcp_elicitation.cpp");
    });
    EXPECT_EQ(found, QStringList());
}
