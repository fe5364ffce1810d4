/*
 * Turns a byte stream, fed in chunks of any size, into server-sent events. feed() cuts at line
 * ends: append() holds the unfinished line within the byte budget, endLine() checks its encoding,
 * and onLine() collects its data until an empty line emits the event. A refusal drops what was
 * collected and sets skipping_, which lasts until that empty line. finish() belongs after the last
 * feed(), to flush a line or event that the body left open.
 */
#include "services/mcp/transport/mcp_sse_decoder.h"

#include <utility>

namespace tallisk {

namespace {

// Bytes of leading white space (any Unicode space, as the decoded text would trim); only
// those few characters are decoded, not the line.
qsizetype leadingSpaceBytes(QByteArrayView bytes)
{
    qsizetype i = 0;
    while (i < bytes.size()) {
        const uchar lead = uchar(bytes[i]);
        // The lead byte gives the length: 0xE2 means three bytes, as in U+2003. endLine() has
        // already ruled out invalid UTF-8.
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

McpSseDecoder::McpSseDecoder(qsizetype maxBytes) : maxBytes_(maxBytes) {}

QList<McpSseEvent> McpSseDecoder::feed(QByteArrayView chunk)
{
    QList<McpSseEvent> out;
    qsizetype from = 0;
    // The "\r" that ended the previous chunk closed its line, so this "\n" is its second half;
    // counted again, it would be an empty line and end the event early.
    if (afterCr_ && !chunk.isEmpty() && chunk[0] == '\n')
        from = 1;
    afterCr_ = false;
    for (qsizetype i = from; i < chunk.size(); ++i) {
        const char c = chunk[i];
        if (c != '\n' && c != '\r')
            continue;
        append(chunk.sliced(from, i - from), out);
        endLine(out);
        if (c == '\r') {
            if (i + 1 < chunk.size() && chunk[i + 1] == '\n')
                ++i;
            else if (i + 1 == chunk.size())
                afterCr_ = true;
        }
        from = i + 1;
    }
    append(chunk.sliced(from), out);
    return out;
}

QList<McpSseEvent> McpSseDecoder::finish()
{
    QList<McpSseEvent> out;
    if (!line_.isEmpty() || lineTooLong_)
        endLine(out);
    if (!data_.isEmpty() && !skipping_)
        emitEvent(out);
    return out;
}

// An event past the budget is refused as soon as it passes it: it may never end.
void McpSseDecoder::append(QByteArrayView bytes, QList<McpSseEvent>& out)
{
    if (lineTooLong_ || bytes.isEmpty())
        return;
    // With a budget of 10, "data:hello" fits and is then held as 6 bytes; "data:hi" would make 13
    // and is refused.
    if (dataBytes_ + line_.size() + bytes.size() > maxBytes_) {
        lineTooLong_ = true;
        line_ = QByteArray();
        refuse(McpSseRefusal::tooLarge, out);
        return;
    }
    line_.append(bytes);
}

void McpSseDecoder::endLine(QList<McpSseEvent>& out)
{
    // Already refused in append(); clearing the flag lets the next line be read.
    if (std::exchange(lineTooLong_, false))
        return;
    QByteArray line = std::exchange(line_, QByteArray());
    if (!QByteArrayView(line).isValidUtf8()) {
        refuse(McpSseRefusal::notUtf8, out);
        return;
    }
    onLine(std::move(line), out);
}

void McpSseDecoder::refuse(McpSseRefusal why, QList<McpSseEvent>& out)
{
    if (!skipping_)
        out.append({QByteArray(), std::nullopt, why});
    skipping_ = true;
    data_.clear();
    dataBytes_ = 0;
    event_.reset();
}

void McpSseDecoder::onLine(QByteArray line, QList<McpSseEvent>& out)
{
    if (line.isEmpty()) {
        if (std::exchange(skipping_, false))
            return;
        if (!data_.isEmpty())
            emitEvent(out);
        return;
    }
    if (skipping_)
        return;
    if (line.startsWith("event:"))
        event_ = QString::fromUtf8(line.mid(6)).trimmed();
    else if (line.startsWith("data:")) {
        // Dropping a prefix of a line we own copies nothing.
        line.remove(0, 5 + leadingSpaceBytes(QByteArrayView(line).sliced(5)));
        // The extra byte stands for the joining "\n", so empty data lines use up budget too.
        dataBytes_ += line.size() + 1;
        data_ << std::move(line);
    }
}

void McpSseDecoder::emitEvent(QList<McpSseEvent>& out)
{
    out.append({data_.size() == 1 ? data_.first() : data_.join('\n'), event_});
    data_.clear();
    dataBytes_ = 0;
    event_.reset();
}

} // namespace tallisk
