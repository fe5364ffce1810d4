/*
 * Maps agent memory files to backend rows and back for the shared sync code in FileSyncService.
 * Scope, project id, agent type and name form a file's key, from which the local path, the text id
 * and the backend's key columns are derived. Keys made from caller input, folder listings or text
 * ids go through seed, so their agent type is in its folder form; rows from the backend keep
 * theirs as sent until a path is needed. An empty path means that a row has no place on this
 * device.
 */
#include "services/sync/agent_memory_sync_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"

#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/file_sync_rows.h"
#include "services/sync/sync_table_sink.h"
#include "tools/file_tools_sandbox.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

const QString kAgentMemoryTable = QStringLiteral("cc_agent_memory_files");

// Turns one backend row into a FileSyncRow and treats gaps in three ways. Without an agent type or
// file name it throws, without a time or scope it yields nullopt, and a missing project id or
// content gets a default.
std::optional<FileSyncRow> agentFileOfRow(const Json& r)
{
    const auto agent = file_rows::text(r, "agent_type");
    const auto file = file_rows::text(r, "file_name");
    if (!agent || !file)
        throw SyncRowFormatError("an agent memory row lacks its agent type or file name");
    const auto mtime = file_rows::time(r, "mtime");
    const auto scope = file_rows::text(r, "scope");
    if (!mtime || !scope)
        return std::nullopt;
    FileSyncRow row;
    row.projectId = file_rows::text(r, "project_id").value_or(QString::fromLatin1(AgentMemorySyncService::kGlobalProject));
    row.scope = *scope;
    row.agentType = *agent;
    row.name = *file;
    row.content = file_rows::text(r, "content").value_or(QString());
    row.time = *mtime;
    row.deleted = file_rows::flag(r, "deleted");
    row.userSeq = file_rows::integer(r, "user_seq");
    return row;
}

// The backend's key of a file: one of the user scope belongs to no project.
Json keyOf(const QString& userId, const FileSyncRow& key)
{
    // The project id is overridden for the user scope, so a key with scope "user" and project "p1"
    // addresses the same backend row as one with "__global__".
    const QString project = key.scope == QLatin1String("user") ? QString::fromLatin1(AgentMemorySyncService::kGlobalProject) : key.projectId;
    return Json{{"user_id", userId.toStdString()},
                {"project_id", project.toStdString()},
                {"scope", key.scope.toStdString()},
                {"agent_type", key.agentType.toStdString()},
                {"file_name", key.name.toStdString()}};
}

// A hidden folder beside the agents' (a copy a tool left, a ".git") is no agent: its files
// neither leave this device as an agent's nor are written here from a row that names one.
bool isAgentFolderName(const QString& folder)
{
    return FileSyncService::isSafeRelativeName(folder, false) && !folder.startsWith(QLatin1Char('.'));
}

} // namespace

AgentMemorySyncService::AgentMemorySyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client)
    : FileSyncService(std::move(userId), std::move(db), client,
                      {QStringLiteral("agent_memory_push"), QStringLiteral("agent_memory.pull_seq"), QStringLiteral("agent_memory"),
                       QStringLiteral("agent_memory.scanned_to")})
{
}

QString AgentMemorySyncService::sanitizeAgentTypeForPath(const QString& agentType)
{
    // Works on a copy. A name already converted comes back unchanged, so it does no harm that both
    // seed and targetFolder convert it.
    return QString(agentType).replace(QLatin1Char(':'), QLatin1Char('-'));
}

FileSyncRow AgentMemorySyncService::seed(QString agentType, QString scope, QString projectId, QString fileName)
{
    return seedRow(std::move(projectId), std::move(scope), sanitizeAgentTypeForPath(agentType), std::move(fileName));
}

Task<bool> AgentMemorySyncService::pushFile(QString agentType, QString fileName, QString projectId, QString scope)
{
    // seed takes the scope before the project id and the file name last, unlike this method's own
    // parameters; all are strings, so the compiler would not catch a swap.
    return pushOne(seed(std::move(agentType), std::move(scope), std::move(projectId), std::move(fileName)));
}

Task<bool> AgentMemorySyncService::deleteFile(QString agentType, QString fileName, QString projectId, QString scope)
{
    return pushDelete(seed(std::move(agentType), std::move(scope), std::move(projectId), std::move(fileName)));
}

QString AgentMemorySyncService::agentMemoryDir(const QString& userId, const QString& agentType, const QString& scope, const QString& projectId)
{
    if (scope == QLatin1String("user"))
        return FileToolsSandbox::agentMemoryUserPath(userId, agentType);
    if (scope == QLatin1String("project"))
        return FileToolsSandbox::agentMemoryProjectPath(userId, projectId, agentType);
    return FileToolsSandbox::agentMemoryLocalPath(userId, projectId, agentType);
}

