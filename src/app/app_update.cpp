/*
 * Finds, downloads, verifies and installs a newer Windows release of the application. A check
 * fetches JSON metadata over HTTPS and compares versions; an install marks the version as pending,
 * streams the package to disk, checks its size and SHA-256, and runs a PowerShell launcher that
 * creates a separate helper process. The helper writes its process id to a state file, which is
 * how later checks and installs learn that an update is under way. Folders, time limits and the
 * launcher come from one shared environment that configure replaces, and preferences carry the
 * last check, the ignored version and the pending attempts between runs.
 */
#include "app/app_update.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "platform/update_launcher.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/json_limits.h"
#include "utils/network_error.h"
#include "utils/release_notes.h"
#include "utils/shell/mingit_binary_manager.h"
#include "utils/time.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cmath>

namespace tallisk {

// The base class receives the sentence as worded at construction. The source text and its
// arguments are kept too, so that sentence() can word it afresh each time it is called.
AppUpdateWordedError::AppUpdateWordedError(ErrorKind kind, const QString& code, const QString& source, const I18nArgs& args)
    : Error(kind, I(source, args), code), source_(source), args_(args)
{
}

QString AppUpdateWordedError::sentence() const
{
    return I(source_, args_);
}

namespace {

// The least time between two start-up checks: 6 h x 60 x 60 x 1000 = 21,600,000 ms.
constexpr qint64 kStartupIntervalMs = 21'600'000;
// Far above any real metadata file; a bigger answer is not ours.
constexpr qint64 kMaxMetadataBytes = 1 << 20;
constexpr int kMaxMetadataDepth = 16;
// Helper, installer and launcher logs are counted together. An install leaves up to three, so 20
// files cover at least the last six installs.
constexpr int kKeptLogs = 20;
// No installer comes near this; a package that says it is larger is not offered, and no
// download writes more.
constexpr qint64 kMaxPackageBytes = qint64(2) << 30;

// These strings are the keys of stored preferences. Renaming one makes existing installations lose
// the value saved under the old key.
const QString kLastCheck = QStringLiteral("app_update_last_check_ms");
const QString kIgnored = QStringLiteral("app_update_ignored_version");
const QString kPendingVersion = QStringLiteral("app_update_pending_version");
const QString kPendingAttempts = QStringLiteral("app_update_pending_attempts");
// The helper script writes its process id here and deletes the file when it ends. waitForHelper
// and updateHelperActive both read it, so they and installWindows must agree on its name and
// folder.
const QString kStateFileName = QStringLiteral("windows_helper.pid");

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialised. The worker lambdas in this code get what they need by value and do not
// read it.
AppUpdateEnvironment& env()
{
    static AppUpdateEnvironment e;
    return e;
}

// The environment's store, when one is set, replaces the application's own. The clock and the
// running version below have the same kind of override.
PreferenceStore& prefs()
{
    return env().preferences ? *env().preferences : appPreferences();
}

const Clock& clock()
{
    return env().clock ? *env().clock : Clock::system();
}

QString runningVersion()
{
    return env().runningVersion.isEmpty() ? QString::fromLatin1(kAppVersion) : env().runningVersion;
}

qint64 nowMs()
{
    return clock().nowUtc().toMSecsSinceEpoch();
}

// One manager for every request: a manager's end waits for its network thread, on this thread.
QNetworkAccessManager& network()
{
    // Owned by the application object, so it is deleted with it and not during static destruction.
    // The first request has to come after that object exists, or the manager would have no parent
    // to delete it.
    static QNetworkAccessManager* manager = new QNetworkAccessManager(qApp);
    return *manager;
}

// The update site and its packages are reached over HTTPS only, redirects included.
bool isHttps(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Streams one GET. onChunk may throw to stop it; the first failure wins.
Task<void> streamGet(QUrl url, int idleMs, int totalMs, AbortSignal signal, std::function<void(qint64 total)> onStart,
                     std::function<void(const QByteArray&)> onChunk)
{
    if (!isHttps(url))
        throw AppUpdateFormatError(QStringLiteral("The update site must be reached over HTTPS."));
    QNetworkRequest request(url);
    request.setRawHeader("Cache-Control", "no-cache");
    // With this policy Qt holds each redirect until redirectAllowed is emitted. That gives the
    // redirected handler below the chance to refuse a hop that leaves HTTPS.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // A guarded pointer, because the abort queued by fail may run after this frame has deleted the
    // reply.
    QPointer<QNetworkReply> reply = network().get(request);
    Completer<void> done;
    // Shared, because fail is copied into the abort listener and each copy must write to the same
    // slot.
    auto failure = std::make_shared<std::exception_ptr>();
    // Records the first error and asks for an abort, but does not end the wait itself. The aborted
    // reply emits finished, and that handler passes the stored error to done.
    auto fail = [failure, reply](std::exception_ptr e) {
        if (!*failure)
            *failure = std::move(e);
        // Not from inside the reply's own signal, and not once the reply has ended or failed by
        // itself: its network thread may already have queued that outcome.
        if (!reply)
            return;
        QMetaObject::invokeMethod(
            reply,
            [reply] {
                if (reply && reply->isRunning() && reply->error() == QNetworkReply::NoError)
                    reply->abort();
            },
            Qt::QueuedConnection);
    };
    bool started = false;
    // Returns true once the status is 200 and onStart has accepted the length. After a refusal
    // started is already set, so a second call would return true; the callers therefore test
    // *failure before they call it.
    auto begin = [&]() -> bool {
        if (started)
            return true;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // No status has arrived yet. started stays false, so the next signal tries again.
        if (status == 0)
            return false;
        started = true;
        if (status != 200) {
            fail(std::make_exception_ptr(
                NetworkError(NetworkFailure::httpStatus, QStringLiteral("HTTP %1").arg(status), url.toString(), status)));
            return false;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        try {
            // A length of -1 means that the server named none. The onStart callbacks let that
            // pass, which is why the onChunk callbacks count the bytes as well.
            onStart(length.isValid() ? length.toLongLong() : -1);
        } catch (...) {
            fail(std::current_exception());
            return false;
        }
        return true;
    };
    // The idle limit starts again with each arrival of data, the total limit does not, and 0
    // switches either off. With 30 s idle and 10 min total, a server that sends a few bytes every
    // 20 s passes the first limit and is stopped by the second.
    QTimer idle;
    idle.setSingleShot(true);
    QObject::connect(&idle, &QTimer::timeout, [&] { fail(std::make_exception_ptr(TimeoutError(QStringLiteral("no data from %1").arg(url.toString())))); });
    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&total, &QTimer::timeout, [&] { fail(std::make_exception_ptr(TimeoutError(QStringLiteral("%1 took too long").arg(url.toString())))); });
    if (idleMs > 0)
        idle.start(idleMs);
    if (totalMs > 0)
        total.start(totalMs);
    QObject::connect(reply, &QNetworkReply::redirected, [&](const QUrl& to) {
        if (isHttps(to))
            Q_EMIT reply->redirectAllowed();
        else
            fail(std::make_exception_ptr(AppUpdateFormatError(QStringLiteral("The update site must be reached over HTTPS."))));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        if (idleMs > 0)
            idle.start(idleMs);
        // Data can still arrive between a failure and the queued abort; it must not reach onChunk.
        if (*failure || !begin())
            return;
        try {
            onChunk(reply->readAll());
        } catch (...) {
            fail(std::current_exception());
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        idle.stop();
        total.stop();
        // An empty body brings no readyRead, and the last bytes may still be unread when finished
        // comes, so the start check and a final read are done here too. *failure is tested again
        // after begin(), which may have set it.
        if (!*failure && reply->error() == QNetworkReply::NoError && begin() && !*failure) {
            try {
                onChunk(reply->readAll());
            } catch (...) {
                *failure = std::current_exception();
            }
        }
        // A recorded failure wins over the reply's own error. After a timeout the reply reports a
        // cancelled operation, which would hide the real cause.
        if (!*failure && reply->error() != QNetworkReply::NoError)
            *failure = std::make_exception_ptr(
                NetworkError(NetworkError::failureOf(reply->error()), reply->errorString(), url.toString()));
        if (*failure)
            done.completeError(*failure);
        else
            done.complete();
    });
    // Cancelling takes the same path as a timeout: the error is recorded, the abort is queued, and
    // the wait ends through finished.
    const AbortListenerId listener =
        signal.addAbortListener([fail] { fail(std::make_exception_ptr(CancelledError(QStringLiteral("download cancelled")))); });
    // The handlers point into this frame: none may run once it is gone, however it goes.
    const auto release = qScopeGuard([&] {
        signal.removeAbortListener(listener);
        // The handlers are disconnected before the delete, so that nothing the reply does while
        // closing can call them.
        if (reply) {
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            delete reply.data();
        }
    });
    co_await done.future();
}

// A size of -1 means that the file could not be read, which keeps that case apart from an empty
// file of size 0.
struct FileCheck {
    qint64 size = -1;
    QString sha256;
};

// Streams the file through the digest; runs on a worker.
FileCheck checkFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    // toHex gives lower-case digits. AppUpdateInfo::fromJson lowers the digest it reads for this
    // reason, since verified compares the two strings exactly.
    return {file.size(), QString::fromLatin1(hash.result().toHex())};
}

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// outlive the caller's objects while the digest is computed.
Task<bool> verified(QString path, AppUpdateInfo info)
{
    // Named first: a temporary lambda inside the co_await expression is destroyed twice by g++ 12.
    QFuture<FileCheck> checking = QtConcurrent::run(blockingWorkPool(), [path] { return checkFile(path); });
    const FileCheck check = co_await awaitFuture(std::move(checking));
    // An unreadable file gives false and not an exception, so callers treat it like a file with
    // the wrong content.
    co_return check.size >= 0 && check.sha256 == info.sha256 && check.size == info.size;
}

// The last path segment of the package address, when it can stand as a file name here.
QString packageFileName(const QString& address)
{
    // The path is decoded before it is split, so an encoded slash counts as a separator:
    // "/pkg/a%2Fsetup.exe" gives "setup.exe" and not a name with a slash in it.
    const QString path = QUrl(address).path(QUrl::FullyDecoded);
    const QString name = path.section(QLatin1Char('/'), -1);
    // On Windows a backslash separates folders and a colon marks a drive or a named stream, so
    // either one could lead the joined path out of the work folder. The dot names stand for
    // folders.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('\\'))
        || name.contains(QLatin1Char(':')) || name.contains(QChar(0)))
        throw AppUpdateFormatError(QStringLiteral("The update package's address is not valid."));
    return name;
}

// Counts the attempts for one version. If 2.1.0 is stored with 1, another try at 2.1.0 stores 2,
// while a try at 2.2.0 starts again at 1. pendingRetry reads this count to decide when to give up.
void markPending(const AppUpdateInfo& info)
{
    PreferenceStore& p = prefs();
    const qint64 attempts = p.getString(kPendingVersion) == info.version ? p.getInt(kPendingAttempts).value_or(0) + 1 : 1;
    p.setString(kPendingVersion, info.version);
    p.setInt(kPendingAttempts, attempts);
}

// Besides ending the retries, this lifts the hold on cleanupStaleDownloads, which keeps the work
// folder as long as a version is pending.
void clearPending()
{
    prefs().remove(kPendingVersion);
    prefs().remove(kPendingAttempts);
}

// While a version is pending its package stays, so that a retry can reuse it without a new
// download. Otherwise the whole work folder goes, so nothing else may be kept there. Errors are
// dropped because this runs from a timer, with no caller to receive them.
void cleanupStaleDownloads()
{
    try {
        if (prefs().getString(kPendingVersion))
            return;
        QDir dir(AppUpdateService::workDir());
        dir.removeRecursively();
    } catch (...) {
    }
}

// Accepts the ASCII digits 0 to 9, so a sign, a blank inside the text, digits of other scripts and
// the empty string are all refused.
bool isDecimal(const QString& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// A file that cannot be opened gives an empty string, which equals no process id and fails
// isDecimal. Callers need no separate case for a file that vanished.
QString readTrimmed(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.read(64)).trimmed();
}

// Unpacks every regular file below target; entries that would land outside are skipped.
void extractPackage(const QString& package, const QString& target)
{
    // The folder starts empty, so an installer left from an earlier unpacking cannot be picked up
    // by installWindows.
    QDir(target).removeRecursively();
    makeOwnerOnlyFolders(target);
    struct archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_zip(a);
    std::unique_ptr<struct archive, decltype(&archive_read_free)> owner(a, archive_read_free);
    if (archive_read_open_filename(a, QFile::encodeName(package).constData(), 1 << 16) != ARCHIVE_OK)
        throw Error(ErrorKind::file, QStringLiteral("cannot open %1: %2").arg(package, QString::fromUtf8(archive_error_string(a))), QLatin1String(kAppUpdatePackageUnreadable));
    struct archive_entry* entry = nullptr;
    int r;
    // Both loops stop at the first result other than ARCHIVE_OK, and the checks after them accept
    // ARCHIVE_EOF alone. A warning from libarchive thus counts as damage too, because an installer
    // that may be incomplete must not be run.
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        // Folder entries are not needed, since each file creates its own parents below. Leaving
        // out symbolic links also means that no later entry can be written through one to a place
        // outside target.
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        // The UTF-8 name is null when the stored name cannot be converted; the raw bytes are tried
        // then, and an entry with neither is skipped.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw)
            raw = archive_entry_pathname(entry);
        const std::optional<QString> dest = raw ? zipEntryDestination(target, QString::fromUtf8(raw)) : std::nullopt;
        if (!dest)
            continue;
        makeOwnerOnlyFolders(QFileInfo(*dest).absolutePath());
        QFile out(*dest);
        if (!openOwnerOnly(out, QIODevice::WriteOnly | QIODevice::Truncate))
            throw Error(ErrorKind::file, QStringLiteral("cannot write %1").arg(*dest), QLatin1String(kAppUpdateWriteFailed));
        const void* buf;
        size_t size;
        la_int64_t offset;
        int d;
        while ((d = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK)
            if (out.write(static_cast<const char*>(buf), qint64(size)) != qint64(size))
                throw Error(ErrorKind::file, QStringLiteral("cannot write %1").arg(*dest), QLatin1String(kAppUpdateWriteFailed));
        if (d != ARCHIVE_EOF)
            throw Error(ErrorKind::file, QStringLiteral("damaged package: %1").arg(QString::fromUtf8(archive_error_string(a))), QLatin1String(kAppUpdatePackageUnreadable));
    }
    if (r != ARCHIVE_EOF)
        throw Error(ErrorKind::file, QStringLiteral("damaged package: %1").arg(QString::fromUtf8(archive_error_string(a))), QLatin1String(kAppUpdatePackageUnreadable));
}

// Keeps the newest logs by modification time: of 23 matching files the 3 oldest are deleted. The
// name filter matters because the helper's state file lives in the same folder. Failing to tidy up
// must not stop an install, so errors are dropped.
void pruneLogs(const QString& folder)
{
    try {
        QFileInfoList logs;
        for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks)) {
            const QString n = f.fileName();
            if ((n.startsWith(QLatin1String("helper-")) || n.startsWith(QLatin1String("inno-")) || n.startsWith(QLatin1String("launcher-")))
                && n.endsWith(QLatin1String(".log")))
                logs << f;
        }
        if (logs.size() <= kKeptLogs)
            return;
        std::sort(logs.begin(), logs.end(), [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() > b.lastModified(); });
        for (qsizetype i = kKeptLogs; i < logs.size(); ++i)
            QFile::remove(logs[i].absoluteFilePath());
    } catch (...) {
    }
}

