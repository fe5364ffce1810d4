#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <stdexcept>

class QCryptographicHash;
class QIODevice;

#include "utils/files/user_file_save.h"

namespace tallisk {

// Helpers the file tools share, so that a file reads, compares and writes the same way in each.

// The largest file Edit and Write read to change: larger ones are refused before a byte is read.
inline constexpr qint64 kMaxRewriteBytes = qint64(1) << 30;

// Lines as Read shows them: split at "\n", "\r\n" or "\r"; a final line end starts no line.
QStringList splitFileLines(const QString& text);

// A text in the form Read shows, every line end made "\n", beside each line's own end.
struct LineEndedText {
    QString lf;
    // One per "\n" of the LF form, in order: "\n", "\r\n" or "\r".
    QStringList ends;
};
LineEndedText splitLineEnds(const QString& text);
// The text with every "\r\n" and lone "\r" made "\n".
QString toLfLineEnds(const QString& text);

// How a file's text is stored, so that a rewrite stores it the same way.
struct FileTextFormat {
    enum class Encoding { utf8, gbk };
    Encoding encoding = Encoding::utf8;
    // A leading UTF-8 byte-order mark; it is not part of the decoded text.
    bool byteOrderMark = false;
    bool operator==(const FileTextFormat&) const = default;
};
struct DecodedFileText {
    QString text;
    FileTextFormat format;
};
// Strict UTF-8, else GBK, as Read decodes; none when neither fits.
std::optional<DecodedFileText> decodeFileText(const QByteArray& bytes);
// Takes a file's text piece by piece as decodeFileTextStreamed hands it over.
class DecodedTextSink {
public:
    virtual ~DecodedTextSink() = default;
    // The bytes turned out not to be UTF-8: what was taken so far is to be forgotten, the text
    // comes again from the start as GBK.
    virtual void restart() = 0;
    // False stops the decoding.
    virtual bool take(QStringView piece) = 0;
};
struct StreamedDecode {
    enum class Status { decoded, undecodable, tooLarge, stopped, unreadable };
    Status status = Status::unreadable;
    FileTextFormat format;
    qint64 bytesRead = 0; // of the last pass
    QString error;
    int errorCode = 0; // errno of a failed read, where it is known
};
// Decodes what is left of file as decodeFileText decodes it whole (strict UTF-8, else GBK from
// the start again), holding one piece of at most pieceBytes at a time; past maxBytes it stops with
// tooLarge. Blocking: on a worker.
StreamedDecode decodeFileTextStreamed(QIODevice& file, DecodedTextSink& sink, qint64 maxBytes,
                                      qint64 pieceBytes = qint64(1) << 20);
// Throws std::runtime_error when the text holds a character the encoding cannot store.
QByteArray encodeFileText(const QString& text, const FileTextFormat& format);
// A file to be rewritten, and the bytes it was made from so that its save can check them again.
struct FileTextRead {
    DecodedFileText decoded;
    UserFileBasis basis;
};
// Why a file could not be read for a rewrite, to be shown in the interface language.
class FileTextReadError : public std::runtime_error {
public:
    explicit FileTextReadError(ShownText shown) : std::runtime_error(shown.english().toStdString()), shown_(std::move(shown)) {}
    const ShownText& shown() const noexcept { return shown_; }

private:
    ShownText shown_;
};
// Throws FileTextReadError when the path is not a regular file, is larger than maxBytes, cannot be
// read, does not decode, or would not encode back to the same bytes (so a rewrite changes nothing
// outside the edit). Blocking: on a worker.
FileTextRead readFileTextForRewrite(const QString& path, qint64 maxBytes);
// Encodes and saves through the user's file save: throws std::runtime_error only when the text
// does not encode. Blocking: on a worker.
// judgedTarget: the file the call's permission decision judged (currentToolJudgedWriteTarget, read
// on the call's own thread); the save refuses when path no longer leads there.
UserFileSaveResult writeFileText(const QString& path, const QString& text, const FileTextFormat& format,
                                 const std::optional<UserFileBasis>& basis, const std::optional<QString>& judgedTarget);
// A path as a message shows it: a long one keeps its start and its end around an ellipsis.
QString shortenedPathForDisplay(const QString& path);
// "Cannot save <path>: <reason>" in the interface language, the path shortened. UI thread.
QString saveFailureText(const QString& shownPath, const UserFileSaveResult& result);

// SHA-256 of a text's UTF-16 form: what Read records of a text too large to keep.
void addTextToSha256(QCryptographicHash& hash, QStringView text);
QByteArray recordedTextSha256(QStringView text);

// Modification time in whole milliseconds; none when the file cannot be examined.
std::optional<qint64> fileMtimeMs(const QString& path);
// Strict UTF-8; none when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);
// Line pieces of a new text, split at "\r\n" or "\n" (an empty text is one piece).
int countLinePieces(const QString& text);

} // namespace tallisk
