#pragma once

#include "agents/subagent_definition.h"
#include "types/message.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

// A history belongs to a fork child when a user message holds this tag.
inline constexpr const char* kForkBoilerplateTag = "fork-boilerplate";

// The implicit agent type of a fork; in no registry.
const SubagentDefinition& forkSubagentDefinition();
bool isForkSubagentEnabled();
bool isInForkChild(const QList<MessagePtr>& messages);
QString buildChildMessage(const QString& directive);
// What follows the parent's history in the fork's: the parent's Agent-calling message, a
// placeholder result per call, and the directive.
QList<MessagePtr> buildForkedMessages(const QString& directive, const AssistantMessage& assistantMessage);

} // namespace tallisk
