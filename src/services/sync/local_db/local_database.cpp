/*
 * Turns a user id into a database path and object, and forwards the two row writes to the localdb
 * functions.
 */
#include "services/sync/local_db/local_database.h"

#include "platform/app_data_layout.h"
#include "platform/standard_folders.h"
#include "services/sync/local_db/local_db_statements.h"

#include <QtCore/QDir>

namespace tallisk {

LocalDatabase::LocalDatabase(QString path, QObject* parent) : QObject(parent), handle_(std::move(path)) {}

// The stores refer to handle_, which is declared before them and so is destroyed after them.
LocalDatabase::~LocalDatabase() = default;

QString LocalDatabase::pathForUser(const QString& userId)
{
    return QDir(StandardFolders::appDataRoot()).filePath(AppDataLayout::userDirName(userId) + QStringLiteral("/local.db"));
}

std::unique_ptr<LocalDatabase> LocalDatabase::forUser(const QString& userId)
{
    // A refused id throws from pathForUser, before an object exists.
    return std::make_unique<LocalDatabase>(pathForUser(userId));
}

void LocalDatabase::insertOrReplace(SqlConnection& c, const LocalTable& table, const LocalRowValues& row)
{
    localdb::insertOrReplace(c, table, row);
}

void LocalDatabase::upsert(SqlConnection& c, const LocalTable& table, const LocalRowValues& row)
{
    localdb::upsert(c, table, row);
}

} // namespace tallisk
