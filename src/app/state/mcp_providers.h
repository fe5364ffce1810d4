#pragma once

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_config.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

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
};

// The merged configuration as the files give it, restarted when the user, the active project,
// the managed settings or the revision change. None until the first load.
class McpConfigStream : public Notifier<std::optional<McpConfig>> {
public:
    McpConfigStream(std::shared_ptr<const McpConfigLoader> loader, Json managedSettings);
    ~McpConfigStream() override;

    // The text of the last failed load; cleared by the next good one.
    const std::optional<QString>& error() const { return error_; }

private:
    std::unique_ptr<McpConfigWatch> watch_;
    std::optional<QString> error_;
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

} // namespace tallisk
