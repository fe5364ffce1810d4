#pragma once

namespace tallisk {

// Where a turn waits on something outside itself. Stop ends the turn at each of them; the turn
// reports each one as it starts to wait there (AiServiceOptions::onAwait).
enum class TurnAwait {
    compaction,        // the summary of a compaction
    visionPreAnalysis, // the description of the images of the user's message
    promptHooks,       // UserPromptSubmit hooks
    modelReply,        // the streamed reply, its retries and their waits included
    postSamplingHooks, // PostSampling hooks over a reply
    toolHooks,         // PreToolUse and PostToolUse hooks of a call
    permissionAsk,     // the user's answer to an ask
    toolRun,           // a tool's own work
    stopHooks,         // Stop hooks over the final answer
};

inline constexpr TurnAwait kTurnAwaits[] = {
    TurnAwait::compaction,        TurnAwait::visionPreAnalysis, TurnAwait::promptHooks,   TurnAwait::modelReply, TurnAwait::postSamplingHooks,
    TurnAwait::toolHooks,         TurnAwait::permissionAsk,     TurnAwait::toolRun,       TurnAwait::stopHooks,
};

inline const char* turnAwaitName(TurnAwait a)
{
    switch (a) {
    case TurnAwait::compaction: return "compaction";
    case TurnAwait::visionPreAnalysis: return "vision pre-analysis";
    case TurnAwait::promptHooks: return "prompt hooks";
    case TurnAwait::modelReply: return "model reply";
    case TurnAwait::postSamplingHooks: return "post-sampling hooks";
    case TurnAwait::toolHooks: return "tool hooks";
    case TurnAwait::permissionAsk: return "permission ask";
    case TurnAwait::toolRun: return "tool run";
    case TurnAwait::stopHooks: return "stop hooks";
    }
    return "?";
}

} // namespace tallisk
