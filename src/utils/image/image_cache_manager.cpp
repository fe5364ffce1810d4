/*
 * Keeps downloaded images on disk, one folder per account, and bounds them by age, number and
 * total size. One manager at a time is current; it owns a network manager whose cache is the disk
 * cache defined here. A change of account or limit does not alter it but puts another in its
 * place, and the old one deletes itself once its replies are gone. The folder name and limit are
 * shared statics read when a manager is built, so they are set before that.
 */
#include "utils/image/image_cache_manager.h"
#include <QtCore/QFile>

#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "platform/private_temp_folder.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/files/owner_only_files.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkDiskCache>
#include <QtNetwork/QNetworkReply>

#include <algorithm>
#include <memory>

namespace tallisk {

namespace {
const QString kPreference = QStringLiteral("image_cache.max_entries");
const QString kCacheKey = QStringLiteral("tallisk_image_cache");

// Not owned; null means the application's preferences.
PreferenceStore* g_prefs = nullptr;
// The same name useAccount gives an empty id, so reporting "nobody" at the start changes nothing.
QString g_accountFolder = QStringLiteral("signed_out");
TalliskImageCacheManager* g_instance = nullptr;
int g_limit = TalliskImageCacheManager::kDefaultMaxEntries;

PreferenceStore& prefs()
{
    return g_prefs ? *g_prefs : appPreferences();
}

// Housekeeping by entry count and age on top of the size bound of the toolkit's disk cache.
class EntryLimitedDiskCache final : public QNetworkDiskCache {
public:
    EntryLimitedDiskCache(int limit, QObject* parent) : QNetworkDiskCache(parent), limit_(limit) {}

