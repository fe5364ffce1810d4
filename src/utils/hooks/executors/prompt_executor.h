#pragma once

#include "models/ai_model.h"
#include "utils/hooks/executors/hook_executor.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class SessionCostAccumulator;

// Asks a model once whether a hook's condition holds; "not met" blocks with the model's reason.
class PromptHookExecutor : public HookExecutor {
public:
    struct Services {
        // The available, usable model of that id; none when there is no such model.
        std::function<Task<std::optional<AiModel>>(QString modelId)> resolveModel;
        // The auxiliary model; none when there is none.
        std::function<Task<std::optional<AiModel>>()> smallFastModel;
        // Asks a model for the verdict object: (model, system text, user text, time limit, signal).
        std::function<Task<Json>(AiModel model, QString system, QString user, int timeoutMs, std::optional<AbortSignal> signal)> askJson;
    };

    static constexpr int kDefaultTimeoutMs = 30000;

    explicit PromptHookExecutor(Services services) : services_(std::move(services)) {}

    Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index, HookPromptRequester requestPrompt,
                                  std::optional<AbortSignal> signal) const override;

    static QString systemPrompt();
    // The configured prompt with the hook input filled in; a Stop input's conversation first.
    static QString promptText(const QString& configured, const HookInput& input);

private:
    Services services_;
};

} // namespace tallisk
