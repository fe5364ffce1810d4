#pragma once

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class AiTool;
class ToolCardBuilder;
struct ConversationSources;
struct CoreToolContext;

// The conversation's todo, background-task, plan-mode, question, cron, tool-search, project,
// recall, snip and Agent tools, by model-facing name; none for any other name. Plug it into
// ConversationSources::coreTool (falling back to the previous callback for other names).
std::shared_ptr<AiTool> buildAgentCoreTool(const QString& name, const CoreToolContext& context,
                                           std::shared_ptr<const ConversationSources> sources = nullptr);

// The result card of one of those tools by its name; none for a tool with the generic row.
const ToolCardBuilder* agentCoreToolCardBuilder(const QString& toolName);

} // namespace tallisk
