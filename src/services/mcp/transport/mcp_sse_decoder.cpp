#include "services/mcp/transport/mcp_sse_decoder.h"

namespace tallisk {

namespace {

// Bytes of leading white space (any Unicode space, as the decoded text would trim); only
// those few characters are decoded, not the line.
qsizetype leadingSpaceBytes(QByteArrayView bytes)
{
    qsizetype i = 0;
    while (i < bytes.size()) {
        const uchar lead = uchar(bytes[i]);
        const qsizetype length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > bytes.size())
            break;
        const QString c = QString::fromUtf8(bytes.sliced(i, length));
        if (c.size() != 1 || !c.at(0).isSpace())
            break;
        i += length;
    }
    return i;
}

} // namespace

QList<McpSseEvent> McpSseDecoder::feed(QByteArrayView chunk)
{
    QList<QByteArray> lines;
    lines_.feed(chunk, lines);
    QList<McpSseEvent> out;
    for (QByteArray& line : lines)
        onLine(std::move(line), out);
    return out;
}

QList<McpSseEvent> McpSseDecoder::finish()
{
    QList<QByteArray> lines;
    lines_.flush(lines);
    QList<McpSseEvent> out;
    for (QByteArray& line : lines)
        onLine(std::move(line), out);
    if (!data_.isEmpty())
        emitEvent(out);
    return out;
}

void McpSseDecoder::onLine(QByteArray line, QList<McpSseEvent>& out)
{
    if (line.isEmpty()) {
        if (!data_.isEmpty())
            emitEvent(out);
        return;
    }
    if (line.startsWith("event:"))
        event_ = QString::fromUtf8(line.mid(6)).trimmed();
    else if (line.startsWith("data:")) {
        // Dropping a prefix of a line we own copies nothing.
        line.remove(0, 5 + leadingSpaceBytes(QByteArrayView(line).sliced(5)));
        data_ << std::move(line);
    }
}

void McpSseDecoder::emitEvent(QList<McpSseEvent>& out)
{
    out.append({data_.size() == 1 ? data_.first() : data_.join('\n'), event_});
    data_.clear();
    event_.reset();
}

} // namespace tallisk
