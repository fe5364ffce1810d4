#pragma once

#include "utils/async/completer.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class LspServerManager;

enum class LspDiagnosticSeverity { error, warning, info, hint };

struct LspDiagnosticPosition {
    int line = 0;
    int character = 0;
    bool operator==(const LspDiagnosticPosition&) const = default;
};

struct LspDiagnosticRange {
    LspDiagnosticPosition start;
    LspDiagnosticPosition end;
    bool operator==(const LspDiagnosticRange&) const = default;
};

struct LspDiagnostic {
    QString message;
    LspDiagnosticSeverity severity = LspDiagnosticSeverity::error;
    LspDiagnosticRange range;
    std::optional<QString> source;
    std::optional<QString> code;
    bool operator==(const LspDiagnostic&) const = default;
};

struct LspDiagnosticFile {
    QString uri;  // a file path, or the URI as given when it is no file URI
    QList<LspDiagnostic> diagnostics;
    bool operator==(const LspDiagnosticFile&) const = default;
};

struct LspDiagnosticBatch {
    QList<LspDiagnosticFile> files;
    QString serverName;
};

// What the servers of a workspace publish on their own reaches the model once: findings are
// held until the agent's next turn iteration, and each is handed out once per file until a
// tool writes that file again. Process-wide, UI thread only.
void registerLSPNotificationHandlers(LspServerManager& manager, const QString& rootPath);
QList<LspDiagnosticFile> formatDiagnosticsForAttachment(const Json& params);
void registerPendingLSPDiagnostic(const QList<LspDiagnosticFile>& files, const QString& serverName,
                                  const QString& rootPath);
QList<LspDiagnosticBatch> checkForLSPDiagnostics(const QString& rootPath);
void clearDeliveredDiagnosticsForFile(const QString& pathOrUri);
QString formatDiagnosticsSummary(const QList<LspDiagnosticFile>& files);
QString lspDiagnosticKey(const LspDiagnostic& diagnostic);
// The text the turn driver attaches for a workspace: every batch's summary, joined.
QString takeLspDiagnosticsText(const QString& rootPath);
// What a server may make the application hold: a finding's message is cut to what one summary
// can show, its source and code to a label's length; a file named longer than any path is
// dropped; findings wait for at most so many files and so many bytes of text, the earliest going
// first; a file's handed-out findings are remembered as digests, at most so many per file.
constexpr qsizetype kLspFindingMessageChars = 4000;
constexpr qsizetype kLspFindingPathChars = 4096;
constexpr qsizetype kLspFindingLabelChars = 200;
constexpr qsizetype kLspPendingFiles = 500;
constexpr qsizetype kLspPendingBytes = 8 << 20;
constexpr qsizetype kLspDeliveredPerFile = 200;

// What the findings hold now, as counted against the limits above (tests).
struct LspDiagnosticsHeld {
    qsizetype pendingFiles = 0;
    qsizetype pendingBytes = 0;
    qsizetype deliveredFiles = 0;
    qsizetype deliveredKeys = 0;
    qsizetype deliveredBytes = 0;
};
LspDiagnosticsHeld lspDiagnosticsHeld();
// Completes once every publish received so far is taken in (tests).
SharedFuture<void> lspDiagnosticsTakenIn();
// Forgets everything (tests).
void resetLspDiagnosticsForTests();

} // namespace tallisk
