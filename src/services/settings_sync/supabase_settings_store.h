#pragma once

#include "utils/settings/settings_store.h"

#include <QtCore/QPointer>

namespace tallisk {

class BackendClient;

// The user layer in "profiles.user_settings"; a project's own and personal layers in
// "project_settings", one row per user, project and scope.
class SupabaseSettingsStore : public SettingsStore {
public:
    static constexpr int kQueryTimeoutMs = 5000;

    explicit SupabaseSettingsStore(BackendClient* client) : client_(client) {}

    Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) override;
    Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) override;

private:
    QPointer<BackendClient> client_;
};

// "project" or "local"; empty for the other layers.
QString settingsScopeKey(SettingSource source);

} // namespace tallisk
