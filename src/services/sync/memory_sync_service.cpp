/*
 * Syncs memory notes, stored as Markdown files in project folders, with a backend table, and pulls
 * a shared set of community notes. FileSyncService supplies the general push and pull; the
 * overrides here map a note to its file path, row id and remote row, and decide what may be
 * pushed. The project id and slug identify a note throughout, within the current user. After a
 * pulled write or deletion the project's index is rebuilt. Community notes go one way, from the
 * backend to this device, and are fetched only when their version number rises.
 */
#include "services/sync/memory_sync_service.h"

#include "memdir/memory_note.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/file_sync_rows.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/sync_table_sink.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

const QString kMemoryTable = QStringLiteral("cc_user_memories");
const QString kSchemaVersion = QStringLiteral("memory.schema_version");
const QString kCursor = QStringLiteral("memory.pull_seq");
const QString kCommunityVersion = QStringLiteral("memory.community_version");
const QString kShared = QStringLiteral("_shared");
const QString kIndex = QStringLiteral("MEMORY.md");

// Decodes one remote row. A missing slug throws, because the row cannot be tied to a note at all,
// while a missing mtime or an oversized body gives nullopt. A missing project id falls back to the
// default project and missing content to an empty text.
std::optional<FileSyncRow> noteOfRow(const Json& r)
{
    const auto slug = file_rows::text(r, "slug");
    if (!slug)
        throw SyncRowFormatError("a memory row lacks its slug");
    const auto mtime = file_rows::time(r, "mtime");
    if (!mtime)
        return std::nullopt;
    FileSyncRow row;
    row.projectId = file_rows::text(r, "project_id").value_or(QString::fromLatin1(MemorySyncService::kDefaultProject));
    row.name = *slug;
    row.content = file_rows::text(r, "content").value_or(QString());
    // A note this device could never read is not written over the one it has.
    if (exceedsMemoryNoteBound(row.content))
        return std::nullopt;
    row.time = *mtime;
    row.deleted = file_rows::flag(r, "deleted");
    row.userSeq = file_rows::integer(r, "user_seq");
    return row;
}

// The index is generated from the notes and must not be synced as one of them. The length test
// rejects a file named just ".md", whose slug would be empty.
bool isNoteFileName(const QString& name)
{
    return name.endsWith(QLatin1String(".md")) && name != kIndex && name.size() > 3;
}

} // namespace

MemorySyncNotes::~MemorySyncNotes() = default;

// Passes the base the same cursor key that ensureMigrated resets; if the two differed, the reset
// would not make the next pull start over. notes may be null, in which case notes are not pushed,
// no index is rebuilt and community notes are not pulled.
MemorySyncService::MemorySyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client,
                                     std::shared_ptr<MemorySyncNotes> notes, bool withCommunity)
    : FileSyncService(std::move(userId), std::move(db), client, {QStringLiteral("memory_push"), kCursor, QStringLiteral("other"), QStringLiteral("memory.scanned_to")}),
      notes_(std::move(notes)), withCommunity_(withCommunity)
{
}

// Makes a row that carries only its key, project id and slug, with the two middle parts empty.
FileSyncRow MemorySyncService::seed(QString projectId, QString slug)
{
    return seedRow(std::move(projectId), {}, {}, std::move(slug));
}

Task<bool> MemorySyncService::pushFile(QString projectId, QString slug)
{
    return pushOne(seed(std::move(projectId), std::move(slug)));
}

Task<bool> MemorySyncService::deleteFile(QString projectId, QString slug)
{
    return pushDelete(seed(std::move(projectId), std::move(slug)));
}

QString MemorySyncService::targetFolder(const FileSyncRow& row) const
{
    // The project id becomes part of a path and can come from a remote row, so an invalid one
    // gives an empty folder, which localPath passes on as an empty path.
    if (!SessionPaths::isValidProjectId(row.projectId))
        return {};
    return FileToolsSandbox::projectMemoryPath(userId(), row.projectId);
}

QString MemorySyncService::localPath(const FileSyncRow& row) const
{
    // The slug is checked as well as the project id, since both may come from the backend. For the
    // slug "trees" the result is trees.md in the project's memory folder; an empty result means
    // the note has no place on this device.
    const QString folder = targetFolder(row);
    // A note's slug names one file; "MEMORY" would be the index itself.
    if (folder.isEmpty() || !isSafeRelativeName(row.name, false) || row.name + QLatin1String(".md") == kIndex)
        return {};
    return QDir(folder).filePath(row.name + QLatin1String(".md"));
}

