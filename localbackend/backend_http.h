#pragma once

#include "localbackend/http/http_request_parser.h"

#include <QtCore/QByteArray>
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

// A request as the backend's routes read it.
struct HttpRequest {
    QString method;
    QString path;  // percent-decoded
    QList<QPair<QString, QString>> query;  // decoded, in order
    QHash<QByteArray, QByteArray> headers;  // lower-case names, repeated ones joined with ", "
    QByteArray body;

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

    static HttpResponse json(int status, const QByteArray& body);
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
// limits gives the times and caps; the sizes are the backend's own.
http::HttpServer* makeBackendHttpServer(std::function<HttpResponse(const HttpRequest&)> handler,
                                        std::function<void(QTcpSocket*)> upgrade, QObject* parent,
                                        std::function<bool(const HttpRequest&, http::HttpExchange&)> takeOver = {},
                                        http::HttpLimits limits = {});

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

} // namespace tallisk::localbackend
