#pragma once

#include "utils/async/task.h"
#include "utils/hooks/hook_input.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class SessionCostAccumulator;
struct SessionCostRecord;

// What session setup needs of the hook and session-memory services. The composition root
// fills it once; an empty member is skipped.
struct SessionSetupServices {
    std::function<void()> initBuiltinInternalHooks;
    std::function<void()> initSessionMemory;
    std::function<void(const QString& sessionId)> markHooksSnapshotPending;
    std::function<void(const QString& sessionId, const Json& hooksConfig)> captureHooksConfigSnapshot;
    // The account the paths are watched for ("" for nobody); the watcher takes them only while
    // that account is its current one. They replace what the conversation's hooks named before.
    std::function<void(const QString& account, const QString& sessionId, const QStringList& paths)> registerHookWatchPaths;
    std::function<void(const QString& sessionId, const QString& transcriptPath)> registerSessionTranscriptPath;
    std::function<void(const QString& sessionId, const QString& source)> runSessionStartHooksOutsideLoop;
    // Installs the callback that receives (path, "add" / "change" / "unlink").
    std::function<void(std::function<void(const QString& path, const QString& kind)>)> initializeFileChangedWatcher;
    std::function<std::optional<QString>(const QString& sessionId)> transcriptPathFor;
    // Dispatches a FileChanged input outside the loop with the match query, without waiting.
    std::function<void(HookInputPtr input, const QString& matchQuery)> dispatchOutsideLoop;
    std::function<Task<void>()> checkForReleaseNotes;
};
void setSessionSetupServices(SessionSetupServices services);

struct SessionSetupRequest {
    std::shared_ptr<SessionCostRecord> cost;
    // The conversation scope's live totals: saved in place of the record when the next
    // session is set up, and given the stored totals of a resumed conversation.
    std::shared_ptr<SessionCostAccumulator> accumulator;
    std::optional<Json> hooksConfig;        // the settings' "hooks" object
    QString projectId;
    QString sessionId;
    QString source; // "startup" for a new conversation, "resume" for one reopened
    std::optional<QString> userId;
    std::function<void(const QString& crashedSessionId)> onCrashDetected;
};

// Makes a conversation session the current one of the process: saves the previous session's
// cost, restores this one's, marks crash recovery, snapshots hooks and starts file watching.
Task<void> setup(SessionSetupRequest request);

// The FileChanged watch paths that a hooks configuration names: each hook's matcher split at
// "|", trimmed, relative pieces made absolute against base.
QStringList fileChangedWatchPaths(const Json& hooksConfig, const QString& base);

} // namespace tallisk
