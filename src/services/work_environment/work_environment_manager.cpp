#include "services/work_environment/work_environment_manager.h"

#include "platform/standard_folders.h"
#include "query_engine/attachment_texts.h"
#include "utils/async/abort_signal.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/async/ordered_saves.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/files/atomic_file.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/files/file_lock.h"
#include "utils/json.h"
#include "utils/shell/shell_exec.h"
#include "utils/i18n/i18n.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>

#include <qcoro/qcoroprocess.h>

#include <archive.h>
#include <archive_entry.h>

namespace tallisk {

namespace {

// Thrown to unwind a deployment the user stopped.
struct WeDeploymentCancelled : std::exception {
    const char* what() const noexcept override { return "deployment cancelled"; }
};

// Looked up when set: a status and an error are shown as they are.
QString weNotDeployed() { return I(QStringLiteral("Not deployed")); }
QString weDeployed() { return I(QStringLiteral("Deployed")); }
QString weCancelledMessage() { return I(QStringLiteral("Deployment cancelled; it can be completed from Settings.")); }
QString weRepairMessage()
{
    return I(QStringLiteral("Some work environment commands are unavailable; complete or repair them under Workbench \"Work Environment Deployment\"."));
}

// The component keys the tool step installs: every component but LibreOffice.
QStringList weToolKeys()
{
    QStringList keys;
    for (const WorkEnvironmentComponentSpec& spec : workEnvironmentComponentSpecs())
        if (spec.key != QLatin1String("soffice"))
            keys << spec.key;
    return keys;
}

QStringList weKeysFor(const QString& key)
{
    return key == QLatin1String("7z") ? QStringList{QStringLiteral("7z"), QStringLiteral("7zz")} : QStringList{key};
}

Json weReadJsonFile(const QString& path)
{
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes)
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot read {path}"), {{QStringLiteral("path"), path}}), QStringLiteral("read"));
    std::optional<Json> json = tryParseJson(*bytes);
    if (!json || !json->is_object())
        throw Error(ErrorKind::parse, I(QStringLiteral("{path} is not a JSON object"), {{QStringLiteral("path"), path}}), QStringLiteral("parse"));
    return std::move(*json);
}

void weWriteJson(const QString& path, const Json& value)
{
    const AtomicWriteResult written = writeFileAtomically(path, toJsonBytesPretty(value, 2), AtomicWriteOptions{.createParents = true});
    if (!written)
        throw Error(ErrorKind::file, written.error, QStringLiteral("write"));
}

// The same write on a worker: its fsync can hold a busy disk for long.
Task<void> weWriteJsonOnWorker(QString path, Json value)
{
    std::function<void()> write = [path = std::move(path), value = std::move(value)] { weWriteJson(path, value); };
    co_await onWorker<void>(std::move(write));
}

// Judged where the links lead, against the folder itself.
bool weIsFileInside(const QString& root, const QString& path)
{
    const QString base = QFileInfo(root).canonicalFilePath();
    const QFileInfo info(path);
    const QString target = info.canonicalFilePath();
    return !base.isEmpty() && info.isFile() && target.startsWith(base + QLatin1Char('/'));
}

bool weLibreOfficeUsable(const QString& soffice)
{
    return QFileInfo(soffice).isFile() && QFileInfo(QFileInfo(soffice).dir().filePath(QStringLiteral("soffice.bin"))).isFile();
}

QString weFileNameOf(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString weFailureText(std::exception_ptr e)
{
    return exceptionText(std::move(e));
}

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

// Sets up program, arguments, environment and folder; a ".cmd" goes through the command shell
// with its arguments escaped, never as a line put together from raw text.
void weConfigureProcess(QProcess& process, const QString& executable, const QStringList& arguments, PathStyle style,
                      const EnvironmentMap& environment, const QString& workingFolder)
{
    const QString comSpec = EnvironmentMap::system().value(QStringLiteral("ComSpec")).value_or(QStringLiteral("cmd.exe"));
    const WorkEnvironmentLaunch launch = workEnvironmentLaunch(executable, arguments, style, comSpec);
    process.setProgram(launch.program);
    process.setArguments(launch.arguments);
#ifdef Q_OS_WIN
    if (launch.nativeArguments)
        process.setNativeArguments(*launch.nativeArguments);
#endif
    process.setProcessEnvironment(environment.toProcessEnvironment());
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.setStandardInputFile(QProcess::nullDevice());
    startInOwnProcessGroup(process);
}

struct WeCaptured {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a probe to its end or its limit; a probe past its limit has its tree killed, so no
// stuck tool outlives the refresh that asked it.
Task<WeCaptured> weRunProbe(QString executable, QStringList arguments, PathStyle style, EnvironmentMap environment, QString folder,
                        int timeoutMs)
{
    WeCaptured c;
    QProcess process;
    weConfigureProcess(process, executable, arguments, style, environment, folder);
    if (!co_await startProcess(process))
        co_return c;
    c.started = true;
    auto proc = qCoro(process);
    if (process.state() != QProcess::NotRunning && !co_await proc.waitForFinished(timeoutMs)) {
        c.timedOut = true;
        co_await killProcessTree(process.processId());
        if (process.state() != QProcess::NotRunning)
            co_await proc.waitForFinished(30000);
        co_return c;
    }
    c.out = process.readAllStandardOutput();
    c.err = process.readAllStandardError();
    c.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    co_return c;
}

QString weFirstLine(const QString& out, const QString& err)
{
    const QString joined = QString(out + QLatin1Char('\n') + err).trimmed();
    QString line = joined.split(QLatin1Char('\n')).value(0).trimmed();
    if (line.size() > 160)
        line = line.left(160);
    return line;
}

// The one file of that name in a bzip2-compressed tar archive, or none.
std::optional<QByteArray> weTarBz2Entry(const QString& archivePath, const QString& entryName)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("cannot read ") + archivePath, QStringLiteral("read"));
    const QByteArray bytes = file.readAll();
    struct Closer {
        void operator()(archive* a) const { archive_read_free(a); }
    };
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
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            throw Error(ErrorKind::parse, QString::fromUtf8(archive_error_string(a.get())),
                        QStringLiteral("archive"));
        const char* raw = archive_entry_pathname(entry);
        if (archive_entry_filetype(entry) != AE_IFREG || !raw || QString::fromUtf8(raw) != entryName)
            continue;
        QByteArray out;
        char buffer[64 * 1024];
        for (;;) {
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

// A list built without an initializer list: g++ 12 miscompiles braced lists of QString
// temporaries inside coroutines.
template <typename... A>
QStringList weList(const A&... items)
{
    QStringList list;
    list.reserve(sizeof...(items));
    (list.append(QString(items)), ...);
    return list;
}

struct WeProbe {
    QString key;
    QStringList args;
    bool run = true;
};

// The commands an inventory refresh looks for, in order, with the arguments that ask their
// version; LibreOffice is only looked at.
QList<WeProbe> weInventoryProbes()
{
    const QStringList v{QStringLiteral("--version")};
    QList<WeProbe> probes;
    for (const char* key : {"python", "pip", "node", "npm", "npx", "uv", "git", "curl", "jq", "rg", "pandoc"})
        probes.append({QString::fromLatin1(key), v});
    probes.append({QStringLiteral("pdftoppm"), {QStringLiteral("-v")}});
    probes.append({QStringLiteral("pdftotext"), {QStringLiteral("-v")}});
    probes.append({QStringLiteral("qpdf"), v});
    probes.append({QStringLiteral("7z"), {}});
    probes.append({QStringLiteral("7zz"), {}});
    probes.append({QStringLiteral("soffice"), {}, false});
    probes.append({QStringLiteral("pwsh"), v});
    probes.append({QStringLiteral("micromamba"), v});
    return probes;
}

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

bool workEnvironmentExitAccepted(const QString& fileName, int exitCode)
{
    return exitCode == 0 || (exitCode == 3010 && fileName.compare(QLatin1String("msiexec.exe"), Qt::CaseInsensitive) == 0);
}

WorkEnvironmentTimeoutError::WorkEnvironmentTimeoutError(const QString& fileName, int limitMs)
    : Error(ErrorKind::timeout, I(QStringLiteral("Command timed out: {name}"), {{QStringLiteral("name"), fileName}}), QStringLiteral("timeout")), limitMs_(limitMs)
{
}

const QList<WorkEnvironmentComponentSpec>& workEnvironmentComponentSpecs()
{
    using G = WorkEnvironmentComponentGroup;
    static const QList<WorkEnvironmentComponentSpec> specs = {
        {QStringLiteral("python"), QStringLiteral("Python"), G::runtime},
        {QStringLiteral("pip"), QStringLiteral("pip"), G::runtime},
        {QStringLiteral("uv"), QStringLiteral("uv"), G::runtime},
        {QStringLiteral("node"), QStringLiteral("Node.js"), G::runtime},
        {QStringLiteral("npm"), QStringLiteral("npm"), G::runtime},
        {QStringLiteral("npx"), QStringLiteral("npx"), G::runtime},
        {QStringLiteral("git"), QStringLiteral("Git"), G::commands},
        {QStringLiteral("curl"), QStringLiteral("curl"), G::commands},
        {QStringLiteral("jq"), QStringLiteral("jq"), G::commands},
        {QStringLiteral("rg"), QStringLiteral("ripgrep"), G::commands},
        {QStringLiteral("pwsh"), QStringLiteral("PowerShell"), G::commands},
        {QStringLiteral("pandoc"), QStringLiteral("Pandoc"), G::documents},
        {QStringLiteral("pdftoppm"), QStringLiteral("pdftoppm"), G::documents},
        {QStringLiteral("pdftotext"), QStringLiteral("pdftotext"), G::documents},
        {QStringLiteral("qpdf"), QStringLiteral("qpdf"), G::documents},
        {QStringLiteral("soffice"), QStringLiteral("LibreOffice"), G::documents},
        {QStringLiteral("7z"), QStringLiteral("7-Zip"), G::archive},
    };
    return specs;
}

struct WorkEnvironmentManager::Deployment {
    bool rememberedEnabled = false;
    std::unique_ptr<FileLock> lock;
};

WorkEnvironmentManager::WorkEnvironmentManager(std::optional<QString> root)
    : style_(hostPathStyle()), root_(std::move(root)), status_(weNotDeployed()),
      catalogue_(WorkEnvironmentCatalogue::fromSettings(WorkEnvironmentSourceSettings::fromBuild(), workEnvironmentHostPlatform())),
      alive_(std::make_shared<bool>(true)), stateSaves_(std::make_shared<OrderedSaves>())
{
}

WorkEnvironmentManager::~WorkEnvironmentManager()
{
    *alive_ = false;
}

WorkEnvironmentManager& WorkEnvironmentManager::instance()
{
    static WorkEnvironmentManager* manager = [] {
        auto* m = new WorkEnvironmentManager(std::nullopt);
        setWorkEnvironmentOverlaySource([m] { return m->overlay(); },
                                        [m] { spawnDetached(m->refreshInventory(), "work environment inventory"); });
        setWorkEnvironmentTextSource([m] { return m->attachmentText(); });
        return m;
    }();
    return *manager;
}

SharedFuture<void> WorkEnvironmentManager::initialize()
{
    if (!initialization_)
        initialization_ = shareTask(load());
    return *initialization_;
}

QString WorkEnvironmentManager::path(const QStringList& names) const
{
    return workEnvironmentJoin(root_.value_or(QString()), names, style_);
}

Task<void> WorkEnvironmentManager::load()
{
    try {
        if (!root_)
            root_ = QDir::toNativeSeparators(
                QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("qv_bin/work_environment")));
        const QString statePath = path(weList(QStringLiteral("state.json")));
        if (QFileInfo::exists(statePath)) {
            const Json state = weReadJsonFile(statePath);
            const Json error = state.contains("error") ? state["error"] : Json();
            if (!error.is_string() && !error.is_null())
                throw Error(ErrorKind::parse, I(QStringLiteral("The \"error\" of state.json is neither text nor null")), QStringLiteral("parse"));
            prompted_ = state.contains("prompted") && state["prompted"].is_boolean() && state["prompted"].get<bool>();
            enabled_ = state.contains("enabled") && state["enabled"].is_boolean() && state["enabled"].get<bool>();
            error_ = error.is_string() ? std::optional<QString>(QString::fromStdString(error.get<std::string>())) : std::nullopt;
        }
        if (enabled_) {
            status_ = weDeployed();
            const QString inventoryPath = path(weList(QStringLiteral("inventory.json")));
            if (QFileInfo::exists(inventoryPath)) {
                const Json inventory = weReadJsonFile(inventoryPath);
                if (inventory.contains("commands") && inventory["commands"].is_object())
                    for (const auto& [key, value] : inventory["commands"].items()) {
                        // A path outside the folder is not ours to run.
                        const QString p = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
                        if (!p.isEmpty() && weIsFileInside(*root_, p))
                            commands_.append(std::make_pair(QString::fromStdString(key), p));
                    }
                if (inventory.contains("versions") && inventory["versions"].is_object())
                    for (const auto& [key, value] : inventory["versions"].items())
                        if (value.is_string())
                            versions_.append(std::make_pair(QString::fromStdString(key), QString::fromStdString(value.get<std::string>())));
            }
            spawnDetached(refreshInventory(true), "work environment inventory");
        }
    } catch (...) {
        error_ = I(QStringLiteral("Reading the work environment failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}});
        status_ = I(QStringLiteral("Read failed"));
    }
    notify();
    co_return;
}

Task<void> WorkEnvironmentManager::markPrompted()
{
    co_await initialize();
    if (prompted_ || !root_)
        co_return;
    prompted_ = true;
    co_await saveState();
}

void WorkEnvironmentManager::acknowledgeCompletion(bool notifyListeners)
{
    if (!completedAt_)
        return;
    completedAt_.reset();
    if (notifyListeners)
        notify();
}

Task<void> WorkEnvironmentManager::openDirectory()
{
    co_await initialize();
    if (!root_)
        co_return;
    if (!QDir().mkpath(*root_))
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot create the folder: {path}"), {{QStringLiteral("path"), *root_}}), QStringLiteral("mkdir"));
#ifdef Q_OS_WIN
    const QString opener = QStringLiteral("explorer.exe");
#elif defined(Q_OS_MACOS)
    const QString opener = QStringLiteral("open");
#else
    const QString opener = QStringLiteral("xdg-open");
#endif
    if (!QProcess::startDetached(opener, {*root_}))
        throw Error(ErrorKind::generic, I(QStringLiteral("Cannot open the folder: {path}"), {{QStringLiteral("path"), *root_}}), QStringLiteral("open"));
}

void WorkEnvironmentManager::resetForTests()
{
    initialization_.reset();
    prompted_ = false;
    enabled_ = false;
    error_.reset();
    status_ = weNotDeployed();
    commands_.clear();
    versions_.clear();
    if (this == &instance())
        root_.reset();
}

bool WorkEnvironmentManager::canDeploy() const
{
    return !catalogue_.micromamba.sha256.isEmpty() && !catalogue_.micromamba.sources.isEmpty();
}

QString WorkEnvironmentManager::mambaRootPrefix() const
{
    if (!root_)
        return {};
    return workEnvironmentMambaRoot(*root_, workEnvironmentMambaCandidates(EnvironmentMap::system(), style_), style_);
}

EnvironmentMap WorkEnvironmentManager::overlay(bool installing) const
{
    static const EnvironmentMap empty;
    if (!root_ || (!enabled_ && !installing))
        return empty;
    return workEnvironmentOverlay(*root_, mambaRootPrefix(), inheritedPathValue(EnvironmentMap::system()), style_);
}

QString WorkEnvironmentManager::shellPrelude() const
{
    if (!enabled_ || !root_)
        return {};
    return workEnvironmentShellPrelude(*root_, overlay(), style_);
}

std::optional<QString> WorkEnvironmentManager::executableFor() const
{
    if (!enabled_)
        return std::nullopt;
    if (const QString* pwsh = workEnvironmentLookup(commands_, QStringLiteral("pwsh")))
        return *pwsh;
    return std::nullopt;
}

std::optional<QString> WorkEnvironmentManager::attachmentText() const
{
    if (!enabled_ || !root_)
        return std::nullopt;
    return workEnvironmentAttachmentText({*root_, mambaRootPrefix(), commands_, versions_, error_}, style_);
}

Task<void> WorkEnvironmentManager::saveState()
{
    if (!root_)
        co_return;
    Json state = Json::object();
    state["prompted"] = prompted_;
    state["enabled"] = enabled_;
    state["revision"] = 1;
    state["error"] = error_ ? Json(error_->toStdString()) : Json();
    const QString file = path(weList(QStringLiteral("state.json")));
    std::function<void()> write = [file, state = std::move(state)] { weWriteJson(file, state); };
    Task<void> saving = stateSaves_->save(file, std::move(write));
    co_await std::move(saving);
}

int WorkEnvironmentManager::addListener(std::function<void()> listener)
{
    const int id = nextListenerId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void WorkEnvironmentManager::removeListener(int id)
{
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void WorkEnvironmentManager::notify()
{
    // A listener may remove itself or another one while this runs.
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners)
        if (std::any_of(listeners_.begin(), listeners_.end(), [id = id](const auto& entry) { return entry.first == id; }))
            listener();
}

void WorkEnvironmentManager::notifyThrottled()
{
    if (notificationScheduled_)
        return;
    notificationScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(120, [this, alive] {
        if (alive.expired())
            return;
        notificationScheduled_ = false;
        notify();
    });
}

void WorkEnvironmentManager::log(const QString& text)
{
    bool appended = false;
    for (QString piece : text.split(QLatin1Char('\n'))) {
        while (!piece.isEmpty() && piece.back().isSpace())
            piece.chop(1);
        if (piece.trimmed().isEmpty())
            continue;
        if (piece.size() > 2000)
            piece = piece.left(2000);
        log_.append(piece);
        appended = true;
    }
    if (!appended)
        return;
    if (log_.size() > 150)
        log_.erase(log_.begin(), log_.begin() + (log_.size() - 150));
    notifyThrottled();
}

WorkEnvironmentComponentState WorkEnvironmentManager::componentState(const QString& key) const
{
    if (deploying_) {
        const auto it = componentStates_.find(key);
        return it == componentStates_.end() ? WorkEnvironmentComponentState::pending : it->second;
    }
    for (const QString& k : weKeysFor(key)) {
        if (failedKeys_.count(k))
            return WorkEnvironmentComponentState::failed;
        if (workEnvironmentLookup(commands_, k))
            return WorkEnvironmentComponentState::ready;
    }
    return WorkEnvironmentComponentState::missing;
}

QList<WorkEnvironmentComponent> WorkEnvironmentManager::components() const
{
    QList<WorkEnvironmentComponent> out;
    for (const WorkEnvironmentComponentSpec& spec : workEnvironmentComponentSpecs()) {
        WorkEnvironmentComponent c{spec, componentState(spec.key), std::nullopt};
        for (const QString& k : weKeysFor(spec.key))
            if (const QString* v = workEnvironmentLookup(versions_, k); v && !v->isEmpty()) {
                c.version = *v;
                break;
            }
        out.append(c);
    }
    return out;
}

// ---- inventory

Task<void> WorkEnvironmentManager::refreshInventory(bool force)
{
    if (!root_ || !enabled_)
        co_return;
    if (!refreshInFlight_) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!force && lastRefreshStart_ && lastRefreshStart_->msecsTo(now) < 60000)
            co_return;
        refreshInFlight_ = shareTask(doRefreshInventory());
    }
    const SharedFuture<void> running = *refreshInFlight_;
    co_await running;
    if (refreshInFlight_ && refreshInFlight_->isCompleted())
        refreshInFlight_.reset();
}

Task<void> WorkEnvironmentManager::doRefreshInventory()
{
    const std::weak_ptr<bool> alive = alive_;
    lastRefreshStart_ = QDateTime::currentDateTimeUtc();
    const QList<WeProbe> probes = weInventoryProbes();
    WorkEnvironmentCommandMap found;
    WorkEnvironmentCommandMap foundVersions;
    const QString root = *root_;
    const PathStyle style = style_;
    const QStringList bins = workEnvironmentBinPaths(root, style);
    EnvironmentMap environment = EnvironmentMap::system();
    environment.merge(overlay());
    const int probeMs = inventoryProbeMs_;
    const int listMs = inventoryListMs_;
    try {
        for (const WeProbe& probe : probes) {
            const QString& key = probe.key;
            QString exe;
            for (const QString& folder : bins) {
                const QStringList names = style == PathStyle::windows ? weList(key + QStringLiteral(".exe"), key + QStringLiteral(".cmd"))
                                                                      : weList(key);
                for (const QString& name : names) {
                    const QString candidate = folder + (style == PathStyle::windows ? QStringLiteral("\\") : QStringLiteral("/")) + name;
                    if (QFileInfo(candidate).isFile()) {
                        exe = candidate;
                        break;
                    }
                }
                if (!exe.isEmpty())
                    break;
            }
            if (exe.isEmpty())
                continue;
            if (!probe.run) {
                if (weLibreOfficeUsable(exe)) {
                    found.append(std::make_pair(key, exe));
                    foundVersions.append(std::make_pair(key, QStringLiteral("LibreOffice 26.2.6")));
                }
                continue;
            }
            const WeCaptured c = co_await weRunProbe(exe, probe.args, style, environment, root, probeMs);
            if (alive.expired())
                co_return;
            if (!c.started || c.timedOut || c.exitCode != 0)
                continue;
            QStringDecoder out(QStringDecoder::System);
            QStringDecoder err(QStringDecoder::System);
            found.append(std::make_pair(key, exe));
            foundVersions.append(std::make_pair(key, weFirstLine(out.decode(c.out), err.decode(c.err))));
        }
        Json python;
        if (const QString* py = workEnvironmentLookup(found, QStringLiteral("python"))) {
            const WeCaptured c = co_await weRunProbe(*py, weList(QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("list"), QStringLiteral("--format=json")),
                                                 style, environment, root, listMs);
            if (alive.expired())
                co_return;
            if (c.timedOut)
                throw Error(ErrorKind::timeout, I(QStringLiteral("pip list timed out")), QStringLiteral("timeout"));
            if (c.started && c.exitCode == 0) {
                std::optional<Json> packages = tryParseJson(c.out);
                if (!packages || !packages->is_array())
                    throw Error(ErrorKind::parse, I(QStringLiteral("The output of pip list is not a JSON array")), QStringLiteral("parse"));
                python = Json::object();
                python["packages"] = std::move(*packages);
            }
        }
        Json npm;
        if (const QString* npmPath = workEnvironmentLookup(found, QStringLiteral("npm"))) {
            const WeCaptured c = co_await weRunProbe(*npmPath,
                                                 weList(QStringLiteral("list"), QStringLiteral("--prefix"), workEnvironmentJoin(root, weList(QStringLiteral("npm")), style),
                                                        QStringLiteral("--depth=0"), QStringLiteral("--json")),
                                                 style, environment, root, listMs);
            if (alive.expired())
                co_return;
            if (c.timedOut || !c.started)
                throw Error(ErrorKind::timeout, I(QStringLiteral("npm list did not finish")), QStringLiteral("npm_list"));
            std::optional<Json> listed = tryParseJson(c.out);
            if (!listed || !listed->is_object())
                throw Error(ErrorKind::parse, I(QStringLiteral("The output of npm list is not a JSON object")), QStringLiteral("parse"));
            npm = std::move(*listed);
        }
        commands_ = found;
        versions_ = foundVersions;
        Json inventory = Json::object();
        inventory["checkedAt"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        inventory["root"] = root.toStdString();
        inventory["commands"] = Json::object();
        for (const auto& [k, p] : found)
            inventory["commands"][k.toStdString()] = p.toStdString();
        inventory["versions"] = Json::object();
        for (const auto& [k, p] : foundVersions)
            inventory["versions"][k.toStdString()] = p.toStdString();
        inventory["python"] = python;
        inventory["npm"] = npm;
        Task<void> saving = weWriteJsonOnWorker(workEnvironmentJoin(root, weList(QStringLiteral("inventory.json")), style), std::move(inventory));
        co_await std::move(saving);
        if (alive.expired())
            co_return;
        if (!workEnvironmentLookup(found, QStringLiteral("python")) || !workEnvironmentLookup(found, QStringLiteral("node"))) {
            error_ = weRepairMessage();
            status_ = I(QStringLiteral("Needs repair"));
        }
    } catch (...) {
        error_ = I(QStringLiteral("Refreshing the environment information failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}});
    }
    refreshInFlight_.reset();
    notify();
}

// ---- process runner

QString WorkEnvironmentManager::tool(const QString& name) const
{
    const PathStyle s = style_;
    const auto j = [&](QStringList names) { return path(names); };
    const QString exe = workEnvironmentExecutableName(name, s);
    QStringList candidates;
    if (s == PathStyle::windows) {
        const QString cmd = name + QStringLiteral(".cmd");
        candidates = {j(weList(QStringLiteral("tools"), QStringLiteral("bin"), exe)), j(weList(QStringLiteral("bin"), exe)),
                      j(weList(QStringLiteral("tools"), exe)), j(weList(QStringLiteral("tools"), QStringLiteral("Library"), QStringLiteral("bin"), exe))};
        if (name == QLatin1String("pwsh"))
            candidates << j(weList(QStringLiteral("tools"), QStringLiteral("powershell"), QStringLiteral("pwsh.exe")));
        candidates << j(weList(QStringLiteral("tools"), QStringLiteral("Scripts"), exe)) << j(weList(QStringLiteral("tools"), QStringLiteral("Scripts"), cmd))
                   << j(weList(QStringLiteral("tools"), cmd)) << j(weList(QStringLiteral("tools"), QStringLiteral("Library"), QStringLiteral("bin"), cmd));
    } else {
        candidates = {j(weList(QStringLiteral("tools"), QStringLiteral("bin"), exe)), j(weList(QStringLiteral("bin"), exe)), j(weList(QStringLiteral("tools"), exe))};
        if (name == QLatin1String("pwsh"))
            candidates << j(weList(QStringLiteral("tools"), QStringLiteral("powershell"), QStringLiteral("pwsh")));
    }
    for (const QString& c : candidates)
        if (QFileInfo(c).isFile())
            return c;
    throw Error(ErrorKind::file, I(QStringLiteral("The work environment lacks the command: {name}"), {{QStringLiteral("name"), name}}), QStringLiteral("missing_command"));
}

std::optional<QString> WorkEnvironmentManager::findArchiveTool() const
{
    for (const char* name : {"7z", "7zz"}) {
        try {
            return tool(QString::fromLatin1(name));
        } catch (const Error&) {
        }
    }
    return std::nullopt;
}

void WorkEnvironmentManager::checkCancelled() const
{
    if (cancelRequested_)
        throw WeDeploymentCancelled();
}

Task<void> WorkEnvironmentManager::terminate(QProcess* process)
{
    if (!pendingTermination_) {
        QPointer<QProcess> target(process);
        const std::weak_ptr<bool> alive = alive_;
        auto kill = [](QPointer<QProcess> p, PathStyle style) -> Task<void> {
            if (!p || p->state() == QProcess::NotRunning)
                co_return;
            const qint64 pid = p->processId();
            if (style == PathStyle::windows) {
                QProcess taskkill;
                taskkill.setProgram(QStringLiteral("taskkill"));
                taskkill.setArguments(weList(QStringLiteral("/PID"), QString::number(pid), QStringLiteral("/T"), QStringLiteral("/F")));
                co_await runProcessToEnd(taskkill, 30000);
            } else {
                co_await killProcessTree(pid);
            }
            if (p && p->state() != QProcess::NotRunning)
                co_await qCoro(p.data()).waitForFinished(30000);
        };
        auto wrapped = [](Task<void> inner, std::weak_ptr<bool> alive, WorkEnvironmentManager* self) -> Task<void> {
            std::exception_ptr failed;
            try {
                co_await std::move(inner);
            } catch (...) {
                failed = std::current_exception();
            }
            if (!alive.expired())
                self->pendingTermination_.reset();
            if (failed)
                std::rethrow_exception(failed);
        };
        pendingTermination_ = shareTask(wrapped(kill(target, style_), alive, this));
        if (pendingTermination_ && pendingTermination_->isCompleted()) {
            const SharedFuture<void> done = *pendingTermination_;
            pendingTermination_.reset();
            co_await done;
            co_return;
        }
    }
    const SharedFuture<void> pending = *pendingTermination_;
    co_await pending;
}

Task<WorkEnvironmentRunResult> WorkEnvironmentManager::run(QString executable, QStringList arguments, WorkEnvironmentRunOptions options)
{
    checkCancelled();
    const QString fileName = weFileNameOf(executable);
    EnvironmentMap environment = EnvironmentMap::system();
    environment.merge(overlay(true));
    auto process = std::make_unique<QProcess>();
    weConfigureProcess(*process, executable, arguments, style_, environment, root_.value_or(QString()));

    WorkEnvironmentRunResult result;
    QStringDecoder outDecoder(QStringDecoder::Utf8);
    QStringDecoder errDecoder(QStringDecoder::Utf8);
    Completer<void> ended;
    bool failedToStart = false;
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, [&] {
        const QString chunk = outDecoder.decode(process->readAllStandardOutput());
        result.standardOutput += chunk;
        if (options.logOutput)
            log(chunk);
    });
    QObject::connect(process.get(), &QProcess::readyReadStandardError, [&] {
        const QString chunk = errDecoder.decode(process->readAllStandardError());
        result.standardError += chunk;
        if (options.logOutput)
            log(chunk);
    });
    QObject::connect(process.get(), &QProcess::finished, [&] {
        if (!ended.isCompleted())
            ended.complete();
    });
    QObject::connect(process.get(), &QProcess::errorOccurred, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            failedToStart = true;
            if (!ended.isCompleted())
                ended.complete();
        }
    });
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        timedOut = true;
        spawnDetached(terminate(process.get()), "work environment installer time-out");
    });
    process->start();
    currentProcess_ = process.get();
    if (cancelRequested_)
        cancel();
    limit.start(options.timeoutMs);
    co_await ended.future();
    limit.stop();
    // The output that came with the end of the process.
    result.standardOutput += outDecoder.decode(process->readAllStandardOutput());
    result.standardError += errDecoder.decode(process->readAllStandardError());
    if (pendingTermination_) {
        const SharedFuture<void> pending = *pendingTermination_;
        try {
            co_await pending;
        } catch (...) {
        }
    }
    QObject::disconnect(process.get(), nullptr, nullptr, nullptr);
    if (currentProcess_ == process.get())
        currentProcess_ = nullptr;
    if (timedOut)
        throw WorkEnvironmentTimeoutError(fileName, options.timeoutMs);
    checkCancelled();
    if (failedToStart)
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot start {name}: {error}"), {{QStringLiteral("name"), fileName}, {QStringLiteral("error"), process->errorString()}}),
                    QStringLiteral("start"));
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    if (!options.allowFailure && !workEnvironmentExitAccepted(fileName, result.exitCode)) {
        QString tail = result.standardError.isEmpty() ? result.standardOutput : result.standardError;
        if (tail.size() > 1200)
            tail = tail.right(1200);
        throw Error(ErrorKind::generic, I(QStringLiteral("{name} exit code {code}: {output}"), {{QStringLiteral("name"), fileName}, {QStringLiteral("code"), result.exitCode}, {QStringLiteral("output"), tail}}),
                    QStringLiteral("exit_code"));
    }
    co_return result;
}

