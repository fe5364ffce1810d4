/*
 * Fetches plugins from git hosts, npm and plain HTTP, and unpacks zip archives into folders. The
 * git installers clone when a working git is found and otherwise fall back to a downloaded
 * archive, which goes through pluginHttpDownload, extractZipOnWorker and a final rename. Addresses
 * pass a transport check before git or the network sees them, and what arrives is measured against
 * size limits before or while it is written. Progress and Cancel travel in the ArchiveWatch found
 * through currentArchiveWatch(), so a caller must set it before starting the work. The git probe
 * results and the npm script permission are process-wide state.
 */
#include "plugin_system/plugin_installers.h"
#include "utils/shell/owned_process.h"

#include "platform/private_temp_folder.h"
#include "plugin_system/bundled_git.h"
#include "plugin_system/dxt/dxt_zip.h"
#include "plugin_system/plugin_directories.h"
#include "utils/async/completer.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/network_error.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_tree.h"
#include "utils/shell/shell_exec.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace tallisk {

// Shared by the watch and by deliveries still queued in the event loop, which hold it through a
// shared_ptr. The two flags are atomic because a worker thread reports while another thread may
// cancel; latest is written and read only under mutex.
struct ArchiveWatch::State {
    std::function<void(const ArchiveProgress&)> onProgress;
    std::atomic<bool> cancelled{false};
    // True from the moment a delivery is queued until it starts to run.
    std::atomic<bool> pending{false};
    std::mutex mutex;
    ArchiveProgress latest;
    AbortSignal signal;
};

// A total of 0 means unknown and drops the "of N" part; when copying, the total is always shown.
QString archiveProgressText(const ArchiveProgress& progress)
{
    const auto n = [](qint64 v) { return QString::number(v); };
    if (progress.phase == ArchiveProgress::Phase::copying)
        return I(QStringLiteral("Copying {done} of {total} files…"), {{QStringLiteral("done"), n(progress.done)}, {QStringLiteral("total"), n(progress.total)}});
    if (progress.phase == ArchiveProgress::Phase::unpacking) {
        if (progress.total > 0)
            return I(QStringLiteral("Unpacking… {done} of {total}"), {{QStringLiteral("done"), n(progress.done)}, {QStringLiteral("total"), n(progress.total)}});
        return I(QStringLiteral("Unpacking… {done}"), {{QStringLiteral("done"), n(progress.done)}});
    }
    // Rounds up, so a download that has begun never reads as 0 KB: 1 byte gives 1, 1024 bytes give
    // 1 and 1025 bytes give 2.
    const auto kb = [](qint64 bytes) { return QString::number((bytes + 1023) / 1024); };
    if (progress.total > 0)
        return I(QStringLiteral("Downloading… {done} of {total} KB"), {{QStringLiteral("done"), kb(progress.done)}, {QStringLiteral("total"), kb(progress.total)}});
    return I(QStringLiteral("Downloading… {done} KB"), {{QStringLiteral("done"), kb(progress.done)}});
}

ArchiveWatch::ArchiveWatch(std::function<void(const ArchiveProgress&)> onProgress) : state_(std::make_shared<State>())
{
    state_->onProgress = std::move(onProgress);
}

void ArchiveWatch::cancel()
{
    // The flag is set before the signal goes out: aborting a request or process wakes the work
    // that waits on it, and that work asks isCancelled() to tell a cancel from an ordinary
    // failure.
    state_->cancelled.store(true);
    state_->signal.abort();
}

bool ArchiveWatch::isCancelled() const { return state_->cancelled.load(); }

AbortSignal ArchiveWatch::signal() const { return state_->signal; }

// May be called from any thread. The numbers are stored under the lock and the callback runs later
// from the application's event loop, so onProgress never runs on the worker that reports.
void ArchiveWatch::report(ArchiveProgress::Phase phase, qint64 done, qint64 total) const
{
    // The queued lambda holds the state itself, so a delivery still works after this watch object
    // is gone.
    const std::shared_ptr<State> s = state_;
    {
        const std::lock_guard<std::mutex> lock(s->mutex);
        s->latest = ArchiveProgress{phase, done, total};
    }
    // One delivery in flight at a time, reading the latest when it runs: thousands of entries
    // never flood the loop, and the last one is never lost (pending clears before the read).
    if (s->pending.exchange(true) || !QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [s] {
            s->pending.store(false);
            ArchiveProgress p;
            {
                const std::lock_guard<std::mutex> lock(s->mutex);
                p = s->latest;
            }
            // A delivery queued before Cancel can run after it; it is dropped here so that no
            // progress appears once the user has stopped the work.
            if (s->onProgress && !s->cancelled.load())
                s->onProgress(p);
        },
        Qt::QueuedConnection);
}

// The slot that carries the watch along with the running work. It may be empty, so the functions
// below test the pointer before they use it.
const AsyncLocal<ArchiveWatch>& currentArchiveWatch()
{
    static const AsyncLocal<ArchiveWatch> local;
    return local;
}

// Turns a watch into the stop and progress callbacks of a folder copy. Each callback captures its
// own copy, so the pointer need only be valid during this call; null gives an empty watch.
PluginDirectories::FolderCopyWatch copyStopsOn(const ArchiveWatch* watch)
{
    if (!watch)
        return {};
    return PluginDirectories::FolderCopyWatch([watch = *watch] { return watch.isCancelled(); },
                           [watch = *watch](qint64 done, qint64 total) { watch.report(ArchiveProgress::Phase::copying, done, total); });
}

namespace {

// How much of a child's standard output, and separately of its standard error, is kept.
constexpr qint64 kMaxStreamBytes = 1024LL * 1024;
constexpr int kHttpStallMs = 60000;
// Enough of an error page to show; the rest is not read.
constexpr qint64 kErrorBodyBytes = 64 << 10;


// Remembered answers about git, empty until first asked: hasPathGit is whether plain "git" ran,
// available is whether the executable finally chosen ran. A negative answer is kept just like a
// positive one, until the probes are reset.
struct GitProbes {
    std::optional<bool> hasPathGit;
    std::optional<bool> available;
};
GitProbes& probes()
{
    static GitProbes p;
    return p;
}

// Starts out false, so npm runs with --ignore-scripts until setNpmInstallScriptsAllowed(true) is
// called.
bool& npmScriptsAllowedSlot()
{
    static bool allowed = false;
    return allowed;
}

bool isHex(const QString& s)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    return hex.match(s).hasMatch();
}

// Called before a sha reaches git as an argument; hex digits cannot form an option or a path. No
// sha at all is accepted.
void requireHexSha(const std::optional<QString>& sha)
{
    if (sha && !isHex(*sha))
        throw FormatError(QStringLiteral("Invalid commit sha: ") + *sha);
}

// A ref is handed to git as an argument of its own; one that reads as an option is refused.
void requireSafeRef(const std::optional<QString>& ref)
{
    if (ref && (ref->startsWith(u'-') || ref->contains(u'\n') || ref->contains(QChar(0))))
        throw FormatError(QStringLiteral("Invalid git ref: ") + *ref);
}

// The "owner/repo" shorthand: exactly one slash with a non-empty name on both sides, so a full URL
// does not match.
const QRegularExpression& repoPattern()
{
    static const QRegularExpression re(QStringLiteral("^[a-zA-Z0-9\\-_.]+/[a-zA-Z0-9\\-_.]+$"));
    return re;
}

