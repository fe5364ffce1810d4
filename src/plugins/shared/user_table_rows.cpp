#include "plugins/shared/user_table_rows.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/sync/local_db/local_database.h"
#include "utils/failures.h"
#include "utils/time.h"

namespace tallisk {

std::optional<QString> backendUserId(BackendClient* client)
{
    if (!client)
        return std::nullopt;
    const std::optional<BackendSession>& session = client->auth().session();
    if (!session)
        return std::nullopt;
    const QString id = session->userId();
    return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

QString nowIsoUtc() { return isoUtc(QDateTime::currentDateTimeUtc()); }

QString rowText(const Json& row, const char* key)
{
    auto it = row.is_object() ? row.find(key) : row.end();
    if (!row.is_object() || it == row.end() || !it->is_string())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

QDateTime rowTime(const Json& row, const char* key)
{
    std::optional<QDateTime> t = parseIsoUtc(rowText(row, key));
    if (!t)
        throw JsonTypeError(QStringLiteral("\"%1\" must be an ISO-8601 time").arg(QLatin1String(key)));
    return *t;
}

std::optional<QDateTime> rowOptTime(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    return rowTime(row, key);
}

LocalRowValues genericRowValues(const QString& table, const Json& row)
{
    const QString id = rowText(row, "id");
    const QString user = rowText(row, "user_id");
    const QDateTime created = rowOptTime(row, "created_at").value_or(QDateTime::currentDateTimeUtc());
    LocalGenericRow local{table, id, user, toJsonText(row), std::nullopt, created, rowOptTime(row, "deleted_at")};
    LocalRowValues values = local.values();
    values.set(QStringLiteral("deleted_at"), sqlOptTime(local.deletedAt));
    auto seq = row.find("user_seq");
    if (seq != row.end() && seq->is_number())
        values.set(QStringLiteral("user_seq"), SqlValue(static_cast<qint64>(seq->get<double>())));
    return values;
}

Task<void> mirrorGenericRow(LocalDatabase& db, QString table, Json row)
{
    co_await db.genericRows().upsertGenericRow(genericRowValues(table, row));
}

} // namespace tallisk
