#pragma once

#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtGui/QImage>

#include <memory>

class QNetworkAccessManager;

namespace tallisk {

// Process-wide cache of remote photos: decoded images in memory (least recently used first
// out) and the downloaded bytes in a disk cache, so a photo is fetched once.
class PhotoCache : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 memoryBudgetBytes = 64ll * 1024 * 1024;
    static constexpr qint64 diskBudgetBytes = 200ll * 1024 * 1024;

    static PhotoCache& instance();
    // Throws std::runtime_error when the photo cannot be downloaded or decoded.
    Task<QImage> load(QString url);
    std::optional<QImage> cached(const QString& url) const;
    void clearMemory();

private:
    PhotoCache();
    ~PhotoCache() override;
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace tallisk
