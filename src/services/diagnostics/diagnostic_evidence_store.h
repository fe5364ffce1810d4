#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class Clock;
class DiagnosticJournal;
struct DiagnosticEvidenceSnapshot;
class DiagnosticOperation;

// Prepared copies of model requests and responses, one compact JSON file each
// ("evidence_<run id>_<evidence id>.json") in the journal's folder, each announced by a journal
// event. Recording never waits for disk: it queues, and a flush writes the queue in recording
// order. The folder is held to 32 MiB and 7 days. UI thread only.
class DiagnosticEvidenceStore {
public:
    static constexpr qint64 maxTotalBytes = 33554432;
    static constexpr qint64 maxFileBytes = 8388608;
    static constexpr int maxQueuedFiles = 32;
    static constexpr qint64 maxQueuedBytes = 8388608;
    static constexpr int retentionDays = 7;
    // Payloads estimated above this are prepared on a worker.
    static constexpr qint64 workerThresholdChars = 16384;

    // Gives the folder, or nothing while it is not known yet.
    using DirectoryProvider = std::function<std::optional<QString>()>;

    // journal: where announcements go; null: the process-wide one.
    DiagnosticEvidenceStore(DirectoryProvider directory, QString runId, const Clock* clock = nullptr,
                            DiagnosticJournal* journal = nullptr);
    ~DiagnosticEvidenceStore();
    DiagnosticEvidenceStore(const DiagnosticEvidenceStore&) = delete;
    DiagnosticEvidenceStore& operator=(const DiagnosticEvidenceStore&) = delete;

    // kind: "request" or "response". Never throws.
    void record(const QString& kind, Json metadata, const QString& operationId, Json payload,
                const std::optional<QString>& sessionId) noexcept;
    // Builds the payload on the preparation worker: for a payload whose assembly is itself
    // heavy (a stream's events). A throwing builder counts failureReason.
    void recordBuilt(const QString& kind, Json metadata, const QString& operationId, std::function<Json()> buildPayload,
                     const std::optional<QString>& sessionId, const QString& failureReason) noexcept;

    // The same for an exchange of an operation: the session id falls back to the operation's
    // start field "session_id", the metadata lies over a copy of its start fields, and
    // "user_id" is the start field's, else the metadata's, else null.
    void recordFor(const QString& kind, const DiagnosticOperation& operation, const Json& metadata, Json payload,
                   const std::optional<QString>& sessionId) noexcept;
    void recordBuiltFor(const QString& kind, const DiagnosticOperation& operation, const Json& metadata,
                        std::function<Json()> buildPayload, const std::optional<QString>& sessionId,
                        const QString& failureReason) noexcept;
    // A builder that also completes the metadata with what only building finds out.
    void recordBuiltFor(const QString& kind, const DiagnosticOperation& operation, const Json& metadata,
                        std::function<Json(Json& metadata)> buildPayload, const std::optional<QString>& sessionId,
                        const QString& failureReason) noexcept;

    // Completes when everything recorded so far is prepared and the queue is written as far as
    // possible; concurrent calls share the running flush. Never fails.
    Task<void> flush();

    // The evidence of one account for an export: documents whose "utc" lies in the window
    // (both ends inclusive) and whose session or parent session is selected, prepared again.
    // Documents without a user count for userId only when their session is verified (its
    // transcript was read for that account). Runs after a flush, in the write chain.
    Task<DiagnosticEvidenceSnapshot> snapshot(QDateTime windowStart, QSet<QString> selectedSessions, QDateTime windowEnd,
                                              QString userId, QSet<QString> verifiedSessions,
                                              QStringList knownSecrets = {});

    // Counts an omission and announces it in the journal.
    void omit(const QString& reason, const QString& operationId = {}, const std::optional<QString>& sessionId = std::nullopt) noexcept;

    const QString& runId() const noexcept;
    // The folder once resolved; empty before.
    QString directory() const;
    // Reason -> count, in the order of first occurrence.
    Json omissionCounts() const;
    int queuedFiles() const noexcept;
    qint64 queuedBytes() const noexcept;

    // A file name of the store's form, case-sensitively.
    static bool isEvidenceFileName(const QString& name);

    class Impl;

private:
    std::unique_ptr<Impl> d_;
};

} // namespace tallisk
