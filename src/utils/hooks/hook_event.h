#pragma once

#include <QtCore/QString>

#include <array>
#include <optional>

namespace tallisk {

// The events hooks can be configured for, in the order every list of them follows.
enum class HookEvent {
    preToolUse,
    postToolUse,
    postToolUseFailure,
    userPromptSubmit,
    postSampling,
    stop,
    taskCreated,
    taskCompleted,
    preCompact,
    postCompact,
    sessionStart,
    sessionEnd,
    subagentStart,
    subagentStop,
    stopFailure,
    permissionRequest,
    permissionDenied,
    notification,
    preElicitation,
    elicitationResult,
    setup,
    configChange,
    instructionsLoaded,
    cwdChanged,
    fileChanged,
};

inline constexpr int kHookEventCount = 25;

namespace HookEventX {
// All events in order.
const std::array<HookEvent, kHookEventCount>& values();
// The name used as configuration key and as "hook_event_name".
QString wireName(HookEvent event);
// Exact, case-sensitive; none for anything else.
std::optional<HookEvent> fromWireName(const QString& name);
// "HookEvent." and the value name, for logs.
QString toText(HookEvent event);
} // namespace HookEventX

} // namespace tallisk