    // The toolkit makes its folders with the umask's mode (its files are 0600 already): they
    // are the user's alone as soon as it made them, here and after each clear.
    void setOwnerOnlyCacheDirectory(const QString& folder)
    {
        // The accounts' folders sit in one of their own, made (or left by an older run) beside them.
        makeOwnerOnlyFolders(folder);
        QFile::setPermissions(QFileInfo(folder).absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        setCacheDirectory(folder);
        tightenOwnerOnly(folder);
    }
    void clear() override
    {
        QNetworkDiskCache::clear();
        tightenOwnerOnly(cacheDirectory());
    }

protected:
    // Drops stale entries first, so that they do not count against the limit, then the oldest
    // beyond it, and leaves the size bound to the base class.
    qint64 expire() override
    {
        const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addDays(-TalliskImageCacheManager::kStaleDays);
        QList<QFileInfo> files;
        QDirIterator it(cacheDirectory(), QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            // QNetworkDiskCache ends its entry files in ".d"; other files are neither counted nor
            // removed.
            if (info.suffix() != QLatin1String("d"))
                continue;
            if (info.lastModified().toUTC() < staleBefore)
                QFile::remove(info.filePath());
            else
                files.append(info);
        }
        // Sorted oldest first: with 1005 files and a limit of 1000, the first five go.
        if (files.size() > limit_) {
            std::sort(files.begin(), files.end(),
                      [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() < b.lastModified(); });
            for (qsizetype i = 0; i < files.size() - limit_; ++i)
                QFile::remove(files[i].filePath());
        }
        return QNetworkDiskCache::expire();
    }

private:
    int limit_;
};
} // namespace

QString TalliskImageCacheManager::cacheFolder()
{
    return privateTemporaryFolder() + QLatin1Char('/') + kCacheKey + QLatin1Char('/') + g_accountFolder;
}

// Sets the folder name before it drops the current manager, as the next instance() builds one from
// that name. The same account again returns early and keeps the manager with its downloads. The
// name is the first 32 of the digest's 64 hex digits.
void TalliskImageCacheManager::useAccount(const QString& userId)
{
    // A digest: an id is no file name, and any id maps to one folder.
    const QString folder = userId.isEmpty()
        ? QStringLiteral("signed_out")
        : QString::fromLatin1(QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    if (folder == g_accountFolder)
        return;
    g_accountFolder = folder;
    TalliskImageCacheManager* previous = g_instance;
    g_instance = nullptr;
    if (previous)
        previous->closeWhenIdle();
}

TalliskImageCacheManager::TalliskImageCacheManager(int limit) : limit_(limit), net_(new QNetworkAccessManager(this))
{
    auto* disk = new EntryLimitedDiskCache(limit, this);
    disk->setOwnerOnlyCacheDirectory(cacheFolder());
    disk->setMaximumCacheSize(200LL * 1024 * 1024);
    // The network manager becomes the cache's parent here, so the cache is destroyed with it.
    net_->setCache(disk);
}

TalliskImageCacheManager::~TalliskImageCacheManager() = default;

QNetworkDiskCache& TalliskImageCacheManager::cache()
{
    // The cast holds because the constructor sets this cache; a caller of network() must not
    // replace it.
    return *static_cast<QNetworkDiskCache*>(net_->cache());
}

// Builds the manager on first use with the limit known by then. The stored limit counts only if
// ensureInitialized ran earlier, since that returns at once when a manager exists.
TalliskImageCacheManager& TalliskImageCacheManager::instance()
{
    if (!g_instance)
        g_instance = new TalliskImageCacheManager(g_limit);
    return *g_instance;
}

Task<void> TalliskImageCacheManager::ensureInitialized()
{
    if (g_instance)
        co_return;
    // A value that is out of range or cannot be read leaves the limit as it was; start-up does not
    // fail over it.
    try {
        if (const auto stored = prefs().getInt(kPreference); stored && *stored >= kMinEntries && *stored <= kMaxEntries)
            g_limit = int(*stored);
    } catch (...) {
    }
    (void)instance();
}

Task<void> TalliskImageCacheManager::updateMaxEntries(int value)
{
    const int clamped = std::clamp(value, kMinEntries, kMaxEntries);
    // Stored first: if this throws, limit and manager stay as they are.
    prefs().setInt(kPreference, clamped);
    g_limit = clamped;
    TalliskImageCacheManager* previous = g_instance;
    g_instance = new TalliskImageCacheManager(clamped);
    if (previous)
        previous->closeWhenIdle();
    co_return;
}

void TalliskImageCacheManager::closeWhenIdle()
{
    // Replies are children of the network manager: deleting it under a download in flight
    // would free the reply its caller is still waiting on.
    const QList<QNetworkReply*> replies = net_->findChildren<QNetworkReply*>();
    if (replies.isEmpty()) {
        deleteLater();
        return;
    }
    // Shared by the copies of the lambda: with two replies it goes from 2 to 1 to 0, and the last
    // one deletes the manager.
    auto remaining = std::make_shared<qsizetype>(replies.size());
    for (QNetworkReply* reply : replies) {
        connect(reply, &QObject::destroyed, this, [this, remaining] {
            // Runs inside the reply's destructor, while its parent is still in use, hence a
            // deferred delete.
            if (--*remaining == 0)
                deleteLater();
        });
    }
}

int TalliskImageCacheManager::maxEntries()
{
    return g_limit;
}

// The store must outlive its use here; null goes back to the application's preferences.
void TalliskImageCacheManager::setPreferences(PreferenceStore* store)
{
    g_prefs = store;
}

Task<void> TalliskImageCacheManager::emptyCache()
{
    // Clears the current account's folder; those of other accounts keep their files.
    instance().cache().clear();
    co_return;
}

Task<qint64> TalliskImageCacheManager::diskUsageBytes()
{
    // Taken on the calling thread, so that the worker does not read the shared folder name while
    // useAccount may change it.
    const QString folder = cacheFolder();
    auto count = [folder]() -> qint64 {
        try {
            // A missing folder is 0, and asking does not build a manager, which would create it.
            if (!QFileInfo(folder).isDir())
                return 0;
            qint64 total = 0;
            QDirIterator it(folder, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QFileInfo info = it.fileInfo();
                if (info.isFile() && !info.isSymLink())
                    total += info.size();
            }
            return total;
        } catch (...) {
            return 0;
        }
    };
    co_return co_await awaitFuture(QtConcurrent::run(blockingWorkPool(), count));
}

} // namespace tallisk
