#pragma once

#include "utils/settings/settings_store.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>

namespace tallisk {

class BackendClient;

// The user layer in "profiles.user_settings"; a project's own and personal layers in
// "project_settings", one row per user, project and scope. A project layer is saved as the keys
// and list elements changed since it was loaded here, over the row as the backend has it then and
// only on that version, so that another device's change saved meanwhile stays.
class SupabaseSettingsStore : public SettingsStore {
public:
    static constexpr int kQueryTimeoutMs = 5000;

    explicit SupabaseSettingsStore(BackendClient* client) : client_(client) {}

    Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) override;
    Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) override;

    static constexpr int kSaveAttempts = 5;

private:
    // The versions of each project layer last loaded or saved here, by user, project and scope,
    // newest last: a save is taken as made over the one it differs least from, since other
    // readers load the layer between a caller's load and its save.
    struct Loaded {
        Json settings;
        std::optional<qint64> seq;
    };
    static constexpr int kVersionsKept = 4;
    void remember(const QString& key, Loaded version);
    QHash<QString, QList<Loaded>> loaded_;
    QPointer<BackendClient> client_;
};

// "project" or "local"; empty for the other layers.
QString settingsScopeKey(SettingSource source);

} // namespace tallisk
