#pragma once

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_config.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QHash>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AiTool;
class McpConfigWatch;
class McpConnectionManager;
class McpOAuthTokenStore;
struct McpConnectionsSnapshot;

struct McpServerCatalog {
    QList<McpToolDescriptor> tools;
    QList<McpResourceDescriptor> resources;
    QList<McpPromptDescriptor> prompts;
    // How many entries a list the server gave past the limit had (it keeps the first ones).
    std::optional<qsizetype> toolsCutFrom, resourcesCutFrom, promptsCutFrom;
};

// The servers the enabled plugins bring, with one text per problem ("<plugin>: <message>").
struct McpPluginServers {
    McpServerMap servers;
    QStringList errors;
};

// The merged configuration (the plugins' servers, then the files' over them), restarted when
// the user, the active project, the loaded plugins, the managed settings or the revision
// change. None until the first load.
class McpConfigStream : public Notifier<std::optional<McpConfig>> {
public:
    using PluginServers = std::function<Task<McpPluginServers>()>;
    McpConfigStream(std::shared_ptr<const McpConfigLoader> loader, Json managedSettings, PluginServers pluginServers = {});
    ~McpConfigStream() override;

    // The text of the last failed load; cleared by the next good one.
    const std::optional<QString>& error() const { return error_; }

private:
    Task<void> publish(McpConfig config, quint64 generation);

    std::unique_ptr<McpConfigWatch> watch_;
    std::optional<QString> error_;
    Json managedSettings_;
    PluginServers pluginServers_;
    // The plugins' servers are gathered once per stream: the stream restarts when they change.
    std::optional<SharedFuture<McpPluginServers>> plugins_;
    quint64 generation_ = 0;
    TaskScope scope_;
};

// The manager's latest snapshot, following every publication.
class McpSnapshotNotifier : public Notifier<std::shared_ptr<const McpConnectionsSnapshot>> {
public:
    explicit McpSnapshotNotifier(const std::shared_ptr<McpConnectionManager>& manager);
};

// The agent tools of the latest snapshot; changes only when the list does.
class McpRemoteToolsNotifier : public Notifier<QList<std::shared_ptr<AiTool>>> {
public:
    explicit McpRemoteToolsNotifier(McpSnapshotNotifier& snapshots);
};

// The own servers of a project's or a plugin's agent file that a run asked for before they were
// approved on this machine, per project id: the project's MCP settings offer their approval.
class McpAgentServersAwaitingApproval : public Notifier<QHash<QString, McpServerMap>> {
public:
    void await(const QString& projectId, const QString& name, const McpServerConfig& config);
    void approved(const QString& projectId, const QString& name);
    McpServerMap of(const QString& projectId) const { return value().value(projectId); }
};

// What the managed settings allow of a loaded configuration: with MCP restricted to plugins,
// neither file servers nor pending project servers remain.
McpConfig applyMcpManagedPolicy(McpConfig config, const Json& managedSettings);

// Tools, resources and prompts one connected server offers; empty lists for what it lacks or
// what fails to list.
Task<McpServerCatalog> loadMcpServerCatalog(std::shared_ptr<McpConnectionManager> manager, QString serverName);

extern const Provider<bool> mcpEnabledProvider;
// Where OAuth tokens of MCP servers are kept: the platform's secure store.
extern const Provider<std::shared_ptr<McpOAuthTokenStore>> mcpOAuthTokenStoreProvider;
extern const Provider<Notifier<int>> mcpConfigRevisionProvider;
extern const Provider<std::shared_ptr<McpConfigLoader>> mcpConfigLoaderProvider;
extern const Provider<McpConfigStream> mcpConfigStreamProvider;
extern const Provider<std::shared_ptr<McpConnectionManager>> mcpConnectionManagerProvider;
extern const Provider<McpSnapshotNotifier> mcpSnapshotProvider;
extern const Provider<McpRemoteToolsNotifier> mcpRemoteToolsProvider;
extern const Provider<McpAgentServersAwaitingApproval> mcpAgentServersAwaitingApprovalProvider;

} // namespace tallisk
