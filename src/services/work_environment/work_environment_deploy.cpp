/*
 * Builds a private tool environment under root_, step by step. deploy resets the state, runs
 * deploySteps, and turns its outcome into status, error and saved state. The steps depend on one
 * another: micromamba installs the tools, whose python, uv and npm then install the packages, and
 * validate runs the results. Each install step looks for what is already there first, so a
 * repeated deployment picks up where the last one stopped. Package steps go through withSources,
 * single files through downloadPinned; both try sources in ranked order.
 */
#include "services/work_environment/work_environment_manager.h"

#include "platform/private_temp_folder.h"
#include "services/work_environment/work_environment_parts.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/file_lock.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <archive.h>
#include <archive_entry.h>

namespace tallisk {

using namespace work_environment_parts;

namespace {

ShownText weCancelledMessage() { return weText(QStringLiteral("Deployment cancelled; it can be completed from Settings.")); }

// The component keys the tool step installs: every component but LibreOffice.
QStringList weToolKeys()
{
    QStringList keys;
    for (const WorkEnvironmentComponentSpec& spec : workEnvironmentComponentSpecs())
        if (spec.key != QLatin1String("soffice"))
            keys << spec.key;
    return keys;
}

// An exception_ptr cannot be inspected directly, so it is rethrown and caught by type. It must not
// be null, since rethrowing a null pointer is undefined.
bool weIsTimeout(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const WorkEnvironmentTimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Same technique and same precondition as weIsTimeout.
bool weIsDeploymentCancelled(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const WeDeploymentCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The one file of that name in a bzip2-compressed tar archive, or none.
std::optional<QByteArray> weTarBz2Entry(const QString& archivePath, const QString& entryName)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("cannot read ") + archivePath, QStringLiteral("read"));
    // libarchive reads from this buffer in place, so it is declared before the reader and
    // therefore outlives it.
    const QByteArray bytes = file.readAll();
    struct Closer {
        void operator()(archive* a) const { archive_read_free(a); }
    };
    // Owned by a smart pointer so that the throws below free the reader as well.
    std::unique_ptr<archive, Closer> a(archive_read_new());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.constData(), size_t(bytes.size())) != ARCHIVE_OK)
        throw Error(ErrorKind::parse, QString::fromUtf8(archive_error_string(a.get())),
                    QStringLiteral("archive"));
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return std::nullopt;
        // A warning still leaves a usable entry; any other status but the end of the archive
        // counts as unreadable.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            throw Error(ErrorKind::parse, QString::fromUtf8(archive_error_string(a.get())),
                        QStringLiteral("archive"));
        const char* raw = archive_entry_pathname(entry);
        // The whole path must match exactly: "./bin/micromamba" is not "bin/micromamba". Folders
        // and links of that name are passed over.
        if (archive_entry_filetype(entry) != AE_IFREG || !raw || QString::fromUtf8(raw) != entryName)
            continue;
        QByteArray out;
        char buffer[64 * 1024];
        for (;;) {
            // Zero marks the end of this entry and a negative count an error, in which case the
            // part read so far is dropped with the throw.
            const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
            if (n < 0)
                throw Error(ErrorKind::parse, QStringLiteral("truncated data"), QStringLiteral("archive"));
            if (n == 0)
                break;
            out.append(buffer, n);
        }
        return out;
    }
}

// Pairs each command with an argument that makes it print its version and exit. Python and Node
// are checked in validate by loading their packages.
QList<std::pair<QString, QString>> weValidationChecks()
{
    QList<std::pair<QString, QString>> checks;
    const std::pair<const char*, const char*> table[] = {
        {"uv", "--version"},  {"pandoc", "--version"}, {"pdftoppm", "-v"},  {"pdftotext", "-v"}, {"qpdf", "--version"},
        {"git", "--version"}, {"curl", "--version"},   {"jq", "--version"}, {"rg", "--version"}, {"npm", "--version"},
        {"npx", "--version"}, {"pwsh", "--version"},
    };
    for (const auto& [name, arg] : table)
        checks.append({QString::fromLatin1(name), QString::fromLatin1(arg)});
    return checks;
}

} // namespace

