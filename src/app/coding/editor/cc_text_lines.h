#pragma once

#include "app/coding/editor/cc_file_encoding.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Lines as the code editor counts them: each ends at "\r\n", a lone "\r" or "\n", the last one at
// the end of the text. The editor keeps one line ending for a whole document and drops a leading
// U+FEFF, so the exact text of a file is shown with "\n" alone and its own endings are put back
// from the original when the edited text is written.

// Where each line starts, followed by the text's length: one more entry than there are lines.
QList<qsizetype> textLineStarts(const QString& text);

// The text as the editor shows it: every line ending written as "\n".
QString editorViewText(const QString& exact);

// The exact text after an edit made in the editor: lines the edit left alone keep their own
// endings, new lines take the ending of the line they replace or the file's most common one.
QString exactTextFromView(const QString& exact, const QString& view);

// A file's bytes with the lines the new text shares with the old one (the text the bytes decode
// to) kept byte for byte, and only the lines between written with the encoding. bodyStart skips
// a byte order mark, which stays as it was. Empty when the bytes and the old text do not line up.
std::optional<QByteArray> spliceTextBytes(const QByteArray& oldBytes, qsizetype bodyStart, const QString& oldText, const QString& newText,
                                          const FileEncoding& encoding, bool rawBytes);

// The encoded text without a byte order mark; rawBytes writes escaped bytes back as they were.
QByteArray encodeTextBody(const QString& text, const FileEncoding& encoding, bool rawBytes);

// The byte order mark that starts the bytes in that encoding; 0 when there is none.
qsizetype byteOrderMarkLength(const QByteArray& bytes, const FileEncoding& encoding);

// UTF-8 that keeps every byte: a byte that is not part of a well-formed sequence becomes the lone
// code unit U+DC80..U+DCFF and is written back as that byte.
QString decodeUtf8KeepingBytes(const QByteArray& bytes);
// Throws std::runtime_error for a lone surrogate that does not stand for a byte.
QByteArray encodeUtf8KeepingBytes(const QString& text);

} // namespace tallisk
