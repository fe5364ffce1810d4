#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The MinGit distribution that ships as an asset: unpacked on first use into the
// application-support folder after a digest check, verified by running its bash.
class MinGitBinaryManager {
public:
    struct Config {
        QString assetPath;      // the zip archive's bytes
        QString expectedSha256; // 64 lower-case hex digits; empty: no asset shipped
        QString supportFolder;  // the application-support folder
    };

    explicit MinGitBinaryManager(Config config);
    static MinGitBinaryManager& instance();

    // Resolves once per process and never fails; callers that arrive while it runs wait for
    // the same resolution instead of seeing an empty result.
    Task<void> ensureReady();
    bool resolved() const { return started_; }
    const std::optional<QString>& bashPath() const { return bashPath_; }
    const std::optional<QString>& gitPath() const { return gitPath_; }

    // <support>/qv_bin/mingit_2.55.0.5 and its usr/bin/bash.exe.
    QString folder() const;
    QString bashExecutable() const;

private:
    Task<void> run();
    Task<std::optional<QString>> resolve();

    Config config_;
    bool started_ = false;
    std::optional<SharedFuture<void>> running_;
    std::optional<QString> bashPath_;
    std::optional<QString> gitPath_;
};

// Where a zip entry would be written below target, or none when its normalised destination
// is not inside target (../../evil.txt, an absolute name, a drive name). Backslashes count
// as separators, as Windows tools write them.
std::optional<QString> zipEntryDestination(const QString& targetFolder, const QString& entryName);

// Unpacks every file entry of the archive below target; entries that escape are skipped.
// Throws on a malformed archive or a write failure.
void extractZip(const QByteArray& archive, const QString& targetFolder);

// Passes when bash --version exits with 0 and prints "GNU bash".
Task<bool> verifyBash(QString bashPath);
bool isGnuBashVersionOutput(int exitCode, const QString& standardOutput);

} // namespace tallisk
