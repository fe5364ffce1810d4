/*
 * Keeps the state of one account's work environment and hands it to the rest of the program.
 * useAccount picks the folder and drops the former account's state; initialize then loads
 * state.json and the recorded inventory through one shared task, and a background refresh brings
 * the commands up to date. From this state come environment variables, a shell prelude, a
 * PowerShell path and a text for the model, which need a root and an enabled environment, except
 * that an installation may ask for the variables earlier. Listeners hear of changes through
 * notify, and messages are stored untranslated so that they can be worded when shown.
 */
#include "services/work_environment/work_environment_manager.h"

#include "platform/app_data_layout.h"
#include "platform/standard_folders.h"
#include "query_engine/attachment_texts.h"
#include "services/work_environment/work_environment_parts.h"
#include "utils/async/abort_signal.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/async/ordered_saves.h"
#include "utils/async/shared_task.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"
#include "utils/open_url.h"
#include "utils/shell/shell_exec.h"
#include "utils/shell/system_programs.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#ifdef Q_OS_WIN
// Unity batches put the files after this one in the same unit: no min and max macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#endif

namespace tallisk {

using namespace work_environment_parts;

namespace {

// Looked up when set: a status and an error are shown as they are.
ShownText weNotDeployed() { return weText(QStringLiteral("Not deployed")); }

// 7-Zip may be present under either name, so its component stands for both, 7z first; another key
// stands only for itself.
QStringList weKeysFor(const QString& key)
{
    return key == QLatin1String("7z") ? QStringList{QStringLiteral("7z"), QStringLiteral("7zz")} : QStringList{key};
}

// Throws for a file that cannot be read and for content that is not an object, so callers may use
// contains on the result without a type check.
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

// A failure leaves as an exception, which is how a caller that waits for the write on a worker
// gets to know of it.
void weWriteJson(const QString& path, const Json& value)
{
    const AtomicWriteResult written = writeFileAtomically(path, toJsonBytesPretty(value, 2), AtomicWriteOptions{.createParents = true});
    if (!written)
        throw Error(ErrorKind::file, written.error, QStringLiteral("write"));
}

// Judged where the links lead, against the folder itself.
bool weIsFileInside(const QString& root, const QString& path)
{
    // A canonical path is empty when nothing exists there, so a missing root refuses each path.
    const QString base = QFileInfo(root).canonicalFilePath();
    const QFileInfo info(path);
    const QString target = info.canonicalFilePath();
    // The slash after the base keeps out a neighbour with a longer name: for the base /a/env, the
    // file /a/env2/x does not start with /a/env/.
    return !base.isEmpty() && info.isFile() && target.startsWith(base + QLatin1Char('/'));
}

} // namespace

namespace work_environment_parts {

ShownText weDeployed() { return weText(QStringLiteral("Deployed")); }

// Keeps the source sentence and its arguments apart, so the same message can be stored, shown in
// English or translated later.
ShownText weText(const QString& source, const I18nArgs& args)
{
    ShownText text{source, {}};
    for (auto it = args.begin(); it != args.end(); ++it)
        text.args.push_back(ShownTextArg{it.key(), it.value().toString()});
    return text;
}

// The text goes in as an argument and not as the source, so braces that happen to be in it are not
// part of the pattern.
ShownText weLiteral(const QString& text)
{
    return ShownText{QStringLiteral("{text}"), {ShownTextArg{QStringLiteral("text"), text}}};
}

// A ShownError hands over its own text, which can still be translated. Other exceptions, and a
// null pointer, fall through to exceptionText and become a literal.
ShownText weFailureShown(std::exception_ptr e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const ShownError& shown) {
        return shown.text();
    } catch (...) {
    }
    return weLiteral(exceptionText(std::move(e)));
}

// Has to stay in step with weShownFromJson. "Cannot read {path}" with the path /x becomes that
// source plus one entry in args with name "path", value "/x" and the text flag.
Json weShownJson(const ShownText& text)
{
    Json args = Json::array();
    for (const ShownTextArg& a : text.args)
        args.push_back(Json{{"name", a.name.toStdString()}, {"value", a.value.toStdString()}, {"text", a.isText}});
    return Json{{"source", text.source.toStdString()}, {"args", args}};
}

// One part of the wrong shape rejects the whole message, and load then falls back on the plain
// "error" field. A missing text flag is accepted and counts as false.
std::optional<ShownText> weShownFromJson(const Json& value)
{
    if (!value.is_object() || !value.contains("source") || !value["source"].is_string() || !value.contains("args") || !value["args"].is_array())
        return std::nullopt;
    ShownText text{QString::fromStdString(value["source"].get<std::string>()), {}};
    for (const Json& a : value["args"]) {
        if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || !a.contains("value") || !a["value"].is_string())
            return std::nullopt;
        const bool isText = a.contains("text") && a["text"].is_boolean() && a["text"].get<bool>();
        text.args.push_back(ShownTextArg{QString::fromStdString(a["name"].get<std::string>()), QString::fromStdString(a["value"].get<std::string>()), isText});
    }
    return text;
}