// What deploy must put back or release whatever the steps do: the enabled flag from before, and
// the install lock, which deploySteps takes and deploy gives up.
struct WorkEnvironmentManager::Deployment {
    bool rememberedEnabled = false;
    std::unique_ptr<FileLock> lock;
};

// ---- sources

Task<QList<WorkEnvironmentSource>> WorkEnvironmentManager::rankedSources(WorkEnvironmentSourceKind kind)
{
    // Sources are probed once per kind in a deployment; deploy clears this cache at its start, so
    // speeds are measured afresh next time.
    if (const auto cached = rankedCache_.find(kind); cached != rankedCache_.end())
        co_return cached->second;
    const QList<WorkEnvironmentSource> sources = catalogue_.sources[kind];
    const QList<SourceProbeResult> results = co_await probeWorkEnvironmentSources(*http_, sources, probeLimits_);
    // Stands before the cache write, so a cancellation noticed here leaves no ranking behind.
    checkCancelled();
    const QList<WorkEnvironmentSource> ranked = rankWorkEnvironmentSources(results);
    if (!ranked.isEmpty())
        log(I(QStringLiteral("{kind} source speeds: {results} → first {source}"),
              {{QStringLiteral("kind"), workEnvironmentSourceKindName(kind)}, {QStringLiteral("results"), workEnvironmentProbeSummary(results)},
               {QStringLiteral("source"), ranked.first().id}}));
    // An empty ranking is stored as well, so asking again for that kind does not probe again.
    rankedCache_[kind] = ranked;
    co_return ranked;
}

// Runs the action with one source after another until it succeeds. If A fails and B works, the
// caller sees success; if both fail, it gets B's exception. The action is taken by value because
// its coroutines read their captures from it while they run.
Task<void> WorkEnvironmentManager::withSources(WorkEnvironmentSourceKind kind, std::function<Task<void>(WorkEnvironmentSource)> action)
{
    const QList<WorkEnvironmentSource> ranked = co_await rankedSources(kind);
    std::exception_ptr last;
    for (const WorkEnvironmentSource& source : ranked) {
        std::exception_ptr failed;
        try {
            co_await action(source);
            co_return;
        } catch (...) {
            failed = std::current_exception();
        }
        // A cancel outranks the source's own failure, which may only be a consequence of it.
        checkCancelled();
        // An installer past its limit would likely run as long again from the next source.
        if (weIsTimeout(failed) || weIsDeploymentCancelled(failed))
            std::rethrow_exception(failed);
        last = failed;
        log(I(QStringLiteral("{source} failed; trying the next source"), {{QStringLiteral("source"), source.id}}));
    }
    // Every failed round sets last, so it is null only when there was no source to try.
    if (!last)
        throw ShownError(ErrorKind::generic, weText(QStringLiteral("No download source is available: {name}"), {{QStringLiteral("name"), workEnvironmentSourceKindName(kind)}}), QStringLiteral("no_source"));
    std::rethrow_exception(last);
}

