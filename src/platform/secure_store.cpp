#include "platform/secure_store.h"

#include "platform/in_memory_secure_store.h"

namespace tallisk {

namespace detail {
// The platform's persistent store, or null where none is reachable (secret_service_secure_store.cpp,
// secure_store_win.cpp).
std::unique_ptr<SecureStore> createPlatformSecureStore();
} // namespace detail

SecureStore::~SecureStore() = default;

std::unique_ptr<SecureStore> createSecureStore()
{
    if (auto store = detail::createPlatformSecureStore())
        return store;
    qWarning("[secure_store] no secret storage on this desktop; secrets are kept for this session only");
    return std::make_unique<InMemorySecureStore>();
}

} // namespace tallisk
