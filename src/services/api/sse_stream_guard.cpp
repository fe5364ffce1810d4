#include "services/api/sse_stream_guard.h"

#include "services/api/llm_http.h"

#include <QtCore/QElapsedTimer>

#include <cstring>

namespace tallisk {

void SseLineSplitter::emitLine(QByteArrayView bytes, QList<QByteArray>& lines)
{
    QByteArray line;
    if (!pending_.isEmpty()) {
        pending_.append(bytes.data(), bytes.size());
        line = std::move(pending_);
        pending_ = QByteArray();
    } else {
        line = bytes.toByteArray();
    }
    if (!QByteArrayView(line).isValidUtf8())
        throw LlmProtocolException(QStringLiteral("the event stream is not valid UTF-8"));
    lines.append(std::move(line));
}

void SseLineSplitter::feed(QByteArrayView chunk, QList<QByteArray>& lines)
{
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    if (skipLeadingLf_ && p < end) {
        if (*p == '\n')
            ++p;
        skipLeadingLf_ = false;
    }
    while (p < end) {
        const char* stop = p;
        while (stop < end && *stop != '\n' && *stop != '\r')
            ++stop;
        if (stop == end) {
            pending_.append(p, end - p);
            return;
        }
        emitLine(QByteArrayView(p, stop - p), lines);
        if (*stop == '\r') {
            if (stop + 1 < end) {
                if (stop[1] == '\n')
                    ++stop;
            } else {
                // The "\n" of a "\r\n" may open the next chunk.
                skipLeadingLf_ = true;
            }
        }
        p = stop + 1;
    }
}

void SseLineSplitter::flush(QList<QByteArray>& lines)
{
    skipLeadingLf_ = false;
    if (pending_.isEmpty())
        return;
    emitLine(QByteArrayView(), lines);
}

SseStreamGuard::SseStreamGuard(LlmStreamedBody& body, std::function<bool(QByteArrayView)> isTerminal, int idleMs)
    : body_(body), isTerminal_(std::move(isTerminal)), idleMs_(idleMs)
{
}

Task<bool> SseStreamGuard::next(QList<QByteArray>& lines)
{
    lines.clear();
    if (ended_)
        co_return false;
    // The limit runs from the last complete line; a partial line does not reset it.
    QElapsedTimer sinceLine;
    sinceLine.start();
    for (;;) {
        const int left = idleMs_ - int(sinceLine.elapsed());
        if (left <= 0) {
            body_.close();
            throw LlmStreamIdleException();
        }
        bool timedOut = false;
        std::optional<QByteArray> chunk;
        try {
            chunk = co_await body_.next(left, &timedOut);
        } catch (...) {
            body_.close();
            throw;
        }
        if (timedOut)
            continue;
        if (!chunk) {
            ended_ = true;
            try {
                splitter_.flush(lines);
            } catch (...) {
                body_.close();
                throw;
            }
            for (const QByteArray& l : std::as_const(lines))
                if (!sawTerminal_ && isTerminal_(l))
                    sawTerminal_ = true;
            if (!lines.isEmpty() && sawTerminal_)
                co_return true;
            if (sawTerminal_)
                co_return false;
            body_.close();
            throw LlmStreamTruncatedException();
        }
        try {
            splitter_.feed(*chunk, lines);
        } catch (...) {
            body_.close();
            throw;
        }
        if (!lines.isEmpty()) {
            for (const QByteArray& l : std::as_const(lines))
                if (!sawTerminal_ && isTerminal_(l))
                    sawTerminal_ = true;
            co_return true;
        }
    }
}

} // namespace tallisk
