#pragma once

#include "memdir/memory_repository.h"
#include "services/sync/memory_sync_notes.h"

#include <functional>
#include <memory>

namespace tallisk {

// The memory sync's view of the note store: each project's notes through its own store, the
// community notes through any of them (their folder is the same for every project).
class MemoryStoreSyncNotes final : public MemorySyncNotes {
public:
    // Gives the store of a project, or null when there is none (then nothing is done).
    using StoreFor = std::function<std::shared_ptr<MemoryRepository>(const QString& projectId)>;

    explicit MemoryStoreSyncNotes(StoreFor storeFor);

    Task<void> rebuildIndex(QString projectId) override;
    Task<QStringList> communitySlugs() override;
    Task<void> writeCommunityNote(CommunityMemoryNote note) override;
    Task<void> deleteCommunityNote(QString slug) override;
    bool containsSecrets(const QString& text) const override;

private:
    std::shared_ptr<MemoryRepository> communityStore() const;

    StoreFor storeFor_;
};

} // namespace tallisk
