#include "tests/support/loopback_http_server.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace tallisk::test {

namespace {

constexpr qsizetype maxHeaderBytes = 1 << 20;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

bool hasHeader(const HttpHeaders& headers, const QByteArray& name)
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// One write of the reply, after an optional delay and gate; close ends the connection there.
struct Step {
    int delayMs = 0;
    QString gate;
    QByteArray bytes;
    bool close = false;
};

// The body pieces on the wire: chunk framing goes into the write that holds the adjacent bytes.
QList<QByteArray> encodePieces(const HttpReply& reply)
{
    QList<QByteArray> out;
    if (!reply.chunked) {
        for (const auto& p : reply.pieces)
            out << p.bytes;
        return out;
    }
    const QByteArray body = reply.body();
    std::map<qsizetype, qsizetype> chunkAt; // start -> size
    qsizetype start = 0;
    for (int size : reply.chunkSizes) {
        if (size <= 0 || start >= body.size())
            continue;
        const qsizetype n = std::min<qsizetype>(size, body.size() - start);
        chunkAt[start] = n;
        start += n;
    }
    if (start < body.size())
        chunkAt[start] = body.size() - start;
    std::set<qsizetype> ends;
    for (const auto& [s, n] : chunkAt)
        ends.insert(s + n);

    qsizetype pos = 0;
    for (const auto& p : reply.pieces) {
        QByteArray wire;
        for (char c : p.bytes) {
            if (auto it = chunkAt.find(pos); it != chunkAt.end())
                wire += QByteArray::number(qlonglong(it->second), 16) + "\r\n";
            wire += c;
            ++pos;
            if (ends.count(pos))
                wire += "\r\n";
        }
        out << wire;
    }
    return out;
}

} // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QByteArray HttpReply::body() const
{
    QByteArray all;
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
        for (const QByteArray& line : e.data.split('\n'))
            text += "data: " + line + '\n';
        text += '\n';
        encoded << text;
    }
    if (splitOffsets.isEmpty()) {
        for (const auto& e : encoded)
            r.pieces << BodyPiece(e);
    } else {
        r.pieces = splitAt(encoded.join(), splitOffsets);
    }
    return r;
}

