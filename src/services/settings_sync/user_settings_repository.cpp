#include "services/settings_sync/user_settings_repository.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "utils/async/timeout.h"

#include <stdexcept>

namespace tallisk {

namespace {

Task<Json> selectSettings(QPointer<BackendClient> client, std::string userId)
{
    if (!client)
        throw CancelledError(QStringLiteral("the backend client is gone"));
    BackendQuery q = client->from(QStringLiteral("profiles"));
    q.select(QStringLiteral("user_settings")).eq(QStringLiteral("id"), userId).maybeSingle();
    co_return co_await q.execute();
}

} // namespace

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
    if (row.is_object()) {
        auto it = row.find("user_settings");
        if (it != row.end() && it->is_object())
            co_return UserSettings::fromJson(*it);
    }
    co_return UserSettings{};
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