QString AgentMemorySyncService::targetFolder(const FileSyncRow& row) const
{
    // The agent type and the project id each name one folder.
    const QString agent = sanitizeAgentTypeForPath(row.agentType);
    if (!isAgentFolderName(agent))
        return {};
    // The user scope skips this check because its folder is built without the project id.
    if (row.scope != QLatin1String("user") && !SessionPaths::isValidProjectId(row.projectId))
        return {};
    try {
        return agentMemoryDir(userId(), agent, row.scope, row.projectId);
    } catch (const std::invalid_argument&) {
        // A part that the path functions reject ends like the checks above, with an empty folder,
        // so one bad row is refused without this exception reaching the caller.
        return {};
    }
}

QString AgentMemorySyncService::localPath(const FileSyncRow& row) const
{
    const QString folder = targetFolder(row);
    if (folder.isEmpty() || !isSafeRelativeName(row.name, false))
        return {};
    return QDir(folder).filePath(row.name);
}

QString AgentMemorySyncService::rowId(const FileSyncRow& key) const
{
    // decodeRowId relies on this order of the parts: agent "a:b" seeded for project "p1" with file
    // "n.md" gives "project|p1|a-b|n.md".
    return QStringList{key.scope, key.projectId, key.agentType, key.name}.join(QLatin1Char('|'));
}

std::optional<FileSyncRow> AgentMemorySyncService::decodeRowId(const QString& id) const
{
    const QStringList parts = id.split(QLatin1Char('|'));
    if (parts.size() != 4)
        return std::nullopt;
    // seed wants the agent type first, while the id starts with the scope, hence the index order
    // 2, 0, 1, 3.
    return seed(parts[2], parts[0], parts[1], parts[3]);
}

Task<std::optional<FileSyncRow>> AgentMemorySyncService::readLocalRow(FileSyncRow key)
{
    // Any scope but these two yields no row, so a file of the local scope is not read here even
    // when its key is asked for.
    if (key.scope != QLatin1String("user") && key.scope != QLatin1String("project"))
        co_return std::nullopt;
    const QString path = localPath(key);
    if (path.isEmpty())
        co_return std::nullopt;
    // Gives the returned row the same project id that keyOf sends and fileLister seeds for this
    // scope.
    if (key.scope == QLatin1String("user"))
        key.projectId = QString::fromLatin1(kGlobalProject);
    // Worked out before the call below, which moves key away; function arguments have no fixed
    // order of evaluation.
    const QString folder = targetFolder(key);
    co_return readFileRow(path, folder, std::move(key));
}

Task<std::vector<FileSyncRow>> AgentMemorySyncService::pullSinceSeq(qint64 cursor)
{
    return selectOwnSince(kAgentMemoryTable, cursor, agentFileOfRow);
}

Task<std::optional<FileSyncRow>> AgentMemorySyncService::fetchRemote(FileSyncRow key)
{
    const Json k = keyOf(userId(), key);
    BackendQuery q = from(kAgentMemoryTable);
    q.select();
    for (auto it = k.begin(); it != k.end(); ++it)
        q.eq(QString::fromStdString(it.key()), it.value());
    std::vector<FileSyncRow> rows = co_await selectRows(std::move(q), agentFileOfRow);
    if (rows.empty())
        co_return std::nullopt;
    co_return std::move(rows.front());
}

FileSyncService::FileLister AgentMemorySyncService::fileLister() const
{
    // The user's and the projects' scopes; the local scope never leaves the machine.
    return [](const QString& user) {
        std::vector<LocalFile> out;
        auto addFolder = [&out](const QString& agentsFolder, const QString& scope, const QString& projectId) {
            const QDir agents(agentsFolder);
            for (const QString& agent : foldersIn(agentsFolder)) {
                if (!isAgentFolderName(agent))
                    continue;
                for (const QString& path : filesIn(agents.filePath(agent), false))
                    out.push_back({seed(agent, scope, projectId, QFileInfo(path).fileName()), path});
            }
        };
        const QString folder = QStringLiteral("agent-memory");
        addFolder(QDir(FileToolsSandbox::userRootPath(user)).filePath(folder), QStringLiteral("user"), QString::fromLatin1(kGlobalProject));
        for (const QString& projectId : projectFolderIds(user))
            addFolder(QDir(FileToolsSandbox::projectDirPathSync(user, projectId)).filePath(folder), QStringLiteral("project"), projectId);
        return out;
    };
}

Task<bool> AgentMemorySyncService::writeRemote(FileSyncRow row, std::optional<FileSyncRow> seen)
{
    Json body = keyOf(userId(), row);
    QStringList keyColumns;
    // The key columns are collected while body holds nothing else; run after the lines below, this
    // loop would count content, mtime and deleted among them.
    for (auto it = body.begin(); it != body.end(); ++it)
        keyColumns << QString::fromStdString(it.key());
    // A deletion is written as a row like any other, with empty content and the flag set.
    body["content"] = row.deleted ? std::string() : row.content.toStdString();
    body["mtime"] = isoUtc(row.time).toStdString();
    body["deleted"] = row.deleted;
    co_return co_await writeRow(kAgentMemoryTable, std::move(body), keyColumns, std::move(seen));
}

} // namespace tallisk
