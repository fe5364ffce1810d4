#pragma once

#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The transcript column of cc_chat_sessions: the UTF-8 text gzipped (level 6) and written as
// the backend's hex byte-array input, "\x" followed by lower-case digits; "\x" alone for "".
QString encodeSessionBody(const QString& transcript);

// The column as the backend hands it back: the "\x" hex form, base64 text or a list of byte
// values, gzipped. None when the value cannot be read, so that a damaged body is told apart
// from an empty transcript.
std::optional<QString> decodeSessionBody(const Json& value);

QByteArray gzipBytes(const QByteArray& data, int level = 6);
// Throws std::runtime_error for anything that is not one whole gzip member.
QByteArray gunzipBytes(const QByteArray& data);

} // namespace tallisk
