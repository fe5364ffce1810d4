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
    // While saves are queued the store still shows what was before them.
    const std::optional<QString> v = *pending_ > 0 ? std::optional<QString>(latest_) : store_->getString(kKey);
    if (!v || v->trimmed().isEmpty())
        return std::nullopt;
    return v->trimmed();
}

namespace {

Task<void> saveQuietly(PreferenceStore& store, QString value, std::shared_ptr<int> pending)
{
    ++*pending;
    try {
        co_await store.saveString(kKey, std::move(value));
    } catch (...) {
    }
    --*pending;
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
    latest_ = value;
    spawnDetached(saveQuietly(*store_, value, pending_), "last login account");
}

void LastLoginAccountStore::clear()
{
    ensureInitialized();
    if (!store_)
        return;
    // An empty account reads as none; saved in the same queue as a write, so it never lands
    // before a write asked for earlier (which memory may not show yet).
    latest_.clear();
    spawnDetached(saveQuietly(*store_, QString(), pending_), "last login account");
}

} // namespace tallisk
