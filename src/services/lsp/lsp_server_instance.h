#pragma once

#include "services/lsp/lsp_client.h"
#include "services/lsp/lsp_server_config.h"
#include "utils/async/completer.h"

#include <QtCore/QString>

#include <exception>
#include <memory>
#include <optional>

namespace tallisk {

enum class LspServerState { stopped, starting, running, stopping, error };
QString toString(LspServerState state);

// One configured language server of a workspace: starts it and shakes hands, keeps its
// state, recovers from crashes up to a limit, and retries requests the server rejects as
// content modified.
class LspServerInstance {
public:
    // Refuses configurations with fields this client does not support (std::invalid_argument).
    LspServerInstance(QString name, LspServerConfig config, QString rootPath);

    // A call while a start is in flight waits for that start and shares its outcome.
    Task<void> start();
    Task<void> stop();
    bool isHealthy() const;
    Task<std::optional<Json>> sendRequest(QString method, Json params);
    Task<void> sendNotification(QString method, Json params);

    const QString& name() const noexcept { return name_; }
    const LspServerConfig& config() const noexcept { return config_; }
    LspServerState state() const noexcept { return state_; }
    std::exception_ptr lastError() const noexcept { return lastError_; }
    int crashCount() const noexcept { return crashCount_; }
    LspClient& client() noexcept { return *client_; }

    // The workspace folder the server is started in and told about.
    QString workspaceFolder() const;
    Json initializeParams() const;

private:
    QString name_;
    LspServerConfig config_;
    QString rootPath_;
    std::unique_ptr<LspClient> client_;
    LspServerState state_ = LspServerState::stopped;
    Completer<void> started_; // of the last start; what callers during it wait for
    std::exception_ptr lastError_;
    int crashCount_ = 0;
};

} // namespace tallisk
