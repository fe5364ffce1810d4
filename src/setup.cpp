/*
 * Switches the process over to a new current session. setup() saves the outgoing session's cost,
 * stores the new ids and totals, refills them from disk for a known session, settles the crash
 * markers and then calls the hook, transcript and watcher services. The steps share the process
 * state, the service table and the accumulator slot, so their order matters: the old ids are read
 * before the new ones replace them. File changes that come in later enter through onFileChanged().
 */
#include "setup.h"

#include "bootstrap/session_cost_record.h"
#include "bootstrap/state.h"
#include "services/crash_recovery.h"
#include "services/state/session_cost_accumulator.h"
#include "services/stats_store.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/git.h"
#include "utils/time.h"

#include <QtCore/QDir>

namespace tallisk {

namespace {
// A function-local static, built on first use with empty members, so a set-up that runs before
// setSessionSetupServices() skips the services instead of failing.
SessionSetupServices& services()
{
    static SessionSetupServices s;
    return s;
}

// The accumulator of the current session, kept like its record until the next set-up; the
// record in the process state takes its totals when the session is saved.
std::shared_ptr<SessionCostAccumulator>& currentAccumulator()
{
    static std::shared_ptr<SessionCostAccumulator> a;
    return a;
}

void copyTotals(const SessionCostAccumulator& from, SessionCostRecord& to)
{
    to.totalCostUSD = from.totalCostUSD();
    // The cast drops any fraction of a millisecond count: 1250.7 is stored as 1250.
    to.totalAPIDuration = qint64(from.totalAPIDuration());
    to.lastDuration = qint64(from.totalDurationMs());
    to.totalInputTokens = from.totalInputTokens();
    to.totalOutputTokens = from.totalOutputTokens();
    to.totalCacheReadTokens = from.totalCacheReadTokens();
    to.totalCacheCreationTokens = from.totalCacheCreationTokens();
    to.totalLinesAdded = from.totalLinesAdded();
    to.totalLinesRemoved = from.totalLinesRemoved();
    // Starts from an empty object so that models left in the record by an earlier restore do not
    // outlive the accumulator's own list.
    to.modelUsage = Json::object();
    for (const auto& [model, usage] : from.modelUsage())
        to.modelUsage[model.toStdString()] = usage.toJson();
}

void restoreTotals(const SessionCostRecord& from, SessionCostAccumulator& to)
{
    QList<std::pair<QString, ModelUsage>> models;
    for (const auto& [model, usage] : from.modelUsage.items()) {
        // A model entry that fromJson() rejects as invalid is left out, and the remaining models
        // and the totals are still restored.
        try {
            models.append({QString::fromStdString(model), ModelUsage::fromJson(usage)});
        } catch (const std::invalid_argument&) {
        }
    }
    SessionCostAccumulator::Totals t;
    t.totalCostUSD = from.totalCostUSD;
    t.totalAPIDuration = double(from.totalAPIDuration);
    t.totalInputTokens = from.totalInputTokens;
    t.totalOutputTokens = from.totalOutputTokens;
    t.totalCacheReadTokens = from.totalCacheReadTokens;
    t.totalCacheCreationTokens = from.totalCacheCreationTokens;
    t.totalLinesAdded = from.totalLinesAdded;
    t.totalLinesRemoved = from.totalLinesRemoved;
    to.restore(std::move(models), t, double(from.lastDuration));
}

void onFileChanged(const QString& path, const QString& kind)
{
    // The session is looked up when the change arrives, not when the callback is installed, so
    // after a switch a change counts for the new session. Without a session id or a dispatcher the
    // change is dropped.
    const auto sessionId = processstate::sessionIdOrNone();
    if (!sessionId || sessionId->isEmpty() || !services().dispatchOutsideLoop)
        return;
    auto input = std::make_shared<FileChangedInput>();
    input->sessionId = *sessionId;
    if (services().transcriptPathFor)
        input->transcriptPath = services().transcriptPathFor(*sessionId);
    input->filePath = path;
    input->fileEvent = kind;
    // The match query is the last path part: "/work/project/src/a.txt" is matched as "a.txt",
    // while the input keeps the full path.
    services().dispatchOutsideLoop(input, path.section(QLatin1Char('/'), -1));
}
} // namespace

void setSessionSetupServices(SessionSetupServices s)
{
    services() = std::move(s);
}

QStringList fileChangedWatchPaths(const Json& hooksConfig, const QString& base)
{
    QStringList out;
    // contains() has to come before the const operator[], which must not be given a missing key.
    if (!hooksConfig.is_object() || !hooksConfig.contains("FileChanged") || !hooksConfig["FileChanged"].is_array())
        return out;
    for (const Json& group : hooksConfig["FileChanged"]) {
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array())
            continue;
        // A hook without a matcher of its own takes its group's.
        const QString groupMatcher = jsonString(group, "matcher");
        for (const Json& hook : group["hooks"]) {
            if (!hook.is_object())
                continue;
            // A matcher string of the hook's own wins even when it is empty, and then names no
            // path; one that is not a string falls back to the group's.
            const QString matcher = hook.contains("matcher") && hook["matcher"].is_string()
                                        ? QString::fromStdString(hook["matcher"].get<std::string>())
                                        : groupMatcher;
            for (const QString& raw : matcher.split(QLatin1Char('|'))) {
                const QString piece = raw.trimmed();
                if (piece.isEmpty())
                    continue;
                // With base "/work/project" the piece "src/a.txt" becomes
                // "/work/project/src/a.txt". Absolute pieces are passed on as written, and
                // duplicates are kept.
                out << (QDir::isAbsolutePath(piece) ? piece : QDir::cleanPath(QDir(base).filePath(piece)));
            }
        }
    }
    return out;
}

