#pragma once

#include "services/diagnostics/diagnostic_archive_map.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <vector>

namespace tallisk {

class DiagnosticEvidenceStore;
class DiagnosticJournal;
struct DiagnosticExportContext;

// What the one who asked for an export sees of it: each step as it starts, and a question,
// asked between steps, whether to stop. A stopped export writes nothing and throws
// CancelledError.
struct DiagnosticExportProgress {
    static constexpr int steps = 5;
    enum class Step { collecting, summarising, conversations, compressing, writing };
    std::function<void(Step step)> onStep;
    std::function<bool()> stopRequested;
};

// The diagnostic archive the user saves: the journal of the last 7 days, findings, the
// configuration snapshot, the relevant conversations and model evidence of the chosen account
// and, with consent, native crash dumps, with a manifest of what was left out and why. Heavy
// steps run on workers; nothing is uploaded.
class DiagnosticExport {
public:
    static constexpr qint64 maxZipBytes = 100663296;
    static constexpr qint64 contextBudgetBytes = 96468992;

    // journal/evidence: null for the process-wide ones. Completes with the written path.
    static Task<QString> saveZip(QString path, DiagnosticExportContext context, bool includeNativeDumps,
                                 DiagnosticJournal* journal = nullptr, DiagnosticEvidenceStore* evidence = nullptr,
                                 DiagnosticExportProgress progress = {});

    // The zip of the archive, its manifest completed with sizes and digests; throws a parse
    // Error "Diagnostic archive exceeds the size limit" beyond the limit. Blocking.
    static QByteArray encodeZip(const DiagnosticArchiveMap& archive);

    // Journal events that point at a failure of a session, at most 4096.
    static std::vector<Json> contextEvents(const DiagnosticArchiveMap& archive);
    static QSet<QString> sessionIdsForUser(const std::vector<Json>& events, const QString& accountId, bool signedIn);
    // Files of one account into the shared map; a path taken already moves under the first 8
    // characters of the account id, and is reported when that is taken too.
    static QStringList mergeFiles(DiagnosticArchiveMap& shared, const DiagnosticArchiveMap& files, const QString& accountId);
};

} // namespace tallisk
