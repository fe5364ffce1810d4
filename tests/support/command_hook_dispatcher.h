#pragma once

#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_dispatcher.h"

#include <memory>

namespace tallisk::test {

// A dispatcher that runs command hooks and internal callbacks, as the application's does.
inline std::shared_ptr<const HookDispatcher> commandHookDispatcher()
{
    HookDispatcher::Callbacks cb;
    cb.executorFor = [](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
        static const auto command = std::make_shared<const CommandHookExecutor>();
        return config.type() == HookType::command ? command : nullptr;
    };
    cb.internalRunner = &defaultInternalHookCallback;
    return std::make_shared<const HookDispatcher>(std::move(cb));
}

} // namespace tallisk::test
