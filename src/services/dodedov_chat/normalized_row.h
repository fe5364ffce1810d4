#pragma once

#include "services/dodedov_chat/chat_display_mode.h"
#include "types/message.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

// One row of the chat: a message, an assistant block, a turn's avatar, the waiting row or a
// collapsed group of thinking and routine tool calls.
struct NormalizedRow {
    QString key;
    MessagePtr message;
    std::optional<QString> bashOutput;
    std::optional<ContentBlock> block;
    std::optional<int> thinkingIndex;
    bool isWaiting = false;
    bool isTurnAvatar = false;
    bool isGroup = false;
    std::vector<NormalizedRow> groupRows;
    std::optional<qint64> groupDurationMs;
    bool groupRunning = false;
    // On the last text block of a reply the user stopped.
    bool interrupted = false;
    std::optional<QString> personaId;
    // On a tool-use block row: the row of the result that answers it.
    std::shared_ptr<const NormalizedRow> result;
    bool isTurnEnd = false;
    std::optional<QString> turnText;
    std::optional<qint64> turnDurationMs;
    std::optional<qint64> budgetTokens;
    std::optional<qint64> budgetLimit;
    std::optional<qint64> budgetNudges;

    struct TurnEnd {
        std::optional<qint64> budgetLimit;
        std::optional<qint64> budgetNudges;
        std::optional<qint64> budgetTokens;
        std::optional<QString> turnText;
        std::optional<qint64> turnDurationMs;
    };
    // The only way a row becomes a turn end; fields not given are kept.
    NormalizedRow copyWith(const TurnEnd& end) const&;
    NormalizedRow copyWith(const TurnEnd& end) &&;
    // The one-line title of a group row; "" for other rows.
    QString groupSummary() const;
};

// Thinking ordinal of a turn to its duration in milliseconds.
using IterationDurations = QHash<int, qint64>;

QList<NormalizedRow> normalizeMessages(bool busy, const QList<MessagePtr>& messages, ChatDisplayMode mode,
                                       const IterationDurations* iterationDurations = nullptr);
// Leaves out assistant messages none of whose tool calls ever got a result.
QList<MessagePtr> filterUnresolvedToolUses(const QList<MessagePtr>& messages);

} // namespace tallisk
