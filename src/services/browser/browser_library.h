#pragma once

#include "utils/outside_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class SqlRow;

// A folder (no url) or a bookmark of the account's bookmark tree.
struct BrowserBookmark {
    QString id;
    // The user typed it, or an imported file or a synced row carried it.
    OutsideText title;
    std::optional<QString> url;
    std::optional<QString> parentId;
    qint64 position = 0;

    bool isFolder() const { return !url.has_value(); }
    bool operator==(const BrowserBookmark&) const = default;
    static BrowserBookmark fromRow(const SqlRow& row);
};

struct BrowserHistoryEntry {
    qint64 id = 0;
    QString url;
    // The page chose it.
    OutsideText title;
    QDateTime visitedAt;
    bool operator==(const BrowserHistoryEntry&) const = default;
    static BrowserHistoryEntry fromRow(const SqlRow& row);
};

enum class BrowserDownloadState { running, completed, cancelled, failed, interrupted };
QString browserDownloadStateName(BrowserDownloadState state);
std::optional<BrowserDownloadState> browserDownloadStateByName(const QString& name);

struct BrowserDownload {
    QString id;
    QString name;
    QDateTime startedAt;
    QString url;
    QString path;
    BrowserDownloadState state = BrowserDownloadState::running;
    qint64 received = 0;
    qint64 total = 0;
    QString error;

    // Completed, cancelled and failed records take no more updates.
    bool isFinal() const
    {
        return state == BrowserDownloadState::completed || state == BrowserDownloadState::cancelled || state == BrowserDownloadState::failed;
    }
    bool operator==(const BrowserDownload&) const = default;
    static BrowserDownload fromRow(const SqlRow& row);
};

// The bookmark tree at one moment, ordered by position and then id.
class BrowserLibrarySnapshot {
public:
    BrowserLibrarySnapshot() = default;
    BrowserLibrarySnapshot(std::vector<BrowserBookmark> bookmarks, bool showBookmarkBar);

    const std::vector<BrowserBookmark>& bookmarks() const { return *bookmarks_; }
    bool showBookmarkBar() const { return showBookmarkBar_; }

    std::vector<BrowserBookmark> childrenOf(const std::optional<QString>& parentId) const;
    // The id itself and every id below it; a loop in stored data ends.
    QSet<QString> descendantsOf(const QString& id) const;
    const BrowserBookmark* bookmark(const QString& id) const;
    // "Bookmarks Bar / Folder / Subfolder".
    // rootTitle names the bar itself, in the screen's language where it is drawn.
    QString folderPath(const std::optional<QString>& id, const QString& rootTitle = QStringLiteral("Bookmarks Bar")) const;

    bool operator==(const BrowserLibrarySnapshot& other) const
    {
        return showBookmarkBar_ == other.showBookmarkBar_ && *bookmarks_ == *other.bookmarks_;
    }

private:
    std::shared_ptr<const std::vector<BrowserBookmark>> bookmarks_ = std::make_shared<const std::vector<BrowserBookmark>>();
    bool showBookmarkBar_ = true;
};

// The normalised http or https address with a host and no credentials, or none.
std::optional<QString> browserBookmarkUrl(const QString& text);
// Whether a visit to the address may be recorded at all: never with credential-like keys.
bool browserHistoryUrlAllowed(const QString& url);
// The address as history stores it: parameters that carry secrets (keys, sessions,
// signatures) are dropped from the query and a query-like fragment; the rest stays as typed.
QString browserHistoryStoredUrl(const QString& url);
// The address as the open tabs keep it across a restart: stricter than history (any parameter
// with a key, signature or password word, one whose name cannot be read, and a password in the
// address go), since the tab itself must stay.
QString browserTabStoredUrl(const QString& url);
// Scheme, host, explicit port and path only; "" for anything but http and https.
QString browserDownloadSafeUrl(const QString& url);

} // namespace tallisk
