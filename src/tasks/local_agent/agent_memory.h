#pragma once

#include <QtCore/QString>

#include <optional>
#include <stdexcept>

namespace tallisk {

// Where an agent's persistent notes live: the user's folder (all projects), the project's
// folder, or the project's machine-local folder.
enum class AgentMemoryScope { user, project, local };

struct AgentMemoryPathInfo {
    AgentMemoryScope scope = AgentMemoryScope::user;
    QString agentType;
    std::optional<QString> projectId;
    QString fileName;
    bool operator==(const AgentMemoryPathInfo&) const = default;
};

class AgentMemoryArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

std::optional<AgentMemoryScope> agentMemoryScopeFromText(const QString& text);
// An agent type as a folder name: ":" and "%" percent-escaped ("plugin:agent" is "plugin%3Aagent"),
// so two types never share one; a type without them is its own folder name.
QString sanitizeAgentTypeForPath(const QString& agentType);
// The agent type's folder: sanitised, then refused (AgentMemoryArgumentError) unless it stays
// one plain entry of the agent-memory root.
QString agentMemoryFolderName(const QString& agentType);
// Throws AgentMemoryArgumentError for project or local scope without a project id, an agent type
// that is no plain folder name, or a folder that is a link out of its root.
QString getAgentMemoryDir(const QString& agentType, AgentMemoryScope scope, const QString& projectId, const QString& userId);
QString memoryScopeDisplay(AgentMemoryScope scope);

// Whether path is a note inside one of this user's agent memory folders: the user scope
// folder, or a project's shared or local one. Only paths under the user's own folder count,
// since callers let writes there pass without asking.
bool isAgentMemoryPath(const QString& path, const QString& userId);
std::optional<AgentMemoryPathInfo> parseAgentMemoryPath(const QString& path, const QString& userId);

// The memory section of the agent's system prompt; creates the folder first.
QString loadAgentMemoryPrompt(const QString& agentType, AgentMemoryScope scope, const QString& projectId,
                              const QString& userId);
// The index as loaded into the prompt: at most 200 lines and 25,000 characters, with a warning.
QString truncateAgentMemoryIndex(const QString& text);

} // namespace tallisk
