#pragma once

#include "agents/subagent_definition.h"

#include <QtCore/QList>

#include <optional>

namespace tallisk {

struct AgentDisplayEntry {
    SubagentDefinition definition;
    // The source of the active definition of the same type, when that is another source.
    std::optional<SubagentSource> overriddenBy;
};

struct AgentDisplayGroup {
    SubagentSource source;
    QList<AgentDisplayEntry> entries;
};

// The sources in the order the agents page groups them: user, project, policy, plugin, builtIn.
const QList<SubagentSource>& agentSourceGroups();
// One group per source in that order; entries sorted by type, case ignored.
QList<AgentDisplayGroup> resolveAgentOverrides(const QList<SubagentDefinition>& all,
                                               const QList<SubagentDefinition>& active);

QString agentSourceLabel(SubagentSource source);
QString agentModelDisplay(const std::optional<QString>& model);
QString agentFilePathDisplay(const SubagentDefinition& definition);

} // namespace tallisk