// The same write on a worker: its fsync can hold a busy disk for long.
Task<void> weWriteJsonOnWorker(QString path, Json value)
{
    // Path and value are moved into the function, so it owns what it writes for as long as the
    // worker runs.
    std::function<void()> write = [path = std::move(path), value = std::move(value)] { weWriteJson(path, value); };
    co_await onWorker<void>(std::move(write));
}

// soffice starts soffice.bin from its own folder, so an installation with only the first of the
// two is not counted as usable.
bool weLibreOfficeUsable(const QString& soffice)
{
    return QFileInfo(soffice).isFile() && QFileInfo(QFileInfo(soffice).dir().filePath(QStringLiteral("soffice.bin"))).isFile();
}

QString weFailureText(std::exception_ptr e)
{
    return weFailureShown(std::move(e)).translated();
}

void weConfigureProcess(QProcess& process, const QString& executable, const QStringList& arguments, PathStyle style,
                      const EnvironmentMap& environment, const QString& workingFolder)
{
    // Taken from the system's variables and not from the environment passed in, so what a caller
    // sets there does not choose the command interpreter.
    const QString comSpec = EnvironmentMap::system().value(QStringLiteral("ComSpec")).value_or(windowsSystemProgram(QStringLiteral("cmd.exe")));
    const WorkEnvironmentLaunch launch = workEnvironmentLaunch(executable, arguments, style, comSpec);
    process.setProgram(launch.program);
    process.setArguments(launch.arguments);
#ifdef Q_OS_WIN
    // Native arguments reach the Windows command line as they are, without the quoting QProcess
    // gives to ordinary ones.
    if (launch.nativeArguments)
        process.setNativeArguments(*launch.nativeArguments);
#endif
    process.setProcessEnvironment(environment.toProcessEnvironment());
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    // A tool that asks a question reads the end of its input at once instead of waiting for an
    // answer nobody can give.
    process.setStandardInputFile(QProcess::nullDevice());
    // The runner waits for helpers that still write after the script exits.
    startInOwnProcessGroup(process, false, ProcessTreeHelpers::outliveTheHead);
}

} // namespace work_environment_parts

// The code 3010 passes only for msiexec. The name is compared whole and without regard to case:
// MSIEXEC.EXE with 3010 is accepted, setup.exe with 3010 is not, and neither is msiexec.exe with a
// folder in front.
bool workEnvironmentExitAccepted(const QString& fileName, int exitCode)
{
    return exitCode == 0 || (exitCode == 3010 && fileName.compare(QLatin1String("msiexec.exe"), Qt::CaseInsensitive) == 0);
}

WorkEnvironmentTimeoutError::WorkEnvironmentTimeoutError(const QString& fileName, int limitMs)
    : Error(ErrorKind::timeout, I(QStringLiteral("Command timed out: {name}"), {{QStringLiteral("name"), fileName}}), QStringLiteral("timeout")), limitMs_(limitMs)
{
}

// The order is the one components() returns. A key needs a probe of the same name in the
// inventory, or its component stays missing after a refresh; 7zz has no entry because 7z covers
// it.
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

// Does not read state.json; until initialize has run, the environment counts as not deployed and
// not enabled.
WorkEnvironmentManager::WorkEnvironmentManager(std::optional<QString> root)
    : style_(hostPathStyle()), root_(std::move(root)), status_(weNotDeployed()),
      catalogue_(WorkEnvironmentCatalogue::fromSettings(WorkEnvironmentSourceSettings::fromBuild(), workEnvironmentHostPlatform())),
      alive_(std::make_shared<bool>(true)), stateSaves_(std::make_shared<OrderedSaves>())
{
}

// Does not wait for work still running. A timer or refresh that holds a weak copy of alive_ finds
// it expired and stops before it touches the manager.
WorkEnvironmentManager::~WorkEnvironmentManager()
{
    *alive_ = false;
}

