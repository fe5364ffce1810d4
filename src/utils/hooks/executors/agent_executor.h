#pragma once

#include "query_engine/subagent_run_request.h"
#include "utils/hooks/executors/hook_executor.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class ToolRegistry;

// One verification subagent run as an agent hook asks for it.
struct AgentHookRun {
    QString sessionId;
    SubagentRunRequest request;
    std::shared_ptr<ToolRegistry> tools;
    // Applied to the conversation's context of each decision: the verifier never asks the user.
    std::function<QvPermissionContext(const QvPermissionContext& conversation)> permissionContext;
};

// Lets a subagent with the conversation's tools check whether a hook's condition holds; it
// reports through StructuredOutput, and "not met" blocks with its reason.
class AgentHookExecutor : public HookExecutor {
public:
    struct Services {
        // The conversation's tools, when the auxiliary model, the user and the registry are
        // all there; null otherwise.
        std::function<std::shared_ptr<ToolRegistry>(const QString& sessionId)> conversationTools;
        std::function<std::optional<QString>(const QString& sessionId)> transcriptPath;
        // Runs the verifier to its end; throws when it fails or is stopped.
        std::function<Task<void>(AgentHookRun run)> runSubagent;
    };

    static constexpr int kDefaultTimeoutMs = 60000;

    explicit AgentHookExecutor(Services services) : services_(std::move(services)) {}

    Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index, HookPromptRequester requestPrompt,
                                  std::optional<AbortSignal> signal) const override;

    static QString systemPrompt(const std::optional<QString>& transcriptPath);

private:
    Services services_;
};

} // namespace tallisk
