#pragma once

#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_result.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <functional>

namespace tallisk {

// Reads the JSON object a command hook printed or an HTTP hook answered. command becomes the
// blocking command of a block. Throws HookFormatError or HookTypeError; nothing of the object
// takes effect then.
HookExecutionResult parseSyncHookJsonOutput(const QString& command, HookEvent event, const QString& hookName,
                                            const Json& object);

// Whether an answer object only asks for the hook to run on in the background ("async"). One
// that also carries a verdict (a decision, a stop, an event's own answer, or one that cannot be
// read) is judged as that verdict: a refusal next to "async" is still a refusal.
bool asksOnlyToRunInBackground(const Json& object, HookEvent event);
// What such an answer means once it is the hook's whole answer: where a failed hook blocks, the
// hook left without its verdict and blocks; elsewhere it is a success with nothing more to say.
HookExecutionResult backgroundOnlyResult(QString hookName, HookEvent event, const QString& command);
QString hookLeftTheGateText(const QString& command);

// How long a hook's answer may be to be judged on the loop thread: parsing megabytes holds it.
constexpr qsizetype kHookAnswerReadOnLoopBytes = 256 << 10;
// Runs judge here for an answer of up to that size, on a worker past it; judge holds copies of
// all it reads.
Task<HookExecutionResult> judgeHookAnswer(qsizetype answerSize, std::function<HookExecutionResult()> judge);

} // namespace tallisk
