#pragma once

#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallisk {

class Clock;
class JournalStack;

// One event as recorded: redacted on the caller's thread, made into its JSON line on the
// worker that writes it.
struct JournalEntry {
    qint64 sequence = 0;
    qint64 utcMs = 0;
    qint64 elapsedMs = 0;
    QString event;
    // As the caller gave it; null: the event belongs to no operation.
    QString operationId;
    // The account signed in when it was recorded; empty: none (start-up, signed out).
    QString account;
    Json fields;
    // Null: no error.
    Json error;
    // Made already: an entry that came back from a failed write keeps its line.
    QByteArray line;
};

// An operation the run state lists as running.
struct JournalActiveOperation {
    QString id;
    QString name;
    qint64 startedUtcMs = 0;
    std::shared_ptr<JournalStack> startStack;
    // Set by the first event of the operation.
    bool seen = false;
    QString lastEvent;
    qint64 lastUtcMs = 0;
    Json fields = Json::object();
};

// What a worker needs to make lines: copies, so that the journal may go meanwhile.
struct JournalLineFormat {
    std::string runId;
    DiagnosticRedaction redaction;
};

struct JournalLines {
    std::vector<QByteArray> lines;
    // Events whose fields were too large and were replaced by a cut preview.
    int oversized = 0;
};

// The recording half of the journal: turns a call into a redacted entry in a bounded queue
// and keeps the table of running operations. Owner thread only; never waits for storage.
class DiagnosticJournalRecorder {
public:
    enum class Flush { later, now };

    DiagnosticJournalRecorder(QString runId, const DiagnosticRedaction& redaction, const Clock& clock);

    // The event's fields over the context's, redacted.
    Json cleanFields(const Json* context, const Json& fields) const;
    // Queues an event whose fields are clean already. Throws only on exhaustion (bad_alloc);
    // the journal counts that event as dropped.
    Flush record(const QString& event, Json cleanFields, const std::exception_ptr& error, const QString& stack,
                 const QString& operationId, bool updatesOperation);

    std::vector<JournalEntry> takeBatch();
    // Unwritten entries go back in front of anything recorded meanwhile, within the queue limit.
    void restore(std::vector<JournalEntry> unwritten);
    size_t pending() const noexcept { return queue_.size(); }
    // Copies of the events not yet taken for writing, oldest first.
    std::vector<JournalEntry> pendingEntries() const { return {queue_.begin(), queue_.end()}; }

    qint64 sequence() const noexcept { return sequence_; }
    qint64 dropped() const noexcept { return dropped_; }
    void addDropped(qint64 n) noexcept { dropped_ += n; }
    qint64 omittedOperations() const noexcept { return omittedOperations_; }

    // The oldest running operation leaves the table when it is full.
    void registerOperation(JournalActiveOperation op);
    void endOperation(const QString& id) noexcept;
    size_t activeCount() const noexcept { return active_.size(); }
    std::vector<JournalActiveOperation> activeOperations() const;

    JournalLineFormat lineFormat() const { return {runIdUtf8_, redaction_}; }

    // Worker side.
    static JournalLines formatLines(std::vector<JournalEntry>& entries, const JournalLineFormat& format);
    static Json activeOperationsJson(const std::vector<JournalActiveOperation>& ops, const DiagnosticRedaction& redaction);

    // The caller's stack, to be turned into text only when a run state shows it.
    static std::shared_ptr<JournalStack> captureStack();
    // The journal's time text: ISO-8601 UTC with milliseconds.
    static QString timeText(qint64 utcMs);

    // Whose events come next: each is exported to that account only.
    void setAccount(const QString& account);

private:
    void noteOperationEvent(const QString& id, const QString& name, qint64 utcMs, const Json& fields);

    std::string runIdUtf8_;
    mutable std::mutex accountMutex_;
    QString account_;
    const DiagnosticRedaction& redaction_;
    const Clock& clock_;
    qint64 startedMono_;

    std::deque<JournalEntry> queue_;
    qint64 sequence_ = 0;
    qint64 dropped_ = 0;
    qint64 omittedOperations_ = 0;

    std::list<JournalActiveOperation> active_;
    QHash<QString, std::list<JournalActiveOperation>::iterator> activeById_;
};

} // namespace tallisk
