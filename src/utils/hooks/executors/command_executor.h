#pragma once

#include "utils/hooks/executors/hook_executor.h"

namespace tallisk {

// Runs a command hook in bash (or PowerShell) as a child process: the hook input as one JSON
// line on standard input; exit code and output become the result. Holds no state.
class CommandHookExecutor final : public HookExecutor {
public:
    static constexpr int kDefaultTimeoutSeconds = 600;
    static constexpr int kDefaultDetachTimeoutMs = 15000;

    Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                  HookPromptRequester requestPrompt, std::optional<AbortSignal> signal) const override;
};

// A path as the hook's shell wants it: unchanged for PowerShell, the Git Bash form otherwise.
QString toHookPath(const QString& path, bool powershell);

} // namespace tallisk
