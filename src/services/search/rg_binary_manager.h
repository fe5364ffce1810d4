#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <chrono>
#include <memory>
#include <optional>

class QProcess;

namespace tallisk {

class SearchEngine;

// What the build packed: the ripgrep version and the digest of each platform asset.
struct RgAssetInfo {
    QString version;
    QHash<QString, QString> digests;
    static const RgAssetInfo& shipped();
};

// Installs the shipped ripgrep once (hashing and copying on a worker thread) into the application-support folder, verifies it and
// publishes its path; without a verified executable the built-in search serves.
class RgBinaryManager {
public:
    struct Config {
        RgAssetInfo assets;
        QString assetKey;       // the asset of this platform
        QString assetPath;      // where the asset bytes are read from
        QString supportFolder;  // the application-support folder
    };

    explicit RgBinaryManager(Config config);
    static RgBinaryManager& instance();
    static QString platformAssetKey();

    // Completes once resolution has finished, or at once when it had already begun.
    Task<void> ensureReady();
    const std::optional<QString>& resolvedPath() const noexcept { return resolved_; }
    bool started() const noexcept { return started_; }

    // The ripgrep engine when the executable is verified, else the built-in search.
    std::unique_ptr<SearchEngine> createEngine() const;

    QString targetFolder() const;
    QString targetFile() const;

private:
    Task<std::optional<QString>> resolve();

    Config config_;
    bool started_ = false;
    std::optional<QString> resolved_;
    TaskScope scope_;
};

// Runs the file with "--version": passes on exit code 0 and output starting "ripgrep ".
Task<bool> verifyRipgrep(QString path);

// How long one ripgrep run may take before its tree is ended.
constexpr std::chrono::milliseconds kRipgrepRunLimit{20000};

// Makes process a ripgrep run of the application: no user configuration file changes what it
// prints, and it heads a tree of its own that ends with the run, at the latest once it has run
// for limit. Call before start().
void prepareRipgrepProcess(QProcess& process, std::chrono::milliseconds limit = kRipgrepRunLimit);

// Whether the run prepared by prepareRipgrepProcess was ended at its limit.
bool ripgrepRunTimedOut(const QProcess& process);

} // namespace tallisk
