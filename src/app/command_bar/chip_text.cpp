/*
 * Stores attachments and commands in the composer text as single private characters, edits the
 * text around them and turns them back into tokens. A chip carries no identity of its own: it is
 * the k-th of its kind counted from the left, so the pending lists must be kept in text order. The
 * functions take a text and return a new one or a position, and share nothing but constants.
 */
#include "app/command_bar/chip_text.h"

#include <QtCore/QRegularExpression>

#include <array>

namespace tallisk {

namespace {

// The index is the kind number that SentinelHit reports: 0 image, 1 slash command, 2 file.
// expandChips picks its list by that number, so the order must stay.
constexpr std::array<char16_t, 3> kSentinels{kImageSentinel, kSlashSentinel, kFileSentinel};

// n counts from zero, so the loop makes n + 1 searches: in "aXbX", n = 1 finds 1 and then 3. A
// negative n or too few occurrences give -1.
qsizetype nthOccurrence(const QString& text, QChar c, int n)
{
    if (n < 0)
        return -1;
    qsizetype at = -1;
    for (int seen = 0; seen <= n; ++seen) {
        at = text.indexOf(c, at + 1);
        if (at < 0)
            return -1;
    }
    return at;
}

// Accepts indexes past both ends, so callers can ask about the neighbours of a chip at the edge. A
// line break does not count as a space.
bool isSpace(const QString& text, qsizetype i)
{
    return i >= 0 && i < text.size() && text.at(i) == QLatin1Char(' ');
}

// Removes from start up to, but not including, end, and leaves the caret where the removed piece
// began.
ChipEdit cut(const QString& text, qsizetype start, qsizetype end)
{
    QString out = text;
    out.remove(start, end - start);
    return ChipEdit{out, start};
}

} // namespace

// Looks for each kind on its own and keeps the leftmost hit. A negative from counts as 0.
std::optional<SentinelHit> nextSentinel(const QString& text, qsizetype from)
{
    std::optional<SentinelHit> best;
    for (int kind = 0; kind < 3; ++kind) {
        const qsizetype at = text.indexOf(QChar(kSentinels[size_t(kind)]), std::max<qsizetype>(from, 0));
        if (at >= 0 && (!best || at < best->position))
            best = SentinelHit{at, kind};
    }
    return best;
}

bool hasSentinel(const QString& text)
{
    return nextSentinel(text, 0).has_value();
}

ChipEdit insertSentinel(const QString& text, qsizetype selectionStart, qsizetype selectionEnd, QChar sentinel)
{
    qsizetype start = selectionStart;
    qsizetype end = selectionEnd;
    // One negative end is enough to make both go to the end of the text.
    if (start < 0 || end < 0) {
        start = text.size();
        end = text.size();
    }
    start = std::clamp<qsizetype>(start, 0, text.size());
    // The end is held at or after the start, so a reversed pair such as 4, 1 inserts at 4 and
    // replaces nothing.
    end = std::clamp<qsizetype>(end, start, text.size());
    const QString before = text.left(start);
    const bool needsSpace = !before.isEmpty() && !before.endsWith(QLatin1Char(' ')) && !before.endsWith(QLatin1Char('\n'));
    const QString inserted = needsSpace ? QStringLiteral(" ") + sentinel : QString(sentinel);
    return ChipEdit{before + inserted + text.mid(end), start + inserted.size()};
}

std::optional<ChipEdit> removeSentinel(const QString& text, QChar sentinel, int ordinal)
{
    const qsizetype at = nthOccurrence(text, sentinel, ordinal);
    if (at < 0)
        return std::nullopt;
    // Taking one space along keeps the words one space apart: "x", chip, "y" with spaces between
    // them becomes "x y".
    if (isSpace(text, at - 1))
        return cut(text, at - 1, at + 1);
    return cut(text, at, isSpace(text, at + 1) ? at + 2 : at + 1);
}

std::optional<ChipEdit> removeSlashSentinel(const QString& text, int ordinal)
{
    const qsizetype at = nthOccurrence(text, QChar(kSlashSentinel), ordinal);
    if (at < 0)
        return std::nullopt;
    if (isSpace(text, at + 1))
        return cut(text, at, at + 2);
    return cut(text, isSpace(text, at - 1) ? at - 1 : at, at + 1);
}

std::optional<std::pair<qsizetype, qsizetype>> removedTextRange(const QString& oldText, const QString& newText,
                                                                std::optional<qsizetype> caret)
{
    // After Backspace or Delete the caret stands where the removed text began, so the gap is d
    // units long from there. The guess counts only if cutting it out gives exactly the new text.
    if (newText.size() < oldText.size() && caret) {
        const qsizetype d = oldText.size() - newText.size();
        const qsizetype c = *caret;
        if (c >= 0 && c + d <= oldText.size()) {
            QString candidate = oldText;
            candidate.remove(c, d);
            if (candidate == newText)
                return std::make_pair(c, c + d);
        }
    }
    // Otherwise the change is what lies between the common start and the common end: "abcd" to
    // "aXd" gives 1 to 3.
    const qsizetype shorter = std::min(oldText.size(), newText.size());
    qsizetype p = 0;
    while (p < shorter && oldText.at(p) == newText.at(p))
        ++p;
    qsizetype s = 0;
    // The end must not reach into the start already matched. For "aa" to "a" the start takes one;
    // letting the end take the same letter again would report that nothing went.
    while (s < shorter - p && oldText.at(oldText.size() - 1 - s) == newText.at(newText.size() - 1 - s))
        ++s;
    if (p >= oldText.size() - s)
        return std::nullopt;
    return std::make_pair(p, oldText.size() - s);
}

// Counts chips over the whole old text, so the result fits the pending list even when the range
// begins after some of them.
QSet<int> removedSentinelOrdinals(const QString& oldText, qsizetype start, qsizetype end, QChar sentinel)
{
    QSet<int> out;
    int ordinal = 0;
    for (qsizetype i = 0; i < oldText.size(); ++i) {
        if (oldText.at(i) != sentinel)
            continue;
        if (i >= start && i < end)
            out.insert(ordinal);
        ++ordinal;
    }
    return out;
}

QString imageToken(const ChatImageRef& ref)
{
    return QStringLiteral("[Image #") + QString::number(ref.index) + QLatin1Char(']');
}

QString fileToken(const ChatFileRef& ref)
{
    return ref.path + ref.lineRangeSuffix();
}

// The search goes on after the last replaced token, so files are matched in list order and two
// equal references take two tokens in turn. A file that is not found leaves the position as it
// was.
QString fileRefTokensToSentinels(const QString& text, const QList<ChatFileRef>& files)
{
    QString out = text;
    qsizetype from = 0;
    for (const ChatFileRef& f : files) {
        const QString token = fileToken(f);
        if (token.isEmpty())
            continue;
        const qsizetype at = out.indexOf(token, from);
        if (at < 0)
            continue;
        out.replace(at, token.size(), QChar(kFileSentinel));
        from = at + 1;
    }
    return out;
}

QString imageRefTokensToSentinels(const QString& text, const QList<ChatImageRef>& images)
{
    if (images.isEmpty())
        return text;
    static const QRegularExpression token(QStringLiteral("\\[Image #(\\d+)\\]"));
    QSet<int> numbers;
    // References without a positive number; each may take one token that no numbered reference
    // claims.
    int spare = 0;
    for (const ChatImageRef& r : images) {
        if (r.index > 0)
            numbers.insert(r.index);
        else
            ++spare;
    }
    QString out;
    qsizetype last = 0;
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        bool ok = false;
        const int n = m.captured(1).toInt(&ok);
        out += text.mid(last, m.capturedStart() - last);
        // remove() succeeds once per number, so a second token with the same number stays as text
        // unless a spare reference takes it. A number too large for an int goes the same way.
        if (ok && numbers.remove(n)) {
            out += QChar(kImageSentinel);
        } else if (spare > 0) {
            --spare;
            out += QChar(kImageSentinel);
        } else {
            out += m.captured(0);
        }
        last = m.capturedEnd();
    }
    return out + text.mid(last);
}

