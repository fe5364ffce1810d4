#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <utility>

class QUrl;

namespace tallisk::test {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// One request as the server received it.
struct RecordedRequest {
    QString method;
    QString path;  // without the query, as sent
    QString query; // after '?', as sent
    HttpHeaders headers;
    QByteArray body; // decoded when it came chunked
    int connection = 0; // serial number of the connection it came on

    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
};

// A part of a reply body, written with a write of its own.
struct BodyPiece {
    BodyPiece(QByteArray b = {}, int delay = 0, QString gateName = {})
        : bytes(std::move(b)), delayMs(delay), gate(std::move(gateName))
    {
    }
    BodyPiece(const char* b) : bytes(b) {}

    QByteArray bytes;
    int delayMs = 0; // wait before writing it
    QString gate;    // when set, wait until the test releases this gate before writing it
};

// What the server sends back: status, headers and a body in pieces.
struct HttpReply {
    enum class Drop {
        None,
        BeforeHeaders, // close without a byte of the reply
        AfterHeaders,  // headers, then close
        MidBody,       // headers and dropAfterPieces pieces, then close
    };

    int status = 200;
    HttpHeaders headers; // Content-Length or Transfer-Encoding is added unless set here
    QList<BodyPiece> pieces;
    // Chunked transfer: the body is cut into chunks of these sizes (the rest forms one last
    // chunk), independently of how it is cut into pieces.
    bool chunked = false;
    QList<int> chunkSizes;
    int headerDelayMs = 0;
    QString headerGate; // when set, the headers wait until the test releases it
    Drop drop = Drop::None;
    int dropAfterPieces = 0;
    bool closeAfter = false; // close the connection once the reply is written

    QByteArray body() const;
    qsizetype bodySize() const;

    static HttpReply text(int status, QByteArray body, QByteArray contentType = "text/plain");
    static HttpReply json(int status, QByteArray body);
};

struct SseEvent {
    QByteArray data; // several lines become several "data:" lines
    QByteArray event = {};
};

// Server-sent events as a chunked text/event-stream. Without splitOffsets each event is a piece
// of its own; otherwise the stream is cut at those byte offsets.
HttpReply sseReply(const QList<SseEvent>& events, const QList<int>& splitOffsets = {});

// Cuts bytes into pieces at the given offsets (ascending, inside the bytes).
QList<BodyPiece> splitAt(const QByteArray& bytes, const QList<int>& offsets);

// A scriptable HTTP/1.1 server on 127.0.0.1 and a free port. Routes match method and path (and
// a predicate when given); the newest matching route answers; unmatched requests get 404.
// Connections stay open between requests unless either side asks to close.
class LoopbackHttpServer {
public:
    using Predicate = std::function<bool(const RecordedRequest&)>;
    using Handler = std::function<HttpReply(const RecordedRequest&)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    quint16 port() const;
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

    void route(const QString& method, const QString& path, HttpReply reply);
    void route(const QString& method, const QString& path, Handler handler);
    void route(const QString& method, const QString& path, Predicate predicate, Handler handler);

    // Opens a gate: replies waiting at it go on, and later ones pass it at once.
    void release(const QString& gate);
    // How many replies wait at the gate now.
    int waitingAt(const QString& gate) const;

    QList<RecordedRequest> requests() const;
    // Whether the connection of that serial number (RecordedRequest::connection) is still open;
    // false once either side closed it.
    bool connectionOpen(int connection) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace tallisk::test
