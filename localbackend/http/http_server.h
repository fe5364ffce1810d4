#pragma once

#include "localbackend/http/byte_budget.h"
#include "localbackend/http/http_request_parser.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tallisk::http {

namespace detail {
struct Connection;
}

// One request's reply on its connection. Copies share it; it outlives its connection harmlessly.
class HttpExchange {
public:
    // Made by the server for each request it hands over.
    explicit HttpExchange(std::shared_ptr<detail::Connection> connection) : c_(std::move(connection)) {}

    // Serial number of the connection, counted from 1 per server.
    int connection() const;
    // The address of the connection's peer.
    QString peer() const;
    // The connection's socket still exists.
    bool alive() const;
    // The socket, as the context of timers that must end with the connection; null once gone.
    QObject* context() const;
    void write(const QByteArray& bytes) const;
    // Written and not yet taken by the peer: a writer that passes bytes on holds back while the
    // peer is slower than its source.
    qint64 unsent() const;
    // The reply is whole: the connection goes on with its next request.
    void finish() const;
    // Ends the connection after what was written.
    void close() const;
    // Ends it now, what was not taken yet dropped: for a peer that stopped reading.
    void abort() const;

private:
    std::shared_ptr<detail::Connection> c_;
};

// HTTP/1.1 on 127.0.0.1 with keep-alive and pipelining: each whole request goes to the handler,
// which replies through its exchange, at once or later; the connection reads its next request
// once the exchange is finished and its peer has taken most of the replies. A connection that
// idles, sends its request too slowly or leaves its replies unread (the limits' time-outs) is
// closed, with 408 when part of a request had come; connections past the limits' caps are not
// kept.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(HttpExchange, ParsedRequest)>;
    // The bytes sent before the connection of a refused request closes.
    using RefusalWriter = std::function<QByteArray(const ParseRefusal&)>;
    using UpgradeHandler = std::function<void(QTcpSocket*)>;

    HttpServer(HttpLimits limits, Handler handler, QObject* parent = nullptr);
    ~HttpServer() override;

    // Without one, a refusal is its status line alone.
    void setRefusalWriter(RefusalWriter writer);
    // A request that asks for a WebSocket upgrade is left unread and its socket handed over,
    // with no parent and none of this server's signals.
    void setUpgradeHandler(UpgradeHandler upgrade);
    // Every connection's buffered request and unsent replies count against budget: one that would
    // pass it, or its own cap, is closed (503 while it was sending its request).
    void setByteBudget(std::shared_ptr<ByteBudget> budget);

    // Who pays for refusals: charge is told of each refused or timed-out request and its cost
    // in microseconds, by peer address, and a peer that admits() no longer has its WebSocket
    // handshakes refused with 429 instead of handed over.
    using Charge = std::function<void(const QString& peer, qint64 usecs)>;
    using Admits = std::function<bool(const QString& peer)>;
    void setRefusalCharge(Charge charge, Admits admits);

    bool listen(quint16 port);
    quint16 port() const;
    QString errorString() const;
    // Sockets accepted and not yet destroyed, those handed over for upgrades included.
    int openConnections() const;
    // Descriptors held beside the sockets, which count with them against the cap.
    int heldDescriptors() const;
    // A descriptor the process opens beside its sockets (a provider's socket, a file being
    // served): counted with them against the limits' cap, so that together they stay under the
    // process's limit, until the hold goes: past the cap the next connection takes the place of
    // a quiet one. Null past the limits' descriptor ceiling.
    std::shared_ptr<void> holdDescriptors(int count = 1);
    // Bytes of requests not yet answered: read into the server, and waiting in its sockets.
    struct Held {
        qsizetype read = 0;
        qsizetype unread = 0;
    };
    Held held() const;

    // What every connection shares: limits and callbacks (defined in the .cpp).
    struct Policy;

private:
    void accept();
    void onReadable(std::shared_ptr<detail::Connection> connection);
    enum class Upgrade { None, HeadComing, HandedOver };
    Upgrade handOver(QTcpSocket* socket);
    bool admit(const QString& peer);

    QTcpServer* server_;
    std::shared_ptr<Policy> policy_;
    std::vector<std::weak_ptr<detail::Connection>> connections_;
    int serial_ = 0;
};

// Raises this process's soft limit of open descriptors to its hard limit; the limit now.
int raiseDescriptorLimit();

} // namespace tallisk::http
