#pragma once

#include "tasks/local_agent/agent_memory.h"
#include "utils/effort.h"
#include "utils/hooks/hook_config.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <variant>

namespace tallisk {

enum class SubagentSource { builtIn, user, project, plugin, policy };
QString subagentSourceName(SubagentSource source); // "builtIn", "user", ...

// An MCP server the agent's runs connect: one configured elsewhere, by name...
struct AgentMcpServerRef {
    QString name;
    bool operator==(const AgentMcpServerRef&) const = default;
};
// ... or one given in the agent file. The config is the server's JSON object as written.
struct AgentMcpServerInline {
    QString name;
    Json config;
    bool operator==(const AgentMcpServerInline&) const = default;
};
using AgentMcpServerSpec = std::variant<AgentMcpServerRef, AgentMcpServerInline>;

// What kind of subagent the Agent tool can start.
struct SubagentDefinition {
    static constexpr int kDefaultMaxTurns = 50;
    // In tools or disallowedTools: every tool.
    static constexpr const char* kAllTools = "*";

    QString agentType;
    QString description; // empty: internal, neither spawnable nor listed
    std::optional<QString> descriptionZh;
    std::function<QString()> getSystemPrompt;
    std::optional<QStringList> tools; // absent: every tool; empty: none
    QStringList disallowedTools;      // may hold kAllTools
    std::optional<QString> model;     // absent or "inherit": the parent's model
    int maxTurns = kDefaultMaxTurns;
    SubagentSource source = SubagentSource::builtIn;
    bool background = false;
    bool isFork = false;
    std::optional<EffortValue> effort;
    QStringList skills;
    std::optional<AgentMemoryScope> memory;
    // What the agent's notes are kept under when it is not its type: a plugin's agent keeps them
    // under its plugin's full id, which no other source's agent can take.
    std::optional<QString> memoryKey;
    std::optional<QString> fileName;
    std::optional<QList<AgentMcpServerSpec>> mcpServers;
    std::optional<HooksConfig> hooks;

    QString systemPrompt() const { return getSystemPrompt ? getSystemPrompt() : QString(); }
    QString memoryFolderKey() const { return memoryKey.value_or(agentType); }
};

// The names of available that the definition grants, in available's order: all of them when
// tools is absent, only the listed ones otherwise, minus the disallowed ones.
QStringList filterAgentTools(const SubagentDefinition& definition, const QStringList& available);
bool agentGrantsTool(const SubagentDefinition& definition, const QString& toolName);

// The requested model when given; else the definition's own unless it inherits; else none.
std::optional<QString> resolveModel(const SubagentDefinition& definition, const QString& requestedModel);

// The active definitions, one per agent type, in order.
class SubagentRegistry {
public:
    SubagentRegistry() = default;
    explicit SubagentRegistry(QList<SubagentDefinition> definitions) : definitions_(std::move(definitions)) {}

    QList<SubagentDefinition> all() const { return definitions_; }
    std::optional<SubagentDefinition> find(const QString& agentType) const;
    bool isSpawnable(const QString& agentType) const;
    QStringList spawnableTypes() const;

private:
    QList<SubagentDefinition> definitions_;
};

} // namespace tallisk
