/*
 * Turns a file's bytes into text and back so that a rewrite can keep its encoding and byte-order
 * mark. Decoding tries strict UTF-8 first and GBK second, either on the whole bytes or piece by
 * piece into a sink. For a rewrite, readFileTextForRewrite returns the text, its format and a
 * basis made from the bytes; the caller hands format and basis on to writeFileText, which encodes
 * before it saves. Beside these stand small helpers that split lines, hash text and word messages.
 * Nothing is remembered between calls.
 */
#include "tools/file_text.h"

#include "utils/files/regular_file.h"
#include "utils/i18n/i18n.h"
#include "utils/utf8_cut.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QIODevice>
#include <QtCore/QStringDecoder>
#include <QtCore/QStringEncoder>

#include <cerrno>
#include <stdexcept>

namespace tallisk {

// "a\r\nb\n" gives "a" and "b"; "\n" gives one empty line, and an empty text gives none.
QStringList splitFileLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\n' && c != u'\r')
            continue;
        lines << text.mid(start, i - start);
        // Steps over the "\n" of a pair; otherwise "\r\n" would end two lines.
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    // After a final line end start equals n, so no empty line is added.
    if (start < n)
        lines << text.mid(start);
    return lines;
}

// Nothing is lost here: "a\r\nb\rc" gives "a\nb\nc" with the ends "\r\n" and "\r", and putting
// each end back in place of its "\n" restores the text.
LineEndedText splitLineEnds(const QString& text)
{
    LineEndedText out;
    // One reservation is enough, as the LF form is never longer than the text.
    out.lf.reserve(text.size());
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\n' && c != u'\r')
            continue;
        out.lf += QStringView(text).mid(start, i - start);
        out.lf += u'\n';
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
            out.ends << QStringLiteral("\r\n");
            ++i;
        } else {
            out.ends << QString(c);
        }
        start = i + 1;
    }
    out.lf += QStringView(text).mid(start);
    return out;
}

QString toLfLineEnds(const QString& text)
{
    // Without a "\r" the text is its own LF form and need not be rebuilt.
    if (!text.contains(u'\r'))
        return text;
    return splitLineEnds(text).lf;
}

// Adds no length or separator, so a text fed in consecutive pieces hashes the same as
// recordedTextSha256 of the whole.
void addTextToSha256(QCryptographicHash& hash, QStringView text)
{
    // The hash counts bytes, not UTF-16 units: three units are six bytes, in the machine's byte
    // order.
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(text.utf16()), text.size() * qsizetype(sizeof(char16_t))));
}

QByteArray recordedTextSha256(QStringView text)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    addTextToSha256(hash, text);
    return hash.result();
}

// QFileInfo follows a symbolic link, so the time is that of the file it leads to, and a link to
// nothing gives none.
std::optional<qint64> fileMtimeMs(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    const QDateTime t = info.lastModified();
    if (!t.isValid())
        return std::nullopt;
    return t.toMSecsSinceEpoch();
}

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes)
{
    // Stateless makes a character cut short at the end an error instead of something held back for
    // a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs when the result becomes a QString, so hasError() tells something only
    // after this line.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF", 3);
const char* const kGbk = "GBK";

QString encodingName(FileTextFormat::Encoding encoding)
{
    return encoding == FileTextFormat::Encoding::gbk ? QStringLiteral("GBK") : QStringLiteral("UTF-8");
}

} // namespace

// Empty bytes are UTF-8 without a mark. A file that starts with the mark but is not UTF-8 after it
// goes to GBK with all its bytes, the mark's three included.
std::optional<DecodedFileText> decodeFileText(const QByteArray& bytes)
{
    if (bytes.startsWith(kUtf8Bom)) {
        // Only the first mark is the file's; a second one is text and stays.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless
                                                         | QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder(QByteArrayView(bytes).sliced(kUtf8Bom.size()));
        if (!decoder.hasError())
            return DecodedFileText{std::move(text), {FileTextFormat::Encoding::utf8, true}};
    } else if (auto utf8 = decodeUtf8Strict(bytes)) {
        return DecodedFileText{std::move(*utf8), {}};
    }
    QStringDecoder gbk(kGbk, QStringDecoder::Flag::Stateless);
    // Qt may have no GBK converter on this system; bytes that are not UTF-8 then count as
    // undecodable.
    if (!gbk.isValid())
        return std::nullopt;
    QString text = gbk(bytes);
    if (gbk.hasError())
        return std::nullopt;
    return DecodedFileText{std::move(text), {FileTextFormat::Encoding::gbk, false}};
}

namespace {

// Where a GBK piece may end so that no character is cut: its bytes pair from the start: a lead byte 0x81 to 0xFE takes the next one.
qsizetype gbkPieceEnd(const QByteArray& bytes)
{
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        i += b >= 0x81 && b <= 0xFE ? 2 : 1;
    }
    // Only a lead byte standing last overshoots: for 41 D6 the walk goes 0, 1, 3 past n = 2, so
    // the piece ends at 1 and D6 waits for its partner. The pairing is right only when the bytes
    // begin at a character, which the caller's carry ensures.
    return i > n ? n - 1 : n;
}

} // namespace

