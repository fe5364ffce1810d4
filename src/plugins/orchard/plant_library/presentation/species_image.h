#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <optional>

class QPainter;

namespace tallisk {

// The shipped picture of a species or cultivar, covering its box; the placeholder asset when
// the picture does not load, and a grey box with a crossed-out picture when neither does.
class SpeciesImage : public QWidget {
    Q_OBJECT
public:
    static inline const QString placeholderKey = QStringLiteral("assets/species/_missing.webp");

    explicit SpeciesImage(std::optional<QString> imagePath, QWidget* parent = nullptr);

    // Whether a path names a picture at all; callers show the plant's emoji otherwise.
    static bool hasImage(const std::optional<QString>& imagePath);
    // "cultivars/apple/fuji.webp" → "assets/cultivars/fuji.webp"; anything else is a species picture.
    static QString resolveAssetKey(const std::optional<QString>& imagePath);
    // The asset, else the placeholder, decoded on a worker once per process; a null image
    // when neither loads.
    static Task<QImage> load(std::optional<QString> imagePath);
    // Draws image scaled to cover box, or the fallback box for a null image.
    static void paintCover(QPainter& p, const QRectF& box, const QImage& image);

    void setImagePath(std::optional<QString> imagePath);
    bool isLoaded() const { return loaded_; }
    const QImage& image() const { return image_; }

Q_SIGNALS:
    void loaded();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Task<void> fetch(std::optional<QString> path);

    std::optional<QString> path_;
    QImage image_;
    bool loaded_ = false;
    TaskScope scope_; // last: destroyed first
};

} // namespace tallisk
