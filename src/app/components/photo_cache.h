#pragma once

#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtGui/QImage>

#include <memory>

class QNetworkAccessManager;

namespace tallisk {

// Cache of remote photos of the account signed in: decoded images in memory (least recently used
// first out) and the downloaded bytes in the account's disk cache, so a photo is fetched once.
// Who named the address: the user's own records, or another user (a friend's avatar), whose
// addresses are fetched only from the backend's storage.
enum class PhotoOrigin { own, peer };

class PhotoCache : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 memoryBudgetBytes = 64ll * 1024 * 1024;
    static constexpr qint64 diskBudgetBytes = 200ll * 1024 * 1024;

    // Every download stops at these: no photo is bigger, and a host that trickles or never
    // ends its body holds nothing for long.
    struct DownloadLimits {
        qint64 maxBytes = 20ll * 1024 * 1024;
        int timeoutMs = 30000;
    };

    static PhotoCache& instance();
    // Throws std::runtime_error when the photo cannot be downloaded or decoded, or when its
    // address is not http(s) (for a peer: not under the storage base).
    Task<QImage> load(QString url, PhotoOrigin origin = PhotoOrigin::own);
    std::optional<QImage> cached(const QString& url) const;
    void clearMemory();
    // Another account (or nobody) from now on: nothing cached or still downloading for the one
    // before is given out again.
    void useAccount(const QString& userId);

    // The backend's storage address base ("…/storage/v1/object/"); until it is set no peer's
    // photo is fetched.
    void setPeerStorageBase(QUrl base);
    bool acceptsPeerUrl(const QString& url) const;
    void setDownloadLimits(DownloadLimits limits);

private:
    PhotoCache();
    ~PhotoCache() override;
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace tallisk