// flush is part of the check because QFile buffers its writes, and a full disk may show up only
// there. The text goes out without a byte order mark, and Windows PowerShell reads such a file in
// the system code page, so the script texts have to stay ASCII.
void writeScript(const QString& path, const QString& text)
{
    QFile f(path);
    if (!openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0 || !f.flush())
        throw Error(ErrorKind::file, QStringLiteral("cannot write %1").arg(path), QLatin1String(kAppUpdateWriteFailed));
}

bool isTimeout(std::exception_ptr e);
Task<void> downloadTo(QString target, AppUpdateInfo info, std::function<void(double)> onProgress, AbortSignal signal);

Task<QString> downloadPackage(AppUpdateInfo info, std::function<void(double)> onProgress, AbortSignal signal)
{
    // The name is worked out before info is moved into the download below.
    QString target = AppUpdateService::workDir() + QLatin1Char('/') + packageFileName(info.url);
    co_await downloadTo(target, std::move(info), std::move(onProgress), std::move(signal));
    co_return target;
}
// On a normal return target holds a file whose size and digest match info, either kept from an
// earlier download or fetched now. Every other outcome is an exception.
Task<void> downloadTo(QString target, AppUpdateInfo info, std::function<void(double)> onProgress, AbortSignal signal)
{
    // The bytes go to a ".part" file that takes the package's name only once complete and
    // verified; what a killed download left is removed when the next one starts.
    const QString partial = target + QStringLiteral(".part");
    const QDir folder = QFileInfo(target).absoluteDir();
    for (const QString& left : folder.entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(folder.filePath(left));
    if (QFileInfo::exists(target)) {
        const bool reusable = co_await verified(target, info);
        if (reusable) {
            // Nothing is transferred in this case, so the progress is reported as complete here or
            // the caller would see none at all.
            onProgress(1.0);
            co_return;
        }
        // The old file has to go before the download ends, since QFile::rename does not replace an
        // existing file.
        QFile::remove(target);
    }
    QFile file(partial);
    if (!openOwnerOnly(file, QIODevice::WriteOnly | QIODevice::Truncate))
        throw Error(ErrorKind::file, QStringLiteral("cannot write %1").arg(partial), QLatin1String(kAppUpdateWriteFailed));
    std::exception_ptr failed;
    try {
        // Checked here as well as in fromJson, because info may come from another source and the
        // progress below divides by its size.
        if (info.size <= 0 || info.size > kMaxPackageBytes)
            throw AppUpdateFormatError(QStringLiteral("The installer failed its check (size mismatch). Please try again."));
        qint64 received = 0;
        // A length on the wire other than the size the metadata names is not that package.
        std::function<void(qint64)> onStart = [&](qint64 length) {
            if (length >= 0 && length != info.size)
                throw AppUpdateFormatError(QStringLiteral("The installer failed its check (size mismatch). Please try again."));
        };
        std::function<void(const QByteArray&)> onChunk = [&](const QByteArray& chunk) {
                // More than the metadata names is not the package it describes.
                if (received + chunk.size() > info.size)
                    throw AppUpdateFormatError(QStringLiteral("The installer failed its check (size mismatch). Please try again."));
                if (file.write(chunk) != chunk.size())
                    throw Error(ErrorKind::file, QStringLiteral("cannot write %1").arg(partial), QLatin1String(kAppUpdateWriteFailed));
                received += chunk.size();
                onProgress(std::clamp(double(received) / double(info.size), 0.0, 1.0));
        };
        Task<void> streaming = streamGet(QUrl(info.url), env().downloadIdleTimeoutMs, env().downloadTotalTimeoutMs, signal, onStart, onChunk);
        co_await std::move(streaming);
        // flush reports a failed write that close would hide, and verified opens the file by its
        // path, so every byte must have left the buffer by then.
        if (!file.flush())
            throw Error(ErrorKind::file, QStringLiteral("cannot write %1").arg(partial), QLatin1String(kAppUpdateWriteFailed));
        file.close();
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // Windows does not delete a file that is still open, so it is closed first. close does
        // nothing harmful if it was closed already.
        file.close();
        QFile::remove(partial);
        std::rethrow_exception(failed);
    }
    // This also catches a body that ended early. If the metadata says 100 bytes and a server that
    // names no length sends 90, onStart and onChunk accept it, and the size comparison here
    // refuses it.
    const bool good = co_await verified(partial, info);
    if (!good) {
        QFile::remove(partial);
        throw AppUpdateFormatError(QStringLiteral("The installer failed its check (sha256 mismatch). Please try again."));
    }
    // Both names are in the same folder, so the verified file takes its final name without its
    // content being copied again.
    if (!QFile::rename(partial, target)) {
        QFile::remove(partial);
        throw Error(ErrorKind::file, QStringLiteral("cannot write %1").arg(target), QLatin1String(kAppUpdateWriteFailed));
    }
}


// Looks every 100 ms until the claim time is used up. Both signs are needed: the file must hold
// this process id and the launcher must report the process as active, so a helper that wrote its
// id and then died is not taken for one that runs.
Task<bool> waitForHelper(QString stateFile, qint64 pid)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < env().helperClaimTimeoutMs) {
        bool claimed = readTrimmed(stateFile) == QString::number(pid);
        if (claimed) {
            Task<bool> active = env().launcher->helperActive(pid);
            claimed = co_await std::move(active);
        }
        if (claimed)
            co_return true;
        co_await sleepFor(100);
    }
    co_return false;
}

