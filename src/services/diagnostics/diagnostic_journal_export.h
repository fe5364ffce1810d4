#pragma once

#include "services/diagnostics/diagnostic_archive_map.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

// The export side of the journal: every journal and crash file re-validated and re-redacted
// line by line before it may enter an archive, within the journal's budgets. Blocking file
// work on copies only: runs on a worker, serialised with the journal's writes.
struct JournalExportRequest {
    QString folder;
    // Empty: no separate capture folder of the runner.
    QString captureFolder;
    bool includeNativeDumps = false;
    QDateTime windowStart;
    QDateTime windowEnd;
    DiagnosticRedaction redaction{QString()};
    // Whose export it is: events recorded while another account was signed in stay out.
    std::optional<QString> account;
    // Whose the lines of earlier versions are (they carry no account); none: nobody's.
    std::optional<QString> legacyAccount;
};

struct JournalExportPass {
    DiagnosticArchiveMap entries;
    QStringList omissions;
    qint64 eventsOutsideWindow = 0;
    bool runStateHealthProblem = false;
    bool captureStatusSeen = false;
    bool captureConfigured = false;
    std::optional<QString> captureMethod;
    qint64 capturePrunedFiles = 0;
    int dumpsAvailable = 0;
    int dumpsIncluded = 0;
    // None: the capture folder is unknown or could not be looked at.
    std::optional<int> pendingDumps;
};

class DiagnosticJournalExport {
public:
    static constexpr qint64 journalBudgetBytes = 22020096;
    static constexpr int windowSeconds = 604800;

    static JournalExportPass filePass(const JournalExportRequest& request);

    // One journal file's exported bytes; throws a parse Error for a file that cannot be
    // validated as a whole. The callbacks hear counts above zero only.
    static QByteArray validateFile(const QString& name, const QByteArray& bytes, const QDateTime& windowStart,
                                   const std::function<void(qint64)>& onOutside, const QDateTime& windowEnd,
                                   const DiagnosticRedaction& redaction,
                                   const std::function<void(qint64)>& onInvalidLines = {},
                                   const std::optional<QString>& account = std::nullopt,
                                   const std::optional<QString>& legacyAccount = std::nullopt,
                                   QSet<QString>* runsOfOthers = nullptr);

    static Json exportFields(const Json& value, const DiagnosticRedaction& redaction);
    static Json exportError(const Json& error, const DiagnosticRedaction& redaction);
    static QString safeId(const Json& value, const DiagnosticRedaction& redaction);
    static QString safeHash(const QString& text, const DiagnosticRedaction& redaction);

    // The fixed texts of the export manifest.
    static QStringList limitations();
    static QStringList excluded(bool includeNativeDumps);
};

} // namespace tallisk
