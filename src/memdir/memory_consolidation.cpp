/*
 * Folds recent conversations into the notes folder with a background agent that runs under a lock
 * held on the backend. An attempt passes the local throttles, reads the last consolidation time,
 * lists the changed transcripts, takes the lock, runs the agent, and then finishes the lock or
 * rolls it back. Three process-wide maps carry gate state between attempts, so a new consolidator
 * for the same folder meets the gates left by the one before. One cancel token joins the task
 * hooks, the deadline timer and the agent, and a separate flag tells a deadline from a stop.
 */
#include "memdir/memory_consolidation.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>
#include <typeinfo>

namespace tallisk {

namespace {

// Shared by every consolidator of the process, keyed by memory folder; never stored.
QHash<QString, QDateTime>& retryNotBefore()
{
    // Filled when a run fails, with the failure time plus kRetryDelayMinutes: a failure at 10:20
    // keeps the folder quiet until 11:20, even though the rollback has reopened the time gate.
    static QHash<QString, QDateTime> m;
    return m;
}
// The moment the time gate opens again, kept so that attempts before it need no backend read. It
// is set when the backend's time is too recent and again when a run fires; a rollback takes it
// out.
QHash<QString, QDateTime>& closedUntil()
{
    static QHash<QString, QDateTime> m;
    return m;
}
// The start of the last transcript listing. With the time gate open but too few conversations,
// each attempt would otherwise list the folder again.
QHash<QString, QDateTime>& lastScanAt()
{
    static QHash<QString, QDateTime> m;
    return m;
}

// The short error name for the log events: the code of an Error when it has one, otherwise the
// runtime type name. That second form is implementation-defined, so its spelling differs between
// compilers.
QString errorType(const std::exception& e)
{
    if (const auto* err = dynamic_cast<const Error*>(&e); err && !err->code().isEmpty())
        return err->code();
    return QString::fromLatin1(typeid(e).name());
}

// Turns a backend field into a time. Null, a value that is not a string and text that does not
// parse all become none, which the callers treat as "never consolidated".
std::optional<QDateTime> timeOf(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const std::optional<QDateTime> t = parseIsoUtc(QString::fromStdString(value.get<std::string>()));
    if (!t || !t->isValid())
        return std::nullopt;
    return t;
}

// Opens the extra part of the user prompt. Its leading line break joins the one
// buildConsolidationPrompt puts before the extra text, which gives the blank line Markdown needs
// between paragraphs.
const QString kToolConstraints = QStringLiteral(
    "\n**Tool constraints for this run:** Bash is for read-only commands only (`ls`, `find`, `grep`, `cat`, `stat`, `wc`, "
    "`head`, `tail` and the like); anything that writes, redirects to a file or changes state is denied. Unquoted globs "
    "(`*.jsonl`, `*.md`) and `$` expansions (`$f`, `$(…)`, `for … do` loops) are rejected too, so search across files by "
    "giving `grep -r` the folder, or use Glob, Grep and Read. There is no need to probe.");

} // namespace

// Has no default case, so compilers that check enum switches can point out a value added without a
// name here. A number outside the enum gives an empty string.
QString toString(ConsolidationResult r)
{
    switch (r) {
    case ConsolidationResult::completed: return QStringLiteral("completed");
    case ConsolidationResult::skippedFlagOff: return QStringLiteral("skippedFlagOff");
    case ConsolidationResult::skippedThrottle: return QStringLiteral("skippedThrottle");
    case ConsolidationResult::skippedTimeGate: return QStringLiteral("skippedTimeGate");
    case ConsolidationResult::skippedVolumeGate: return QStringLiteral("skippedVolumeGate");
    case ConsolidationResult::skippedLocked: return QStringLiteral("skippedLocked");
    case ConsolidationResult::aborted: return QStringLiteral("aborted");
    case ConsolidationResult::failed: return QStringLiteral("failed");
    }
    return {};
}

// --- backend gateway

BackendConsolidationGateway::BackendConsolidationGateway(BackendClient* client) : client_(client) {}

// With maybeSingle a user without a lock row is an ordinary answer, not an error: the result is
// then not an object and the method returns none. Failures of the query itself go on to the
// caller.
Task<std::optional<QDateTime>> BackendConsolidationGateway::readLastConsolidatedAt()
{
    BackendQuery q = client_->from(QStringLiteral("cc_memory_consolidation_lock"));
    q.select(QStringLiteral("last_consolidated_at")).maybeSingle();
    const Json row = co_await q.execute();
    if (!row.is_object() || !row.contains("last_consolidated_at"))
        co_return std::nullopt;
    co_return timeOf(row["last_consolidated_at"]);
}

// Takes the lock in one backend call, which is also given the minimum hours: another device may
// have finished between the earlier read and this call, so the time gate has to hold there as
// well.
Task<ConsolidationLock> BackendConsolidationGateway::tryAcquireLock(QString deviceKey, int minHours, int lifetimeMinutes)
{
    Json args = Json::object();
    args["p_device"] = deviceKey.toStdString();
    args["p_ttl_min"] = lifetimeMinutes;
    args["p_min_hours"] = minHours;
    const Json answer = co_await client_->rpc(QStringLiteral("acquire_consolidation_lock"), std::move(args));
    ConsolidationLock lock;
    // Counts as acquired only when the answer holds the JSON boolean true. A missing field, null
    // or the string "true" leaves the default lock, which is refused.
    if (!answer.is_object() || !answer.contains("acquired") || answer["acquired"] != true)
        co_return lock;
    lock.acquired = true;
    // The time to put back if the run fails. It stays none when this is the first consolidation.
    if (answer.contains("prior"))
        lock.prior = timeOf(answer["prior"]);
    co_return lock;
}

Task<void> BackendConsolidationGateway::completeSuccess(QString deviceKey)
{
    Json args = Json::object();
    args["p_device"] = deviceKey.toStdString();
    co_await client_->rpc(QStringLiteral("finish_consolidation_lock"), std::move(args));
}

// Gives the lock back together with the time it had before. Without a prior time p_prior is sent
// as an explicit null, so a failed first run leaves the user as never consolidated.
Task<void> BackendConsolidationGateway::rollbackLock(QString deviceKey, std::optional<QDateTime> prior)
{
    Json args = Json::object();
    args["p_device"] = deviceKey.toStdString();
    args["p_prior"] = nullptr;
    if (prior)
        args["p_prior"] = isoUtc(*prior).toStdString();
    co_await client_->rpc(QStringLiteral("rollback_consolidation_lock"), std::move(args));
}

// --- consolidator

MemoryConsolidator::MemoryConsolidator(Options options) : o_(std::move(options)) {}

void MemoryConsolidator::resetThrottlesForTests()
{
    retryNotBefore().clear();
    closedUntil().clear();
    lastScanAt().clear();
}

void MemoryConsolidator::log(const QString& name, Json fields) const
{
    if (o_.logEvent)
        o_.logEvent(name, fields);
}

// Runs the gates from cheap to costly: switch and maps in memory, then one backend read, then the
// folder listing, then the lock. The gates share one `now`, so they judge the same moment however
// long the awaits between them take.
Task<ConsolidationResult> MemoryConsolidator::maybeConsolidate(QString systemPrompt)
{
    const QString key = o_.memoryDir;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!o_.enabled)
        co_return ConsolidationResult::skippedFlagOff;
    if (retryNotBefore().contains(key) && retryNotBefore().value(key) > now)
        co_return ConsolidationResult::skippedThrottle;
    if (closedUntil().contains(key) && closedUntil().value(key) > now)
        co_return ConsolidationResult::skippedTimeGate;
    // Without a gateway nothing could keep other devices out, so the attempt ends with the same
    // result as a lock held elsewhere.
    if (!o_.gateway)
        co_return ConsolidationResult::skippedLocked;

