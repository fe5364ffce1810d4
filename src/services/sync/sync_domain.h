#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <map>
#include <memory>
#include <optional>

namespace tallisk {

// The groups of data that the global sync controller pulls one at a time.
enum class SyncDomain { dodedovChat, friendChat, dictionary, memory, agentMemory, projectFiles, generic };
inline constexpr SyncDomain kAllSyncDomains[] = {SyncDomain::dodedovChat, SyncDomain::friendChat, SyncDomain::dictionary,
                                                 SyncDomain::memory,      SyncDomain::agentMemory, SyncDomain::projectFiles,
                                                 SyncDomain::generic};

enum class SyncPriority { low, normal, high };

enum class GenericPushResult { uploaded, queued, error };

// "dodedovChat", the name diagnostics and subscription keys use.
QString syncDomainName(SyncDomain domain);
// "SyncDomain.generic", "SyncPriority.high", "GenericPushResult.queued".
QString toString(SyncDomain domain);
QString toString(SyncPriority priority);
QString toString(GenericPushResult result);

struct DomainSyncResult {
    bool ok = false;
    bool skipped = false;
    std::optional<QString> error;

    bool operator==(const DomainSyncResult&) const = default;
    static DomainSyncResult skippedResult() { return {false, true, std::nullopt}; }
    static DomainSyncResult alreadyReady() { return {true, true, std::nullopt}; }
    QString toString() const;
};

// How the controller runs one domain: find the domain's service for the signed-in user, pull,
// push what waits, and say how it went.
class SyncDomainAdapter {
public:
    virtual ~SyncDomainAdapter() = default;
    virtual SyncDomain domain() const = 0;
    virtual Task<DomainSyncResult> run() = 0;

    static DomainSyncResult done(bool ok, std::optional<QString> error = std::nullopt) { return {ok, false, std::move(error)}; }
    static DomainSyncResult skipped() { return DomainSyncResult::skippedResult(); }
};

using SyncDomainAdapters = std::map<SyncDomain, std::unique_ptr<SyncDomainAdapter>>;

} // namespace tallisk
