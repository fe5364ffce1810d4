#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

class QUrl;

namespace tallisk {

// Whether url names an object under the backend's storage address base (for example
// "https://host/storage/v1/object/"): same scheme, host and port, no user part, and a path below
// the base's that no "." or ".." segment leads out of. Peers name images by address, and only
// these are ever fetched for them.
bool isStorageObjectUrl(const QUrl& url, const QUrl& base);

struct BackendHttpRequest;
struct BackendHttpResponse;

struct StorageUploadOptions {
    QString contentType = QStringLiteral("application/octet-stream");
    QString cacheControl = QStringLiteral("3600");
    bool upsert = false;
};

// One storage bucket.
class BackendBucket {
public:
    using Sender = std::function<Task<BackendHttpResponse>(BackendHttpRequest)>;
    using Headers = std::function<QList<QPair<QByteArray, QByteArray>>()>;

    BackendBucket(QString baseUrl, QString bucket, Sender sender, Headers headers);

    // Returns the object path.
    Task<QString> upload(QString path, QByteArray bytes, StorageUploadOptions options = {});
    Task<QByteArray> download(QString path);
    // The removed objects as the service lists them.
    Task<Json> remove(QStringList paths);
    QString publicUrl(const QString& path) const;
    Task<QString> createSignedUrl(QString path, int expiresInSeconds);

private:
    QString objectUrl(const QString& prefix, const QString& path) const;

    QString baseUrl_;
    QString bucket_;
    Sender sender_;
    Headers headers_;
};

} // namespace tallisk
