#include "app/state/memory_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "memdir/current_device.h"
#include "memdir/memory_local_data_source.h"
#include "memdir/memory_sync_service_hook.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/state/state_container.h"

namespace tallisk {

std::shared_ptr<MemoryRepository> memoryStoreOf(const QString& userId, const QString& projectId)
{
    return std::make_shared<MemoryLocalDataSource>(&currentMemoryDevice, userId, projectId);
}

const ProviderFamily<std::shared_ptr<MemoryRepository>, QString> memoryRepositoryProvider{
    QStringLiteral("memoryRepositoryProvider"), [](StateContainer& c, const QString& projectId) -> std::shared_ptr<MemoryRepository> {
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        if (!user)
            return nullptr;
        setMemoryDeviceAccount(*user);
        return memoryStoreOf(*user, projectId);
    }};

const ProviderFamily<std::shared_ptr<MemoryService>, QString> memoryServiceProvider{
    QStringLiteral("memoryServiceProvider"), [](StateContainer& c, const QString& projectId) -> std::shared_ptr<MemoryService> {
        std::shared_ptr<MemoryRepository> store = c.track(memoryRepositoryProvider(projectId));
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        if (!store || !user)
            return nullptr;
        std::shared_ptr<MemorySyncService> sync = c.track(memorySyncServiceProvider);
        std::shared_ptr<MemorySyncHook> hook;
        if (sync)
            hook = std::make_shared<MemorySyncServiceHook>(sync);
        return std::make_shared<MemoryService>(projectId, store, hook, *user);
    }};

namespace {

Task<std::optional<QString>> deviceIdOf(std::shared_ptr<SessionStore> store)
{
    if (!store)
        co_return std::nullopt;
    co_return co_await store->deviceId();
}

} // namespace

Task<void> ensureDeviceIdentity(StateContainer& container, QString projectId)
{
    std::shared_ptr<MemoryRepository> store;
    std::shared_ptr<SessionStore> sessions;
    try {
        store = container.read(memoryRepositoryProvider(projectId));
        sessions = container.read(dodedovChatSessionStoreProvider);
    } catch (...) {
        co_return;
    }
    if (!store)
        co_return;
    std::function<Task<std::optional<QString>>()> loader = [sessions] { return deviceIdOf(sessions); };
    co_await ensureDeviceIdentity(std::move(loader), std::move(projectId), store);
}

} // namespace tallisk