// Prepares the installer, scripts and logs, starts the launcher and returns quitting once the
// helper has claimed the state file. The caller must then let the application exit: the helper
// waits 30 seconds for that and otherwise gives up without installing.
Task<AppUpdateInstallOutcome> installWindows(QString package, AppUpdateInfo info)
{
    QString stamp = isoUtc(clock().nowUtc());
    // Windows file names cannot hold a colon, so 03:04:05.678 becomes 03-04-05-678. The same stamp
    // goes into all names of this run, which ties its scripts and logs together.
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    const QString folder = QFileInfo(package).absolutePath();
    QString installer;
    if (package.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        // The package is the installer the metadata names; nothing to unpack.
        installer = package;
    } else {
        const QString unpacked = folder + QStringLiteral("/unpacked-") + stamp;
        // The failure itself comes back, so its code still says what went wrong.
        QFuture<std::exception_ptr> extracting = QtConcurrent::run(blockingWorkPool(), [package, unpacked] {
            try {
                extractPackage(package, unpacked);
                return std::exception_ptr();
            } catch (...) {
                return std::current_exception();
            }
        });
        const std::exception_ptr extractError = co_await awaitFuture(std::move(extracting));
        if (extractError)
            std::rethrow_exception(extractError);
        // Looks at the top level only and takes the first match by name: with setup-a.exe and
        // setup-b.exe the first one is run, and an .exe in a subfolder is not considered.
        for (const QFileInfo& f : QDir(unpacked).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name)) {
            if (f.fileName().toLower().endsWith(QLatin1String(".exe"))) {
                installer = f.absoluteFilePath();
                break;
            }
        }
        if (installer.isEmpty())
            throw AppUpdateFormatError(QStringLiteral("No installer was found in the update package."));
    }
    const QString logs = AppUpdateService::logDir();
    pruneLogs(logs);
    const QString installerLog = logs + QStringLiteral("/inno-") + stamp + QStringLiteral(".log");
    const QString helperLog = logs + QStringLiteral("/helper-") + stamp + QStringLiteral(".log");
    const QString launcherLog = logs + QStringLiteral("/launcher-") + stamp + QStringLiteral(".log");
    const QString stateFile = logs + QLatin1Char('/') + kStateFileName;
    // A state file left from an earlier run must be gone before the launch, or waitForHelper could
    // read an old id in place of the new helper's.
    QFile::remove(stateFile);
    const QString helper = folder + QStringLiteral("/windows_update-") + stamp + QStringLiteral(".ps1");
    const QString launcher = folder + QStringLiteral("/windows_update_launcher-") + stamp + QStringLiteral(".ps1");
    writeScript(helper, AppUpdateService::helperScript());
    writeScript(launcher, AppUpdateService::launcherScript());

    // What runs elevated must still be what was verified, not a file swapped in since.
    const bool unchanged = co_await verified(package, info);
    if (!unchanged) {
        QFile::remove(package);
        throw AppUpdateFormatError(QStringLiteral("The installer failed its check (sha256 mismatch). Please try again."));
    }

    // The names must match the param block of launcherScript(), where each one is mandatory. The
    // launcher keeps -HelperScript and -LauncherLog for itself and passes the others on to the
    // helper.
    const QStringList parameters{QStringLiteral("-HelperScript"), QDir::toNativeSeparators(helper),
                                 QStringLiteral("-AppPid"), QString::number(env().appPid ? env().appPid : QCoreApplication::applicationPid()),
                                 QStringLiteral("-Installer"), QDir::toNativeSeparators(installer),
                                 QStringLiteral("-AppExecutable"),
                                 QDir::toNativeSeparators(env().appExecutable.isEmpty() ? QCoreApplication::applicationFilePath() : env().appExecutable),
                                 QStringLiteral("-InstallerLog"), QDir::toNativeSeparators(installerLog),
                                 QStringLiteral("-HelperLog"), QDir::toNativeSeparators(helperLog),
                                 QStringLiteral("-StateFile"), QDir::toNativeSeparators(stateFile),
                                 QStringLiteral("-LauncherLog"), QDir::toNativeSeparators(launcherLog)};
    UpdateLauncherRun run;
    bool timedOut = false;
    try {
        Task<UpdateLauncherRun> launching = env().launcher->runLauncher(QDir::toNativeSeparators(launcher), parameters, env().launcherTimeoutMs);
        run = co_await std::move(launching);
    } catch (...) {
        // A timeout gets its own sentence with the log's path; other exceptions go on to the
        // caller unchanged.
        timedOut = isTimeout(std::current_exception());
        if (!timedOut)
            throw;
    }
    if (timedOut)
        throw AppUpdateFormatError(QStringLiteral("The update helper timed out while starting. Please try again. Log: {log}"), {{QStringLiteral("log"), launcherLog}});
    const QString out = QString::fromUtf8(run.standardOutput).trimmed();
    // On success the launcher exits with 0 and prints just the helper's process id. Numbers of up
    // to 18 digits fit in a qint64, whose largest value has 19, so the conversion below cannot
    // overflow.
    if (run.exitCode != 0 || !isDecimal(out) || out.size() > 18)
        throw AppUpdateFormatError(QStringLiteral("The update helper could not start. Please try again. Log: {log}"), {{QStringLiteral("log"), launcherLog}});
    const qint64 helperPid = out.toLongLong();
    const bool claimed = co_await waitForHelper(stateFile, helperPid);
    if (claimed)
        co_return AppUpdateInstallOutcome::quitting;
    // The helper may be running without having claimed the file. It is stopped before the failure
    // is reported, so that it does not go on to install after the user was told that it did not
    // start.
    env().launcher->terminate(helperPid);
    throw AppUpdateFormatError(QStringLiteral("The update helper did not take over. Please try again. Log: {log}"), {{QStringLiteral("log"), launcherLog}});
}

