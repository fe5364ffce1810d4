/*
 * Serves scripted HTTP replies over a real loopback socket, so a test decides when each byte
 * arrives and where a connection breaks. A request is logged and matched against the routes, and
 * its reply becomes a list of steps that one function writes in order. That function returns to
 * the event loop between writes and resumes from a timer, a gate or the socket draining. Log,
 * routes and gates are shared by all connections without a lock, so calls belong on the thread
 * that runs the server's loop.
 */
#include "tests/support/loopback_http_server.h"

#include "localbackend/http/http_response_head.h"
#include "localbackend/http/http_server.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QAbstractSocket>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace tallisk::test {

namespace {

// Checked before a piece is written, so the queue can exceed this by the size of one piece.
constexpr qint64 kMaxQueuedBytes = 1024 * 1024;

// One write of the reply, after an optional delay and gate; close ends the connection there.
struct Step {
    // Delay and gate are cleared once they have been waited for, because the same step is entered
    // again afterwards.
    int delayMs = 0;
    QString gate;
    // Written only when make is empty; a step with close set writes neither.
    QByteArray bytes;
    bool close = false;
    // Made when the step is written: the server runs on the test's loop, and framing megabytes
    // of pieces all at once was the longest block a test of a large answer saw.
    std::function<QByteArray()> make;
};

// The body pieces on the wire: chunk framing goes into the write that holds the adjacent bytes.
// Each piece is framed on its own, when it is written.
std::vector<std::function<QByteArray()>> encodePieces(const HttpReply& reply)
{
    // Holds exactly one function per piece, in order, also for empty pieces; the caller pairs them
    // by index.
    std::vector<std::function<QByteArray()>> out;
    if (!reply.chunked) {
        for (const auto& p : reply.pieces)
            out.push_back([bytes = p.bytes] { return bytes; });
        return out;
    }
    // Only the size: the pieces are never joined.
    const qsizetype bodySize = reply.bodySize();
    // Chunk boundaries are independent of piece boundaries. Ten bytes with chunkSizes {4, 3} give
    // chunks 0→4, 4→3 and 7→3, the last one taking what the sizes left over. With no sizes the
    // whole body is one chunk, and an empty body has none.
    auto chunkAt = std::make_shared<std::map<qsizetype, qsizetype>>(); // start -> size
    qsizetype start = 0;
    for (int size : reply.chunkSizes) {
        // A chunk of size zero would end the body early, so sizes below one are skipped, as are
        // those past the end.
        if (size <= 0 || start >= bodySize)
            continue;
        const qsizetype n = std::min<qsizetype>(size, bodySize - start);
        (*chunkAt)[start] = n;
        start += n;
    }
    if (start < bodySize)
        (*chunkAt)[start] = bodySize - start;
    auto ends = std::make_shared<std::set<qsizetype>>();
    for (const auto& [s, n] : *chunkAt)
        ends->insert(s + n);

    // A run of bytes up to the next chunk boundary is copied at once: a recorded stream of
    // megabytes goes out as fast as a test can read it.
    qsizetype at = 0;
    for (const auto& p : reply.pieces) {
        // The maps are shared by all pieces, while each function keeps its own start in the body.
        // With the chunks 4, 3, 3 and two pieces of five bytes, the first writes size 4, four
        // bytes, a line end, size 3 and one byte; the second starts at 5, adds the two bytes
        // missing from that chunk and its line end, then writes the last chunk whole.
        out.push_back([bytes = p.bytes, at, chunkAt, ends] {
            QByteArray wire;
            wire.reserve(bytes.size() + 16);
            qsizetype pos = at;
            for (qsizetype i = 0; i < bytes.size();) {
                if (auto it = chunkAt->find(pos); it != chunkAt->end())
                    wire += QByteArray::number(qlonglong(it->second), 16) + "\r\n";
                // Strictly greater, so that at a boundary the end of the chunk starting there is
                // found, not the one just passed.
                const auto end = ends->upper_bound(pos);
                const qsizetype take = std::min(bytes.size() - i, end == ends->end() ? bytes.size() - i : *end - pos);
                wire.append(bytes.constData() + i, take);
                i += take;
                pos += take;
                // A chunk that runs on into the next piece gets no line end here; the piece that
                // completes it adds it.
                if (ends->count(pos))
                    wire += "\r\n";
            }
            return wire;
        });
        at += p.bytes.size();
    }
    return out;
}

} // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    // The first match wins when a header is repeated; a missing one gives an empty array, the same
    // as an empty value.
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

