#include "platform/backend/backend_http.h"

#include "platform/backend/backend_error.h"
#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/time.h"

#include <QtCore/QPointer>

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>


namespace tallisk {

BackendHttp::BackendHttp(QNetworkAccessManager* net) : net_(net) {}

void BackendHttp::addInterceptor(Interceptor interceptor)
{
    interceptors_.append(std::move(interceptor));
}

Task<BackendHttpResponse> BackendHttp::send(BackendHttpRequest request)
{
    // The last interceptor added is the outermost.
    Send chain = [this](BackendHttpRequest r) { return transport(std::move(r)); };
    for (const Interceptor& i : interceptors_)
        chain = [i, next = chain](BackendHttpRequest r) { return i(std::move(r), next); };
    co_return co_await chain(std::move(request));
}

BackendClockOffset BackendHttp::clockOffsetAgainst(const Clock& clock) const
{
    return serverClock_.shifted(bootClockMs() - clock.nowUtc().toMSecsSinceEpoch());
}

void BackendHttp::learnStamp(qint64 sentBootMs, qint64 answeredBootMs, const QDateTime& stamp)
{
    serverClock_.learnMs(sentBootMs, answeredBootMs, stamp.toMSecsSinceEpoch());
}

void BackendHttp::adoptEarlierOffset(const BackendClockOffset& boot)
{
    if (!serverClock_.isKnown())
        serverClock_ = boot;
}

namespace {
// Failures of the connection itself, as opposed to the errors Qt derives from an HTTP status.
bool isTransportFailure(QNetworkReply::NetworkError e)
{
    return (e > QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied) || e == QNetworkReply::ProtocolFailure;
}

// A reply without a status never got an answer; its failure is what Qt reported, or a reset
// when Qt saw no error at all.
NetworkFailure transportFailureOf(QNetworkReply::NetworkError e)
{
    if (e == QNetworkReply::NoError || e == QNetworkReply::ProtocolFailure)
        return NetworkFailure::reset;
    const NetworkFailure f = NetworkError::failureOf(e);
    return f == NetworkFailure::httpStatus ? NetworkFailure::other : f;
}
} // namespace

Task<BackendHttpResponse> BackendHttp::transport(BackendHttpRequest request)
{
    co_await scope_.enter();
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [k, v] : request.headers)
        req.setRawHeader(k, v);
    // The reply stays the manager's child: Qt's HTTP thread still posts to a dropped reply, and
    // the reply reaches into its manager when it handles that, so it must never outlive it. The
    // client's destructor aborts this scope before the manager goes, which finishes every reply
    // still in flight.
    const qint64 sentMs = bootClockMs();
    QPointer<QNetworkReply> reply = net_->sendCustomRequest(req, request.method, request.body);
    const QString uri = request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    auto abortReply = [reply] {
        if (reply)
            reply->abort();
    };
    AbortSignal own = scope_.signal();
    const AbortListenerId ownListener = own.addAbortListener(abortReply);
    AbortListenerId abortListener = 0;
    if (request.abortSignal) {
        if (request.abortSignal->isAborted())
            abortReply();
        else
            abortListener = request.abortSignal->addAbortListener(abortReply);
    }
    struct Cleanup {
        const BackendHttpRequest& request;
        AbortListenerId listener;
        AbortSignal& own;
        AbortListenerId ownListener;
        QPointer<QNetworkReply> reply;
        // Also when the awaiting coroutine unwinds because its owner went away.
        ~Cleanup()
        {
            own.removeAbortListener(ownListener);
            if (listener)
                request.abortSignal->removeAbortListener(listener);
            if (reply) {
                if (!reply->isFinished())
                    reply->abort();
                reply->deleteLater();
            }
        }
    } cleanup{request, abortListener, own, ownListener, reply};
    auto overCap = std::make_shared<bool>(false);
    if (const qint64 cap = request.maxBodyBytes; cap > 0) {
        auto refuse = [reply, overCap] {
            *overCap = true;
            if (reply)
                reply->abort();
        };
        QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, reply.data(), [reply, cap, refuse] {
            if (reply && reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > cap)
                refuse();
        });
        // Progress signals are throttled, so what has arrived is also looked at as it arrives: a
        // burst that stops short of its end would otherwise pass unseen until the time-out.
        QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(), [reply, cap, refuse] {
            if (reply && reply->bytesAvailable() > cap)
                refuse();
        });
    }
    if (!reply->isFinished()) {
        // Resumes when the reply finishes, and also when its manager takes it along unfinished.
        Completer<void> settled;
        QObject::connect(reply.data(), &QNetworkReply::finished, [settled]() mutable { settled.complete(); });
        QObject::connect(reply.data(), &QObject::destroyed, [settled]() mutable { settled.complete(); });
        co_await settled.future();
    }
    if (!reply)
        throw BackendError(NetworkFailure::cancelled, QStringLiteral("the request was dropped with its network stack"), uri);
    if (*overCap)
        throw BackendBodyTooLarge(request.maxBodyBytes, uri);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || isTransportFailure(reply->error()))
        throw BackendError(transportFailureOf(reply->error()), reply->errorString(), uri);
    // The backend read its clock while the request was on its way.
    if (const std::optional<QDateTime> date = parseHttpDate(reply->rawHeader("Date")))
        serverClock_.learnMs(sentMs, bootClockMs(), date->toMSecsSinceEpoch(), 1000);
    BackendHttpResponse out;
    out.status = status.toInt();
    for (const auto& pair : reply->rawHeaderPairs())
        out.headers.append(pair);
    out.body = reply->readAll();
    // A connection that closed early can still end as a success; a short body is a failure, not
    // a smaller file or an empty JSON value. (A compressed body declares its compressed size.)
    const QByteArray declared = reply->rawHeader("Content-Length");
    bool known = false;
    const qint64 length = declared.toLongLong(&known);
    if (known && request.method != "HEAD" && reply->rawHeader("Content-Encoding").isEmpty() && out.body.size() < length)
        throw BackendError(NetworkFailure::reset, QStringLiteral("the connection closed before the whole response arrived"), uri);
    co_return out;
}

} // namespace tallisk
