#include "platform/account_stores.h"

#include "platform/app_data_layout.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>

#include <functional>
#include <stdexcept>

namespace tallisk {

namespace {

const QString kPrefix = QStringLiteral("account_");
// Who takes over the keys that earlier versions kept without an account.
const QString kLegacyOwner = QStringLiteral("account_data_owner_v1");
// Written by every earlier version at each session start.
const QString kLastUserId = QStringLiteral("cr_last_user_id");

bool matches(const QStringList& names, const QString& key)
{
    for (const QString& name : names) {
        if (name.endsWith(QLatin1Char('*')) ? key.startsWith(name.chopped(1)) : key == name)
            return true;
    }
    return false;
}

class AccountSecureStore final : public SecureStore {
public:
    AccountSecureStore(std::shared_ptr<SecureStore> shared, QString userId, bool takeLegacy)
        : shared_(std::move(shared)), userId_(std::move(userId)), takeLegacy_(takeLegacy)
    {
    }

    Task<std::optional<QByteArray>> read(QString key) override
    {
        if (userId_.isEmpty())
            co_return std::nullopt;
        const QString own = accountStoreKey(userId_, key);
        std::optional<QByteArray> bytes = co_await shared_->read(own);
        if (bytes || !takeLegacy_ || !matches(legacyAccountSecretKeys(), key))
            co_return bytes;
        std::optional<QByteArray> legacy = co_await shared_->read(key);
        if (!legacy)
            co_return std::nullopt;
        // Written under the account before the old entry goes, so a failure loses nothing.
        co_await shared_->write(own, *legacy);
        co_await shared_->remove(key);
        co_return legacy;
    }

    Task<void> write(QString key, QByteArray bytes) override
    {
        if (userId_.isEmpty())
            throw SecureStoreError("no account is signed in");
        co_await shared_->write(accountStoreKey(userId_, key), std::move(bytes));
    }

    Task<void> remove(QString key) override
    {
        if (userId_.isEmpty())
            co_return;
        co_await shared_->remove(accountStoreKey(userId_, key));
    }

    bool isPersistent() const override { return shared_->isPersistent(); }
    QString filePath() const override { return shared_->filePath(); }

private:
    std::shared_ptr<SecureStore> shared_;
    QString userId_;
    bool takeLegacy_;
};

} // namespace

// Friend of PreferenceStore: reaches the shared store's values and its save queue.
class AccountPreferenceView final : public PreferenceStore {
public:
    AccountPreferenceView(std::function<PreferenceStore&()> shared, QString userId) : shared_(std::move(shared)), userId_(std::move(userId)) {}

    bool contains(const QString& key) const override { return !userId_.isEmpty() && shared_().contains(own(key)); }

    void remove(const QString& key) override
    {
        if (!userId_.isEmpty())
            shared_().remove(own(key));
    }

protected:
    std::optional<QVariant> value(const QString& key) const override
    {
        if (userId_.isEmpty())
            return std::nullopt;
        return shared_().current(own(key));
    }

    void setValue(const QString& key, const QVariant& value) override
    {
        // Signed out, a change is kept by nobody.
        if (!userId_.isEmpty())
            shared_().setValue(own(key), value);
    }

    Task<void> saveValue(QString key, QVariant value) override
    {
        if (userId_.isEmpty())
            return PreferenceStore::saveValue(std::move(key), std::move(value));
        return shared_().queueSave(own(key), std::move(value));
    }

private:
    QString own(const QString& key) const { return accountStoreKey(userId_, key); }

