#pragma once

#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_result.h"
#include "utils/json.h"

namespace tallisk {

// Reads the JSON object a command hook printed or an HTTP hook answered. command becomes the
// blocking command of a block. Throws HookFormatError or HookTypeError; nothing of the object
// takes effect then.
HookExecutionResult parseSyncHookJsonOutput(const QString& command, HookEvent event, const QString& hookName,
                                            const Json& object);

} // namespace tallisk