qsizetype HttpReply::bodySize() const
{
    qsizetype size = 0;
    for (const auto& p : pieces)
        size += p.bytes.size();
    return size;
}

QByteArray HttpReply::body() const
{
    if (pieces.size() == 1)
        return pieces.front().bytes;
    // Sized once: appending megabytes piece by piece copied them over and over.
    QByteArray all;
    all.reserve(bodySize());
    for (const auto& p : pieces)
        all += p.bytes;
    return all;
}

HttpReply HttpReply::text(int status, QByteArray body, QByteArray contentType)
{
    HttpReply r;
    r.status = status;
    r.headers << std::pair{QByteArray("Content-Type"), std::move(contentType)};
    r.pieces << BodyPiece(std::move(body));
    return r;
}

HttpReply HttpReply::json(int status, QByteArray body)
{
    return text(status, std::move(body), "application/json");
}

// Offsets count from the start of bytes and must ascend; one that doesn't advance or lies at or
// past the end is skipped. "abcdef" with {2, 2, 9, 4} gives "ab", "cd", "ef". There is always at
// least one piece, so empty input gives one empty piece.
QList<BodyPiece> splitAt(const QByteArray& bytes, const QList<int>& offsets)
{
    QList<BodyPiece> pieces;
    qsizetype from = 0;
    for (int offset : offsets) {
        if (offset <= from || offset >= bytes.size())
            continue;
        pieces << BodyPiece(bytes.mid(from, offset - from));
        from = offset;
    }
    pieces << BodyPiece(bytes.mid(from));
    return pieces;
}

HttpReply sseReply(const QList<SseEvent>& events, const QList<int>& splitOffsets)
{
    HttpReply r;
    r.chunked = true;
    r.headers << std::pair{QByteArray("Content-Type"), QByteArray("text/event-stream")}
              << std::pair{QByteArray("Cache-Control"), QByteArray("no-cache")};
    QList<QByteArray> encoded;
    for (const auto& e : events) {
        QByteArray text;
        if (!e.event.isEmpty())
            text += "event: " + e.event + '\n';
        // A line break inside the data would end the field, so each line gets its own prefix:
        // event "a" with data "x\ny" becomes "event: a", "data: x", "data: y" and a blank line
        // that ends the event.
        for (const QByteArray& line : e.data.split('\n'))
            text += "data: " + line + '\n';
        text += '\n';
        encoded << text;
    }
    if (splitOffsets.isEmpty()) {
        for (const auto& e : encoded)
            r.pieces << BodyPiece(e);
    } else {
        // Offsets count in the joined stream, so a cut can fall inside an event or even a
        // character.
        r.pieces = splitAt(encoded.join(), splitOffsets);
    }
    return r;
}

// Callbacks in timers, waiters and the server hold a raw pointer to this object, so it has to
// outlive the server's connections.
struct LoopbackHttpServer::Impl {
    struct Route {
        QString method;
        QString path;
        Predicate predicate;
        Handler handler;
    };
    struct Waiter {
        http::HttpExchange exchange;
        std::function<void()> go;
    };

    std::unique_ptr<http::HttpServer> server;
    std::vector<Route> routes;
    QSet<QString> openGates;
    QHash<QString, QList<Waiter>> waiting;
    QList<RecordedRequest> log;
    // The socket of each connection that brought a request; it is deleted when the connection ends.
    QHash<int, QPointer<QObject>> sockets;

