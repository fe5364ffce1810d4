/*
 * Keeps the bytes in a hash by key: a missing key reads as nullopt, a write replaces the earlier
 * value, and removing an absent key does nothing.
 */
#include "platform/in_memory_secure_store.h"

namespace tallisk {

Task<std::optional<QByteArray>> InMemorySecureStore::read(QString key)
{
    const auto it = values_.constFind(key);
    if (it == values_.constEnd())
        co_return std::nullopt;
    co_return *it;
}

Task<void> InMemorySecureStore::write(QString key, QByteArray bytes)
{
    values_.insert(key, bytes);
    co_return;
}

Task<void> InMemorySecureStore::remove(QString key)
{
    values_.remove(key);
    co_return;
}

} // namespace tallisk
