#pragma once

#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QString>

class QNetworkAccessManager;
class QNetworkDiskCache;

namespace tallisk {

class PreferenceStore;

// The disk cache of downloaded photos (tree photos, avatars, chat images) of the account signed
// in, in a folder of its own under "tallisk_image_cache" of the temporary folder: entries older
// than 365 days, and the oldest beyond the entry limit, are dropped. Photos download through
// network().
class TalliskImageCacheManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultMaxEntries = 1000;
    static constexpr int kMinEntries = 100;
    static constexpr int kMaxEntries = 10000;
    static constexpr qint64 kStaleDays = 365;

    static TalliskImageCacheManager& instance();
    // Reads "image_cache.max_entries" once (a value outside 100 to 10000 keeps the default)
    // and builds the manager.
    static Task<void> ensureInitialized();
    // Clamps to 100 to 10000, stores it, and puts a new manager in place before the old one
    // is closed.
    static Task<void> updateMaxEntries(int value);
    static Task<void> emptyCache();
    // From now on photos are cached in userId's folder (empty: nobody's); a download the old
    // account started finishes into the old folder.
    static void useAccount(const QString& userId);
    // Bytes of the regular files below the cache folder; 0 when it is missing. Never fails.
    static Task<qint64> diskUsageBytes();
    static QString cacheFolder();
    static int maxEntries();
    // The process preferences unless set.
    static void setPreferences(PreferenceStore* store);

    QNetworkAccessManager& network() { return *net_; }
    QNetworkDiskCache& cache();
    int entryLimit() const { return limit_; }

private:
    explicit TalliskImageCacheManager(int limit);
    // Closes once the downloads started through it have ended.
    void closeWhenIdle();
    ~TalliskImageCacheManager() override;

    int limit_;
    QNetworkAccessManager* net_;
};

} // namespace tallisk
