#include "localbackend/http/http_server.h"

#include "localbackend/http/http_response_head.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <atomic>
#include <limits>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#ifdef Q_OS_LINUX
#include <poll.h>
#endif

namespace tallisk::http {

struct HttpServer::Policy {
    HttpLimits limits;
    Handler handler;
    RefusalWriter refusal;
    UpgradeHandler upgrade;
    Charge charge;
    Admits admits;
    // What every connection's request and replies count against; none: only the limits' caps.
    std::shared_ptr<ByteBudget> budget;
    // Sockets that hold a descriptor, handed-over ones included, by peer address.
    std::atomic<int> open = 0;
    // Descriptors held beside the sockets, counted with them against the cap.
    std::atomic<int> held = 0;
    QHash<QString, int> openByPeer;
};

namespace detail {

struct Connection {
    std::shared_ptr<const HttpServer::Policy> policy;
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    RequestProgress progress; // how far the request at the buffer's front was read
    QString peer;
    int id = 0;
    bool busy = false;    // a reply is under way
    bool closed = false;  // no further request is read
    bool serving = false; // inside serve(), which goes on by itself once the reply is done
    // Ends a connection that waits too long for its next request, for the rest of one, or for
    // its peer to read what it was sent.
    std::unique_ptr<QTimer> timer;
    bool partial = false; // the timer runs while part of a request has come
    bool begun = false;   // part of a request has come: its deadlines run
    QDeadlineTimer headDue;
    QDeadlineTimer requestDue;
    QElapsedTimer begunAt;    // since the request's first byte, while begun
    // After a refusal: what more of the refused request is read and dropped before the close, so
    // that the peer still sending it reads the refusal instead of a reset.
    qint64 lingerLeft = 0;
    QElapsedTimer quietSince; // since the last request or reply, for choosing whom to drop
    ByteBudget::Share share;  // its buffered request and its unsent replies
    // The reply under way: since when, how long it had nothing unsent, what the peer took.
    QElapsedTimer replyAt;
    QElapsedTimer drainedAt; // since the peer took the last of it, while not waiting
    qint64 replyIdleMs = 0;
    qint64 taken = 0;
    bool waiting = false; // the peer has part of the reply to take
    // While a reply is under way with the read buffer full, Qt reads no more from the socket and
    // so never sees the peer close: this looks for the hang-up itself.
    std::unique_ptr<QTimer> hangupWatch;
};

} // namespace detail

namespace {

using detail::Connection;

// Counts its socket, as the socket's child, until the socket is destroyed, whoever holds it by
// then: a WebSocket drops every connection to its socket's signals.
class OpenCount : public QObject {
public:
    OpenCount(QTcpSocket* socket, std::shared_ptr<HttpServer::Policy> policy, QString peer)
        : QObject(socket), policy_(std::move(policy)), peer_(std::move(peer))
    {
        ++policy_->open;
        ++policy_->openByPeer[peer_];
    }
    ~OpenCount() override
    {
        --policy_->open;
        if (--policy_->openByPeer[peer_] <= 0)
            policy_->openByPeer.remove(peer_);
    }

private:
    std::shared_ptr<HttpServer::Policy> policy_;
    QString peer_;
};

void closeConnection(Connection& c)
{
    c.closed = true;
    c.buffer.clear();
    c.buffer.squeeze();
    c.progress = {};
    c.share.release();
    if (c.socket)
        c.socket->disconnectFromHost();
}

QByteArray refusalBytes(const HttpServer::Policy& policy, const ParseRefusal& refusal)
{
    return policy.refusal ? policy.refusal(refusal) : responseHead(refusal.status, {}, 0, ConnectionHeader::Close);
}

// How long a refused request's remaining bytes are dropped before its connection closes anyway.
constexpr int kLingerMs = 5000;

// What a refusal costs its peer, beyond the moment it takes: a request held to its time limit
// held a connection all that while, and a refusal sent again and again adds up.
constexpr qint64 kRefusalUsecs = 5000;
constexpr qint64 kHeldUntilTimeoutUsecs = 100000;

void sendRefusal(Connection& c, const ParseRefusal& refusal, bool linger = true)
{
    if (c.policy->charge)
        c.policy->charge(c.peer, refusal.status == 408 ? kHeldUntilTimeoutUsecs : kRefusalUsecs);
    c.socket->write(refusalBytes(*c.policy, refusal));
    if (!linger) {
        closeConnection(c);
        return;
    }
    c.closed = true;
    c.buffer.clear();
    c.buffer.squeeze();
    c.progress = {};
    c.share.release();
    c.lingerLeft = 2 * std::max<qint64>(c.policy->limits.maxBodyBytes, 64 * 1024 * 1024);
    c.timer->start(kLingerMs);
}

// Replies wait to be sent beyond what the peer may leave unread.
bool backedUp(const Connection& c)
{
    return c.socket && c.socket->bytesToWrite() > c.policy->limits.maxPendingBytes;
}

// Counts what the connection holds now: the request read so far and the replies unsent.
bool charge(Connection& c, qint64 more = 0)
{
    if (!c.socket || c.closed)
        return c.share.hold(0);
    return c.share.hold(c.buffer.size() + c.progress.body.size() + c.socket->bytesToWrite() + more);
}

void beginRequest(Connection& c)
{
    if (c.begun)
        return;
    c.begun = true;
    c.begunAt.start();
    c.headDue.setRemainingTime(c.policy->limits.headerTimeoutMs);
    c.requestDue.setRemainingTime(c.policy->limits.requestTimeoutMs);
}

void armFor(Connection& c, qint64 ms, bool partial)
{
    c.partial = partial;
    c.timer->start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
}

void beginReply(Connection& c)
{
    c.replyAt.start();
    c.drainedAt.start();
    c.replyIdleMs = 0;
    c.taken = 0;
    c.waiting = false;
}

// How long the reply under way has waited for its peer.
qint64 peerMs(const Connection& c)
{
    return c.replyAt.elapsed() - c.replyIdleMs - (c.waiting ? 0 : c.drainedAt.elapsed());
}

void noteUnsent(Connection& c)
{
    const bool waiting = c.socket && c.socket->bytesToWrite() > 0;
    if (waiting && !c.waiting)
        c.replyIdleMs += c.drainedAt.elapsed();
    else if (!waiting && c.waiting)
        c.drainedAt.start();
    c.waiting = waiting;
}

// The peer of the reply under way takes it too slowly.
bool tooSlow(const Connection& c)
{
    const qint64 ms = peerMs(c);
    return c.waiting && ms >= c.policy->limits.idleTimeoutMs && c.taken * 1000 < c.policy->limits.minReplyBytesPerSecond * ms;
}

// A head must be whole within its time and the whole request within its own, counted from
// the request's first byte, more bytes notwithstanding; a waiting connection, a stalled body
// or a peer that reads nothing gets the idle time from its last byte.
void armTimer(Connection& c)
{
    if (c.lingerLeft > 0)
        return;
    const HttpLimits& limits = c.policy->limits;
    if (c.socket && !c.closed && c.busy && (c.waiting || c.timer->isActive())) {
        // A reply that waits for its peer is judged by its rate when its time comes, then each
        // second; each piece the peer takes must not put that off.
        if (!c.timer->isActive())
            armFor(c, std::max<qint64>(limits.idleTimeoutMs - peerMs(c), 1000), false);
        return;
    }
    if (!c.socket || c.closed || c.busy) {
        c.timer->stop();
        return;
    }
    if (backedUp(c) || !c.begun) {
        armFor(c, limits.idleTimeoutMs, false);
        return;
    }
    qint64 ms = std::min<qint64>(c.requestDue.remainingTime(), limits.idleTimeoutMs);
    if (!c.buffer.contains("\r\n\r\n"))
        ms = std::min(ms, c.headDue.remainingTime());
    armFor(c, ms, true);
}

void onTimeout(Connection& c)
{
    if (c.lingerLeft > 0) {
        c.lingerLeft = 0;
        if (c.socket)
            c.socket->disconnectFromHost();
        return;
    }
    if (c.socket && !c.closed && c.busy) {
        if (!tooSlow(c)) {
            if (c.waiting)
                armTimer(c);
            return;
        }
        // Its peer takes the reply too slowly: what waits for it goes with the connection.
        closeConnection(c);
        c.socket->abort();
        return;
    }
    if (!c.socket || c.closed || c.busy)
        return;
    if (backedUp(c)) {
        // Its peer reads nothing: what waits for it goes with the connection.
        c.closed = true;
        c.buffer.clear();
        c.socket->abort();
    } else if (c.partial) {
        sendRefusal(c, {408, "Request timeout"}, false);
    } else {
        closeConnection(c);
    }
}

// Whether the peer has closed its side, with bytes it sent still unread.
bool peerHungUp(QTcpSocket& s)
{
#ifdef Q_OS_LINUX
    pollfd p{int(s.socketDescriptor()), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
#else
    Q_UNUSED(s);
    return false;
#endif
}

// Checks, while the connection's reply is under way, that its peer is still there: one that
// hung up with more sent behind its request than the read buffer takes is cut, so what its reply
// waits on (a provider call) ends with it.
void watchHangup(const std::shared_ptr<Connection>& c)
{
    constexpr int kHangupCheckMs = 250;
    if (!c->hangupWatch) {
        c->hangupWatch = std::make_unique<QTimer>();
        c->hangupWatch->setInterval(kHangupCheckMs);
        std::weak_ptr<Connection> weak = c;
        QObject::connect(c->hangupWatch.get(), &QTimer::timeout, c->hangupWatch.get(), [weak] {
            auto live = weak.lock();
            if (!live || !live->socket || !live->busy) {
                if (live)
                    live->hangupWatch->stop();
                return;
            }
            QTcpSocket& s = *live->socket;
            if (s.readBufferSize() > 0 && s.bytesAvailable() >= s.readBufferSize() && peerHungUp(s))
                s.abort();
        });
    }
    c->hangupWatch->start();
}

// Hands each whole request to the handler, one at a time, reading the socket only between
// replies: bytes sent behind a busy request wait in the socket's bounded buffer.
void serve(const std::shared_ptr<Connection>& c)
{
    if (c->serving)
        return;
    c->serving = true;
    while (c->socket && !c->busy && !c->closed && !backedUp(*c)) {
        c->buffer += c->socket->readAll();
        if (!c->buffer.isEmpty())
            beginRequest(*c);
        if (!charge(*c)) {
            // Past the server's budget with no bigger holder to close: this sender goes.
            sendRefusal(*c, {503, "The server holds too much for its clients now; try again later"});
            break;
        }
        ParseResult r = takeRequest(c->buffer, c->policy->limits, c->progress);
        if (r.state == ParseResult::State::Incomplete)
            break;
        if (r.state == ParseResult::State::Refused) {
            // A body refused as too large may still be on its way; a malformed head is not.
            sendRefusal(*c, r.refusal, r.refusal.status == 413);
            break;
        }
        c->busy = true;
        c->begun = false;
        beginReply(*c);
        c->timer->stop();
        watchHangup(c);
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

void HttpServer::setRefusalCharge(Charge charge, Admits admits)
{
    policy_->charge = std::move(charge);
    policy_->admits = std::move(admits);
}

QString HttpExchange::peer() const
{
    return c_->peer;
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
    if (!charge(*c_, bytes.size())) {
        // A reply past the budget is not queued: its connection ends instead.
        c_->closed = true;
        c_->buffer.clear();
        c_->socket->abort();
        c_->share.release();
        return;
    }
    c_->socket->write(bytes);
    c_->socket->flush();
    charge(*c_);
    noteUnsent(*c_);
    armTimer(*c_);
}

qint64 HttpExchange::unsent() const
{
    return c_->socket ? c_->socket->bytesToWrite() : 0;
}

void HttpExchange::finish() const
{
    c_->busy = false;
    c_->quietSince.start();
    serve(c_);
}

void HttpExchange::close() const
{
    closeConnection(*c_);
}

void HttpExchange::abort() const
{
    closeConnection(*c_);
    if (c_->socket)
        c_->socket->abort();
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

void HttpServer::setByteBudget(std::shared_ptr<ByteBudget> budget)
{
    policy_->budget = std::move(budget);
}

void HttpServer::setUpgradeHandler(UpgradeHandler upgrade)
{
    policy_->upgrade = std::move(upgrade);
}

bool HttpServer::listen(quint16 port)
{
    // Qt's default queue of 50 unaccepted connections drops a burst's extra ones, whose
    // clients then wait a second or more to try again; the kernel caps it at its own limit.
    server_->setListenBacklogSize(4096);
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

// A connection past a cap takes the place of the longest quiet one that holds no request, or
// else of the one whose unfinished request began longest ago (of its own peer when the peer's cap
// is the one reached), so that neither held nor trickling connections keep others out; with
// every one busy with a reply it is refused.
bool HttpServer::admit(const QString& peer)
{
    const HttpLimits& limits = policy_->limits;
    const bool peerFull = limits.maxConnectionsPerPeer >= 0 && policy_->openByPeer.value(peer) >= limits.maxConnectionsPerPeer;
    const bool allFull = limits.maxConnections >= 0 && policy_->open + policy_->held >= limits.maxConnections;
    if (!peerFull && !allFull)
        return true;
    std::shared_ptr<Connection> quietest;
    std::shared_ptr<Connection> slowest;
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    for (const std::weak_ptr<Connection>& w : connections_) {
        auto c = w.lock();
        if (!c->socket || c->closed || c->busy || (peerFull && c->peer != peer))
            continue;
        if (c->begun || !c->buffer.isEmpty() || c->socket->bytesAvailable() > 0) {
            if (c->begun && (!slowest || c->begunAt.elapsed() > slowest->begunAt.elapsed()))
                slowest = c;
            continue;
        }
        if (!quietest || c->quietSince.elapsed() > quietest->quietSince.elapsed())
            quietest = c;
    }
    if (quietest) {
        closeConnection(*quietest);
        return true;
    }
    if (!slowest)
        return false;
    sendRefusal(*slowest, {503, "The server is full; this request was too slow to keep its place"}, false);
    return true;
}

void HttpServer::accept()
{
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        const QString peer = s->peerAddress().toString();
        const bool admitted = admit(peer);
        new OpenCount(s, policy_, peer);
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        s->setReadBufferSize(policy_->limits.maxPendingBytes);
        if (!admitted) {
            s->write(refusalBytes(*policy_, {503, "Too many connections"}));
            s->disconnectFromHost();
            continue;
        }
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto c = std::make_shared<Connection>();
        c->policy = policy_;
        c->socket = s;
        c->peer = peer;
        c->id = ++serial_;
        c->quietSince.start();
        c->timer = std::make_unique<QTimer>();
        c->timer->setSingleShot(true);
        if (connections_.size() > 2 * size_t(policy_->open) + 16)
            std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        connections_.push_back(c);
        std::weak_ptr<Connection> weak = c;
        if (policy_->budget) {
            const HttpLimits& l = policy_->limits;
            // The biggest holder gives its place to a smaller newcomer: what it holds goes with it.
            c->share.open(policy_->budget, l.maxHeaderBytes + std::max<qsizetype>(l.maxBodyBytes, 0) + l.maxHeldReplyBytes, [weak] {
                if (auto live = weak.lock()) {
                    closeConnection(*live);
                    if (live->socket)
                        live->socket->abort();
                }
            });
        }
        connect(c->timer.get(), &QTimer::timeout, this, [weak] {
            if (auto live = weak.lock())
                onTimeout(*live);
        });
        armTimer(*c);
        connect(s, &QTcpSocket::readyRead, this, [this, c] { onReadable(c); });
        connect(s, &QTcpSocket::bytesWritten, this, [c](qint64 written) {
            charge(*c);
            c->taken += written;
            noteUnsent(*c);
            serve(c);
        });
        connect(s, &QObject::destroyed, this, [weak] {
            if (auto live = weak.lock())
                live->share.release();
        });
        if (s->bytesAvailable())
            onReadable(c);
    }
}

int HttpServer::openConnections() const
{
    return policy_->open;
}

int HttpServer::heldDescriptors() const
{
    return policy_->held;
}

std::shared_ptr<void> HttpServer::holdDescriptors(int count)
{
    // Past the connection cap the next connection makes room, at its accept; only the ceiling
    // refuses a hold.
    const int ceiling = policy_->limits.maxDescriptors >= 0 ? policy_->limits.maxDescriptors : policy_->limits.maxConnections;
    if (ceiling >= 0 && policy_->open + policy_->held + count > ceiling)
        return nullptr;
    policy_->held += count;
    // The hold may outlive the server: it keeps the policy it counts in.
    return std::shared_ptr<void>(new int(count), [policy = policy_](int* n) {
        policy->held -= *n;
        delete n;
    });
}

HttpServer::Held HttpServer::held() const
{
    Held out;
    for (const std::weak_ptr<Connection>& w : connections_)
        if (auto c = w.lock(); c && c->socket) {
            out.read += c->buffer.size();
            out.unread += c->socket->bytesAvailable();
        }
    return out;
}

void HttpServer::onReadable(std::shared_ptr<Connection> c)
{
    QTcpSocket* s = c->socket;
    if (!s || c->busy)
        return;
    if (c->closed) {
        const qint64 dropped = s->readAll().size();
        if (c->lingerLeft > 0 && (c->lingerLeft -= dropped) <= 0)
            s->disconnectFromHost();
        return;
    }
    if (policy_->upgrade && c->buffer.isEmpty()) {
        switch (handOver(s)) {
        case Upgrade::HandedOver:
            c->timer->stop();
            c->closed = true;
            return;
        case Upgrade::HeadComing:
            beginRequest(*c);
            armTimer(*c);
            return;
        case Upgrade::None:
            break;
        }
    }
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
    const QString peer = s->peerAddress().toString();
    if (policy_->admits && !policy_->admits(peer)) {
        if (policy_->charge)
            policy_->charge(peer, kRefusalUsecs);
        return Upgrade::None;
    }
    disconnect(s, nullptr, this, nullptr);
    disconnect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    s->setReadBufferSize(0);
    policy_->upgrade(s);
    return Upgrade::HandedOver;
}

int raiseDescriptorLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return int(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
#else
    // Sockets are not files here; this is what one process comfortably keeps.
    return 8192;
#endif
}

} // namespace tallisk::http
