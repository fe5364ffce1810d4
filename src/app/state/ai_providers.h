#pragma once

#include "agents/agent_display.h"
#include "agents/agent_load_result.h"
#include "agents/subagent_definition.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

// Stands in for the loaded plugins' agents when set (tests, start-up wiring); empty: the agents of
// loadedPluginsProvider.
using PluginAgentsSource = std::function<QList<SubagentDefinition>(const QString& userId)>;
extern const Provider<Notifier<PluginAgentsSource>> loadedPluginAgentsProvider;
// The project whose agent folder is read. The composition root keeps it in step with the
// application's active project.
extern const Provider<Notifier<QString>> agentActiveProjectIdProvider;

// Every agent definition and the active ones, read again when the user, the plugins, the active
// project or the managed settings change (and only then).
extern const Provider<AgentLoadResult> agentLoadResultProvider;
// The active definitions for the Agent tool; registers the killers of the dream and reserved
// task kinds first.
extern const Provider<SubagentRegistry> subagentRegistryProvider;
// The agents page's groups, without internal agents.
extern const Provider<QList<AgentDisplayGroup>> agentListProvider;

} // namespace tallisk
