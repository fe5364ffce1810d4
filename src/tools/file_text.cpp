#include "tools/file_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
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

void writeBytesSafely(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // A folder that refuses the temporary file still gets the write.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(QString("cannot write " + path + ": " + file.errorString()).toStdString());
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(QString("cannot write " + path + ": " + file.errorString()).toStdString());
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

DecodedFileText readFileText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QString("cannot read " + path + ": " + file.errorString()).toStdString());
    const QByteArray bytes = file.readAll();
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
    return std::move(*decoded);
}

void writeFileText(const QString& path, const QString& text, const FileTextFormat& format)
{
    writeBytesSafely(path, encodeFileText(text, format));
}

QString readUtf8File(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QString("cannot read " + path + ": " + file.errorString()).toStdString());
    const auto text = decodeUtf8Strict(file.readAll());
    if (!text)
        throw std::runtime_error(QString("file is not valid UTF-8 text: " + path).toStdString());
    return *text;
}

void writeUtf8File(const QString& path, const QString& text) { writeBytesSafely(path, text.toUtf8()); }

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
