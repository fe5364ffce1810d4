#include "services/api/llm_http.h"

#include "services/api/llm_errors.h"

#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/network_error.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

namespace tallisk {

namespace {
constexpr qint64 kReadPieceBytes = 64 * 1024;
constexpr qint64 kReplyBufferBytes = 1024 * 1024;

bool isTransportFailure(QNetworkReply::NetworkError e)
{
    return (e > QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied) || e == QNetworkReply::ProtocolFailure;
}

NetworkFailure transportFailureOf(QNetworkReply::NetworkError e)
{
    if (e == QNetworkReply::NoError || e == QNetworkReply::ProtocolFailure)
        return NetworkFailure::reset;
    const NetworkFailure f = NetworkError::failureOf(e);
    return f == NetworkFailure::httpStatus ? NetworkFailure::other : f;
}
} // namespace

struct LlmStreamedBody::Impl {
    QPointer<QNetworkReply> reply;
    QString uri;
    int status = 0;
    LlmHeaders headers;
    std::optional<Completer<void>> waiter;
    std::shared_ptr<AbortSignal> abort;
    AbortListenerId abortListener = 0;
    bool aborted = false;
    QList<QMetaObject::Connection> connections;

    ~Impl() { release(); }

    void release()
    {
        for (const auto& c : connections)
            QObject::disconnect(c);
        connections.clear();
        if (abort && abortListener)
            abort->removeAbortListener(abortListener);
        abortListener = 0;
        if (reply) {
            if (!reply->isFinished())
                reply->abort();
            reply->deleteLater();
            reply = nullptr;
        }
    }

    void wake()
    {
        if (waiter)
            waiter->complete();
    }

    // Waits for any sign of the reply, at most ms (0: no limit); false when the time ran out.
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

    [[noreturn]] void throwFailure() const
    {
        if (aborted)
            throw NetworkError(NetworkFailure::cancelled, QStringLiteral("Operation aborted"), uri);
        const auto e = reply ? reply->error() : QNetworkReply::OperationCanceledError;
        throw NetworkError(transportFailureOf(e), reply ? reply->errorString() : QStringLiteral("connection closed"), uri);
    }

    bool headReady() const { return reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); }

    void takeHead()
    {
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        headers.clear();
        for (const auto& pair : reply->rawHeaderPairs())
            headers.append(pair);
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
        if (!d_->reply)
            co_return std::nullopt;
        // At most 64 KiB at a time: a reader that fell behind would otherwise take everything
        // buffered as one fresh allocation, large enough to be mapped anew and page-faulted in on
        // every read.
        if (const qint64 n = d_->reply->bytesAvailable(); n > 0)
            co_return d_->reply->read(std::min<qint64>(n, kReadPieceBytes));
        if (d_->reply->isFinished()) {
            if (d_->aborted || isTransportFailure(d_->reply->error()))
                d_->throwFailure();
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

Task<LlmStreamedBody::Bounded> LlmStreamedBody::readBounded(qsizetype maxBytes, int totalMs, int idleMs)
{
    Bounded out;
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
        if (!piece)
            co_return out;
        out.bytes += *piece;
        // What has come is taken in this turn: a reader that went back to the event loop for
        // every piece would fall behind a fast sender, and the network thread reads ahead of it.
        while (out.bytes.size() <= maxBytes && d_->reply && d_->reply->bytesAvailable() > 0)
            out.bytes += d_->reply->read(std::min<qint64>(d_->reply->bytesAvailable(), maxBytes + 1 - out.bytes.size()));
        if (out.bytes.size() > maxBytes) {
            out.bytes.truncate(maxBytes);
            out.end = Bounded::End::tooLong;
            break;
        }
    }
    close();
    co_return out;
}

void LlmStreamedBody::close()
{
    d_->release();
}

LlmHttpClient::LlmHttpClient() : net_(std::make_unique<QNetworkAccessManager>()) {}
LlmHttpClient::~LlmHttpClient() = default;

void LlmHttpClient::close()
{
    closed_ = true;
}

Task<std::unique_ptr<LlmStreamedBody>> LlmHttpClient::stream(LlmHttpRequest request)
{
    const QString uri = request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    if (closed_)
        throw NetworkError(NetworkFailure::other, QStringLiteral("the HTTP client is closed"), uri);
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [k, v] : request.headers)
        req.setRawHeader(k, v);
    auto impl = std::make_unique<LlmStreamedBody::Impl>();
    impl->uri = uri;
    impl->reply = request.method == "POST" ? net_->post(req, request.body) : net_->sendCustomRequest(req, request.method, request.body);
    impl->reply->setParent(nullptr);
    // Without a bound the network thread takes in whatever the server sends, however fast and
    // however much, before the reader has looked at any of it.
    impl->reply->setReadBufferSize(kReplyBufferBytes);
    LlmStreamedBody::Impl* d = impl.get();
    QNetworkReply* r = impl->reply;
    // Told again on the next turn, once the reply has handed its request to the network thread
    // (a later turn, in order): told before, the limit never reaches that thread, which then
    // reads on however much the server sends. The network thread takes it before the answer.
    QMetaObject::invokeMethod(r, [r] { r->setReadBufferSize(kReplyBufferBytes); }, Qt::QueuedConnection);
    impl->connections << QObject::connect(r, &QNetworkReply::readyRead, [d] { d->wake(); })
                      << QObject::connect(r, &QNetworkReply::metaDataChanged, [d] { d->wake(); })
                      << QObject::connect(r, &QNetworkReply::finished, [d] { d->wake(); });
    if (request.abort) {
        impl->abort = request.abort;
        auto onAbort = [d] {
            d->aborted = true;
            if (d->reply && !d->reply->isFinished())
                d->reply->abort();
            d->wake();
        };
        if (request.abort->isAborted())
            onAbort();
        else
            impl->abortListener = request.abort->addAbortListener(onAbort);
    }
    QElapsedTimer clock;
    clock.start();
    while (!impl->headReady()) {
        if (!impl->reply || impl->reply->isFinished() || impl->aborted)
            impl->throwFailure();
        int left = 0;
        if (request.timeoutMs > 0) {
            left = request.timeoutMs - int(clock.elapsed());
            if (left <= 0)
                throw NetworkError(NetworkFailure::timeout, QStringLiteral("timed out waiting for the response head"), uri);
        }
        co_await impl->wait(left);
    }
    impl->takeHead();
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
