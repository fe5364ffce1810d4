#include "services/sync/project_files_sync_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/file_sync_rows.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/shared_project_owners.h"
#include "services/sync/sync_table_sink.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/folder_walk.h"
#include "utils/error.h"
#include "utils/files/fs_paths.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

namespace tallisk {

namespace {

const QString kProjectFilesTable = QStringLiteral("project_files");

} // namespace

ProjectFilesSyncService::ProjectFilesSyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client)
    : FileSyncService(std::move(userId), std::move(db), client,
                      {QStringLiteral("project_files_push"), QStringLiteral("project_files.pull_seq"), QStringLiteral("project_files"),
                       QStringLiteral("project_files.scanned_to")})
{
}

FileSyncRow ProjectFilesSyncService::seed(QString projectId, QString path)
{
    return seedRow(std::move(projectId), {}, {}, std::move(path));
}

Task<bool> ProjectFilesSyncService::pushFile(QString relativePath, QString projectId)
{
    return pushOne(seed(std::move(projectId), std::move(relativePath)));
}

Task<bool> ProjectFilesSyncService::deleteFile(QString relativePath, QString projectId)
{
    return pushDelete(seed(std::move(projectId), std::move(relativePath)));
}

QString ProjectFilesSyncService::targetFolder(const FileSyncRow& row) const
{
    if (!SessionPaths::isValidProjectId(row.projectId))
        return {};
    return FileToolsSandbox::projectDirPathSync(userId(), row.projectId);
}

QString ProjectFilesSyncService::localPath(const FileSyncRow& row) const
{
    const QString folder = targetFolder(row);
    // The app's own files of the project (MCP and settings files, hooks, agents, transcripts,
    // memory) are never the synced project files'.
    if (folder.isEmpty() || !isSafeRelativeName(row.name, true) || FileToolsSandbox::isProjectPrivatePath(row.name))
        return {};
    return QDir(folder).filePath(QString(row.name).replace(QLatin1Char('\\'), QLatin1Char('/')));
}

bool ProjectFilesSyncService::ownsPath(const FileSyncRow& row, const QString& path) const
{
    if (!FileSyncService::ownsPath(row, path))
        return false;
    // A link inside the project folder must not lead to the app's own files there either.
    const auto folder = FsPaths::realpathBestEffort(targetFolder(row));
    const auto real = FsPaths::realpathBestEffort(path);
    return folder && real && !FileToolsSandbox::isProjectPrivatePath(QDir(*folder).relativeFilePath(*real));
}

QString ProjectFilesSyncService::rowId(const FileSyncRow& key) const
{
    return projectKeyId(key);
}

std::optional<FileSyncRow> ProjectFilesSyncService::decodeRowId(const QString& id) const
{
    const auto parts = splitProjectKey(id);
    if (!parts)
        return std::nullopt;
    return seed(parts->first, parts->second);
}

Task<std::vector<FileSyncRow>> ProjectFilesSyncService::select(QString owner, std::optional<qint64> cursor, QStringList projectIds, QString id)
{
    BackendQuery q = from(kProjectFilesTable);
    q.select().eq(QStringLiteral("user_id"), owner.toStdString());
    if (!id.isEmpty())
        q.eq(QStringLiteral("id"), id.toStdString());
    if (cursor)
        q.gt(QStringLiteral("user_seq"), *cursor).order(QStringLiteral("user_seq"), true);
    if (!projectIds.isEmpty()) {
        Json ids = Json::array();
        for (const QString& p : std::as_const(projectIds))
            ids.push_back(p.toStdString());
        q.in(QStringLiteral("project_id"), ids);
    }
    return selectRows(std::move(q), [](const Json& r) -> std::optional<FileSyncRow> {
        const auto updated = file_rows::time(r, "updated_at");
        const auto id = file_rows::text(r, "id");
        const auto project = file_rows::text(r, "project_id");
        const auto path = file_rows::text(r, "path");
        if (!updated || !id || !project || !path)
            return std::nullopt;
        if (project->isEmpty())
            throw SyncRowFormatError("a project file row has an empty project id");
        FileSyncRow row;
        row.projectId = *project;
        row.name = *path;
        row.content = file_rows::text(r, "content").value_or(QString());
        row.time = *updated;
        const auto del = r.find("deleted_at");
        row.deleted = del != r.end() && !del->is_null();
        row.userSeq = file_rows::integer(r, "user_seq");
        return row;
    });
}

