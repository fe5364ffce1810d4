#include "tools/file_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QStringDecoder>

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

void writeUtf8File(const QString& path, const QString& text)
{
    QSaveFile file(path);
    // A folder that refuses the temporary file still gets the write.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(QString("cannot write " + path + ": " + file.errorString()).toStdString());
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(QString("cannot write " + path + ": " + file.errorString()).toStdString());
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