    std::function<PreferenceStore&()> shared_;
    QString userId_;
};

QString accountStoreKey(const QString& userId, const QString& key)
{
    if (!AppDataLayout::isValidUserId(userId))
        throw std::invalid_argument("not an account id");
    return kPrefix + userId + QLatin1Char('/') + key;
}

std::optional<QString> accountOfStoreKey(const QString& key)
{
    if (!key.startsWith(kPrefix))
        return std::nullopt;
    const qsizetype slash = key.indexOf(QLatin1Char('/'), kPrefix.size());
    if (slash < 0)
        return std::nullopt;
    const QString id = key.mid(kPrefix.size(), slash - kPrefix.size());
    if (!AppDataLayout::isValidUserId(id))
        return std::nullopt;
    return id;
}

const QStringList& deviceStoreKeys()
{
    static const QStringList keys{
        QStringLiteral("window_geometry*"),
        // The sign-in page offers the e-mail last typed on this machine.
        QStringLiteral("last_login_account_v1"),
        QStringLiteral("qv_installation_id"),
        // The process's own markers: whether it ended cleanly, and who was signed in.
        kLastUserId,
        kLegacyOwner,
        // The sign-in session of whoever is signed in: replaced at each sign-in, gone at sign-out.
        QStringLiteral("backend_session_v1"),
        // How this machine's window and its start look and behave, before and across sign-ins.
        QStringLiteral("app_ui_language"),
        QStringLiteral("windows_close_behavior"),
        QStringLiteral("window_menu_bar_mode"),
        QStringLiteral("title_bar_layout_controls"),
        QStringLiteral("chat_display_mode"),
        QStringLiteral("show_top_bar_credits"),
        QStringLiteral("image_cache.max_entries"),
        QStringLiteral("secure_store_file_notice_v1"),
        // This installation's updates, release notes and flag cache.
        QStringLiteral("release_notes_last_seen_version"),
        QStringLiteral("app_update_*"),
        QStringLiteral("qv_feature_flags_cache"),
        // Where this machine reaches the map service.
        QStringLiteral("map.serviceOrigin_v1"),
        QStringLiteral("map.tileOrigin_v1"),
    };
    return keys;
}

bool isDeviceStoreKey(const QString& key)
{
    return matches(deviceStoreKeys(), key);
}

QString legacyStoreOwner(PreferenceStore& preferences)
{
    if (const std::optional<QString> settled = preferences.getString(kLegacyOwner))
        return AppDataLayout::isValidUserId(*settled) ? *settled : QString();
    const QString last = preferences.getString(kLastUserId).value_or(QString());
    const QString owner = AppDataLayout::isValidUserId(last) ? last : QString();
    try {
        preferences.setString(kLegacyOwner, owner);
    } catch (const PreferenceStoreError&) {
        // Asked again next time; nothing was moved yet.
    }
    return owner;
}

std::shared_ptr<SecureStore> accountSecureStore(std::shared_ptr<SecureStore> shared, QString userId, bool takeLegacy)
{
    if (!userId.isEmpty() && !AppDataLayout::isValidUserId(userId))
        userId.clear();
    return std::make_shared<AccountSecureStore>(std::move(shared), std::move(userId), takeLegacy);
}

std::shared_ptr<SecureStore> accountSecrets(const QString& userId)
{
    const bool owner = !userId.isEmpty() && legacyStoreOwner(appPreferences()) == userId;
    return accountSecureStore(applicationSecureStore(), userId, owner);
}

const QStringList& legacyAccountSecretKeys()
{
    static const QStringList keys{QStringLiteral("mcp_oauth_*"), QStringLiteral("plugin_secrets")};
    return keys;
}

std::unique_ptr<PreferenceStore> accountPreferenceStore(PreferenceStore& shared, QString userId)
{
    if (!userId.isEmpty() && !AppDataLayout::isValidUserId(userId))
        userId.clear();
    PreferenceStore* store = &shared;
    return std::make_unique<AccountPreferenceView>([store]() -> PreferenceStore& { return *store; }, std::move(userId));
}

PreferenceStore& accountPreferences(const QString& userId)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<PreferenceStore>> views;
    QMutexLocker lock(&mutex);
    std::shared_ptr<PreferenceStore>& view = views[userId];
    if (!view) {
        QString id = AppDataLayout::isValidUserId(userId) ? userId : QString();
        // Follows appPreferences when tests replace it.
        view = std::make_shared<AccountPreferenceView>([]() -> PreferenceStore& { return appPreferences(); }, std::move(id));
    }
    return *view;
}

const QStringList& legacyAccountPreferenceKeys()
{
    // The remote-control switches are not here: a switch given by whoever used the machine
    // before is not taken as given by the next account.
    static const QStringList keys{QStringLiteral("active_project_id_v1"), QStringLiteral("skillUsage"), QStringLiteral("cr_last_session_id"),
                                  QStringLiteral("cr_last_clean_exit"), QStringLiteral("browser_mcp_conflict_dismissed")};
    return keys;
}

namespace {

// Copies from's value under fromKey to to's toKey, whatever its type; false when it has none.
bool copyPreference(PreferenceStore& from, const QString& fromKey, PreferenceStore& to, const QString& toKey)
{
    if (const auto s = from.getString(fromKey))
        to.setString(toKey, *s);
    else if (const auto b = from.getBool(fromKey))
        to.setBool(toKey, *b);
    else if (const auto i = from.getInt(fromKey))
        to.setInt(toKey, *i);
    else if (const auto d = from.getDouble(fromKey))
        to.setDouble(toKey, *d);
    else if (const auto l = from.getStringList(fromKey))
        to.setStringList(toKey, *l);
    else
        return false;
    return true;
}

} // namespace

void migrateLegacyPreferences(PreferenceStore& preferences, const QString& userId)
{
    if (!AppDataLayout::isValidUserId(userId) || legacyStoreOwner(preferences) != userId)
        return;
    std::unique_ptr<PreferenceStore> own = accountPreferenceStore(preferences, userId);
    for (const QString& key : legacyAccountPreferenceKeys()) {
        if (!preferences.contains(key))
            continue;
        try {
            if (!own->contains(key) && !copyPreference(preferences, key, *own, key))
                continue;
            preferences.remove(key);
        } catch (const PreferenceStoreError&) {
            // The old key stays for the next sign-in.
        }
    }
    // A remote-control switch given before keys were kept per account is nobody's now.
    try {
        preferences.remove(QStringLiteral("allow_remote_control_v1"));
    } catch (const PreferenceStoreError&) {
    }
}

std::optional<QString> takeOverAccountPreference(PreferenceStore& shared, const QString& userId, const QString& name, const QString& oldKey)
{
    if (!AppDataLayout::isValidUserId(userId))
        return std::nullopt;
    const QString key = accountStoreKey(userId, name);
    if (oldKey != key && shared.contains(oldKey)) {
        try {
            if (shared.contains(key) || copyPreference(shared, oldKey, shared, key))
                shared.remove(oldKey);
        } catch (const PreferenceStoreError&) {
            // Read from the old key until it moves.
            return oldKey;
        }
    }
    return key;
}

} // namespace tallisk
