#pragma once

#include "types/message.h"

#include <QtCore/QList>

namespace tallisk {

// When to remind the model that it may drop old history entries with the snip tool: every
// 10,000 rough tokens of growth past the anchor.
struct SnipNudgeState {
    qint64 growthThreshold = 10000;
    int charsPerToken = 4;
    qint64 anchorTokens = 0;

    // Yes moves the anchor to the view's size.
    bool shouldNudgeForSnips(const QList<MessagePtr>& view);
    void resetAnchor(const QList<MessagePtr>& messages);

    static qint64 roughTokensFor(const QList<MessagePtr>& messages);
};

} // namespace tallisk
