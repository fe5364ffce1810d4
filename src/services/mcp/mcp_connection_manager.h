#pragma once

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_content_transform.h"
#include "services/mcp/mcp_elicitation.h"
#include "services/mcp/transport/mcp_transport_connection.h"
#include "tools/mcp_remote_tool.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>
#include <optional>

namespace tallisk {

class AiTool;
class McpOAuthProvider;
class McpProgressReporter;
class McpTransportConnection;

enum class McpConnectionStatus { pending, connected, failed, needsAuth, disabled };
// "McpConnectionStatus.pending" and so on.
QString mcpConnectionStatusText(McpConnectionStatus status);

struct McpConnectionState {
    QString name;
    McpConnectionStatus status = McpConnectionStatus::pending;
    McpServerConfig config;
    std::optional<McpServerCapabilities> capabilities;
    std::optional<McpServerInfo> serverInfo;
    std::optional<QString> instructions;
    std::optional<QString> error;
    int reconnectAttempt = 0;

    bool operator==(const McpConnectionState&) const = default;
};

using McpToolList = QList<std::shared_ptr<AiTool>>;

struct McpConnectionsSnapshot {
    QList<McpConnectionState> states;
    std::shared_ptr<const McpToolList> tools = std::make_shared<const McpToolList>();

    const McpConnectionState* find(const QString& name) const;
};

// A server a subagent names: a shared one by name, or one of its own given inline.
struct McpAgentServerSpec {
    QString name;
    std::optional<McpServerConfig> inlineConfig; // none: a reference to a shared server
};

struct AgentMcpConnections {
    McpToolList tools;
    std::function<Task<void>()> cleanup;
};

// One live connection per configured MCP server: connects changed servers only, keeps a state
// for each, reconnects remote servers that drop, authorises on request, and publishes
// snapshots of states and tools.
class McpConnectionManager : public QObject {
    Q_OBJECT
public:
    struct Collaborators {
        McpElicitationHandle elicitationHandler;
        std::function<void(const QString& serverName, const QString& elicitationId)> completeByElicitationId;
        McpBinaryOutputStore binaryStore;
        McpUrlElicitationWaiter waitUrlCompletion;
        QPointer<McpProgressReporter> progressReporter;
        std::function<QStringList()> roots;
        std::function<std::optional<QString>()> activeProjectRoot;
        std::shared_ptr<McpOAuthProvider> oauth;
        // The waits between reconnect attempts.
        QList<int> reconnectDelaysMs = {1000, 2000, 4000, 8000};
    };
    static constexpr int kStdioBatch = 3;
    static constexpr int kRemoteBatch = 20;
    static constexpr int kReconnectAttempts = 5;

    explicit McpConnectionManager(Collaborators collaborators, QObject* parent = nullptr);
    ~McpConnectionManager() override;

    // Returns once removed and changed servers are torn down; connecting goes on after.
    Task<void> updateConfig(McpServerMap servers);
    McpConnectionsSnapshot snapshot() const;
    std::shared_ptr<McpClient> tryGetClient(const QString& name) const;
    QStringList connectedServerNames() const;
    // How the rules name the server ("mcp__<server>"), and as they named it under its former names.
    QStringList serverRuleNames(const QString& name) const;
    Task<std::shared_ptr<McpClient>> ensureConnected(QString name);
    Task<void> reconnect(QString name);
    Task<void> authorize(QString name);
    Task<void> clearOAuthToken(QString name);
    Task<AgentMcpConnections> connectAgentServers(QList<McpAgentServerSpec> specs);
    Task<void> dispose();

    McpOAuthProvider& oauthProvider() const { return *oauth_; }
    // Where the servers' binary payloads are kept.
    const McpBinaryOutputStore& binaryStore() const { return c_.binaryStore; }

Q_SIGNALS:
    // Delivered after the change that caused it, in publication order.
    void snapshots(const tallisk::McpConnectionsSnapshot& snapshot);

private:
    struct Live {
        std::shared_ptr<McpTransportConnection> transport;
        std::shared_ptr<McpClient> client;
        QList<QMetaObject::Connection> subscriptions;
    };

    Task<void> connectServer(QString name, McpServerConfig config);
    Task<std::shared_ptr<McpTransportConnection>> buildTransport(QString name, McpServerConfig config);
    Task<McpHeaders> resolveHeaders(QString name, McpServerConfig config);
    Task<void> refreshTools(QString name, bool swallowErrors);
    // A server's list of `kind` changed: `work` runs, at most once at a time per server and
    // kind, and a change told while it runs asks for one run more, however many arrive.
    void refreshOnChange(const QString& name, const char* kind, std::function<Task<void>()> work);
    Task<void> runRefreshes(QString key, std::function<Task<void>()> work);
    Task<void> runBatch(QList<std::pair<QString, McpServerConfig>> entries, int limit);
    void onTransportDeath(const QString& name, const McpServerConfig& config, const QString& reason);
    Task<void> reconnectLoop(QString name, int generation);
    Task<void> invalidate(QString name, QString reason);
    Task<void> teardown(QString name);
    Task<void> closeLive(Live live);
    void markFailed(const QString& name, const McpServerConfig& config, const QString& message);
    void installAuthTool(const QString& name, const McpServerConfig& config);
    McpToolList makeRemoteTools(const QString& name, const QList<McpToolDescriptor>& descriptors, std::shared_ptr<McpClient> fixedClient);
    void setState(McpConnectionState state);
    McpConnectionState stateOr(const QString& name, const McpServerConfig& config) const;
    void rebuildTools();
    void publish();
    int bump(const QString& name);
    static void log(const QString& name, const QString& line);
    void closeConnecting();

    Collaborators c_;
    std::shared_ptr<McpOAuthProvider> oauth_;
    McpServerMap current_;
    QList<McpConnectionState> states_;
    QHash<QString, Live> live_;
    QStringList liveOrder_;
    QList<std::pair<QString, McpToolList>> toolsPerServer_;
    QHash<QString, int> generation_;
    // Per server, the tool refreshes started and the newest one whose list was installed.
    QHash<QString, quint64> refreshesStarted_;
    QHash<QString, quint64> refreshesApplied_;
    // By server and kind, whether a refresh runs and whether one more was asked for.
    struct ChangeRefresh {
        bool running = false;
        bool again = false;
    };
    QHash<QString, ChangeRefresh> changeRefreshes_;
    // The refusal of each configured server that cannot start under its name: one that tidies
    // to an earlier one's, or that no rule could tell apart.
    QHash<QString, QString> clashes_;
    std::shared_ptr<const McpToolList> flatTools_ = std::make_shared<const McpToolList>();
    bool disposed_ = false;
    // Cleared first thing in the destructor; a coroutine holds a copy across its waits and
    // touches nothing of the manager once it reads false.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Transports of connects still under way, closed when the manager goes so a peer that
    // never answers does not keep them.
    QList<std::weak_ptr<McpTransportConnection>> connecting_;
    TaskScope scope_;
};

// Why a server is not started: its name and another's read as one in tool names and rules.
QString mcpNameClashText(const QString& name, const QString& other);
// Why a server cannot start under its name (its tidied name holds "__" or ends in "_"); empty when it can.
QString mcpUnnameableText(const QString& name);

// Whether two entries connect the same way; the scope is not compared.
bool mcpSameWire(const McpServerConfig& a, const McpServerConfig& b);

} // namespace tallisk
