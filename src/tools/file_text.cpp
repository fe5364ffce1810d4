#include "tools/file_text.h"

#include "utils/files/regular_file.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>
#include <QtCore/QStringEncoder>

#include <stdexcept>

namespace tallisk {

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
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

LineEndedText splitLineEnds(const QString& text)
{
    LineEndedText out;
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
    if (!text.contains(u'\r'))
        return text;
    return splitLineEnds(text).lf;
}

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
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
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
    if (!gbk.isValid())
        return std::nullopt;
    QString text = gbk(bytes);
    if (gbk.hasError())
        return std::nullopt;
    return DecodedFileText{std::move(text), {FileTextFormat::Encoding::gbk, false}};
}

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
    if (format.byteOrderMark && !gbk)
        bytes.prepend(kUtf8Bom);
    return bytes;
}

FileTextRead readFileTextForRewrite(const QString& path, qint64 maxBytes)
{
    // Judged before it is opened: a FIFO or a device would block the reader or never end.
    RegularFileRead read = readRegularFile(path, maxBytes);
    switch (read.status) {
    case RegularFileRead::Status::ok:
        break;
    case RegularFileRead::Status::notRegular:
        throw std::runtime_error(QString("not a regular file: " + path).toStdString());
    case RegularFileRead::Status::tooLarge:
        throw std::runtime_error(QString("file too large to rewrite: " + path).toStdString());
    case RegularFileRead::Status::missing:
    case RegularFileRead::Status::unreadable:
        throw std::runtime_error(QString("cannot read " + path).toStdString());
    }
    const QByteArray& bytes = read.bytes;
    auto decoded = decodeFileText(bytes);
    if (!decoded)
        throw std::runtime_error(QString("file is not valid UTF-8 or GBK text: " + path).toStdString());
    // Strict UTF-8 always comes back whole; a GBK decoding may not.
    if (decoded->format.encoding == FileTextFormat::Encoding::gbk) {
        bool same = false;
        try {
            same = encodeFileText(decoded->text, decoded->format) == bytes;
        } catch (const std::runtime_error&) {
        }
        if (!same)
            throw std::runtime_error(
                QString("cannot rewrite " + path + ": its GBK bytes would not be stored back unchanged").toStdString());
    }
    return FileTextRead{std::move(*decoded), UserFileBasis::ofBytes(bytes)};
}

UserFileSaveResult writeFileText(const QString& path, const QString& text, const FileTextFormat& format,
                                 const std::optional<UserFileBasis>& basis)
{
    return saveUserFile(path, encodeFileText(text, format), basis);
}

QString saveFailureText(const QString& shownPath, const UserFileSaveResult& result)
{
    return I(QStringLiteral("Cannot save {path}: {reason}"), {{"path", shownPath}, {"reason", result.reason.translated()}});
}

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
