#pragma once

#include "plugin_system/marketplace_source.h"
#include "plugin_system/plugin_directories.h"
#include "utils/async/abort_signal.h"
#include "utils/async/async_local.h"
#include "utils/async/task.h"
#include "utils/error.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// An outside step failed (download, clone, process): its text reads "Exception: " and the message.
Error pluginOperationError(const QString& message);

// Plugin code and catalogs come only over HTTPS (git also over SSH or from a local file); plain
// HTTP only from this machine's loopback address, a local mirror's (and the tests' servers).
// Every hop of a redirect is held to it. requirePluginTransport fails with a ShownError that
// names the address.
bool pluginTransportAllowed(const QUrl& url);
void requirePluginTransport(const QString& url);
// The same rule for a git remote: HTTPS, SSH (ssh:// or user@host:path) or a folder of this
// machine; plain HTTP only on loopback. git:// and remote helpers (ext::…) are refused.
void requirePluginGitTransport(const QString& remote);

// The outcome of one child process. The runner's own outcomes: 124 timed out, 127 could not
// start, 1 any other failure of the runner (stdout empty, stderr the reason).
struct ExecResult {
    QString stdoutText;
    QString stderrText;
    int exitCode = 0;
};

// Runs the executable directly (no shell) with the application's child environment. Fails only
// by the Cancel of the work's archive watch (CancelledError), which ends the process. Each stream
// keeps at most its first MiB.
Task<ExecResult> execFileNoThrow(QString executable, QStringList arguments, std::optional<QString> cwd = std::nullopt,
                                 int timeoutSeconds = 600);

// "git", or the app-managed git when none is on the PATH. Both answers below are asked once per
// process.
Task<QString> pluginGitExecutable();
Task<bool> checkGitAvailable();
void resetGitProbesForTests();
// Every git run of plugin code: the remote (none for a step that stays local) is held to
// requirePluginGitTransport before git starts, and git itself may reach nothing else (a redirect,
// a submodule over git:// or plain HTTP, a submodule in a folder of this machine).
Task<ExecResult> runPluginGit(std::optional<QString> remote, QStringList arguments, std::optional<QString> cwd = std::nullopt,
                              int timeoutSeconds = 600);

// Throws FormatError for a url git must not be handed (a scheme other than https, http, file,
// or an SSH address; anything that could read as an option).
QString validateGitUrl(const QString& url);

// A shallow clone (with submodules) on the branch ref, pinned to sha when given. The result of
// the last git step that ran.
Task<ExecResult> gitClone(QString url, QString destination, std::optional<QString> ref, std::optional<QString> sha = std::nullopt);

// The destination is a fresh folder path of the caller's; the fetched tree ends up there.
Task<void> installFromGit(QString url, QString destination, std::optional<QString> ref, std::optional<QString> sha);
Task<void> installFromGitHub(QString repo, QString destination, std::optional<QString> ref, std::optional<QString> sha);
// The checkout's commit, or none when git was not used.
Task<std::optional<QString>> installFromGitSubdir(QString url, QString destination, QString subfolder, std::optional<QString> ref,
                                                  std::optional<QString> sha);

// Whether npm may run a package's install scripts. Off unless the user allows it.
void setNpmInstallScriptsAllowed(bool allowed);
bool npmInstallScriptsAllowed();
// "npm", or "npm.cmd" on Windows, where npm is a batch file.
QString npmExecutable();
// The npm cache for packages of one registry (none: npm's configured one). Every registry has a
// folder of its own, so what one registry served is never handed out for a request naming another.
QString npmCacheFolder(const QString& userId, const std::optional<QString>& registry);
// The npm command line for one package into the user's npm cache.
QStringList npmInstallArguments(const QString& spec, const QString& prefix, const std::optional<QString>& registry);
Task<void> installFromNpm(QString package, QString destination, QString userId, std::optional<QString> registry,
                          std::optional<QString> version);

