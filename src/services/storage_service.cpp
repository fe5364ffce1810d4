/*
 * Uploads JPEG bytes under a random name and deletes single objects. uploadBytes loops over its
 * attempts, asks isRetryable whether a failure deserves another one, and pauses through the
 * injected sleep_ in between.
 */
#include "services/storage_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_storage.h"
#include "utils/async/timeout.h"

#include <QtCore/QUuid>

namespace tallisk {

namespace {
// Waits after the first and the second failed attempt.
constexpr int kWaitsMs[] = {500, 1500};
} // namespace

// An empty sleep falls back to sleepFor. The client is kept as a plain pointer and must outlive
// the service and its running uploads.
StorageService::StorageService(BackendClient* client, Sleep sleep) : client_(client), sleep_(std::move(sleep))
{
    if (!sleep_)
        sleep_ = [](int ms) { return sleepFor(ms); };
}

bool StorageService::isRetryable(const std::exception& error)
{
    if (const auto* e = dynamic_cast<const BackendError*>(&error)) {
        // An answer of the storage itself is never retried.
        if (e->kind == BackendError::Kind::Storage)
            return false;
        if (e->kind == BackendError::Kind::Network)
            return true;
    }
    // Other kinds of BackendError fall through to here too, so one whose text contains "Read
    // failed" is still retried.
    if (dynamic_cast<const TimeoutError*>(&error))
        return true;
    const QString text = QString::fromUtf8(error.what());
    return text.contains(QLatin1String("Connection closed")) || text.contains(QLatin1String("Read failed")) || text.contains(QLatin1String("Connection reset"));
}

Task<UploadedPhoto> StorageService::uploadBytes(QByteArray jpeg, QString folder)
{
    BackendBucket bucket = client_->storage(QString::fromLatin1(kBucket));
    for (int attempt = 0;; ++attempt) {
        // A fresh name per attempt, so a retry never meets a half-written object.
        const QString name = folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".jpg");
        // Set in the handler and used after it, because C++ allows no co_await inside a catch
        // block.
        int wait = 0;
        try {
            StorageUploadOptions options;
            options.contentType = QStringLiteral("image/jpeg");
            options.cacheControl = QStringLiteral("3600");
            co_await bucket.upload(name, jpeg, options);
            co_return UploadedPhoto{name, bucket.publicUrl(name)};
        } catch (const std::exception& e) {
            // attempt counts from 0: failures at 0 and 1 wait 500 and 1500 ms, and a failure at 2
            // is rethrown before kWaitsMs could be read past its end.
            if (attempt >= 2 || !isRetryable(e))
                throw;
            wait = kWaitsMs[attempt];
        }
        co_await sleep_(wait);
    }
}

Task<void> StorageService::remove(QString storagePath)
{
    QStringList paths;
    paths << storagePath;
    co_await client_->storage(QString::fromLatin1(kBucket)).remove(paths);
}

} // namespace tallisk
