#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

namespace tallisk {

// The response side of one HTTP/1.1 exchange as bytes arrive: the head, then the body framed by
// Transfer-Encoding: chunked, Content-Length or the connection's end. Every part a server
// controls is bounded before it is held: the head, the number of headers, a chunk-size line and
// the trailers; body bytes are handed out only as far as the reader has room for them.
class LlmHttpWireReader {
public:
    struct Limits {
        qsizetype headBytes = 64 * 1024;
        int headerCount = 128;
        qsizetype chunkLineBytes = 1024;
    };

    // noBody: the request was HEAD, so whatever the head says no body follows.
    explicit LlmHttpWireReader(bool noBody = false) : LlmHttpWireReader(noBody, Limits()) {}
    LlmHttpWireReader(bool noBody, Limits limits);

    // Takes bytes of in, appending body bytes to body while it holds fewer than bodyRoom, and
    // returns how many it took; the rest waits for room. Bytes after the end of the body are
    // taken and dropped. A server that breaks the framing or a limit sets failed().
    qsizetype feed(QByteArrayView in, QByteArray& body, qsizetype bodyRoom);
    // The connection ended: a body framed by the connection's end is whole, any other one that is
    // not yet whole was cut and sets failed().
    void endOfInput();

    bool headDone() const { return state_ > State::head; }
    bool done() const { return state_ == State::done; }
    bool failed() const { return !failure_.isEmpty(); }
    const QString& failure() const { return failure_; }
    int status() const { return status_; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return headers_; }

private:
    enum class State { head, chunkSize, chunkData, chunkEnd, trailers, sized, untilClose, done };

    void fail(const QString& why);
    bool takeLine(QByteArrayView in, qsizetype& at, qsizetype& used, qsizetype limit, bool& complete);
    void parseHead();
    void startBody();
    void parseChunkSize();

    bool noBody_;
    Limits limits_;
    State state_ = State::head;
    QString failure_;
    int status_ = 0;
    QList<QPair<QByteArray, QByteArray>> headers_;
    QByteArray line_;       // the line being read (head, chunk size, trailer)
    QList<QByteArray> headLines_;
    qsizetype headUsed_ = 0;
    qint64 left_ = 0;       // bytes of the chunk or the sized body still to come
    qsizetype trailerBytes_ = 0;
};

} // namespace tallisk