QString primaryRepoUrl(const QString& repo)
{
    return QStringLiteral("https://") + pluginGitHosts().primary + u'/' + repo + QStringLiteral(".git");
}

QString resolveGitSubdirUrl(const QString& url)
{
    // The shorthand is tried first because validateGitUrl would refuse "owner/repo", which has
    // neither a scheme nor a git@ prefix.
    if (repoPattern().match(url).hasMatch())
        return primaryRepoUrl(url);
    return validateGitUrl(url);
}

QString withRef(const std::optional<QString>& ref) { return ref ? QStringLiteral(" (ref: %1)").arg(*ref) : QString(); }

// The port is added only when the URL spells one out, since QUrl::port() is -1 otherwise.
// "Host.test" gives "host.test" and "Host.test:8443" gives "host.test:8443", which is how a
// configured host with a port can be matched.
QString hostWithPort(const QUrl& url)
{
    QString host = url.host().toLower();
    if (url.port() > 0)
        host += u':' + QString::number(url.port());
    return host;
}

bool onHost(const QString& host, const QString& configured)
{
    const QString c = configured.toLower();
    return !c.isEmpty() && (host == c || host.endsWith(u'.' + c));
}

// Turns every status but 200 into an exception, including a redirect that pluginHttpDownload was
// left with after its last hop.
Task<void> downloadTo(QString url, QString file)
{
    const int status = co_await pluginHttpDownload(url, file);
    if (status != 200)
        throw NetworkError(NetworkFailure::httpStatus, QStringLiteral("HTTP %1").arg(status), url, status);
}

// Redirects are the caller's to follow; a peer that stops sending is given up on, a slow but
// steady one is not.
QNetworkRequest pluginRequest(const QString& url, const StringPairs& headers)
{
    // Since each redirect hop builds its request here, an HTTPS address cannot lead on to a plain
    // HTTP one elsewhere: the new address is checked like the first.
    requirePluginTransport(url);
    QNetworkRequest request{QUrl(url)};
    // Qt would otherwise follow a redirect by itself and the new address would skip the check
    // above.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kHttpStallMs);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    return request;
}

// What one bounded GET ended with: the status and redirect of the answer, the body of an answer
// other than 200 (its first kErrorBodyBytes), or how it failed.
struct BoundedAnswer {
    // Stays 0 when no HTTP answer arrived, for example when the connection failed.
    int status = 0;
    QString location;
    QByteArray otherBody;
    std::exception_ptr failure;
};

// Every plugin and marketplace GET: the 200 body goes to take as it arrives (a non-empty answer
// from take stops it with that failure), another answer's body is read up to kErrorBodyBytes and
// then let go, the whole GET ends by its deadline however steadily a peer trickles, and the
// work's Cancel ends it where it waits.
Task<BoundedAnswer> boundedGet(QString url, StringPairs headers, QDeadlineTimer deadline, std::function<QString(const QByteArray&)> take)
{
    // Lives in the coroutine's frame for the whole request. The reply belongs to it and is deleted
    // explicitly before the frame ends.
    QNetworkAccessManager manager;
    QPointer<QNetworkReply> reply = manager.get(pluginRequest(url, headers));
    // Shared with the handlers below, which run while this coroutine is suspended. The first
    // failure stored is the one reported; later ones do not replace it.
    auto failure = std::make_shared<std::exception_ptr>();
    auto otherBody = std::make_shared<QByteArray>();
    const auto drain = [reply, failure, otherBody, take, url] {
        // Nothing is left to read of an answer let go.
        const QByteArray chunk = reply->isOpen() ? reply->readAll() : QByteArray();
        // After a failure the bytes are still read but thrown away, so take is never called again
        // once it has refused.
        if (*failure)
            return;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            // Only the room left is filled: with 60 KiB held, a 10 KiB chunk adds 4 KiB, reaches
            // the 64 KiB limit and ends the request.
            otherBody->append(chunk.left(kErrorBodyBytes - otherBody->size()));
            // The status and a redirect's target are known; the rest of the body is not wanted.
            if (otherBody->size() >= kErrorBodyBytes)
                reply->abort();
            return;
        }
        // An empty string from take means the chunk was accepted.
        if (const QString refused = take(chunk); !refused.isEmpty()) {
            *failure = std::make_exception_ptr(NetworkError(NetworkFailure::other, refused, url));
            // The failure is stored before this call because abort() itself raises finished, which
            // wakes the coroutine waiting on done.
            reply->abort();
        }
    };
    Completer<void> done;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    QObject::connect(reply, &QNetworkReply::finished, reply, [done]() mutable { done.complete(); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply, [reply, failure, url, deadline] {
        // A refusal already recorded by drain is the real cause and is kept.
        if (!*failure)
            *failure = std::make_exception_ptr(TimeoutError(QStringLiteral("download of %1 did not end within its time limit").arg(url)));
        reply->abort();
    });
    // A deadline that has already passed leaves 0, so the timer fires as soon as the loop runs and
    // the request ends with the timeout. On a redirect chain this is what remains of the shared
    // limit, not a fresh one.
    limit.start(int(std::max<qint64>(deadline.remainingTime(), 0)));
    const ArchiveWatch* const current = currentArchiveWatch().get();
    // Copied into the frame because the pointer comes from the caller's context and is needed
    // after the wait below.
    const std::optional<ArchiveWatch> watch = current ? std::optional<ArchiveWatch>(*current) : std::nullopt;
    AbortListenerId stop = 0;
    if (watch) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [watch](qint64 received, qint64 total) {
            // Qt reports -1 for a length the server did not give; it becomes 0, which
            // archiveProgressText shows without a total.
            watch->report(ArchiveProgress::Phase::downloading, received, std::max<qint64>(total, 0));
        });
        // The QPointer is tested because the reply may be gone by the time the signal fires.
        stop = watch->signal().addAbortListener([reply] {
            if (reply)
                reply->abort();
        });
    }
    co_await done.future();
    limit.stop();
    // Taken off before the reply is deleted, so that a later Cancel of the same work finds no
    // stale listener from this request.
    if (watch)
        watch->signal().removeAbortListener(stop);
    BoundedAnswer answer;
    // Asked first: a cancelled request also ends with a network error, and callers must see
    // CancelledError to stop instead of trying the next address.
    if (watch && watch->isCancelled()) {
        answer.failure = std::make_exception_ptr(CancelledError(QStringLiteral("download cancelled")));
    } else if (reply) {
        // Picks up bytes that arrived together with the end of the answer. It can still refuse
        // them, so failure is read only after this call.
        drain();
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.location = QString::fromUtf8(reply->rawHeader("location"));
        answer.otherBody = *otherBody;
        // Qt also reports an error for answers such as 404. Those count as answers here and go
        // back with their status; only a request without a status, or a 200 whose body broke off,
        // is a network failure.
        if (*failure)
            answer.failure = *failure;
        else if ((answer.status == 0 || answer.status == 200) && reply->error() != QNetworkReply::NoError)
            answer.failure = std::make_exception_ptr(NetworkError(NetworkError::failureOf(reply->error()),
                                                                  QStringLiteral("GET %1 failed: %2").arg(url, reply->errorString()), url));
    }
    if (reply) {
        // Disconnected first so that deleting the reply cannot call a handler.
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        delete reply.data();
    }
    co_return answer;
}

