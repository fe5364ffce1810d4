#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Pasted texts longer than this become a placeholder that is expanded when sent.
inline constexpr qsizetype kPastedTextInlineLimit = 800;
// A paste longer than this is refused (about a megabyte of text).
inline constexpr qsizetype kPastedTextMaxLength = 1000000;

struct PastedTextReference {
    int id = 0;
    qsizetype index = 0;
    QString match;
    bool operator==(const PastedTextReference&) const = default;
};

// The refusal of a paste longer than kPastedTextMaxLength, in the interface language.
QString pastedTextTooLongMessage(qsizetype size);

QString stripAnsi(const QString& text);
// Control sequences, carriage returns, tabs and chip characters out; a pasted chip character
// would otherwise claim another chip's attachment.
QString normalizePastedText(const QString& text);
int pastedTextRefNumLines(const QString& text);
// "[Pasted text #N]" or "[Pasted text #N +M lines]".
QString formatPastedTextRef(int number, int lineBreaks);
QList<PastedTextReference> parsePastedTextReferences(const QString& text);
QString expandPastedTextRefs(const QString& text, const QMap<int, QString>& pasted);
// Drafts joined: text's placeholders of pastes in pasted move up by shift, so they keep opening
// to their own paste once pasted's numbers move up with them.
QString shiftPastedTextRefs(QString text, const QMap<int, QString>& pasted, int shift);

// How the conversation takes a sent text: a shell command ("!" first, in an agent's composer),
// a slash command, or a prompt. Leading blanks do not count, as the conversation trims them.
enum class ComposerSendMode { prompt, shell, slash };
ComposerSendMode composerSendMode(const QString& text, bool agentMode);
// The mode a composer text shows with its pending lists: a slash chip with its command counts
// as its "/", an image or file chip as a word, a chip character with nothing behind it as
// nothing, as it draws as nothing.
ComposerSendMode composerShownMode(const QString& text, qsizetype images, const QStringList& commands, qsizetype files, bool agentMode);
// Chip characters out: entered as text, one would claim another chip's attachment or hide how
// the message starts.
QString stripChipCharacters(QString text);

QStringList splitPasteLines(const QString& text);
QString removeOuterQuotes(const QString& text);
bool isImageFileName(const QString& name);
std::optional<QString> asImageFilePath(const QString& text);
bool isImageFilePath(const QString& text);
QStringList imagePathsFromPastedText(const QString& text, const QStringList& clipboardFiles);
// The absolute paths that name something that exists, in order.
QStringList existingLocalFiles(const QStringList& paths);

} // namespace tallisk
