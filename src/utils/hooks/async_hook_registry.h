#pragma once

#include "types/message.h"
#include "utils/hooks/hook_event.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// A command hook that went on in the background. Its output keeps arriving here until the
// conversation's next model request takes its answer.
struct PendingAsyncHook {
    QString id; // "async_hook_" and the process id
    QString sessionId;
    HookEvent event = HookEvent::preToolUse;
    QString command;
    bool asyncRewake = false;
    QString stdoutText;
    QString stderrText;
    std::optional<int> exitCode; // -1 when killed at its timeout
    bool killed = false;

    bool isFinished() const { return exitCode.has_value() || killed; }
};

using PendingAsyncHookPtr = std::shared_ptr<PendingAsyncHook>;

// Process-wide, in registration order; UI thread only. An id registered again replaces the
// entry in place.
void registerPendingAsyncHook(PendingAsyncHookPtr entry);
// Records the end of a detached process; an id no longer registered is ignored.
void completePendingAsyncHook(const QString& id, int exitCode, bool killed = false);
// The meta messages of the session's finished hooks; those hooks leave the registry.
QList<MessagePtr> drainAsyncHookResponses(const QString& sessionId);
void clearPendingAsyncHooks(const QString& sessionId);
PendingAsyncHookPtr pendingAsyncHook(const QString& id);

} // namespace tallisk
