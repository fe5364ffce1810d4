/*
 * Puts auth, REST queries, procedures, storage, edge functions and realtime on top of one network
 * manager and one HTTP sender. Queries and buckets don't get the client itself but two callbacks,
 * one that sends and one that builds the headers. Procedure and function calls fill in their own
 * request and turn a status outside 2xx into a BackendError. Session changes flow the other way,
 * by signal from auth to realtime.
 */
#include "platform/backend/backend_client.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_realtime.h"
#include "platform/backend/backend_storage.h"

#include <QtNetwork/QNetworkAccessManager>

namespace tallisk {

// Members are initialised in declaration order, so config_ already holds the moved-in value when
// auth_ and realtime_ read the URL and key from it.
BackendClient::BackendClient(BackendConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)), net_(new QNetworkAccessManager(this)), http_(new BackendHttp(net_)),
      auth_(new BackendAuth(http_, config_.url, config_.anonKey, this)), realtime_(new BackendRealtime(config_.url, config_.anonKey, this))
{
    // Runs on each auth event, a token refresh included, so realtime doesn't stay on an old token.
    // Without a session it gets an empty string.
    connect(auth_, &BackendAuth::authStateChanged, this, [this](AuthEvent, SignOutReason) {
        realtime_->setAccessToken(auth_->session() ? auth_->session()->accessToken : QString());
    });
}

BackendClient::~BackendClient()
{
    // First: it aborts the requests in flight while their network manager still exists.
    delete http_;
}

// The apikey header is the anon key in both cases; only the bearer changes, from the anon key to
// the user's access token while a session exists.
QList<QPair<QByteArray, QByteArray>> BackendClient::dataHeaders() const
{
    const QString bearer = auth_->session() ? auth_->session()->accessToken : config_.anonKey;
    return {{"apikey", config_.anonKey.toUtf8()}, {"Authorization", "Bearer " + bearer.toUtf8()}};
}

BackendQuery BackendClient::from(const QString& table)
{
    // Both callbacks capture this, so a query must not be used after its client is gone.
    return BackendQuery(config_.url, table, [this](BackendHttpRequest r) { return http_->send(std::move(r)); }, [this] { return dataHeaders(); });
}

BackendBucket BackendClient::storage(const QString& bucket)
{
    return BackendBucket(config_.url, bucket, [this](BackendHttpRequest r) { return http_->send(std::move(r)); }, [this] { return dataHeaders(); });
}

Task<Json> BackendClient::rpc(QString name, Json args)
{
    BackendHttpRequest req;
    req.method = "POST";
    req.url = QUrl(config_.url + QStringLiteral("/rest/v1/rpc/") + name);
    req.headers = dataHeaders();
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    req.body = toJsonBytes(args);
    BackendHttpResponse resp = co_await http_->send(std::move(req));
    // A body that isn't JSON becomes null here; on an error status its raw text then serves as the
    // message.
    Json j = tryParseJson(resp.body).value_or(Json());
    if (resp.status < 200 || resp.status >= 300)
        throw BackendError(BackendError::Kind::Rest, resp.status, QString::fromStdString(j.is_object() ? j.value("code", std::string()) : std::string()),
                           QString::fromStdString(j.is_object() ? j.value("message", std::string()) : resp.body.toStdString()), j);
    co_return j;
}

Task<FunctionResponse> BackendClient::invoke(QString name, Json body)
{
    BackendHttpRequest req;
    req.method = "POST";
    req.url = QUrl(config_.url + QStringLiteral("/functions/v1/") + name);
    req.headers = dataHeaders();
    // A null body, which is the default, sends neither content nor a Content-Type header.
    if (!body.is_null()) {
        req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        req.body = toJsonBytes(body);
    }
    BackendHttpResponse resp = co_await http_->send(std::move(req));
    FunctionResponse out;
    out.status = resp.status;
    out.body = tryParseJson(resp.body).value_or(Json(resp.body.toStdString()));
    if (resp.status < 200 || resp.status >= 300)
        throw BackendError(BackendError::Kind::Function, resp.status, QStringLiteral("http_error"),
                           QStringLiteral("Edge function returned a non-2xx status code"), out.body);
    co_return out;
}

} // namespace tallisk
