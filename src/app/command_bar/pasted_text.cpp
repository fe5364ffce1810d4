/*
 * Prepares pasted text for the composer and interprets what the composer holds. Raw text is first
 * cleaned of terminal codes, mixed line breaks, tabs and chip characters. Long pastes are
 * represented by numbered references, which can be formatted, found, renumbered or replaced by
 * their stored text. Other functions decide from the first meaningful character whether a draft is
 * a prompt, a slash command or a shell command, and pick image paths out of a paste. The functions
 * keep no state between calls apart from compiled patterns.
 */
#include "app/command_bar/pasted_text.h"

#include "app/command_bar/chip_text.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <array>

namespace tallisk {

namespace {

// Accepts drive letters and leading double backslashes on every platform, so a Windows path counts
// as absolute on other systems too.
bool isAbsolutePath(const QString& path)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    return QDir::isAbsolutePath(path) || drive.match(path).hasMatch() || path.startsWith(QStringLiteral("\\\\"));
}

QString baseName(const QString& path)
{
    // A missing separator gives -1; if both are missing, the cut starts at 0 and the whole name is
    // returned.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

} // namespace

QString pastedTextTooLongMessage(qsizetype size)
{
    return I(QStringLiteral("The pasted text is too long ({count} characters). Attach it as a file instead."),
             {{QStringLiteral("count"), QLocale(I18n::locale()).toString(size)}});
}

QString stripAnsi(const QString& text)
{
    if (!text.contains(QChar(0x1B)))
        return text;
    // The closing BEL or ESC backslash is optional, so an unfinished sequence is removed up to the
    // next escape or the end of the text.
    static const QRegularExpression osc(QStringLiteral("\\x1B\\][^\\x07\\x1B]*(?:\\x07|\\x1B\\\\)?"));
    static const QRegularExpression csi(QStringLiteral("\\x1B\\[[\\x30-\\x3F]*[\\x20-\\x2F]*[\\x40-\\x7E]"));
    static const QRegularExpression twoChar(QStringLiteral("\\x1B[\\x40-\\x5A\\x5C-\\x5F]"));
    QString out = text;
    // This pattern must go first. The two-character pattern also matches ESC ], and running it
    // earlier would strip only the opening and leave a window title behind as text.
    out.remove(osc);
    out.remove(csi);
    out.remove(twoChar);
    return out;
}

QString normalizePastedText(const QString& text)
{
    QString out = stripAnsi(text);
    // Pairs go before lone carriage returns; the other way round, each CRLF would become two line
    // breaks.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    out.replace(QLatin1Char('\t'), QStringLiteral("    "));
    return stripChipCharacters(std::move(out));
}

QString stripChipCharacters(QString text)
{
    // In the composer these characters mark chips and are counted to find the matching item, so a
    // pasted one would be taken for a chip.
    text.remove(QChar(kImageSentinel));
    text.remove(QChar(kSlashSentinel));
    text.remove(QChar(kFileSentinel));
    return text;
}

int pastedTextRefNumLines(const QString& text)
{
    // The CRLF alternative stands first so that a pair counts once. Breaks are counted, not lines:
    // three lines without a final break give 2.
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|\\r|\\n"));
    int n = 0;
    for (auto it = breaks.globalMatch(text); it.hasNext(); it.next())
        ++n;
    return n;
}

QString formatPastedTextRef(int number, int lineBreaks)
{
    if (lineBreaks == 0)
        return QStringLiteral("[Pasted text #%1]").arg(number);
    return QStringLiteral("[Pasted text #%1 +%2 lines]").arg(number).arg(lineBreaks);
}

QList<PastedTextReference> parsePastedTextReferences(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\[(Pasted text|Image|\\.\\.\\.Truncated text) #(\\d+)(?: \\+\\d+ lines)?(\\.)*\\]"));
    QList<PastedTextReference> out;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        bool ok = false;
        const int id = m.captured(2).toInt(&ok);
        // toInt fails on a number too large for int; such references and number 0 are passed over
        // and stay as plain text.
        if (!ok || id < 1)
            continue;
        out << PastedTextReference{id, m.capturedStart(), m.captured(0)};
    }
    return out;
}

QString shiftPastedTextRefs(QString text, const QMap<int, QString>& pasted, int shift)
{
    const QList<PastedTextReference> refs = parsePastedTextReferences(text);
    // Working from the last reference to the first keeps the earlier positions valid when a
    // replacement changes length, as when #9 becomes #10.
    for (auto it = refs.crbegin(); it != refs.crend(); ++it)
        if (pasted.contains(it->id))
            text.replace(it->index, it->match.size(), formatPastedTextRef(it->id + shift, pastedTextRefNumLines(pasted[it->id])));
    return text;
}

QString expandPastedTextRefs(const QString& text, const QMap<int, QString>& pasted)
{
    if (pasted.isEmpty() || !text.contains(QStringLiteral("[Pasted text #")))
        return text;
    QString out = text;
    const QList<PastedTextReference> refs = parsePastedTextReferences(text);
    for (auto it = refs.crbegin(); it != refs.crend(); ++it) {
        // Image and truncated-text references, and numbers without stored text, stay as they are.
        // Positions come from the original text, so a reference inside an inserted paste is not
        // expanded in turn.
        if (!it->match.startsWith(QStringLiteral("[Pasted text #")) || !pasted.contains(it->id))
            continue;
        out.replace(it->index, it->match.size(), pasted.value(it->id));
    }
    return out;
}

ComposerSendMode composerSendMode(const QString& text, bool agentMode)
{
    // Asked at every keystroke: only a leading "!" or "/" needs more than a look at one character.
    qsizetype first = 0;
    while (first < text.size() && text.at(first).isSpace())
        ++first;
    if (first == text.size())
        return ComposerSendMode::prompt;
    // Leading space does not matter: "  !ls" is a shell command in agent mode and a prompt
    // otherwise.
    if (agentMode && text.at(first) == u'!')
        return ComposerSendMode::shell;
    // The conversation hands every text that opens with "/" to its commands: one may answer it
    // here or run a skill of that exact name ("/deploy.prod"), so the composer may not call it
    // a prompt.
    return text.at(first) == u'/' ? ComposerSendMode::slash : ComposerSendMode::prompt;
}

ComposerSendMode composerShownMode(const QString& text, qsizetype images, const QStringList& commands, qsizetype files, bool agentMode)
{
    // Counts the chip characters met so far by kind (image, slash, file), because the nth one
    // belongs to the nth item of its list.
    std::array<qsizetype, 3> seen{0, 0, 0};
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        const int kind = c == QChar(kImageSentinel) ? 0 : c == QChar(kSlashSentinel) ? 1 : c == QChar(kFileSentinel) ? 2 : -1;
        // The first ordinary character settles the mode, so passing it alone is enough.
        if (kind < 0)
            return composerSendMode(QString(c), agentMode);
        // A chip character without a matching item, or with an empty command, is skipped. With no
        // images, an image character followed by "/x" therefore still gives slash.
        const qsizetype k = seen[size_t(kind)]++;
        if (kind == 1 && k < commands.size() && !commands[k].isEmpty())
            return ComposerSendMode::slash;
        if ((kind == 0 && k < images) || (kind == 2 && k < files))
            return ComposerSendMode::prompt;
    }
    return ComposerSendMode::prompt;
}

