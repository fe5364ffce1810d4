#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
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

// What the backend holds of the asked transcripts, by the sync's own record: when it
// acknowledged the copy it holds (in the backend's clock), and which have changes still waiting
// to go out.
struct TranscriptAcknowledgements {
    QHash<QString, QDateTime> acknowledgedAt;
    // Waiting to go out, kept on this device only (a local-only project), or open here.
    QSet<QString> pending;
    // The backend's time now, as this device knows it; invalid when unknown.
    QDateTime backendNow;
};
using TranscriptAcknowledgementsFn = std::function<Task<TranscriptAcknowledgements>(QStringList sessionIds)>;

// Ages a user's transcripts out: each one the backend acknowledged, with nothing waiting to go
// out and not written here since, whose acknowledgement is the maximum age older than the newest
// one the record holds (never later than the backend's time now) goes
// with its tombstone and stats file, as do stray tombstones and stats files of that age; then the
// metadata rows of the removed conversations. Neither a file's time nor this device's clock
// ages a transcript (a clock set ahead would delete fresh ones), and what the backend does not
// hold is never deleted.
class SessionCleanup {
public:
    static constexpr qint64 defaultMaxAgeSeconds = 30LL * 24 * 3600;

    SessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache, TranscriptAcknowledgementsFn acknowledgements,
                   const Clock& clock, qint64 maxAgeSeconds = defaultMaxAgeSeconds);

    // Failures of single files are counted; failing to list a folder fails the run.
    Task<SessionCleanupResult> run();

private:
    QString userId_;
    std::shared_ptr<SessionMetadataCache> cache_;
    TranscriptAcknowledgementsFn acknowledgements_;
    const Clock& clock_;
    qint64 maxAgeSeconds_;
    TaskScope scope_;
};

} // namespace tallisk
