#pragma once

#include "tool.h"

#include <optional>

namespace tallisk {

// "StructuredOutput": how an agent hook's verifier hands back its verdict. One per run.
class HookStructuredOutputTool : public AiTool {
public:
    QString name() const override { return QStringLiteral("StructuredOutput"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    Task<ToolOutcome> execute(Json input) override;

    // {"ok": …, "reason": …}; none until the tool was called. A later call replaces it.
    const std::optional<Json>& answer() const { return answer_; }

private:
    std::optional<Json> answer_;
};

} // namespace tallisk