// Probes the artifact's own sources, without the cache, and returns the path of the downloaded
// file. Unlike withSources, it moves on to the next source after a timeout too.
Task<QString> WorkEnvironmentManager::downloadPinned(PinnedArtifact artifact)
{
    const QList<SourceProbeResult> results = co_await probeWorkEnvironmentSources(*http_, artifact.sources, probeLimits_);
    checkCancelled();
    const QList<WorkEnvironmentSource> ranked = rankWorkEnvironmentSources(results);
    log(I(QStringLiteral("{name} source speeds: {results}"), {{QStringLiteral("name"), artifact.fileName}, {QStringLiteral("results"), workEnvironmentProbeSummary(results)}}));
    if (ranked.isEmpty())
        throw ShownError(ErrorKind::generic, weText(QStringLiteral("No download source is available: {name}"), {{QStringLiteral("name"), artifact.fileName}}), QStringLiteral("no_source"));
    QString lastText;
    for (const WorkEnvironmentSource& source : ranked) {
        std::exception_ptr failed;
        const std::function<void()> check = [this] { checkCancelled(); };
        const QString folder = path(weList(QStringLiteral("downloads")));
        try {
            // Shown as the step's own progress, each whole percent once.
            int shown = -1;
            // Holds shown by reference, which is sound because the download is awaited inside the
            // same block.
            const auto progress = [this, &shown, name = artifact.fileName](qint64 written, qint64 whole) {
                // Without a known size there is no percentage, and the division below would be by
                // zero.
                if (whole <= 0)
                    return;
                // 30 of 200 bytes gives 15; more bytes than announced stay at 100.
                const int percent = int(std::min<qint64>(100, written * 100 / whole));
                if (percent == shown)
                    return;
                shown = percent;
                status_ = weText(QStringLiteral("Downloading {name}: {percent}%"), {{QStringLiteral("name"), name}, {QStringLiteral("percent"), percent}});
                notifyThrottled();
            };
            // The expected sha256 and size come from the artifact, not from the source, so they
            // are the same whichever source is used.
            co_return co_await downloadWorkEnvironmentFile(*http_, source.url, folder, artifact.fileName, artifact.sha256, check, downloadLimits_,
                                                           artifact.size, progress);
        } catch (...) {
            failed = std::current_exception();
        }
        checkCancelled();
        if (weIsDeploymentCancelled(failed))
            std::rethrow_exception(failed);
        // The final error carries only the last source's text; the earlier ones are in the log.
        lastText = weFailureText(failed);
        log(I(QStringLiteral("{source} download failed; trying the next: {error}"), {{QStringLiteral("source"), source.id}, {QStringLiteral("error"), lastText}}));
    }
    throw ShownError(ErrorKind::generic, weText(QStringLiteral("Every download source failed: {error}"), {{QStringLiteral("error"), lastText}}), QStringLiteral("download"));
}

// ---- deployment

