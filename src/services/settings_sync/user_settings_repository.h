#pragma once

#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

class BackendClient;

// One changed key of the settings document, by its path of object keys: its new value, or none
// when the key was removed.
struct SettingsKeyChange {
    QStringList path;
    std::optional<Json> value;

    bool operator==(const SettingsKeyChange&) const = default;
};
using SettingsChanges = std::vector<SettingsKeyChange>;

// The keys in which now differs from base: objects are compared key by key, anything else whole.
SettingsChanges settingsChanges(const Json& base, const Json& now);
void applySettingsChanges(Json& document, const SettingsChanges& changes);
Json settingsChangesToJson(const SettingsChanges& changes);
// Entries that do not read are skipped.
SettingsChanges settingsChangesFromJson(const Json& json);

// Where the signed-in user's settings document is kept.
class UserSettingsRepository {
public:
    virtual ~UserSettingsRepository() = default;
    // The account the repository was made for is the one signed in now.
    virtual bool isAuthenticated() const = 0;
    virtual Task<UserSettings> load() = 0;
    // Fails without the account's session: nothing is stored then, and the caller must know.
    virtual Task<void> save(UserSettings settings) = 0;
    // Writes only the changed keys over the document as stored now, so that another device's
    // change of other keys stays; answers the stored document.
    virtual Task<UserSettings> saveChanges(SettingsChanges changes);
};

// The "user_settings" column of the user's "profiles" row.
class SupabaseUserSettingsRepository : public UserSettingsRepository {
public:
    static constexpr int kQueryTimeoutMs = 5000;

    SupabaseUserSettingsRepository(BackendClient* client, std::optional<QString> userId);

    bool isAuthenticated() const override;
    // A missing row, a null or a non-object column give the default document.
    Task<UserSettings> load() override;
    Task<void> save(UserSettings settings) override;
    // Written only over the row version it read (its "updated_at"): a save of another device or
    // window in between is read again and the changes applied over it.
    Task<UserSettings> saveChanges(SettingsChanges changes) override;
    static constexpr int kSaveAttempts = 5;

private:
    QPointer<BackendClient> client_;
    QString userId_;
};

} // namespace tallisk
