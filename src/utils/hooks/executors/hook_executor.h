#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/hooks/hook_prompt.h"
#include "utils/hooks/hook_result.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class HookConfig;
class HookInput;
using HookConfigPtr = std::shared_ptr<const HookConfig>;
using HookInputPtr = std::shared_ptr<const HookInput>;

// Asks the user a hook's question; gives the chosen option's key, or none when dismissed.
using HookPromptRequester = std::function<Task<std::optional<QString>>(HookPromptRequest request)>;

// Runs one hook of one kind. Ordinary failures never escape: they come back as results with
// outcome nonBlockingError or cancelled.
class HookExecutor {
public:
    virtual ~HookExecutor() = default;
    // index: this hook's position among the hooks the dispatcher started for the event.
    virtual Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                          HookPromptRequester requestPrompt, std::optional<AbortSignal> signal) const = 0;
};

// The hook-name text of a command or prompt: line breaks as blanks, trimmed, at most 25
// characters (longer: the first 22 and "...").
QString truncateHookText(const QString& text);

} // namespace tallisk
