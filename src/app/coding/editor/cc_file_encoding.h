#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include "utils/shown_text.h"

#include <optional>
#include <stdexcept>

namespace tallisk {

// A text that the file's encoding cannot store, said in words the screen translates.
class TextEncodeError : public std::runtime_error {
public:
    explicit TextEncodeError(ShownText text) : std::runtime_error(text.english().toStdString()), text_(std::move(text)) {}
    const ShownText& text() const noexcept { return text_; }

private:
    ShownText text_;
};

// The encoding a text file is read and written in. Equality goes by name alone.
struct FileEncoding {
    QString name;

    static FileEncoding utf8() { return {QStringLiteral("utf8")}; }
    static FileEncoding utf8bom() { return {QStringLiteral("utf8bom")}; }
    static FileEncoding utf16le() { return {QStringLiteral("utf16le")}; }
    static FileEncoding utf16be() { return {QStringLiteral("utf16be")}; }
    // A legacy code page by its codec name ("gbk", "shift-jis", "euc-jp", "euc-kr").
    static FileEncoding other(const QString& codecName) { return {codecName}; }

    bool operator==(const FileEncoding&) const = default;
};

struct FileEncodingDetection {
    FileEncoding encoding = FileEncoding::utf8();
    bool isBinary = false; // always with utf8
    bool operator==(const FileEncodingDetection&) const = default;
};

FileEncodingDetection detectFileEncoding(const QByteArray& bytes);
// Throws std::runtime_error for a "utf8bom" file whose body is not UTF-8.
QString decodeFileText(const QByteArray& bytes, const FileEncoding& encoding);
// The text of bytes read in that encoding, or none when they are not valid in it (a byte
// sequence it has no character for, half a UTF-16 unit, a missing mark).
std::optional<QString> decodeFileTextStrict(const QByteArray& bytes, const FileEncoding& encoding);
// Throws std::runtime_error when the encoding cannot hold a character of the text.
QByteArray encodeFileText(const QString& text, const FileEncoding& encoding);

// The character set codecs under the layer: decoding that stops at the first malformed byte
// (none then; also for an unknown codec) and encoding that stops at an unencodable character.
std::optional<QString> decodeStrict(const QByteArray& bytes, const QString& codecName);
std::optional<QByteArray> encodeStrict(const QString& text, const QString& codecName);
// For each UTF-16 unit the bytes decode to in the codec, where the bytes of its character start;
// then the bytes' size. None when they do not decode.
std::optional<QList<qsizetype>> decodeOffsets(const QByteArray& bytes, const QString& codecName);
bool codecExists(const QString& codecName);

} // namespace tallisk
