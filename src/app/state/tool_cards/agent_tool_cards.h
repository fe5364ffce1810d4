/*
 * Declares the card builders that draw the results of agent-side tools, and for plan mode the
 * refusals too. They override the hooks of ToolCardBuilder and return an optional card, where an
 * empty optional means that the builder supplies none. The methods are const, and what varies
 * between instances is fixed at construction: the cron tool's name and the source of the plan
 * file's path.
 */
#pragma once

#include "app/state/tool_cards/tool_card_builder.h"

namespace tallisk {

// The chat cards of the background task, plan mode, question, cron, recall and Agent tools.

class TaskOutputToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

class TaskStopToolCard : public ToolCardBuilder {
public:
    // Verbose shows the whole stopped command, otherwise a shortened form ending in an ellipsis if
    // something was cut.
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

class EnterPlanModeToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json& input, bool verbose) const override;
};

class ExitPlanModeToolCard : public ToolCardBuilder {
public:
    // The plan file's path, read when a rejection is drawn.
    explicit ExitPlanModeToolCard(std::function<QString()> planFilePath = {}) : planFilePath_(std::move(planFilePath)) {}
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json& input, bool verbose) const override;

private:
    // May be empty, as it is by default. A rejection card then shows a placeholder in place of the
    // plan.
    std::function<QString()> planFilePath_;
};

class AskUserQuestionToolCard : public ToolCardBuilder {
public:
    // Returns nothing when the answers are missing, empty or not an object.
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

class CronToolCard : public ToolCardBuilder {
public:
    explicit CronToolCard(QString toolName) : toolName_(std::move(toolName)) {}
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;

private:
    // Compared with the exact tool names to choose the wording, so a misspelt name ends in the job
    // list branch.
    QString toolName_;
};

class SessionSearchToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

class AgentToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

} // namespace tallisk
