#include "app/components/photo_cache.h"
#include "utils/image/image_decode.h"
#include "utils/image/raster_format.h"

#include "platform/backend/backend_storage.h"
#include "platform/standard_folders.h"
#include "utils/async/future.h"
#include "utils/image/image_cache_manager.h"
#include "utils/async/shared_task.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCache>
#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkDiskCache>
#include <QtNetwork/QNetworkReply>

#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <stdexcept>

namespace tallisk {

struct PhotoCache::Impl {
    QNetworkAccessManager* net = nullptr;
    QCache<QString, QImage> memory{int(memoryBudgetBytes / 1024)}; // cost in KiB
    // Loads of the same URL share one download.
    QHash<QString, SharedFuture<QImage>> inFlight;
    QUrl peerBase;
    DownloadLimits limits;
    // Raised at each change of account; a download of an earlier one keeps its image to itself.
    quint64 account = 0;

    SharedFuture<QImage> download(const QString& url, PhotoOrigin origin);
    Task<QImage> fetch(QString url, PhotoOrigin origin);
    Task<QByteArray> bytesOf(QUrl url, PhotoOrigin origin);
};

namespace {
// A null image when the bytes are no raster image. No place shows a photo wider than this box.
QImage decode(const QByteArray& bytes)
{
    return decodeRasterBytes(bytes, ImageBudget{QSize(2048, 2048)});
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

void PhotoCache::useAccount(const QString& userId)
{
    ++d_->account;
    d_->memory.clear();
    d_->inFlight.clear();
    TalliskImageCacheManager::useAccount(userId);
}

void PhotoCache::setPeerStorageBase(QUrl base)
{
    d_->peerBase = std::move(base);
}

bool PhotoCache::acceptsPeerUrl(const QString& url) const
{
    return isStorageObjectUrl(QUrl(url), d_->peerBase);
}

void PhotoCache::setDownloadLimits(DownloadLimits limits)
{
    d_->limits = limits;
}

Task<QImage> PhotoCache::load(QString url, PhotoOrigin origin)
{
    if (origin == PhotoOrigin::peer && !acceptsPeerUrl(url))
        throw std::runtime_error("a peer's photo is fetched only from the backend's storage");
    if (auto hit = cached(url))
        co_return *hit;
    const SharedFuture<QImage> download = d_->download(url, origin);
    co_return co_await download;
}

SharedFuture<QImage> PhotoCache::Impl::download(const QString& url, PhotoOrigin origin)
{
    if (auto it = inFlight.constFind(url); it != inFlight.cend())
        return *it;
    // The download serves every caller, so it runs outside the scope of the one that started it:
    // a caller that goes away stops waiting, and the photo still lands in the cache.
    AsyncContext::Installed unbound(nullptr);
    SharedFuture<QImage> started = shareTask(fetch(url, origin));
    if (!started.isCompleted())
        inFlight.insert(url, started);
    return started;
}

// The body of a photo's address, or empty when it failed, ran past the byte cap or the time limit.
Task<QByteArray> PhotoCache::Impl::bytesOf(QUrl url, PhotoOrigin origin)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        co_return QByteArray();
    QNetworkRequest request{url};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    // A peer's address stays on the storage host even when it redirects.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         origin == PhotoOrigin::peer ? QNetworkRequest::SameOriginRedirectPolicy : QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = TalliskImageCacheManager::instance().network().get(request);
    const qint64 cap = limits.maxBytes;
    auto overCap = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, overCap] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > cap) {
            *overCap = true;
            reply->abort();
        }
    });
    // Not only on progress, which is throttled: a burst that then stalls is seen as it arrives.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap, overCap] {
        if (reply->bytesAvailable() > cap) {
            *overCap = true;
            reply->abort();
        }
    });
    QTimer::singleShot(limits.timeoutMs, reply, [reply] { reply->abort(); });
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (*overCap || reply->error() != QNetworkReply::NoError || !(status == 0 || (status >= 200 && status < 300)))
        co_return QByteArray();
    co_return reply->read(cap);
}

Task<QImage> PhotoCache::Impl::fetch(QString url, PhotoOrigin origin)
{
    const quint64 account = this->account;
    QImage image;
    std::exception_ptr failure;
    try {
        const QByteArray bytes = co_await bytesOf(QUrl(url), origin);
        // Decoding a large photo takes long enough to stall the UI thread.
        if (!bytes.isEmpty())
            image = co_await awaitFuture(QtConcurrent::run(blockingWorkPool(), decode, bytes));
    } catch (...) {
        failure = std::current_exception();
    }
    if (account != this->account)
        throw std::runtime_error("the photo was asked for by an account that has left");
    inFlight.remove(url);
    if (failure)
        std::rethrow_exception(failure);
    if (image.isNull())
        throw std::runtime_error("photo could not be loaded: " + url.toStdString());
    memory.insert(url, new QImage(image), std::max<int>(1, int(image.sizeInBytes() / 1024)));
    co_return image;
}

} // namespace tallisk
