#include "services/api/llm_http.h"

#include "services/api/llm_errors.h"
#include "services/api/llm_http_wire.h"

#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/network_error.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>

#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>

namespace tallisk {

namespace {
// What one next() hands out at most: a reader that fell behind would otherwise take everything
// buffered as one fresh allocation.
constexpr qsizetype kReadPieceBytes = 64 * 1024;
// The socket stops reading from the connection once it holds this much, and the decoded body
// waiting for its reader is held to the same: a server that sends faster than the reader takes
// fills the connection, not this process.
constexpr qint64 kSocketBufferBytes = 1024 * 1024;
constexpr qsizetype kBodyBufferBytes = 1024 * 1024;

// Where the application's proxy settings send a connection to url. A socket tunnels through an
// HTTP proxy (CONNECT) or SOCKS 5; a caching-only proxy cannot carry it, so the next one is taken.
QNetworkProxy proxyFor(const QUrl& url)
{
    for (const QNetworkProxy& p : QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url))) {
        switch (p.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy:
            return p;
        default:
            break;
        }
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

bool isSafeHeaderPart(QByteArrayView s)
{
    return !s.contains('\r') && !s.contains('\n') && !s.contains('\0');
}

QByteArray requestBytes(const LlmHttpRequest& request, const QString& uri)
{
    const QUrl& url = request.url;
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    QByteArray out = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool userAgent = false;
    for (const auto& [name, value] : request.headers) {
        if (name.isEmpty() || !isSafeHeaderPart(name) || name.contains(':') || !isSafeHeaderPart(value))
            throw NetworkError(NetworkFailure::other, QStringLiteral("a request header holds a line break"), uri);
        // The framing and the connection are this client's to say.
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
            continue;
        userAgent = userAgent || lower == "user-agent";
        out += name + ": " + value + "\r\n";
    }
    if (!userAgent)
        out += "User-Agent: Mozilla/5.0\r\n";
    if (request.method != "GET" || !request.body.isEmpty())
        out += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + request.body;
}
} // namespace

struct LlmStreamedBody::Impl {
    QPointer<QSslSocket> socket;
    QString uri;
    bool https = false;
    std::optional<LlmHttpWireReader> wire;
    QByteArray inbox; // bytes read from the socket that the wire reader has not taken yet
    qsizetype inboxAt = 0;
    QByteArray body; // decoded body bytes waiting for the reader
    qsizetype bodyAt = 0;
    int status = 0;
    LlmHeaders headers;
    bool connected = false;
    bool peerClosed = false;
    std::optional<NetworkError> failure;
    std::optional<Completer<void>> waiter;
    std::shared_ptr<AbortSignal> abort;
    AbortListenerId abortListener = 0;
    bool aborted = false;

    ~Impl() { release(); }

    void release()
    {
        if (abort && abortListener)
            abort->removeAbortListener(abortListener);
        abortListener = 0;
        if (socket) {
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            socket->deleteLater();
            socket = nullptr;
        }
        inbox.clear();
        inboxAt = 0;
    }

    void wake()
    {
        if (waiter)
            waiter->complete();
    }

    // Waits for any sign of the connection, at most ms (0: no limit); false when the time ran out.
    Task<bool> wait(int ms)
    {
        Completer<void> c;
        waiter = c;
        auto timedOut = std::make_shared<bool>(false);
        std::shared_ptr<void> timer;
        if (ms > 0)
            timer = detail::startTimer(ms, [c, timedOut]() mutable {
                *timedOut = true;
                c.complete();
            });
        co_await c.future();
        waiter.reset();
        co_return !*timedOut;
    }

    void failWith(NetworkFailure f, const QString& message)
    {
        if (!failure)
            failure.emplace(f, message, uri);
    }

    qsizetype bodyHeld() const { return body.size() - bodyAt; }

    // Moves what the socket holds through the wire reader while the reader has room for it.
    void pump()
    {
        if (!wire || failure)
            return;
        while (!wire->done()) {
            if (inboxAt == inbox.size()) {
                inbox.clear();
                inboxAt = 0;
                if (!socket || socket->bytesAvailable() <= 0)
                    break;
                inbox = socket->read(kReadPieceBytes);
                if (inbox.isEmpty())
                    break;
            }
            if (bodyAt > 0 && bodyAt * 2 >= body.size()) {
                body.remove(0, bodyAt);
                bodyAt = 0;
            }
            const qsizetype taken = wire->feed(QByteArrayView(inbox).sliced(inboxAt), body, bodyAt + kBodyBufferBytes);
            inboxAt += taken;
            if (taken == 0)
                break; // the body buffer is full: the socket keeps the rest, then the connection
        }
        if (!wire->done() && peerClosed && inboxAt == inbox.size() && (!socket || socket->bytesAvailable() <= 0))
            wire->endOfInput();
        if (wire->failed())
            failWith(NetworkFailure::reset, wire->failure());
    }

