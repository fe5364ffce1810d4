/*
 * Builds and sends the HTTP requests for one bucket's objects, and tells whether an address lies
 * under the storage base. The request methods share one path: compose the address, ask headers_
 * for the headers, await sender_, and turn a status other than 200 into a thrown BackendError
 * through storageFailure(). publicUrl() only composes an address and sends nothing.
 */
#include "platform/backend/backend_storage.h"

#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"

#include <QtCore/QUrl>

namespace tallisk {

bool isStorageObjectUrl(const QUrl& url, const QUrl& base)
{
    // Without the host check, a base that has no host would match other addresses that have none.
    if (!url.isValid() || !base.isValid() || base.host().isEmpty())
        return false;
    const QString scheme = base.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return false;
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    if (url.scheme().compare(scheme, Qt::CaseInsensitive) != 0 || url.host().compare(base.host(), Qt::CaseInsensitive) != 0
        || url.port(defaultPort) != base.port(defaultPort) || !url.userInfo().isEmpty())
        return false;
    // The closing slash makes the match end at a whole segment: a base path of "/object" must not
    // accept "/objects/a".
    QString prefix = base.path(QUrl::FullyDecoded);
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    // Decoded before it is split, so an encoded dot or slash is judged by what it stands for:
    // "a%2F..%2Fb" gives the segments "a", ".." and "b" and is refused.
    const QString path = url.path(QUrl::FullyDecoded);
    // Equal sizes mean the address is the base itself and names no object.
    if (!path.startsWith(prefix) || path.size() == prefix.size())
        return false;
    for (const QStringView segment : QStringView(path).mid(prefix.size()).split(QLatin1Char('/')))
        if (segment == QLatin1String(".") || segment == QLatin1String("..") || segment.contains(QLatin1Char('\\')))
            return false;
    return true;
}

namespace {

// Turns a failed reply into a BackendError. A "statusCode" string in the body wins over the HTTP
// status: a 400 reply with "statusCode": "404" is reported as 404. When the body is not a JSON
// object or has no message, the raw body becomes the message and the code may be empty.
[[noreturn]] void storageFailure(const BackendHttpResponse& resp)
{
    Json j = tryParseJson(resp.body).value_or(Json());
    QString code = QString::fromStdString(j.is_object() ? j.value("error", std::string()) : std::string());
    QString msg = QString::fromStdString(j.is_object() ? j.value("message", std::string()) : std::string());
    int status = resp.status;
    if (j.is_object() && j.contains("statusCode") && j["statusCode"].is_string())
        status = QString::fromStdString(j["statusCode"].get<std::string>()).toInt();
    throw BackendError(BackendError::Kind::Storage, status, code, msg.isEmpty() ? QString::fromUtf8(resp.body) : msg, j);
}

} // namespace

BackendBucket::BackendBucket(QString baseUrl, QString bucket, Sender sender, Headers headers)
    : baseUrl_(std::move(baseUrl)), bucket_(std::move(bucket)), sender_(std::move(sender)), headers_(std::move(headers))
{
}

// prefix goes in as it is and must bring its own closing slash. The bucket is encoded whole, while
// slashes in path stay separators: bucket "my files" and path "a b/c.png" end in
// "my%20files/a%20b/c.png".
QString BackendBucket::objectUrl(const QString& prefix, const QString& path) const
{
    return baseUrl_ + QStringLiteral("/storage/v1/object/") + prefix + QString::fromLatin1(QUrl::toPercentEncoding(bucket_)) + QLatin1Char('/')
        + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

// The parameters are taken by value because the coroutine still uses them after suspending; path
// is returned once the reply is in.
Task<QString> BackendBucket::upload(QString path, QByteArray bytes, StorageUploadOptions options)
{
    BackendHttpRequest req;
    req.method = "POST";
    req.url = QUrl(objectUrl({}, path));
    // Asked anew for each request, so the request carries the headers that are current now.
    req.headers = headers_();
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray(options.contentType.toUtf8())));
    req.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=" + options.cacheControl.toUtf8())));
    req.headers.append(qMakePair(QByteArray("x-upsert"), QByteArray(options.upsert ? "true" : "false")));
    req.body = std::move(bytes);
    BackendHttpResponse resp = co_await sender_(std::move(req));
    if (resp.status != 200)
        storageFailure(resp);
    co_return path;
}

Task<QByteArray> BackendBucket::download(QString path)
{
    BackendHttpRequest req;
    req.method = "GET";
    req.url = QUrl(objectUrl(QStringLiteral("authenticated/"), path));
    req.headers = headers_();
    BackendHttpResponse resp = co_await sender_(std::move(req));
    if (resp.status != 200)
        storageFailure(resp);
    co_return resp.body;
}

Task<Json> BackendBucket::remove(QStringList paths)
{
    BackendHttpRequest req;
    req.method = "DELETE";
    req.url = QUrl(baseUrl_ + QStringLiteral("/storage/v1/object/") + QString::fromLatin1(QUrl::toPercentEncoding(bucket_)));
    req.headers = headers_();
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    // The paths travel in the body, so one request covers the whole list and the address names
    // only the bucket.
    req.body = toJsonBytes(Json{{"prefixes", paths}});
    BackendHttpResponse resp = co_await sender_(std::move(req));
    if (resp.status != 200)
        storageFailure(resp);
    // The status has already confirmed success, so a body that is not JSON counts as an empty list
    // rather than a failure.
    co_return tryParseJson(resp.body).value_or(Json::array());
}

QString BackendBucket::publicUrl(const QString& path) const
{
    return objectUrl(QStringLiteral("public/"), path);
}

Task<QString> BackendBucket::createSignedUrl(QString path, int expiresInSeconds)
{
    BackendHttpRequest req;
    req.method = "POST";
    req.url = QUrl(objectUrl(QStringLiteral("sign/"), path));
    req.headers = headers_();
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    req.body = toJsonBytes(Json{{"expiresIn", expiresInSeconds}});
    BackendHttpResponse resp = co_await sender_(std::move(req));
    if (resp.status != 200)
        storageFailure(resp);
    // The service answers with an address relative to "/storage/v1":
    // "/object/sign/b/a.png?token=x" needs the base and that part put in front.
    Json j = tryParseJson(resp.body).value_or(Json::object());
    co_return baseUrl_ + QStringLiteral("/storage/v1") + QString::fromStdString(j.value("signedURL", std::string()));
}

} // namespace tallisk
