#pragma once

#include <QtCore/QMap>

namespace tallisk {

// Stand-in for the background sync controller's state until it lands: per domain, whether
// work is queued or in flight.
enum class SyncDomain { friendChat, dodedovChat, dictionary, memory, generic, agentMemory, projectFiles };

struct DomainSyncStatus {
    bool queued = false;
    bool inFlight = false;
    bool operator==(const DomainSyncStatus&) const = default;
};

struct GlobalSyncState {
    QMap<SyncDomain, DomainSyncStatus> statuses{};
    std::optional<DomainSyncStatus> statusOf(SyncDomain d) const
    {
        auto it = statuses.find(d);
        return it == statuses.end() ? std::nullopt : std::optional(*it);
    }
};

} // namespace tallisk