// The location is as the server sent it, perhaps relative; pluginHttpDownload resolves it.
struct DownloadStep {
    int status = 0;
    QString location;
};

// One GET whose 200 body goes to file as it arrives; the body of any other answer is dropped.
Task<DownloadStep> downloadStep(QString url, QString file, StringPairs headers, qint64 maxBytes, QDeadlineTimer deadline)
{
    // Leftovers of an earlier attempt go first, so after an answer other than 200 there is no file
    // under this name to be taken for the download.
    QFile::remove(file);
    // A link or file planted under the name is never written through.
    auto out = std::make_shared<ConfinedFile>(QFileInfo(file).path(), QFileInfo(file).fileName());
    if (!out->isOpen())
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(file, out->error()));
    auto written = std::make_shared<qint64>(0);
    std::function<QString(const QByteArray&)> take = [out, written, maxBytes, url](const QByteArray& chunk) {
        // Tested before writing, and the whole chunk is refused: with a limit of 100 bytes and 90
        // written, a chunk of 10 is accepted and one of 11 ends the download.
        if (*written + chunk.size() > maxBytes)
            return QStringLiteral("download of %1 is larger than %2 bytes").arg(url).arg(maxBytes);
        if (!out->write(chunk))
            return out->error();
        *written += chunk.size();
        return QString();
    };
    const BoundedAnswer answer = co_await boundedGet(url, headers, deadline, std::move(take));
    if (answer.failure)
        std::rethrow_exception(answer.failure);
    // The name appears only through commit(). On any other status, or when a failure was thrown
    // above, out is dropped without it.
    if (answer.status == 200) {
        if (const AtomicWriteResult saved = out->commit(); !saved)
            throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(file, saved.error));
    }
    co_return DownloadStep{answer.status, answer.location};
}

// A folder that holds exactly one folder and no file is stepped into, at most twice.
QString collapseSingleRoot(const QString& folder)
{
    QString current = folder;
    for (int i = 0; i < 2; ++i) {
        // Hidden and system entries are listed too, so a lone folder beside a dot file is not
        // mistaken for the only content.
        const QFileInfoList entries = QDir(current).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        // A link is not stepped into, since it could lead out of the extracted tree.
        if (entries.size() != 1 || !entries.first().isDir() || entries.first().isSymLink())
            break;
        current = entries.first().absoluteFilePath();
    }
    return current;
}

// Lets a unique_ptr close the libarchive reader on every way out, exceptions included.
struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

} // namespace

Error pluginOperationError(const QString& message) { return Error(ErrorKind::generic, QStringLiteral("Exception: ") + message); }

namespace {
// Plain HTTP counts only for "localhost" or a literal loopback address. QHostAddress parses
// numbers and does not resolve names, so another host name that happens to point to this machine
// is not accepted.
bool isLoopbackHttp(const QUrl& url)
{
    if (url.scheme().compare(u"http", Qt::CaseInsensitive) != 0)
        return false;
    const QString host = url.host();
    return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}
} // namespace

// HTTPS to any host, or HTTP within this machine. The scheme is compared without regard to case.
bool pluginTransportAllowed(const QUrl& url)
{
    return url.isValid() && (url.scheme().compare(u"https", Qt::CaseInsensitive) == 0 || isLoopbackHttp(url));
}

namespace {
// Never returns. The address is passed as an argument beside the text, so the sentence can be
// translated without it.
[[noreturn]] void refuseTransport(const QString& url)
{
    throw ShownError(ErrorKind::network,
                     ShownText{QString::fromUtf8(I18N_NOOP("Plugins and marketplaces are downloaded only over HTTPS; this address was refused: {url}")),
                               {ShownTextArg{QStringLiteral("url"), url}}},
                     QStringLiteral("insecure_transport"));
}
} // namespace

void requirePluginTransport(const QString& url)
{
    if (!pluginTransportAllowed(QUrl(url)))
        refuseTransport(url);
}

void requirePluginGitTransport(const QString& remote)
{
    // Read as git reads a remote: "<helper>::<address>" names a remote helper, "<scheme>://" a
    // transport, anything else is an SSH address (user@host:path) or a folder of this machine.
    static const QRegularExpression helper(QStringLiteral("^[A-Za-z0-9+.\\-]+::"));
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]*)://"));
    // Must come before the scheme test: "name::address" has no "://" after its first part, so it
    // would fall through below and be accepted as an SSH address.
    if (helper.match(remote).hasMatch())
        refuseTransport(remote);
    const QRegularExpressionMatch m = scheme.match(remote);
    if (!m.hasMatch())
        return;
    const QString s = m.captured(1).toLower();
    if (s == u"https" || s == u"ssh" || s == u"git+ssh" || s == u"ssh+git" || s == u"file" || isLoopbackHttp(QUrl(remote)))
        return;
    refuseTransport(remote);
}

// Runs a program to its end and reports trouble as an exit code: 1 when it could not be set up or
// crashed, 124 on a timeout, 127 when it did not start. A Cancel of the work is the exception to
// this: it is thrown as CancelledError.
Task<ExecResult> execFileNoThrow(QString executable, QStringList arguments, std::optional<QString> cwd, int timeoutSeconds)
{
    std::shared_ptr<QProcess> process = OwnedProcess::createShared();
    std::unique_ptr<ChildOutput> output;
    try {
        process->setProgram(executable);
        process->setArguments(arguments);
        process->setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
        if (cwd)
            process->setWorkingDirectory(*cwd);
        process->setStandardInputFile(QProcess::nullDevice());
        // Endless output stops being kept, not being read: the child never blocks on a pipe.
        output = std::make_unique<ChildOutput>(*process, kMaxStreamBytes, kMaxStreamBytes);
    } catch (const std::exception& e) {
        co_return ExecResult{QString(), QString::fromUtf8(e.what()), 1};
    }
    // The work's Cancel (git, npm) ends the process rather than waiting for its own end.
    const ArchiveWatch* const current = currentArchiveWatch().get();
    // A copy of its own, since it is used again after the process has been awaited.
    const std::optional<ArchiveWatch> watch = current ? std::optional<ArchiveWatch>(*current) : std::nullopt;
    const auto stopWhenCancelled = [&] {
        if (watch && watch->isCancelled())
            throw CancelledError(QStringLiteral("%1 cancelled").arg(QFileInfo(executable).fileName()));
    };
    // Work cancelled earlier does not start a process at all.
    stopWhenCancelled();
    AbortSignal signal;
    AbortListenerId listener = 0;
    if (watch) {
        signal = watch->signal();
        // Holds the process weakly, so the listener does not keep it alive, and ends its whole
        // tree because git and npm start children of their own.
        listener = signal.addAbortListener([weak = std::weak_ptr<QProcess>(process)] {
            if (const std::shared_ptr<QProcess> p = weak.lock(); p && p->state() != QProcess::NotRunning)
                endProcessTreeNow(*p);
        });
    }
    const ProcessWait wait = co_await runProcessToEnd(*process, timeoutSeconds * 1000);
    signal.removeAbortListener(listener);
    // Comes before the result is judged: a process ended by Cancel would otherwise look like a
    // crash with exit code 1.
    stopWhenCancelled();
    if (wait == ProcessWait::timedOut)
        co_return ExecResult{QString(), QStringLiteral("Command timed out"), 124};
    if (wait == ProcessWait::failedToStart)
        co_return ExecResult{QString(), QStringLiteral("Command not found"), 127};
    // Collects what is still buffered after the process ended; without it the tail of the output
    // could be missing.
    output->drain();
    // Qt's exitCode() means nothing after a crash, so a fixed failure code stands in for it.
    const int code = process->exitStatus() == QProcess::CrashExit ? 1 : process->exitCode();
    co_return ExecResult{QString::fromUtf8(output->standardOutput()), QString::fromUtf8(output->standardError()), code};
}

