#include "localbackend/http/http_server.h"

#include "localbackend/http/http_response_head.h"

#include <QtCore/QPointer>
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
            c->socket->write(c->policy->refusal ? c->policy->refusal(r.refusal)
                                                : responseHead(r.refusal.status, {}, 0, ConnectionHeader::Close));
            closeConnection(*c);
            break;
        }
        c->busy = true;
        c->policy->handler(HttpExchange(c), std::move(r.request));
    }
    c->serving = false;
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
    if (policy_->upgrade && c->buffer.isEmpty() && !c->busy && handOver(s))
        return;
    c->buffer += s->readAll();
    serve(c);
}

// Looks at a fresh request's head without reading it, so the WebSocket server can take it whole.
bool HttpServer::handOver(QTcpSocket* s)
{
    const qsizetype max = policy_->limits.maxHeaderBytes;
    const QByteArray peek = s->peek(max);
    const qsizetype end = peek.indexOf("\r\n\r\n");
    if (end < 0 && peek.size() < max)
        return true; // wait for the rest of the head
    if (!peek.left(end).toLower().contains("\r\nupgrade: websocket"))
        return false;
    disconnect(s, nullptr, this, nullptr);
    disconnect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    policy_->upgrade(s);
    return true;
}

} // namespace tallisk::http
