/*
 * Gathers agent definitions source by source into one list, then folds it by agent type into the
 * active list. Precedence rests on the load order alone, so moving an appendFrom call changes
 * which definition wins.
 */
#include "agents/agent_load_result.h"

#include "agents/custom_agent_loader.h"
#include "agents/subagent_definitions.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {
// load() finishes before anything is appended, so a throw halfway leaves the list unchanged and
// the next source still loads.
void appendFrom(QList<SubagentDefinition>& all, const std::function<QList<SubagentDefinition>()>& load)
{
    try {
        all += load();
    } catch (const std::exception&) {
    }
}
} // namespace

AgentLoadResult loadAgentDefinitions(const AgentLoadSources& s)
{
    AgentLoadResult r;
    appendFrom(r.all, s.builtIns ? s.builtIns : [] { return buildDefaultSubagentRegistry().all(); });
    if (!s.userId.isEmpty()) {
        if (s.pluginAgents)
            appendFrom(r.all, [&] { return s.pluginAgents(s.userId); });
        if (!s.restrictedToPlugins) {
            appendFrom(r.all, [&] { return loadUserAgents(s.userId); });
            if (!s.activeProjectId.isEmpty())
                appendFrom(r.all, [&] { return loadProjectAgents(s.userId, s.activeProjectId); });
        }
    }
    appendFrom(r.all, [] { return loadManagedAgents(); });
    QHash<QString, qsizetype> position;
    for (const SubagentDefinition& d : r.all) {
        const auto it = position.constFind(d.agentType);
        if (it == position.cend()) {
            position.insert(d.agentType, r.active.size());
            r.active.append(d);
        } else {
            // Indexes in position stay valid because active grows at its end and nothing is
            // removed: a project "Explore" takes over index 2 from the built-in.
            r.active[*it] = d;
        }
    }
    return r;
}

} // namespace tallisk
