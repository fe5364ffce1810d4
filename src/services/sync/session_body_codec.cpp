/*
 * Converts a transcript to gzipped hex text for the backend and reads it back from the forms the
 * backend may return. Encoding goes from UTF-8 through gzip to hex; decoding picks the form by
 * JSON type and prefix, reduces it to bytes and leaves the rest to fromGzip(). The gzip helpers
 * throw on failure, which the decoding side turns into an empty optional.
 */
#include "services/sync/session_body_codec.h"

#include <QtCore/QStringDecoder>

#include <zlib.h>

#include <stdexcept>

namespace tallisk {

namespace {

// Bodies far above any transcript are refused, so a crafted member cannot fill the memory.
constexpr qint64 kMaxInflated = qint64(512) * 1024 * 1024;

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

std::optional<QByteArray> hexDecode(QStringView digits)
{
    // The loop reads digits in pairs, so an odd count would run past the end.
    if (digits.size() % 2 != 0)
        return std::nullopt;
    QByteArray out;
    out.reserve(digits.size() / 2);
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        const int hi = hexDigit(digits[i]);
        const int lo = hexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For "1f", hi is 1 and lo is 15, which gives 16 + 15 = 31.
        out.append(char((hi << 4) | lo));
    }
    return out;
}

std::optional<QString> fromGzip(const QByteArray& bytes)
{
    // Zero bytes stand for an empty transcript and must be caught here, because gunzipBytes()
    // refuses empty input.
    if (bytes.isEmpty())
        return QString();
    try {
        const QByteArray text = gunzipBytes(bytes);
        QStringDecoder utf8(QStringDecoder::Utf8);
        QString decoded = utf8(text);
        // The text is converted when decoded is built, so the error flag means something only
        // after that line. Without the check, invalid bytes would pass as replacement characters.
        if (utf8.hasError())
            return std::nullopt;
        return decoded;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

QByteArray gzipBytes(const QByteArray& data, int level)
{
    z_stream s{};
    // 15 is the largest window, and adding 16 selects the gzip wrapper instead of zlib's own.
    if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start gzip");
    QByteArray out;
    out.resize(qsizetype(deflateBound(&s, uLong(data.size()))) + 32);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    // The output was sized from deflateBound(), so one call finishes the stream; a result other
    // than Z_STREAM_END is a failure.
    const int rc = deflate(&s, Z_FINISH);
    const qsizetype written = qsizetype(s.total_out);
    // Released before the result is checked, so the throwing path frees the state too.
    deflateEnd(&s);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("gzip failed");
    out.resize(written);
    return out;
}

QByteArray gunzipBytes(const QByteArray& data)
{
    z_stream s{};
    if (inflateInit2(&s, 15 + 16) != Z_OK)
        throw std::runtime_error("cannot start gunzip");
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    s.avail_in = uInt(data.size());
    QByteArray out;
    char chunk[64 * 1024];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        s.next_out = reinterpret_cast<Bytef*>(chunk);
        s.avail_out = sizeof chunk;
        rc = inflate(&s, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&s);
            throw std::runtime_error("not a gzip member");
        }
        out.append(chunk, qsizetype(sizeof chunk - s.avail_out));
        // Checked after each chunk, so the output passes the limit by at most 64 KiB before it is
        // refused.
        if (out.size() > kMaxInflated) {
            inflateEnd(&s);
            throw std::runtime_error("gzip member too large");
        }
        // Input used up with room left in the chunk means the end of the member cannot come any
        // more. A full chunk proves nothing, since inflate may still hold output, so the loop goes
        // round again.
        if (rc == Z_OK && s.avail_in == 0 && s.avail_out != 0) {
            inflateEnd(&s);
            throw std::runtime_error("gzip member is cut short");
        }
    }
    // A second member appended to the first counts as trailing bytes too.
    const bool trailing = s.avail_in != 0;
    inflateEnd(&s);
    if (trailing)
        throw std::runtime_error("bytes after the gzip member");
    return out;
}

QString encodeSessionBody(const QString& transcript)
{
    if (transcript.isEmpty())
        return QStringLiteral("\\x");
    return QStringLiteral("\\x") + QString::fromLatin1(gzipBytes(transcript.toUtf8(), 6).toHex());
}

std::optional<QString> decodeSessionBody(const Json& value)
{
    if (value.is_null())
        return QString();
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        // A backslash is not in the base64 alphabet, so the two text forms cannot be confused.
        if (text.startsWith(QLatin1String("\\x"))) {
            const auto bytes = hexDecode(QStringView(text).mid(2));
            if (!bytes)
                return std::nullopt;
            return fromGzip(*bytes);
        }
        if (text.isEmpty())
            return QString();
        // By default Qt skips invalid characters; this option makes damaged text fail instead.
        const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return fromGzip(*decoded);
    }
    if (value.is_array()) {
        QByteArray bytes;
        bytes.reserve(qsizetype(value.size()));
        for (const Json& b : value) {
            // The range is checked before narrowing, where 300 would turn into 44.
            if (!b.is_number_integer() || b.get<qint64>() < 0 || b.get<qint64>() > 255)
                return std::nullopt;
            bytes.append(char(b.get<int>()));
        }
        return fromGzip(bytes);
    }
    return std::nullopt;
}

} // namespace tallisk