// Prefers git from the PATH and asks for the managed one only when that does not run. With neither
// it still returns "git", so the caller gets an ordinary failed run (127) instead of an exception.
Task<QString> pluginGitExecutable()
{
    GitProbes& p = probes();
    if (!p.hasPathGit) {
        const QStringList argv1{QStringLiteral("--version")};
        const QString exe1 = QStringLiteral("git");
        const ExecResult probe = co_await execFileNoThrow(exe1, argv1, std::nullopt, 10);
        probes().hasPathGit = probe.exitCode == 0;
    }
    if (*probes().hasPathGit)
        co_return QStringLiteral("git");
    try {
        if (const std::optional<QString> managed = co_await resolvePluginGitExecutable(); managed && !managed->isEmpty())
            co_return *managed;
    } catch (const std::exception&) {
    }
    co_return QStringLiteral("git");
}

// Whether the chosen git really runs. The installers use this to decide between cloning and
// downloading an archive, and the answer holds for the rest of the process.
Task<bool> checkGitAvailable()
{
    if (probes().available)
        co_return *probes().available;
    const QString git = co_await pluginGitExecutable();
    const QStringList argv2{QStringLiteral("--version")};
    const QString exe2 = git;
    const ExecResult probe = co_await execFileNoThrow(exe2, argv2, std::nullopt, 10);
    probes().available = probe.exitCode == 0;
    co_return *probes().available;
}

void resetGitProbesForTests() { probes() = {}; }

// The way git commands that may touch a remote are run here: the remote is checked, then git gets
// its own list of allowed transports. Pass the remote for later steps in a clone too, as a partial
// clone can fetch during a checkout; pass none for commands that only read locally.
Task<ExecResult> runPluginGit(std::optional<QString> remote, QStringList arguments, std::optional<QString> cwd, int timeoutSeconds)
{
    if (remote)
        requirePluginGitTransport(*remote);
    // Only the transports above, for the remote and for whatever it leads git to: "user" lets
    // the folder (or loopback address) the user named through but never a submodule's.
    QStringList options{QStringLiteral("-c"), QStringLiteral("protocol.allow=never"),     QStringLiteral("-c"),
                        QStringLiteral("protocol.https.allow=always"), QStringLiteral("-c"), QStringLiteral("protocol.ssh.allow=always"),
                        QStringLiteral("-c"), QStringLiteral("protocol.file.allow=user")};
    // Plain HTTP stays forbidden to git unless the named remote is itself on this machine.
    if (remote && isLoopbackHttp(QUrl(*remote)))
        options << QStringLiteral("-c") << QStringLiteral("protocol.http.allow=user");
    const QString git = co_await pluginGitExecutable();
    // The "-c" settings must stand before the subcommand; after it git would read them as that
    // command's own options.
    const QStringList argv = options + arguments;
    co_return co_await execFileNoThrow(git, argv, cwd, timeoutSeconds);
}

QString validateGitUrl(const QString& url)
{
    static const QRegularExpression scheme(QStringLiteral("^([a-zA-Z][a-zA-Z0-9+.\\-]*):"));
    static const QRegularExpression sshAddress(QStringLiteral("^git@[a-zA-Z0-9.\\-]+:"));
    if (const QRegularExpressionMatch m = scheme.match(url); m.hasMatch() && !sshAddress.match(url).hasMatch()) {
        const QString s = m.captured(1).toLower();
        if (s == u"https" || s == u"http" || s == u"file")
            return url;
        throw FormatError(QStringLiteral("Invalid git URL protocol: %1. Only HTTPS, HTTP, file:// and SSH (git@) URLs are supported.").arg(s));
    }
    if (sshAddress.match(url).hasMatch())
        return url;
    throw FormatError(QStringLiteral("Invalid git URL: ") + url);
}