// Made on first use and never deleted, so the functions registered here can hold the bare pointer
// to the end of the program. It has no root until useAccount gives it one.
WorkEnvironmentManager& WorkEnvironmentManager::instance()
{
    static WorkEnvironmentManager* manager = [] {
        auto* m = new WorkEnvironmentManager(std::nullopt);
        // The refresh handed over is unforced, so frequent requests start at most one pass a
        // minute.
        setWorkEnvironmentOverlaySource([m] { return m->overlay(); },
                                        [m] { spawnDetached(m->refreshInventory(), "work environment inventory"); });
        setWorkEnvironmentTextSource([m] { return m->attachmentText(); });
        return m;
    }();
    return *manager;
}

QString WorkEnvironmentManager::accountRoot(const QString& userId)
{
    return QDir::toNativeSeparators(QDir(AppDataLayout::root()).filePath(AppDataLayout::userDirName(userId) + QStringLiteral("/work_environment")));
}

QString WorkEnvironmentManager::sharedRoot()
{
    return QDir::toNativeSeparators(QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("qv_bin/work_environment")));
}

namespace {

// Moves the shared work environment into the account's folder; a link at the old place keeps
// the paths its installers wrote into scripts and configuration working. The other accounts'
// PATH never names either, and the other-account check follows the link to its owner.
bool takeSharedWorkEnvironment(const QString& shared, const QString& own)
{
    // A link at the old place means the move was made before, and an existing folder of the
    // account is not overwritten; both answer false.
    const QFileInfo old(shared);
    if (old.isSymLink() || !old.isDir() || QFileInfo::exists(own))
        return false;
    // The parent folder is made first because a rename does not create it. When the rename fails,
    // the environment stays whole at its old place.
    if (!makeOwnerOnlyFolders(QFileInfo(own).absolutePath()) || !QDir().rename(shared, own))
        return false;
    // The move itself has succeeded by now, so a link that cannot be made is only logged and the
    // answer stays true.
    if (!QFile::link(own, shared))
        qWarning("work environment: no link left at its former place");
    return true;
}

} // namespace

void WorkEnvironmentManager::useAccount(const QString& userId, const QString& legacyOwner)
{
    // An id that is not valid is treated like nobody being signed in, which leaves the manager
    // without a root.
    const std::optional<QString> account = AppDataLayout::isValidUserId(userId) ? std::optional<QString>(userId) : std::nullopt;
    // Choosing the same account again keeps its loaded state. The second test lets the switch go
    // on when root and account disagree, as for a manager made with a root but no account.
    if (account == account_ && root_.has_value() == account.has_value())
        return;
    // Cancelled while root_ still names the folder the deployment works in.
    if (deploying_)
        cancel();
    std::optional<QString> root;
    if (account) {
        // For the legacy owner this stays the account's own folder after a move, or when that
        // folder was there already; only a real shared folder that could not be moved is used in
        // place. Another account gets its own folder, which may not exist yet.
        root = accountRoot(*account);
        // A move that cannot be made leaves the old folder its owner's, where it is.
        if (*account == legacyOwner && !takeSharedWorkEnvironment(sharedRoot(), *root) && QFileInfo(sharedRoot()).isDir() &&
            !QFileInfo(sharedRoot()).isSymLink() && !QFileInfo::exists(*root))
            root = sharedRoot();
    }
    // Also drops the finished load, so initialize below reads again; root_ has to be set before
    // that call.
    forgetState();
    // Dropped so that the new account does not join a refresh begun for the old folder, which
    // finds root_ changed at its next check and ends.
    refreshInFlight_.reset();
    componentStates_.clear();
    account_ = account;
    root_ = root;
    spawnDetached(awaitShared(initialize()), "work environment of the account");
}

// Callers share one load, finished or not, until forgetState drops it. A file that cannot be read
// shows in error_ and status_, not as a failure of the future.
SharedFuture<void> WorkEnvironmentManager::initialize()
{
    if (!initialization_)
        initialization_ = shareTask(load());
    return *initialization_;
}

// Without a root the names are joined to an empty string, so callers check root_ first.
QString WorkEnvironmentManager::path(const QStringList& names) const
{
    return workEnvironmentJoin(root_.value_or(QString()), names, style_);
}

