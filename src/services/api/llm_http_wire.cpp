/*
 * Parses an HTTP/1.x response incrementally, as a state machine that can stop at any byte and go
 * on with the next piece. feed() drives it: lines are gathered in line_ across calls, head lines
 * pile up until a blank one, then parseHead() checks them and startBody() picks how the body is
 * framed. Sized, chunked and close-ended bodies share one copying step, which stops when the
 * caller's buffer is full. The first failure is kept and moves the reader to done, so done() alone
 * does not mean success. endOfInput() has to be called when the connection closes, as only then
 * can a body without framing be complete.
 */
#include "services/api/llm_http_wire.h"

#include <optional>
#include <utility>

namespace tallisk {

namespace {
// The characters HTTP allows in a header name. Space, tab and colon are not among them, and
// parseHead() relies on that.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Digits only, at most 18 of them: a length no signed 64-bit count overflows on.
bool parseLength(QByteArrayView s, qint64& out)
{
    // An empty part is refused too, so "5," fails as a Content-Length once it is split at the
    // comma.
    if (s.isEmpty() || s.size() > 18)
        return false;
    qint64 n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    // Written only on success; a refused text leaves out as it was.
    out = n;
    return true;
}
} // namespace

LlmHttpWireReader::LlmHttpWireReader(bool noBody, Limits limits) : noBody_(noBody), limits_(limits) {}

void LlmHttpWireReader::fail(const QString& why)
{
    // Only the first reason is kept, as later ones would merely follow from it.
    if (failure_.isEmpty())
        failure_ = why;
    state_ = State::done;
}

// Reads up to and including '\n' into line_ (the line end dropped), counting what it took in used;
// false once used passed limit. complete says whether the line ended within in.
bool LlmHttpWireReader::takeLine(QByteArrayView in, qsizetype& at, qsizetype& used, qsizetype limit, bool& complete)
{
    const qsizetype nl = in.indexOf('\n', at);
    const qsizetype end = nl < 0 ? in.size() : nl;
    // Counts the bytes up to the line end plus the '\n' itself. The check comes before the append,
    // so line_ never grows past the limit.
    used += end - at + (nl >= 0 ? 1 : 0);
    if (used > limit)
        return false;
    line_.append(in.sliced(at, end - at));
    at = nl < 0 ? in.size() : nl + 1;
    complete = nl >= 0;
    // The '\r' is removed only once the line is complete, since it may have ended an earlier
    // piece. Bare '\n' line ends work as well.
    if (complete && line_.endsWith('\r'))
        line_.chop(1);
    return true;
}

// Each pass of the loop handles one line or one run of body bytes in the current state. A failure
// reports all of in as taken, so the caller has nothing left to offer again.
qsizetype LlmHttpWireReader::feed(QByteArrayView in, QByteArray& body, qsizetype bodyRoom)
{
    qsizetype at = 0;
    while (at < in.size()) {
        switch (state_) {
        case State::head: {
            bool complete = false;
            if (!takeLine(in, at, headUsed_, limits_.headBytes, complete)) {
                fail(QStringLiteral("the response head is too large"));
                return in.size();
            }
            if (!complete)
                break;
            if (!line_.isEmpty()) {
                // The status line is in the list too, so with a limit of 128 the reader accepts
                // 128 headers and fails on the 129th.
                if (headLines_.size() > limits_.headerCount) {
                    fail(QStringLiteral("the response has too many headers"));
                    return in.size();
                }
                // exchange also empties line_, which takeLine() needs before it can gather the
                // next line.
                headLines_.append(std::exchange(line_, {}));
                break;
            }
            // A blank line ends the head. After an interim answer the state is still head, and the
            // loop goes on with the next status line.
            parseHead();
            if (failed())
                return in.size();
            break;
        }
        case State::chunkSize: {
            bool complete = false;
            // The count restarts from what earlier pieces left in line_, so the limit holds for
            // each chunk-size line and not for their sum.
            qsizetype used = line_.size();
            if (!takeLine(in, at, used, limits_.chunkLineBytes, complete)) {
                fail(QStringLiteral("a chunk-size line is too long"));
                return in.size();
            }
            if (complete)
                parseChunkSize();
            break;
        }
        case State::chunkData:
        case State::sized:
        case State::untilClose: {
            // Bytes already in body count against bodyRoom: with a room of 4 and 4 bytes held
            // nothing is taken until the caller empties the buffer.
            const qsizetype room = bodyRoom - body.size();
            if (room <= 0)
                return at;
            qsizetype n = std::min(room, in.size() - at);
            if (state_ != State::untilClose)
                n = qsizetype(std::min<qint64>(n, left_));
            body.append(in.sliced(at, n));
            at += n;
            if (state_ == State::untilClose)
                break;
            left_ -= n;
            // A sized body ends here, while a chunk still owes the line end that follows its data.
            if (left_ == 0)
                state_ = state_ == State::sized ? State::done : State::chunkEnd;
            break;
        }
        case State::chunkEnd: {
            // The line end after a chunk's data, nothing else.
            bool complete = false;
            qsizetype used = line_.size();
            // Two bytes are enough for "\r\n". With a size of 3 and the data "hello", "hel" goes
            // to the body and the "lo" left over fails here.
            if (!takeLine(in, at, used, 2, complete) || (complete && !line_.isEmpty())) {
                fail(QStringLiteral("a chunk is longer than its size"));
                return in.size();
            }
            if (complete)
                state_ = State::chunkSize;
            break;
        }
        case State::trailers: {
            bool complete = false;
            // trailerBytes_ is never reset, so the limit covers all trailers together. Their
            // content is dropped.
            if (!takeLine(in, at, trailerBytes_, limits_.headBytes, complete)) {
                fail(QStringLiteral("the trailers are too large"));
                return in.size();
            }
            if (complete) {
                if (line_.isEmpty())
                    state_ = State::done;
                line_.clear();
            }
            break;
        }
        case State::done:
            return in.size();
        }
    }
    return at;
}

void LlmHttpWireReader::parseHead()
{
    if (headLines_.isEmpty()) {
        fail(QStringLiteral("the response has no status line"));
        return;
    }
    // Taken off the list so that only header lines are left for the loop below.
    const QByteArray statusLine = headLines_.takeFirst();
    // "HTTP/1.x NNN reason"; the reason may be empty or missing.
    if (!(statusLine.startsWith("HTTP/1.1 ") || statusLine.startsWith("HTTP/1.0 ")) || statusLine.size() < 12
        || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail(QStringLiteral("the response is not HTTP/1.x"));
        return;
    }
    int status = 0;
    // "HTTP/1.1 " fills positions 0 to 8, so the three status digits are at 9 to 11.
    for (int i = 9; i < 12; ++i) {
        const char c = statusLine[i];
        if (c < '0' || c > '9') {
            fail(QStringLiteral("the response status is not a number"));
            return;
        }
        status = status * 10 + (c - '0');
    }
    if (status < 100) {
        fail(QStringLiteral("the response status is not a number"));
        return;
    }
    QList<QPair<QByteArray, QByteArray>> headers;
    for (const QByteArray& line : std::as_const(headLines_)) {
        const qsizetype colon = line.indexOf(':');
        // No space before the colon and no folded lines: a name read two ways is how one
        // response is made to look like another.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) {
            fail(QStringLiteral("the response has a malformed header"));
            return;
        }
        headers.append({line.first(colon), line.mid(colon + 1).trimmed()});
    }
    // Cleared along with the byte count, so the head that follows an interim answer gets the full
    // limits again.
    headLines_.clear();
    headUsed_ = 0;
    // An interim answer (100 Continue, 103 Early Hints) comes before the real one.
    if (status < 200 && status != 101)
        return;
    if (status == 101) {
        fail(QStringLiteral("the server switched protocols"));
        return;
    }
    status_ = status;
    headers_ = std::move(headers);
    startBody();
}