// An exception_ptr does not show its type, so the exception is thrown again and sorted by the
// handlers. e must not be null.
bool isTimeout(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const TimeoutError&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// A missing key, a wrong type and a value out of range all raise the same format error, so a
// returned object has passed every check here and callers need not look at single fields.
AppUpdateInfo AppUpdateInfo::fromJson(const Json& json)
{
    if (!json.is_object())
        throw AppUpdateFormatError(QStringLiteral("The update information is not in a valid format."));
    auto text = [&](const char* key) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string())
            throw AppUpdateFormatError(QStringLiteral("The update information is not in a valid format."));
        return QString::fromStdString(it->get<std::string>());
    };
    AppUpdateInfo info;
    info.version = text("version");
    info.url = text("url");
    info.sha256 = text("sha256").toLower();
    // The size is what the download must reach and never pass: a whole number of bytes.
    const auto size = json.find("size");
    // A number written as 5.0 or 5e6 is parsed as floating point and is refused, even though its
    // value is whole.
    if (size == json.end() || !size->is_number_integer())
        throw AppUpdateFormatError(QStringLiteral("The update information is not in a valid format."));
    // An unsigned value is compared as unsigned first, since one above the signed range would turn
    // negative when read as qint64. 2,147,483,648 (2 GiB) is still accepted and one more is not.
    // Zero passes this test as unsigned and is stopped by the next condition.
    const bool fits = size->is_number_unsigned() ? size->get<quint64>() <= quint64(kMaxPackageBytes)
                                                 : size->get<qint64>() > 0 && size->get<qint64>() <= kMaxPackageBytes;
    if (!fits || size->get<qint64>() <= 0 || !isHttps(QUrl(info.url)))
        throw AppUpdateFormatError(QStringLiteral("The update information is not in a valid format."));
    info.size = size->get<qint64>();
    return info;
}

