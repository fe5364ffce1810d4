#include "app/components/photo_cache.h"

#include "platform/standard_folders.h"
#include "utils/async/completer.h"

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
    QHash<QString, SharedFuture<std::shared_ptr<QImage>>> inFlight;
};

PhotoCache& PhotoCache::instance()
{
    static PhotoCache* cache = new PhotoCache;
    return *cache;
}

PhotoCache::PhotoCache() : d_(std::make_unique<Impl>())
{
    d_->net = new QNetworkAccessManager(this);
    auto* disk = new QNetworkDiskCache(this);
    disk->setCacheDirectory(QDir(StandardFolders::temporary()).filePath(QStringLiteral("photo_cache")));
    disk->setMaximumCacheSize(diskBudgetBytes);
    d_->net->setCache(disk);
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
    if (auto it = d_->inFlight.find(url); it != d_->inFlight.end()) {
        SharedFuture<std::shared_ptr<QImage>> shared = *it;
        const std::shared_ptr<QImage> img = co_await shared;
        if (!img)
            throw std::runtime_error("photo could not be loaded");
        co_return *img;
    }
    Completer<std::shared_ptr<QImage>> done;
    d_->inFlight.insert(url, done.future());
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = d_->net->get(request);
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    d_->inFlight.remove(url);
    std::shared_ptr<QImage> image;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && (status == 0 || (status >= 200 && status < 300))) {
        QImage decoded;
        if (decoded.loadFromData(reply->readAll()))
            image = std::make_shared<QImage>(std::move(decoded));
    }
    done.complete(image);
    if (!image)
        throw std::runtime_error("photo could not be loaded: " + url.toStdString());
    d_->memory.insert(url, new QImage(*image), std::max<int>(1, int(image->sizeInBytes() / 1024)));
    co_return *image;
}

} // namespace tallisk
