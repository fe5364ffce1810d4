#pragma once

#include "utils/async/task.h"
#include "utils/hooks/hook_result.h"

#include <QtCore/QString>

namespace tallisk {

class AssistantMessage;

// A check on the model's reply before its tools run.
class PostSamplingHook {
public:
    virtual ~PostSamplingHook() = default;
    virtual QString name() const = 0;
    virtual Task<HookResult> check(const AssistantMessage& assistantMessage) const = 0;
};

} // namespace tallisk
