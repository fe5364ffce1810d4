/*
 * Serves HTTP/1.x on the loopback address by gathering each socket's bytes in its own buffer,
 * cutting whole requests off the front and passing them to a handler that returns the reply at
 * once. New connections are wired to the read routine, which parses head and body, calls the
 * handler and writes the response before looking at the next pipelined request, so replies leave
 * in request order. An incomplete request stays in the buffer and is parsed again from its start
 * when more bytes arrive. WebSocket handshakes found at the start of an empty buffer are handed
 * over unread, together with their socket.
 */
#include "localbackend/http_server.h"

#include "utils/json.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace tallisk::localbackend {

namespace {

// Bounds both the peek for a handshake and a buffered head that has no blank line yet.
constexpr qsizetype kMaxHeader = 64 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    // An unlisted status still needs some text: 503 becomes "Internal Server Error", 418 becomes
    // "Status".
    default: return status >= 500 ? "Internal Server Error" : "Status";
    }
}

// Content-Length and Connection are added here for every reply, so a handler that puts either in
// its headers would send it twice.
void writeResponse(QTcpSocket* s, const HttpResponse& r, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
    bool hasType = false;
    for (const auto& [k, v] : r.headers) {
        out += k + ": " + v + "\r\n";
        hasType = hasType || k.toLower() == "content-type";
    }
    // JSON is the default type for a body, and a handler overrides it by setting its own
    // Content-Type in any letter case.
    if (!hasType && !r.body.isEmpty())
        out += "Content-Type: application/json; charset=utf-8\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += r.body;
    s->write(out);
    // Qt sends what is still queued before it closes, so the reply just written is not cut off.
    if (close)
        s->disconnectFromHost();
}

// The message is spliced into the JSON unescaped, so pass fixed text without quotes or
// backslashes.
HttpResponse plainError(int status, const char* message)
{
    return HttpResponse::json(status, QByteArray(R"({"message":")") + message + "\"}");
}

// Decodes a chunked body; false while incomplete. `consumed` is the length taken from `data`.
int decodeChunked(const QByteArray& data, QByteArray& out, qsizetype& consumed)
{
    // Returns 1 when the body is complete, 0 when more bytes are needed, -1 for a bad size line
    // and -2 past the body limit. With "3;x=1\r\nabc\r\n0\r\n\r\n" the extension is cut at the
    // semicolon, three bytes are copied from position 7, the next size line starts at 12, and
    // consumed ends as 17.
    qsizetype pos = 0;
    out.clear();
    while (true) {
        qsizetype eol = data.indexOf("\r\n", pos);
        if (eol < 0)
            return 0;
        bool ok = false;
        qsizetype size = data.mid(pos, eol - pos).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return -1;
        pos = eol + 2;
        if (size == 0) {
            // The search steps back over the size line's own CRLF, because without trailers that
            // CRLF is the first half of the final blank line. Trailers, if present, are skipped
            // unread.
            qsizetype end = data.indexOf("\r\n\r\n", pos - 2);
            if (end < 0)
                return 0;
            consumed = end + 4;
            return 1;
        }
        // The two extra bytes are the line end after the chunk's data, so a chunk is taken once
        // that has arrived too.
        if (data.size() < pos + size + 2)
            return 0;
        out += data.mid(pos, size);
        if (out.size() > HttpServer::kMaxBody)
            return -2;
        pos += size + 2;
    }
}

} // namespace

// The first of several equal keys wins. A missing key and a bare "?a" both give an empty string;
// hasQuery tells them apart.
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

HttpResponse HttpResponse::json(int status, const QByteArray& body)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    if (!body.isEmpty())
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    return r;
}

HttpServer::HttpServer(Handler handler, UpgradeHandler upgrade, QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)), handler_(std::move(handler)), upgrade_(std::move(upgrade))
{
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::onConnection);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(quint16 port)
{
    // Port 0 lets the system pick a free port, which port() then reports.
    return server_->listen(QHostAddress::LocalHost, port);
}

quint16 HttpServer::port() const
{
    return server_->serverPort();
}

void HttpServer::onConnection()
{
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        // By now the socket is being destroyed, so the pointer serves purely as a key for dropping
        // its buffer.
        connect(s, &QObject::destroyed, this, [this, s] { buffers_.remove(s); });
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadable(s); });
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are handled here.
        if (s->bytesAvailable())
            onReadable(s);
    }
}

