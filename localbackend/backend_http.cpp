#include "localbackend/backend_http.h"

#include "localbackend/client_ledger.h"
#include "localbackend/http/http_response_head.h"
#include "localbackend/http/http_server.h"
#include "platform/sqlite/sql_connection.h"
#include "utils/json.h"
#include "utils/time.h"

#include <QtCore/QFile>
#include <QtCore/QFutureWatcher>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QAbstractSocket>

#include <algorithm>
#include <optional>

namespace tallisk::localbackend {

namespace {

constexpr qsizetype kMaxHeader = 64 * 1024;
// What a refused request costs its client at least, so that one refused again and again pays
// for it as the HTTP server's own refusals do.
constexpr qint64 kRefusalUsecs = 5000;

void decodeTarget(const QByteArray& target, HttpRequest& req)
{
    const qsizetype q = target.indexOf('?');
    req.path = QUrl::fromPercentEncoding(target.left(q < 0 ? target.size() : q));
    if (q < 0)
        return;
    for (const QByteArray& pair : target.mid(q + 1).split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        QByteArray k = eq < 0 ? pair : pair.left(eq);
        QByteArray v = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        k.replace('+', ' ');
        v.replace('+', ' ');
        req.query.append({QUrl::fromPercentEncoding(k), QUrl::fromPercentEncoding(v)});
    }
}

// Sends the file a piece at a time, as the peer takes what was sent: a download held whole, for
// each peer that does not read, is what filled the memory.
void streamFile(http::HttpExchange ex, std::shared_ptr<QFile> file, bool close, int idleMs)
{
    constexpr qint64 kPiece = 64 * 1024;
    constexpr qint64 kAhead = 256 * 1024;
    auto* socket = qobject_cast<QAbstractSocket*>(ex.context());
    if (!socket)
        return;
    auto* pump = new QObject(socket);
    // A peer that takes nothing for the idle time is let go, as one that leaves a reply unread.
    auto* idle = new QTimer(pump);
    idle->setSingleShot(true);
    QObject::connect(idle, &QTimer::timeout, pump, [ex] { ex.abort(); });
    idle->start(idleMs);
    auto more = [ex, file, close, pump, idle] {
        idle->start();
        while (ex.alive() && ex.unsent() < kAhead && !file->atEnd()) {
            const QByteArray piece = file->read(kPiece);
            if (piece.isEmpty()) {
                // The file ended short of its length: the peer must not take the rest for a reply.
                ex.close();
                pump->deleteLater();
                return;
            }
            ex.write(piece);
        }
        if (!file->atEnd() || !ex.alive())
            return;
        pump->deleteLater();
        if (close)
            ex.close();
        else
            ex.finish();
    };
    QObject::connect(socket, &QAbstractSocket::bytesWritten, pump, more);
    more();
}

HttpResponse answer(const std::function<HttpResponse(const HttpRequest&)>& handler, const HttpRequest& req)
{
    try {
        return handler(req);
    } catch (const std::exception& e) {
        if (isDiskFull(e)) {
            qWarning("tallisk-backend: %s %s found the disk full: %s", qPrintable(req.method), qPrintable(req.path), e.what());
            return diskFullResponse();
        }
        // The text (often the database's) stays in the log.
        qWarning("tallisk-backend: %s %s failed: %s", qPrintable(req.method), qPrintable(req.path), e.what());
        return HttpResponse::json(500, toJsonBytes(Json{{"message", "Internal server error"}}));
    }
}

} // namespace

bool isDiskFull(const std::exception& error)
{
    if (dynamic_cast<const DiskFullError*>(&error))
        return true;
    const auto* sql = dynamic_cast<const SqlError*>(&error);
    return sql && sql->isDiskFull();
}

HttpResponse diskFullResponse()
{
    const char* message = "The server's disk is full; nothing was saved. Try again once it has room.";
    return HttpResponse::json(507, toJsonBytes(Json{{"code", "disk_full"},
                                                    {"error_code", "disk_full"},
                                                    {"error", "disk_full"},
                                                    {"statusCode", "507"},
                                                    {"msg", message},
                                                    {"message", message}}))
        .withHeader("Retry-After", "60");
}

HttpResponse tooManyRequestsResponse(qint64 retryAfterMs)
{
    const qint64 seconds = std::max<qint64>(1, (retryAfterMs + 999) / 1000);
    // The hosted auth's wording, from which the app reads the wait and says it in its language.
    const std::string message = "For security purposes, you can only request this after " + std::to_string(seconds) + " seconds.";
    return HttpResponse::json(429, toJsonBytes(Json{{"code", "over_request_rate_limit"},
                                                    {"error_code", "over_request_rate_limit"},
                                                    {"error", "too_many_requests"},
                                                    {"statusCode", "429"},
                                                    {"msg", message},
                                                    {"message", message}}))
        .withHeader("Retry-After", QByteArray::number(seconds));
}

HttpRequest HttpRequest::from(const http::ParsedRequest& parsed)
{
    HttpRequest req;
    req.method = QString::fromLatin1(parsed.method);
    for (const auto& [k, v] : parsed.headers) {
        const QByteArray name = k.toLower();
        auto it = req.headers.find(name);
        if (it == req.headers.end())
            req.headers.insert(name, v);
        else
            *it += ", " + v;
    }
    req.body = parsed.body;
    decodeTarget(parsed.target, req);
    return req;
}

QString HttpRequest::queryValue(const QString& key) const
{
    for (const auto& [k, v] : query)
        if (k == key)
            return v;
    return {};
}

bool HttpRequest::hasQuery(const QString& key) const
{
    for (const auto& [k, v] : query)
        if (k == key)
            return true;
    return false;
}

HttpResponse HttpResponse::after(QFuture<void> work, std::function<HttpResponse()> then)
{
    HttpResponse r;
    r.later = std::make_shared<Later>(Later{std::move(work), std::move(then)});
    return r;
}

HttpResponse HttpResponse::json(int status, const QByteArray& body)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    if (!body.isEmpty())
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    return r;
}

