/*
 * Builds a compaction out of the stored session notes. trySessionMemoryCompaction waits for a
 * running extraction, reads the mark of the last covered message and then the notes, and looks the
 * mark up in the conversation. calculateMessagesToKeepIndex picks the tail from there,
 * resultFromSessionMemory wraps notes and tail, and the session start hooks run last, once the
 * result has passed the size check. An empty optional means that no result was produced and the
 * input list is as it was. Message entries must not be null, since they are dereferenced
 * unchecked.
 */
#include "services/compact/session_memory_compact.h"

#include "services/compact/compact_prompt.h"
#include "services/compact/compactor.h"
#include "services/compact/token_estimation.h"
#include "services/session_memory/session_memory.h"

#include <QtCore/QSet>

#include <variant>

namespace tallisk {

namespace {

const SessionMemoryCompactConfig kConfig;

const TokenEstimator kSessionMemoryEstimator;

bool isBoundary(const MessagePtr& m)
{
    const auto* s = messageAs<SystemMessage>(m);
    return s && s->subtype == SystemSubtype::compactBoundary;
}

// Decides what counts toward minTextBlockMessages. An assistant message made only of tool calls
// does not count, while one with a TextBlock does, even if that block is empty. A user message
// needs non-empty text, and other message types never count.
bool carriesText(const MessagePtr& m)
{
    if (const auto* a = messageAs<AssistantMessage>(m)) {
        for (const ContentBlock& b : a->contentBlocks)
            if (std::holds_alternative<TextBlock>(b))
                return true;
        return false;
    }
    if (const auto* u = messageAs<UserMessage>(m))
        return !u->text.isEmpty();
    return false;
}

QSet<QString> toolUseIds(const AssistantMessage& a)
{
    QSet<QString> ids;
    for (const ContentBlock& b : a.contentBlocks)
        if (const auto* t = std::get_if<ToolUseBlock>(&b))
            ids.insert(t->toolCallId);
    return ids;
}

// kept must be the tail taken from messages, because the summarized count is the difference of the
// two sizes: 20 messages with 10 kept give 10. Boundaries left out of the tail are therefore
// counted as summarized too.
CompactionResult resultFromSessionMemory(const QList<MessagePtr>& messages, const QList<MessagePtr>& kept, const QString& memory,
                                         const std::optional<QString>& transcriptPath, const QString& trigger)
{
    CompactionResult r;
    r.preTokens = kSessionMemoryEstimator.roughTokenCountForMany(messages);
    const auto [shortened, cut] = truncateSessionMemoryForCompact(memory);
    QString text = getCompactUserSummaryMessage(shortened, true, transcriptPath, !kept.isEmpty());
    if (cut)
        text += QStringLiteral("\n\nSome session memory sections were truncated for length.");
    auto summary = std::make_shared<UserMessage>(text);
    summary->isCompactSummary = true;
    summary->isVisibleInTranscriptOnly = true;
    r.messagesSummarized = messages.size() - kept.size();
    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    boundary->text = QStringLiteral("Conversation compacted");
    boundary->payload = Json{{"trigger", trigger}, {"pre_tokens", r.preTokens}, {"messages_summarized", r.messagesSummarized}};
    // first() and last() need a non-empty list, so an empty tail leaves preservedSegment unset.
    // The summary is created before the boundary because its uuid is the anchor here.
    if (!kept.isEmpty())
        boundary->preservedSegment = PreservedSegment{summary->uuid, kept.first()->uuid, kept.last()->uuid};
    r.boundaryMessage = boundary;
    r.summaryMessage = summary;
    r.messagesToKeep = kept;
    return r;
}

} // namespace

// Collects the tool result ids from start on, removes those whose call is also in the tail, and
// walks back for the rest. With a user message, call t9 and result t9, start 2 lacks t9 and
// becomes 1. A start at or outside the ends of the list comes back unchanged, so an empty tail
// stays empty.
qsizetype adjustIndexToPreserveApiInvariants(const QList<MessagePtr>& messages, qsizetype start)
{
    if (start <= 0 || start >= messages.size())
        return start;
    QSet<QString> resultIds;
    for (qsizetype i = start; i < messages.size(); ++i)
        if (const auto* u = messageAs<UserMessage>(messages.at(i)); u && u->toolCallId)
            resultIds.insert(*u->toolCallId);
    if (resultIds.isEmpty())
        return start;
    QSet<QString> keptUses;
    for (qsizetype i = start; i < messages.size(); ++i)
        if (const auto* a = messageAs<AssistantMessage>(messages.at(i)))
            keptUses.unite(toolUseIds(*a));
    QSet<QString> needed = resultIds.subtract(keptUses);
    // Each hit moves start further back, so it ends at the earliest call that was needed. An id
    // with no call in the list does not move it.
    for (qsizetype i = start - 1; i >= 0 && !needed.isEmpty(); --i) {
        const auto* a = messageAs<AssistantMessage>(messages.at(i));
        if (!a)
            continue;
        const QSet<QString> ids = toolUseIds(*a);
        if (ids.intersects(needed)) {
            needed.subtract(ids);
            start = i;
        }
    }
    return start;
}

// Counts the messages after the covered one first, then adds earlier ones until the limits are
// met. With 20 text messages of about 1,000 tokens, all covered, start goes from 20 back to about
// 10. With index 6 of 12 messages at 10,000 each, the five later ones already pass maxTokens and
// start stays 7.
qsizetype calculateMessagesToKeepIndex(const QList<MessagePtr>& messages, std::optional<qsizetype> lastSummarizedIndex)
{
    if (messages.isEmpty())
        return 0;
    qsizetype start = lastSummarizedIndex ? *lastSummarizedIndex + 1 : messages.size();
    qint64 tokens = 0;
    int texts = 0;
    for (qsizetype i = start; i < messages.size(); ++i) {
        tokens += kSessionMemoryEstimator.roughTokenCountForEntry(*messages.at(i));
        texts += carriesText(messages.at(i)) ? 1 : 0;
    }
    // Reaching maxTokens is enough alone; below it both minimums must hold. 12,000 tokens in three
    // text messages keep growing, until five such messages or 40,000 tokens. maxTokens only stops
    // the growth: the message that crosses it stays in the tail.
    const auto done = [&] { return tokens >= kConfig.maxTokens || (tokens >= kConfig.minTokens && texts >= kConfig.minTextBlockMessages); };
    // Growth stops right behind the latest boundary, so it does not pull in messages from before
    // an earlier compaction. If that boundary is the last message, floor equals the list size and
    // nothing is added.
    qsizetype floor = 0;
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (isBoundary(messages.at(i))) {
            floor = i + 1;
            break;
        }
    while (!done() && start > floor) {
        --start;
        tokens += kSessionMemoryEstimator.roughTokenCountForEntry(*messages.at(start));
        texts += carriesText(messages.at(start)) ? 1 : 0;
    }
    return adjustIndexToPreserveApiInvariants(messages, start);
}

Task<std::optional<CompactionResult>> trySessionMemoryCompaction(std::shared_ptr<const HookDispatcher> dispatcher,
                                                                 std::shared_ptr<const HookRegistry> registry,
                                                                 QList<MessagePtr> messages, QString projectId, QString sessionId,
                                                                 QString trigger, std::optional<QString> transcriptPath,
                                                                 std::optional<qint64> autoCompactThreshold,
                                                                 std::shared_ptr<AbortSignal> signal)
{
    if (messages.isEmpty())
        co_return std::nullopt;
    // Comes before both reads, so that an extraction still under way can finish its notes and
    // mark.
    Task<void> waiting = waitForSessionMemoryExtraction(sessionId, projectId, signal);
    co_await std::move(waiting);
    // The mark is read before the notes. If both changed in between, an older mark would only keep
    // more messages verbatim, whereas a mark newer than the notes would drop turns they do not
    // hold.
    const std::optional<QString> lastId = lastSummarizedMessageId(sessionId, projectId);
    // A path that cannot be formed is the caller's to see.
    Task<std::optional<QString>> reading = getSessionMemoryContent(sessionId, projectId);
    const std::optional<QString> memory = co_await std::move(reading);
    if (!memory || isSessionMemoryEmpty(*memory))
        co_return std::nullopt;

    std::optional<CompactionResult> result;
    try {
        // Notes without a mark (none kept yet, cleared by a compaction, or an extraction that
        // ended inside a tool exchange) cover no known turn: the full compaction reads them all.
        if (!lastId)
            co_return std::nullopt;
        std::optional<qsizetype> lastIndex;
        for (qsizetype i = 0; i < messages.size(); ++i)
            if (messages.at(i)->uuid == *lastId)
                lastIndex = i;
        if (!lastIndex)
            co_return std::nullopt;
        const qsizetype start = calculateMessagesToKeepIndex(messages, lastIndex);
        QList<MessagePtr> kept;
        // Old boundaries after the mark are left out, as the result brings its own.
        for (qsizetype i = start; i < messages.size(); ++i)
            if (!isBoundary(messages.at(i)))
                kept << messages.at(i);
        CompactionResult r = resultFromSessionMemory(messages, kept, *memory, transcriptPath, trigger);
        // Measures what would replace the conversation: new boundary, summary and tail. Reaching
        // the threshold exactly already rejects the result. Hook messages are not part of this
        // sum, because the hooks have not run yet.
        if (autoCompactThreshold) {
            QList<MessagePtr> after{r.boundaryMessage, r.summaryMessage};
            after << kept;
            if (kSessionMemoryEstimator.roughTokenCountForMany(after) >= *autoCompactThreshold)
                co_return std::nullopt;
        }
        result = std::move(r);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    std::optional<QList<MessagePtr>> hooks;
    try {
        Task<QList<MessagePtr>> running = Compactor::runSessionStartHooks(dispatcher, registry, sessionId, signal);
        hooks = co_await std::move(running);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // Both optionals hold a value here, since each path that leaves one empty has returned.
    result->hookResults = *hooks;
    co_return result;
}

} // namespace tallisk
