#include "services/settings_sync/supabase_settings_store.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "utils/async/timeout.h"

namespace tallisk {

namespace {

Task<Json> selectOne(QPointer<BackendClient> client, QString table, QString column, QList<QPair<QString, QString>> filters)
{
    if (!client)
        throw CancelledError(QStringLiteral("the backend client is gone"));
    BackendQuery q = client->from(table);
    q.select(column);
    for (const auto& [name, value] : filters)
        q.eq(name, value.toStdString());
    q.maybeSingle();
    co_return co_await q.execute();
}

// The column of the one row, when it holds an object.
std::optional<Json> objectColumn(const Json& row, const char* column)
{
    if (!row.is_object())
        return std::nullopt;
    auto it = row.find(column);
    if (it == row.end() || !it->is_object())
        return std::nullopt;
    return std::optional<Json>(std::in_place, *it);
}

} // namespace

QString settingsScopeKey(SettingSource source)
{
    switch (source) {
    case SettingSource::projectSettings:
        return QStringLiteral("project");
    case SettingSource::localSettings:
        return QStringLiteral("local");
    default:
        return {};
    }
}

Task<std::optional<Json>> SupabaseSettingsStore::load(SettingSource source, QString projectId, QString userId)
{
    if (source == SettingSource::policySettings)
        co_return std::nullopt;
    QPointer<BackendClient> client = client_;
    if (source == SettingSource::userSettings) {
        auto query = [client, userId] {
            return selectOne(client, QStringLiteral("profiles"), QStringLiteral("user_settings"), {{QStringLiteral("id"), userId}});
        };
        const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
        co_return objectColumn(row, "user_settings");
    }
    if (projectId.isEmpty())
        co_return std::nullopt;
    const QString scope = settingsScopeKey(source);
    auto query = [client, userId, projectId, scope] {
        return selectOne(client, QStringLiteral("project_settings"), QStringLiteral("settings"),
                         {{QStringLiteral("user_id"), userId}, {QStringLiteral("project_id"), projectId}, {QStringLiteral("scope"), scope}});
    };
    const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
    co_return objectColumn(row, "settings");
}

Task<void> SupabaseSettingsStore::save(SettingSource source, Json settings, QString projectId, QString userId)
{
    if (source == SettingSource::policySettings || !client_)
        co_return;
    if (source == SettingSource::userSettings) {
        Json values = Json::object();
        values["user_settings"] = std::move(settings);
        BackendQuery q = client_->from(QStringLiteral("profiles"));
        q.update(values).eq(QStringLiteral("id"), userId.toStdString());
        co_await q.execute();
        co_return;
    }
    if (projectId.isEmpty())
        co_return;
    Json row = Json::object();
    row["user_id"] = userId.toStdString();
    row["project_id"] = projectId.toStdString();
    row["scope"] = settingsScopeKey(source).toStdString();
    row["settings"] = std::move(settings);
    BackendQuery q = client_->from(QStringLiteral("project_settings"));
    q.upsert(row, QStringLiteral("user_id,project_id,scope"));
    co_await q.execute();
}

} // namespace tallisk