QString MemorySyncService::rowId(const FileSyncRow& key) const
{
    return projectKeyId(key);
}

// Inverse of rowId: splits the id back into project id and slug. An id that does not split gives
// nullopt rather than a half-filled key.
std::optional<FileSyncRow> MemorySyncService::decodeRowId(const QString& id) const
{
    const auto parts = splitProjectKey(id);
    if (!parts)
        return std::nullopt;
    return seed(parts->first, parts->second);
}

Task<bool> MemorySyncService::shouldPush(FileSyncRow row)
{
    // Beyond the note bound no device reads it; the write refuses such a note too.
    if (exceedsMemoryNoteBound(row.content))
        co_return false;
    // Without notes_ there is no secret check, so nothing is approved for pushing; a missing
    // checker blocks a note instead of letting it through.
    co_return notes_ && !notes_->containsSecrets(row.content);
}

Task<std::vector<FileSyncRow>> MemorySyncService::pullSinceSeq(qint64 cursor)
{
    return selectOwnSince(kMemoryTable, cursor, noteOfRow);
}

Task<std::optional<FileSyncRow>> MemorySyncService::fetchRemote(FileSyncRow key)
{
    // Filters by the same three columns that writeRemote names as the row's key, so the first row
    // is taken as the match. No usable row, including one that noteOfRow leaves out, gives
    // nullopt.
    BackendQuery q = from(kMemoryTable);
    q.select()
        .eq(QStringLiteral("user_id"), userId().toStdString())
        .eq(QStringLiteral("project_id"), key.projectId.toStdString())
        .eq(QStringLiteral("slug"), key.name.toStdString());
    std::vector<FileSyncRow> rows = co_await selectRows(std::move(q), noteOfRow);
    if (rows.empty())
        co_return std::nullopt;
    co_return std::move(rows.front());
}

Task<bool> MemorySyncService::writeRemote(FileSyncRow row, std::optional<FileSyncRow> seen)
{
    // A deletion is written as a row with the deleted flag and empty content, not by removing the
    // row, so other devices can see it when they pull. The text of the note does not stay behind
    // in it.
    Json body{{"user_id", userId().toStdString()},
              {"project_id", row.projectId.toStdString()},
              {"slug", row.name.toStdString()},
              {"content", row.deleted ? std::string() : row.content.toStdString()},
              {"mtime", isoUtc(row.time).toStdString()},
              {"deleted", row.deleted}};
    const QStringList key{QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("slug")};
    co_return co_await writeRow(kMemoryTable, std::move(body), key, std::move(seen));
}

Task<void> MemorySyncService::afterWrite(FileSyncRow row)
{
    // The index is a separate file derived from the notes, so it would be out of date after each
    // pulled change.
    if (notes_)
        co_await notes_->rebuildIndex(row.projectId);
}

Task<void> MemorySyncService::afterDelete(FileSyncRow row)
{
    // The index lists the notes, so a pulled deletion rebuilds it as a pulled write does.
    if (notes_)
        co_await notes_->rebuildIndex(row.projectId);
}

// Runs once per user, until the stored marker reads "2". It sets the pull cursor back to 0, so the
// next pull covers all rows again, and pushes the local notes anew.
Task<void> MemorySyncService::ensureMigrated()
{
    const auto version = co_await db().keyValues().readKv(userId(), kSchemaVersion);
    if (version && *version == QLatin1String("2"))
        co_return;
    co_await db().keyValues().writeKv(userId(), kCursor, QStringLiteral("0"));
    co_await rePushAll();
    // The marker is written last. If a push throws or the task is cancelled, it stays unset and
    // the next call repeats the whole migration.
    co_await db().keyValues().writeKv(userId(), kSchemaVersion, QStringLiteral("2"));
}

FileSyncService::FileLister MemorySyncService::fileLister() const
{
    // The lambda captures nothing and receives the user as an argument, so it does not depend on
    // the lifetime of this service.
    return [](const QString& user) {
        std::vector<LocalFile> out;
        for (const QString& projectId : projectFolderIds(user)) {
            for (const QString& path : filesIn(FileToolsSandbox::projectMemoryPath(user, projectId), false))
                if (const QString name = QFileInfo(path).fileName(); isNoteFileName(name))
                    out.push_back({seed(projectId, name.chopped(3)), path});
        }
        return out;
    };
}

// Pushes the notes one after another and returns how many pushes reported true; the others are
// passed over without stopping the loop.
Task<int> MemorySyncService::rePushAll()
{
    int count = 0;
    for (LocalFile& f : fileLister()(userId()))
        if (co_await pushOne(std::move(f.key)))
            ++count;
    co_return count;
}

