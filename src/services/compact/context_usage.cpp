/*
 * Splits a context window into categories by estimating the tokens of each part of a request. Each
 * input group is measured on its own, and the tool, skill, agent and memory groups also fill a
 * detail list for single items. The group sums then become rows in a fixed order, and the rows
 * shown add up to the total. The compaction buffer and the free space follow as extra rows that
 * the total leaves out.
 */
#include "services/compact/context_usage.h"

#include "agents/subagent_definition.h"
#include "services/compact/token_estimation.h"
#include "tool.h"
#include "utils/json.h"

#include <algorithm>

namespace tallisk {

namespace {
// "mcp__<server>__<tool>": the server part.
QString mcpServerOf(const QString& toolName)
{
    // "mcp__git__log" splits into "mcp", "git" and "log", which gives "git". A name with fewer
    // than three parts gives an empty string.
    const QStringList parts = toolName.split(QStringLiteral("__"));
    return parts.size() >= 3 ? parts.at(1) : QString();
}
} // namespace

ContextUsageData analyzeContextUsage(const QList<SubagentDefinition>& agents, qint64 contextWindow, const TokenEstimator* estimator,
                                     const QList<MemoryFileSource>& memoryFiles, const QList<MessagePtr>& messages,
                                     const QString& modelName, qint64 autocompactBuffer, const QList<PromptCommandPtr>& skills,
                                     const QStringList& systemPromptSections, const QList<std::shared_ptr<AiTool>>& tools)
{
    // Declared outside the choice below so that the reference stays valid for the whole function.
    const TokenEstimator fallback;
    const TokenEstimator& est = estimator ? *estimator : fallback;
    ContextUsageData d;
    d.contextWindow = contextWindow;
    d.model = modelName;

    qint64 systemPrompt = 0;
    for (const QString& s : systemPromptSections)
        systemPrompt += est.roughTokenCountForString(s);

    qint64 systemTools = 0;
    qint64 mcpTools = 0;
    for (const auto& tool : tools) {
        if (!tool)
            continue;
        // The tool's whole schema is measured as JSON text, so its parameters weigh in as well as
        // its name.
        const qint64 t = est.roughTokenCountForString(QString::fromUtf8(toJsonBytes(tool->toOpenAiSchema())));
        if (tool->isMcpTool()) {
            d.mcpTools << McpToolUsage{tool->name(), mcpServerOf(tool->name()), t};
            mcpTools += t;
        } else {
            systemTools += t;
        }
    }

    qint64 skillTokens = 0;
    for (const PromptCommandPtr& s : skills) {
        if (!s)
            continue;
        // Just the name and description are counted, not the skill's content: "deploy ships it" is
        // 15 characters, about 4 tokens.
        const qint64 t = est.roughTokenCountForString(s->name + QLatin1Char(' ') + s->description);
        d.skills << SkillUsage{s->name, s->loadedFrom ? loadedFromName(*s->loadedFrom) : QStringLiteral("unknown"), t};
        skillTokens += t;
    }

    qint64 agentTokens = 0;
    for (const SubagentDefinition& a : agents) {
        // Built-in agents appear neither in the list nor in the total.
        if (a.source == SubagentSource::builtIn)
            continue;
        const qint64 t = est.roughTokenCountForString(a.agentType + QLatin1Char(' ') + a.description);
        d.agents << AgentUsage{a.agentType, subagentSourceName(a.source), t};
        agentTokens += t;
    }

    qint64 memoryTokens = 0;
    for (const MemoryFileSource& m : memoryFiles) {
        const qint64 t = est.roughTokenCountForString(m.content);
        d.memoryFiles << MemoryFileUsage{m.type, m.path, t};
        memoryTokens += t;
    }

    const qint64 messageTokens = est.roughTokenCountForMany(messages);

    // This order is the order of the rows in the result.
    const std::pair<const char*, qint64> rows[] = {{"System prompt", systemPrompt}, {"System tools", systemTools},
                                                   {"MCP tools", mcpTools},         {"Custom agents", agentTokens},
                                                   {"Memory files", memoryTokens},  {"Skills", skillTokens},
                                                   {"Messages", messageTokens}};
    for (const auto& [name, tokens] : rows) {
        // Empty groups get no row, and skipping them leaves the total unchanged.
        if (tokens > 0) {
            d.categories << ContextCategory{QString::fromLatin1(name), tokens};
            d.totalTokens += tokens;
        }
    }
    if (autocompactBuffer > 0)
        d.categories << ContextCategory{QStringLiteral("Autocompact buffer"), autocompactBuffer};
    // The buffer is taken off here but is not part of totalTokens. A full window gives 0, and the
    // upper bound is kept at 0 or more because std::clamp needs its low bound not to exceed its
    // high one.
    const qint64 freeSpace = std::clamp<qint64>(contextWindow - d.totalTokens - autocompactBuffer, 0, std::max<qint64>(contextWindow, 0));
    d.categories << ContextCategory{QStringLiteral("Free space"), freeSpace};
    return d;
}

} // namespace tallisk
