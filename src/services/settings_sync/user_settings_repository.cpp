#include "services/settings_sync/user_settings_repository.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/time.h"

#include <stdexcept>

namespace tallisk {

namespace {

Task<Json> selectSettings(QPointer<BackendClient> client, std::string userId, QString columns = QStringLiteral("user_settings"))
{
    if (!client)
        throw CancelledError(QStringLiteral("the backend client is gone"));
    BackendQuery q = client->from(QStringLiteral("profiles"));
    q.select(columns).eq(QStringLiteral("id"), userId).maybeSingle();
    co_return co_await q.execute();
}

UserSettings settingsOfRow(const Json& row)
{
    if (row.is_object()) {
        auto it = row.find("user_settings");
        if (it != row.end() && it->is_object())
            return UserSettings::fromJson(*it);
    }
    return UserSettings{};
}

void collectChanges(const Json& base, const Json& now, QStringList& path, SettingsChanges& out)
{
    for (auto it = now.begin(); it != now.end(); ++it) {
        const auto was = base.find(it.key());
        path << QString::fromStdString(it.key());
        if (was != base.end() && was->is_object() && it->is_object())
            collectChanges(*was, *it, path, out);
        else if (was == base.end() || !jsonEqualIgnoringKeyOrder(*was, *it))
            out.push_back({path, std::optional<Json>(std::in_place, *it)});
        path.removeLast();
    }
    for (auto it = base.begin(); it != base.end(); ++it)
        if (!now.contains(it.key()))
            out.push_back({path + QStringList{QString::fromStdString(it.key())}, std::nullopt});
}

} // namespace

SettingsChanges settingsChanges(const Json& base, const Json& now)
{
    SettingsChanges out;
    if (!base.is_object() || !now.is_object()) {
        if (!jsonEqualIgnoringKeyOrder(base, now))
            out.push_back({{}, std::optional<Json>(std::in_place, now)});
        return out;
    }
    QStringList path;
    collectChanges(base, now, path, out);
    return out;
}

void applySettingsChanges(Json& document, const SettingsChanges& changes)
{
    for (const SettingsKeyChange& change : changes) {
        if (change.path.isEmpty()) {
            document = change.value.value_or(Json::object());
            continue;
        }
        if (!document.is_object())
            document = Json::object();
        Json* at = &document;
        for (qsizetype i = 0; i + 1 < change.path.size(); ++i) {
            Json& next = (*at)[change.path[i].toStdString()];
            if (!next.is_object())
                next = Json::object();
            at = &next;
        }
        const std::string key = change.path.last().toStdString();
        if (change.value)
            (*at)[key] = *change.value;
        else
            at->erase(key);
    }
}

Json settingsChangesToJson(const SettingsChanges& changes)
{
    Json out = Json::array();
    for (const SettingsKeyChange& change : changes) {
        Json path = Json::array();
        for (const QString& key : change.path)
            path.push_back(key.toStdString());
        Json entry{{"path", std::move(path)}};
        if (change.value)
            entry["value"] = *change.value;
        out.push_back(std::move(entry));
    }
    return out;
}

SettingsChanges settingsChangesFromJson(const Json& json)
{
    SettingsChanges out;
    if (!json.is_array())
        return out;
    for (const Json& entry : json) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_array())
            continue;
        SettingsKeyChange change;
        bool readable = true;
        for (const Json& key : entry["path"]) {
            if (!key.is_string()) {
                readable = false;
                break;
            }
            change.path << QString::fromStdString(key.get<std::string>());
        }
        if (!readable)
            continue;
        if (entry.contains("value"))
            change.value.emplace(entry["value"]);
        out.push_back(std::move(change));
    }
    return out;
}

Task<UserSettings> UserSettingsRepository::saveChanges(SettingsChanges changes)
{
    const UserSettings stored = co_await load();
    Json document = stored.toJson();
    applySettingsChanges(document, changes);
    // A merge that does not read (a key of another type) throws: nothing is written then.
    UserSettings merged = UserSettings::fromJson(document);
    co_await save(merged);
    co_return merged;
}

SupabaseUserSettingsRepository::SupabaseUserSettingsRepository(BackendClient* client, std::optional<QString> userId)
    : client_(client), userId_(userId.value_or(QString()))
{
}

bool SupabaseUserSettingsRepository::isAuthenticated() const
{
    if (!client_ || userId_.isEmpty())
        return false;
    const std::optional<BackendSession>& session = client_->auth().session();
    return session && session->userId() == userId_;
}

Task<UserSettings> SupabaseUserSettingsRepository::load()
{
    if (!isAuthenticated())
        throw std::logic_error("No authenticated session for the settings account");
    QPointer<BackendClient> client = client_;
    const std::string userId = userId_.toStdString();
    auto query = [client, userId] { return selectSettings(client, userId); };
    const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
    if (!isAuthenticated())
        throw std::logic_error("Settings account session changed during load");
    co_return settingsOfRow(row);
}

Task<UserSettings> SupabaseUserSettingsRepository::saveChanges(SettingsChanges changes)
{
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        if (!isAuthenticated())
            throw std::logic_error("No authenticated session for the settings account; the settings were not stored");
        QPointer<BackendClient> client = client_;
        const std::string userId = userId_.toStdString();
        auto query = [client, userId] { return selectSettings(client, userId, QStringLiteral("user_settings,updated_at")); };
        const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
        if (!isAuthenticated())
            throw std::logic_error("Settings account session changed during save");
        Json document = settingsOfRow(row).toJson();
        applySettingsChanges(document, changes);
        // A merge that does not read (a key of another type) throws: nothing is written then.
        UserSettings merged = UserSettings::fromJson(document);
        const std::optional<QString> version = row.is_object() ? jsonOptString(row, "updated_at") : std::nullopt;
        const std::optional<QDateTime> versionTime = version ? parseIsoUtc(*version) : std::nullopt;
        if (!row.is_object() || !versionTime) {
            // No row yet, or one that was never dated: nothing to be conditional on.
            co_await save(merged);
            co_return merged;
        }
        // The next version differs from the one read even when both fall in one millisecond.
        QDateTime next = QDateTime::currentDateTimeUtc();
        if (next <= *versionTime)
            next = versionTime->addMSecs(1);
        Json values = Json::object();
        values["user_settings"] = merged.toJson();
        values["updated_at"] = isoUtc(next).toStdString();
        BackendQuery q = client_->from(QStringLiteral("profiles"));
        q.update(values).eq(QStringLiteral("id"), userId).eq(QStringLiteral("updated_at"), version->toStdString()).select(QStringLiteral("id"));
        const Json written = co_await q.execute();
        if (written.is_array() && !written.empty())
            co_return merged;
    }
    throw Error(ErrorKind::network, QStringLiteral("The settings kept changing on the server while they were saved"), QStringLiteral("settings_conflict"));
}

Task<void> SupabaseUserSettingsRepository::save(UserSettings settings)
{
    if (!isAuthenticated())
        throw std::logic_error("No authenticated session for the settings account; the settings were not stored");
    Json values = Json::object();
    values["user_settings"] = settings.toJson();
    BackendQuery q = client_->from(QStringLiteral("profiles"));
    q.update(values).eq(QStringLiteral("id"), userId_.toStdString());
    co_await q.execute();
}

} // namespace tallisk