    void onSocketError(QAbstractSocket::SocketError e)
    {
        if (e == QAbstractSocket::RemoteHostClosedError) {
            peerClosed = true;
        } else if (!(wire && wire->done())) {
            peerClosed = true;
            failWith(NetworkError::failureOf(e), socket ? socket->errorString() : QStringLiteral("connection failed"));
        }
        pump();
        wake();
    }

    [[noreturn]] void throwFailure() const
    {
        if (aborted)
            throw NetworkError(NetworkFailure::cancelled, QStringLiteral("Operation aborted"), uri);
        if (failure)
            throw *failure;
        throw NetworkError(NetworkFailure::reset, QStringLiteral("connection closed"), uri);
    }
};

LlmStreamedBody::LlmStreamedBody(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
LlmStreamedBody::~LlmStreamedBody() = default;

int LlmStreamedBody::status() const
{
    return d_->status;
}

const LlmHeaders& LlmStreamedBody::headers() const
{
    return d_->headers;
}

Task<std::optional<QByteArray>> LlmStreamedBody::next(int waitMs, bool* timedOut)
{
    if (timedOut)
        *timedOut = false;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (d_->aborted)
            d_->throwFailure();
        d_->pump();
        if (const qsizetype n = std::min(d_->bodyHeld(), kReadPieceBytes); n > 0) {
            QByteArray piece = d_->bodyAt == 0 && n == d_->body.size() ? std::exchange(d_->body, {}) : d_->body.mid(d_->bodyAt, n);
            d_->bodyAt = d_->body.isEmpty() ? 0 : d_->bodyAt + n;
            // Room was made: what the socket held back moves on.
            d_->pump();
            co_return piece;
        }
        if (d_->failure)
            d_->throwFailure();
        if (!d_->wire || d_->wire->done() || !d_->socket) {
            d_->release();
            co_return std::nullopt;
        }
        int left = 0;
        if (waitMs > 0) {
            left = waitMs - int(clock.elapsed());
            if (left <= 0) {
                if (timedOut)
                    *timedOut = true;
                co_return std::nullopt;
            }
        }
        co_await d_->wait(left);
    }
}

namespace {

// The pieces of a body as one buffer of at most maxBytes. A large body is joined on a worker:
// copying 16 MB costs the loop more than a frame on a busy machine.
Task<QByteArray> joinPieces(QList<QByteArray> pieces, qsizetype total, qsizetype maxBytes)
{
    auto join = [maxBytes, total](QList<QByteArray> parts) {
        QByteArray bytes;
        bytes.reserve(std::min(total, maxBytes));
        for (const QByteArray& p : parts) {
            if (bytes.size() >= maxBytes)
                break;
            bytes.append(QByteArrayView(p).first(std::min(p.size(), maxBytes - bytes.size())));
        }
        return bytes;
    };
    if (total < 1024 * 1024)
        co_return join(std::move(pieces));
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    Task<QByteArray> joining = onWorker<QByteArray>([join, parts = std::move(pieces)]() mutable { return join(std::move(parts)); });
    co_return co_await std::move(joining);
}

} // namespace

Task<LlmStreamedBody::Bounded> LlmStreamedBody::readBounded(qsizetype maxBytes, int totalMs, int idleMs)
{
    Bounded out;
    // Kept as the pieces came and joined once: a buffer grown piece by piece is copied each time
    // it outgrows itself, and near the cap the copies cost more than the body.
    QList<QByteArray> pieces;
    qsizetype total = 0;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        int wait = idleMs;
        if (totalMs > 0) {
            const int left = totalMs - int(clock.elapsed());
            if (left <= 0) {
                out.end = Bounded::End::tooSlow;
                break;
            }
            wait = wait > 0 ? std::min(wait, left) : left;
        }
        bool timedOut = false;
        auto piece = co_await next(wait, &timedOut);
        if (timedOut) {
            out.end = Bounded::End::tooSlow;
            break;
        }
        if (!piece) {
            Task<QByteArray> joined = joinPieces(std::move(pieces), total, maxBytes);
            out.bytes = co_await std::move(joined);
            co_return out;
        }
        total += piece->size();
        pieces.append(std::move(*piece));
        if (total > maxBytes) {
            out.end = Bounded::End::tooLong;
            break;
        }
    }
    close();
    Task<QByteArray> joined = joinPieces(std::move(pieces), total, maxBytes);
    out.bytes = co_await std::move(joined);
    co_return out;
}

void LlmStreamedBody::close()
{
    d_->release();
    d_->body.clear();
    d_->bodyAt = 0;
}

void LlmHttpClient::close()
{
    closed_ = true;
}

