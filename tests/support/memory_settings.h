#pragma once

#include "services/settings_sync/user_settings_repository.h"
#include "utils/async/timeout.h"
#include "utils/settings/settings_store.h"

#include <QtCore/QString>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

namespace tallisk::test {

// The stored "user_settings" column, with scripted delays and failures.
struct StoredSettings : UserSettingsRepository {
    bool authenticated = true;
    Json stored = Json::object();
    int loadDelayMs = 0;
    int saveDelayMs = 0;
    int failingLoads = 0;
    int failingSaves = 0;
    int loads = 0;
    int saves = 0;
    int savesRunning = 0;
    int mostSavesAtOnce = 0;

    bool isAuthenticated() const override { return authenticated; }
    Task<UserSettings> load() override
    {
        ++loads;
        if (loadDelayMs)
            co_await sleepFor(loadDelayMs);
        if (failingLoads > 0) {
            --failingLoads;
            throw std::runtime_error("backend down");
        }
        co_return UserSettings::fromJson(stored);
    }
    // The real repository's rule: no write without the account's session.
    Task<void> save(UserSettings settings) override
    {
        co_await write();
        stored = settings.toJson();
    }
    // The changed keys over what is stored when the write lands.
    Task<SavedSettings> saveChanges(SettingsChanges changes) override
    {
        co_await write();
        Json document = UserSettings::fromJson(stored).toJson();
        SettingsChanges setAside = applySettingsChanges(document, changes);
        UserSettings merged = UserSettings::fromJson(document);
        stored = merged.toJson();
        co_return SavedSettings{std::move(merged), std::move(setAside)};
    }

private:
    Task<void> write()
    {
        if (!authenticated)
            throw std::logic_error("No authenticated session for the settings account");
        mostSavesAtOnce = std::max(mostSavesAtOnce, ++savesRunning);
        if (saveDelayMs)
            co_await sleepFor(saveDelayMs);
        --savesRunning;
        if (failingSaves > 0) {
            --failingSaves;
            throw std::runtime_error("write refused");
        }
        ++saves;
    }
};

// Settings layers kept in memory by layer, project and user, as the backend table keeps them.
struct MemorySettingsStore : SettingsStore {
    std::map<std::tuple<int, QString, QString>, Json> rows;
    int saves = 0;

    Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) override
    {
        if (source == SettingSource::policySettings || (source != SettingSource::userSettings && projectId.isEmpty()))
            co_return std::nullopt;
        auto it = rows.find({int(source), source == SettingSource::userSettings ? QString() : projectId, userId});
        if (it == rows.end())
            co_return std::nullopt;
        co_return std::optional<Json>(std::in_place, it->second);
    }
    Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) override
    {
        if (source == SettingSource::policySettings || (source != SettingSource::userSettings && projectId.isEmpty()))
            co_return;
        ++saves;
        rows[{int(source), source == SettingSource::userSettings ? QString() : projectId, userId}] = std::move(settings);
    }
};

} // namespace tallisk::test