// Replaces every setting at once. Running operations read the environment again after each wait,
// so a call in the middle of an install would give its later steps different folders, limits or
// launcher.
void AppUpdateService::configure(AppUpdateEnvironment environment)
{
    env() = std::move(environment);
}

const AppUpdateEnvironment& AppUpdateService::environment()
{
    return env();
}

// Creates the folder on each call, so callers can write to it at once, even after
// cleanupStaleDownloads has removed it.
QString AppUpdateService::workDir()
{
    if (!env().workDir.isEmpty()) {
        makeOwnerOnlyFolders(env().workDir);
        return env().workDir;
    }
    // The package that is run as the installer waits here: only this user may write to it.
    const QString dir = privateTemporaryFolder() + QStringLiteral("/qv_update");
    ensurePrivateFolder(dir);
    return dir;
}

QString AppUpdateService::logDir()
{
    const QString dir = env().logDir.isEmpty() ? StandardFolders::applicationSupport() + QStringLiteral("/logs/app_update") : env().logDir;
    makeOwnerOnlyFolders(dir);
    return dir;
}

Task<AppUpdateInfo> AppUpdateService::fetchLatest()
{
    if (env().downloadBase.isEmpty())
        throw AppUpdateStateError(QStringLiteral("No update site is configured."));
    // The offer is a Windows installer; a system that cannot run it is offered nothing.
    if (!env().launcher)
        throw AppUpdateStateError(QStringLiteral("This system does not support installing updates."));
    // The changing t value makes each address unique, so that a cache on the way does not answer
    // with old metadata.
    const QUrl url(env().downloadBase + QStringLiteral("/latest-windows.json?t=") + QString::number(nowMs()));
    QByteArray body;
    // An answer that says it is too large is refused before a byte of it is read.
    std::function<void(qint64)> onStart = [](qint64 total) {
        if (total > kMaxMetadataBytes)
            throw AppUpdateFormatError(QStringLiteral("The update information is not in a valid format."));
    };
    // The running count holds the limit when the server names no length, a case that onStart lets
    // pass.
    std::function<void(const QByteArray&)> onChunk = [&body](const QByteArray& chunk) {
        if (body.size() + chunk.size() > kMaxMetadataBytes)
            throw AppUpdateFormatError(QStringLiteral("The update information is not in a valid format."));
        body += chunk;
    };
    // There is no idle limit for this small file; the total limit alone ends a stalled fetch.
    Task<void> fetching = streamGet(url, 0, env().metadataTimeoutMs, {}, onStart, onChunk);
    co_await std::move(fetching);
    // Up to a megabyte of whatever the site sent is checked and parsed on a worker.
    QFuture<std::optional<Json>> parsing = QtConcurrent::run(blockingWorkPool(), [body = std::move(body)]() -> std::optional<Json> {
        // Stateless makes an incomplete sequence at the end an error; otherwise the decoder would
        // keep it and wait for more input. The nesting is tested on the raw bytes, before the
        // parser sees them.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(body);
        if (utf8.hasError() || jsonNestsDeeperThan(body, kMaxMetadataDepth))
            return std::nullopt;
        return tryParseJson(text.toUtf8());
    });
    const std::optional<Json> json = co_await awaitFuture(std::move(parsing));
    if (!json)
        throw AppUpdateFormatError(QStringLiteral("The update information is not in a valid format."));
    co_return AppUpdateInfo::fromJson(*json);
}

