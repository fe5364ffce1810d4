#include "services/settings_sync/supabase_settings_store.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_query.h"
#include "services/settings_sync/user_settings_repository.h"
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

// How much a change holds: each list element it adds or removes, each other key.
size_t changeSize(const SettingsChanges& changes)
{
    size_t n = 0;
    for (const SettingsKeyChange& c : changes)
        n += c.elements ? c.elements->added.size() + c.elements->removed.size() : 1;
    return n;
}

QString layerKey(const QString& userId, const QString& projectId, const QString& scope)
{
    return QStringList{userId, projectId, scope}.join(QChar(0x1f));
}

std::optional<qint64> seqOf(const Json& row)
{
    const auto it = row.is_object() ? row.find("user_seq") : row.end();
    return it != row.end() && it->is_number_integer() ? std::optional<qint64>(it->get<qint64>()) : std::nullopt;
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
        return selectOne(client, QStringLiteral("project_settings"), QStringLiteral("settings,user_seq"),
                         {{QStringLiteral("user_id"), userId}, {QStringLiteral("project_id"), projectId}, {QStringLiteral("scope"), scope}});
    };
    const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
    const std::optional<Json> settings = objectColumn(row, "settings");
    remember(layerKey(userId, projectId, scope), Loaded{settings.value_or(Json::object()), seqOf(row)});
    co_return settings;
}

void SupabaseSettingsStore::remember(const QString& key, Loaded version)
{
    QList<Loaded>& versions = loaded_[key];
    versions.push_back(std::move(version));
    while (versions.size() > kVersionsKept)
        versions.pop_front();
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
    const QString scope = settingsScopeKey(source);
    const QString key = layerKey(userId, projectId, scope);
    // Saved without a load here: the document is the change, as a whole.
    const bool whole = !loaded_.contains(key);
    SettingsChanges changes;
    std::optional<size_t> least;
    for (const Loaded& version : loaded_.value(key)) {
        SettingsChanges since = settingsChanges(version.settings, settings);
        const size_t size = changeSize(since);
        if (!least || size <= *least) {
            changes = std::move(since);
            least = size;
        }
    }
    QPointer<BackendClient> client = client_;
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        auto query = [client, userId, projectId, scope] {
            return selectOne(client, QStringLiteral("project_settings"), QStringLiteral("settings,user_seq"),
                             {{QStringLiteral("user_id"), userId}, {QStringLiteral("project_id"), projectId}, {QStringLiteral("scope"), scope}});
        };
        const Json current = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
        if (!client)
            throw CancelledError(QStringLiteral("the backend client is gone"));
        Json document = whole ? settings : objectColumn(current, "settings").value_or(Json::object());
        if (!whole)
            applySettingsChanges(document, changes);
        const std::optional<qint64> seq = seqOf(current);
        if (current.is_object() && seq) {
            BackendQuery q = client->from(QStringLiteral("project_settings"));
            q.update(Json{{"settings", document}})
                .eq(QStringLiteral("user_id"), userId.toStdString())
                .eq(QStringLiteral("project_id"), projectId.toStdString())
                .eq(QStringLiteral("scope"), scope.toStdString())
                .eq(QStringLiteral("user_seq"), *seq)
                .select(QStringLiteral("settings,user_seq"));
            const Json written = co_await q.execute();
            if (written.is_array() && !written.empty()) {
                // What was written is the layer now: a base older than it would take a change
                // back to that base for no change at all (a key taken out stays).
                loaded_.remove(key);
                remember(key, Loaded{document, seqOf(written[0])});
                co_return;
            }
            continue; // another device saved the layer in between: merged over that one
        }
        Json row{{"user_id", userId.toStdString()}, {"project_id", projectId.toStdString()}, {"scope", scope.toStdString()}, {"settings", document}};
        try {
            BackendQuery q = client->from(QStringLiteral("project_settings"));
            q.insert(row).select(QStringLiteral("settings,user_seq")).single();
            const Json written = co_await q.execute();
            loaded_.remove(key);
            remember(key, Loaded{document, seqOf(written)});
            co_return;
        } catch (const BackendError& e) {
            // Another device made the layer first: merged over its row.
            if (e.kind != BackendError::Kind::Rest || e.code != QLatin1String("23505"))
                throw;
        }
    }
    throw BackendError(BackendError::Kind::Rest, 409, QStringLiteral("40001"),
                       QStringLiteral("the project settings kept changing on the backend while this change was saved"));
}

} // namespace tallisk
