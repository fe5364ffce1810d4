#pragma once

#include "agents/subagent_definition.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct ParsedAgentFile;

// The definition an agent file describes; none when it has no description (nor when-to-use).
// fileName is the file's name without ".md" (the plugin loader passes its own default name).
std::optional<SubagentDefinition> buildAgentDefinition(const ParsedAgentFile& parsed, SubagentSource source,
                                                       const QString& fileName);

// Every "*.md" file (any letter case) below dir, depth first, links not followed; files that
// do not parse or describe no agent are skipped. A missing folder gives nothing.
QList<SubagentDefinition> loadAgentsFromDir(const QString& dir, SubagentSource source);

QList<SubagentDefinition> loadUserAgents(const QString& userId);
QList<SubagentDefinition> loadProjectAgents(const QString& userId, const QString& projectId);
QList<SubagentDefinition> loadManagedAgents();

} // namespace tallisk
