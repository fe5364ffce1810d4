#pragma once

#include "memdir/dream_evidence.h"
#include "memdir/memory_consolidation.h"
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

// What the composition root hands in for one after-turn consolidation attempt.
struct MemoryConsolidatorInputs {
    QString conversationId;
    QString projectId;
    DreamTaskHooks taskHooks;
    // Filled by the digest, read by the run's write guard.
    std::shared_ptr<DreamEvidence> evidence;
    MemoryAgentRunner runner;
    // None: the transcripts touched since then in the project's folder.
    std::function<Task<QStringList>(QDateTime since)> conversationLister;
    std::function<Task<QStringList>()> prefixBuilder;
    std::function<ConsolidationUsage()> usageSnapshot;
    std::function<void(const QString& name, const Json& fields)> logEvent;
};

// The consolidator of the project, or null when nobody is signed in or the project has no memory
// service.
Task<std::shared_ptr<MemoryConsolidator>> buildMemoryConsolidator(StateContainer& container, MemoryConsolidatorInputs inputs);

} // namespace tallisk
