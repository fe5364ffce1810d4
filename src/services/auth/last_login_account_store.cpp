#include "services/auth/last_login_account_store.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"

namespace tallisk {

namespace {
const QString kKey = QStringLiteral("last_login_account_v1");
}

LastLoginAccountStore::LastLoginAccountStore(Opener open) : open_(std::move(open)) {}

LastLoginAccountStore::~LastLoginAccountStore() = default;

LastLoginAccountStore& LastLoginAccountStore::instance()
{
    static auto* store = new LastLoginAccountStore();
    return *store;
}

void LastLoginAccountStore::ensureInitialized()
{
    if (opened_)
        return;
    opened_ = true;
    try {
        if (open_) {
            owned_ = open_();
            store_ = owned_.get();
        } else {
            store_ = &appPreferences();
        }
    } catch (...) {
        owned_.reset();
        store_ = nullptr;
    }
}

std::optional<QString> LastLoginAccountStore::read() const
{
    if (!store_)
        return std::nullopt;
    // A queued save reads back from the store at once.
    const std::optional<QString> v = store_->getString(kKey);
    if (!v || v->trimmed().isEmpty())
        return std::nullopt;
    return v->trimmed();
}

namespace {

Task<void> saveQuietly(PreferenceStore& store, QString value)
{
    try {
        co_await store.saveString(kKey, std::move(value));
    } catch (...) {
    }
}

} // namespace

void LastLoginAccountStore::write(const QString& account)
{
    const QString value = account.trimmed();
    if (value.isEmpty())
        return;
    ensureInitialized();
    if (!store_)
        return;
    if (read() == value)
        return;
    // At sign-in, on the loop: the file's sync must not hold it. A failed save only means the
    // next start does not prefill the account.
    spawnDetached(saveQuietly(*store_, value), "last login account");
}

void LastLoginAccountStore::clear()
{
    ensureInitialized();
    if (!store_)
        return;
    // An empty account reads as none; saved in the same queue as a write, so it never lands
    // before a write asked for earlier.
    spawnDetached(saveQuietly(*store_, QString()), "last login account");
}

} // namespace tallisk
