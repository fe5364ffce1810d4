#pragma once

#include "app/state/tool_cards/tool_card_builder.h"
#include "utils/async/task.h"

#include <memory>

namespace tallisk {

class ToolPathResolver;

// The chat cards of the file tools: what a result, a failure and a rejected write look like.

class ReadToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
};

class EditToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
};

class WriteToolCard : public ToolCardBuilder {
public:
    explicit WriteToolCard(std::shared_ptr<const ToolPathResolver> resolver);
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json& input, bool verbose) const override;

private:
    std::shared_ptr<const ToolPathResolver> resolver_;
};

class SendUserFileCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

// What the proposed content would change in the file at the path; never fails.
Task<RejectionDiff> loadRejectionDiff(QString targetPath, QString proposedContent);

} // namespace tallisk
