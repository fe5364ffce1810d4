/*
 * Binds the compaction services into the two callbacks a turn driver holds: one gives a model's
 * token threshold, the other compacts a request. Both share one constant set of parts. Compacting
 * awaits the session notes first and calls the compactor when they return nothing; a throw on
 * either path skips the clearing of the mark.
 */
#include "services/compact/turn_compaction.h"

#include "services/compact/compactor.h"
#include "services/compact/session_memory_compact.h"
#include "services/session_memory/session_memory.h"
#include "utils/error.h"

namespace tallisk {

TurnCompaction makeTurnCompaction(TurnCompactionParts parts)
{
    auto shared = std::make_shared<const TurnCompactionParts>(std::move(parts));
    TurnCompaction c;
    c.threshold = [shared](const AiModel& model) { return shared->autoCompactor ? shared->autoCompactor->autoCompactThreshold(model) : 0; };
    // The request is taken by value so that it lives in the coroutine frame across the awaits.
    c.compact = [shared](CompactRequest request) -> Task<CompactionResult> {
        const std::shared_ptr<const TurnCompactionParts> p = shared; // outlives the callback object
        Task<std::optional<CompactionResult>> cheap =
            trySessionMemoryCompaction(p->hookDispatcher, p->hookRegistry, request.afterBoundary, request.projectId, request.sessionId,
                                       QStringLiteral("auto"), request.transcriptPath, request.threshold, request.signal);
        std::optional<CompactionResult> result = co_await std::move(cheap);
        if (!result) {
            // Checked this late so that a missing compactor does no harm while the notes suffice.
            if (!p->compactor)
                throw Error(ErrorKind::generic, QStringLiteral("no compactor for the conversation"));
            // The summary request is made from a copy; the transcript keeps the original results.
            QList<MessagePtr> history = request.history;
            Microcompactor::clearOldToolResults(history);
            CompactOptions options;
            options.suppressFollowUpQuestions = true;
            options.transcriptPath = request.transcriptPath;
            options.signal = request.signal;
            // Both state getters run now, not when the callbacks are built; an unset getter gives
            // null.
            Task<CompactionResult> full = p->compactor->compactConversation(
                std::move(history), p->hookDispatcher, p->hookRegistry, true, request.estimate,
                p->readFileState ? p->readFileState() : nullptr, request.sessionId, p->skillState ? p->skillState() : nullptr, options);
            result = co_await std::move(full);
        }
        clearLastSummarizedMessageId(request.sessionId, request.projectId);
        co_return std::move(*result);
    };
    return c;
}

} // namespace tallisk
