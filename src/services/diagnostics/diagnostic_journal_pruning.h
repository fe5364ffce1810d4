#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

namespace tallisk {

// One pass of retention over the journal folder and the native crash folder: files of other
// runs older than the retention go, a crash dump and its side file go together, only the newest
// crash dumps stay, and the oldest journal files go until the folder fits its size limit (the
// current run's segment and state file always stay). Blocking file work: runs on a worker.
struct JournalPruneRequest {
    QString folder;
    // Empty: no separate crash folder to look at.
    QString nativeFolder;
    QString runId;
    QString currentSegment;
    QString currentRunState;
    QDateTime now;
};

struct JournalPruneResult {
    int pruned = 0;
    int capacityPruned = 0;
    // A file that could not be removed stops the pass.
    bool failed = false;
};

JournalPruneResult pruneJournalFolders(const JournalPruneRequest& request);

} // namespace tallisk
