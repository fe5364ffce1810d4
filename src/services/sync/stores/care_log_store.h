#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <optional>
#include <vector>

namespace tallisk {

// The orchard's care logs (local_care_logs). Writes are told to the table-write listener.
class CareLogStore {
public:
    explicit CareLogStore(LocalDbHandle& db) : db_(db) {}

    Task<void> upsertCareLog(LocalRowValues row);
    Task<std::optional<LocalCareLog>> getCareLog(QString id);
    // Live logs, latest performed first: of one tree (any user) when treeId is given, else of
    // one user when userId is given, else all.
    Task<std::vector<LocalCareLog>> listCareLogs(std::optional<QString> treeId, std::optional<QString> userId);
    Task<std::unique_ptr<WatchedQuery>> watchCareLogs(QString treeId);
    // The user's latest 100.
    Task<std::unique_ptr<WatchedQuery>> watchRecentCareLogs(QString userId);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
