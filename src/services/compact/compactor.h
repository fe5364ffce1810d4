#pragma once

#include "services/compact/compaction_result.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class HookDispatcher;
class HookRegistry;
class ReadFileState;
class SessionSkillState;
struct AggregatedHookResult;

// Sends the packed request (maps of "role" and "content") to the conversation's model, without
// system prompt or tools, and gives the reply's text; the call ends when signal fires or after
// kSummaryTimeoutMs. Errors reach the compactor unchanged.
using CompactSummariser = std::function<Task<QString>(Json packed, std::shared_ptr<AbortSignal> signal)>;
inline constexpr int kSummaryTimeoutMs = 5 * 60 * 1000;

struct CompactOptions {
    std::optional<QString> customInstructions;
    bool suppressFollowUpQuestions = false;
    std::optional<QString> transcriptPath;
    // The turn's stop: it ends the summary request.
    std::shared_ptr<AbortSignal> signal;
};

// Replaces the older part of a conversation by a summary the conversation's own model writes.
class Compactor {
public:
    explicit Compactor(CompactSummariser summariser) : summariser_(std::move(summariser)) {}

    // Hooks run only when both dispatcher and registry are given. Clears readFileState (its files
    // are re-attached). Throws on an empty model view, a summariser error (a too-long request is
    // retried up to 3 times with a shorter head), a stop, and a summary that is none (empty, or
    // too short to tell the conversation).
    Task<CompactionResult> compactConversation(QList<MessagePtr> history, std::shared_ptr<const HookDispatcher> dispatcher,
                                               std::shared_ptr<const HookRegistry> registry, bool isAuto, qint64 preTokens,
                                               std::shared_ptr<ReadFileState> readFileState, QString sessionId,
                                               std::shared_ptr<const SessionSkillState> skillState, CompactOptions options = {}) const;

    // The meta user messages of the SessionStart hooks with the source "compact"; signal (the
    // turn's stop) ends their processes.
    static Task<QList<MessagePtr>> runSessionStartHooks(std::shared_ptr<const HookDispatcher> dispatcher,
                                                        std::shared_ptr<const HookRegistry> registry, QString sessionId,
                                                        std::shared_ptr<AbortSignal> signal = nullptr);
    static QStringList hookDisplayLines(const QString& eventName, const AggregatedHookResult& result);
    static MessagePtr buildPlanModeAttachment(bool planExists, const QString& planFilePath);

    // The packed request of a view; exposed for the retry's tests.
    static Json packForSummary(const QList<MessagePtr>& view);
    // Drops the oldest fifth of the entries before the prompt; none when nothing can go.
    static std::optional<Json> truncateHeadForRetry(const Json& packed);

private:
    CompactSummariser summariser_;
};

// Clears old results of the file, search, web and shell tools in place, keeping the 2 newest
// tool results of any tool.
struct MicrocompactResult {};
class Microcompactor {
public:
    static MicrocompactResult clearOldToolResults(QList<MessagePtr>& history);
};

} // namespace tallisk
