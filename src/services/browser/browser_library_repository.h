#pragma once

#include "services/browser/browser_library.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class Clock;
class Database;
class SqlConnection;

// How a long import reports and is stopped. report runs on the database's worker thread.
// A cancel seen before the import is written throws CancelledError and rolls it all back.
struct BookmarkImportProgress {
    std::function<void(qsizetype done, qsizetype total)> report;
    std::shared_ptr<const std::atomic<bool>> cancelled;
    static constexpr qsizetype kReportEvery = 500;
};

// The account's browser library file (bookmarks, history, downloads, one preference). Every
// operation is one immediate transaction on the database's worker, in call order; a failed
// one rolls back and the next still runs.
class BrowserLibraryRepository {
public:
    static constexpr int kHistoryCap = 20000;
    static constexpr int kDownloadCap = 1000;
    static constexpr int kImportCap = 20000;

    explicit BrowserLibraryRepository(QString path, Clock* clock = nullptr);
    ~BrowserLibraryRepository();

    // browser/library.sqlite under the user's folder.
    static QString pathForUser(const QString& userId);
    const QString& path() const { return path_; }

    Task<BrowserLibrarySnapshot> load();
    Task<std::vector<BrowserHistoryEntry>> history(int limit = 100, int offset = 0, QString query = {});
    Task<void> recordVisit(QString url, QString title);
    Task<void> deleteHistoryEntry(qint64 id);
    Task<void> clearHistory(std::optional<QDateTime> since);
    Task<void> setShowBookmarkBar(bool shown);
    Task<std::vector<BrowserDownload>> downloads();
    Task<void> saveDownload(BrowserDownload download);
    Task<void> removeDownload(QString id);

    Task<void> saveBookmark(std::optional<QString> id, std::optional<QString> parentId, QString title, std::optional<QString> url);
    Task<void> deleteBookmark(QString id);
    Task<void> copyBookmark(QString id, std::optional<QString> parentId);
    Task<void> moveBookmark(QString id, std::optional<QString> parentId);
    Task<void> importBookmarks(std::vector<BrowserBookmark> items, std::optional<QString> parentId,
                               BookmarkImportProgress progress = {});

private:
    Task<void> execute(std::function<void(SqlConnection&)> operation);

    QString path_;
    Clock* clock_;
    std::unique_ptr<Database> db_;
};

} // namespace tallisk
