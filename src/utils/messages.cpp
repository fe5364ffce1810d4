/*
 * Derives the views of one message history: where the last compaction cut it, what goes to the
 * model and what the chat lists. The cutoff and the model's view both build on one backward scan
 * for the newest boundary.
 */
#include "utils/messages.h"

namespace tallisk {

namespace {
bool isCompactBoundary(const MessagePtr& m)
{
    const auto* s = messageAs<SystemMessage>(m);
    return s && s->subtype == SystemSubtype::compactBoundary;
}

qsizetype newestBoundary(const QList<MessagePtr>& messages)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (isCompactBoundary(messages[i]))
            return i;
    return -1;
}
} // namespace

qsizetype compactCutoffIndex(const QList<MessagePtr>& messages)
{
    // The -1 for no boundary becomes 0 here; a boundary at index 1 gives 2.
    return newestBoundary(messages) + 1;
}

QList<MessagePtr> filterLlmView(const QList<MessagePtr>& messages)
{
    QList<MessagePtr> out;
    // Starts on the boundary itself, which the kind check below drops as a system message.
    for (qsizetype i = std::max<qsizetype>(newestBoundary(messages), 0); i < messages.size(); ++i) {
        const MessagePtr& m = messages[i];
        if (!m || m->kind() == MessageKind::system || m->kind() == MessageKind::unknown || isSyntheticApiErrorMessage(m))
            continue;
        out << m;
    }
    return out;
}

QList<MessagePtr> filterTranscriptView(const QList<MessagePtr>& messages)
{
    QList<MessagePtr> out;
    for (const MessagePtr& m : messages)
        if (m && (m->kind() != MessageKind::system || isCompactBoundary(m)))
            out << m;
    return out;
}

bool isSyntheticApiErrorMessage(const MessagePtr& message)
{
    const auto* a = messageAs<AssistantMessage>(message);
    // Both marks are needed, so a real model's reply flagged as an API error stays in the model's
    // view.
    return a && a->isApiErrorMessage && a->modelId == u"<synthetic>";
}

} // namespace tallisk
