#include "localbackend/http/http_server.h"

#include "localbackend/http/http_response_head.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace tallisk::http {

struct HttpServer::Policy {
    HttpLimits limits;
    Handler handler;
    RefusalWriter refusal;
    UpgradeHandler upgrade;
};

namespace detail {

struct Connection {
    std::shared_ptr<const HttpServer::Policy> policy;
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    int id = 0;
    bool busy = false;    // a reply is under way
    bool closed = false;  // no further request is read
    bool serving = false; // inside serve(), which goes on by itself once the reply is done
    // Ends a connection that waits too long for its next request or for the rest of one.
    std::unique_ptr<QTimer> timer;
    bool headTimed = false; // the timer runs for a head that has begun
    bool partial = false;   // the timer runs while part of a request has come
};

} // namespace detail

namespace {

using detail::Connection;

void closeConnection(Connection& c)
{
    c.closed = true;
    c.buffer.clear();
    if (c.socket)
        c.socket->disconnectFromHost();
}

void sendRefusal(Connection& c, const ParseRefusal& refusal)
{
    c.socket->write(c.policy->refusal ? c.policy->refusal(refusal) : responseHead(refusal.status, {}, 0, ConnectionHeader::Close));
    closeConnection(c);
}

void armFor(Connection& c, int ms, bool partial)
{
    c.partial = partial;
    c.timer->start(ms);
}

// A head must be whole within its time from its first byte, more bytes notwithstanding; a
// waiting connection or a stalled body gets the idle time from its last byte.
void armTimer(Connection& c)
{
    if (!c.socket || c.closed || c.busy) {
        c.timer->stop();
        c.headTimed = false;
        return;
    }
    if (c.buffer.isEmpty() || c.buffer.contains("\r\n\r\n")) {
        c.headTimed = false;
        armFor(c, c.policy->limits.idleTimeoutMs, !c.buffer.isEmpty());
        return;
    }
    if (!c.headTimed) {
        c.headTimed = true;
        armFor(c, c.policy->limits.headerTimeoutMs, true);
    }
}

void onTimeout(Connection& c)
{
    if (!c.socket || c.closed || c.busy)
        return;
    if (c.partial)
        sendRefusal(c, {408, "Request timeout"});
    else
        closeConnection(c);
}

// Hands each whole request in the buffer to the handler, one at a time.
void serve(const std::shared_ptr<Connection>& c)
{
    if (c->serving)
        return;
    c->serving = true;
    while (c->socket && !c->busy && !c->closed) {
        ParseResult r = takeRequest(c->buffer, c->policy->limits);
        if (r.state == ParseResult::State::Incomplete)
            break;
        if (r.state == ParseResult::State::Refused) {
            sendRefusal(*c, r.refusal);
            break;
        }
        c->busy = true;
        c->timer->stop();
        c->policy->handler(HttpExchange(c), std::move(r.request));
    }
    c->serving = false;
    armTimer(*c);
}

} // namespace

int HttpExchange::connection() const
{
    return c_->id;
}

bool HttpExchange::alive() const
{
    return !c_->socket.isNull();
}

QObject* HttpExchange::context() const
{
    return c_->socket.data();
}

void HttpExchange::write(const QByteArray& bytes) const
{
    if (!c_->socket || c_->closed)
        return;
    c_->socket->write(bytes);
    c_->socket->flush();
}

void HttpExchange::finish() const
{
    c_->busy = false;
    serve(c_);
}

void HttpExchange::close() const
{
    closeConnection(*c_);
}

HttpServer::HttpServer(HttpLimits limits, Handler handler, QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)), policy_(std::make_shared<Policy>())
{
    policy_->limits = limits;
    policy_->handler = std::move(handler);
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::accept);
}

HttpServer::~HttpServer() = default;

void HttpServer::setRefusalWriter(RefusalWriter writer)
{
    policy_->refusal = std::move(writer);
}

void HttpServer::setUpgradeHandler(UpgradeHandler upgrade)
{
    policy_->upgrade = std::move(upgrade);
}

bool HttpServer::listen(quint16 port)
{
    return server_->listen(QHostAddress::LocalHost, port);
}

quint16 HttpServer::port() const
{
    return server_->serverPort();
}

QString HttpServer::errorString() const
{
    return server_->errorString();
}

void HttpServer::accept()
{
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto c = std::make_shared<Connection>();
        c->policy = policy_;
        c->socket = s;
        c->id = ++connections_;
        c->timer = std::make_unique<QTimer>();
        c->timer->setSingleShot(true);
        std::weak_ptr<Connection> weak = c;
        connect(c->timer.get(), &QTimer::timeout, this, [weak] {
            if (auto live = weak.lock())
                onTimeout(*live);
        });
        armTimer(*c);
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, this, [this, c] { onReadable(c); });
        if (s->bytesAvailable())
            onReadable(c);
    }
}

void HttpServer::onReadable(std::shared_ptr<Connection> c)
{
    QTcpSocket* s = c->socket;
    if (!s)
        return;
    if (policy_->upgrade && c->buffer.isEmpty() && !c->busy) {
        switch (handOver(s)) {
        case Upgrade::HandedOver:
            c->timer->stop();
            c->closed = true;
            return;
        case Upgrade::HeadComing:
            if (!c->headTimed) {
                c->headTimed = true;
                armFor(*c, policy_->limits.headerTimeoutMs, true);
            }
            return;
        case Upgrade::None:
            break;
        }
    }
    c->buffer += s->readAll();
    serve(c);
}

// Looks at a fresh request's head without reading it, so the WebSocket server can take it whole.
HttpServer::Upgrade HttpServer::handOver(QTcpSocket* s)
{
    const qsizetype max = policy_->limits.maxHeaderBytes;
    const QByteArray peek = s->peek(max + 1);
    const qsizetype end = peek.indexOf("\r\n\r\n");
    if (end < 0 && peek.size() <= max)
        return Upgrade::HeadComing;
    // A head past the limit is read and refused like any other.
    if (end < 0 || !peek.left(end).toLower().contains("\r\nupgrade: websocket"))
        return Upgrade::None;
    disconnect(s, nullptr, this, nullptr);
    disconnect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    policy_->upgrade(s);
    return Upgrade::HandedOver;
}

} // namespace tallisk::http
