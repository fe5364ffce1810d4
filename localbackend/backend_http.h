#pragma once

#include "localbackend/http/http_request_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QFuture>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <stdexcept>

class QFile;
class QObject;
class QTcpSocket;

namespace tallisk::http {
class HttpExchange;
class HttpServer;
} // namespace tallisk::http

namespace tallisk::localbackend {

class ClientLedger;

// A request as the backend's routes read it.
struct HttpRequest {
    QString method;
    QString path;  // percent-decoded
    QList<QPair<QString, QString>> query;  // decoded, in order
    QHash<QByteArray, QByteArray> headers;  // lower-case names, repeated ones joined with ", "
    QByteArray body;
    QString peer;  // the connection's peer address

    static HttpRequest from(const http::ParsedRequest& parsed);
    QString header(const char* name) const { return QString::fromUtf8(headers.value(QByteArray(name))); }
    QString queryValue(const QString& key) const;
    bool hasQuery(const QString& key) const;
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Instead of body: a file open for reading, sent as the peer takes it rather than held whole.
    std::shared_ptr<QFile> bodyFile;
    // Instead of the rest: work running on a worker, after which then() gives the reply on the
    // server's thread, so that costly work (password hashing) holds no one else up.
    struct Later {
        QFuture<void> work;
        std::function<HttpResponse()> then;
    };
    std::shared_ptr<Later> later;

    static HttpResponse json(int status, const QByteArray& body);
    static HttpResponse after(QFuture<void> work, std::function<HttpResponse()> then);
    HttpResponse& withHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
        return *this;
    }
    // Status, headers and body with Content-Length; a body without a type is JSON. With a body
    // file, the head alone.
    QByteArray toBytes(bool close) const;
};

// The shared HTTP server as the backend answers on it: JSON refusals, bodies up to kMaxBody,
// every request answered in turn, a handler's exception as a 500, WebSocket upgrades handed on.
// takeOver, when given, may claim a request and answer it on the exchange itself (streamed).
// limits gives the times and caps; the sizes are the backend's own. Each request's time on the
// server's thread, refused or served, is charged in ledger to the client clientOf names, and a
// client past its share is answered 429 without being served.
struct ClientCharging {
    std::shared_ptr<ClientLedger> ledger;
    std::function<QString(const HttpRequest&)> clientOf;
};
http::HttpServer* makeBackendHttpServer(std::function<HttpResponse(const HttpRequest&)> handler,
                                        std::function<void(QTcpSocket*)> upgrade, QObject* parent,
                                        std::function<bool(const HttpRequest&, http::HttpExchange&)> takeOver = {},
                                        http::HttpLimits limits = {}, ClientCharging charging = {});

inline constexpr qsizetype kMaxBody = 64 * 1024 * 1024;

// A write that found no room on the server's disk (a file; the database says so by its code).
class DiskFullError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
bool isDiskFull(const std::exception& error);
// Every service answers a full disk alike: 507 with "disk_full" where each client reads its
// code (REST "code", auth "error_code", storage "error"), so the app can say why. Nothing was
// written; the same request goes through once the disk has room.
HttpResponse diskFullResponse();
// A client over its share of the server, answered as the hosted service answers too many
// requests: 429 with a code each client reads and when to try again.
HttpResponse tooManyRequestsResponse(qint64 retryAfterMs);

} // namespace tallisk::localbackend