    static RecordedRequest recorded(const http::ParsedRequest& parsed, int connection)
    {
        RecordedRequest req;
        req.method = QString::fromLatin1(parsed.method);
        // Only the first question mark splits: "/a?x=1?2" has path "/a" and query "x=1?2". Nothing
        // is percent-decoded, so routes must match the raw path.
        const qsizetype q = parsed.target.indexOf('?');
        req.path = QString::fromLatin1(q < 0 ? parsed.target : parsed.target.left(q));
        if (q >= 0)
            req.query = QString::fromLatin1(parsed.target.mid(q + 1));
        req.headers = parsed.headers;
        req.body = parsed.body;
        req.connection = connection;
        return req;
    }

    void serve(const http::HttpExchange& exchange, const http::ParsedRequest& parsed)
    {
        const RecordedRequest req = recorded(parsed, exchange.connection());
        // Logged before the handler runs, so requests without a route or with a throwing handler
        // are recorded too.
        log << req;
        sockets.insert(req.connection, exchange.context());
        HttpReply reply = answer(req);
        const bool close = reply.closeAfter || req.header("Connection").toLower() == "close";
        run(exchange, plan(reply, close), 0);
    }

    HttpReply answer(const RecordedRequest& req)
    {
        // Walked from the newest route back, so a test can override an earlier route by adding
        // another for the same method and path. A predicate that declines passes the request on to
        // older ones.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (it->method != req.method || it->path != req.path)
                continue;
            if (it->predicate && !it->predicate(req))
                continue;
            try {
                return it->handler(req);
            } catch (const std::exception& e) {
                return HttpReply::text(500, QByteArray("handler failed: ") + e.what());
            }
        }
        return HttpReply::text(404, "no route for " + req.method.toUtf8() + ' ' + req.path.toUtf8());
    }

    static std::vector<Step> plan(const HttpReply& reply, bool close)
    {
        std::vector<Step> steps;
        if (reply.drop == HttpReply::Drop::BeforeHeaders) {
            steps.push_back({reply.headerDelayMs, reply.headerGate, {}, true});
            return steps;
        }
        // A chunked reply passes -1 instead of a length, since its end is marked in the body.
        const QByteArray head = http::responseHead(reply.status, reply.headers, reply.chunked ? -1 : reply.bodySize(),
                                                   close ? http::ConnectionHeader::Close : http::ConnectionHeader::Unsaid);
        steps.push_back({reply.headerDelayMs, reply.headerGate, head, false});
        if (reply.drop == HttpReply::Drop::AfterHeaders) {
            steps.push_back({0, {}, {}, true});
            return steps;
        }
        std::vector<std::function<QByteArray()>> wire = encodePieces(reply);
        for (qsizetype i = 0; i < reply.pieces.size(); ++i) {
            // With dropAfterPieces at 2, pieces 0 and 1 go out and the connection closes before
            // the third. A count the loop never reaches closes after the last piece instead.
            if (reply.drop == HttpReply::Drop::MidBody && i == reply.dropAfterPieces) {
                steps.push_back({0, {}, {}, true});
                return steps;
            }
            steps.push_back({reply.pieces[i].delayMs, reply.pieces[i].gate, {}, false, std::move(wire[size_t(i)])});
        }
        if (reply.chunked) {
            // The end marker joins the last write rather than forming one of its own. Without
            // pieces the last step is the head, which has bytes and no make.
            Step& last = steps.back();
            if (last.make)
                last.make = [make = std::move(last.make)]() -> QByteArray { return make() + "0\r\n\r\n"; };
            else
                last.bytes += "0\r\n\r\n";
        }
        if (close || reply.drop == HttpReply::Drop::MidBody)
            steps.push_back({0, {}, {}, true});
        return steps;
    }

    // Carries out the step at index, or parks the remaining steps and returns. The order is delay,
    // gate, close, full socket, write; a resumed call starts from the top, so conditions already
    // met must let it through.
    void run(const http::HttpExchange& exchange, std::vector<Step> steps, size_t index)
    {
        QObject* context = exchange.context();
        if (!context)
            return;
        if (index == steps.size()) {
            // A pipelined request may already wait in the buffer.
            exchange.finish();
            return;
        }
        Step& step = steps[index];
        if (step.delayMs > 0) {
            const int delay = std::exchange(step.delayMs, 0);
            // The socket is the timer's context, so a connection that ends during the delay takes
            // the pending steps with it.
            QTimer::singleShot(delay, context, [this, exchange, steps = std::move(steps), index]() mutable {
                run(exchange, std::move(steps), index);
            });
            return;
        }
        if (!step.gate.isEmpty() && !openGates.contains(step.gate)) {
            const QString gate = std::exchange(step.gate, QString());
            // Shared so that copying a waiter doesn't copy the steps. They are moved out when it
            // resumes, so a waiter may go only once.
            auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
            waiting[gate] << Waiter{exchange, [this, exchange, shared, index] { run(exchange, std::move(*shared), index); }};
            return;
        }
        if (step.close) {
            exchange.close();
            return;
        }
        // A client that reads slowly holds the next piece back: a flood of gigabytes must not
        // pile up in this process's socket buffer.
        if (auto* socket = qobject_cast<QAbstractSocket*>(context); socket && socket->bytesToWrite() > kMaxQueuedBytes) {
            QObject::connect(
                socket, &QAbstractSocket::bytesWritten, context,
                [this, exchange, steps = std::move(steps), index]() mutable { run(exchange, std::move(steps), index); },
                Qt::SingleShotConnection);
            return;
        }
        exchange.write(step.make ? step.make() : step.bytes);
        // The next write goes out on a later turn, so every piece leaves as a write of its own.
        QTimer::singleShot(0, context, [this, exchange, steps = std::move(steps), index]() mutable {
            run(exchange, std::move(steps), index + 1);
        });
    }
};

