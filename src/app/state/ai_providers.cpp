/*
 * Works out which agent definitions the current account can use and offers them as a registry for
 * running and as groups for display. User id, plugin agents, active project and managed settings
 * feed one load result, and both the registry and the list are made from it, so they agree on
 * which agents are active.
 */
#include "app/state/ai_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "plugin_system/plugin_agents.h"
#include "plugin_system/plugin_list_provider.h"
#include "tasks/dream/dream_task.h"
#include "tasks/stop_task.h"
#include "utils/settings/settings_layers.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<Notifier<PluginAgentsSource>> loadedPluginAgentsProvider(
    QStringLiteral("loadedPluginAgentsProvider"), [](StateContainer&) { return Notifier<PluginAgentsSource>(); });

const Provider<Notifier<QString>> agentActiveProjectIdProvider(QStringLiteral("agentActiveProjectIdProvider"),
                                                               [](StateContainer&) { return Notifier<QString>(); });

const Provider<AgentLoadResult> agentLoadResultProvider(QStringLiteral("agentLoadResultProvider"), [](StateContainer& c) {
    AgentLoadSources sources;
    sources.userId = c.track(currentUserIdProvider).value().value_or(QString());
    sources.pluginAgents = c.track(loadedPluginAgentsProvider).value();
    if (!sources.pluginAgents) {
        // The loaded plugins' agents, in plugin order; a plugin whose agents fail adds none.
        QList<LoadedPlugin> plugins = c.read(loadedPluginsProvider);
        // The plugin list is captured by value, so the source works on the plugins as they were
        // when it was made. If the second of three plugins throws, the result holds the agents of
        // the first and third.
        sources.pluginAgents = [plugins](const QString& userId) {
            QList<SubagentDefinition> out;
            for (const LoadedPlugin& p : plugins) {
                try {
                    out += loadPluginAgents(p, userId);
                } catch (const std::exception&) {
                }
            }
            return out;
        };
    }
    sources.activeProjectId = c.track(agentActiveProjectIdProvider).value();
    sources.restrictedToPlugins = isRestrictedToPluginOnly(c.track(managedSettingsProvider).value(), QStringLiteral("agents"));
    return loadAgentDefinitions(sources);
});

const Provider<SubagentRegistry> subagentRegistryProvider(QStringLiteral("subagentRegistryProvider"), [](StateContainer& c) {
    // The killers are registered before the registry is handed out, so a task started from one of
    // its agents finds them in place.
    ensureDreamKillerRegistered();
    ensureRemoteAgentKillerRegistered();
    ensureMonitorMcpKillerRegistered();
    ensureInProcessTeammateKillerRegistered();
    ensureLocalWorkflowKillerRegistered();
    return SubagentRegistry(c.read(agentLoadResultProvider).active);
});

const Provider<QList<AgentDisplayGroup>> agentListProvider(QStringLiteral("agentListProvider"), [](StateContainer& c) {
    const AgentLoadResult& r = c.read(agentLoadResultProvider);
    QList<AgentDisplayGroup> groups = resolveAgentOverrides(r.all, r.active);
    // Entries without a description are dropped only after overrides are resolved, so they still
    // count in deciding which definition wins. A group that loses its last entry stays in the
    // list, empty.
    for (AgentDisplayGroup& g : groups)
        g.entries.removeIf([](const AgentDisplayEntry& e) { return e.definition.description.isEmpty(); });
    return groups;
});

} // namespace tallisk
