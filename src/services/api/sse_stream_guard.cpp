/*
 * Turns the chunks of a streamed body into batches of text lines and decides when waiting for more
 * has to stop. SseStreamGuard::next pulls a chunk from the body, stores it in chunk_ and has the
 * splitter cut it into views, which point into chunk_ or into the splitter's carried_. An
 * unfinished tail waits in pending_ until a later chunk or the final flush completes it. Both
 * buffers are reused by the following call, so a batch has to be consumed before the next one is
 * requested.
 */
#include "services/api/sse_stream_guard.h"

#include "services/api/llm_http.h"

#include <QtCore/QElapsedTimer>

#include <cstring>

namespace tallisk {

namespace {
void requireUtf8(QByteArrayView line)
{
    // Checked on whole lines, not on chunks, since a chunk may end in the middle of a multi-byte
    // character.
    if (!line.isValidUtf8())
        throw LlmProtocolException(QStringLiteral("the event stream is not valid UTF-8"));
}
} // namespace

// A line completed by bytes of this chunk: the bytes waiting before it joined with them.
QByteArrayView SseLineSplitter::joined(QByteArrayView bytes)
{
    if (pending_.isEmpty())
        return bytes;
    pending_.append(bytes.data(), bytes.size());
    // At most one line per chunk takes this path: once joined, pending_ stays empty until the
    // unfinished tail, which ends the split. So carried_ is not overwritten while a view of the
    // same batch points into it.
    carried_ = std::move(pending_);
    pending_ = QByteArray();
    return carried_;
}

template <typename Emit>
void SseLineSplitter::split(QByteArrayView chunk, Emit&& emit)
{
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    // An empty chunk leaves the flag set. With "a\r" followed by "\nb\n" the lines are "a" and
    // "b"; without the flag an empty line would appear between them.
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
            // A line that never ends would otherwise grow until memory runs out.
            if (pending_.size() + (end - p) > kSseLineBytes)
                throw LlmReplyTooLargeException(true, kSseLineBytes);
            pending_.append(p, end - p);
            return;
        }
        const QByteArrayView line = joined(QByteArrayView(p, stop - p));
        requireUtf8(line);
        emit(line);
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

void SseLineSplitter::feed(QByteArrayView chunk, QList<QByteArray>& lines)
{
    split(chunk, [&](QByteArrayView line) { lines.append(line.toByteArray()); });
    carried_ = QByteArray();
}

void SseLineSplitter::feedViews(QByteArrayView chunk, QList<QByteArrayView>& lines)
{
    // Drops the joined line of the previous batch, which is why its views end here.
    carried_ = QByteArray();
    split(chunk, [&](QByteArrayView line) { lines.append(line); });
}

void SseLineSplitter::flush(QList<QByteArray>& lines)
{
    QList<QByteArrayView> views;
    flushViews(views);
    for (QByteArrayView v : std::as_const(views))
        lines.append(v.toByteArray());
    carried_ = QByteArray();
}

void SseLineSplitter::flushViews(QList<QByteArrayView>& lines)
{
    skipLeadingLf_ = false;
    carried_ = QByteArray();
    if (pending_.isEmpty())
        return;
    carried_ = std::move(pending_);
    pending_ = QByteArray();
    requireUtf8(carried_);
    lines.append(carried_);
}

SseStreamGuard::SseStreamGuard(LlmStreamedBody& body, std::function<bool(QByteArrayView)> isTerminal, int idleMs, int totalMs)
    : body_(body), isTerminal_(std::move(isTerminal)), idleMs_(idleMs), totalMs_(totalMs)
{
    // The total limit counts from construction, not from the first call of next.
    sinceStart_.start();
}

Task<bool> SseStreamGuard::next(QList<QByteArrayView>& lines)
{
    lines.clear();
    if (ended_)
        co_return false;
    // The limit runs from the last complete line; a partial line does not reset it.
    QElapsedTimer sinceLine;
    sinceLine.start();
    for (;;) {
        const qint64 totalLeft = totalMs_ - sinceStart_.elapsed();
        if (totalLeft <= 0) {
            body_.close();
            throw LlmStreamTooLongException(totalMs_);
        }
        const int idleLeft = idleMs_ - int(sinceLine.elapsed());
        if (idleLeft <= 0) {
            body_.close();
            throw LlmStreamIdleException();
        }
        // Waits for whichever limit is nearer: with 30000 ms of idle time and 5000 ms in total
        // left, the wait is 5000 ms.
        const int left = int(std::min<qint64>(idleLeft, totalLeft));
        bool timedOut = false;
        std::optional<QByteArray> chunk;
        try {
            chunk = co_await body_.next(left, &timedOut);
        } catch (...) {
            body_.close();
            throw;
        }
        // Back to the top, where the limit checks choose which exception to raise.
        if (timedOut)
            continue;
        if (!chunk) {
            ended_ = true;
            try {
                splitter_.flushViews(lines);
            } catch (...) {
                body_.close();
                throw;
            }
            for (QByteArrayView l : std::as_const(lines))
                if (!sawTerminal_ && isTerminal_(l))
                    sawTerminal_ = true;
            // The unterminated last line may itself be the marker; it is then delivered as a
            // batch, and the following call returns false through ended_.
            if (!lines.isEmpty() && sawTerminal_)
                co_return true;
            if (sawTerminal_)
                co_return false;
            body_.close();
            throw LlmStreamTruncatedException();
        }
        // Moved into the member before splitting because the views handed out must outlive this
        // local chunk.
        chunk_ = std::move(*chunk);
        try {
            splitter_.feedViews(chunk_, lines);
        } catch (...) {
            body_.close();
            throw;
        }
        if (!lines.isEmpty()) {
            for (QByteArrayView l : std::as_const(lines))
                if (!sawTerminal_ && isTerminal_(l))
                    sawTerminal_ = true;
            co_return true;
        }
    }
}

} // namespace tallisk
