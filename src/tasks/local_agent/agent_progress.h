#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct ToolActivity {
    QString toolName;
    Json input = Json::object();
    bool operator==(const ToolActivity&) const = default;
};

// One progress report of a subagent run; never changes once made.
struct AgentProgress {
    int toolUseCount = 0;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    QList<ToolActivity> recentActivities;
    bool operator==(const AgentProgress&) const = default;
};

// What a finished subagent run hands back.
struct AgentToolResult {
    QString content;
    qint64 totalTokens = 0;
    int toolUseCount = 0;
    qint64 durationMs = 0;
    std::optional<Json> usage;
    // The run ended on an answer of its own, not at its turn limit.
    bool answered = false;
    bool operator==(const AgentToolResult&) const = default;
};

// The counters of one run.
class ProgressTracker {
public:
    static constexpr int kMaxActivities = 5;

    int toolUseCount = 0;
    // The latest reply's input side (input plus cache tokens), replaced per reply.
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    QList<ToolActivity> activities;

    qint64 totalTokens() const { return inputTokens + outputTokens; }
    void recordToolCall(const QString& toolName, const Json& input);
    // Reads "input_tokens"/"prompt_tokens" and "output_tokens"/"completion_tokens".
    void recordUsage(const Json& usage);
    AgentProgress snapshot() const;
};

// The arguments as an object; anything that is not a JSON object gives an empty one.
Json parseArgsSafe(const QString& argumentsText);

} // namespace tallisk
