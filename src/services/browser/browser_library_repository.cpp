/*
 * Keeps an account's bookmarks, visits, downloads and bar setting in one SQLite file. A database
 * operation prepares its values, wraps its SQL in a lambda and hands that to execute(), which
 * makes sure of the folder and the tables and runs it in one transaction. Reads pass their result
 * back through a shared pointer held by both the lambda and the waiting coroutine. Changes that
 * place a bookmark read the whole tree inside that same transaction and check the destination
 * before they write, so the check and the write see the same data.
 */
#include "services/browser/browser_library_repository.h"

#include "platform/sqlite/database.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/owner_only_files.h"
#include "utils/time.h"

#include <QtCore/QHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <algorithm>

namespace tallisk {

namespace {

// Runs before every operation, hence IF NOT EXISTS throughout. Editing a column here does not
// alter a table that already exists. Deleting a folder with its contents rests on the cascade,
// which SQLite applies only on connections with foreign keys switched on.
const QString kSchema = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS bookmarks (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES bookmarks(id) ON DELETE CASCADE, "
    "title TEXT NOT NULL, url TEXT, position INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS bookmarks_parent ON bookmarks(parent_id, position);"
    "CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, title TEXT NOT NULL, "
    "visited_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_time ON history(visited_at DESC, id DESC);"
    "CREATE TABLE IF NOT EXISTS preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS downloads (id TEXT PRIMARY KEY, name TEXT NOT NULL, url TEXT NOT NULL, path TEXT NOT NULL, "
    "state TEXT NOT NULL, received INTEGER NOT NULL, total INTEGER NOT NULL, error TEXT NOT NULL, started_at INTEGER NOT NULL);");

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// None becomes NULL, which marks a folder in the url column and the top level in parent_id.
SqlValue sqlText(const std::optional<QString>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

BrowserLibrarySnapshot readSnapshot(SqlConnection& c)
{
    std::vector<BrowserBookmark> items;
    for (const SqlRow& row : c.query(QStringLiteral("SELECT id, title, url, parent_id, position FROM bookmarks ORDER BY position, id")))
        items.push_back(BrowserBookmark::fromRow(row));
    const auto pref = c.queryOne(QStringLiteral("SELECT value FROM preferences WHERE key = 'show_bookmark_bar'"));
    // The bar is shown unless the stored value is exactly "0", so a new library without the row
    // shows it.
    const bool shown = !pref || pref->text(u"value") != QLatin1String("0");
    return BrowserLibrarySnapshot(std::move(items), shown);
}

qint64 nextPosition(SqlConnection& c, const std::optional<QString>& parent)
{
    // IS instead of "=", because NULL = NULL is not true in SQL and the top level would then look
    // empty.
    const auto row = c.queryOne(QStringLiteral("SELECT MAX(position) AS p FROM bookmarks WHERE parent_id IS ?"), {sqlText(parent)});
    // MAX over no rows still returns one row, holding NULL, so an empty folder starts at 0.
    // Positions 0, 1 and 4 give 5: gaps are not filled.
    return row && !row->isNull(u"p") ? row->integer(u"p") + 1 : 0;
}

// No parent means the top level and passes. The set of descendants includes the moved id itself,
// so both a folder into itself and a folder into its own subfolder are refused. Callers that copy
// or import pass no moving id.
void validateParent(const BrowserLibrarySnapshot& snapshot, const std::optional<QString>& parent, const std::optional<QString>& moving)
{
    if (!parent)
        return;
    const BrowserBookmark* folder = snapshot.bookmark(*parent);
    if (!folder || !folder->isFolder())
        throw StateError(QStringLiteral("The destination folder no longer exists."));
    if (moving && snapshot.descendantsOf(*moving).contains(*parent))
        throw StateError(QStringLiteral("A folder cannot be moved into itself."));
}

// The reference leads into the snapshot's list, so the snapshot must outlive it.
const BrowserBookmark& existing(const BrowserLibrarySnapshot& snapshot, const QString& id)
{
    const BrowserBookmark* item = snapshot.bookmark(id);
    if (!item)
        throw StateError(QStringLiteral("This bookmark no longer exists."));
    return *item;
}

void insertBookmark(SqlConnection& c, const QString& id, const std::optional<QString>& parent, const QString& title,
                    const std::optional<QString>& url, qint64 position)
{
    c.execute(QStringLiteral("INSERT INTO bookmarks (id, parent_id, title, url, position) VALUES (?, ?, ?, ?, ?)"),
              {id, sqlText(parent), title, sqlText(url), position});
}

void copySubtree(SqlConnection& c, const BrowserLibrarySnapshot& snapshot, const BrowserBookmark& item, const QString& newParent,
                 QSet<QString>& copied)
{
    for (const auto& child : snapshot.childrenOf(item.id)) {
        // Holds ids of the source tree, not of the copies; it ends the recursion when stored
        // folders form a loop.
        if (copied.contains(child.id))
            continue;
        copied.insert(child.id);
        const QString id = newId();
        // The row goes in before its own children, whose parent_id refers to it. Children keep
        // their positions, so the copy has the same order.
        insertBookmark(c, id, newParent, child.title.unshownText(), child.url, child.position);
        copySubtree(c, snapshot, child, id, copied);
    }
}

// LIKE with backslash as the escape: the query's own %, _ and \ match themselves.
QString likePattern(const QString& query)
{
    QString escaped = query;
    // The backslash goes first; otherwise those added for % and _ would be doubled. "50%_a"
    // becomes "%50\%\_a%", and an empty query becomes "%%", which matches every row.
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    escaped.replace(u'%', QStringLiteral("\\%"));
    escaped.replace(u'_', QStringLiteral("\\_"));
    return u'%' + escaped + u'%';
}

qint64 msOf(const QDateTime& t) { return t.toMSecsSinceEpoch(); }

} // namespace

BrowserLibraryRepository::BrowserLibraryRepository(QString path, Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &Clock::system()), db_(std::make_unique<Database>(path_))
{
}

// Defaulted here, where the full Database type that db_ has to delete is included.
BrowserLibraryRepository::~BrowserLibraryRepository() = default;

QString BrowserLibraryRepository::pathForUser(const QString& userId)
{
    return QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("browser/library.sqlite"));
}

Task<void> BrowserLibraryRepository::execute(std::function<void(SqlConnection&)> operation)
{
    // The folder may have gone since the last operation; the connection opens on first use.
    makeOwnerOnlyFolders(QFileInfo(path_).absolutePath());
    // The tables are created in the same transaction as the operation, so a file that is new or
    // was deleted meanwhile works without a separate setup step.
    auto work = db_->transaction([operation = std::move(operation)](SqlConnection& c) {
        c.executeScript(kSchema);
        operation(c);
    });
    co_await std::move(work);
}

Task<BrowserLibrarySnapshot> BrowserLibraryRepository::load()
{
    // The lambda holds its own reference, so the target of the write exists even if the waiting
    // coroutine is gone by then.
    auto out = std::make_shared<BrowserLibrarySnapshot>();
    auto work = execute([out](SqlConnection& c) { *out = readSnapshot(c); });
    co_await std::move(work);
    co_return *out;
}

Task<std::vector<BrowserHistoryEntry>> BrowserLibraryRepository::history(int limit, int offset, QString query)
{
    const QString pattern = likePattern(query.trimmed());
    // SQLite takes a negative LIMIT as no limit at all; the clamp turns 0 and below into 1.
    limit = std::clamp(limit, 1, 200);
    offset = std::clamp(offset, 0, 1000000);
    auto out = std::make_shared<std::vector<BrowserHistoryEntry>>();
    auto work = execute([=](SqlConnection& c) {
        // The one pattern is bound twice, for title and address. The id breaks ties between visits
        // of the same millisecond, so that pages do not overlap or skip rows.
        for (const SqlRow& row : c.query(QStringLiteral("SELECT id, url, title, visited_at FROM history WHERE title LIKE ? ESCAPE '\\' "
                                                        "OR url LIKE ? ESCAPE '\\' ORDER BY visited_at DESC, id DESC LIMIT ? OFFSET ?"),
                                         {pattern, pattern, qint64(limit), qint64(offset)}))
            out->push_back(BrowserHistoryEntry::fromRow(row));
    });
    co_await std::move(work);
    co_return std::move(*out);
}

Task<void> BrowserLibraryRepository::recordVisit(QString url, QString title)
{
    // A barred address is dropped without an error and before the file is touched.
    if (!browserHistoryUrlAllowed(url))
        co_return;
    // Taken before the work is handed over, so the row carries the time of the visit and not of
    // the write.
    const qint64 now = msOf(clock_->nowUtc());
    const QString stored = browserHistoryStoredUrl(url);
    // The fallback is the filtered address, since the raw one would bring the dropped parameters
    // back as a title.
    const QString shownTitle = title.trimmed().isEmpty() ? stored : title.trimmed();
    auto work = execute([=](SqlConnection& c) {
        // Newest by id, that is the row inserted last, even if the clock was set back in between.
        // AUTOINCREMENT never reuses an id.
        const auto newest = c.queryOne(QStringLiteral("SELECT id, url, visited_at FROM history ORDER BY id DESC LIMIT 1"));
        // A repeat of the same address within two seconds only renews the title. With a row at
        // 10000 ms, a visit at 11999 updates it and one at 12000 adds a row. The old time stays,
        // so further repeats do not stretch the window.
        if (newest && newest->text(u"url") == stored && std::abs(newest->integer(u"visited_at") - now) < 2000) {
            c.execute(QStringLiteral("UPDATE history SET title = ? WHERE id = ?"), {shownTitle, newest->integer(u"id")});
            return;
        }
        c.execute(QStringLiteral("INSERT INTO history (url, title, visited_at) VALUES (?, ?, ?)"), {stored, shownTitle, now});
        // Trims after the insert, so the new row counts towards the cap.
        c.execute(QStringLiteral("DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY visited_at DESC, id DESC LIMIT ?)"),
                  {qint64(kHistoryCap)});
    });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::deleteHistoryEntry(qint64 id)
{
    auto work = execute([id](SqlConnection& c) { c.execute(QStringLiteral("DELETE FROM history WHERE id = ?"), {id}); });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::clearHistory(std::optional<QDateTime> since)
{
    const std::optional<qint64> from = since ? std::optional<qint64>(msOf(*since)) : std::nullopt;
    auto work = execute([from](SqlConnection& c) {
        // The given moment itself is included; without one the whole history goes.
        if (from)
            c.execute(QStringLiteral("DELETE FROM history WHERE visited_at >= ?"), {*from});
        else
            c.execute(QStringLiteral("DELETE FROM history"));
    });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::setShowBookmarkBar(bool shown)
{
    auto work = execute([shown](SqlConnection& c) {
        c.execute(QStringLiteral("INSERT OR REPLACE INTO preferences (key, value) VALUES ('show_bookmark_bar', ?)"),
                  {shown ? QStringLiteral("1") : QStringLiteral("0")});
    });
    co_await std::move(work);
}

Task<std::vector<BrowserDownload>> BrowserLibraryRepository::downloads()
{
    auto out = std::make_shared<std::vector<BrowserDownload>>();
    auto work = execute([out](SqlConnection& c) {
        // Newest starts first, up to the cap. A row that fromRow() refuses fails the whole read.
        for (const SqlRow& row : c.query(QStringLiteral("SELECT id, name, started_at, url, path, state, received, total, error FROM downloads "
                                                        "ORDER BY started_at DESC LIMIT ?"),
                                         {qint64(kDownloadCap)}))
            out->push_back(BrowserDownload::fromRow(row));
    });
    co_await std::move(work);
    co_return std::move(*out);
}

Task<void> BrowserLibraryRepository::saveDownload(BrowserDownload d)
{
    // Filtered here as well, so that no caller can store a query or a fragment.
    d.url = browserDownloadSafeUrl(d.url);
    auto work = execute([d](SqlConnection& c) {
        // started_at is missing from the update list on purpose of order: later saves of an id
        // keep the start time of its first write, and with it the row's place in the list.
        c.execute(QStringLiteral("INSERT INTO downloads (id, name, url, path, state, received, total, error, started_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                                 "url = excluded.url, path = excluded.path, state = excluded.state, received = excluded.received, "
                                 "total = excluded.total, error = excluded.error"),
                  {d.id, d.name, d.url, d.path, browserDownloadStateName(d.state), d.received, d.total, d.error, msOf(d.startedAt)});
        // Running rows are spared even beyond the cap, though they count in the ranking. With a
        // cap of 2 and starts at 1 (running), 2, 3 and 4 (finished), row 2 goes and row 1 stays. A
        // finished download that ranks below the cap is deleted by its own save.
        c.execute(QStringLiteral("DELETE FROM downloads WHERE state <> 'running' AND id NOT IN "
                                 "(SELECT id FROM downloads ORDER BY started_at DESC LIMIT ?)"),
                  {qint64(kDownloadCap)});
    });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::removeDownload(QString id)
{
    // The state is tested in the statement itself, so a running row stays, and without an error.
    auto work = execute([id](SqlConnection& c) { c.execute(QStringLiteral("DELETE FROM downloads WHERE id = ? AND state <> 'running'"), {id}); });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::saveBookmark(std::optional<QString> id, std::optional<QString> parentId, QString title,
                                                  std::optional<QString> url)
{
    // With an id this edits, without one it creates; passedId keeps the two apart, since itemId is
    // set either way.
    const QString itemId = id.value_or(newId());
    title = title.trimmed();
    if (title.isEmpty() || title.size() > 1000)
        throw FormatError(QStringLiteral("Enter a name (maximum 1000 characters)."));
    std::optional<QString> normalised;
    if (url) {
        normalised = browserBookmarkUrl(*url);
        // The limit applies to the encoded form, where a letter such as "é" takes six characters.
        if (!normalised || normalised->size() > 8192)
            throw FormatError(QStringLiteral("Enter an HTTP or HTTPS address."));
    }
    const bool passedId = id.has_value();
    auto work = execute([=](SqlConnection& c) {
        const BrowserLibrarySnapshot snapshot = readSnapshot(c);
        // For a new item the moving id matches nothing in the tree, so only the destination is
        // checked.
        validateParent(snapshot, parentId, itemId);
        const BrowserBookmark* item = snapshot.bookmark(itemId);
        // An edit of a bookmark deleted meanwhile must fail; going on would insert it again under
        // the old id.
        if (passedId && !item)
            throw StateError(QStringLiteral("This bookmark no longer exists."));
        // Refuses both directions: a folder that gets an address and a bookmark that loses its
        // own.
        if (item && item->isFolder() != !normalised.has_value())
            throw StateError(QStringLiteral("Cannot change a folder into a bookmark."));
        if (!item) {
            insertBookmark(c, itemId, parentId, title, normalised, nextPosition(c, parentId));
            return;
        }
        // Staying in the same folder keeps the place; a change of folder puts the item at the end
        // of the new one.
        const qint64 position = item->parentId == parentId ? item->position : nextPosition(c, parentId);
        c.execute(QStringLiteral("UPDATE bookmarks SET parent_id = ?, title = ?, url = ?, position = ? WHERE id = ?"),
                  {sqlText(parentId), title, sqlText(normalised), position, itemId});
    });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::deleteBookmark(QString id)
{
    // The contents of a folder go through the cascade in the schema. An unknown id deletes nothing
    // and is no error.
    auto work = execute([id](SqlConnection& c) { c.execute(QStringLiteral("DELETE FROM bookmarks WHERE id = ?"), {id}); });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::copyBookmark(QString id, std::optional<QString> parentId)
{
    auto work = execute([=](SqlConnection& c) {
        // The copy reads the tree as it was before it began, so a folder copied into itself
        // copies its former contents once.
        const BrowserLibrarySnapshot snapshot = readSnapshot(c);
        const BrowserBookmark& item = existing(snapshot, id);
        // No moving id is passed, so copying a folder into itself or into its subfolder is
        // allowed, unlike a move.
        validateParent(snapshot, parentId, std::nullopt);
        const QString copyId = newId();
        insertBookmark(c, copyId, parentId, item.title.unshownText(), item.url, nextPosition(c, parentId));
        // Starts with the source itself, so a loop that leads back to it does not copy it again.
        QSet<QString> copied{item.id};
        copySubtree(c, snapshot, item, copyId, copied);
    });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::moveBookmark(QString id, std::optional<QString> parentId)
{
    auto work = execute([=](SqlConnection& c) {
        const BrowserLibrarySnapshot snapshot = readSnapshot(c);
        BrowserBookmark item = existing(snapshot, id);
        validateParent(snapshot, parentId, id);
        std::vector<BrowserBookmark> siblings = snapshot.childrenOf(parentId);
        // The item may already be in the destination. Taking it out and adding it at the end makes
        // a move within one folder a move to the last place.
        std::erase_if(siblings, [&](const BrowserBookmark& b) { return b.id == id; });
        siblings.push_back(item);
        // Renumbers the destination from 0: moving a in a, b, c gives b 0, c 1, a 2. The folder it
        // left keeps a gap, which neither the ordering nor nextPosition() minds.
        for (size_t i = 0; i < siblings.size(); ++i)
            c.execute(QStringLiteral("UPDATE bookmarks SET parent_id = ?, position = ? WHERE id = ?"),
                      {sqlText(parentId), qint64(i), siblings[i].id});
    });
    co_await std::move(work);
}

Task<void> BrowserLibraryRepository::importBookmarks(std::vector<BrowserBookmark> items, std::optional<QString> parentId,
                                                   BookmarkImportProgress progress)
{
    auto work = execute([items = std::move(items), parentId, progress = std::move(progress)](SqlConnection& c) {
        const qsizetype total = qsizetype(items.size());
        qsizetype written = 0;
        // Called before the first row and after every few: the transaction rolls back whole.
        const auto step = [&] {
            // Cancelling works by throwing, which leaves nothing of the import in the file. The
            // report runs inside the transaction, so a slow one prolongs the write lock.
            if (progress.cancelled && progress.cancelled->load())
                throw CancelledError(QStringLiteral("The bookmark import was cancelled."));
            if (progress.report)
                progress.report(written, total);
        };
        step();
        const BrowserLibrarySnapshot snapshot = readSnapshot(c);
        validateParent(snapshot, parentId, std::nullopt);
        QSet<QString> ids;
        for (const auto& item : items)
            ids.insert(item.id);
        // A repeated id makes the set smaller than the list: a, b, b gives 2 against 3. An id that
        // is already stored is not found here, but the primary key refuses its insert.
        if (ids.size() != qsizetype(items.size()) || items.size() > size_t(kImportCap))
            throw FormatError(QStringLiteral("Invalid bookmark import."));
        // Checked through an index in one pass: the write lock is held meanwhile, and an
        // import may hold 20,000 items.
        QHash<QString, const BrowserBookmark*> byId;
        byId.reserve(qsizetype(items.size()));
        // The pointers lead into items, which the lambda owns and does not change.
        for (const auto& item : items)
            byId.insert(item.id, &item);
        for (const auto& item : items) {
            if (item.title.unshownText().trimmed().isEmpty() || (item.url && !browserBookmarkUrl(*item.url)))
                throw FormatError(QStringLiteral("Invalid bookmark import."));
            // A parent id must name a folder of this import; items without one end up under the
            // chosen destination.
            if (item.parentId) {
                const BrowserBookmark* folder = byId.value(*item.parentId);
                if (!folder || !folder->isFolder())
                    throw StateError(QStringLiteral("The destination folder no longer exists."));
            }
        }
        // A folder among its own ancestors: each chain is walked once, what it passed is done.
        QHash<QString, bool> done; // false while on the chain being walked
        for (const auto& item : items) {
            QList<QString> chain;
            const BrowserBookmark* at = &item;
            // Climbs until the top or an id met before.
            while (at && !done.contains(at->id)) {
                done.insert(at->id, false);
                chain << at->id;
                at = at->parentId ? byId.value(*at->parentId) : nullptr;
            }
            // An id still marked false is on the chain being climbed, so the climb has closed a
            // loop, as with a under b under a. One marked true leads to the top and ends the climb
            // early, which keeps the whole check to one visit per item.
            if (at && !done.value(at->id))
                throw StateError(QStringLiteral("A folder cannot be moved into itself."));
            for (const QString& id : chain)
                done[id] = true;
        }
        // Added to the positions of top items only, to place them after what is there: if the last
        // position is 4, items 0 and 1 become 5 and 6. Nested items keep theirs, as their folders
        // are new.
        const qint64 base = nextPosition(c, parentId);
        QSet<QString> inserted;
        std::vector<const BrowserBookmark*> remaining;
        for (const auto& item : items)
            remaining.push_back(&item);
        while (!remaining.empty()) {
            std::vector<const BrowserBookmark*> pass;
            std::vector<const BrowserBookmark*> later;
            // A row needs its parent stored first, whatever the order of the list. inserted does
            // not change during this split, so each pass writes one level and children wait for
            // the next.
            for (const BrowserBookmark* item : remaining)
                (!item->parentId || inserted.contains(*item->parentId) ? pass : later).push_back(item);
            // The chain check has already ruled loops out; without this stop, a pass that places
            // nothing would repeat forever.
            if (pass.empty())
                throw FormatError(QStringLiteral("Cyclic bookmark folders."));
            for (const BrowserBookmark* item : pass) {
                const bool top = !item->parentId;
                insertBookmark(c, item->id, top ? parentId : item->parentId, item->title.unshownText(), item->url, item->position + (top ? base : 0));
                inserted.insert(item->id);
                if (++written % BookmarkImportProgress::kReportEvery == 0)
                    step();
            }
            remaining = std::move(later);
        }
        written = total;
        // Reports the full count and is the last point at which a cancel still undoes everything.
        step();
    });
    co_await std::move(work);
}

} // namespace tallisk
