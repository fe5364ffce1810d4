/*
 * Keeps language servers per workspace root and feeds them the documents being edited. A
 * process-wide table maps each root to a record holding its manager, its start status and the
 * configurations it was started with; the free functions look managers up there. Within a manager,
 * a file's extension picks the server, which is started when a file or request first needs it, and
 * openDocuments_ and versions_ track what that server has been told. An edit passes through
 * notifyLspFileEdited, changeFile or openFile, then saveFile. Nothing here locks, so the calls
 * must stay on one thread, and state may change at every co_await.
 */
#include "services/lsp/lsp_server_manager.h"

#include "services/cleanup_registry.h"
#include "services/lsp/lsp_diagnostics.h"
#include "services/lsp/lsp_log.h"
#include "utils/async/completer.h"
#include "utils/failures.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <algorithm>

namespace tallisk {

namespace {
// Shared between the table and the coroutines working on it, so a record dropped from the table
// stays valid until its start or shutdown has ended.
struct ManagerRecord {
    std::shared_ptr<LspServerManager> manager;
    LspInitStatus status = LspInitStatus::pending;
    SharedFuture<void> initialized;
    LspServerConfigs configs; // what it was started with
};

QHash<QString, std::shared_ptr<ManagerRecord>>& managerRecords()
{
    static QHash<QString, std::shared_ptr<ManagerRecord>> states;
    return states;
}

QString managerErrorText(const std::exception_ptr& e)
{
    return failureText(e);
}

// Takes the record by value to keep the manager alive while suspended. The status is set before
// done completes, so whoever waited reads the outcome and not pending.
Task<void> runInitialization(std::shared_ptr<ManagerRecord> record, LspServerConfigs configs, QString rootPath,
                             Completer<void> done)
{
    std::exception_ptr failure;
    try {
        co_await record->manager->initialize(std::move(configs), rootPath);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        record->status = LspInitStatus::failed;
        auto& states = managerRecords();
        // The root may have been dropped and initialized anew during the wait; only this run's own
        // record is removed, not its successor.
        if (states.value(rootPath) == record)
            states.remove(rootPath);
        lspDebugLog(QStringLiteral("[lsp] failed to initialize LSP server manager: ") + managerErrorText(failure));
    } else {
        record->status = LspInitStatus::success;
        lspDebugLog(QStringLiteral("[LSP MANAGER] initialized successfully"));
        // Must follow initialize: the handlers are attached to the servers getAllServers lists,
        // and before that the list is empty.
        registerLSPNotificationHandlers(*record->manager, rootPath);
    }
    // Reached after success and failure alike, as the exception was caught above; otherwise
    // waitForInitialization would hang.
    done.complete();
}

// Swallows the failure after logging it, so shutdownLspServerManager goes on to the next record
// and a detached call has nothing to report.
Task<void> shutDown(std::shared_ptr<ManagerRecord> record)
{
    std::exception_ptr failure;
    try {
        co_await record->manager->shutdown();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        lspDebugLog(QStringLiteral("[lsp] shutdown failed: ") + managerErrorText(failure));
}

// The change goes out before the save, so the server has the new text when it hears of the save.
// If the change fails, the save is skipped.
Task<void> afterEdit(std::shared_ptr<LspServerManager> manager, QString path, QString text)
{
    std::exception_ptr failure;
    try {
        co_await manager->changeFile(path, std::move(text));
        co_await manager->saveFile(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        lspDebugLog(QStringLiteral("[lsp] post-write notify failed for ") + path + QStringLiteral(": ") + managerErrorText(failure));
}
} // namespace

bool fitsLspDocument(QStringView text)
{
    // UTF-8 takes at least a byte per UTF-16 unit and at most three.
    if (text.size() > kLspMaxDocumentBytes)
        return false;
    // Only a text with more units than a third of the limit, yet no more than the limit, is
    // counted character by character.
    if (text.size() * 3 <= kLspMaxDocumentBytes)
        return true;
    // Counts UTF-8 bytes without converting: "a" adds 1, "é" 2 and "€" 3. Each half of a surrogate
    // pair adds 2, which makes the 4 bytes its character takes.
    qint64 bytes = 0;
    for (const QChar c : text)
        bytes += c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 || c.isSurrogate() ? 2 : 3;
    return bytes <= kLspMaxDocumentBytes;
}

LspServerManager::LspServerManager() = default;
LspServerManager::~LspServerManager() = default;

// Returns the extension with its dot, in lower case to match the keys of extensionMap_:
// "src/Main.CPP" gives ".cpp". In "/a.b/Makefile" the last dot is at 2, before the last separator
// at 4, so it belongs to a directory and the result is empty.
QString LspServerManager::extensionOf(const QString& path)
{
    const qsizetype dot = path.lastIndexOf(u'.');
    const qsizetype sep = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    if (dot < 0 || dot < sep)
        return {};
    return path.mid(dot).toLower();
}

// The URI is also the key of openDocuments_ and versions_, so the path is made absolute and
// cleaned first: "src/../a.cpp" and "a.cpp" must name one document. A relative path is resolved
// against the process's current directory.
QString LspServerManager::documentUri(const QString& path)
{
    return QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(path).absoluteFilePath())).toString();
}

Task<void> LspServerManager::initialize(LspServerConfigs configs, QString rootPath)
{
    rootPath_ = rootPath;
    for (auto& [name, config] : configs) {
        // Each server has its own try: a configuration that is refused is logged and left out, and
        // the rest are still set up.
        try {
            if (config.command.isEmpty())
                throw StateError(QStringLiteral("Server ") + name + QStringLiteral(" missing required 'command' field"));
            if (config.extensionToLanguage.isEmpty())
                throw StateError(QStringLiteral("Server ") + name +
                                 QStringLiteral(" missing required 'extensionToLanguage' field"));
            for (const auto& [ext, language] : config.extensionToLanguage)
                extensionMap_[ext.toLower()].append(name);
            auto instance = std::make_unique<LspServerInstance>(name, config, rootPath);
            // Answers with one null per item asked for, since the protocol matches answers to
            // items by position: three items give [null, null, null].
            instance->client().onRequest(QStringLiteral("workspace/configuration"), [](Json params) -> Task<Json> {
                Json answer = Json::array();
                if (params.contains("items") && params["items"].is_array())
                    for (size_t i = 0; i < params["items"].size(); ++i)
                        answer.push_back(Json());
                co_return answer;
            });
            servers_.emplace_back(name, std::move(instance));
        } catch (...) {
            lspDebugLog(QStringLiteral("[lsp] failed to initialize server ") + name + QStringLiteral(": ") +
                        managerErrorText(std::current_exception()));
        }
    }
    lspDebugLog(QStringLiteral("[LSP SERVER MANAGER] initialized with %1 server(s)").arg(servers_.size()));
    co_return;
}

// When several servers claim an extension, the one configured first is asked. The pointer is
// borrowed from servers_ and dies when shutdown clears it.
LspServerInstance* LspServerManager::getServerForFile(const QString& path) const
{
    // Coroutines may still hold a manager that has been given up; finding no server here, they
    // cannot start one again.
    if (retired_)
        return nullptr;
    const QStringList names = extensionMap_.value(extensionOf(path));
    if (names.isEmpty())
        return nullptr;
    for (const auto& [name, instance] : servers_)
        if (name == names.first())
            return instance.get();
    return nullptr;
}

// A null result means that no server handles the file; a failed start is logged and thrown on to
// the caller.
Task<LspServerInstance*> LspServerManager::ensureServerStarted(QString path)
{
    LspServerInstance* server = getServerForFile(path);
    if (!server)
        co_return nullptr;
    // starting is included because start() then joins the start in flight, so the caller resumes
    // only once that has ended.
    if (server->state() == LspServerState::stopped || server->state() == LspServerState::error ||
        server->state() == LspServerState::starting) {
        std::exception_ptr failure;
        try {
            co_await server->start();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            lspDebugLog(QStringLiteral("[lsp] failed to start server for file ") + path + QStringLiteral(": ") +
                        managerErrorText(failure));
            std::rethrow_exception(failure);
        }
    }
    co_return server;
}

Task<void> LspServerManager::openFile(QString path, QString text)
{
    // Checked before ensureServerStarted, so an oversized file does not launch a server.
    if (!fitsLspDocument(text)) {
        lspDebugLog(QStringLiteral("[lsp] File too large to send, skipping didOpen for ") + path);
        co_return;
    }
    LspServerInstance* server = co_await ensureServerStarted(path);
    if (!server)
        co_return;
    const QString uri = documentUri(path);
    if (openDocuments_.value(uri) == server->name() && openDocuments_.contains(uri)) {
        lspDebugLog(QStringLiteral("[lsp] File already open, skipping didOpen for ") + path);
        co_return;
    }
    const QString language = server->config().languageFor(extensionOf(path)).value_or(QStringLiteral("plaintext"));
    // Marked open before the send suspends: an edit that comes meanwhile follows as a change.
    versions_.insert(uri, 1);
    openDocuments_.insert(uri, server->name());
    Json params = Json{{"textDocument", Json{{"uri", uri}, {"languageId", language}, {"version", 1}, {"text", text}}}};
    std::exception_ptr failure;
    try {
        co_await server->sendNotification(QStringLiteral("textDocument/didOpen"), std::move(params));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Takes the mark back so that a later call sends didOpen again. The entry is compared
        // first, because a changeFile during the send may have removed it.
        if (openDocuments_.value(uri) == server->name()) {
            openDocuments_.remove(uri);
            versions_.remove(uri);
        }
        std::rethrow_exception(failure);
    }
    lspDebugLog(QStringLiteral("[lsp] Sent didOpen for ") + path + QStringLiteral(" (languageId: ") + language + u')');
}

// Sends the whole new text if the running server has the document open, and otherwise leaves the
// file to openFile, which starts the server if need be.
Task<void> LspServerManager::changeFile(QString path, QString text)
{
    LspServerInstance* server = getServerForFile(path);
    const QString uri = documentUri(path);
    // An edit while the server starts waits for it: sent now it would be turned away, and the
    // server would keep the text it was opened with.
    if (server && server->state() == LspServerState::starting)
        server = co_await ensureServerStarted(path);
    if (server && server->state() == LspServerState::running && openDocuments_.value(uri) == server->name() &&
        openDocuments_.contains(uri)) {
        if (!fitsLspDocument(text)) {
            // Closed rather than left as it was: the server reads the file itself, and no later
            // question is answered from a stale copy.
            openDocuments_.remove(uri);
            // A later openFile begins again at version 1.
            versions_.remove(uri);
            Json params = Json{{"textDocument", Json{{"uri", uri}}}};
            co_await server->sendNotification(QStringLiteral("textDocument/didClose"), std::move(params));
            lspDebugLog(QStringLiteral("[lsp] File too large to send, sent didClose for ") + path);
            co_return;
        }
        // The version is taken before the first suspension, so edits keep their order.
        const int version = versions_.value(uri, 1) + 1;
        // openFile stores 1, so the first edit is sent as version 2 and the next as 3.
        versions_.insert(uri, version);
        // A change without a range replaces the entire document, so no difference has to be worked
        // out.
        Json params = Json{{"textDocument", Json{{"uri", uri}, {"version", version}}},
                           {"contentChanges", Json::array({Json{{"text", text}}})}};
        co_await server->sendNotification(QStringLiteral("textDocument/didChange"), std::move(params));
        lspDebugLog(QStringLiteral("[lsp] Sent didChange for ") + path);
        co_return;
    }
    co_await openFile(std::move(path), std::move(text));
}

// Does not start a server: one that isn't running has no use for the notice.
Task<void> LspServerManager::saveFile(QString path)
{
    LspServerInstance* server = getServerForFile(path);
    if (!server || server->state() != LspServerState::running)
        co_return;
    Json params = Json{{"textDocument", Json{{"uri", documentUri(path)}}}};
    co_await server->sendNotification(QStringLiteral("textDocument/didSave"), std::move(params));
    lspDebugLog(QStringLiteral("[lsp] Sent didSave for ") + path);
}

bool LspServerManager::isFileOpen(const QString& path) const
{
    return openDocuments_.contains(documentUri(path));
}

// nullopt means that no server handles the file. An empty answer from a server is turned into a
// JSON null, so callers can tell the two apart.
Task<std::optional<Json>> LspServerManager::sendRequest(QString path, QString method, Json params)
{
    LspServerInstance* server = co_await ensureServerStarted(path);
    if (!server)
        co_return std::nullopt;
    std::exception_ptr failure;
    try {
        std::optional<Json> result = co_await server->sendRequest(method, std::move(params));
        // Moved, never copied: an answer may hold hundreds of thousands of entries.
        if (!result)
            result = Json();
        co_return std::move(result);
    } catch (...) {
        failure = std::current_exception();
    }
    lspDebugLog(QStringLiteral("[lsp] request '") + method + QStringLiteral("' failed for ") + path +
                QStringLiteral(": ") + managerErrorText(failure));
    std::rethrow_exception(failure);
}

QList<LspServerInstance*> LspServerManager::getAllServers() const
{
    QList<LspServerInstance*> list;
    for (const auto& [name, instance] : servers_)
        list.append(instance.get());
    return list;
}

Task<void> LspServerManager::shutdown()
{
    for (auto& [name, instance] : servers_) {
        // Servers in other states are not asked to stop; they go when servers_ is cleared below.
        if (instance->state() != LspServerState::running && instance->state() != LspServerState::error)
            continue;
        std::exception_ptr failure;
        try {
            co_await instance->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            lspDebugLog(QStringLiteral("[lsp] failed to stop ") + name + QStringLiteral(": ") + managerErrorText(failure));
    }
    servers_.clear();
    extensionMap_.clear();
    openDocuments_.clear();
}

void initializeLspServerManager(LspServerConfigs configs, const QString& rootPath)
{
    static bool registered = false;
    // The hooks are installed once per process, on the first call. The application object must
    // exist by then, or the quit hook is not connected.
    if (!registered) {
        registered = true;
        registerCleanup(QStringLiteral("lsp-server-manager"), [] { return shutdownLspServerManager(); });
        // Nothing runs the clean-up set at exit, so quitting stops the server processes itself.
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { stopLspServersNow(); });
    }
    lspDebugLog(QStringLiteral("[LSP MANAGER] initializeLspServerManager() called"));
    auto& states = managerRecords();
    // A pending or successful record is kept even if configs differ from its own; retainLspServers
    // is what drops outdated ones.
    if (const auto existing = states.value(rootPath); existing && existing->status != LspInitStatus::failed) {
        lspDebugLog(QStringLiteral("[LSP MANAGER] already initialized or initializing, skipping"));
        return;
    }
    states.remove(rootPath);
    Completer<void> done;
    auto record = std::make_shared<ManagerRecord>(
        ManagerRecord{std::make_shared<LspServerManager>(), LspInitStatus::pending, done.future(), configs});
    // Inserted before the start is spawned, so a second call for the root finds it pending, and a
    // failing start finds its own record to remove.
    states.insert(rootPath, record);
    lspDebugLog(QStringLiteral("[LSP MANAGER] created manager instance, state=pending"));
    spawnDetached(runInitialization(record, std::move(configs), rootPath, done), "language server manager start");
}

// Also returns a manager that is still pending, which has no servers until initialize has filled
// it; use waitForInitialization first where that matters.
std::shared_ptr<LspServerManager> getLspServerManager(const QString& rootPath)
{
    const auto record = managerRecords().value(rootPath);
    if (!record || record->status == LspInitStatus::failed)
        return nullptr;
    return record->manager;
}

bool isLspConnected(const QString& rootPath)
{
    const auto manager = getLspServerManager(rootPath);
    if (!manager)
        return false;
    // A stopped server counts as connected, since it is started on demand; only servers in the
    // error state do not.
    for (LspServerInstance* s : manager->getAllServers())
        if (s->state() != LspServerState::error)
            return true;
    return false;
}

// Returns at once for an unknown root or a finished start, and reports no failure: callers read
// the status afterwards.
Task<void> waitForInitialization(QString rootPath)
{
    const auto record = managerRecords().value(rootPath);
    if (!record || record->status != LspInitStatus::pending)
        co_return;
    SharedFuture<void> done = record->initialized;
    try {
        co_await done;
    } catch (...) {
    }
}

LspInitStatus getInitializationStatus(const QString& rootPath)
{
    const auto record = managerRecords().value(rootPath);
    return record ? record->status : LspInitStatus::notStarted;
}

void notifyLspFileEdited(const QString& rootPath, const QString& path, const QString& text)
{
    const auto manager = getLspServerManager(rootPath);
    if (!manager)
        return;
    // Forgotten before the edit is sent, so a finding the server publishes again for the new text
    // is handed out again.
    clearDeliveredDiagnosticsForFile(path);
    spawnDetached(afterEdit(manager, path, text), "language server edit notice");
}

Task<void> shutdownLspServerManager()
{
    // The table is emptied before the first suspension, so lookups meanwhile find nothing, and a
    // new initialization cannot disturb this loop.
    auto records = std::move(managerRecords());
    managerRecords().clear();
    for (const auto& record : records)
        co_await shutDown(record);
}

void retainLspServers(const LspServerConfigs& current)
{
    auto& records = managerRecords();
    for (auto it = records.begin(); it != records.end();) {
        const std::shared_ptr<ManagerRecord> record = it.value();
        // Entries are compared whole, so a changed setting makes a record stale too. With servers
        // A and B started and only A still current, both are stopped; a server newly added to
        // current leaves the record alone.
        const bool stale = std::any_of(record->configs.begin(), record->configs.end(),
                                       [&](const auto& server) { return !current.contains(server); });
        if (!stale) {
            ++it;
            continue;
        }
        lspDebugLog(QStringLiteral("[lsp] servers of ") + it.key() + QStringLiteral(" are no longer wanted, stopping them"));
        // Retired before the shutdown is spawned, as edits and requests under way may still share
        // this manager.
        record->manager->retire();
        it = records.erase(it);
        spawnDetached(shutDown(record), "language servers no longer wanted");
    }
}

// Runs to its end without suspending, unlike shutdownLspServerManager, so it works while the
// application quits. A manager still held by a coroutine lives until that lets go.
void stopLspServersNow()
{
    // Dropping the managers drops their clients, which end their processes.
    auto records = std::move(managerRecords());
    managerRecords().clear();
    records.clear();
}

} // namespace tallisk