struct LoopbackHttpServer::Impl {
    struct Route {
        QString method;
        QString path;
        Predicate predicate;
        Handler handler;
    };
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        int id = 0;
        bool busy = false;
    };
    struct Waiter {
        QPointer<QTcpSocket> socket;
        std::function<void()> go;
    };

    QTcpServer server;
    std::vector<Route> routes;
    QSet<QString> openGates;
    QHash<QString, QList<Waiter>> waiting;
    QList<RecordedRequest> log;
    int connections = 0;

    void accept()
    {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            auto conn = std::make_shared<Connection>();
            conn->socket = socket;
            conn->id = ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, conn] {
                conn->buffer += conn->socket->readAll();
                serveNext(conn);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void fail(const std::shared_ptr<Connection>& conn, int status)
    {
        conn->busy = true;
        QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        conn->socket->write(bytes);
        conn->socket->disconnectFromHost();
    }

    // Parses one whole request from the buffer; nullopt while it is still incomplete.
    std::optional<RecordedRequest> parse(const std::shared_ptr<Connection>& conn, bool& bad)
    {
        QByteArray& buf = conn->buffer;
        const qsizetype headerEnd = buf.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            bad = buf.size() > maxHeaderBytes;
            return std::nullopt;
        }
        const QList<QByteArray> lines = buf.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            bad = true;
            return std::nullopt;
        }
        RecordedRequest req;
        req.method = QString::fromLatin1(requestLine[0]);
        const QByteArray target = requestLine[1];
        const qsizetype q = target.indexOf('?');
        req.path = QString::fromLatin1(q < 0 ? target : target.left(q));
        if (q >= 0)
            req.query = QString::fromLatin1(target.mid(q + 1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                bad = true;
                return std::nullopt;
            }
            req.headers << std::pair{line.left(colon).trimmed(), line.mid(colon + 1).trimmed()};
        }
        req.connection = conn->id;

        qsizetype pos = headerEnd + 4;
        if (req.header("Transfer-Encoding").toLower().contains("chunked")) {
            QByteArray body;
            while (true) {
                const qsizetype lineEnd = buf.indexOf("\r\n", pos);
                if (lineEnd < 0)
                    return std::nullopt;
                bool ok = false;
                const qlonglong size = buf.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    bad = true;
                    return std::nullopt;
                }
                pos = lineEnd + 2;
                if (size == 0) {
                    // Trailers end with an empty line.
                    const qsizetype trailerEnd = buf.indexOf("\r\n", pos);
                    if (trailerEnd < 0)
                        return std::nullopt;
                    if (trailerEnd != pos) {
                        const qsizetype end = buf.indexOf("\r\n\r\n", pos);
                        if (end < 0)
                            return std::nullopt;
                        pos = end + 4;
                    } else {
                        pos = trailerEnd + 2;
                    }
                    break;
                }
                if (buf.size() < pos + size + 2)
                    return std::nullopt;
                body += buf.mid(pos, size);
                pos += size + 2;
            }
            req.body = body;
        } else if (!req.header("Content-Length").isEmpty()) {
            bool ok = false;
            const qlonglong length = req.header("Content-Length").toLongLong(&ok);
            if (!ok || length < 0) {
                bad = true;
                return std::nullopt;
            }
            if (buf.size() < pos + length)
                return std::nullopt;
            req.body = buf.mid(pos, length);
            pos += length;
        }
        buf.remove(0, pos);
        return req;
    }

    void serveNext(const std::shared_ptr<Connection>& conn)
    {
        if (conn->busy || !conn->socket)
            return;
        bool bad = false;
        std::optional<RecordedRequest> req = parse(conn, bad);
        if (bad) {
            fail(conn, 400);
            return;
        }
        if (!req)
            return;
        log << *req;
        conn->busy = true;
        HttpReply reply = answer(*req);
        const bool close = reply.closeAfter || req->header("Connection").toLower() == "close";
        run(conn, plan(reply, close), 0);
    }

    HttpReply answer(const RecordedRequest& req)
    {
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
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        if (!hasHeader(reply.headers, "Content-Length") && !hasHeader(reply.headers, "Transfer-Encoding")) {
            if (reply.chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else
                head += "Content-Length: " + QByteArray::number(reply.body().size()) + "\r\n";
        }
        if (close && !hasHeader(reply.headers, "Connection"))
            head += "Connection: close\r\n";
        head += "\r\n";
        steps.push_back({reply.headerDelayMs, reply.headerGate, head, false});
        if (reply.drop == HttpReply::Drop::AfterHeaders) {
            steps.push_back({0, {}, {}, true});
            return steps;
        }
        const QList<QByteArray> wire = encodePieces(reply);
        for (qsizetype i = 0; i < reply.pieces.size(); ++i) {
            if (reply.drop == HttpReply::Drop::MidBody && i == reply.dropAfterPieces) {
                steps.push_back({0, {}, {}, true});
                return steps;
            }
            steps.push_back({reply.pieces[i].delayMs, reply.pieces[i].gate, wire[i], false});
        }
        if (reply.chunked)
            steps.back().bytes += "0\r\n\r\n";
        if (close || reply.drop == HttpReply::Drop::MidBody)
            steps.push_back({0, {}, {}, true});
        return steps;
    }

    void run(const std::shared_ptr<Connection>& conn, std::vector<Step> steps, size_t index)
    {
        QTcpSocket* socket = conn->socket;
        if (!socket)
            return;
        if (index == steps.size()) {
            conn->busy = false;
            // A pipelined request may already wait in the buffer.
            QTimer::singleShot(0, socket, [this, conn] { serveNext(conn); });
            return;
        }
        Step& step = steps[index];
        if (step.delayMs > 0) {
            const int delay = std::exchange(step.delayMs, 0);
            QTimer::singleShot(delay, socket, [this, conn, steps = std::move(steps), index]() mutable {
                run(conn, std::move(steps), index);
            });
            return;
        }
        if (!step.gate.isEmpty() && !openGates.contains(step.gate)) {
            const QString gate = std::exchange(step.gate, QString());
            auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
            waiting[gate] << Waiter{socket, [this, conn, shared, index] { run(conn, std::move(*shared), index); }};
            return;
        }
        if (step.close) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(step.bytes);
        socket->flush();
        // The next write goes out on a later turn, so every piece leaves as a write of its own.
        QTimer::singleShot(0, socket, [this, conn, steps = std::move(steps), index]() mutable {
            run(conn, std::move(steps), index + 1);
        });
    }
};

LoopbackHttpServer::LoopbackHttpServer() : d_(std::make_unique<Impl>())
{
    QObject::connect(&d_->server, &QTcpServer::newConnection, &d_->server, [this] { d_->accept(); });
    if (!d_->server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("loopback server cannot listen: " + d_->server.errorString().toStdString());
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    d_->waiting.clear();
    d_->server.close();
}

quint16 LoopbackHttpServer::port() const
{
    return d_->server.serverPort();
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

void LoopbackHttpServer::release(const QString& gate)
{
    d_->openGates.insert(gate);
    const QList<Impl::Waiter> waiters = d_->waiting.take(gate);
    for (const auto& w : waiters) {
        if (w.socket)
            w.go();
    }
}

int LoopbackHttpServer::waitingAt(const QString& gate) const
{
    int n = 0;
    for (const auto& w : d_->waiting.value(gate))
        n += w.socket ? 1 : 0;
    return n;
}

QList<RecordedRequest> LoopbackHttpServer::requests() const
{
    return d_->log;
}

} // namespace tallisk::test