Task<void> WorkEnvironmentManager::deploy()
{
    // Comes first because the next test reads state that initialize may set, such as root_.
    co_await initialize();
    if (!root_ || deploying_)
        co_return;
    // No suspension lies between the test above and this line, so two overlapping calls on one
    // thread cannot both get through.
    deploying_ = true;
    cancelRequested_ = false;
    prompted_ = true;
    error_.reset();
    completedAt_.reset();
    componentStates_.clear();
    failedKeys_.clear();
    log_.clear();
    http_ = std::make_unique<WorkEnvironmentHttpClient>();
    rankedCache_.clear();
    Deployment deployment;
    // deploySteps sets enabled_ before its last check, so a failure there needs the old value to
    // return to.
    deployment.rememberedEnabled = enabled_;

    // Kept outside the handler because co_await is not allowed in a catch block, and the failure
    // path awaits saveState.
    std::exception_ptr failed;
    try {
        co_await deploySteps(deployment);
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed) {
        status_ = weDeployed();
        progress_ = 1.0;
        completedAt_ = QDateTime::currentDateTime();
        componentStates_.clear();
        failedKeys_.clear();
        try {
            co_await saveState();
        } catch (...) {
            // A state that cannot be recorded is only logged; the deployment itself still counts
            // as done.
            log(I(QStringLiteral("Recording the deployment state failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}}));
        }
        log(I(QStringLiteral("Work environment deployed")));
    } else {
        // A requested cancel counts even when the steps ended with some other error, such as that
        // of a process stopped halfway.
        const bool cancelled = cancelRequested_ || weIsDeploymentCancelled(failed);
        // Only components still active when the steps stopped are touched. A cancel puts them back
        // to pending; a failure marks them failed and remembers their keys.
        for (auto& [key, state] : componentStates_) {
            if (state != WorkEnvironmentComponentState::active)
                continue;
            state = cancelled ? WorkEnvironmentComponentState::pending : WorkEnvironmentComponentState::failed;
            if (!cancelled)
                failedKeys_.insert(key);
        }
        // Undoes the enabling in deploySteps, so a failed repair leaves the switch as the user had
        // it.
        enabled_ = deployment.rememberedEnabled;
        error_ = cancelled ? weCancelledMessage() : weFailureShown(failed);
        status_ = cancelled ? weText(QStringLiteral("Cancelled")) : weText(QStringLiteral("Deployment failed"));
        log(error_->translated());
        try {
            co_await saveState();
        } catch (...) {
            log(I(QStringLiteral("Recording the deployment state failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}}));
        }
    }
    // Reached on success and failure alike, since the errors above are held rather than thrown.
    // The lock is released only after the state was saved, and observers are notified once
    // deploying_ is false again.
    currentProcess_ = nullptr;
    if (http_)
        http_->close();
    http_.reset();
    if (deployment.lock)
        deployment.lock->unlock();
    deploying_ = false;
    notify();
}

// Runs the steps in the order of their dependencies; the first exception ends them, and deploy
// does the cleaning up.
Task<void> WorkEnvironmentManager::deploySteps(Deployment& deployment)
{
    step(weText(QStringLiteral("Preparing the work environment")), 0);
    // The lock file lies in this folder, so the folder has to exist before the lock can be tried.
    if (!makeOwnerOnlyFolders(*root_))
        throw ShownError(ErrorKind::file, weText(QStringLiteral("Cannot create the work environment folder: {path}"), {{QStringLiteral("path"), *root_}}), QStringLiteral("mkdir"));
    deployment.lock = std::make_unique<FileLock>(path(weList(QStringLiteral("install.lock"))));
    // Tries twice a second while another instance holds the lock. A lock error is final, and a
    // cancel is noticed in each round.
    for (;;) {
        const FileLockResult locked = deployment.lock->tryLock();
        if (locked == FileLockResult::acquired)
            break;
        if (locked == FileLockResult::error)
            throw ShownError(ErrorKind::file, weText(QStringLiteral("Cannot lock the deployment: {error}"), {{QStringLiteral("error"), deployment.lock->errorText()}}), QStringLiteral("lock"));
        checkCancelled();
        status_ = weText(QStringLiteral("Waiting for another instance to finish deploying"));
        notify();
        co_await sleepFor(500);
    }
    // Covers a cancel made during the last sleep, when the next try got the lock and left the loop
    // without a check.
    checkCancelled();
    // Saved only once the lock is held, so a waiting instance does not write its state over that
    // of the one at work.
    co_await saveState();
    makeOwnerOnlyFolders(path(weList(QStringLiteral("scripts"))));
    co_await bootstrapMamba();
    co_await installTools();
    co_await installPythonPackages();
    co_await installNodePackages();
    co_await installLibreOffice();
    step(weText(QStringLiteral("Verifying and recording the environment")), 0.96);
    co_await validate();
    checkCancelled();
    // Set only after the tools have run in validate, and taken back by deploy if the inventory
    // fails.
    enabled_ = true;
    co_await refreshInventory(true);
    checkCancelled();
    // deploy cleared error_ at the start, so a value here counts as a failure of the deployment
    // even though nothing was thrown.
    if (error_)
        throw ShownError(ErrorKind::generic, *error_, QStringLiteral("inventory"));
}

// Gets a micromamba that runs into the bin folder: an existing one is kept if it works, otherwise
// the pinned archive is downloaded and its single executable unpacked.
Task<void> WorkEnvironmentManager::bootstrapMamba()
{
    step(weText(QStringLiteral("Downloading the private environment installer")), 0.03);
    const QString mamba = path(weList(QStringLiteral("bin"), workEnvironmentExecutableName(QStringLiteral("micromamba"), style_)));
    if (QFileInfo(mamba).isFile()) {
        // Failure is allowed here, so a damaged executable leads to a new download instead of
        // ending the deployment.
        const WorkEnvironmentRunResult r = co_await run(mamba, weList(QStringLiteral("--version")), {.allowFailure = true});
        if (r.exitCode == 0)
            co_return;
    }
    // Without a pinned hash there is no installer for this platform, and nothing is downloaded.
    if (catalogue_.micromamba.sha256.isEmpty())
        throw ShownError(ErrorKind::generic, weText(QStringLiteral("No environment installer fits {platform}"), {{QStringLiteral("platform"), catalogue_.platform}}), QStringLiteral("no_installer"));
    const QString archivePath = co_await downloadPinned(catalogue_.micromamba);
    // The package keeps its executable under a different path on Windows; weTarBz2Entry needs that
    // exact path.
    const QString entryName = style_ == PathStyle::windows ? QStringLiteral("Library/bin/micromamba.exe") : QStringLiteral("bin/micromamba");
    // Carries the worker's exception back as a value, so the translated message is put together
    // here and not on the worker.
    struct Unpacked {
        std::optional<QByteArray> bytes;
        std::exception_ptr error;
    };
    // Decompressing would hold up this thread. The lambda copies both strings, so it shares
    // nothing with the coroutine.
    QFuture<Unpacked> unpacking = QtConcurrent::run(blockingWorkPool(), [archivePath, entryName] {
        Unpacked u;
        try {
            u.bytes = weTarBz2Entry(archivePath, entryName);
        } catch (...) {
            u.error = std::current_exception();
        }
        return u;
    });
    Unpacked unpacked = co_await awaitFuture(std::move(unpacking));
    // The archive library's words are the detail; the worker does not read the catalog.
    if (unpacked.error)
        throw ShownError(ErrorKind::parse, weText(QStringLiteral("The installer archive cannot be read: {error}"), {{QStringLiteral("error"), weFailureText(unpacked.error)}}),
                    QStringLiteral("archive"));
    // The archive was readable to its end but holds no regular file of that name.
    if (!unpacked.bytes)
        throw ShownError(ErrorKind::parse, weText(QStringLiteral("The installer archive lacks {name}"), {{QStringLiteral("name"), entryName}}), QStringLiteral("archive"));
    // Several megabytes and a sync: on a worker.
    std::function<void()> install = [mamba, bytes = std::move(*unpacked.bytes)] {
        // Replaced atomically, so an interrupted write cannot leave half an executable under the
        // final name.
        const AtomicWriteResult written = writeFileAtomically(mamba, bytes, AtomicWriteOptions{.createParents = true});
        if (!written)
            throw Error(ErrorKind::file, written.error, QStringLiteral("write"));
    };
    co_await onWorker<void>(std::move(install));
    // The written file need not be executable, so the owner's bits are added to whatever
    // permissions it has.
    if (style_ != PathStyle::windows)
        QFile::setPermissions(mamba, QFile::permissions(mamba) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    // This time a failure is not allowed: an installer that cannot run ends the deployment here.
    co_await run(mamba, weList(QStringLiteral("--version")));
}

Task<void> WorkEnvironmentManager::installTools()
{
    step(weText(QStringLiteral("Installing Python, Node and common commands")), 0.12, weToolKeys());
    const QString mamba = path(weList(QStringLiteral("bin"), workEnvironmentExecutableName(QStringLiteral("micromamba"), style_)));
    const QString prefix = path(weList(QStringLiteral("tools")));
    // Conda keeps this history file in each environment, so its presence decides between extending
    // the environment and creating it.
    const bool exists = QFileInfo(path(weList(QStringLiteral("tools"), QStringLiteral("conda-meta"), QStringLiteral("history")))).isFile();
    QStringList packages = workEnvironmentCondaPackagesFor();
    if (exists) {
        // The output is parsed here, so it is kept out of the log.
        const WorkEnvironmentRunResult listed = co_await run(
            mamba, weList(QStringLiteral("--no-rc"), QStringLiteral("list"), QStringLiteral("--prefix"), prefix, QStringLiteral("--json")), {.logOutput = false});
        const std::optional<Json> json = tryParseJson(listed.standardOutput.toUtf8());
        if (!json || !json->is_array())
            throw ShownError(ErrorKind::parse, weText(QStringLiteral("The output of micromamba list is not a JSON array")), QStringLiteral("parse"));
        QSet<QString> names;
        for (const Json& entry : *json)
            if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
                names.insert(QString::fromStdString(entry["name"].get<std::string>()));
        // Only the part before the first "=" is compared: a spec "name=1.2" is dropped if any
        // version of name is installed. An existing package is therefore not upgraded by this
        // step.
        packages.erase(std::remove_if(packages.begin(), packages.end(),
                                      [&](const QString& entry) { return names.contains(entry.section(QLatin1Char('='), 0, 0)); }),
                       packages.end());
    }
    // With nothing missing, no source is probed and the network is not needed.
    if (!packages.isEmpty()) {
        const QString rootPrefix = mambaRootPrefix();
        // Ours alone, or refused: a package cache someone else made first could be planted.
        try {
            ensurePrivateFolder(rootPrefix);
        } catch (const std::runtime_error& refused) {
            throw ShownError(ErrorKind::file, weText(QStringLiteral("Cannot use the package manager's folder: {reason}"), {{QStringLiteral("reason"), QString::fromUtf8(refused.what())}}),
                        QStringLiteral("mamba_root"));
        }
        // The coroutine reads its captures from this function object, not from its own frame.
        // withSources keeps its copy until the task has ended, which is what keeps them valid.
        const std::function<Task<void>(WorkEnvironmentSource)> install = [this, mamba, prefix, rootPrefix, exists, packages](WorkEnvironmentSource source) -> Task<void> {
            QStringList args = weList(QStringLiteral("--no-rc"), QStringLiteral("--root-prefix"), rootPrefix,
                                      exists ? QStringLiteral("install") : QStringLiteral("create"), QStringLiteral("--prefix"), prefix,
                                      QStringLiteral("--override-channels"), QStringLiteral("-c"), source.url, QStringLiteral("--yes"));
            args << packages;
            // The limit is 40 minutes; a run that exceeds it is not repeated with the next source,
            // as withSources rethrows timeouts.
            co_await run(mamba, args, {.timeoutMs = 2400000});
        };
        co_await withSources(WorkEnvironmentSourceKind::conda, install);
    }
    // The jq command is gojq under another name. The copy is made once, so a later gojq does not
    // replace it.
    const QString jq = path(weList(QStringLiteral("bin"), workEnvironmentExecutableName(QStringLiteral("jq"), style_)));
    if (!QFileInfo(jq).isFile()) {
        const QString gojq = tool(QStringLiteral("gojq"));
        if (!copyOwnerOnly(gojq, jq))
            throw ShownError(ErrorKind::file, weText(QStringLiteral("Cannot copy {path}"), {{QStringLiteral("path"), gojq}}), QStringLiteral("copy"));
    }
}

// Creates the virtual environment with the tools' own python, asks its pip what is installed and
// lets uv add only what is missing.
Task<void> WorkEnvironmentManager::installPythonPackages()
{
    step(weText(QStringLiteral("Preparing Python document and data packages")), 0.45, weList(QStringLiteral("python"), QStringLiteral("pip"), QStringLiteral("uv")));
    const QString python = workEnvironmentVenvPython(*root_, style_);
    // Judged by the interpreter file alone, so an environment that has one is reused.
    if (!QFileInfo(python).isFile())
        co_await run(tool(QStringLiteral("python")), weList(QStringLiteral("-m"), QStringLiteral("venv"), path(weList(QStringLiteral("python")))));
    // Run through the environment's interpreter, so the list describes that environment and not
    // the tools' python.
    const WorkEnvironmentRunResult listed =
        co_await run(python, weList(QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("list"), QStringLiteral("--format=json")), {.logOutput = false});
    const std::optional<Json> json = tryParseJson(listed.standardOutput.toUtf8());
    if (!json || !json->is_array())
        throw ShownError(ErrorKind::parse, weText(QStringLiteral("The output of pip list is not a JSON array")), QStringLiteral("parse"));
    QStringList installed;
    for (const Json& entry : *json)
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
            installed << QString::fromStdString(entry["name"].get<std::string>());
    const QStringList missing = missingWorkEnvironmentPythonPackages(installed);
    if (missing.isEmpty())
        co_return;
    const QString uv = tool(QStringLiteral("uv"));
    const std::function<Task<void>(WorkEnvironmentSource)> install = [this, uv, python, missing](WorkEnvironmentSource source) -> Task<void> {
        // Without --python, uv would look for an environment of its own choosing.
        QStringList args = weList(QStringLiteral("pip"), QStringLiteral("install"), QStringLiteral("--python"), python);
        // The official source is the installer's default; a mirror has to replace it through
        // --index-url.
        if (!source.official)
            args << QStringLiteral("--index-url") << source.url;
        args << missing;
        // The limit here is 30 minutes.
        co_await run(uv, args, {.timeoutMs = 1800000});
    };
    co_await withSources(WorkEnvironmentSourceKind::pypi, install);
}

Task<void> WorkEnvironmentManager::installNodePackages()
{
    step(weText(QStringLiteral("Preparing Node document and image packages")), 0.62, weList(QStringLiteral("node"), QStringLiteral("npm"), QStringLiteral("npx")));
    const QString prefix = path(weList(QStringLiteral("npm")));
    makeOwnerOnlyFolders(prefix);
    const QString packageFile = path(weList(QStringLiteral("npm"), QStringLiteral("package.json")));
    // Written only when absent: npm records its installed packages in this file, and overwriting
    // it would lose them.
    if (!QFileInfo::exists(packageFile)) {
        Json package = Json::object();
        package["name"] = "local-work-environment";
        package["version"] = "1.0.0";
        package["private"] = true;
        Task<void> writing = weWriteJsonOnWorker(packageFile, std::move(package));
        co_await std::move(writing);
    }
    // A package counts as installed when its own package.json is in node_modules, whatever its
    // version.
    QStringList missing;
    for (const QString& name : workEnvironmentNodePackages())
        if (!QFileInfo(path(weList(QStringLiteral("npm"), QStringLiteral("node_modules"), name, QStringLiteral("package.json")))).isFile())
            missing << name;
    if (missing.isEmpty())
        co_return;
    const QString npm = tool(QStringLiteral("npm"));
    const std::function<Task<void>(WorkEnvironmentSource)> install = [this, npm, prefix, missing](WorkEnvironmentSource source) -> Task<void> {
        QStringList args = weList(QStringLiteral("install"), QStringLiteral("--prefix"), prefix, QStringLiteral("--no-audit"), QStringLiteral("--no-fund"));
        // As with pip, only a mirror needs naming.
        if (!source.official)
            args << QStringLiteral("--registry") << source.url;
        args << missing;
        co_await run(npm, args, {.timeoutMs = 1800000});
    };
    co_await withSources(WorkEnvironmentSourceKind::npm, install);
}

// Unpacks the pinned installer into a temporary folder, checks what came out, and swaps it with
// the current folder by renaming, so the old copy can be put back if the swap fails.
Task<void> WorkEnvironmentManager::installLibreOffice()
{
    step(weText(QStringLiteral("Preparing LibreOffice document conversion")), 0.78, weList(QStringLiteral("soffice")));
    const QString target = path(weList(QStringLiteral("libreoffice")));
    const QString executable = path(weList(QStringLiteral("libreoffice"), QStringLiteral("program"), workEnvironmentExecutableName(QStringLiteral("soffice"), style_)));
    if (weLibreOfficeUsable(executable))
        co_return;
    if (style_ != PathStyle::windows) {
        // The office suite comes as a Windows Installer package; other systems go without it.
        log(I(QStringLiteral("This system has no Windows Installer; skipping LibreOffice")));
        co_return;
    }
    const QString installer = co_await downloadPinned(catalogue_.libreOffice);
    // The swap below renames this folder away first, so it must exist even on a first
    // installation.
    makeOwnerOnlyFolders(target);
    makeOwnerOnlyFolders(path(weList(QStringLiteral("downloads"))));
    // Inside the environment's own downloads folder, so the final rename stays under the same root
    // instead of coming from the system's temporary folder.
    const QString temp = path(weList(QStringLiteral("downloads"), QStringLiteral("office-") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000)));
    makeOwnerOnlyFolders(temp);
    std::exception_ptr failed;
    try {
        // An administrative install (/a) only unpacks the files to TARGETDIR, without registering
        // the product on the machine; /qn shows no windows. The limit is 20 minutes.
        co_await run(QStringLiteral("msiexec.exe"),
                     weList(QStringLiteral("/a"), installer, QStringLiteral("/qn"), QStringLiteral("TARGETDIR=") + temp, QStringLiteral("/L*v"),
                            path(weList(QStringLiteral("libreoffice-install.log")))),
                     {.timeoutMs = 1200000});
        QStringList found;
        QDirIterator it(temp, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (it.fileInfo().isSymLink())
                continue;
            if (it.fileName().toLower() == QLatin1String("soffice.exe"))
                found << file;
        }
        // None means the unpack failed, and several would leave it open which tree to install.
        if (found.size() != 1)
            throw ShownError(ErrorKind::file, weText(QStringLiteral("No single soffice.exe was found after LibreOffice's administrative unpack")), QStringLiteral("office"));
        if (!weLibreOfficeUsable(found.first()))
            throw ShownError(ErrorKind::file, weText(QStringLiteral("LibreOffice's unpack is incomplete: soffice.bin is missing")), QStringLiteral("office"));
        // From "<root>/program/soffice.exe", dir() is the program folder and cdUp gives "<root>",
        // the folder that is moved into place.
        QDir programDir = QFileInfo(found.first()).dir();
        programDir.cdUp();
        const QString unpacked = programDir.absolutePath();
        const QString backup = target + QStringLiteral(".previous.") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
        // The old folder is moved aside, not deleted, since a rename onto an existing folder would
        // fail and the old copy is the way back.
        if (!QDir().rename(target, backup))
            throw ShownError(ErrorKind::file, weText(QStringLiteral("Cannot move the old LibreOffice away: {path}"), {{QStringLiteral("path"), target}}), QStringLiteral("rename"));
        if (!QDir().rename(unpacked, target)) {
            QDir().rename(backup, target);
            throw ShownError(ErrorKind::file, weText(QStringLiteral("Cannot put LibreOffice in place: {path}"), {{QStringLiteral("path"), target}}), QStringLiteral("rename"));
        }
        // Deleted only once the new folder is in place.
        QDir(backup).removeRecursively();
    } catch (...) {
        // Held back so that the temporary folder is removed after a failure as well as after
        // success.
        failed = std::current_exception();
    }
    // If the office root was the temporary folder itself, the rename has already taken it away.
    if (QFileInfo::exists(temp))
        QDir(temp).removeRecursively();
    if (failed)
        std::rethrow_exception(failed);
    // The earlier check was on the unpacked copy; this one is on the path that later deployments
    // test.
    if (!weLibreOfficeUsable(executable))
        throw ShownError(ErrorKind::file, weText(QStringLiteral("LibreOffice is not usable after installing: {path}"), {{QStringLiteral("path"), executable}}), QStringLiteral("office"));
}

// Proves the environment by running it. The commands go one after another, and the first that
// fails ends the deployment before enabled_ is set.
Task<void> WorkEnvironmentManager::validate()
{
    const WorkEnvironmentRunOptions quiet{.logOutput = false};
    // One process imports all the modules, so a single missing one makes it exit with an error.
    // These are import names, which can differ from package names: PIL comes from Pillow.
    co_await run(workEnvironmentVenvPython(*root_, style_),
                 weList(QStringLiteral("-c"), QStringLiteral("import docx, openpyxl, pandas, PIL, defusedxml, lxml, pypdf, pdfplumber, reportlab, "
                                                             "pdf2image, markitdown; print(\"Python dependencies OK\")")),
                 quiet);
    // A JSON array of strings is also a valid JavaScript literal, so it can be placed straight
    // into the script below.
    const QString list = QString::fromUtf8(toJsonBytes(parseJson(QByteArrayLiteral(R"(["docx","pptxgenjs","react-icons","react","react-dom","sharp"])"))));
    co_await run(tool(QStringLiteral("node")),
                 weList(QStringLiteral("-e"), QStringLiteral("for (const n of ") + list + QStringLiteral(") require(n); console.log(\"Node dependencies OK\")")),
                 quiet);
    for (const auto& [name, arg] : weValidationChecks())
        co_await run(tool(name), weList(arg), quiet);
    const std::optional<QString> archiver = findArchiveTool();
    if (!archiver)
        throw ShownError(ErrorKind::file, weText(QStringLiteral("The work environment lacks 7zip")), QStringLiteral("missing_command"));
    // The "i" command lists the supported formats and needs no archive, so it only shows that the
    // program starts.
    co_await run(*archiver, weList(QStringLiteral("i")), quiet);
}

} // namespace tallisk