// An equal or older version is no offer. Unlike checkOnStartup, this ignores the interval and the
// ignored version and lets errors reach the caller.
Task<std::optional<AppUpdateInfo>> AppUpdateService::checkForUpdate()
{
    AppUpdateInfo info = co_await fetchLatest();
    if (compareAppVersions(info.version, runningVersion()) < 1)
        co_return std::nullopt;
    co_return info;
}

// Tells whether a helper is at work and clears the state file if not. A helper that was killed
// cannot delete its own file, and without this the leftover would be looked up again on each
// check. Errors count as not active, except a cancellation, which is passed on.
Task<bool> AppUpdateService::updateHelperActive()
{
    try {
        const QString stateFile = logDir() + QLatin1Char('/') + kStateFileName;
        if (!QFileInfo::exists(stateFile))
            co_return false;
        const QString text = readTrimmed(stateFile);
        if (!isDecimal(text) || text.size() > 18) {
            QFile::remove(stateFile);
            co_return false;
        }
        bool active = false;
        if (env().launcher)
            active = co_await env().launcher->helperActive(text.toLongLong());
        // The helper may have finished and removed the file during the wait above, so its presence
        // is tested again.
        if (!active && QFileInfo::exists(stateFile))
            QFile::remove(stateFile);
        co_return active;
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
    }
    co_return false;
}