Task<std::vector<FileSyncRow>> ProjectFilesSyncService::pullSinceSeq(qint64 cursor)
{
    return select(userId(), cursor, {});
}

Task<std::vector<FileSyncRow>> ProjectFilesSyncService::fetchShared()
{
    const auto members = co_await db().genericRows().listGenericRows(QStringLiteral("project_members"), userId());
    const SharedProjectOwners shared = sharedProjectOwners(members, userId());
    std::vector<FileSyncRow> out;
    for (const QString& owner : shared.owners) {
        std::vector<FileSyncRow> rows = co_await select(owner, std::nullopt, shared.projectsOf.value(owner));
        for (FileSyncRow& r : rows) {
            // Shared rows never move this user's cursor.
            r.userSeq.reset();
            out.push_back(std::move(r));
        }
    }
    co_return out;
}

FileSyncService::FileLister ProjectFilesSyncService::fileLister() const
{
    // The project's instructions and its rules, the files its edits are pushed for.
    return [](const QString& user) {
        std::vector<LocalFile> out;
        for (const QString& projectId : projectFolderIds(user)) {
            const QDir folder(FileToolsSandbox::projectDirPathSync(user, projectId));
            const QString instructions = folder.filePath(QStringLiteral("INSTRUCTIONS.md"));
            if (QFileInfo(instructions).isFile() && FolderWalk::resolvesInside(instructions, folder.path()))
                out.push_back({seed(projectId, QStringLiteral("INSTRUCTIONS.md")), instructions});
            for (const QString& path : filesIn(folder.filePath(QStringLiteral("rules")), true))
                if (path.endsWith(QLatin1String(".md"), Qt::CaseInsensitive))
                    out.push_back({seed(projectId, folder.relativeFilePath(path)), path});
        }
        return out;
    };
}

Task<std::optional<ProjectFilesSyncService::Membership>> ProjectFilesSyncService::sharedMembership(QString projectId)
{
    const auto members = co_await db().genericRows().listGenericRows(QStringLiteral("project_members"), userId());
    for (const LocalGenericRow& m : members) {
        const auto entity = tryParseJson(m.entityJson.toUtf8());
        if (!entity || !entity->is_object() || jsonString(*entity, "project_id") != projectId)
            continue;
        const QString owner = jsonString(*entity, "owner_id");
        if (owner.isEmpty() || owner == userId())
            continue;
        // Every role but "write" is a read-only membership.
        co_return Membership{owner, jsonString(*entity, "role") == QLatin1String("write")};
    }
    co_return std::nullopt;
}

Task<QString> ProjectFilesSyncService::pushUserId(QString projectId)
{
    try {
        if (const auto m = co_await sharedMembership(projectId))
            co_return m->ownerId;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
    }
    co_return userId();
}

Task<bool> ProjectFilesSyncService::mayWrite(FileSyncRow key)
{
    // A read-only member's edits and deletions stay on this machine: they are not the owner's.
    std::optional<Membership> m;
    try {
        m = co_await sharedMembership(key.projectId);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        co_return true;
    }
    co_return !m || m->canWrite;
}

Task<bool> ProjectFilesSyncService::writeRemote(FileSyncRow row, std::optional<FileSyncRow> seen)
{
    const QString owner = co_await pushUserId(row.projectId);
    const std::string time = isoUtc(row.time).toStdString();
    Json body{{"user_id", owner.toStdString()},
              {"id", QString(row.projectId + QLatin1Char(':') + row.name).toStdString()},
              {"project_id", row.projectId.toStdString()},
              {"path", row.name.toStdString()},
              {"content", row.deleted ? std::string() : row.content.toStdString()},
              {"updated_at", time},
              {"deleted_at", row.deleted ? Json(time) : Json(nullptr)}};
    const QStringList key{QStringLiteral("user_id"), QStringLiteral("id")};
    co_return co_await writeRow(kProjectFilesTable, std::move(body), key, std::move(seen));
}

Task<std::optional<FileSyncRow>> ProjectFilesSyncService::fetchRemote(FileSyncRow key)
{
    const QString owner = co_await pushUserId(key.projectId);
    std::vector<FileSyncRow> rows = co_await select(owner, std::nullopt, {}, key.projectId + QLatin1Char(':') + key.name);
    if (rows.empty())
        co_return std::nullopt;
    co_return std::move(rows.front());
}

} // namespace tallisk