// The request is taken by value so that the coroutine owns it across its suspensions.
Task<void> setup(SessionSetupRequest r)
{
    // The previous session's cost first; a failure must not keep the new one from starting.
    const std::shared_ptr<SessionCostRecord> previous = processstate::currentCost();
    const auto previousUser = processstate::userId();
    const auto previousSession = processstate::sessionIdOrNone();
    if (previous && previousUser && previousSession) {
        // The live accumulator is newer than the record, which was last filled when its session
        // was set up. Without an accumulator the record is saved as it stands.
        if (const std::shared_ptr<SessionCostAccumulator> live = currentAccumulator())
            copyTotals(*live, *previous);
        try {
            co_await saveSessionCost(*previous, *previousSession, *previousUser);
        } catch (...) {
            // A failed save is swallowed, but a cancellation must go on, and it does so before the
            // new session has replaced any state.
            if (isCancellation(std::current_exception()))
                throw;
        }
    }

    // An accumulator needs a record beside it: the next set-up saves only when the process state
    // holds one, and copies the totals into it.
    if (r.accumulator && !r.cost)
        r.cost = std::make_shared<SessionCostRecord>();
    processstate::setUserId(r.userId);
    processstate::setSessionId(r.sessionId);
    processstate::setCurrentCost(r.cost);
    currentAccumulator() = r.accumulator;
    // Both are cleared before stored totals are looked up, so a session without any starts from
    // zero even if the caller hands in used objects.
    if (r.cost)
        r.cost->reset(Clock::system());
    if (r.accumulator)
        r.accumulator->reset();

    if (r.userId && r.cost) {
        // Stored totals go into the record first and from there into the accumulator, so a session
        // stored at 1.25 USD goes on counting from 1.25.
        if (auto stored = co_await readSessionCost(r.sessionId, *r.userId)) {
            r.cost->restoreFrom(*stored);
            if (r.accumulator)
                restoreTotals(*r.cost, *r.accumulator);
        }
    }

    auto& s = services();
    if (s.initBuiltinInternalHooks)
        s.initBuiltinInternalHooks();
    if (s.initSessionMemory)
        s.initSessionMemory();

    // The previous process's markers are read before this start overwrites them; a session
    // of this process that was current before is running, not crashed.
    const std::optional<QString> crashed = co_await CrashRecovery::takePreviousCrash(r.userId);
    co_await CrashRecovery::markSessionStart(r.sessionId, r.userId);
    if (crashed && r.onCrashDetected)
        r.onCrashDetected(*crashed);

    // No configuration is not the same as an empty one: the first marks the snapshot as pending,
    // the second is captured and names no watch paths.
    if (!r.hooksConfig) {
        if (s.markHooksSnapshotPending)
            s.markHooksSnapshotPending(r.sessionId);
    } else {
        if (s.captureHooksConfigSnapshot)
            s.captureHooksConfigSnapshot(r.sessionId, *r.hooksConfig);
        try {
            // Relative matchers resolve against the project root held at this point; the git
            // lookup further down runs after the paths are fixed.
            const QString base = processstate::projectRoot().value_or(QDir::currentPath());
            const QStringList paths = fileChangedWatchPaths(*r.hooksConfig, base);
            if (!paths.isEmpty() && s.registerHookWatchPaths)
                s.registerHookWatchPaths(r.userId.value_or(QString()), r.sessionId, paths);
        } catch (...) {
        }
    }

    // The transcript path needs both a user and a project, since the folder is built from the two
    // ids. Session "s1" gets "s1.jsonl" in it.
    if (r.userId && !r.userId->isEmpty() && !r.projectId.isEmpty() && s.registerSessionTranscriptPath) {
        const QString dir = FileToolsSandbox::projectSessionsPath(*r.userId, r.projectId);
        s.registerSessionTranscriptPath(r.sessionId, QDir(dir).filePath(r.sessionId + QStringLiteral(".jsonl")));
    }

    if (s.runSessionStartHooksOutsideLoop)
        s.runSessionStartHooksOutsideLoop(r.sessionId, r.source);

    try {
        // Outside a git repository, or when the lookup throws, the earlier project root stays.
        if (auto root = findGitRoot(QDir::currentPath()))
            processstate::setProjectRoot(*root);
    } catch (const std::exception&) {
    }

    if (s.initializeFileChangedWatcher)
        s.initializeFileChangedWatcher(&onFileChanged);

    // Runs detached, so set-up finishes without waiting for the release notes.
    if (s.checkForReleaseNotes)
        spawnDetached(s.checkForReleaseNotes(), "release notes");
}

} // namespace tallisk
