#pragma once

#include "memdir/memory_repository.h"
#include "memdir/memory_service.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <memory>

namespace tallisk {

class StateContainer;

// The signed-in user's notes of a project; null while nobody is signed in.
extern const ProviderFamily<std::shared_ptr<MemoryRepository>, QString> memoryRepositoryProvider;
// The project's memory service; it pushes saved and forgotten notes when the memory sync exists.
extern const ProviderFamily<std::shared_ptr<MemoryService>, QString> memoryServiceProvider;

// A fresh store of the user's notes in a project (the store keeps nothing in memory, so any
// number of them agree).
std::shared_ptr<MemoryRepository> memoryStoreOf(const QString& userId, const QString& projectId);

// Sets this machine's identity for memory from the signed-in user's device id, and rebuilds the
// project's index once per process. Never fails.
Task<void> ensureDeviceIdentity(StateContainer& container, QString projectId);

} // namespace tallisk
