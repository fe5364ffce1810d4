#include "platform/secure_store.h"

#include "platform/file_secure_store.h"
#include "platform/in_memory_secure_store.h"
#include "utils/known_secret_values.h"

#include <QtCore/QFileInfo>

#include <mutex>
#include <vector>

namespace tallisk {

namespace detail {
// The platform's persistent store, or null where none is reachable (secret_service_secure_store.cpp,
// secure_store_win.cpp).
std::unique_ptr<SecureStore> createPlatformSecureStore();
} // namespace detail

SecureStore::~SecureStore() = default;

namespace {

// The keyring, once a desktop offers one, over the file that kept secrets while it did not: a key
// the keyring lacks is read from the file, and moves into the keyring with its next write, so
// nothing saved earlier is lost when the keyring appears.
class KeyringOverFile final : public SecureStore {
public:
    KeyringOverFile(std::unique_ptr<SecureStore> keyring, std::unique_ptr<FileSecureStore> file)
        : keyring_(std::move(keyring)), file_(std::move(file))
    {
    }

    Task<std::optional<QByteArray>> read(QString key) override
    {
        std::optional<QByteArray> value = co_await keyring_->read(key);
        if (!value)
            value = co_await file_->read(key);
        co_return value;
    }
    Task<void> write(QString key, QByteArray bytes) override
    {
        co_await keyring_->write(key, std::move(bytes));
        co_await file_->remove(key);
    }
    Task<void> remove(QString key) override
    {
        co_await keyring_->remove(key);
        co_await file_->remove(key);
    }
    bool isPersistent() const override { return true; }

private:
    std::unique_ptr<SecureStore> keyring_;
    std::unique_ptr<FileSecureStore> file_;
};

// Whatever the application keeps as a secret is known to every redactor from the moment it is
// read or written, so no part that keeps one has to remember to tell them.
class RememberingSecureStore final : public SecureStore {
public:
    explicit RememberingSecureStore(std::unique_ptr<SecureStore> inner) : inner_(std::move(inner)) {}

    Task<std::optional<QByteArray>> read(QString key) override
    {
        std::optional<QByteArray> value = co_await inner_->read(std::move(key));
        if (value)
            rememberStoredSecret(*value);
        co_return value;
    }
    Task<void> write(QString key, QByteArray bytes) override
    {
        rememberStoredSecret(bytes);
        co_await inner_->write(std::move(key), std::move(bytes));
    }
    Task<void> remove(QString key) override { co_await inner_->remove(std::move(key)); }
    bool isPersistent() const override { return inner_->isPersistent(); }
    QString filePath() const override { return inner_->filePath(); }

private:
    std::unique_ptr<SecureStore> inner_;
};

std::unique_ptr<SecureStore> createStore()
{
    if (auto store = detail::createPlatformSecureStore()) {
        if (!QFileInfo::exists(FileSecureStore::defaultPath()))
            return store;
        return std::make_unique<KeyringOverFile>(std::move(store), std::make_unique<FileSecureStore>());
    }
    auto file = std::make_unique<FileSecureStore>();
    try {
        file->check();
        qWarning("[secure_store] no secret storage on this desktop; secrets are kept in %s, readable by this user only",
                 qPrintable(file->filePath()));
        return file;
    } catch (const SecureStoreError& e) {
        qWarning("[secure_store] no secret storage on this desktop and no usable file (%s); secrets are kept for this "
                 "session only",
                 e.what());
    }
    return std::make_unique<InMemorySecureStore>();
}

} // namespace

std::unique_ptr<SecureStore> createSecureStore()
{
    return std::make_unique<RememberingSecureStore>(createStore());
}

namespace {
std::mutex& applicationStoreMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<SecureStore>& applicationStore()
{
    static std::shared_ptr<SecureStore> store;
    return store;
}
} // namespace

std::shared_ptr<SecureStore> applicationSecureStore()
{
    std::lock_guard lock(applicationStoreMutex());
    std::shared_ptr<SecureStore>& store = applicationStore();
    if (!store)
        store = std::make_shared<RememberingSecureStore>(std::make_unique<InMemorySecureStore>());
    return store;
}

void setApplicationSecureStore(std::shared_ptr<SecureStore> store)
{
    std::lock_guard lock(applicationStoreMutex());
    // Whoever took the earlier store by reference keeps a live one.
    static std::vector<std::shared_ptr<SecureStore>> retired;
    if (applicationStore())
        retired.push_back(std::move(applicationStore()));
    applicationStore() = std::move(store);
}

} // namespace tallisk
