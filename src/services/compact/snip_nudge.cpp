/*
 * Measures a message list in rough tokens and compares it with anchorTokens, the only state kept
 * between calls. A yes or a reset moves the anchor; a no leaves it, so small growth adds up over
 * several calls.
 */
#include "services/compact/snip_nudge.h"

#include <cmath>

namespace tallisk {

namespace {
constexpr qint64 kGrowthThreshold = 10000;
constexpr double kCharsPerToken = 4.0;
} // namespace

// Characters are summed over the whole list and rounded once: 10 characters give 2.5, hence 3.
// Null entries are skipped.
qint64 SnipNudgeState::roughTokensFor(const QList<MessagePtr>& messages)
{
    qint64 chars = 0;
    for (const MessagePtr& m : messages) {
        if (!m)
            continue;
        if (const auto text = m->content())
            chars += text->size();
        if (const auto* a = messageAs<AssistantMessage>(m))
            if (const auto calls = a->toolCalls())
                for (const ToolCall& c : *calls)
                    chars += c.name.size() + c.arguments.size();
    }
    return qint64(std::round(double(chars) / kCharsPerToken));
}

bool SnipNudgeState::shouldNudgeForSnips(const QList<MessagePtr>& view)
{
    const qint64 size = roughTokensFor(view);
    if (size - anchorTokens < kGrowthThreshold)
        return false;
    anchorTokens = size;
    return true;
}

void SnipNudgeState::resetAnchor(const QList<MessagePtr>& messages)
{
    anchorTokens = roughTokensFor(messages);
}

} // namespace tallisk
