#include "services/sync/local_database.h"

#include "platform/standard_folders.h"
#include "services/sync/local_db_statements.h"

#include <QtCore/QDir>

namespace tallisk {

LocalDatabase::LocalDatabase(QString path, QObject* parent) : QObject(parent), handle_(std::move(path)) {}

LocalDatabase::~LocalDatabase() = default;

QString LocalDatabase::pathForUser(const QString& userId)
{
    if (userId.isEmpty() || userId == QLatin1String(".") || userId == QLatin1String("..") || userId.contains(QLatin1Char('/'))
        || userId.contains(QLatin1Char('\\')) || userId.contains(QChar(0)))
        throw std::invalid_argument("user id cannot name a local database folder");
    return QDir(StandardFolders::appDataRoot()).filePath(QStringLiteral("user_") + userId + QStringLiteral("/local.db"));
}

std::unique_ptr<LocalDatabase> LocalDatabase::forUser(const QString& userId)
{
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