namespace {

qint64 bytesBelow(const QString& folder)
{
    qint64 total = 0;
    // Links are left out so that nothing outside the folder is counted.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// Whether the tree of revision in the clone at folder stays within the limits an archive of the
// same plugin is held to (entries, each file's size, the total, and the total against what was
// downloaded), read from git before a file is written. Git's listing is stopped as soon as a
// limit is passed, so a tree whose paths run into the billions costs no more than its first ones.
Task<void> requireTreeWithinLimits(QString folder, QString revision)
{
    // Carries the running totals from one listed entry to the next.
    DxtZipValidationState state;
    // The size of the fresh .git folder stands for what was downloaded, the figure the unpacked
    // total is compared with.
    state.archiveLength = bytesBelow(folder + QStringLiteral("/.git"));
    const QString git = co_await pluginGitExecutable();
    std::shared_ptr<QProcess> process = OwnedProcess::createShared();
    process->setProgram(git);
    // Prints one line per entry, such as "blob 1234". "--end-of-options" keeps the revision from
    // being read as an option.
    process->setArguments({QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("--format=%(objecttype) %(objectsize)"),
                           QStringLiteral("--end-of-options"), revision});
    process->setWorkingDirectory(folder);
    process->setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
    process->setStandardInputFile(QProcess::nullDevice());
    ChildOutput output(*process, kMaxStreamBytes, kMaxStreamBytes);
    auto pending = std::make_shared<QByteArray>();
    // The limit check throws inside an output handler, where nothing could catch it properly; the
    // exception is kept here and thrown again once the process has ended.
    auto refused = std::make_shared<std::exception_ptr>();
    output.onStandardOutput([&output, process, pending, refused, &state](const QByteArray& bytes) {
        output.release(QProcess::StandardOutput, bytes.size());
        if (*refused)
            return;
        pending->append(bytes);
        qsizetype start = 0;
        // Output arrives in arbitrary pieces. After "blob 12\nblob 3" the first line is counted
        // and "blob 3" waits in pending until the rest of its line comes.
        for (qsizetype end = pending->indexOf('\n'); end >= 0; end = pending->indexOf('\n', start)) {
            const QList<QByteArray> fields = pending->mid(start, end - start).split(' ');
            start = end + 1;
            if (fields.size() != 2 || fields[0] == "tree")
                continue;
            try {
                // A submodule is listed as "commit -"; the "-" converts to 0, so it counts as an
                // entry without size.
                validateDxtZipFile(QStringLiteral("entry"), fields[1].toLongLong(), state);
            } catch (...) {
                *refused = std::current_exception();
                endProcessTreeNow(*process);
                return;
            }
        }
        pending->remove(0, start);
    });
    const ProcessWait wait = co_await runProcessToEnd(*process, 600 * 1000);
    output.drain();
    // Judged before the exit status, because the process was killed on purpose and would otherwise
    // be reported as an unreadable repository.
    if (*refused)
        std::rethrow_exception(*refused);
    if (wait != ProcessWait::finished || process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
        throw pluginOperationError(QStringLiteral("Failed to read the cloned repository: ") + QString::fromUtf8(output.standardError()));
}

} // namespace

// Clones without files, measures the tree, then writes it. A git command that fails is returned as
// its ExecResult for the caller to judge; bad arguments, a refused transport or a tree over the
// limits are thrown.
Task<ExecResult> gitClone(QString url, QString destination, std::optional<QString> ref, std::optional<QString> sha)
{
    requireHexSha(sha);
    requireSafeRef(ref);
    requirePluginGitTransport(url);
    // No file is written until the tree is known to fit; submodules come after it.
    QStringList args{QStringLiteral("clone"), QStringLiteral("--depth"), QStringLiteral("1"), QStringLiteral("--no-checkout")};
    if (ref)
        args << QStringLiteral("--branch") << *ref;
    // "--": a url that starts like an option (-u…) would otherwise choose what git runs.
    args << QStringLiteral("--") << url << destination;
    ExecResult clone = co_await runPluginGit(url, args);
    if (clone.exitCode != 0)
        co_return clone;
    // A depth-1 clone holds only the tip. The commit is first asked for by itself; if the server
    // will not hand out a single commit, the full history is fetched so that the sha can be found
    // in it.
    if (sha) {
        const QStringList step1{"fetch", "--depth", "1", "origin", *sha};
        ExecResult fetch = co_await runPluginGit(url, step1, destination);
        if (fetch.exitCode != 0) {
            const QStringList step2{"fetch", "--unshallow"};
            ExecResult unshallow = co_await runPluginGit(url, step2, destination);
            if (unshallow.exitCode != 0)
                co_return unshallow;
        }
    }
    const QString revision = sha ? *sha : QStringLiteral("HEAD");
    std::exception_ptr tooLarge;
    try {
        co_await requireTreeWithinLimits(destination, revision);
    } catch (...) {
        tooLarge = std::current_exception();
    }
    if (tooLarge) {
        // The clone already exists without its files; it is removed so that a refused plugin
        // leaves nothing at the destination.
        removePathQuietly(destination);
        std::rethrow_exception(tooLarge);
    }
    // After --no-checkout the working folder is empty, and the hard reset writes out the branch
    // that was cloned. With a sha the commit is checked out directly, detached from any branch.
    const QStringList checkout = sha ? QStringList{"checkout", "-q", *sha} : QStringList{"reset", "-q", "--hard", "HEAD"};
    ExecResult written = co_await runPluginGit(url, checkout, destination);
    // Submodules are fetched only if the checkout succeeded and the plugin has a .gitmodules file,
    // so most plugins cost no further run of git.
    if (written.exitCode != 0 || !QFileInfo::exists(destination + QStringLiteral("/.gitmodules")))
        co_return written;
    const QStringList submodules{"submodule", "update", "--init", "--recursive", "--depth", "1"};
    co_return co_await runPluginGit(url, submodules, destination);
}

// Clones into destination, or without git tries the host's zip archives. Unlike gitClone, it
// throws when git reports a failure.
Task<void> installFromGit(QString url, QString destination, std::optional<QString> ref, std::optional<QString> sha)
{
    validateGitUrl(url);
    requirePluginGitTransport(url);
    if (co_await checkGitAvailable()) {
        const ExecResult r = co_await gitClone(url, destination, ref, sha);
        if (r.exitCode != 0)
            throw pluginOperationError(QStringLiteral("Failed to clone repository: ") + r.stderrText);
        co_return;
    }
    // The archive addresses are built from branch names, so a fixed commit cannot be fetched that
    // way; failing is preferred to installing something else.
    if (sha)
        throw FormatError(QStringLiteral("Pinning a commit (\"sha\") requires git — install git first"));
    co_await downloadAndExtractGitArchive(gitArchiveUrls(url, ref), destination);
}

Task<void> installFromGitHub(QString repo, QString destination, std::optional<QString> ref, std::optional<QString> sha)
{
    // Checked before the name is pasted into a URL, so it cannot add a path, a query or another
    // host.
    if (!repoPattern().match(repo).hasMatch())
        throw FormatError(QStringLiteral("Invalid GitHub repository format. Expected: owner/repo"));
    co_await installFromGit(primaryRepoUrl(repo), destination, ref, sha);
}

// Installs one subfolder of a repository and returns the commit it came from. The result is empty
// when an archive was used, or when git could not name the commit.
Task<std::optional<QString>> installFromGitSubdir(QString url, QString destination, QString subfolder, std::optional<QString> ref,
                                                  std::optional<QString> sha)
{
    requireSafeRef(ref);
    const QString u = resolveGitSubdirUrl(url);
    requirePluginGitTransport(u);
    if (co_await checkGitAvailable()) {
        // Placed beside the destination so that the final rename stays within one parent folder
        // and need not copy.
        const QString clone = destination + QStringLiteral(".clone");
        // The filter leaves out trees and file contents, and git fetches only those the later
        // checkout needs. With the sparse setting that spares downloading the rest of a large
        // repository.
        QStringList args{"clone", "--depth", "1", "--filter=tree:0", "--no-checkout"};
        if (ref)
            args << QStringLiteral("--branch") << *ref;
        args << QStringLiteral("--") << u << clone;
        const ExecResult cloned = co_await runPluginGit(u, args);
        if (cloned.exitCode != 0)
            throw pluginOperationError(QStringLiteral("Failed to clone repository for git-subdir source: ") + cloned.stderrText);
        std::exception_ptr failure;
        std::optional<QString> commit;
        try {
            // Resolved before git is given the subfolder, so a path that leaves the clone is
            // refused before anything is checked out.
            QString source = PluginDirectories::resolveWithinBase(clone, subfolder);
            // A partial clone fetches what these steps need from the remote: they run under its rule too.
            const QStringList step4{"sparse-checkout", "set", "--cone", "--", subfolder};
            const ExecResult sparse = co_await runPluginGit(u, step4, clone);
            if (sparse.exitCode != 0)
                throw pluginOperationError(QStringLiteral("git sparse-checkout set failed (git >= 2.25 required): ") + sparse.stderrText);
            if (!sha) {
                const QStringList step5{"checkout", "HEAD"};
                const ExecResult checkout = co_await runPluginGit(u, step5, clone);
                if (checkout.exitCode != 0)
                    throw pluginOperationError(QStringLiteral("git checkout after sparse-checkout failed: ") + checkout.stderrText);
                const QStringList step6{"rev-parse", "HEAD"};
                // Runs without a remote, since it only reads the clone. Its failure leaves the
                // commit unknown but does not fail the install.
                const ExecResult head = co_await runPluginGit(std::nullopt, step6, clone);
                if (head.exitCode == 0 && !head.stdoutText.trimmed().isEmpty())
                    commit = head.stdoutText.trimmed();
            } else {
                requireHexSha(sha);
                const QStringList step7{"fetch", "--depth", "1", "origin", *sha};
                const ExecResult fetch = co_await runPluginGit(u, step7, clone);
                // The same fallback as in gitClone: if the commit cannot be fetched alone, the
                // whole history is.
                if (fetch.exitCode != 0) {
                    const QStringList step8{"fetch", "--unshallow"};
                    const ExecResult unshallow = co_await runPluginGit(u, step8, clone);
                    if (unshallow.exitCode != 0)
                        throw pluginOperationError(QStringLiteral("Failed to fetch commit %1: %2").arg(*sha, unshallow.stderrText));
                }
                const QStringList step9{"checkout", *sha};
                const ExecResult checkout = co_await runPluginGit(u, step9, clone);
                if (checkout.exitCode != 0)
                    throw pluginOperationError(QStringLiteral("Failed to checkout commit %1: %2").arg(*sha, checkout.stderrText));
                commit = sha;
            }
            // Checked again now the files are there: a committed link is judged where it leads.
            source = PluginDirectories::resolveWithinBase(clone, subfolder);
            if (!QFileInfo(source).isDir())
                throw pluginOperationError(QStringLiteral("Subdirectory '%1' not found in repository %2").arg(subfolder, u) + withRef(ref));
            // The rename needs a free name. The old content is removed only now, after the new
            // folder has been found, so an earlier failure leaves it in place.
            removePathQuietly(destination);
            if (!QDir().rename(source, destination))
                throw pluginOperationError(QStringLiteral("Subdirectory '%1' not found in repository %2").arg(subfolder, u) + withRef(ref));
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached on success and on failure alike, which is why the exception is held until the
        // clone is gone.
        removePathQuietly(clone);
        if (failure)
            std::rethrow_exception(failure);
        co_return commit;
    }
    if (sha)
        throw FormatError(QStringLiteral("Pinning a commit (\"sha\") requires git — install git first"));
    const QString archiveFolder = destination + QStringLiteral(".qv_archive");
    std::exception_ptr failure;
    try {
        co_await downloadAndExtractGitArchive(gitArchiveUrls(u, ref), archiveFolder);
        const QString source = PluginDirectories::resolveWithinBase(archiveFolder, subfolder);
        if (!QFileInfo(source).isDir())
            throw FormatError(QStringLiteral("Subdirectory '%1' not found in repository %2").arg(subfolder, url) + withRef(ref));
        // The watch is passed on so that Cancel also ends this step and its progress is shown.
        co_await PluginDirectories::movePluginDirectory(source, destination, copyStopsOn(currentArchiveWatch().get()));
    } catch (...) {
        failure = std::current_exception();
    }
    removePathQuietly(archiveFolder);
    if (failure)
        std::rethrow_exception(failure);
    // An archive carries no commit that could be reported.
    co_return std::nullopt;
}

void setNpmInstallScriptsAllowed(bool allowed) { npmScriptsAllowedSlot() = allowed; }
bool npmInstallScriptsAllowed() { return npmScriptsAllowedSlot(); }

QString npmExecutable()
{
#ifdef Q_OS_WIN
    // On Windows npm is a batch file, and starting it without a shell needs the full name.
    return QStringLiteral("npm.cmd");
#else
    return QStringLiteral("npm");
#endif
}

// With --prefix npm puts the package into prefix/node_modules, which is where installFromNpm looks
// for it afterwards.
QStringList npmInstallArguments(const QString& spec, const QString& prefix, const std::optional<QString>& registry)
{
    QStringList args{QStringLiteral("install"), spec, QStringLiteral("--prefix"), prefix};
    if (!npmInstallScriptsAllowed())
        args << QStringLiteral("--ignore-scripts");
    if (registry)
        args << QStringLiteral("--registry") << *registry;
    return args;
}

// Gives each registry a cache folder of its own, so packages of the same name from two registries
// never replace each other.
QString npmCacheFolder(const QString& userId, const std::optional<QString>& registry)
{
    const QString root = QDir(PluginDirectories::pluginsPath(userId)).filePath(QStringLiteral("npm-cache"));
    if (!registry)
        return root + QStringLiteral("/default");
    // npm reads "http://R" and "HTTP://r/" as one registry; so does the cache.
    const QUrl url(*registry);
    const QString scheme = url.scheme().toLower();
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/'))
        path.chop(1);
    const QString key = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower() + u':' +
                        QString::number(url.port(scheme == u"https" ? 443 : 80)) + path;
    // A digest makes a folder name free of slashes and colons; 32 hex digits of it are kept.
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return root + QStringLiteral("/registry-") + QString::fromLatin1(digest);
}

// Checks the arguments, installs into the per-registry cache unless the exact version is already
// there, then copies the package to the destination. All checks come before the first folder is
// made.
Task<void> installFromNpm(QString package, QString destination, QString userId, std::optional<QString> registry,
                          std::optional<QString> version)
{
    // The name becomes a folder below the cache and an argument of npm: it must be a package
    // name and nothing else.
    static const QRegularExpression name(QStringLiteral("^(@[a-z0-9~][a-z0-9\\-._~]*/)?[a-z0-9~][a-z0-9\\-._~]*$"));
    // The pattern allows dots inside a name, so "a..b" would pass it and is refused separately. A
    // scoped name such as "@scope/pkg" is accepted.
    if (!name.match(package).hasMatch() || package.contains(QLatin1String("..")))
        throw FormatError(QStringLiteral("Invalid npm package name: ") + package);
    // A version, a range or a tag, never another source: npm reads a URL (http:, git+http:,
    // git:), a path, a "user/repo" or a name ending in .tgz after the "@" as where to fetch from.
    static const QRegularExpression versionPattern(QStringLiteral("^[0-9A-Za-z^~<>=*][0-9A-Za-z.+~^<>=|*_\\-]*$"));
    static const QRegularExpression tarball(QStringLiteral("\\.(tgz|tar|tar\\.gz)$"), QRegularExpression::CaseInsensitiveOption);
    // "1.2.3", "^1.2.0" and "latest" pass. "user/repo" fails on its slash, and "x.tgz" fits the
    // first pattern but is caught by the second.
    if (version && (!versionPattern.match(*version).hasMatch() || tarball.match(*version).hasMatch()))
        throw FormatError(QStringLiteral("Invalid npm package version: ") + *version);
    if (registry) {
        const QUrl r(*registry);
        if (!r.isValid() || (r.scheme() != u"https" && r.scheme() != u"http"))
            throw FormatError(QStringLiteral("Invalid npm registry: ") + *registry);
        // Of the two schemes let through above, http is then accepted only for a registry on this
        // machine.
        requirePluginTransport(*registry);
    }
    const QString cache = npmCacheFolder(userId, registry);
    makeOwnerOnlyFolders(cache);
    const QString spec = version ? package + u'@' + *version : package;
    const QString installed = cache + QStringLiteral("/node_modules/") + package;
    // A cached package serves another request only at the version that was asked for: one
    // asked for by name alone is fetched again, so a newer release is not missed for ever.
    bool reuse = version && QFileInfo(installed).isDir();
    if (reuse) {
        // Read up to 4 MiB. A file that is missing or does not parse gives no manifest, and the
        // package is installed again.
        const std::optional<Json> manifest = [&]() -> std::optional<Json> {
            QFile f(installed + QStringLiteral("/package.json"));
            if (!f.open(QIODevice::ReadOnly))
                return std::nullopt;
            return tryParseJson(f.read(4 * 1024 * 1024));
        }();
        // Compared as plain text: a request for "1.2.3" reuses an installed 1.2.3, while a range
        // like "^1.2.0" or a tag like "latest" does not equal it and goes to npm.
        reuse = manifest && manifest->is_object() && jsonString(*manifest, "version") == *version;
    }
    if (!reuse) {
        std::exception_ptr failure;
        try {
            const ExecResult r = co_await execFileNoThrow(npmExecutable(), npmInstallArguments(spec, cache, registry));
            if (r.exitCode != 0)
                throw pluginOperationError(QStringLiteral("Failed to install npm package: ") + r.stderrText);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // npm unpacks into the package's own folder: one it stopped writing would be taken,
            // by its version, for the whole package next time.
            removePathQuietly(installed);
            std::rethrow_exception(failure);
        }
    }
    // npm can end with code 0 without leaving the expected folder, so the result is checked and
    // not assumed.
    if (!QFileInfo(installed).isDir())
        throw pluginOperationError(QStringLiteral("Failed to install npm package: %1 is missing after npm install").arg(package));
    // Copied, not moved, so that the cache keeps the package for the next request of the same
    // version.
    co_await PluginDirectories::copyPluginDirectory(installed, destination, copyStopsOn(currentArchiveWatch().get()));
}

// Lists the archive addresses to try, in order; empty when the URL does not lead to a known host.
// With no ref, "…/owner/repo.git" gives one address for main and then one for master. Path parts
// after the repository are ignored.
QStringList gitArchiveUrls(const QString& repositoryUrl, const std::optional<QString>& ref)
{
    const QUrl url(repositoryUrl, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return {};
    const QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
    if (segments.size() < 2)
        return {};
    const QString owner = segments.at(0);
    QString repo = segments.at(1);
    if (repo.endsWith(QLatin1String(".git")))
        repo.chop(4);
    if (owner.isEmpty() || repo.isEmpty())
        return {};
    const QStringList refs = ref && !ref->isEmpty() ? QStringList{*ref} : QStringList{QStringLiteral("main"), QStringLiteral("master")};
    const PluginGitHosts& hosts = pluginGitHosts();
    const QString host = hostWithPort(url);
    const QString scheme = hosts.archiveScheme + QStringLiteral("://");
    QStringList out;
    for (const QString& r : refs) {
        if (onHost(host, hosts.primary))
            out << scheme + hosts.primary + u'/' + owner + u'/' + repo + QStringLiteral("/archive/refs/heads/") + r + QStringLiteral(".zip");
        else if (onHost(host, hosts.secondary))
            out << scheme + hosts.secondary + u'/' + owner + u'/' + repo + QStringLiteral("/repository/archive/") + r + QStringLiteral(".zip");
    }
    return out;
}

// Tries the addresses in turn until one is downloaded, unpacked and moved into place. Each attempt
// cleans up after itself; if all fail, the message carries the reason of the last one.
Task<void> downloadAndExtractGitArchive(QStringList urls, QString destination)
{
    if (urls.isEmpty())
        throw FormatError(QStringLiteral("No archive URL available for this source"));
    QString lastFailure;
    const QString extractFolder = destination + QStringLiteral(".qv_extract");
    for (const QString& url : urls) {
        // Microseconds and a random part: two downloads of one moment get files of their own. In
        // this user's private temporary folder: nobody else can plant the name or read the file.
        const QString zip = QDir(privateTemporaryFolder())
                                .filePath(QStringLiteral("qv_repo_archive_%1_%2.zip")
                                              .arg(QDateTime::currentMSecsSinceEpoch() * 1000)
                                              .arg(QRandomGenerator::global()->generate()));
        std::exception_ptr failure;
        try {
            co_await downloadTo(url, zip);
            removePathQuietly(extractFolder);
            makeOwnerOnlyFolders(extractFolder);
            co_await extractZipOnWorker(zip, extractFolder);
            // Such archives usually wrap everything in one folder; that folder becomes the
            // destination, so the plugin's files lie at its top.
            const QString root = collapseSingleRoot(extractFolder);
            // Cleared only after a complete extraction, so a failed download does not touch what
            // was there.
            removePathQuietly(destination);
            makeOwnerOnlyFolders(QFileInfo(destination).absolutePath());
            if (!QDir().rename(root, destination))
                throw Error(ErrorKind::file, QStringLiteral("Cannot move %1 to %2").arg(root, destination));
        } catch (...) {
            failure = std::current_exception();
        }
        QFile::remove(zip);
        // After a successful rename this removes the wrapper folder that may remain; after a
        // failure, whatever was unpacked.
        removePathQuietly(extractFolder);
        if (!failure)
            co_return;
        // The user stopped it: no other archive is tried.
        if (errorKind(failure) == ErrorKind::cancelled)
            std::rethrow_exception(failure);
        lastFailure = failureText(failure);
    }
    throw pluginOperationError(QStringLiteral("Could not download the repository archive (%1). A private repository, or a host without source "
                                        "archives, needs git — install git (macOS: `xcode-select --install`) or use a zip/HTTP source.")
                             .arg(lastFailure));
}

namespace {

// Writes the archive's files below folder. Entries whose names leave the folder, or whose way
// meets a link, are skipped; the sizes and the compression ratio of the bundle limits hold for
// the bytes as they arrive, so a small archive cannot fill the disk.
void stopWhenCancelled(const std::optional<ArchiveWatch>& watch)
{
    if (watch && watch->isCancelled())
        throw CancelledError(QStringLiteral("unpacking cancelled"));
}

// total is the counted number of entries, or 0 if unknown. On an exception the files already
// finished stay in folder, and removing them is left to the callers.
void extractOpenArchive(archive* a, qint64 archiveLength, const QString& folder, const std::optional<ArchiveWatch>& watch, qint64 total)
{
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The root itself must be a real folder: if it were a link or a junction, every check of the
    // entries below it would hold for the wrong place.
    if (QFileInfo(root).isSymLink() || QFileInfo(root).isJunction() || !makeFolderNoFollow(QFileInfo(root).absolutePath(), root))
        throw Error(ErrorKind::file, QStringLiteral("Cannot create folder %1").arg(folder));
    DxtZipValidationState state;
    state.archiveLength = archiveLength;
    archive_entry* entry = nullptr;
    qint64 entries = 0;
    for (;; ++entries) {
        if (watch) {
            // The total shown never falls behind the count: with 3 expected, the report after 5
            // entries says 5 of 5.
            watch->report(ArchiveProgress::Phase::unpacking, entries, std::max(total, entries));
            stopWhenCancelled(watch);
        }
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            return;
        // libarchive's codes fall with severity, so anything below ARCHIVE_WARN is an error, while
        // a mere warning still gives a usable entry.
        if (r < ARCHIVE_WARN) {
            const char* text = archive_error_string(a);
            throw Error(ErrorKind::parse, QStringLiteral("zip: ") + QString::fromUtf8(text ? text : "bad zip entry"));
        }
        const char* utf8 = archive_entry_pathname_utf8(entry);
        const char* raw = archive_entry_pathname(entry);
        // Backslashes become slashes before the name is examined, so a path written in the Windows
        // manner is split into the same parts on every platform.
        const QString name = QString::fromUtf8(utf8 ? utf8 : (raw ? raw : "")).replace(u'\\', u'/');
        // Folders come with the files; links could point anywhere and are not kept.
        if (name.endsWith(u'/') || archive_entry_filetype(entry) != AE_IFREG) {
            // Skipped entries are still counted, with size 0, so an archive of endless folders or
            // links reaches the entry limit too.
            validateDxtZipFile(QStringLiteral("entry"), 0, state);
            continue;
        }
        const std::optional<QString> target = prepareExtractTarget(root, name);
        if (!target) {
            validateDxtZipFile(QStringLiteral("entry"), 0, state);
            continue;
        }
        // Unfinished, the temporary goes with out and the name is left as it was.
        ConfinedFile out(root, pathBelow(root, *target).value_or(QString()));
        if (!out.isOpen())
            throw Error(ErrorKind::file, QStringLiteral("Cannot create file %1: %2").arg(*target, out.error()));
        qint64 written = 0;
        char buffer[1 << 16];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0)
                throw Error(ErrorKind::parse, QStringLiteral("zip: cannot read %1").arg(name));
            stopWhenCancelled(watch);
            written += n;
            // Each chunk is checked against a copy, because written already holds the whole file
            // so far. Charging state itself for two chunks of 65536 bytes would add 65536 and then
            // 131072, 196608 in all for a file of 131072.
            DxtZipValidationState probe = state;
            validateDxtZipFile(name, written, probe);
            if (!out.write(buffer, n))
                throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(*target, out.error()));
        }
        // Now the finished file is added to the totals, once and with its full size.
        validateDxtZipFile(name, written, state);
        // Until this point nothing exists under the final name, so a file that was cut short is
        // never seen there.
        if (const AtomicWriteResult saved = out.commit(); !saved)
            throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(*target, saved.error));
    }
}

} // namespace

