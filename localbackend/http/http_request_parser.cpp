#include "localbackend/http/http_request_parser.h"

#include <algorithm>

namespace tallisk::http {

namespace {

enum class Step { Incomplete, Done, Refused };

struct BodyRead {
    Step step = Step::Incomplete;
    qsizetype end = 0; // offset just past the body
    ParseRefusal refusal;
};

BodyRead refused(int status, const char* message)
{
    return {Step::Refused, 0, {status, message}};
}

bool overLimit(qsizetype size, const HttpLimits& limits)
{
    return limits.maxBodyBytes >= 0 && size > limits.maxBodyBytes;
}

// Request line and header lines; false when they are malformed.
bool parseHead(const QByteArray& head, ParsedRequest& req, ParseRefusal& refusal)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) {
        refusal = {400, "Malformed request line"};
        return false;
    }
    req.method = first[0];
    req.target = first[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            refusal = {400, "Malformed header"};
            return false;
        }
        req.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return true;
}

// Chunked framing is bounded as it arrives: each size or trailer line, the trailers together,
// and everything sent for the body (at most twice the body limit, so that tiny chunks with long
// extensions cannot grow the buffer without end). Every decision rests only on the bytes it has
// seen, so the outcome is the same however the stream was cut into reads.
BodyRead readChunked(const QByteArray& whole, const HttpLimits& limits, RequestProgress& at)
{
    const qsizetype start = at.bodyStart;
    const qsizetype maxSent = limits.maxBodyBytes < 0 ? -1 : 2 * limits.maxBodyBytes + limits.maxLineBytes;
    // Bytes past the sending limit are never read: needing them means too much was sent.
    const bool cut = maxSent >= 0 && whole.size() - start > maxSent;
    const QByteArrayView buf = QByteArrayView(whole).first(cut ? start + maxSent : whole.size());
    QByteArray& body = at.body;
    qsizetype pos = std::max(at.chunkAt, start);
    auto incomplete = [&]() -> BodyRead {
        if (cut)
            return refused(413, "Payload too large");
        return {};
    };
    // Where the line at pos ends, or how far it has come; a CR at the very end may begin its CRLF.
    auto lineStop = [&](qsizetype eol) {
        if (eol >= 0)
            return eol;
        return buf.size() - (buf.size() > pos && buf.endsWith('\r') ? 1 : 0);
    };
    auto lineEnd = [&] {
        const qsizetype eol = buf.indexOf("\r\n", pos);
        at.scanned += (eol < 0 ? buf.size() : eol + 2) - pos;
        return eol;
    };
    while (at.trailersAt < 0) {
        // Whole chunks before pos are in body: a later call starts here.
        at.chunkAt = pos;
        const qsizetype eol = lineEnd();
        if (lineStop(eol) - pos > limits.maxLineBytes)
            return refused(400, "Chunk line too long");
        if (eol < 0)
            return incomplete();
        bool ok = false;
        const qsizetype size = buf.sliced(pos, eol - pos).toByteArray().split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return refused(400, "Malformed chunked body");
        if (size == 0) {
            at.trailersAt = eol + 2;
            pos = eol + 2;
            break;
        }
        if (overLimit(body.size() + size, limits))
            return refused(413, "Payload too large");
        if (buf.size() - (eol + 2) - 2 < size)
            return incomplete();
        if (buf.sliced(eol + 2 + size, 2) != "\r\n")
            return refused(400, "Malformed chunked body");
        body += buf.sliced(eol + 2, size);
        at.scanned += size + 2;
        pos = eol + 2 + size + 2;
    }
    // The last chunk; trailers, when any, end with a blank line. Of the two limits on a trailer
    // line, the one its bytes reach first refuses it.
    const qsizetype trailers = at.trailersAt;
    pos = std::max(pos, at.chunkAt);
    while (true) {
        at.chunkAt = pos;
        const qsizetype eol = lineEnd();
        const qsizetype lineLimit = pos + limits.maxLineBytes;
        const qsizetype headLimit = trailers + limits.maxHeaderBytes;
        if (lineStop(eol) > std::min(lineLimit, headLimit))
            return lineLimit <= headLimit ? refused(400, "Chunk line too long")
                                          : refused(431, "Request header fields too large");
        if (eol < 0)
            return incomplete();
        if (eol == pos)
            return {Step::Done, eol + 2, {}};
        pos = eol + 2;
    }
}

BodyRead readSized(const QByteArray& buf, qsizetype pos, const ParsedRequest& req, const HttpLimits& limits, QByteArray& body)
{
    if (!req.hasHeader("Content-Length"))
        return {Step::Done, pos, {}};
    bool ok = false;
    const qsizetype length = req.joinedHeader("Content-Length").toLongLong(&ok);
    if (!ok || length < 0)
        return refused(400, "Malformed Content-Length");
    if (overLimit(length, limits))
        return refused(413, "Payload too large");
    if (buf.size() < pos + length)
        return {};
    body = buf.mid(pos, length);
    return {Step::Done, pos + length, {}};
}

} // namespace

QByteArray ParsedRequest::header(const QByteArray& name) const
{
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

bool ParsedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray ParsedRequest::joinedHeader(const QByteArray& name) const
{
    QByteArray out;
    bool first = true;
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (!first)
            out += ", ";
        out += v;
        first = false;
    }
    return out;
}

ParseResult takeRequest(QByteArray& buffer, const HttpLimits& limits, RequestProgress& progress)
{
    ParseResult out;
    auto refuse = [&](const ParseRefusal& refusal) {
        progress = {};
        out.state = ParseResult::State::Refused;
        out.refusal = refusal;
        return out;
    };
    if (!progress.headDone) {
        // The head's end is looked for only among bytes not searched before.
        const qsizetype from = std::max<qsizetype>(0, progress.headScanned - 3);
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n", from);
        progress.scanned += (headEnd < 0 ? buffer.size() : headEnd + 4) - from;
        progress.headScanned = headEnd < 0 ? buffer.size() : headEnd;
        if (headEnd < 0) {
            if (buffer.size() > limits.maxHeaderBytes)
                return refuse({431, "Request header fields too large"});
            return out;
        }
        if (headEnd + 4 > limits.maxHeaderBytes)
            return refuse({431, "Request header fields too large"});
        ParseRefusal refusal;
        if (!parseHead(buffer.left(headEnd), progress.request, refusal))
            return refuse(refusal);
        progress.headDone = true;
        progress.bodyStart = headEnd + 4;
    }
    ParsedRequest& req = progress.request;
    const BodyRead body = req.joinedHeader("Transfer-Encoding").toLower().contains("chunked")
        ? readChunked(buffer, limits, progress)
        : readSized(buffer, progress.bodyStart, req, limits, progress.body);
    if (body.step == Step::Incomplete)
        return out;
    if (body.step == Step::Refused)
        return refuse(body.refusal);
    buffer.remove(0, body.end);
    out.state = ParseResult::State::Complete;
    out.request = std::move(req);
    out.request.body = std::move(progress.body);
    progress = {};
    return out;
}

ParseResult takeRequest(QByteArray& buffer, const HttpLimits& limits)
{
    RequestProgress fresh;
    return takeRequest(buffer, limits, fresh);
}

} // namespace tallisk::http
