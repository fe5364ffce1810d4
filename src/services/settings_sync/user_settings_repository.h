#pragma once

#include "utils/async/task.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class BackendClient;

// Where the signed-in user's settings document is kept.
class UserSettingsRepository {
public:
    virtual ~UserSettingsRepository() = default;
    // The account the repository was made for is the one signed in now.
    virtual bool isAuthenticated() const = 0;
    virtual Task<UserSettings> load() = 0;
    // Fails without the account's session: nothing is stored then, and the caller must know.
    virtual Task<void> save(UserSettings settings) = 0;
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

private:
    QPointer<BackendClient> client_;
    QString userId_;
};

} // namespace tallisk
