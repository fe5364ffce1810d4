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

// The elements a list gained and lost against the version a change was made on. An element that
// is an object with a text "id" is that id (an edit of it is an addition that replaces it).
struct SettingsListEdit {
    std::vector<Json> added;
    std::vector<Json> removed;
    // The elements kept were put in another order: the change's list gives it.
    bool reordered = false;
    // Objects without an id edited in place, as (the entry as the change saw it, the entry now):
    // the edit takes the place of that entry, or of what another device made of it.
    std::vector<std::pair<Json, Json>> replaced;

    bool operator==(const SettingsListEdit&) const = default;
};

// One changed key of the settings document, by its path of object keys: its new value, or none
// when the key was removed.
struct SettingsKeyChange {
    QStringList path;
    std::optional<Json> value;
    // Set for a list: applied to the list as stored, so that elements another device added or
    // removed meanwhile stay so; value is used where the document holds no list.
    std::optional<SettingsListEdit> elements;
    // The key's value in the version the change was made on (null when absent), and when the
    // change was made (ms since the epoch, 0 when not known): a key that another device set later
    // than this change keeps its value, and the change is set aside.
    std::optional<Json> was;
    qint64 madeAtMs = 0;

    bool operator==(const SettingsKeyChange&) const = default;
};
using SettingsChanges = std::vector<SettingsKeyChange>;

// The key of the settings document under which a write records, per changed key, when the change
// was made; older clients keep it as a key they do not read. A list's elements have entries of
// their own ("path[element]"), so that an older change of one gives way to a later one.
inline constexpr const char* kSettingsKeyTimesKey = "key_changed_at";

// The keys in which now differs from base: objects are compared key by key, lists by element
// (a list whose elements moved takes the new order for them), anything else whole.
SettingsChanges settingsChanges(const Json& base, const Json& now);
// Applies the changes over the document; answers the changes set aside because the document holds
// a later change of the same key (or list element) made elsewhere. Of a list change only the
// element edits that gave way are answered.
SettingsChanges applySettingsChanges(Json& document, const SettingsChanges& changes);
// The keys of set-aside changes as the user is told them (dotted paths), each once.
QStringList settingsChangeKeys(const SettingsChanges& changes);

// A write of changed keys: the stored document, and the changes that gave way to later ones.
struct SavedSettings {
    UserSettings settings;
    SettingsChanges setAside;
};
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
    virtual Task<SavedSettings> saveChanges(SettingsChanges changes);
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
    Task<SavedSettings> saveChanges(SettingsChanges changes) override;
    static constexpr int kSaveAttempts = 5;

private:
    QPointer<BackendClient> client_;
    QString userId_;
};

} // namespace tallisk