Task<qint64> MemorySyncService::readCommunityVersion()
{
    // Stored under a shared pseudo-user, as the community notes are the same for each account on
    // this device. Missing or unparsable text counts as version 0, which any higher remote version
    // then replaces.
    const auto text = co_await db().keyValues().readKv(kShared, kCommunityVersion);
    bool ok = false;
    const qint64 v = text ? text->trimmed().toLongLong(&ok) : 0;
    co_return ok ? v : 0;
}

// nullopt means the version is unknown: no row, no number in it, or a failed request.
// pullCommunity then leaves the local notes alone.
Task<std::optional<qint64>> MemorySyncService::readRemoteCommunityVersion()
{
    try {
        BackendQuery q = from(QStringLiteral("cc_community_memory_version"));
        q.select(QStringLiteral("version")).maybeSingle();
        const Json row = co_await q.execute();
        if (!row.is_object())
            co_return std::nullopt;
        const auto it = row.find("version");
        if (it == row.end() || !it->is_number())
            co_return std::nullopt;
        // JSON may deliver the number as a floating-point value; 7.0 becomes 7, and a fraction
        // would be cut off.
        co_return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
    } catch (const CancelledError&) {
        // Cancellation has to reach the caller; the handler below would otherwise be able to
        // report it as an unknown version.
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

Task<std::vector<CommunityMemoryNote>> MemorySyncService::pullAllCommunity()
{
    BackendQuery q = from(QStringLiteral("cc_community_memories"));
    q.select().order(QStringLiteral("mtime"), false);
    const Json rows = co_await q.execute();
    std::vector<CommunityMemoryNote> out;
    if (!rows.is_array())
        co_return out;
    // Types are compared after trimming and lowercasing, so " User " is accepted as "user". Rows
    // with another type are left out.
    static const QStringList types = {QStringLiteral("user"), QStringLiteral("feedback"), QStringLiteral("project"), QStringLiteral("reference")};
    for (const Json& r : rows) {
        if (!r.is_object())
            continue;
        const auto typeText = r.find("type");
        if (typeText == r.end() || !typeText->is_string())
            continue;
        const QString type = QString::fromStdString(typeText->get<std::string>()).trimmed().toLower();
        if (!types.contains(type))
            continue;
        const auto mtime = file_rows::time(r, "mtime");
        if (!mtime)
            continue;
        const auto slug = file_rows::text(r, "slug");
        if (!slug)
            throw SyncRowFormatError("a community note lacks its slug");
        // The slug comes from the shared table and names the note locally, so one that is not a
        // plain relative name is left out.
        if (!isSafeRelativeName(*slug, false))
            continue;
        out.push_back({*slug, type, file_rows::text(r, "description").value_or(QString()), file_rows::text(r, "body").value_or(QString()), *mtime});
    }
    co_return out;
}

// Brings the local community notes in line with the remote set and returns the number of notes
// written. The result is 0 when the feature is off, nothing is newer or an error occurred, so a
// caller cannot tell these cases apart.
Task<int> MemorySyncService::pullCommunity()
{
    if (!withCommunity_ || !notes_)
        co_return 0;
    try {
        const auto remote = co_await readRemoteCommunityVersion();
        if (!remote)
            co_return 0;
        // With version 7 stored, a remote 7 ends here without downloading the notes and a remote 8
        // goes on.
        if (co_await readCommunityVersion() >= *remote)
            co_return 0;
        // The download is complete before the first local note is touched, so an exception during
        // it leaves the local set as it was.
        const std::vector<CommunityMemoryNote> fetched = co_await pullAllCommunity();
        QStringList slugs;
        for (const CommunityMemoryNote& n : fetched)
            slugs << n.slug;
        const QStringList local = co_await notes_->communitySlugs();
        // Local notes absent from the fetched list are removed. That includes notes whose remote
        // row pullAllCommunity left out, for example because of an unknown type.
        for (const QString& slug : local)
            if (!slugs.contains(slug))
                co_await notes_->deleteCommunityNote(slug);
        for (const CommunityMemoryNote& n : fetched)
            co_await notes_->writeCommunityNote(n);
        // Written last, so an interrupted run keeps the old version and is repeated in full. The
        // number was read before the notes; if the set changed in between, the stored version is
        // the older one and the next call fetches again.
        co_await db().keyValues().writeKv(kShared, kCommunityVersion, QString::number(*remote));
        co_return int(fetched.size());
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        co_return 0;
    }
}

} // namespace tallisk
