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
    const std::optional<QString> v = store_->getString(kKey);
    if (!v || v->trimmed().isEmpty())
        return std::nullopt;
    return v->trimmed();
}

void LastLoginAccountStore::write(const QString& account)
{
    const QString value = account.trimmed();
    if (value.isEmpty())
        return;
    ensureInitialized();
    if (!store_)
        return;
    try {
        if (store_->getString(kKey) == value)
            return;
        store_->setString(kKey, value);
    } catch (...) {
    }
}

void LastLoginAccountStore::clear()
{
    ensureInitialized();
    if (!store_)
        return;
    try {
        store_->remove(kKey);
    } catch (...) {
    }
}

} // namespace tallisk
