#pragma once

#include "services/search/search_engine.h"

namespace tallisk {

// Runs the verified ripgrep executable for grep and glob, under a time-out and an output cap.
class RipgrepSearchEngine final : public SearchEngine {
public:
    RipgrepSearchEngine(QString executable, int timeoutMs, qint64 outputCap);

    Task<GrepResult> grep(GrepRequest request) override;
    Task<GlobResult> glob(GlobRequest request) override;
    const char* name() const override { return "ripgrep"; }

    const QString& executable() const noexcept { return executable_; }
    int timeoutMs() const noexcept { return timeoutMs_; }
    qint64 outputCap() const noexcept { return outputCap_; }

    struct ProcessResult {
        int exitCode = 0;
        QByteArray out; // as ripgrep wrote it: lines are decoded one by one where they are used
        QString err;
        bool capped = false;
        bool timedOut = false;
        bool aborted = false;
    };
    // One ripgrep run (exposed for tests of the retry and flags).
    Task<ProcessResult> run(QStringList args, QString workDir, std::optional<AbortSignal> signal,
                            bool singleThread) const;
    Task<ProcessResult> runWithRetry(QStringList args, QString workDir, std::optional<AbortSignal> signal) const;

    static QStringList buildGrepArgs(const GrepRequest& request, const QStringList& includeGlobs);

private:
    QString executable_;
    int timeoutMs_;
    qint64 outputCap_;
};

} // namespace tallisk
