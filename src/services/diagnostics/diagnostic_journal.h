#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <exception>
#include <memory>
#include <optional>

namespace tallisk {

class Clock;
class DiagnosticArchiveMap;
class DiagnosticOperation;
class DiagnosticRedaction;

// The always-on local record of one run: redacted events queued in memory and written in
// batches as JSON lines into segment files, a run state file rewritten after every write,
// and pruning of the folder by age and size. Recording never waits for storage and never
// throws; storage failures are counted in the health record.
class DiagnosticJournal {
public:
    struct Options {
        // Empty: the folder "diagnostics" in the app-data root, settled by initialize.
        QString folder;
        // Unset: "Tallisk/diagnostics" in LOCALAPPDATA, none when that is missing.
        std::optional<QString> nativeCrashFolder;
        // Null: the system clock.
        const Clock* clock = nullptr;
        int flushDelayMs = 1000;
        int heartbeatMs = 15000;
    };

    static constexpr qint64 maxTotalBytes = 20971520;
    static constexpr qint64 segmentLimitBytes = 1048576;
    static constexpr int queueLimit = 512;
    static constexpr int retentionDays = 7;
    static constexpr int maxActiveOperations = 128;
    static constexpr qint64 maxEventBytes = 262144;

    DiagnosticJournal();
    explicit DiagnosticJournal(Options options);
    ~DiagnosticJournal();
    DiagnosticJournal(const DiagnosticJournal&) = delete;
    DiagnosticJournal& operator=(const DiagnosticJournal&) = delete;

    void record(const QString& event, const Json& fields = Json::object(), std::exception_ptr error = nullptr,
                const QString& stackTrace = {}, const QString& operationId = {}) noexcept;
    DiagnosticOperation startOperation(const QString& name, const Json& fields = Json::object()) noexcept;

    // Completions that never fail. Calls during a running or after a successful initialize
    // share it; after a failed one the next call tries again. Every close shares the first.
    Task<void> initialize();
    Task<void> flush();
    Task<void> close();

    // The first entries of an export archive: the validated journal and crash files of the
    // last 7 days ("logs/..."), the events still in memory, "environment.json" and a first
    // "manifest.json". Never fails for a bad file: each becomes an omission.
    // Only events of account (or of no account) are in it; lines of earlier versions, which carry
    // no account, are legacyAccount's. Crash files and run states of a run or a window that
    // another account's lines share stay out.
    Task<DiagnosticArchiveMap> snapshot(bool includeNativeDumps, std::optional<QString> account = std::nullopt,
                                        std::optional<QString> legacyAccount = std::nullopt);

    // The account signed in from now on (none: signed out); each event is stamped with it.
    void setAccount(const std::optional<QString>& account) noexcept;

    const DiagnosticRedaction& redaction() const noexcept;
    QString runId() const;
    QString folder() const;
    // The runner's capture folder; empty when unknown.
    QString nativeCrashFolder() const;
    Json health() const;
    Json environment() const;

    class Impl;

private:
    std::unique_ptr<Impl> d_;
};

} // namespace tallisk