// Meant to stay silent: any failure gives the same empty result as no update, and only a
// cancellation gets through.
Task<std::optional<AppUpdateInfo>> AppUpdateService::checkOnStartup()
{
    try {
        const bool busy = co_await updateHelperActive();
        if (busy)
            co_return std::nullopt;
        const qint64 last = prefs().getInt(kLastCheck).value_or(0);
        const qint64 now = nowMs();
        // After 5 h the difference is 18,000,000 ms and the check is skipped; after 7 h it is
        // 25,200,000 and the check goes on. With nothing stored, last is 0 and the check runs. The
        // new time is saved before the fetch, so a failed check also waits for the next interval.
        if (now - last < kStartupIntervalMs)
            co_return std::nullopt;
        // At start-up: a save queued before (the last model, say) must not hold the loop.
        spawnDetached(prefs().saveInt(kLastCheck, now), "update check time");
        // Put off to a later turn of the event loop, so that deleting files does not hold up this
        // check. It comes after the busy test because a running helper uses its installer from
        // that folder.
        QTimer::singleShot(0, [] { cleanupStaleDownloads(); });
        const std::optional<AppUpdateInfo> found = co_await checkForUpdate();
        // The comparison is for equality, so ignoring 2.1.0 does not hide 2.2.0.
        if (!found || prefs().getString(kIgnored) == found->version)
            co_return std::nullopt;
        co_return found;
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
    }
    co_return std::nullopt;
}

// Offers an update again when an earlier install was started but the running version has not
// reached it. The mark is cleared once the version is reached, the attempts are used up or nothing
// newer is on offer. An error, such as a missing network, leaves it for the next call.
Task<std::optional<AppUpdateInfo>> AppUpdateService::pendingRetry()
{
    try {
        const std::optional<QString> pending = prefs().getString(kPendingVersion);
        if (!pending)
            co_return std::nullopt;
        if (compareAppVersions(runningVersion(), *pending) >= 0) {
            clearPending();
            co_return std::nullopt;
        }
        const bool busy = co_await updateHelperActive();
        if (busy)
            co_return std::nullopt;
        // With one or two attempts recorded the update is offered again; with three it is dropped,
        // so an installer that keeps failing does not come back at every start.
        if (prefs().getInt(kPendingAttempts).value_or(0) > 2) {
            clearPending();
            co_return std::nullopt;
        }
        AppUpdateInfo info = co_await fetchLatest();
        // The offer is whatever the site has now, which may be newer than the pending version.
        // markPending then starts a new count for it.
        if (compareAppVersions(info.version, runningVersion()) > 0)
            co_return info;
        clearPending();
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
    }
    co_return std::nullopt;
}

void AppUpdateService::ignoreVersion(const QString& version)
{
    // From the dialog's button: the file's sync runs off the loop.
    spawnDetached(prefs().saveString(kIgnored, version), "ignore update version");
    // Otherwise pendingRetry, which does not look at the ignored version, would go on offering it.
    if (prefs().getString(kPendingVersion) == version)
        clearPending();
}

// Fetches and verifies the package without marking it as pending or starting anything; install
// does both around this call.
Task<QString> AppUpdateService::download(AppUpdateInfo info, std::function<void(double)> onProgress, AbortSignal signal)
{
    return downloadPackage(std::move(info), std::move(onProgress), std::move(signal));
}

Task<AppUpdateInstallOutcome> AppUpdateService::install(AppUpdateInfo info, std::function<void()> onInstalling,
                                                        std::function<void(double)> onProgress, AbortSignal signal)
{
    const bool busy = co_await updateHelperActive();
    if (busy)
        throw AppUpdateStateError(QStringLiteral("Another update installer is still running. Please wait."));
    if (!env().launcher)
        throw AppUpdateStateError(QStringLiteral("This system does not support installing updates."));
    // Marked before the first byte is fetched, so an attempt that fails, is cancelled or ends with
    // the process still counts and can be offered again by pendingRetry.
    markPending(info);
    const QString package = co_await download(info, std::move(onProgress), signal);
    // The last point at which a cancellation takes effect. Past it the signal is no longer
    // consulted, because installWindows does not receive it.
    if (signal.isAborted())
        throw CancelledError(QStringLiteral("update cancelled"));
    onInstalling();
    AppUpdateInstallOutcome outcome = co_await installWindows(package, info);
    co_return outcome;
}

// Starts the helper through WMI's Win32_Process.Create, so the new process is not a child of the
// launcher and can outlive both it and the application. Standard output carries nothing but the
// process id, because installWindows parses it; messages go to the log and to standard error.
QString AppUpdateService::launcherScript()
{
    return QStringLiteral(R"PS(param(
  [Parameter(Mandatory=$true)][string]$HelperScript,
  [Parameter(Mandatory=$true)][int]$AppPid,
  [Parameter(Mandatory=$true)][string]$Installer,
  [Parameter(Mandatory=$true)][string]$AppExecutable,
  [Parameter(Mandatory=$true)][string]$InstallerLog,
  [Parameter(Mandatory=$true)][string]$HelperLog,
  [Parameter(Mandatory=$true)][string]$StateFile,
  [Parameter(Mandatory=$true)][string]$LauncherLog
)
$ErrorActionPreference = 'Stop'
function Write-Log([string]$Message) {
  try {
    $line = (Get-Date).ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ss.fffffffZ') + ' ' + $Message + "`r`n"
    [System.IO.File]::AppendAllText($LauncherLog, $line, (New-Object System.Text.UTF8Encoding($false)))
  } catch {}
}
# One argument of a Windows command line, quoted so that CommandLineToArgvW gives it back
# unchanged whatever it holds (blanks, quotes, backslashes, & or %).
function Quote-Arg([string]$Value) {
  $escaped = [regex]::Replace($Value, '(\\*)"', { param($m) $m.Groups[1].Value + $m.Groups[1].Value + '\"' })
  $escaped = [regex]::Replace($escaped, '(\\+)$', '$1$1')
  return '"' + $escaped + '"'
}
try {
  $powershell = Join-Path $PSHOME 'powershell.exe'
  $parts = @((Quote-Arg $powershell), '-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-WindowStyle', 'Hidden',
    '-File', (Quote-Arg $HelperScript), '-AppPid', (Quote-Arg ([string]$AppPid)), '-Installer', (Quote-Arg $Installer),
    '-AppExecutable', (Quote-Arg $AppExecutable), '-InstallerLog', (Quote-Arg $InstallerLog),
    '-HelperLog', (Quote-Arg $HelperLog), '-StateFile', (Quote-Arg $StateFile))
  $commandLine = $parts -join ' '
  $result = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{ CommandLine = $commandLine }
  if ($result.ReturnValue -ne 0 -or -not $result.ProcessId) {
    throw ('Win32_Process.Create returned ' + $result.ReturnValue + '.')
  }
  [Console]::Out.Write([string]$result.ProcessId)
  exit 0
} catch {
  Write-Log ('Cannot launch update helper: ' + $_.Exception.Message)
  [Console]::Error.Write($_.Exception.Message)
  exit 1
}
)PS");
}

