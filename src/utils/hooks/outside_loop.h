#pragma once

#include "types/message.h"
#include "utils/async/task.h"
#include "utils/hooks/hook_dispatcher.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// Raising hook events while no turn runs, and the per-session facts hook inputs need. All
// process-wide, UI thread only.

void registerSessionTranscriptPath(const QString& sessionId, const QString& path);
std::optional<QString> transcriptPathFor(const QString& sessionId);
void evictSessionTranscriptPath(const QString& sessionId);
// The session most recently registered with a transcript path.
std::optional<QString> lastRegisteredSessionId();

// The dispatcher most recently built for the signed-in account.
void setCurrentHookDispatcher(std::shared_ptr<const HookDispatcher> dispatcher);
std::shared_ptr<const HookDispatcher> currentHookDispatcher();

// None when there is no dispatcher or the event has no hooks (session hooks alone do not
// count). With timeoutMs the hooks are aborted when it passes and settle as cancelled.
Task<std::optional<AggregatedHookResult>> dispatchOutsideLoop(HookInputPtr input, QString matchQuery = {},
                                                              std::optional<int> timeoutMs = std::nullopt);

// Runs the SessionStart hooks and keeps what they produced for the session's first turn.
Task<void> runSessionStartHooksOutsideLoop(QString sessionId, QString source);
QList<MessagePtr> drainSessionStartHookMessages(const QString& sessionId);
void clearSessionStartHookMessages(const QString& sessionId);

} // namespace tallisk
