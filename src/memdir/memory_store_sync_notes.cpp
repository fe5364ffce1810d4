/*
 * Carries the memory sync's requests over to note stores, which are looked up anew on each call
 * through the injected lookup. Without a lookup or a store, index rebuilds, writes and deletes
 * silently do nothing. Community writes and deletes go through the default project's store, while
 * the listing of community notes reads the folder itself and needs no store.
 */
#include "memdir/memory_store_sync_notes.h"

#include "memdir/memory_paths.h"
#include "memdir/secret_scanner.h"
#include "services/sync/dodedov_chat/store_worker.h"

#include <QtCore/QDir>

namespace tallisk {

MemoryStoreSyncNotes::MemoryStoreSyncNotes(StoreFor storeFor) : storeFor_(std::move(storeFor)) {}

std::shared_ptr<MemoryRepository> MemoryStoreSyncNotes::communityStore() const
{
    return storeFor_ ? storeFor_(MemoryPaths::defaultProjectId()) : nullptr;
}

Task<void> MemoryStoreSyncNotes::rebuildIndex(QString projectId)
{
    std::shared_ptr<MemoryRepository> store = storeFor_ ? storeFor_(projectId) : nullptr;
    if (store)
        co_await store->rebuildIndex(MemoryScope::user);
}

Task<QStringList> MemoryStoreSyncNotes::communitySlugs()
{
    // The file names, not the header scan: that stops at 200 and skips broken notes, and a note
    // the download no longer has must go whatever its state.
    const QString dir = MemoryPaths::scopeDir(MemoryScope::community, MemoryPaths::defaultProjectId(), QString());
    // The path is worked out first and captured by value, so the job does not touch this object
    // from the worker.
    auto work = [dir] {
        QStringList slugs;
        // `prefs.md` gives the slug `prefs`; the index shares the suffix but is not a note. A
        // missing folder gives an empty list.
        for (const QString& name : QDir(dir).entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
            if (name != MemoryPaths::indexFileName())
                slugs << name.chopped(3);
        return slugs;
    };
    co_return co_await transcript::onWorker(std::move(work));
}

Task<void> MemoryStoreSyncNotes::writeCommunityNote(CommunityMemoryNote note)
{
    // Held in the coroutine frame, this pointer keeps the store alive while the write is
    // suspended.
    std::shared_ptr<MemoryRepository> store = communityStore();
    if (!store)
        co_return;
    MemoryEntry entry;
    entry.slug = note.slug;
    entry.scope = MemoryScope::community;
    entry.type = parseMemoryType(note.type);
    entry.description = note.description;
    entry.body = note.body;
    entry.mtime = note.mtime;
    co_await store->write(std::move(entry));
}

Task<void> MemoryStoreSyncNotes::deleteCommunityNote(QString slug)
{
    std::shared_ptr<MemoryRepository> store = communityStore();
    if (store)
        co_await store->remove(MemoryScope::community, std::move(slug));
}

bool MemoryStoreSyncNotes::containsSecrets(const QString& text) const
{
    return tallisk::containsSecrets(text);
}

} // namespace tallisk