QByteArray HttpResponse::toBytes(bool close) const
{
    http::HeaderList head;
    bool hasType = false;
    bool hasDate = false;
    for (const auto& [k, v] : headers) {
        head.append({k, v});
        hasType = hasType || k.toLower() == "content-type";
        hasDate = hasDate || k.toLower() == "date";
    }
    if (!hasType && !body.isEmpty())
        head.append({QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")});
    // An origin server with a clock dates every reply; clients learn from it how their clock stands.
    if (!hasDate)
        head.append({QByteArray("Date"), httpDate(QDateTime::currentDateTimeUtc())});
    const qint64 length = bodyFile ? bodyFile->size() : body.size();
    const QByteArray start = http::responseHead(status, head, length, close ? http::ConnectionHeader::Close : http::ConnectionHeader::KeepAlive);
    return bodyFile ? start : start + body;
}

namespace {

// A costly step cut at what was left of its client's allowance says nothing of the step itself:
// the client waits until its whole burst is back, and sent again the step runs to its own limit
// and is either served or refused as too costly.
HttpResponse waitIfCutShort(std::optional<ClientLedger::Work>& work, const ClientCharging& charging, const QString& client, HttpResponse r)
{
    if (!work || !work->cutAtAllowance())
        return r;
    // The step's time is charged first, so the wait counts it.
    work.reset();
    work.emplace(*charging.ledger, client);
    work->chargeAlways();
    return tooManyRequestsResponse(charging.ledger->wholeBurstAfterMs(client));
}

} // namespace

http::HttpServer* makeBackendHttpServer(std::function<HttpResponse(const HttpRequest&)> handler,
                                        std::function<void(QTcpSocket*)> upgrade, QObject* parent,
                                        std::function<bool(const HttpRequest&, http::HttpExchange&)> takeOver, http::HttpLimits limits,
                                        ClientCharging charging)
{
    // Writes a whole reply on its exchange; a body file goes out as the peer takes it, its
    // descriptor counted with the server's sockets while it is open.
    auto server = std::make_shared<QPointer<http::HttpServer>>();
    auto reply = [idleMs = limits.idleTimeoutMs, server](http::HttpExchange exchange, const HttpResponse& r, bool close) {
        if (r.bodyFile && *server) {
            std::shared_ptr<void> held = (*server)->holdDescriptors(1);
            if (!held) {
                exchange.write(HttpResponse::json(503, toJsonBytes(Json{{"message", "The server has no room to open the object now"}}))
                                   .withHeader("Retry-After", "5")
                                   .toBytes(close));
                close ? exchange.close() : exchange.finish();
                return;
            }
            // The hold goes with the file.
            QObject::connect(r.bodyFile.get(), &QObject::destroyed, [held] {});
        }
        exchange.write(r.toBytes(close));
        if (r.bodyFile) {
            streamFile(exchange, r.bodyFile, close, idleMs);
            return;
        }
        if (close)
            exchange.close();
        else
            exchange.finish();
    };
    auto serve = [handler = std::move(handler), takeOver = std::move(takeOver), reply, charging = std::move(charging)](http::HttpExchange exchange,
                                                                                                                     http::ParsedRequest parsed) {
        HttpRequest req = HttpRequest::from(parsed);
        req.peer = exchange.peer();
        QString client;
        std::optional<ClientLedger::Work> work;
        std::optional<HttpResponse> refused;
        if (charging.ledger) {
            client = charging.clientOf ? charging.clientOf(req) : req.peer;
            work.emplace(*charging.ledger, client);
            if (!charging.ledger->admits(client)) {
                refused = tooManyRequestsResponse(charging.ledger->retryAfterMs(client));
                work->chargeAlways();
            }
        }
        if (!refused && takeOver && takeOver(req, exchange))
            return;
        const bool close = req.headers.value("connection").toLower() == "close";
        const HttpResponse r = refused ? *refused : waitIfCutShort(work, charging, client, answer(handler, req));
        if (work && r.status >= 400 && r.status < 500)
            work->chargeAlways(kRefusalUsecs);
        if (!r.later) {
            reply(exchange, r, close);
            return;
        }
        // The rest of the request is answered once its work is done, on this thread; a connection
        // gone by then takes its watcher with it.
        auto* socket = exchange.context();
        if (!socket)
            return;
        auto* watcher = new QFutureWatcher<void>(socket);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher, [watcher, exchange, later = r.later, req, close, reply, charging, client] {
            watcher->deleteLater();
            std::optional<ClientLedger::Work> work;
            if (charging.ledger)
                work.emplace(*charging.ledger, client);
            const HttpResponse done = waitIfCutShort(work, charging, client, answer([&](const HttpRequest&) { return later->then(); }, req));
            if (exchange.alive())
                reply(exchange, done, close);
        });
        watcher->setFuture(r.later->work);
    };
    limits.maxHeaderBytes = kMaxHeader;
    limits.maxBodyBytes = kMaxBody;
    auto* made = new http::HttpServer(limits, std::move(serve), parent);
    *server = made;
    made->setRefusalWriter([](const http::ParseRefusal& refusal) {
        return HttpResponse::json(refusal.status, toJsonBytes(Json{{"message", refusal.message.toStdString()}})).toBytes(true);
    });
    made->setUpgradeHandler(std::move(upgrade));
    return made;
}

} // namespace tallisk::localbackend
