/*
 * Forwards saved and forgotten notes to the sync service and awaits each call, so its end or its
 * exception reaches the caller; of a saved entry only the slug is passed on.
 */
#include "memdir/memory_sync_service_hook.h"

#include "services/sync/memory_sync_service.h"

namespace tallisk {

MemorySyncServiceHook::MemorySyncServiceHook(std::shared_ptr<MemorySyncService> sync) : sync_(std::move(sync)) {}

Task<void> MemorySyncServiceHook::onSaved(MemoryEntry entry, QString projectId)
{
    co_await sync_->pushFile(std::move(projectId), std::move(entry.slug));
}

Task<void> MemorySyncServiceHook::onForgotten(QString slug, QString projectId)
{
    co_await sync_->deleteFile(std::move(projectId), std::move(slug));
}

} // namespace tallisk