    std::optional<QDateTime> last;
    try {
        last = co_await o_.gateway->readLastConsolidatedAt();
    } catch (const CancelledError&) {
        // Handled ahead of std::exception so that a cancelled read ends as aborted and is not
        // logged as a read error.
        co_return ConsolidationResult::aborted;
    } catch (const std::exception& e) {
        // No map is touched here, so the next attempt asks the backend again at once.
        log(QStringLiteral("d_consolidate_skipped"), Json{{"reason", "gate_read_error"}, {"error_type", errorType(e).toStdString()}});
        co_return ConsolidationResult::skippedLocked;
    }
    // Whole minutes first, then hours: 86399 seconds give 1439 minutes or 23.98 hours, still under
    // 24, while 86400 give exactly 24 and pass. Without an earlier consolidation the infinity
    // passes whatever minHours is.
    const double hours = last ? double(last->secsTo(now) / 60) / 60.0 : INFINITY;
    if (hours < o_.minHours) {
        // `last` surely has a value here, since infinity is never below minHours. With a last time
        // 23 hours ago and the default of 24, the folder stays closed for one more hour.
        closedUntil().insert(key, last->addSecs(qint64(o_.minHours) * 3600));
        co_return ConsolidationResult::skippedTimeGate;
    }
    closedUntil().remove(key);
    // The division drops seconds: 599 seconds count as 9 minutes and are throttled, 600 count as
    // 10 and pass.
    if (lastScanAt().contains(key) && lastScanAt().value(key).secsTo(now) / 60 < kScanThrottleMinutes)
        co_return ConsolidationResult::skippedThrottle;
    // Noted before the listing starts, so a listing that fails, finds too little or is followed by
    // a refused lock holds back the next one too.
    lastScanAt().insert(key, now);