// How far an archive's download (bytes), unpacking (entries) or a folder copy (files) has come;
// total 0 when unknown.
struct ArchiveProgress {
    enum class Phase { downloading, unpacking, copying };
    Phase phase = Phase::downloading;
    qint64 done = 0;
    qint64 total = 0;
};
// How far the work has come, as one line for the user.
QString archiveProgressText(const ArchiveProgress& progress);

// The handle of whoever waits for an archive: progress reaches onProgress on the thread that
// made the watch (coalesced, never backwards within a phase), and cancel stops the download or
// the extraction at its next entry. Copies share one state.
class ArchiveWatch {
public:
    explicit ArchiveWatch(std::function<void(const ArchiveProgress&)> onProgress = {});
    void cancel();
    bool isCancelled() const;
    AbortSignal signal() const;
    // Any thread.
    void report(ArchiveProgress::Phase phase, qint64 done, qint64 total) const;
    friend bool operator==(const ArchiveWatch& a, const ArchiveWatch& b) noexcept { return a.state_ == b.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Set around work that downloads or unpacks an archive; every download and extraction below
// reports to it and stops when it is cancelled (CancelledError).
const AsyncLocal<ArchiveWatch>& currentArchiveWatch();
// What a folder copy asks between files, whether the watch (none: never) was cancelled, and what it
// tells the watch: the files copied. Safe on any thread.
PluginDirectories::FolderCopyWatch copyStopsOn(const ArchiveWatch* watch);

// Source archives of public git hosts, tried in order; empty when the host has none.
QStringList gitArchiveUrls(const QString& repositoryUrl, const std::optional<QString>& ref);
Task<void> downloadAndExtractGitArchive(QStringList urls, QString destination);

// Writes the file entries of the zip file below folder, reading it entry by entry; entries that
// would land outside it, links and folders are skipped. Throws Error (parse) for a file that is
// no zip, FormatError past the size limits.
// A watch given reports every entry and is checked before each entry and chunk.
void extractZip(const QString& zipFile, const QString& folder, const std::optional<ArchiveWatch>& watch = std::nullopt);
// The same on a worker, for the loop: an archive of thousands of entries takes seconds to write.
// Reports to the current archive watch; cancelled, the folder is removed.
Task<void> extractZipOnWorker(QString zipFile, QString folder);

// One GET through a client that is closed in every case; the body is collected up to maxBytes
// (more fails). Redirects are not followed. Network failures throw NetworkError.
// The largest archive (512 MiB) still arrives within it at 0.6 MB/s.
inline constexpr int kPluginFetchTimeLimitMs = 15 * 60 * 1000;
struct PluginHttpResponse {
    int status = 0;
    QByteArray body;
    QString location;
};
// The body of an answer other than 200 is its first 64 KiB. The whole GET ends within timeLimitMs
// (TimeoutError), however slowly the peer sends.
Task<PluginHttpResponse> pluginHttpGet(QString url, StringPairs headers = {}, qint64 maxBytes = 512LL * 1024 * 1024,
                                       int timeLimitMs = kPluginFetchTimeLimitMs);
// GET with up to five redirects, the body of the final 200 answer written to file as it arrives
// (the file is new, its owner's only), never held whole in memory. Gives the final status; for
// any but 200, and on a failure, no file is left. More than maxBytes fails with NetworkError.
// The answer and its redirects end within timeLimitMs together (TimeoutError, no file left).
Task<int> pluginHttpDownload(QString url, QString file, StringPairs headers = {}, qint64 maxBytes = 512LL * 1024 * 1024,
                             int timeLimitMs = kPluginFetchTimeLimitMs);

// Deletes a file or folder tree without following links; errors are ignored.
void removePathQuietly(const QString& path);
// A new empty folder in the system's temporary folder whose name starts with prefix.
QString makeTempFolder(const QString& prefix);

} // namespace tallisk