void LlmHttpWireReader::startBody()
{
    // These replies have no body even when they announce a length, so framing headers are not
    // looked at.
    if (noBody_ || status_ == 204 || status_ == 304) {
        state_ = State::done;
        return;
    }
    std::optional<QByteArray> coding;
    std::optional<qint64> length;
    for (const auto& [name, value] : std::as_const(headers_)) {
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // Repeated headers are joined in order: "gzip" and then "chunked" becomes "gzip,
            // chunked", whose last coding decides the framing.
            coding = coding ? *coding + ", " + value : value;
        } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // "n, n" as some proxies fold repeated headers, but never two different lengths.
            for (const QByteArray& part : value.split(',')) {
                qint64 n = 0;
                if (!parseLength(part.trimmed(), n) || (length && *length != n)) {
                    fail(QStringLiteral("the response has an invalid Content-Length"));
                    return;
                }
                length = n;
            }
        }
    }
    // Checked before length, so chunked wins when both are given. The loop above has still refused
    // an invalid length by then.
    if (coding) {
        // Chunked last frames the body; any other coding leaves the connection's end to do it.
        const QList<QByteArray> codings = coding->split(',');
        state_ = codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0 ? State::chunkSize : State::untilClose;
        return;
    }
    if (length) {
        left_ = *length;
        state_ = left_ == 0 ? State::done : State::sized;
        return;
    }
    state_ = State::untilClose;
}

void LlmHttpWireReader::parseChunkSize()
{
    QByteArrayView digits(line_);
    // An extension is cut off before the digits are read: "5;name=v" gives 5.
    if (const qsizetype ext = digits.indexOf(';'); ext >= 0)
        digits = digits.first(ext);
    digits = digits.trimmed();
    // Fifteen hex digits stay well inside a signed 64-bit count.
    if (digits.isEmpty() || digits.size() > 15) {
        fail(QStringLiteral("a chunk size is invalid"));
        return;
    }
    qint64 n = 0;
    for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0) {
            fail(QStringLiteral("a chunk size is invalid"));
            return;
        }
        // For example "1a" gives 1 and then 1 * 16 + 10 = 26.
        n = n * 16 + v;
    }
    // takeLine() appends, so leftover digits would spoil the line end expected after the chunk.
    line_.clear();
    left_ = n;
    // A size of zero marks the last chunk; trailers or just a blank line follow.
    state_ = n == 0 ? State::trailers : State::chunkData;
}

void LlmHttpWireReader::endOfInput()
{
    // Only this framing treats the close as a proper end. A chunked body cut before its final
    // blank line fails, even if all its data came.
    if (state_ == State::untilClose)
        state_ = State::done;
    else if (state_ == State::head)
        fail(QStringLiteral("the connection closed before the response head"));
    else if (state_ != State::done)
        fail(QStringLiteral("the connection closed before the body ended"));
}

} // namespace tallisk
