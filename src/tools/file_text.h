#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Helpers the file tools share, so that a file reads, compares and writes the same way in each.

// Lines as Read shows them: split at "\n", "\r\n" or "\r"; a final line end starts no line.
QStringList splitFileLines(const QString& text);
// Modification time in whole milliseconds; none when the file cannot be examined.
std::optional<qint64> fileMtimeMs(const QString& path);
// Strict UTF-8; none when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);
// The file's text as UTF-8; throws std::runtime_error when it cannot be read or is not UTF-8.
QString readUtf8File(const QString& path);
// Writes UTF-8 through a temporary file, so a failed write leaves the old content in place.
// Throws std::runtime_error.
void writeUtf8File(const QString& path, const QString& text);
// Line pieces of a new text, split at "\r\n" or "\n" (an empty text is one piece).
int countLinePieces(const QString& text);

} // namespace tallisk