// Makes one pass as UTF-8 and, if that meets an error, a second as GBK. The sink may have taken
// text before the error: "plain " followed by GBK bytes can arrive as UTF-8 first, then restart()
// is called and "plain " comes again. The sink's text is complete only when the status is decoded.
StreamedDecode decodeFileTextStreamed(QIODevice& file, DecodedTextSink& sink, qint64 maxBytes, qint64 pieceBytes)
{
    StreamedDecode out;
    // The second pass goes back to where the caller left the file, which need not be byte 0.
    const qint64 start = file.pos();
    for (const auto encoding : {FileTextFormat::Encoding::utf8, FileTextFormat::Encoding::gbk}) {
        const bool utf8 = encoding == FileTextFormat::Encoding::utf8;
        if (!utf8) {
            // The file is rewound before the sink is told to forget, so a device that cannot seek
            // ends as unreadable without a restart().
            if (!file.seek(start)) {
                out.status = StreamedDecode::Status::unreadable;
                out.error = file.errorString();
                return out;
            }
            sink.restart();
        }
        // Stateless pieces cut at character boundaries decode as the whole would; a mark after
        // the first is text.
        QStringDecoder decoder = utf8 ? QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless
                                                                                  | QStringDecoder::Flag::ConvertInitialBom)
                                      : QStringDecoder(kGbk, QStringDecoder::Flag::Stateless);
        if (!decoder.isValid())
            break;
        // Counted anew for each pass, so the bytes of the UTF-8 pass do not use up the limit of
        // the GBK one.
        out.bytesRead = 0;
        out.format = FileTextFormat{encoding, false};
        QByteArray carry;
        bool first = true;
        bool failed = false;
        bool atEnd = false;
        while (!failed && !atEnd) {
            // Cleared so that the code of an earlier, unrelated failure is not reported for this
            // read.
            errno = 0;
            QByteArray chunk = file.read(pieceBytes);
            if (chunk.isEmpty()) {
                // An empty read is either the end or a failure, and the file's own error tells
                // which. For a device that is not a QFileDevice it counts as the end.
                if (const auto* f = qobject_cast<QFileDevice*>(&file); f && f->error() != QFileDevice::NoError) {
                    out.errorCode = errno;
                    out.status = StreamedDecode::Status::unreadable;
                    out.error = file.errorString();
                    return out;
                }
                atEnd = true;
            }
            out.bytesRead += chunk.size();
            // Checked before decoding, so the sink gets nothing of the piece that crosses the
            // limit. With a limit of 64 and pieces of 16, four pieces pass and the fifth, making
            // 80, stops; exactly 64 bytes are accepted.
            if (out.bytesRead > maxBytes) {
                out.status = StreamedDecode::Status::tooLarge;
                return out;
            }
            QByteArray bytes = carry + chunk;
            // Lets go of the piece just copied, so that it is not held twice while it is decoded.
            chunk = QByteArray();
            if (utf8 && first) {
                // The mark may come split over several reads: with pieces of one byte it takes
                // three to tell. At the end of the file fewer than three bytes are decoded as they
                // are.
                if (bytes.size() < kUtf8Bom.size() && !atEnd) {
                    carry = std::move(bytes);
                    continue;
                }
                first = false;
                if (bytes.startsWith(kUtf8Bom)) {
                    out.format.byteOrderMark = true;
                    bytes.remove(0, kUtf8Bom.size());
                }
            }
            // At the end no more bytes can complete a character, so all go to the decoder and a
            // cut one is an error. Before that, the bytes past the last whole character wait in
            // carry for the next piece.
            const qsizetype end = atEnd ? bytes.size() : utf8 ? utf8WholeEnd(bytes) : gbkPieceEnd(bytes);
            carry = bytes.mid(end);
            bytes.truncate(end);
            const QString text = decoder(bytes);
            if (decoder.hasError()) {
                failed = true;
                break;
            }
            // The sink is never called with an empty piece, even when a read held only part of a
            // character.
            if (!text.isEmpty() && !sink.take(text)) {
                out.status = StreamedDecode::Status::stopped;
                return out;
            }
        }
        if (!failed) {
            out.status = StreamedDecode::Status::decoded;
            return out;
        }
    }
    out.status = StreamedDecode::Status::undecodable;
    return out;
}

// Refuses the whole text when one character would be lost, such as an emoji in a GBK file, rather
// than returning bytes with a substitute in them.
QByteArray encodeFileText(const QString& text, const FileTextFormat& format)
{
    const bool gbk = format.encoding == FileTextFormat::Encoding::gbk;
    QStringEncoder encoder = gbk ? QStringEncoder(kGbk, QStringEncoder::Flag::Stateless)
                                 : QStringEncoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    QByteArray bytes = encoder(text);
    bool lost = encoder.hasError();
    if (gbk && !lost) {
        // The system's GBK converter may store a character it lacks as a substitute without
        // saying so; decoding back tells.
        QStringDecoder decoder(kGbk, QStringDecoder::Flag::Stateless);
        lost = QString(decoder(bytes)) != text || decoder.hasError();
    }
    if (lost)
        throw std::runtime_error(QString("the text holds a character that " + encodingName(format.encoding)
                                         + " cannot store")
                                     .toStdString());
    // GBK has no such mark, so the flag counts for UTF-8 alone.
    if (format.byteOrderMark && !gbk)
        bytes.prepend(kUtf8Bom);
    return bytes;
}