    // A first consolidation looks back to 1970, which takes in the transcripts of the whole
    // folder.
    const QDateTime since = last.value_or(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    QStringList ids;
    try {
        if (o_.conversationLister)
            ids = co_await o_.conversationLister(since);
    } catch (const CancelledError&) {
        co_return ConsolidationResult::aborted;
    } catch (const std::exception& e) {
        log(QStringLiteral("d_consolidate_skipped"), Json{{"reason", "scan_error"}, {"error_type", errorType(e).toStdString()}});
        co_return ConsolidationResult::skippedVolumeGate;
    }
    // The conversation going on now is taken out before counting: it is unfinished, and its
    // transcript is nearly always among the newest. Five changed transcripts including this one
    // count as four and miss the default minimum.
    ids.removeAll(o_.currentConversationId);
    if (ids.size() < o_.minSessions) {
        log(QStringLiteral("d_consolidate_skipped"),
            Json{{"reason", "session_gate"}, {"sessions_since", ids.size()}, {"min_sessions", o_.minSessions}});
        co_return ConsolidationResult::skippedVolumeGate;
    }

    ConsolidationLock lock;
    try {
        lock = co_await o_.gateway->tryAcquireLock(o_.deviceKey, o_.minHours, kLockLifetimeMinutes);
    } catch (const CancelledError&) {
        co_return ConsolidationResult::aborted;
    } catch (const std::exception&) {
        co_return ConsolidationResult::skippedLocked;
    }
    if (!lock.acquired)
        co_return ConsolidationResult::skippedLocked;
    // Closed as soon as the run fires, not when it ends, so a second attempt during the run stops
    // here without asking the backend. The rollback reopens it.
    closedUntil().insert(key, now.addSecs(qint64(o_.minHours) * 3600));
    // The -1 stands for "never", because rounding the infinity to an integer has no defined
    // result.
    log(QStringLiteral("d_consolidate_fired"),
        Json{{"hours_since", last ? qint64(std::llround(hours)) : qint64(-1)}, {"sessions_since", ids.size()}});

    // --- the run
    TurnCancelToken token;
    // Shared between the copies of the rollback: the task hook gets one and the failure path below
    // calls another, yet the lock must be handed back once.
    auto rolledBack = std::make_shared<bool>(false);
    std::shared_ptr<ConsolidationGateway> gateway = o_.gateway;
    const QString deviceKey = o_.deviceKey;
    const std::optional<QDateTime> prior = lock.prior;
    // Captures copies and not `this`, so it needs nothing from the consolidator. The flag is set
    // before the first await; a second call made while the backend is still answering therefore
    // returns at once. A backend error is swallowed, as the lock lapses by itself after its
    // lifetime.
    std::function<Task<void>()> rollback = [rolledBack, gateway, deviceKey, prior, key]() -> Task<void> {
        if (*rolledBack)
            co_return;
        *rolledBack = true;
        closedUntil().remove(key);
        try {
            co_await gateway->rollbackLock(deviceKey, prior);
        } catch (const std::exception&) {
        }
    };
    // Usage is read as running totals, so the completed event reports the difference between this
    // snapshot and one taken after the run. Without a snapshot function both are zero.
    const ConsolidationUsage before = o_.usageSnapshot ? o_.usageSnapshot() : ConsolidationUsage{};
    QElapsedTimer stopwatch;
    stopwatch.start();

    // The lock is the only thing keeping other devices out: the run ends before it lapses.
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // `expired` is captured by reference and lives in this coroutine, as does the timer, so the
    // callback cannot outlast it. The flag is set before the cancel so that whoever reacts to the
    // token already finds the reason.
    QObject::connect(&deadline, &QTimer::timeout, [&expired, token]() mutable {
        expired = true;
        token.cancel();
    });
    // The margin shrinks with the lifetime. For 60 minutes a twelfth is 5 minutes, equal to
    // kLockMarginMinutes, and the run is stopped after 55; for 1200 ms it is 100 ms, and the stop
    // comes after 1100.
    const qint64 margin = std::min<qint64>(qint64(kLockMarginMinutes) * 60 * 1000, o_.lockLifetimeMs / 12);
    deadline.start(int(std::max<qint64>(0, o_.lockLifetimeMs - margin)));

    QString taskId;
    std::exception_ptr failure;
    try {
        // Inside the try because the lock is already held: a hook that throws must lead to the
        // rollback like a failed run. An empty task id switches off the later complete, fail and
        // turn hooks. A missing last time is passed as 0.
        if (o_.taskHooks.start)
            taskId = o_.taskHooks.start(int(ids.size()), last ? std::optional<qint64>(last->toMSecsSinceEpoch()) : std::optional<qint64>(0),
                                        token, rollback);
        co_await runOnce(ids, since, taskId, token, systemPrompt);
    } catch (...) {
        // Only stored here, since C++ forbids co_await inside a catch handler and the rollback has
        // to be awaited.
        failure = std::current_exception();
    }
    // Stopped before the awaits below; firing while the lock is being finished would turn a
    // successful run into an expired one.
    deadline.stop();
    // The agent returned normally after a stop from outside. The lock is neither finished nor
    // rolled back here: the start hook was given the rollback for that case.
    if (!failure && token.isCancelled() && !expired)
        co_return ConsolidationResult::aborted;
    if (!failure && !expired) {
        try {
            // The notes are already written at this point, so a backend error while finishing the
            // lock does not undo the success. A cancel does go on to the outer handler, as does an
            // exception from the hooks or the log.
            try {
                co_await o_.gateway->completeSuccess(o_.deviceKey);
            } catch (const CancelledError&) {
                throw;
            } catch (const std::exception&) {
            }
            if (o_.taskHooks.complete && !taskId.isEmpty())
                o_.taskHooks.complete(taskId);
            const ConsolidationUsage after = o_.usageSnapshot ? o_.usageSnapshot() : ConsolidationUsage{};
            log(QStringLiteral("d_consolidate_completed"),
                Json{{"sessions_reviewed", ids.size()},
                     {"duration_ms", stopwatch.elapsed()},
                     {"input", after.input - before.input},
                     {"output", after.output - before.output},
                     {"cache_read", after.cacheRead - before.cacheRead},
                     {"cache_created", after.cacheCreation - before.cacheCreation}});
            co_return ConsolidationResult::completed;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // These defaults describe the deadline. They stay when `expired` is set, even if the agent
    // threw on being cancelled, so a timeout is never reported as an abort.
    QString type = QStringLiteral("TimeoutError");
    QString message = QStringLiteral("the run reached the end of its lock");
    if (failure && !expired) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancelledError&) {
            co_return ConsolidationResult::aborted;
        } catch (const std::exception& e) {
            type = errorType(e);
            message = QString::fromUtf8(e.what());
        } catch (...) {
            type = QStringLiteral("unknown");
            message = QStringLiteral("unknown error");
        }
    }
    // An agent that is stopped may end with an ordinary error, such as a broken request, instead
    // of CancelledError. The cancelled token still makes that an abort and not a failure.
    if (token.isCancelled() && !expired)
        co_return ConsolidationResult::aborted;
    log(QStringLiteral("d_consolidate_failed"), Json{{"error_type", type.toStdString()}});
    if (o_.taskHooks.fail && !taskId.isEmpty())
        o_.taskHooks.fail(taskId, message);
    co_await rollback();
    // Counted from the present and not from `now`: a run may last up to 55 minutes, which would
    // use up almost the whole delay.
    retryNotBefore().insert(key, QDateTime::currentDateTimeUtc().addSecs(qint64(kRetryDelayMinutes) * 60));
    co_return ConsolidationResult::failed;
}

// Builds the two prompts and hands them to the runner. Preparation that merely improves the run
// may fail quietly; errors of the prefix builder and the runner reach maybeConsolidate, which
// rolls the lock back.
Task<void> MemoryConsolidator::runOnce(QStringList ids, QDateTime since, QString taskId, TurnCancelToken token, QString systemPrompt)
{
    if (o_.preRun) {
        try {
            co_await o_.preRun();
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    // A prompt given by the caller wins. Otherwise the non-empty parts are joined with blank
    // lines: "persona", "" and "memory rules" become two paragraphs without a gap for the empty
    // one.
    if (systemPrompt.isEmpty() && o_.prefixBuilder) {
        const QStringList prefix = co_await o_.prefixBuilder();
        QStringList sections;
        for (const QString& s : prefix)
            if (!s.isEmpty())
                sections << s;
        systemPrompt = sections.join(QStringLiteral("\n\n"));
    }
    QString digest;
    if (o_.digestBuilder) {
        try {
            digest = co_await o_.digestBuilder(ids, since);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            // Without a digest the run goes on: the prompt then leaves the digest step out and
            // sends the agent straight to the transcript search.
            digest.clear();
        }
    }
    QString extra = kToolConstraints + QStringLiteral("\n\nSessions since last consolidation (") + QString::number(ids.size())
                    + QStringLiteral("):");
    for (const QString& id : ids)
        extra += QStringLiteral("\n- ") + id;
    if (!digest.isEmpty())
        extra += QStringLiteral("\n\n## Conversation digest\n\n") + digest;

    MemoryAgentRun run;
    run.systemPrompt = systemPrompt;
    run.userPrompt = buildConsolidationPrompt(extra, !digest.isEmpty(), o_.memoryDir, o_.transcriptsDir);
    // For the runner none means no limit, so the default of 30 turns is filled in here.
    run.maxTurns = o_.maxTurns.value_or(kDefaultMaxTurns);
    run.cancelToken = token;
    if (!taskId.isEmpty() && o_.taskHooks.addTurn) {
        // Copied into the callback so that progress reports do not reach through the consolidator.
        auto addTurn = o_.taskHooks.addTurn;
        run.onProgress = [addTurn, taskId](const QString& text, int tools, const QStringList& paths) { addTurn(taskId, text, tools, paths); };
    }
    if (!o_.runner)
        throw Error(ErrorKind::generic, QStringLiteral("no consolidation runner"));
    co_await o_.runner(std::move(run));
}

// Looks at the files directly in the folder, not in subfolders. The work is a closure with its own
// copies of both arguments, handed to the transcript worker, and the result is awaited. A missing
// folder gives an empty list.
Task<QStringList> listSessionsTouchedSince(QString transcriptsDir, QDateTime since)
{
    auto work = [transcriptsDir, since] {
        QList<std::pair<QDateTime, QString>> found;
        const QFileInfo dir(transcriptsDir);
        if (!dir.isDir())
            return QStringList();
        for (const QFileInfo& f : QDir(transcriptsDir).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden)) {
            if (!f.filePath().toLower().endsWith(QLatin1String(".jsonl")))
                continue;
            // Six characters are the length of ".jsonl". The suffix test ignores case, so
            // "ID.JSONL" is cut down to "ID" as well.
            const QString id = f.fileName().chopped(6);
            // Skips files whose name is not a session id, empty files and those changed before
            // `since`; a file changed at exactly that moment still counts.
            if (!SessionPaths::isValidSessionId(id) || f.size() == 0 || f.lastModified() < since)
                continue;
            found << std::pair{f.lastModified(), id};
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        QStringList ids;
        for (const auto& [t, id] : found)
            ids << id;
        return ids;
    };
    co_return co_await transcript::onWorker(std::move(work));
}

// Puts the agent's user prompt together. `hasDigest` must agree with `extra`: it makes the text
// point to a digest "below", which is there only if the caller appended it.
QString buildConsolidationPrompt(const QString& extra, bool hasDigest, const QString& memoryDir, const QString& transcriptsDir)
{
    const QString grep = QStringLiteral("`grep -rn \"<narrow term>\" ") + transcriptsDir + QStringLiteral("/ --include=\"*.jsonl\" | tail -50`");
    // With a digest the transcript search drops to third place and is meant for gaps; without one
    // it is the second and last source.
    QString gather = hasDigest
                         ? QStringLiteral("1. **Existing notes that drifted**: facts contradicted by what you see now (only notes for this "
                                          "machine).\n2. **The conversation digest** below: explicit corrections and stated preferences "
                                          "are the strongest signal; check each against the notes.\n3. **Transcript search**, only for "
                                          "gaps: ")
                               + grep
                         : QStringLiteral("1. **Existing notes that drifted**: facts contradicted by what you see now (only notes for this "
                                          "machine).\n2. **Transcript search** for specific context: ")
                               + grep;
    QString out = QStringLiteral("# Dream: Memory Consolidation\n\n"
                                 "This is a reflective pass over your memory files: turn what was learned recently into durable, "
                                 "well-organised notes, so that later conversations orient quickly.\n\n"
                                 "Memory directory: `")
                  + memoryDir + QStringLiteral("`\nSession transcripts: `") + transcriptsDir
                  + QStringLiteral("` (large JSONL files: search them narrowly, never read one whole)\n\n---\n\n"
                                   "## Machines\n\n"
                                   "The memory folder is synchronised across all of the user's machines. Each note's `applies_to` says "
                                   "where it holds: `all`, an OS, or one machine written as a name followed by \"(id\" and 8 hex digits. "
                                   "You run on the machine of the Device line of the Runtime Context. `MEMORY.md` lists only the notes "
                                   "for this machine, but the folder holds all of them.\n\n"
                                   "- Never verify, correct or delete a note of another machine or OS by looking at this machine.\n"
                                   "- Such a note may be rewritten or deleted only when the digest shows the user talking from that "
                                   "machine or OS (digest sessions carry `device` and `os` attributes when known).\n"
                                   "- Notes without `applies_to` are older than machine scoping: the clear ones were already classified by "
                                   "the app and the rest are ambiguous. Do not open a note only to classify it, but add `applies_to` when "
                                   "you edit such a note anyway: `all` unless it names things of one machine or OS; then the OS, or the "
                                   "machine when the digest shows it; `all` when unclear.\n"
                                   "- Never merge notes whose `applies_to` differs.\n\n"
                                   "## Phase 1 — Orient\n\n"
                                   "List the memory directory, read `MEMORY.md`, and skim the existing topic files so you improve them "
                                   "rather than duplicate them.\n\n"
                                   "## Phase 2 — Gather recent signal\n\n"
                                   "Sources in rough priority order:\n\n")
                  + gather
                  + QStringLiteral("\n\nDo not read transcripts exhaustively; look only for things you already suspect matter.\n\n"
                                   "## Phase 3 — Consolidate\n\n"
                                   "Write or update note files at the top level of the memory directory, following the memory format and "
                                   "type rules of your system prompt (the source of truth for what to save and how). Merge new signal into "
                                   "existing notes instead of writing near-duplicates. Turn relative dates into absolute ones. Delete "
                                   "contradicted facts of notes for this machine; of two contradicting notes, correct the wrong one.\n\n"
                                   "## Phase 4 — Prune\n\n"
                                   "Remove or rewrite stale, wrong or superseded notes. Use Delete for a stale note file (the index "
                                   "`MEMORY.md` is rebuilt automatically; never edit it). Fix contradicted facts in place with Edit. Keep "
                                   "every `description` a single line under about 150 characters: it is the note's index line.\n\n"
                                   "---\n\n"
                                   "Return a brief summary of what you consolidated, updated or pruned, or say that nothing changed.");
    // Goes last, so that the digest it may carry really is below the steps that mention it.
    if (!extra.isEmpty())
        out += QLatin1Char('\n') + extra;
    return out;
}

} // namespace tallisk