LoopbackHttpServer::LoopbackHttpServer() : d_(std::make_unique<Impl>())
{
    // Heads up to 1 MiB, bodies of any size; a malformed request gets a bare 400.
    d_->server = std::make_unique<http::HttpServer>(
        http::HttpLimits{1 << 20, -1},
        [d = d_.get()](http::HttpExchange exchange, http::ParsedRequest request) { d->serve(exchange, request); });
    d_->server->setRefusalWriter([](const http::ParseRefusal&) {
        return http::responseHead(400, {}, 0, http::ConnectionHeader::Close);
    });
    if (!d_->server->listen(0))
        throw std::runtime_error("loopback server cannot listen: " + d_->server->errorString().toStdString());
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Waiters hold exchanges, so they are dropped while the server still stands.
    d_->waiting.clear();
    // Its connections go with it, before the routes their replies come from.
    d_->server.reset();
}

quint16 LoopbackHttpServer::port() const
{
    return d_->server->port();
}

QUrl LoopbackHttpServer::url(const QString& pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void LoopbackHttpServer::route(const QString& method, const QString& path, HttpReply reply)
{
    route(method, path, Predicate(), [reply](const RecordedRequest&) { return reply; });
}

void LoopbackHttpServer::route(const QString& method, const QString& path, Handler handler)
{
    route(method, path, Predicate(), std::move(handler));
}

void LoopbackHttpServer::route(const QString& method, const QString& path, Predicate predicate, Handler handler)
{
    d_->routes.push_back({method, path, std::move(predicate), std::move(handler)});
}

// The gate stays open for good, so a reply that reaches it later passes without waiting. Waiters
// are taken out of the table first, because a resumed reply may park at another gate and change
// it.
void LoopbackHttpServer::release(const QString& gate)
{
    d_->openGates.insert(gate);
    const QList<Impl::Waiter> waiters = d_->waiting.take(gate);
    for (const auto& w : waiters) {
        if (w.exchange.alive())
            w.go();
    }
}

int LoopbackHttpServer::waitingAt(const QString& gate) const
{
    int n = 0;
    // Replies whose connection has ended stay listed until the release, so they are left out of
    // the count.
    for (const auto& w : d_->waiting.value(gate))
        n += w.exchange.alive() ? 1 : 0;
    return n;
}

QList<RecordedRequest> LoopbackHttpServer::requests() const
{
    return d_->log;
}

bool LoopbackHttpServer::connectionOpen(int connection) const
{
    // False also for a connection number that never brought a request.
    return !d_->sockets.value(connection).isNull();
}

} // namespace tallisk::test
