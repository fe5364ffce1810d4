#pragma once

#include "types/chat_refs.h"
#include "types/command.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace tallisk {

// One private character per chip in the composer text; the k-th of a kind stands for entry k
// of that kind's pending list.
inline constexpr char16_t kImageSentinel = u'\uFFFC';
inline constexpr char16_t kSlashSentinel = u'\uE000';
inline constexpr char16_t kFileSentinel = u'\uE001';

struct SentinelHit {
    qsizetype position = 0;
    int kind = 0; // 0 image, 1 slash command, 2 file
    bool operator==(const SentinelHit&) const = default;
};

// A changed composer text with its collapsed caret.
struct ChipEdit {
    QString text;
    qsizetype caret = 0;
    bool operator==(const ChipEdit&) const = default;
};

std::optional<SentinelHit> nextSentinel(const QString& text, qsizetype from);
bool hasSentinel(const QString& text);
// Replaces the selection (the end of the text when start is negative) by the chip, with a
// space before it unless the text before already ends in a space or line break.
ChipEdit insertSentinel(const QString& text, qsizetype selectionStart, qsizetype selectionEnd, QChar sentinel);
// Chip n of an image or file: the space before it goes too, else the one after it.
std::optional<ChipEdit> removeSentinel(const QString& text, QChar sentinel, int ordinal);
// Slash chip n: the space after it goes too, else the one before it.
std::optional<ChipEdit> removeSlashSentinel(const QString& text, int ordinal);
// The range of old that an edit removed (or replaced); the caret settles which of equal
// neighbours went.
std::optional<std::pair<qsizetype, qsizetype>> removedTextRange(const QString& oldText, const QString& newText,
                                                                std::optional<qsizetype> caret);
QSet<int> removedSentinelOrdinals(const QString& oldText, qsizetype start, qsizetype end, QChar sentinel);

template <typename T>
QList<T> withoutOrdinals(const QList<T>& list, const QSet<int>& ordinals)
{
    QList<T> out;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!ordinals.contains(int(i)))
            out << list[i];
    }
    return out;
}

QString imageToken(const ChatImageRef& ref);
QString fileToken(const ChatFileRef& ref);
QString fileRefTokensToSentinels(const QString& text, const QList<ChatFileRef>& files);
QString imageRefTokensToSentinels(const QString& text, const QList<ChatImageRef>& images);
QString attachmentTokensToSentinels(const QString& text, const QList<ChatImageRef>& images, const QList<ChatFileRef>& files);
// Queue recall: image tokens left to right, one per returned image; each file's first token.
QString recalledTextToChips(const QString& text, const QList<ChatImageRef>& images, const QList<ChatFileRef>& files);

// The message text of a composer text: every chip replaced by its attachment's token or
// command; a chip without an entry sends as nothing.
QString expandChips(const QString& text, const QList<ChatImageRef>& images, const QList<CommandPtr>& commands,
                    const QList<ChatFileRef>& files);

} // namespace tallisk
