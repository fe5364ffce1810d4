#pragma once

#include "services/api/llm_errors.h"
#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>

#include <functional>

namespace tallisk {

class LlmStreamedBody;

// The longest line a reader keeps waiting for the end of; a longer one fails the reading.
inline constexpr qsizetype kSseLineBytes = 8 * 1024 * 1024;

// Cuts a byte stream into lines at "\n", "\r\n" or "\r", whatever the chunks look like (a
// terminator or a UTF-8 character split between two chunks included). Lines are strict UTF-8:
// a malformed line throws LlmProtocolException, one longer than kSseLineBytes
// LlmReplyTooLargeException. Work per chunk is linear in the chunk.
class SseLineSplitter {
public:
    // Appends the complete lines of chunk to lines (terminators dropped).
    void feed(QByteArrayView chunk, QList<QByteArray>& lines);
    // The same lines as views into chunk or into this splitter, valid until the next call: a
    // reader that parses each line at once copies nothing.
    void feedViews(QByteArrayView chunk, QList<QByteArrayView>& lines);
    // Bytes of a line still waiting for its terminator.
    bool hasPartialLine() const { return !pending_.isEmpty(); }
    // At the end of the body: the last line, when it had no terminator.
    void flush(QList<QByteArray>& lines);
    void flushViews(QList<QByteArrayView>& lines);

private:
    template <typename Emit>
    void split(QByteArrayView chunk, Emit&& emit);
    QByteArrayView joined(QByteArrayView bytes);

    QByteArray pending_;
    QByteArray carried_; // a line that spanned chunks, for the views handed out last
    bool skipLeadingLf_ = false;
};

// The line stream of a server-sent-events body with an idle limit (no complete line for
// idleMs raises LlmStreamIdleException), a limit on the whole body (still coming after totalMs
// raises LlmStreamTooLongException) and a truncation check (a body that ends before a line
// passing isTerminal raises LlmStreamTruncatedException). Reading goes on after the marker
// until the body ends or the reader stops.
class SseStreamGuard {
public:
    SseStreamGuard(LlmStreamedBody& body, std::function<bool(QByteArrayView)> isTerminal, int idleMs, int totalMs);

    // The next batch of lines (at least one), valid until the next call; false once the body
    // ended after the marker.
    Task<bool> next(QList<QByteArrayView>& lines);
    bool sawTerminal() const { return sawTerminal_; }

private:
    LlmStreamedBody& body_;
    std::function<bool(QByteArrayView)> isTerminal_;
    int idleMs_;
    int totalMs_;
    QElapsedTimer sinceStart_;
    SseLineSplitter splitter_;
    QByteArray chunk_; // what the lines of the last batch point into
    bool sawTerminal_ = false;
    bool ended_ = false;
};

} // namespace tallisk
