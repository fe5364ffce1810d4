#include "services/mcp/transport/mcp_sse_decoder.h"

namespace tallisk {

QList<McpSseEvent> McpSseDecoder::feed(QByteArrayView chunk)
{
    QList<QByteArray> lines;
    lines_.feed(chunk, lines);
    QList<McpSseEvent> out;
    for (const QByteArray& line : lines)
        onLine(line, out);
    return out;
}

QList<McpSseEvent> McpSseDecoder::finish()
{
    QList<QByteArray> lines;
    lines_.flush(lines);
    QList<McpSseEvent> out;
    for (const QByteArray& line : lines)
        onLine(line, out);
    if (!data_.isEmpty())
        emitEvent(out);
    return out;
}

void McpSseDecoder::onLine(const QByteArray& line, QList<McpSseEvent>& out)
{
    if (line.isEmpty()) {
        if (!data_.isEmpty())
            emitEvent(out);
        return;
    }
    if (line.startsWith("event:"))
        event_ = QString::fromUtf8(line.mid(6)).trimmed();
    else if (line.startsWith("data:")) {
        // A reply can be megabytes on one line: decode it once and copy it no more.
        QString rest = QString::fromUtf8(QByteArrayView(line).sliced(5));
        qsizetype i = 0;
        while (i < rest.size() && rest.at(i).isSpace())
            ++i;
        if (i > 0)
            rest.remove(0, i);
        data_ << std::move(rest);
    }
}

void McpSseDecoder::emitEvent(QList<McpSseEvent>& out)
{
    out.append({data_.size() == 1 ? data_.first() : data_.join(QLatin1Char('\n')), event_});
    data_.clear();
    event_.reset();
}

} // namespace tallisk