namespace {

// Accepts the zip format only and leaves the reader at the first entry. It reads forward, so
// counting and extracting each open their own.
std::unique_ptr<archive, ArchiveFree> openZipFile(const QString& zipFile)
{
    // Read from the file as the entries come, never whole into memory.
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), QFile::encodeName(zipFile).constData(), 1 << 16) != ARCHIVE_OK)
        throw Error(ErrorKind::parse, QStringLiteral("zip: not a zip archive"));
    return a;
}

// The entries of the archive, headers only: what "N of M" counts to. Unreadable: 0 (unknown),
// the extraction then says what is wrong.
qint64 countZipEntries(const QString& zipFile, const std::optional<ArchiveWatch>& watch)
{
    // A file that is no zip at all throws here; the 0 for unknown is for one that opens but breaks
    // while its headers are read.
    const std::unique_ptr<archive, ArchiveFree> a = openZipFile(zipFile);
    archive_entry* entry = nullptr;
    qint64 count = 0;
    for (;; ++count) {
        stopWhenCancelled(watch);
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return count;
        // The contents are skipped, not unpacked, and a failure there makes the count unknown.
        if (r < ARCHIVE_WARN || archive_read_data_skip(a.get()) < ARCHIVE_WARN)
            return 0;
    }
}

} // namespace

