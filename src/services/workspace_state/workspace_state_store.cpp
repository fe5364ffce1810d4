/*
 * Stores texts by key in one SQLite table, in a file whose place follows from the user, the
 * project and a hash of the workspace path. Nothing is opened at construction: the first read or
 * write awaits open(), which starts a single shared opening and afterwards hands out the same
 * database. Callers get a plain pointer that the store still owns, so dispose() belongs after
 * their work has finished.
 */
#include "services/workspace_state/workspace_state_store.h"

#include "platform/sqlite/database.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/files/owner_only_files.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

WorkspaceStateStore::WorkspaceStateStore(std::optional<QString> userId, QString projectId, QString workspacePath)
    : userId_(std::move(userId)), projectId_(std::move(projectId)), workspacePath_(std::move(workspacePath))
{
}

WorkspaceStateStore::~WorkspaceStateStore() = default;

QString WorkspaceStateStore::workspaceHash(const QString& workspacePath)
{
    return QString::fromLatin1(QCryptographicHash::hash(workspacePath.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString WorkspaceStateStore::databasePath() const
{
    // An empty user id is treated as no user, so both lead to the same file.
    const std::optional<QString> user = userId_ && !userId_->isEmpty() ? userId_ : std::nullopt;
    return FileToolsSandbox::workspaceStateDbPath(user, projectId_, workspaceHash(workspacePath_));
}

Task<Database*> WorkspaceStateStore::openOnce()
{
    co_await scope_.enter();
    const QString path = databasePath();
    // SQLite creates a missing database file but not its parent folders.
    if (!makeOwnerOnlyFolders(QFileInfo(path).absolutePath()))
        throw std::runtime_error("cannot create the folder of " + path.toStdString());
    auto db = std::make_unique<Database>(path);
    const QString schema = QStringLiteral("CREATE TABLE IF NOT EXISTS ItemTable (key TEXT PRIMARY KEY, value TEXT)");
    co_await db->execute(schema);
    // Set only once the table exists, because open() returns db_ without waiting as soon as it is
    // there.
    db_ = std::move(db);
    co_return db_.get();
}

Task<Database*> WorkspaceStateStore::open()
{
    if (db_)
        co_return db_.get();
    // Concurrent first calls share one opening; a failed opening stays the answer.
    if (!opening_)
        opening_ = shareTask(scope_.run([this] { return openOnce(); }));
    co_return co_await awaitShared(*opening_);
}

Task<std::optional<QString>> WorkspaceStateStore::getString(QString key)
{
    Database* db = co_await open();
    const QString sql = QString::fromLatin1("SELECT value FROM ItemTable WHERE key = ?");
    const QString column = QString::fromLatin1("value");
    SqlParams params;
    params.emplace_back(key);
    const std::optional<SqlRow> row = co_await db->queryOne(sql, std::move(params));
    // Stays nullopt when the key has no row, unlike a stored empty text.
    std::optional<QString> out;
    if (row)
        out = row->optText(column);
    co_return out;
}

Task<void> WorkspaceStateStore::setString(QString key, QString value)
{
    Database* db = co_await open();
    const QString sql = QStringLiteral(
        "INSERT INTO ItemTable (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    SqlParams params;
    params.emplace_back(key);
    params.emplace_back(value);
    co_await db->execute(sql, std::move(params));
}

Task<void> WorkspaceStateStore::dispose()
{
    // A store that never opened has nothing to close. Closing is awaited before the object is
    // destroyed.
    if (db_) {
        co_await db_->close();
        db_.reset();
    }
}

} // namespace tallisk