Task<void> WorkEnvironmentManager::load()
{
    try {
        // Nobody signed in: no work environment.
        if (!root_)
            co_return;
        const QString statePath = path(weList(QStringLiteral("state.json")));
        // A missing file is the normal state before the first save and leaves prompted_ and
        // enabled_ false.
        if (QFileInfo::exists(statePath)) {
            const Json state = weReadJsonFile(statePath);
            // A missing "error" counts as null. The check comes before the members are set, so a
            // file that fails it cannot switch the environment on.
            const Json error = state.contains("error") ? state["error"] : Json();
            if (!error.is_string() && !error.is_null())
                throw Error(ErrorKind::parse, I(QStringLiteral("The \"error\" of state.json is neither text nor null")), QStringLiteral("parse"));
            // Only a JSON true counts; a missing value or one of another type reads as false, here
            // and for enabled_.
            prompted_ = state.contains("prompted") && state["prompted"].is_boolean() && state["prompted"].get<bool>();
            enabled_ = state.contains("enabled") && state["enabled"].is_boolean() && state["enabled"].get<bool>();
            // An older version kept the sentence already worded; it reads as it was stored.
            const std::optional<ShownText> errorText = state.contains("errorText") ? weShownFromJson(state["errorText"]) : std::nullopt;
            error_ = errorText ? errorText : error.is_string() ? std::optional<ShownText>(weLiteral(QString::fromStdString(error.get<std::string>()))) : std::nullopt;
        }
        if (enabled_) {
            status_ = weDeployed();
            // The recorded commands can be used at once, before a probe has run; the refresh
            // started below replaces them when it succeeds.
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
                // Versions are only text to show, so they are taken without the path check. One
                // may remain for a command refused above, which is why lookups go by key in each
                // map.
                if (inventory.contains("versions") && inventory["versions"].is_object())
                    for (const auto& [key, value] : inventory["versions"].items())
                        if (value.is_string())
                            versions_.append(std::make_pair(QString::fromStdString(key), QString::fromStdString(value.get<std::string>())));
            }
            // Detached, so the load is complete once the files are read. It is forced because the
            // start time of the last refresh survives a change of account, and another account's
            // refresh could otherwise hold this one back.
            spawnDetached(refreshInventory(true), "work environment inventory");
        }
    } catch (...) {
        error_ = weText(QStringLiteral("Reading the work environment failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}});
        status_ = weText(QStringLiteral("Read failed"));
    }
    notify();
    co_return;
}

Task<void> WorkEnvironmentManager::markPrompted()
{
    // The load has to be over first, or it would overwrite prompted_ with the stored value.
    co_await initialize();
    if (prompted_ || !root_)
        co_return;
    // Set before the save, so a second call made during the write returns without writing again.
    prompted_ = true;
    co_await saveState();
}

void WorkEnvironmentManager::acknowledgeCompletion(bool notifyListeners)
{
    // With no completion to forget nothing changes, so the listeners are not called.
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
    // The folder may not exist before a first deployment, so it is made before it is shown.
    if (!makeOwnerOnlyFolders(*root_))
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot create the folder: {path}"), {{QStringLiteral("path"), *root_}}), QStringLiteral("mkdir"));
#ifdef Q_OS_WIN
    const bool opened = QProcess::startDetached(windowsFolderProgram(QStringLiteral("explorer.exe")), {QDir::toNativeSeparators(*root_)});
#else
    // The desktop's own hand-off, not a program looked up by name on the search path.
    const bool opened = openUrlWithDesktopHandler(QUrl::fromLocalFile(*root_));
#endif
    if (!opened)
        throw Error(ErrorKind::generic, I(QStringLiteral("Cannot open the folder: {path}"), {{QStringLiteral("path"), *root_}}), QStringLiteral("open"));
}

// Clears what load fills in and makes the next initialize read again. The root, the account, the
// log, the listeners and the time of the last refresh stay.
void WorkEnvironmentManager::forgetState()
{
    initialization_.reset();
    prompted_ = false;
    enabled_ = false;
    error_.reset();
    status_ = weNotDeployed();
    commands_.clear();
    versions_.clear();
}

// Only the shared instance loses its folder and account; a manager that a test made with its own
// root keeps it and can load from it again.
void WorkEnvironmentManager::resetForTests()
{
    forgetState();
    if (this == &instance()) {
        root_.reset();
        account_.reset();
    }
}

// Both are needed: a catalogue that names a source for micromamba but no checksum for it does not
// allow a deployment.
bool WorkEnvironmentManager::canDeploy() const
{
    return !catalogue_.micromamba.sha256.isEmpty() && !catalogue_.micromamba.sources.isEmpty();
}

QString WorkEnvironmentManager::mambaRootPrefix() const
{
    if (!root_)
        return {};
    QStringList candidates = workEnvironmentMambaCandidates(EnvironmentMap::system(), style_);
#ifdef Q_OS_WIN
    // A profile named in other letters still has an ASCII short name of its own.
    if (!candidates.isEmpty() && !candidates.front().isEmpty()) {
        const std::wstring longName = QDir::toNativeSeparators(candidates.front()).toStdWString();
        std::wstring shortName(MAX_PATH, L'\0');
        // On success the call returns the length without the closing null, and for a buffer that
        // is too small the size it would need. Only a value above 0 and below the buffer's size
        // therefore means a usable name.
        const DWORD n = GetShortPathNameW(longName.c_str(), shortName.data(), DWORD(shortName.size()));
        if (n > 0 && n < shortName.size())
            candidates << QString::fromWCharArray(shortName.data(), int(n));
    }
#endif
    return workEnvironmentMambaRoot(*root_, candidates, style_);
}

EnvironmentMap WorkEnvironmentManager::overlay(bool installing) const
{
    static const EnvironmentMap empty;
    // An installation needs these variables before enabled_ is set, which is what the flag is for;
    // without a root the result is empty all the same.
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

// Gives no path while the environment is not enabled or when pwsh is not among the recorded
// commands, so callers have to be ready for an empty result.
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
    // The current error goes in too, so the model is told when commands need repair.
    return workEnvironmentAttachmentText({*root_, mambaRootPrefix(), commands_, versions_, error()}, style_);
}

Task<void> WorkEnvironmentManager::saveState()
{
    if (!root_)
        co_return;
    // The members are copied into the JSON before the wait, so the file holds the state at the
    // time of the call even if they change meanwhile.
    Json state = Json::object();
    state["prompted"] = prompted_;
    state["enabled"] = enabled_;
    state["revision"] = 1;
    // "error" keeps the English sentence for older versions; "errorText" is worded where it is shown.
    state["error"] = error_ ? Json(error_->english().toStdString()) : Json();
    state["errorText"] = error_ ? weShownJson(*error_) : Json();
    const QString file = path(weList(QStringLiteral("state.json")));
    std::function<void()> write = [file, state = std::move(state)] { weWriteJson(file, state); };
    Task<void> saving = stateSaves_->save(file, std::move(write));
    co_await std::move(saving);
}

// Ids count up and are not handed out again, so a late removal with an old id cannot take out a
// newer listener.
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
    // Goes through a copy but asks the live list before each call: if the first listener removes
    // the second, the second is still in the copy but is not called. One added meanwhile waits for
    // the next round.
    for (const auto& [id, listener] : listeners)
        if (std::any_of(listeners_.begin(), listeners_.end(), [id = id](const auto& entry) { return entry.first == id; }))
            listener();
}