QStringList splitPasteLines(const QString& text)
{
    // Splits at a space only where a path begins after it: "/a/my pic.png /b.png" gives "/a/my
    // pic.png" and "/b.png". The lookahead leaves the start of the path in its piece.
    static const QRegularExpression pathStart(QStringLiteral(" (?=/|[A-Za-z]:\\\\)"));
    QStringList out;
    for (const QString& piece : text.split(pathStart)) {
        for (const QString& line : piece.split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                out << line;
        }
    }
    return out;
}

QString removeOuterQuotes(const QString& text)
{
    // The length check keeps a single quote character from counting as both the opening and the
    // closing one. Only one pair is removed.
    if (text.size() >= 2) {
        for (QChar q : {QChar(u'"'), QChar(u'\'')}) {
            if (text.startsWith(q) && text.endsWith(q))
                return text.mid(1, text.size() - 2);
        }
    }
    return text;
}

bool isImageFileName(const QString& name)
{
    static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".heif", ".bmp"};
    const QString lower = name.toLower();
    for (const char* ext : kExtensions) {
        if (lower.endsWith(QLatin1String(ext)))
            return true;
    }
    return false;
}

std::optional<QString> asImageFilePath(const QString& text)
{
    // Spaces are trimmed first, since quotes are recognised only at the very ends. Only the
    // extension is judged, not whether the file exists.
    const QString candidate = removeOuterQuotes(text.trimmed());
    if (!isImageFileName(candidate))
        return std::nullopt;
    return candidate;
}

bool isImageFilePath(const QString& text)
{
    return asImageFilePath(text).has_value();
}

QStringList imagePathsFromPastedText(const QString& text, const QStringList& clipboardFiles)
{
    QStringList out;
    for (const QString& piece : splitPasteLines(text)) {
        const std::optional<QString> candidate = asImageFilePath(piece);
        if (!candidate)
            continue;
        if (isAbsolutePath(*candidate)) {
            out << *candidate;
            continue;
        }
        // A bare name is looked up among the clipboard's files, and the first with that name wins:
        // "pic.png" becomes "/tmp/pic.png" if that file was copied. A name without a match is
        // dropped.
        for (const QString& f : clipboardFiles) {
            if (baseName(f) == *candidate) {
                out << f;
                break;
            }
        }
    }
    return out;
}

QStringList existingLocalFiles(const QStringList& paths)
{
    QStringList out;
    for (const QString& p : paths) {
        // Uses the running platform's own idea of an absolute path, which is narrower than
        // isAbsolutePath above. Directories that exist pass as well.
        if (QDir::isAbsolutePath(p) && QFileInfo::exists(p))
            out << p;
    }
    return out;
}

} // namespace tallisk