// Claims the state file, waits for the application to exit, runs the installer elevated and makes
// sure the application is running afterwards. The exit code is 3 if the file could not be claimed,
// 2 if the application did not exit, 1 after another error, and otherwise the installer's own.
QString AppUpdateService::helperScript()
{
    // If the application does not exit, the script ends without a restart, as the old copy is
    // still open. If the installer fails or cannot be started, for instance because elevation was
    // refused, Restart-App brings the application back unless it already runs. After a success the
    // script gives it 10 seconds to appear before starting it. The finally block deletes the state
    // file only while it holds this helper's own id, so it cannot remove another helper's claim.
    return QStringLiteral(R"PS(param(
  [Parameter(Mandatory=$true)][int]$AppPid,
  [Parameter(Mandatory=$true)][string]$Installer,
  [Parameter(Mandatory=$true)][string]$AppExecutable,
  [Parameter(Mandatory=$true)][string]$InstallerLog,
  [Parameter(Mandatory=$true)][string]$HelperLog,
  [Parameter(Mandatory=$true)][string]$StateFile,
  [int]$AppExitTimeoutSeconds = 30,
  [int]$RestartTimeoutSeconds = 10
)
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding($false)
function Write-Log([string]$Message) {
  try {
    $line = (Get-Date).ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ss.fffffffZ') + ' ' + $Message + "`r`n"
    [System.IO.File]::AppendAllText($HelperLog, $line, $utf8)
  } catch {}
}
function Test-AppRunning {
  $target = [System.IO.Path]::GetFullPath($AppExecutable)
  foreach ($p in Get-Process) {
    try {
      if ($p.Path -and ([System.IO.Path]::GetFullPath($p.Path) -ieq $target)) { return $true }
    } catch {}
  }
  return $false
}
function Restart-App {
  try {
    if (Test-AppRunning) { Write-Log 'Application is already running; restart skipped.'; return }
    if (-not (Test-Path -LiteralPath $AppExecutable -PathType Leaf)) {
      Write-Log ('Cannot restart application; executable not found: ' + $AppExecutable); return
    }
    Start-Process -FilePath $AppExecutable -WorkingDirectory (Split-Path -Parent $AppExecutable) | Out-Null
    Write-Log 'Application restart requested.'
  } catch {
    Write-Log ('Application restart failed: ' + $_.Exception.Message)
  }
}
try {
  [System.IO.File]::WriteAllText($StateFile, [string]$PID, [System.Text.Encoding]::ASCII)
} catch {
  Write-Log ('Cannot claim update helper state: ' + $_.Exception.Message)
  exit 3
}
$code = 1
try {
  Write-Log ('Update helper started. Installer: ' + $Installer)
  $deadline = (Get-Date).AddSeconds($AppExitTimeoutSeconds)
  while (Get-Process -Id $AppPid -ErrorAction SilentlyContinue) {
    if ((Get-Date) -ge $deadline) {
      Write-Log ('Application process ' + $AppPid + ' did not exit within ' + $AppExitTimeoutSeconds + ' seconds; installation aborted without starting a duplicate.')
      $code = 2
      throw [System.OperationCanceledException]::new('app still running')
    }
    Start-Sleep -Milliseconds 200
  }
  Write-Log ('Launching installer. Inno Setup log: ' + $InstallerLog)
  $logArg = '/LOG="' + $InstallerLog + '"'
  $proc = Start-Process -FilePath $Installer -Verb RunAs -Wait -PassThru -ArgumentList @('/SILENT', '/SUPPRESSMSGBOXES', '/CLOSEAPPLICATIONS', $logArg)
  $code = $proc.ExitCode
  Write-Log ('Installer exited with code ' + $code + '.')
  if ($code -ne 0) {
    Write-Log 'Installation failed; restarting the previous application version if needed.'
    Restart-App
  } else {
    $running = $false
    $until = (Get-Date).AddSeconds($RestartTimeoutSeconds)
    while ((Get-Date) -lt $until) {
      if (Test-AppRunning) { $running = $true; break }
      Start-Sleep -Milliseconds 250
    }
    if ($running) { Write-Log 'Installation succeeded and the application is running.' }
    else { Write-Log 'Installer succeeded but no application process appeared; starting it directly.'; Restart-App }
  }
} catch [System.OperationCanceledException] {
} catch {
  Write-Log ('Update helper failed: ' + $_.Exception.Message)
  Restart-App
  $code = 1
} finally {
  try {
    if ((Test-Path -LiteralPath $StateFile) -and ((Get-Content -LiteralPath $StateFile -Raw).Trim() -eq [string]$PID)) {
      Remove-Item -LiteralPath $StateFile -Force
    }
  } catch {}
}
exit $code
)PS");
}

} // namespace tallisk