// Unpacks synchronously on the calling thread; extractZipOnWorker is the way to do it without
// blocking the event loop.
void extractZip(const QString& zipFile, const QString& folder, const std::optional<ArchiveWatch>& watch)
{
    // A pipe or a device under an archive's name would hold the open (and the turn) for ever.
    if (const QFileInfo info(zipFile); info.exists() && !info.isFile())
        throw Error(ErrorKind::file, QStringLiteral("Cannot read %1: not a regular file").arg(zipFile));
    // Opened once through Qt for a readable system error and for the length, which the compression
    // ratio is later measured against.
    QFile probe(zipFile);
    if (!probe.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("Cannot read %1: %2").arg(zipFile, probe.errorString()));
    const qint64 length = probe.size();
    probe.close();
    // Counting walks the whole archive one more time, so it is done only when somebody watches the
    // progress.
    const qint64 total = watch ? countZipEntries(zipFile, watch) : 0;
    const std::unique_ptr<archive, ArchiveFree> a = openZipFile(zipFile);
    extractOpenArchive(a.get(), length, folder, watch, total);
}

Task<void> extractZipOnWorker(QString zipFile, QString folder)
{
    const ArchiveWatch* const current = currentArchiveWatch().get();
    // Taken here, before the work changes threads, and captured by value for the worker.
    const std::optional<ArchiveWatch> watch = current ? std::optional<ArchiveWatch>(*current) : std::nullopt;
    std::function<void()> extract = [zipFile, folder, watch] {
        try {
            extractZip(zipFile, folder, watch);
        } catch (const CancelledError&) {
            // Stopped halfway, the folder would look like a whole tree to whoever reads it next.
            removePathQuietly(folder);
            throw;
        }
    };
    co_await onWorker<void>(std::move(extract));
}