QString attachmentTokensToSentinels(const QString& text, const QList<ChatImageRef>& images, const QList<ChatFileRef>& files)
{
    // Files go first: a path that itself contains an image token would otherwise be broken up
    // before it could match.
    return imageRefTokensToSentinels(fileRefTokensToSentinels(text, files), images);
}

QString recalledTextToChips(const QString& text, const QList<ChatImageRef>& images, const QList<ChatFileRef>& files)
{
    QString out = text;
    if (!images.isEmpty()) {
        static const QRegularExpression token(QStringLiteral("\\[Image #\\d+\\]"));
        qsizetype budget = images.size();
        qsizetype from = 0;
        while (budget > 0) {
            const QRegularExpressionMatch m = token.match(out, from);
            if (!m.hasMatch())
                break;
            out.replace(m.capturedStart(), m.capturedLength(), QChar(kImageSentinel));
            from = m.capturedStart() + 1;
            --budget;
        }
    }
    // Each file is looked for from the start, whatever its place in the list. Equal references
    // still work, as the first token is a chip by then.
    for (const ChatFileRef& f : files) {
        const QString t = fileToken(f);
        const qsizetype at = t.isEmpty() ? -1 : out.indexOf(t);
        if (at >= 0)
            out.replace(at, t.size(), QChar(kFileSentinel));
    }
    return out;
}

QString expandChips(const QString& text, const QList<ChatImageRef>& images, const QList<CommandPtr>& commands,
                    const QList<ChatFileRef>& files)
{
    QString out;
    std::array<int, 3> seen{0, 0, 0};
    qsizetype from = 0;
    while (const std::optional<SentinelHit> hit = nextSentinel(text, from)) {
        out += text.mid(from, hit->position - from);
        // Counted even when the list has no such entry, so that later chips of the kind keep their
        // own ordinals.
        const int k = seen[size_t(hit->kind)]++;
        if (hit->kind == 0 && k < images.size())
            out += imageToken(images[k]);
        else if (hit->kind == 1 && k < commands.size() && commands[k])
            out += QLatin1Char('/') + getCommandName(*commands[k]);
        else if (hit->kind == 2 && k < files.size())
            out += fileToken(files[k]);
        from = hit->position + 1;
    }
    return out + text.mid(from);
}

} // namespace tallisk
