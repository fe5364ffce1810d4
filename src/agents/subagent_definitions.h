#pragma once

#include "agents/subagent_definition.h"

#include <QtCore/QStringList>

namespace tallisk {

// The file tools and the domain tools that change records; read-only agents go without them.
const QStringList& subagentWriteTools();
// The feature flag "verification_agent".
bool isVerificationAgentEnabled();
// general-purpose, session-memory, Explore, Plan and, with its flag, verification.
QList<SubagentDefinition> builtInSubagentDefinitions(bool withVerification);
SubagentRegistry buildDefaultSubagentRegistry();

} // namespace tallisk
