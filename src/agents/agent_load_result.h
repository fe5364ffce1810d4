#pragma once

#include "agents/subagent_definition.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

// Every definition loaded (duplicates included) and the active ones: per agent type the last
// loaded, kept at the position where the type first appeared.
struct AgentLoadResult {
    QList<SubagentDefinition> all;
    QList<SubagentDefinition> active;
};

// What the account's agent definitions are loaded from; the state providers fill it.
struct AgentLoadSources {
    QString userId; // empty: signed out
    QString activeProjectId;
    // Managed settings keep user and project agent files out.
    bool restrictedToPlugins = false;
    // The loaded plugins' agents, in plugin order; may be empty.
    std::function<QList<SubagentDefinition>(const QString& userId)> pluginAgents;
    std::function<QList<SubagentDefinition>()> builtIns;
};

// Built-ins, then (signed in) plugin, user and project agents, then managed ones: later ones
// win, so managed > project > user > plugin > built-in. A source that throws adds nothing.
AgentLoadResult loadAgentDefinitions(const AgentLoadSources& sources);

} // namespace tallisk