// One GET into memory, which does not follow redirects: the caller receives the status and
// location. A 200 body larger than maxBytes is an error, while the body of another answer is cut
// off at kErrorBodyBytes.
Task<PluginHttpResponse> pluginHttpGet(QString url, StringPairs headers, qint64 maxBytes, int timeLimitMs)
{
    auto body = std::make_shared<QByteArray>();
    std::function<QString(const QByteArray&)> take = [body, maxBytes, url](const QByteArray& chunk) {
        // The limit is tested before the chunk is added, so the body never grows beyond maxBytes.
        if (body->size() + chunk.size() > maxBytes)
            return QStringLiteral("download of %1 is larger than %2 bytes").arg(url).arg(maxBytes);
        body->append(chunk);
        return QString();
    };
    const QDeadlineTimer deadline(timeLimitMs);
    const BoundedAnswer answer = co_await boundedGet(url, headers, deadline, std::move(take));
    if (answer.failure)
        std::rethrow_exception(answer.failure);
    co_return PluginHttpResponse{answer.status, answer.status == 200 ? *body : answer.otherBody, answer.location};
}

// Follows redirects and returns the last status. The file exists afterwards only if that status is
// 200.
Task<int> pluginHttpDownload(QString url, QString file, StringPairs headers, qint64 maxBytes, int timeLimitMs)
{
    // One limit for the answer and every redirect it leads to.
    const QDeadlineTimer deadline(timeLimitMs);
    QString current = url;
    DownloadStep step = co_await downloadStep(current, file, headers, maxBytes, deadline);
    // Five hops after the first request, so six requests at most. A redirect still open then, or
    // one without a location, is returned as its 3xx status.
    for (int redirects = 0; redirects < 5 && step.status >= 300 && step.status < 400 && !step.location.isEmpty(); ++redirects) {
        current = QUrl(current).resolved(QUrl(step.location)).toString();
        step = co_await downloadStep(current, file, headers, maxBytes, deadline);
    }
    co_return step.status;
}

void removePathQuietly(const QString& path)
{
    // An empty path is ignored instead of being handed on. The outcome of the removal is not
    // reported, which lets cleanup code call this for folders that may not exist.
    if (!path.isEmpty())
        PluginDirectories::removeTreeNoFollow(path);
}

// Creates a new folder with a random ending in the user's private temporary folder. The caller
// owns it and must remove it.
QString makeTempFolder(const QString& prefix)
{
    QTemporaryDir dir(QDir(privateTemporaryFolder()).filePath(prefix + QStringLiteral("XXXXXX")));
    if (!dir.isValid())
        throw Error(ErrorKind::file, QStringLiteral("Cannot create a temporary folder: ") + dir.errorString());
    // Otherwise the QTemporaryDir would delete the folder as soon as this function returns.
    dir.setAutoRemove(false);
    return dir.path();
}

} // namespace tallisk
