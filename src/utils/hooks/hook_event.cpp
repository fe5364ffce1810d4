/*
 * Maps hook events to their texts and back through one constant table whose row number is the
 * enumerator's value. wireName and toText index the table directly, while fromWireName scans it,
 * so a new event needs its row at the same position as in the enumeration and a raised
 * kHookEventCount.
 */
#include "utils/hooks/hook_event.h"

namespace tallisk::HookEventX {

namespace {
struct Names {
    const char* value;
    const char* wire;
};
// Indexed by the enumeration.
constexpr Names kNames[kHookEventCount] = {
    {"preToolUse", "PreToolUse"},
    {"postToolUse", "PostToolUse"},
    {"postToolUseFailure", "PostToolUseFailure"},
    {"userPromptSubmit", "UserPromptSubmit"},
    {"postSampling", "PostSampling"},
    {"stop", "Stop"},
    {"taskCreated", "TaskCreated"},
    {"taskCompleted", "TaskCompleted"},
    {"preCompact", "PreCompact"},
    {"postCompact", "PostCompact"},
    {"sessionStart", "SessionStart"},
    {"sessionEnd", "SessionEnd"},
    {"subagentStart", "SubagentStart"},
    {"subagentStop", "SubagentStop"},
    {"stopFailure", "StopFailure"},
    {"permissionRequest", "PermissionRequest"},
    {"permissionDenied", "PermissionDenied"},
    {"notification", "Notification"},
    {"preElicitation", "Elicitation"},
    {"elicitationResult", "ElicitationResult"},
    {"setup", "Setup"},
    {"configChange", "ConfigChange"},
    {"instructionsLoaded", "InstructionsLoaded"},
    {"cwdChanged", "CwdChanged"},
    {"fileChanged", "FileChanged"},
};
} // namespace

// Filled on the first call, thread-safely because it is a function-local static, and then shared
// by reference for the rest of the program.
const std::array<HookEvent, kHookEventCount>& values()
{
    static const auto all = [] {
        std::array<HookEvent, kHookEventCount> out{};
        for (int i = 0; i < kHookEventCount; ++i)
            out[size_t(i)] = HookEvent(i);
        return out;
    }();
    return all;
}

QString wireName(HookEvent event)
{
    return QString::fromLatin1(kNames[int(event)].wire);
}

// Returns the first row whose wire text matches: "Elicitation" sits in row 18 and gives
// preElicitation, while "PreElicitation" matches no row.
std::optional<HookEvent> fromWireName(const QString& name)
{
    for (int i = 0; i < kHookEventCount; ++i) {
        if (name == QLatin1String(kNames[i].wire))
            return HookEvent(i);
    }
    return std::nullopt;
}

QString toText(HookEvent event)
{
    return QStringLiteral("HookEvent.") + QString::fromLatin1(kNames[int(event)].value);
}

} // namespace tallisk::HookEventX