namespace {

// Never returns; the failing cases in readFileTextForRewrite have no break because of it.
[[noreturn]] void cannotRead(const QString& path, const ShownText& reason)
{
    // A reason that takes values of its own is shown as it reads in English.
    ShownTextArg why{QStringLiteral("reason"), reason.args.empty() ? reason.source : reason.english(), reason.args.empty()};
    throw FileTextReadError(ShownText{I18N_NOOP("Cannot read {path}: {reason}"), {{QStringLiteral("path"), path}, why}});
}

// Only Unix words the system's error code; elsewhere, or when the code is 0, the general sentence
// stands.
ShownText unreadableReason(const RegularFileRead& read)
{
#ifdef Q_OS_UNIX
    if (read.error)
        return fileErrorReason(read.error);
#endif
    return ShownText{I18N_NOOP("The file cannot be read"), {}};
}

} // namespace

FileTextRead readFileTextForRewrite(const QString& path, qint64 maxBytes)
{
    // Judged before it is opened: a FIFO or a device would block the reader or never end.
    RegularFileRead read = readRegularFile(path, maxBytes);
    switch (read.status) {
    case RegularFileRead::Status::ok:
        break;
    case RegularFileRead::Status::notRegular:
        cannotRead(path, ShownText{I18N_NOOP("Not a regular file"), {}});
    case RegularFileRead::Status::tooLarge:
        cannotRead(path, ShownText{I18N_NOOP("The file grew past the largest size that is rewritten"), {}});
    case RegularFileRead::Status::missing:
        cannotRead(path, ShownText{I18N_NOOP("The file does not exist"), {}});
    case RegularFileRead::Status::unreadable:
        cannotRead(path, unreadableReason(read));
    }
    const QByteArray& bytes = read.bytes;
    auto decoded = decodeFileText(bytes);
    if (!decoded)
        cannotRead(path, ShownText{I18N_NOOP("The file is not UTF-8 or GBK text"), {}});
    // Strict UTF-8 always comes back whole; a GBK decoding may not.
    if (decoded->format.encoding == FileTextFormat::Encoding::gbk) {
        bool same = false;
        // An encoding that throws leaves same false, so the caller gets the error that names the
        // path instead of the encoder's.
        try {
            same = encodeFileText(decoded->text, decoded->format) == bytes;
        } catch (const std::runtime_error&) {
        }
        if (!same)
            cannotRead(path, ShownText{I18N_NOOP("Its GBK bytes would not be stored back unchanged"), {}});
    }
    // The basis is taken from the stored bytes, not from the text, so a byte-order mark is part of
    // it.
    return FileTextRead{std::move(*decoded), UserFileBasis::ofBytes(bytes)};
}

UserFileSaveResult writeFileText(const QString& path, const QString& text, const FileTextFormat& format,
                                 const std::optional<UserFileBasis>& basis, const std::optional<QString>& judgedTarget)
{
    // The text is encoded while the arguments are formed, so one that cannot be stored throws
    // before the save begins.
    return saveUserFile(path, encodeFileText(text, format), basis, judgedTarget);
}

// A path of 200 units shows its first 60, the ellipsis and its last 100, so 161 in all.
QString shortenedPathForDisplay(const QString& path)
{
    constexpr qsizetype head = 60;
    constexpr qsizetype tail = 100;
    // A path of up to 161 units would not get shorter, so it stays whole.
    if (path.size() <= head + tail + 1)
        return path;
    // Never cut between the two halves of a surrogate pair.
    qsizetype headEnd = head;
    if (path.at(headEnd - 1).isHighSurrogate())
        --headEnd;
    // Both cuts move inwards past a surrogate pair, so the result may be a unit or two shorter but
    // never longer.
    qsizetype tailStart = path.size() - tail;
    if (path.at(tailStart).isLowSurrogate())
        ++tailStart;
    return path.left(headEnd) + QStringLiteral("\u2026") + path.mid(tailStart);
}

QString saveFailureText(const QString& shownPath, const UserFileSaveResult& result)
{
    return I(QStringLiteral("Cannot save {path}: {reason}"),
             {{"path", shortenedPathForDisplay(shownPath)}, {"reason", result.reason.translated()}});
}

// Counts what lies between the "\n"s, so "a\nb\n" has three pieces where splitFileLines gives two
// lines; a lone "\r" splits nothing.
int countLinePieces(const QString& text)
{
    int pieces = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n')
            ++pieces;
    }
    return pieces;
}

} // namespace tallisk
