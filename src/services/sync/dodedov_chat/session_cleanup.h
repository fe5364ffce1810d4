#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class Clock;
class SessionMetadataCache;

struct SessionCleanupResult {
    int transcriptsDeleted = 0;
    int tombstonesDeleted = 0;
    int errors = 0;

    bool operator==(const SessionCleanupResult&) const = default;
    // "SessionCleanupResult(jsonl=1 tomb=0 err=0)"
    QString toString() const;
};

// Ages a user's transcripts out: each one untouched for the maximum age goes with its tombstone
// and stats file, as do stray tombstones and stats files of that age; then the metadata rows of
// the removed conversations.
class SessionCleanup {
public:
    static constexpr qint64 defaultMaxAgeSeconds = 30LL * 24 * 3600;

    SessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache, const Clock& clock,
                   qint64 maxAgeSeconds = defaultMaxAgeSeconds);

    // Failures of single files are counted; failing to list a folder fails the run.
    Task<SessionCleanupResult> run();

private:
    QString userId_;
    std::shared_ptr<SessionMetadataCache> cache_;
    const Clock& clock_;
    qint64 maxAgeSeconds_;
    TaskScope scope_;
};

} // namespace tallisk