void WorkEnvironmentManager::notifyThrottled()
{
    // The first call starts the 120 ms wait and later ones within it are covered by the same
    // round, so ten log lines in 50 ms wake the listeners once.
    if (notificationScheduled_)
        return;
    notificationScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(120, [this, alive] {
        if (alive.expired())
            return;
        // Cleared before the listeners run, so a listener that writes to the log can schedule
        // another round.
        notificationScheduled_ = false;
        notify();
    });
}

void WorkEnvironmentManager::log(const QString& text)
{
    bool appended = false;
    // Each line is stored on its own. Space at its end goes and indentation stays, and a text of
    // nothing but blank lines adds no entry and wakes nobody.
    for (QString piece : text.split(QLatin1Char('\n'))) {
        while (!piece.isEmpty() && piece.back().isSpace())
            piece.chop(1);
        if (piece.trimmed().isEmpty())
            continue;
        // Limits one entry to 2000 UTF-16 units; the rest of the line is dropped, not carried
        // over.
        if (piece.size() > 2000)
            piece = piece.left(2000);
        log_.append(piece);
        appended = true;
    }
    if (!appended)
        return;
    // Keeps the newest 150 entries: with 148 there and 5 added, the oldest 3 go.
    if (log_.size() > 150)
        log_.erase(log_.begin(), log_.begin() + (log_.size() - 150));
    notifyThrottled();
}

WorkEnvironmentComponentState WorkEnvironmentManager::componentState(const QString& key) const
{
    // While a deployment runs its own progress counts and not the inventory, and a key it has not
    // reached yet is pending.
    if (deploying_) {
        const auto it = componentStates_.find(key);
        return it == componentStates_.end() ? WorkEnvironmentComponentState::pending : it->second;
    }
    for (const QString& k : weKeysFor(key)) {
        // Failure is asked before presence, so a command whose deployment failed shows as failed
        // even if an earlier copy is still listed. Each name is settled before the next: 7z
        // present and 7zz failed gives ready.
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
        // The first name with a version that is not empty wins, so the 7z component shows the
        // version of 7zz when only that one answered. A tool that printed nothing leaves the
        // version unset.
        for (const QString& k : weKeysFor(spec.key))
            if (const QString* v = workEnvironmentLookup(versions_, k); v && !v->isEmpty()) {
                c.version = *v;
                break;
            }
        out.append(c);
    }
    return out;
}

} // namespace tallisk
