/*
 * Checks the breakdown of a context window with small inputs whose token counts can be worked out
 * by hand. One test fills all categories and compares rows, detail lists and total; the other
 * leaves most of them empty and overfills the window. The default estimator is used throughout,
 * and tool sizes are computed from the schema instead of being written down.
 */
#include "services/compact/context_usage.h"

#include "agents/subagent_definition.h"
#include "services/compact/token_estimation.h"
#include "tool.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A minimal tool whose name and MCP flag are chosen by the test; the flag decides which tool
// category it is counted in.
class SizedTool : public AiTool {
public:
    SizedTool(QString name, bool mcp) : name_(std::move(name)), mcp_(mcp) {}
    QString name() const override { return name_; }
    QString description() const override { return QStringLiteral("does a thing"); }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }
    bool isMcpTool() const override { return mcp_; }
    Task<ToolOutcome> execute(Json) override { co_return ToolOutcome{}; }

private:
    QString name_;
    bool mcp_;
};

// Repeats the measurement made by analyzeContextUsage, so the expected values follow the schema's
// layout if that changes.
qint64 schemaTokens(const AiTool& t) { return TokenEstimator().roughTokenCountForString(QString::fromUtf8(toJsonBytes(t.toOpenAiSchema()))); }

QStringList rowNames(const ContextUsageData& d)
{
    QStringList names;
    for (const ContextCategory& c : d.categories)
        names << c.name;
    return names;
}

} // namespace

TEST(ContextUsage, FullBreakdown)
{
    // Its source is not set, so the test relies on the default being builtIn.
    SubagentDefinition builtIn;
    builtIn.agentType = QStringLiteral("Explore");
    builtIn.description = QStringLiteral("built in, never counted");
    SubagentDefinition custom;
    custom.agentType = QStringLiteral("reviewer");
    custom.description = QStringLiteral("reviews diffs"); // "reviewer reviews diffs": 22 chars, 6 tokens
    custom.source = SubagentSource::project;
    auto skill = std::make_shared<PromptCommand>();
    skill->name = QStringLiteral("deploy");
    skill->description = QStringLiteral("ships it"); // 15 chars: 4 tokens
    auto bare = std::make_shared<PromptCommand>();
    // With an empty description the measured text is "x" and a space, 2 characters, which counts
    // as 1 token.
    bare->name = QStringLiteral("x");
    const QList<std::shared_ptr<AiTool>> tools{std::make_shared<SizedTool>("Read", false), std::make_shared<SizedTool>("mcp__git__log", true)};
    const QList<MessagePtr> messages{std::make_shared<UserMessage>(QStringLiteral("hello"))};

    const ContextUsageData d = analyzeContextUsage({builtIn, custom}, 100000, nullptr,
                                                   {{"instructions", "INSTRUCTIONS.md", QString(400, QLatin1Char('i'))}}, messages, "Model X",
                                                   20000, {skill, bare}, {QString(800, QLatin1Char('s')), QString(40, QLatin1Char('d'))}, tools);
    EXPECT_EQ(rowNames(d), QStringList({"System prompt", "System tools", "MCP tools", "Custom agents", "Memory files", "Skills", "Messages",
                                        "Autocompact buffer", "Free space"}));
    // The two sections of 800 and 40 characters give 200 + 10 tokens.
    EXPECT_EQ(d.categories.at(0).tokens, 210);
    EXPECT_EQ(d.categories.at(1).tokens, schemaTokens(*tools.at(0)));
    EXPECT_EQ(d.mcpTools, (QList<McpToolUsage>{{"mcp__git__log", "git", schemaTokens(*tools.at(1))}}));
    EXPECT_EQ(d.agents, (QList<AgentUsage>{{"reviewer", "project", 6}}));
    EXPECT_EQ(d.skills, (QList<SkillUsage>{{"deploy", "unknown", 4}, {"x", "unknown", 1}}));
    EXPECT_EQ(d.memoryFiles, (QList<MemoryFileUsage>{{"instructions", "INSTRUCTIONS.md", 100}}));
    qint64 sum = 0;
    // The first seven rows are the used categories; the buffer and free space at indexes 7 and 8
    // must stay out of the sum.
    for (int i = 0; i < 7; ++i)
        sum += d.categories.at(i).tokens;
    EXPECT_EQ(d.totalTokens, sum);
    EXPECT_EQ(d.categories.last().tokens, 100000 - sum - 20000);
    EXPECT_EQ(d.model, "Model X");
}

TEST(ContextUsage, SparseAndOverfullConversations)
{
    const QList<std::shared_ptr<AiTool>> tools{std::make_shared<SizedTool>("Read", false)};
    // At 4 characters a token this message is about 10000 tokens, more than the window of 8000 but
    // well within that of 200000.
    const QList<MessagePtr> messages{std::make_shared<UserMessage>(QString(40000, QLatin1Char('m')))};
    // No buffer without an auto-compactor, and never negative free space.
    const ContextUsageData over = analyzeContextUsage({}, 8000, nullptr, {}, messages, "small", 0, {}, {"prompt"}, tools);
    // Groups without tokens have no row, yet free space is listed even at 0.
    EXPECT_EQ(rowNames(over), QStringList({"System prompt", "System tools", "Messages", "Free space"}));
    EXPECT_EQ(over.categories.last().tokens, 0);
    const ContextUsageData roomy = analyzeContextUsage({}, 200000, nullptr, {}, messages, "big", 33000, {}, {"prompt"}, tools);
    EXPECT_EQ(rowNames(roomy), QStringList({"System prompt", "System tools", "Messages", "Autocompact buffer", "Free space"}));
    // The buffer reduces free space without being part of totalTokens, so it is subtracted
    // separately.
    EXPECT_EQ(roomy.categories.last().tokens, 200000 - roomy.totalTokens - 33000);
}
