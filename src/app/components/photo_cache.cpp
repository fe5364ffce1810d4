#include "app/components/photo_cache.h"

#include "platform/standard_folders.h"
#include "utils/async/future.h"
#include "utils/image_cache_manager.h"
#include "utils/async/shared_task.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCache>
#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkDiskCache>
#include <QtNetwork/QNetworkReply>

#include <qcoro/qcoronetworkreply.h>

#include <stdexcept>

namespace tallisk {

struct PhotoCache::Impl {
    QNetworkAccessManager* net = nullptr;
    QCache<QString, QImage> memory{int(memoryBudgetBytes / 1024)}; // cost in KiB
    // Loads of the same URL share one download.
    QHash<QString, SharedFuture<QImage>> inFlight;

    SharedFuture<QImage> download(const QString& url);
    Task<QImage> fetch(QString url);
};

namespace {
// A null image when the bytes are no image.
QImage decode(const QByteArray& bytes)
{
    QImage image;
    image.loadFromData(bytes);
    return image;
}
} // namespace

PhotoCache& PhotoCache::instance()
{
    static PhotoCache* cache = new PhotoCache;
    return *cache;
}

PhotoCache::PhotoCache() : d_(std::make_unique<Impl>())
{
    // Downloads and their disk cache belong to the image cache manager, whose entry limit the
    // user sets; it may be replaced, so it is looked up for each download.
}

PhotoCache::~PhotoCache() = default;

std::optional<QImage> PhotoCache::cached(const QString& url) const
{
    if (const QImage* img = d_->memory.object(url))
        return *img;
    return std::nullopt;
}

void PhotoCache::clearMemory()
{
    d_->memory.clear();
}

Task<QImage> PhotoCache::load(QString url)
{
    if (auto hit = cached(url))
        co_return *hit;
    const SharedFuture<QImage> download = d_->download(url);
    co_return co_await download;
}

SharedFuture<QImage> PhotoCache::Impl::download(const QString& url)
{
    if (auto it = inFlight.constFind(url); it != inFlight.cend())
        return *it;
    // The download serves every caller, so it runs outside the scope of the one that started it:
    // a caller that goes away stops waiting, and the photo still lands in the cache.
    AsyncContext::Installed unbound(nullptr);
    SharedFuture<QImage> started = shareTask(fetch(url));
    if (!started.isCompleted())
        inFlight.insert(url, started);
    return started;
}

Task<QImage> PhotoCache::Impl::fetch(QString url)
{
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = TalliskImageCacheManager::instance().network().get(request);
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    QImage image;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && (status == 0 || (status >= 200 && status < 300))) {
        // Decoding a large photo takes long enough to stall the UI thread.
        image = co_await awaitFuture(QtConcurrent::run(decode, reply->readAll()));
    }
    inFlight.remove(url);
    if (image.isNull())
        throw std::runtime_error("photo could not be loaded: " + url.toStdString());
    memory.insert(url, new QImage(image), std::max<int>(1, int(image.sizeInBytes() / 1024)));
    co_return image;
}

} // namespace tallisk