Task<std::unique_ptr<LlmStreamedBody>> LlmHttpClient::stream(LlmHttpRequest request)
{
    const QString uri = request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    if (closed_)
        throw NetworkError(NetworkFailure::other, QStringLiteral("the HTTP client is closed"), uri);
    const QString scheme = request.url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || request.url.host().isEmpty())
        throw NetworkError(NetworkFailure::other, QStringLiteral("not an http or https address"), uri);
    const QByteArray wireRequest = requestBytes(request, uri);

    auto impl = std::make_unique<LlmStreamedBody::Impl>();
    LlmStreamedBody::Impl* d = impl.get();
    d->uri = uri;
    d->https = scheme == QLatin1String("https");
    d->wire.emplace(request.method == "HEAD");
    d->socket = new QSslSocket;
    QSslSocket* s = d->socket;
    s->setReadBufferSize(kSocketBufferBytes);
    s->setProxy(proxyFor(request.url));
    QObject::connect(s, &QAbstractSocket::connected, [d] {
        if (!d->https) {
            d->connected = true;
            d->wake();
        }
    });
    QObject::connect(s, &QSslSocket::encrypted, [d] {
        d->connected = true;
        d->wake();
    });
    QObject::connect(s, &QIODevice::readyRead, [d] {
        d->pump();
        d->wake();
    });
    QObject::connect(s, &QAbstractSocket::disconnected, [d] {
        d->peerClosed = true;
        d->pump();
        d->wake();
    });
    QObject::connect(s, &QAbstractSocket::errorOccurred, [d](QAbstractSocket::SocketError e) { d->onSocketError(e); });
    if (request.abort) {
        d->abort = request.abort;
        auto onAbort = [d] {
            d->aborted = true;
            if (d->socket)
                d->socket->abort();
            d->wake();
        };
        if (request.abort->isAborted())
            d->aborted = true;
        else
            d->abortListener = request.abort->addAbortListener(onAbort);
    }
    if (d->aborted)
        d->throwFailure();

    const quint16 port = quint16(request.url.port(d->https ? 443 : 80));
    if (d->https) {
        // Plain HTTP/1.1 inside TLS, verified against the system's CA store; the host name goes out
        // as SNI and is what the certificate must name.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
        s->setSslConfiguration(tls);
        s->connectToHostEncrypted(request.url.host(), port);
    } else {
        s->connectToHost(request.url.host(), port);
    }

    QElapsedTimer clock;
    clock.start();
    bool sent = false;
    while (!d->wire->headDone()) {
        if (d->aborted || d->failure)
            d->throwFailure();
        if (d->peerClosed) {
            d->pump();
            if (!d->wire->headDone())
                d->throwFailure();
            break;
        }
        if (d->connected && !sent) {
            d->socket->write(wireRequest);
            sent = true;
        }
        int left = 0;
        if (request.timeoutMs > 0) {
            left = request.timeoutMs - int(clock.elapsed());
            if (left <= 0)
                throw NetworkError(NetworkFailure::timeout, QStringLiteral("timed out waiting for the response head"), uri);
        }
        co_await d->wait(left);
        d->pump();
    }
    if (d->failure && !d->wire->headDone())
        d->throwFailure();
    d->status = d->wire->status();
    d->headers = d->wire->headers();
    co_return std::make_unique<LlmStreamedBody>(std::move(impl));
}

Task<LlmHttpResponse> LlmHttpClient::post(LlmHttpRequest request)
{
    if (request.timeoutMs <= 0)
        request.timeoutMs = request.limitMs;
    const int limit = request.timeoutMs;
    const int idleMs = request.idleMs;
    const QString uri = request.url.toString(QUrl::RemoveUserInfo);
    QElapsedTimer clock;
    clock.start();
    auto body = co_await stream(request);
    LlmHttpResponse out;
    out.status = body->status();
    out.headers = body->headers();
    int left = 0;
    if (limit > 0) {
        left = limit - int(clock.elapsed());
        if (left <= 0)
            throw NetworkError(NetworkFailure::timeout, QStringLiteral("timed out waiting for the response"), uri);
    }
    const bool ok = out.status >= 200 && out.status <= 299;
    // An error body is only read for its message: a slow or endless one is cut, not waited for.
    const int errorLimit = idleMs > 0 && (left == 0 || idleMs < left) ? idleMs : left;
    LlmStreamedBody::Bounded read = co_await body->readBounded(ok ? kLlmOneShotBodyBytes : kLlmErrorBodyBytes, ok ? left : errorLimit, idleMs);
    if (ok && read.end == LlmStreamedBody::Bounded::End::tooSlow)
        throw NetworkError(NetworkFailure::timeout, QStringLiteral("timed out waiting for the response"), uri);
    if (ok && read.end == LlmStreamedBody::Bounded::End::tooLong)
        throw LlmReplyTooLargeException(false, kLlmOneShotBodyBytes);
    out.body = std::move(read.bytes);
    co_return out;
}

} // namespace tallisk