void WorkEnvironmentManager::step(const QString& label, double progressValue, const QStringList& active)
{
    checkCancelled();
    for (auto& [key, state] : componentStates_)
        if (state == WorkEnvironmentComponentState::active)
            state = WorkEnvironmentComponentState::ready;
    for (const QString& key : active)
        componentStates_[key] = WorkEnvironmentComponentState::active;
    status_ = label;
    progress_ = progressValue;
    log(label);
}

void WorkEnvironmentManager::cancel()
{
    if (!deploying_)
        return;
    cancelRequested_ = true;
    if (http_)
        http_->close();
    if (currentProcess_) {
        const std::weak_ptr<bool> alive = alive_;
        auto watch = [](Task<void> termination, std::weak_ptr<bool> alive, WorkEnvironmentManager* self) -> Task<void> {
            try {
                co_await std::move(termination);
            } catch (...) {
                if (!alive.expired())
                    self->log(I(QStringLiteral("Stopping the installer process failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}}));
            }
        };
        spawnDetached(watch(terminate(currentProcess_), alive, this), "work environment cancel");
    }
    status_ = I(QStringLiteral("Cancelling"));
    notify();
}

void WorkEnvironmentManager::beginDeploymentForTests()
{
    deploying_ = true;
    cancelRequested_ = false;
    http_ = std::make_unique<WorkEnvironmentHttpClient>();
    rankedCache_.clear();
}

void WorkEnvironmentManager::endDeploymentForTests()
{
    deploying_ = false;
    http_.reset();
}

// ---- sources

Task<QList<WorkEnvironmentSource>> WorkEnvironmentManager::rankedSources(WorkEnvironmentSourceKind kind)
{
    if (const auto cached = rankedCache_.find(kind); cached != rankedCache_.end())
        co_return cached->second;
    const QList<WorkEnvironmentSource> sources = catalogue_.sources[kind];
    const QList<SourceProbeResult> results = co_await probeWorkEnvironmentSources(*http_, sources, probeLimits_);
    checkCancelled();
    const QList<WorkEnvironmentSource> ranked = rankWorkEnvironmentSources(results);
    if (!ranked.isEmpty())
        log(I(QStringLiteral("{kind} source speeds: {results} → first {source}"),
              {{QStringLiteral("kind"), workEnvironmentSourceKindName(kind)}, {QStringLiteral("results"), workEnvironmentProbeSummary(results)},
               {QStringLiteral("source"), ranked.first().id}}));
    rankedCache_[kind] = ranked;
    co_return ranked;
}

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
        checkCancelled();
        // An installer past its limit would likely run as long again from the next source.
        if (weIsTimeout(failed) || weIsDeploymentCancelled(failed))
            std::rethrow_exception(failed);
        last = failed;
        log(I(QStringLiteral("{source} failed; trying the next source"), {{QStringLiteral("source"), source.id}}));
    }
    if (!last)
        throw Error(ErrorKind::generic, I(QStringLiteral("No download source is available: {name}"), {{QStringLiteral("name"), workEnvironmentSourceKindName(kind)}}), QStringLiteral("no_source"));
    std::rethrow_exception(last);
}

Task<QString> WorkEnvironmentManager::downloadPinned(PinnedArtifact artifact)
{
    const QList<SourceProbeResult> results = co_await probeWorkEnvironmentSources(*http_, artifact.sources, probeLimits_);
    checkCancelled();
    const QList<WorkEnvironmentSource> ranked = rankWorkEnvironmentSources(results);
    log(I(QStringLiteral("{name} source speeds: {results}"), {{QStringLiteral("name"), artifact.fileName}, {QStringLiteral("results"), workEnvironmentProbeSummary(results)}}));
    if (ranked.isEmpty())
        throw Error(ErrorKind::generic, I(QStringLiteral("No download source is available: {name}"), {{QStringLiteral("name"), artifact.fileName}}), QStringLiteral("no_source"));
    QString lastText;
    for (const WorkEnvironmentSource& source : ranked) {
        std::exception_ptr failed;
        const std::function<void()> check = [this] { checkCancelled(); };
        const QString folder = path(weList(QStringLiteral("downloads")));
        try {
            co_return co_await downloadWorkEnvironmentFile(*http_, source.url, folder, artifact.fileName, artifact.sha256, check, downloadLimits_);
        } catch (...) {
            failed = std::current_exception();
        }
        checkCancelled();
        if (weIsDeploymentCancelled(failed))
            std::rethrow_exception(failed);
        lastText = weFailureText(failed);
        log(I(QStringLiteral("{source} download failed; trying the next: {error}"), {{QStringLiteral("source"), source.id}, {QStringLiteral("error"), lastText}}));
    }
    throw Error(ErrorKind::generic, I(QStringLiteral("Every download source failed: {error}"), {{QStringLiteral("error"), lastText}}), QStringLiteral("download"));
}

// ---- deployment

Task<void> WorkEnvironmentManager::deploy()
{
    co_await initialize();
    if (!root_ || deploying_)
        co_return;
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
    deployment.rememberedEnabled = enabled_;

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
            log(I(QStringLiteral("Recording the deployment state failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}}));
        }
        log(I(QStringLiteral("Work environment deployed")));
    } else {
        const bool cancelled = cancelRequested_ || weIsDeploymentCancelled(failed);
        for (auto& [key, state] : componentStates_) {
            if (state != WorkEnvironmentComponentState::active)
                continue;
            state = cancelled ? WorkEnvironmentComponentState::pending : WorkEnvironmentComponentState::failed;
            if (!cancelled)
                failedKeys_.insert(key);
        }
        enabled_ = deployment.rememberedEnabled;
        error_ = cancelled ? weCancelledMessage() : weFailureText(failed);
        status_ = cancelled ? I(QStringLiteral("Cancelled")) : I(QStringLiteral("Deployment failed"));
        log(*error_);
        try {
            co_await saveState();
        } catch (...) {
            log(I(QStringLiteral("Recording the deployment state failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}}));
        }
    }
    currentProcess_ = nullptr;
    if (http_)
        http_->close();
    http_.reset();
    if (deployment.lock)
        deployment.lock->unlock();
    deploying_ = false;
    notify();
}

Task<void> WorkEnvironmentManager::deploySteps(Deployment& deployment)
{
    step(I(QStringLiteral("Preparing the work environment")), 0);
    if (!QDir().mkpath(*root_))
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot create the work environment folder: {path}"), {{QStringLiteral("path"), *root_}}), QStringLiteral("mkdir"));
    deployment.lock = std::make_unique<FileLock>(path(weList(QStringLiteral("install.lock"))));
    for (;;) {
        const FileLockResult locked = deployment.lock->tryLock();
        if (locked == FileLockResult::acquired)
            break;
        if (locked == FileLockResult::error)
            throw Error(ErrorKind::file, I(QStringLiteral("Cannot lock the deployment: {error}"), {{QStringLiteral("error"), deployment.lock->errorText()}}), QStringLiteral("lock"));
        checkCancelled();
        status_ = I(QStringLiteral("Waiting for another instance to finish deploying"));
        notify();
        co_await sleepFor(500);
    }
    checkCancelled();
    co_await saveState();
    QDir().mkpath(path(weList(QStringLiteral("scripts"))));
    co_await bootstrapMamba();
    co_await installTools();
    co_await installPythonPackages();
    co_await installNodePackages();
    co_await installLibreOffice();
    step(I(QStringLiteral("Verifying and recording the environment")), 0.96);
    co_await validate();
    checkCancelled();
    enabled_ = true;
    co_await refreshInventory(true);
    checkCancelled();
    if (error_)
        throw Error(ErrorKind::generic, *error_, QStringLiteral("inventory"));
}

Task<void> WorkEnvironmentManager::bootstrapMamba()
{
    step(I(QStringLiteral("Downloading the private environment installer")), 0.03);
    const QString mamba = path(weList(QStringLiteral("bin"), workEnvironmentExecutableName(QStringLiteral("micromamba"), style_)));
    if (QFileInfo(mamba).isFile()) {
        const WorkEnvironmentRunResult r = co_await run(mamba, weList(QStringLiteral("--version")), {.allowFailure = true});
        if (r.exitCode == 0)
            co_return;
    }
    if (catalogue_.micromamba.sha256.isEmpty())
        throw Error(ErrorKind::generic, I(QStringLiteral("No environment installer fits {platform}"), {{QStringLiteral("platform"), catalogue_.platform}}), QStringLiteral("no_installer"));
    const QString archivePath = co_await downloadPinned(catalogue_.micromamba);
    const QString entryName = style_ == PathStyle::windows ? QStringLiteral("Library/bin/micromamba.exe") : QStringLiteral("bin/micromamba");
    struct Unpacked {
        std::optional<QByteArray> bytes;
        std::exception_ptr error;
    };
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
        throw Error(ErrorKind::parse, I(QStringLiteral("The installer archive cannot be read: {error}"), {{QStringLiteral("error"), weFailureText(unpacked.error)}}),
                    QStringLiteral("archive"));
    if (!unpacked.bytes)
        throw Error(ErrorKind::parse, I(QStringLiteral("The installer archive lacks {name}"), {{QStringLiteral("name"), entryName}}), QStringLiteral("archive"));
    // Several megabytes and a sync: on a worker.
    std::function<void()> install = [mamba, bytes = std::move(*unpacked.bytes)] {
        const AtomicWriteResult written = writeFileAtomically(mamba, bytes, AtomicWriteOptions{.createParents = true});
        if (!written)
            throw Error(ErrorKind::file, written.error, QStringLiteral("write"));
    };
    co_await onWorker<void>(std::move(install));
    if (style_ != PathStyle::windows)
        QFile::setPermissions(mamba, QFile::permissions(mamba) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    co_await run(mamba, weList(QStringLiteral("--version")));
}

Task<void> WorkEnvironmentManager::installTools()
{
    step(I(QStringLiteral("Installing Python, Node and common commands")), 0.12, weToolKeys());
    const QString mamba = path(weList(QStringLiteral("bin"), workEnvironmentExecutableName(QStringLiteral("micromamba"), style_)));
    const QString prefix = path(weList(QStringLiteral("tools")));
    const bool exists = QFileInfo(path(weList(QStringLiteral("tools"), QStringLiteral("conda-meta"), QStringLiteral("history")))).isFile();
    QStringList packages = workEnvironmentCondaPackagesFor();
    if (exists) {
        const WorkEnvironmentRunResult listed = co_await run(
            mamba, weList(QStringLiteral("--no-rc"), QStringLiteral("list"), QStringLiteral("--prefix"), prefix, QStringLiteral("--json")), {.logOutput = false});
        const std::optional<Json> json = tryParseJson(listed.standardOutput.toUtf8());
        if (!json || !json->is_array())
            throw Error(ErrorKind::parse, I(QStringLiteral("The output of micromamba list is not a JSON array")), QStringLiteral("parse"));
        QSet<QString> names;
        for (const Json& entry : *json)
            if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
                names.insert(QString::fromStdString(entry["name"].get<std::string>()));
        packages.erase(std::remove_if(packages.begin(), packages.end(),
                                      [&](const QString& spec) { return names.contains(spec.section(QLatin1Char('='), 0, 0)); }),
                       packages.end());
    }
    if (!packages.isEmpty()) {
        const QString rootPrefix = mambaRootPrefix();
        const std::function<Task<void>(WorkEnvironmentSource)> install = [this, mamba, prefix, rootPrefix, exists, packages](WorkEnvironmentSource source) -> Task<void> {
            QStringList args = weList(QStringLiteral("--no-rc"), QStringLiteral("--root-prefix"), rootPrefix,
                                      exists ? QStringLiteral("install") : QStringLiteral("create"), QStringLiteral("--prefix"), prefix,
                                      QStringLiteral("--override-channels"), QStringLiteral("-c"), source.url, QStringLiteral("--yes"));
            args << packages;
            co_await run(mamba, args, {.timeoutMs = 2400000});
        };
        co_await withSources(WorkEnvironmentSourceKind::conda, install);
    }
    const QString jq = path(weList(QStringLiteral("bin"), workEnvironmentExecutableName(QStringLiteral("jq"), style_)));
    if (!QFileInfo(jq).isFile()) {
        QDir().mkpath(path(weList(QStringLiteral("bin"))));
        const QString gojq = tool(QStringLiteral("gojq"));
        if (!QFile::copy(gojq, jq))
            throw Error(ErrorKind::file, I(QStringLiteral("Cannot copy {path}"), {{QStringLiteral("path"), gojq}}), QStringLiteral("copy"));
    }
}

Task<void> WorkEnvironmentManager::installPythonPackages()
{
    step(I(QStringLiteral("Preparing Python document and data packages")), 0.45, weList(QStringLiteral("python"), QStringLiteral("pip"), QStringLiteral("uv")));
    const QString python = workEnvironmentVenvPython(*root_, style_);
    if (!QFileInfo(python).isFile())
        co_await run(tool(QStringLiteral("python")), weList(QStringLiteral("-m"), QStringLiteral("venv"), path(weList(QStringLiteral("python")))));
    const WorkEnvironmentRunResult listed =
        co_await run(python, weList(QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("list"), QStringLiteral("--format=json")), {.logOutput = false});
    const std::optional<Json> json = tryParseJson(listed.standardOutput.toUtf8());
    if (!json || !json->is_array())
        throw Error(ErrorKind::parse, I(QStringLiteral("The output of pip list is not a JSON array")), QStringLiteral("parse"));
    QStringList installed;
    for (const Json& entry : *json)
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
            installed << QString::fromStdString(entry["name"].get<std::string>());
    const QStringList missing = missingWorkEnvironmentPythonPackages(installed);
    if (missing.isEmpty())
        co_return;
    const QString uv = tool(QStringLiteral("uv"));
    const std::function<Task<void>(WorkEnvironmentSource)> install = [this, uv, python, missing](WorkEnvironmentSource source) -> Task<void> {
        QStringList args = weList(QStringLiteral("pip"), QStringLiteral("install"), QStringLiteral("--python"), python);
        if (!source.official)
            args << QStringLiteral("--index-url") << source.url;
        args << missing;
        co_await run(uv, args, {.timeoutMs = 1800000});
    };
    co_await withSources(WorkEnvironmentSourceKind::pypi, install);
}

Task<void> WorkEnvironmentManager::installNodePackages()
{
    step(I(QStringLiteral("Preparing Node document and image packages")), 0.62, weList(QStringLiteral("node"), QStringLiteral("npm"), QStringLiteral("npx")));
    const QString prefix = path(weList(QStringLiteral("npm")));
    QDir().mkpath(prefix);
    const QString packageFile = path(weList(QStringLiteral("npm"), QStringLiteral("package.json")));
    if (!QFileInfo::exists(packageFile)) {
        Json package = Json::object();
        package["name"] = "local-work-environment";
        package["version"] = "1.0.0";
        package["private"] = true;
        Task<void> writing = weWriteJsonOnWorker(packageFile, std::move(package));
        co_await std::move(writing);
    }
    QStringList missing;
    for (const QString& name : workEnvironmentNodePackages())
        if (!QFileInfo(path(weList(QStringLiteral("npm"), QStringLiteral("node_modules"), name, QStringLiteral("package.json")))).isFile())
            missing << name;
    if (missing.isEmpty())
        co_return;
    const QString npm = tool(QStringLiteral("npm"));
    const std::function<Task<void>(WorkEnvironmentSource)> install = [this, npm, prefix, missing](WorkEnvironmentSource source) -> Task<void> {
        QStringList args = weList(QStringLiteral("install"), QStringLiteral("--prefix"), prefix, QStringLiteral("--no-audit"), QStringLiteral("--no-fund"));
        if (!source.official)
            args << QStringLiteral("--registry") << source.url;
        args << missing;
        co_await run(npm, args, {.timeoutMs = 1800000});
    };
    co_await withSources(WorkEnvironmentSourceKind::npm, install);
}

Task<void> WorkEnvironmentManager::installLibreOffice()
{
    step(I(QStringLiteral("Preparing LibreOffice document conversion")), 0.78, weList(QStringLiteral("soffice")));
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
    QDir().mkpath(target);
    QDir().mkpath(path(weList(QStringLiteral("downloads"))));
    const QString temp = path(weList(QStringLiteral("downloads"), QStringLiteral("office-") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000)));
    QDir().mkpath(temp);
    std::exception_ptr failed;
    try {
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
        if (found.size() != 1)
            throw Error(ErrorKind::file, I(QStringLiteral("No single soffice.exe was found after LibreOffice's administrative unpack")), QStringLiteral("office"));
        if (!weLibreOfficeUsable(found.first()))
            throw Error(ErrorKind::file, I(QStringLiteral("LibreOffice's unpack is incomplete: soffice.bin is missing")), QStringLiteral("office"));
        QDir programDir = QFileInfo(found.first()).dir();
        programDir.cdUp();
        const QString unpacked = programDir.absolutePath();
        const QString backup = target + QStringLiteral(".previous.") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
        if (!QDir().rename(target, backup))
            throw Error(ErrorKind::file, I(QStringLiteral("Cannot move the old LibreOffice away: {path}"), {{QStringLiteral("path"), target}}), QStringLiteral("rename"));
        if (!QDir().rename(unpacked, target)) {
            QDir().rename(backup, target);
            throw Error(ErrorKind::file, I(QStringLiteral("Cannot put LibreOffice in place: {path}"), {{QStringLiteral("path"), target}}), QStringLiteral("rename"));
        }
        QDir(backup).removeRecursively();
    } catch (...) {
        failed = std::current_exception();
    }
    if (QFileInfo::exists(temp))
        QDir(temp).removeRecursively();
    if (failed)
        std::rethrow_exception(failed);
    if (!weLibreOfficeUsable(executable))
        throw Error(ErrorKind::file, I(QStringLiteral("LibreOffice is not usable after installing: {path}"), {{QStringLiteral("path"), executable}}), QStringLiteral("office"));
}

Task<void> WorkEnvironmentManager::validate()
{
    const WorkEnvironmentRunOptions quiet{.logOutput = false};
    co_await run(workEnvironmentVenvPython(*root_, style_),
                 weList(QStringLiteral("-c"), QStringLiteral("import docx, openpyxl, pandas, PIL, defusedxml, lxml, pypdf, pdfplumber, reportlab, "
                                                             "pdf2image, markitdown; print(\"Python dependencies OK\")")),
                 quiet);
    const QString list = QString::fromUtf8(toJsonBytes(Json::parse(R"(["docx","pptxgenjs","react-icons","react","react-dom","sharp"])")));
    co_await run(tool(QStringLiteral("node")),
                 weList(QStringLiteral("-e"), QStringLiteral("for (const n of ") + list + QStringLiteral(") require(n); console.log(\"Node dependencies OK\")")),
                 quiet);
    for (const auto& [name, arg] : weValidationChecks())
        co_await run(tool(name), weList(arg), quiet);
    const std::optional<QString> archiver = findArchiveTool();
    if (!archiver)
        throw Error(ErrorKind::file, I(QStringLiteral("The work environment lacks 7zip")), QStringLiteral("missing_command"));
    co_await run(*archiver, weList(QStringLiteral("i")), quiet);
}

} // namespace tallisk
