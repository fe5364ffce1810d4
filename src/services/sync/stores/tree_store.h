#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <optional>
#include <vector>

namespace tallisk {

// The orchard's trees (local_trees). Writes are told to the table-write listener.
class TreeStore {
public:
    explicit TreeStore(LocalDbHandle& db) : db_(db) {}

    Task<void> upsertTree(LocalRowValues row);
    // Soft-deleted trees included.
    Task<std::optional<LocalTree>> getTree(QString id);
    // A user's live trees, newest first.
    Task<std::vector<LocalTree>> listTrees(QString userId);
    Task<std::unique_ptr<WatchedQuery>> watchTrees(QString userId);
    Task<void> softDeleteLocalTree(QString treeId, QDateTime at);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
