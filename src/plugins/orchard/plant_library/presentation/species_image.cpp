/*
 * Turns an optional picture path into an asset key, decodes that asset on a worker pool and paints
 * it so that it fills a widget's box. Setting a path on the widget starts a detached fetch, which
 * looks in the shared cache, falls back to the placeholder, and then repaints and signals. Decoded
 * pictures, failures included, stay in one process-wide cache shared by the widgets and by direct
 * callers of the loader.
 */
#include "plugins/orchard/plant_library/presentation/species_image.h"

#include "platform/app_assets.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/image/image_decode.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QHash>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tallisk {

namespace {

// Decoded pictures by asset key; a null entry is a key that did not load.
QHash<QString, QImage>& speciesImageCache()
{
    static QHash<QString, QImage> cache;
    return cache;
}

Task<QImage> decodeAsset(QString key)
{
    auto& cache = speciesImageCache();
    // A null image found here counts as a hit as well, so an asset that failed once is not decoded
    // again.
    if (auto it = cache.constFind(key); it != cache.cend())
        co_return *it;
    const QString file = appAssetPath(key);
    auto decode = [file] {
        if (file.isEmpty())
            return QImage();
        return decodeAssetImage(file);
    };
    QImage image = co_await awaitFuture(QtConcurrent::run(blockingWorkPool(), std::move(decode)));
    speciesImageCache().insert(key, image);
    co_return image;
}

} // namespace

SpeciesImage::SpeciesImage(std::optional<QString> imagePath, QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setImagePath(std::move(imagePath));
}

bool SpeciesImage::hasImage(const std::optional<QString>& imagePath) { return !imagePath.value_or(QString()).trimmed().isEmpty(); }

QString SpeciesImage::resolveAssetKey(const std::optional<QString>& imagePath)
{
    QString path = imagePath.value_or(QString()).trimmed();
    if (path.isEmpty())
        return placeholderKey;
    if (path.startsWith(QLatin1String("cultivars/")))
        return QStringLiteral("assets/cultivars/") + path.mid(10).section(QLatin1Char('/'), -1);
    if (path.startsWith(QLatin1String("species/")))
        path = path.mid(8);
    // Just the last path segment is kept: "species/fruit/apple.webp" becomes
    // "assets/species/apple.webp".
    return QStringLiteral("assets/species/") + path.section(QLatin1Char('/'), -1);
}

Task<QImage> SpeciesImage::load(std::optional<QString> imagePath)
{
    const QString key = resolveAssetKey(imagePath);
    auto first = decodeAsset(key);
    QImage image = co_await std::move(first);
    // The placeholder is not tried a second time when it was itself the key that failed.
    if (image.isNull() && key != placeholderKey) {
        auto fallback = decodeAsset(placeholderKey);
        image = co_await std::move(fallback);
    }
    co_return image;
}

void SpeciesImage::paintCover(QPainter& p, const QRectF& box, const QImage& image)
{
    if (image.isNull()) {
        p.fillRect(box, QColor(0xEE, 0xEA, 0xE0));
        // A small crossed-out picture.
        const QRectF icon(box.center().x() - 9, box.center().y() - 9, 18, 18);
        const QColor ink(0x8A, 0x82, 0x75);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(icon.adjusted(2, 3, -2, -3), 2, 2);
        p.drawLine(icon.topLeft() + QPointF(2, 2), icon.bottomRight() - QPointF(2, 2));
        p.restore();
        return;
    }
    // Expanding keeps the aspect ratio and covers both sides: a 400×200 picture in a 100×100 box
    // becomes 200×100, centred, and the clip below cuts 50 from the left and from the right.
    const QSizeF scaled = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2, scaled.width(), scaled.height());
    p.save();
    p.setClipRect(box, Qt::IntersectClip);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image);
    p.restore();
}

void SpeciesImage::setImagePath(std::optional<QString> imagePath)
{
    // A first call with no path equals the initial path_, so loaded_ has to be tested too, or the
    // placeholder would not be fetched.
    if (loaded_ && path_ == imagePath)
        return;
    path_ = std::move(imagePath);
    loaded_ = false;
    spawnDetached(fetch(path_), "species image");
}

Task<void> SpeciesImage::fetch(std::optional<QString> path)
{
    co_await scope_.enter();
    auto loading = load(path);
    QImage image = co_await std::move(loading);
    // The path may have changed during the load; a late result for the old one must not replace
    // the newer picture.
    if (path != path_)
        co_return;
    image_ = std::move(image);
    loaded_ = true;
    update();
    Q_EMIT loaded();
}

void SpeciesImage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (!loaded_) {
        p.fillRect(rect(), QColor(0xF8, 0xF8, 0xF8));
        return;
    }
    paintCover(p, rect(), image_);
}

} // namespace tallisk
