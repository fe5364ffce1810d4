#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <utility>

namespace tallisk::http {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct HttpLimits {
    // A head that has grown past this without its closing blank line is refused.
    qsizetype maxHeaderBytes = 64 * 1024;
    // Negative: no limit.
    qsizetype maxBodyBytes = -1;
    // A chunk-size line (with its extensions) or a trailer line longer than this is refused.
    qsizetype maxLineBytes = 8 * 1024;
    // A request's head must be whole this long after its first byte came.
    int headerTimeoutMs = 15000;
    // A connection that waits for its next request, or whose body stalls, this long is closed.
    int idleTimeoutMs = 60000;
    // A request, head and body, must be whole this long after its first byte came, however
    // steadily it trickles.
    int requestTimeoutMs = 60000;
    // Open connections at once, all told and from one address; negative: no cap. A new one
    // past a cap takes the place of the longest idle one, or is refused with 503.
    int maxConnections = -1;
    int maxConnectionsPerPeer = -1;
    // Sockets and the descriptors held beside them, past which a hold is refused; negative:
    // maxConnections.
    int maxDescriptors = -1;
    // The next request is read only once the replies before it have this little left to send,
    // and a connection reads at most this much ahead of the request it is answering.
    qsizetype maxPendingBytes = 256 * 1024;
    // With a byte budget: what one connection's unsent replies may hold besides its request.
    qsizetype maxHeldReplyBytes = 48 * 1024 * 1024;
    // While a reply waits for its peer, the peer must take it at this rate on average, judged
    // once it has waited idleTimeoutMs in all: one that reads a little now and then would
    // otherwise hold its connection and bytes for ever. The time the reply has nothing unsent
    // (its source is slow) does not count.
    qint64 minReplyBytesPerSecond = 1024 * 1024;
};

// One request as it came: method and target as sent, headers in their order (names and values
// trimmed), the body decoded when it came chunked.
struct ParsedRequest {
    QByteArray method;
    QByteArray target;
    HeaderList headers;
    QByteArray body;

    // The first value of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Every value of that name joined with ", ", as repeated headers mean.
    QByteArray joinedHeader(const QByteArray& name) const;
};

// Why a request was refused: the status to answer before closing, and a short reason.
struct ParseRefusal {
    int status = 400;
    QByteArray message;
};

struct ParseResult {
    enum class State { Incomplete, Complete, Refused };
    State state = State::Incomplete;
    ParsedRequest request; // when complete
    ParseRefusal refusal;  // when refused
};

// How far an incomplete request at the front of a buffer was read: the next call goes on from
// there, so a request that comes in many small reads is read once, not once per read.
struct RequestProgress {
    qsizetype headScanned = 0; // bytes searched for the head's end
    bool headDone = false;
    ParsedRequest request;     // its head, once headDone
    qsizetype bodyStart = 0;
    // Chunked: where the next size or trailer line starts, and the body decoded before it.
    qsizetype chunkAt = 0;
    qsizetype trailersAt = -1;
    QByteArray body;
    // Bytes looked at by every call since the request began.
    qsizetype scanned = 0;
};

// Takes one whole request from the front of buffer (which keeps what follows it, for
// pipelined requests). An incomplete request leaves the buffer as it is, and progress where the
// next call (with the buffer grown, nothing before its end changed) goes on; a taken or refused
// one starts progress over.
ParseResult takeRequest(QByteArray& buffer, const HttpLimits& limits, RequestProgress& progress);
// The same from the start each time, for a buffer read whole.
ParseResult takeRequest(QByteArray& buffer, const HttpLimits& limits);

} // namespace tallisk::http
