#include "platform/backend/backend_http.h"

#include "platform/backend/backend_error.h"
#include "utils/async/completer.h"
#include "utils/async/abort_signal.h"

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

namespace {
// Failures of the connection itself, as opposed to the errors Qt derives from an HTTP status.
bool isTransportFailure(QNetworkReply::NetworkError e)
{
    return (e > QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied) || e == QNetworkReply::ProtocolFailure;
}
} // namespace

Task<BackendHttpResponse> BackendHttp::transport(BackendHttpRequest request)
{
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [k, v] : request.headers)
        req.setRawHeader(k, v);
    QNetworkReply* reply = net_->sendCustomRequest(req, request.method, request.body);
    Completer<void> done;
    QObject::connect(reply, &QNetworkReply::finished, reply, [done]() mutable { done.complete(); });
    AbortListenerId abortListener = 0;
    if (request.abortSignal) {
        QPointer<QNetworkReply> target(reply);
        auto abortReply = [target] {
            if (target)
                target->abort();
        };
        if (request.abortSignal->isAborted())
            abortReply();
        else
            abortListener = request.abortSignal->addAbortListener(abortReply);
    }
    co_await done.future();
    if (abortListener)
        request.abortSignal->removeAbortListener(abortListener);
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || isTransportFailure(reply->error()))
        throw BackendError(BackendError::Kind::Network, 0, QStringLiteral("network"), reply->errorString());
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
        throw BackendError(BackendError::Kind::Network, 0, QStringLiteral("network"),
                           QStringLiteral("the connection closed before the whole response arrived"));
    co_return out;
}

} // namespace tallisk