void HttpServer::onReadable(QTcpSocket* s)
{
    QByteArray& buf = buffers_[s];
    // An empty buffer means a new request is starting, the one point where the socket can still be
    // handed over untouched. Peeking leaves the bytes in the socket, and an unfinished head simply
    // waits there for the next readyRead.
    if (buf.isEmpty()) {
        // A WebSocket handshake is left unread for the WebSocket server to take.
        QByteArray peek = s->peek(kMaxHeader);
        qsizetype end = peek.indexOf("\r\n\r\n");
        if (end < 0 && peek.size() < kMaxHeader)
            return;
        QByteArray head = peek.left(end).toLower();
        if (head.contains("\r\nupgrade: websocket")) {
            disconnect(s, &QTcpSocket::readyRead, this, nullptr);
            // From here the upgrade handler owns the socket: it no longer deletes itself on
            // disconnect, and this server stops listening to it. Removing the buffer entry
            // invalidates buf, so nothing below may run.
            disconnect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            disconnect(s, &QObject::destroyed, this, nullptr);
            buffers_.remove(s);
            upgrade_(s);
            return;
        }
    }
    buf += s->readAll();
    while (!buf.isEmpty()) {
        qsizetype end = buf.indexOf("\r\n\r\n");
        if (end < 0) {
            if (buf.size() > kMaxHeader)
                writeResponse(s, plainError(431, "Request header fields too large"), true);
            break;
        }
        QList<QByteArray> lines = buf.left(end).split('\n');
        QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        // A doubled space yields an empty fourth part and is refused as well.
        if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) {
            writeResponse(s, plainError(400, "Malformed request line"), true);
            buf.clear();
            break;
        }
        HttpRequest req;
        req.method = QString::fromLatin1(first[0]);
        bool badHeader = false;
        for (int i = 1; i < lines.size(); ++i) {
            QByteArray line = lines[i].trimmed();
            qsizetype colon = line.indexOf(':');
            // Refuses a line without a colon and one with an empty name.
            if (colon <= 0) {
                badHeader = true;
                break;
            }
            QByteArray name = line.left(colon).trimmed().toLower();
            QByteArray value = line.mid(colon + 1).trimmed();
            // Repeated headers are joined, so two Content-Length lines of 1 and 2 become "1, 2",
            // which fails as a number below and gets 400.
            req.headers[name] = req.headers.contains(name) ? req.headers[name] + ", " + value : value;
        }
        if (badHeader) {
            writeResponse(s, plainError(400, "Malformed header"), true);
            buf.clear();
            break;
        }
        qsizetype bodyStart = end + 4;
        qsizetype consumed = 0;
        if (req.headers.value("transfer-encoding").toLower().contains("chunked")) {
            qsizetype used = 0;
            int rc = decodeChunked(buf.mid(bodyStart), req.body, used);
            // The buffer is left whole, head included, since the next read parses it all again.
            if (rc == 0)
                break;
            if (rc < 0) {
                writeResponse(s, rc == -2 ? plainError(413, "Payload too large") : plainError(400, "Malformed chunked body"), true);
                buf.clear();
                break;
            }
            consumed = bodyStart + used;
        } else {
            bool ok = true;
            qsizetype length = req.headers.contains("content-length") ? req.headers.value("content-length").toLongLong(&ok) : 0;
            if (!ok || length < 0) {
                writeResponse(s, plainError(400, "Malformed Content-Length"), true);
                buf.clear();
                break;
            }
            // Judged on the declared length, before waiting for the body to arrive.
            if (length > kMaxBody) {
                writeResponse(s, plainError(413, "Payload too large"), true);
                buf.clear();
                break;
            }
            if (buf.size() < bodyStart + length)
                break;
            req.body = buf.mid(bodyStart, length);
            // For "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef" the body starts at 39 and
            // consumed is 42, leaving "def" as the start of the next request.
            consumed = bodyStart + length;
        }
        buf.remove(0, consumed);

        QByteArray target = first[1];
        qsizetype q = target.indexOf('?');
        // The target is split before decoding, so an encoded %3F stays part of the path.
        req.path = QUrl::fromPercentEncoding(target.left(q < 0 ? target.size() : q));
        if (q >= 0) {
            for (const QByteArray& pair : target.mid(q + 1).split('&')) {
                if (pair.isEmpty())
                    continue;
                qsizetype eq = pair.indexOf('=');
                QByteArray k = eq < 0 ? pair : pair.left(eq);
                QByteArray v = eq < 0 ? QByteArray() : pair.mid(eq + 1);
                // Plus signs turn into spaces before percent-decoding, so that %2B still comes out
                // as a real plus. Likewise, pairs were split first, so %26 stays inside its value.
                k.replace('+', ' ');
                v.replace('+', ' ');
                req.query.append({QUrl::fromPercentEncoding(k), QUrl::fromPercentEncoding(v)});
            }
        }
        bool close = req.headers.value("connection").toLower() == "close";
        HttpResponse resp;
        try {
            resp = handler_(req);
        } catch (const std::exception& e) {
            // An exception's text is arbitrary, so it goes through the JSON library rather than
            // plainError.
            resp = HttpResponse::json(500, toJsonBytes(Json{{"message", std::string(e.what())}}));
        }
        writeResponse(s, resp, close);
        if (close) {
            // Pipelined requests behind a "Connection: close" are dropped unanswered.
            buf.clear();
            break;
        }
    }
}

} // namespace tallisk::localbackend
