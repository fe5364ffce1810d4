/*
 * Describes the result of a context measurement as plain values: rows for the whole window, plus
 * lists that break some rows down to single items. The caller supplies the sources, and
 * analyzeContextUsage returns the filled structure. The defaulted comparisons let whole results or
 * lists be compared at once.
 */
#pragma once

#include "skills/prompt_command.h"
#include "types/message.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

class AiTool;
class TokenEstimator;
struct SubagentDefinition;

struct ContextCategory {
    QString name;
    qint64 tokens = 0;
    bool operator==(const ContextCategory&) const = default;
};
struct MemoryFileUsage {
    QString type;
    QString path;
    qint64 tokens = 0;
    bool operator==(const MemoryFileUsage&) const = default;
};
struct McpToolUsage {
    QString toolName;
    // Taken from the tool's name; empty when the name has no server part.
    QString serverName;
    qint64 tokens = 0;
    bool operator==(const McpToolUsage&) const = default;
};
struct AgentUsage {
    QString agentType;
    QString source;
    qint64 tokens = 0;
    bool operator==(const AgentUsage&) const = default;
};
struct SkillUsage {
    QString name;
    // "unknown" when the skill does not say where it was loaded from.
    QString source;
    qint64 tokens = 0;
    bool operator==(const SkillUsage&) const = default;
};

// How a conversation's context window is filled, by category, in rough tokens.
struct ContextUsageData {
    // Used categories come first, then the buffer if there is one, and free space last.
    QList<ContextCategory> categories;
    // Sum of the used categories, without buffer and free space.
    qint64 totalTokens = 0;
    qint64 contextWindow = 0;
    QString model;
    QList<MemoryFileUsage> memoryFiles;
    QList<McpToolUsage> mcpTools;
    QList<AgentUsage> agents;
    QList<SkillUsage> skills;
    bool operator==(const ContextUsageData&) const = default;
};

// The input side of MemoryFileUsage: the content is measured and not kept in the result.
struct MemoryFileSource {
    QString type;
    QString path;
    QString content;
};

// estimator may be null (then 4 characters a token). Free space is never negative.
ContextUsageData analyzeContextUsage(const QList<SubagentDefinition>& agents, qint64 contextWindow, const TokenEstimator* estimator,
                                     const QList<MemoryFileSource>& memoryFiles, const QList<MessagePtr>& messages,
                                     const QString& modelName, qint64 autocompactBuffer, const QList<PromptCommandPtr>& skills,
                                     const QStringList& systemPromptSections, const QList<std::shared_ptr<AiTool>>& tools);

} // namespace tallisk
