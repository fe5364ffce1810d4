/*
 * Runs one language server through its life: a state machine wrapped around a client that does the
 * actual talking. Starting launches the process and then performs the initialize handshake, and
 * requests and notifications are refused unless that has succeeded. The state, the last error and
 * the crash count are shared by all of these steps and by the crash callback, which can change
 * them whenever the client reports a crash. Concurrent callers of a start wait on one shared
 * completer instead of launching a second process.
 */
#include "services/lsp/lsp_server_instance.h"

#include "services/lsp/lsp_log.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>

#include <stdexcept>

namespace tallisk {

QString toString(LspServerState state)
{
    switch (state) {
    case LspServerState::stopped:
        return QStringLiteral("stopped");
    case LspServerState::starting:
        return QStringLiteral("starting");
    case LspServerState::running:
        return QStringLiteral("running");
    case LspServerState::stopping:
        return QStringLiteral("stopping");
    // Falls out to the final return, which also gives every path a value; with no default label
    // the compiler can still warn about an unhandled state.
    case LspServerState::error:
        break;
    }
    return QStringLiteral("error");
}

// Both checks ask whether the setting is present, not what it holds, so even restartOnCrash set to
// false is rejected. They run before the client is created.
LspServerInstance::LspServerInstance(QString name, LspServerConfig config, QString rootPath)
    : name_(std::move(name)), config_(std::move(config)), rootPath_(std::move(rootPath))
{
    if (config_.restartOnCrash)
        throw std::invalid_argument(QString(QStringLiteral("LSP server '") + name_ +
                                            QStringLiteral("': restartOnCrash is not yet implemented. Remove this "
                                                           "field from the configuration."))
                                        .toStdString());
    if (config_.shutdownTimeout)
        throw std::invalid_argument(QString(QStringLiteral("LSP server '") + name_ +
                                            QStringLiteral("': shutdownTimeout is not yet implemented. Remove this "
                                                           "field from the configuration."))
                                        .toStdString());
    // The callback captures this, so the instance must stay at its address for as long as the
    // client may call back. It only records the crash; a new process is launched by a later call
    // to start.
    client_ = std::make_unique<LspClient>(name_, [this](const LspError& crash) {
        state_ = LspServerState::error;
        lastError_ = std::make_exception_ptr(crash);
        ++crashCount_;
    });
}

QString LspServerInstance::workspaceFolder() const
{
    return config_.workspaceFolder.value_or(rootPath_);
}

Json LspServerInstance::initializeParams() const
{
    const QString root = workspaceFolder();
    const QString uri = QUrl::fromLocalFile(root).toString();
    QString folderName = root;
    // Either kind of separator counts, whichever comes last: "/home/me/proj" gives "proj". A root
    // without one is used whole, and a root ending in one gives an empty name.
    const qsizetype cut = std::max(root.lastIndexOf(u'/'), root.lastIndexOf(u'\\'));
    if (cut >= 0)
        folderName = root.mid(cut + 1);
    Json params = Json::object();
    params["processId"] = QCoreApplication::applicationPid();
    params["initializationOptions"] = config_.initializationOptions.value_or(Json::object());
    params["workspaceFolders"] = Json::array({Json{{"uri", uri}, {"name", folderName}}});
    params["rootPath"] = root;
    params["rootUri"] = uri;
    Json text = Json::object();
    text["synchronization"] =
        Json{{"dynamicRegistration", false}, {"willSave", false}, {"willSaveWaitUntil", false}, {"didSave", true}};
    text["publishDiagnostics"] = Json{{"relatedInformation", true},
                                      {"tagSupport", Json{{"valueSet", Json::array({1, 2})}}},
                                      {"versionSupport", false},
                                      {"codeDescriptionSupport", true},
                                      {"dataSupport", false}};
    text["hover"] = Json{{"dynamicRegistration", false}, {"contentFormat", Json::array({"markdown", "plaintext"})}};
    text["definition"] = Json{{"dynamicRegistration", false}, {"linkSupport", true}};
    text["references"] = Json{{"dynamicRegistration", false}};
    text["documentSymbol"] = Json{{"dynamicRegistration", false}, {"hierarchicalDocumentSymbolSupport", true}};
    text["callHierarchy"] = Json{{"dynamicRegistration", false}};
    // Positions are exchanged in UTF-16 code units, the same units QString indexes by.
    params["capabilities"] = Json{{"workspace", Json{{"configuration", false}, {"workspaceFolders", false}}},
                                  {"textDocument", std::move(text)},
                                  {"general", Json{{"positionEncodings", Json::array({"utf-16"})}}}};
    return params;
}

bool LspServerInstance::isHealthy() const
{
    // The state alone is not enough: the client must also have finished its handshake.
    return state_ == LspServerState::running && client_->isInitialized();
}

Task<void> LspServerInstance::start()
{
    if (state_ == LspServerState::running)
        co_return;
    // Waiters share the outcome of the start in flight, so its failure is thrown to them as well.
    if (state_ == LspServerState::starting) {
        // Whatever the caller sends next must find the server running, not be turned away.
        const SharedFuture<void> inFlight = started_.future();
        co_await inFlight;
        co_return;
    }
    const int limit = config_.maxRestarts.value_or(3);
    // With the default limit of 3, a count of 1 to 3 still allows a start and a count of 4 refuses
    // it. A successful start sets the count back to zero, so only crashes since then add up.
    if (state_ == LspServerState::error && crashCount_ > limit) {
        lastError_ = std::make_exception_ptr(StateError(QStringLiteral("LSP server '%1' exceeded max crash recovery attempts (%2)")
                                                            .arg(name_)
                                                            .arg(limit)));
        std::rethrow_exception(lastError_);
    }
    state_ = LspServerState::starting;
    // A completer finishes once, so each attempt needs a fresh one. It must be in place before the
    // first suspension, since other callers see the starting state from then on.
    started_ = Completer<void>();
    // A start cut short (its caller cancelled) lets its waiters go, and the next call starts anew.
    struct Release {
        Completer<void> done;
        LspServerState& state;
        ~Release()
        {
            // On the normal paths the completer is already finished by now and the state is left
            // alone. Only when the coroutine is destroyed midway does this fail the waiters and
            // leave the starting state, which would otherwise make later calls wait on a start
            // that no longer runs.
            if (done.completeError(std::make_exception_ptr(StateError(QStringLiteral("the server's start was cancelled")))))
                state = LspServerState::error;
        }
    } release{started_, state_};
    lspDebugLog(QStringLiteral("[lsp] Starting LSP server instance: ") + name_);
    // The exception is carried out of the handler because a coroutine cannot co_await inside a
    // catch block, and the cleanup below has to.
    std::exception_ptr failure;
    try {
        co_await client_->start(config_.command, config_.args, workspaceFolder(), config_.env);
        Json params = initializeParams();
        co_await client_->initialize(std::move(params), config_.startupTimeout.value_or(0));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Stops the client directly rather than through this class's stop, which would change the
        // state. An error from the cleanup is dropped so that callers see the reason the start
        // failed.
        try {
            co_await client_->stop();
        } catch (...) {
        }
        state_ = LspServerState::error;
        lastError_ = failure;
        lspDebugLog(QStringLiteral("[lsp/") + name_ + QStringLiteral("] start failed: ") + failureText(failure));
        release.done.completeError(failure);
        std::rethrow_exception(failure);
    }
    // Set before the waiters are released, so that a request they send next passes the health
    // check.
    state_ = LspServerState::running;
    release.done.complete();
    crashCount_ = 0;
    lspDebugLog(QStringLiteral("[lsp] LSP server instance started: ") + name_);
}

Task<std::optional<Json>> LspServerInstance::sendRequest(QString method, Json params)
{
    if (!isHealthy()) {
        QString text = QStringLiteral("Cannot send request to LSP server '") + name_ + QStringLiteral("': server is ") +
                       toString(state_);
        if (lastError_)
            text += QStringLiteral(", last error: ") + failureText(lastError_);
        const StateError error(text);
        lspDebugLog(QStringLiteral("[lsp/") + name_ + QStringLiteral("] ") + failureText(std::make_exception_ptr(error)));
        throw error;
    }
    int retries = 0;
    for (;;) {
        std::exception_ptr failure;
        bool contentModified = false;
        try {
            // The parameters are passed without being moved, because a retry sends them again.
            co_return co_await client_->sendRequest(method, params);
        } catch (const LspError& e) {
            failure = std::current_exception();
            contentModified = e.code() == -32801;
        } catch (...) {
            failure = std::current_exception();
        }
        // Only a ContentModified reply is retried, after 500, 1000 and then 2000 ms. That makes at
        // most four sends and 3.5 seconds of waiting; any other failure, or a fourth such reply,
        // falls through to the throw.
        if (contentModified && retries < 3) {
            const int delay = 500 << retries;
            ++retries;
            lspDebugLog(QStringLiteral("[lsp/%1] ContentModified, retrying %2 in %3ms (attempt %4/3)")
                            .arg(name_, method)
                            .arg(delay)
                            .arg(retries));
            co_await sleepFor(delay);
            continue;
        }
        // Callers get a StateError whatever the client threw; the original survives only as text.
        throw StateError(QStringLiteral("LSP request '") + method + QStringLiteral("' failed for server '") + name_ +
                         QStringLiteral("': ") + failureText(failure));
    }
}

Task<void> LspServerInstance::sendNotification(QString method, Json params)
{
    if (!isHealthy()) {
        const StateError error(QStringLiteral("Cannot send notification to LSP server '") + name_ +
                               QStringLiteral("': server is ") + toString(state_));
        lspDebugLog(QStringLiteral("[lsp/") + name_ + QStringLiteral("] ") + failureText(std::make_exception_ptr(error)));
        throw error;
    }
    std::exception_ptr failure;
    try {
        // Sent once, with no retry, so the parameters can be moved.
        co_await client_->sendNotification(method, std::move(params));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw StateError(QStringLiteral("LSP notification '") + method + QStringLiteral("' failed for server '") +
                         name_ + QStringLiteral("': ") + failureText(failure));
}

Task<void> LspServerInstance::stop()
{
    // A call made while another stop is under way returns at once, without waiting for that one to
    // finish.
    if (state_ == LspServerState::stopped || state_ == LspServerState::stopping)
        co_return;
    state_ = LspServerState::stopping;
    std::exception_ptr failure;
    try {
        co_await client_->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        state_ = LspServerState::error;
        lastError_ = failure;
        std::rethrow_exception(failure);
    }
    // Also reached from the error state, and since the crash limit is checked only in that state,
    // a start after a completed stop is not refused by it.
    state_ = LspServerState::stopped;
    lspDebugLog(QStringLiteral("[lsp] LSP server instance stopped: ") + name_);
}

} // namespace tallisk
