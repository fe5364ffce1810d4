#pragma once

#include "memdir/memory_service.h"

#include <memory>

namespace tallisk {

class MemorySyncService;

// Hands each saved or forgotten note to the memory sync, which sends it or queues it.
class MemorySyncServiceHook final : public MemorySyncHook {
public:
    explicit MemorySyncServiceHook(std::shared_ptr<MemorySyncService> sync);

    Task<void> onSaved(MemoryEntry entry, QString projectId) override;
    Task<void> onForgotten(QString slug, QString projectId) override;

private:
    std::shared_ptr<MemorySyncService> sync_;
};

} // namespace tallisk
