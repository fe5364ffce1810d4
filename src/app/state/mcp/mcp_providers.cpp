/*
 * Wires MCP into the app's state: configuration, connection manager, snapshots and tool list.
 * McpConfigStream joins the watched configuration with the servers plugins bring, and the manager
 * provider feeds the resulting server map to the connection manager. The manager's snapshots then
 * flow through McpSnapshotNotifier to McpRemoteToolsNotifier. The configuration stream is rebuilt
 * when user, project or settings change, while the manager stays and only takes new server maps.
 * The end registers summaries of this state for diagnostics.
 */
#include "app/state/mcp/mcp_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/mcp/mcp_ui_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "platform/account_stores.h"
#include "platform/secure_store.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/mcp_connection_manager.h"
#include "services/mcp/mcp_content_transform.h"
#include "services/mcp/mcp_elicitation.h"
#include "services/mcp/mcp_progress_reporter.h"
#include "utils/settings/settings_layers.h"
#include "utils/async/shared_task.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/mcp/mcp_config.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <cstdio>

namespace tallisk {

namespace {

// The closing outlives the container: the manager stays alive until its servers are closed.
Task<void> disposeManager(std::shared_ptr<McpConnectionManager> manager)
{
    co_await manager->dispose();
}

// A missing id, an empty id and a provider that throws all give "anon", so callers always have a
// name to work with.
QString userIdOrAnon(StateContainer& c)
{
    try {
        const std::optional<QString> id = c.read(currentUserIdProvider).value();
        return id && !id->isEmpty() ? *id : QStringLiteral("anon");
    } catch (...) {
        return QStringLiteral("anon");
    }
}

// An unset root, a path that is not a folder and a failing provider all give the same answer, no
// root; callers need not tell them apart.
std::optional<QString> activeRoot(StateContainer& c)
{
    try {
        const QString root = c.read(activeProjectProvider).local.rootPath.value_or(QString());
        // A new user's sandbox folder may not exist yet; a local server then starts where it may.
        if (root.isEmpty() || !QFileInfo(root).isDir())
            return std::nullopt;
        return root;
    } catch (...) {
        return std::nullopt;
    }
}

// Asks the server only for a list it offers and turns a failure into an empty list, so one broken
// list does not cost the caller the other two. The client is taken by value to keep it alive
// across the wait.
template <typename T>
Task<QList<T>> safeList(std::shared_ptr<McpClient> client, bool offered, Task<QList<T>> (McpClient::*list)())
{
    if (!offered)
        co_return QList<T>();
    try {
        co_return co_await (client.get()->*list)();
    } catch (...) {
        co_return QList<T>();
    }
}

} // namespace

McpConfigStream::McpConfigStream(std::shared_ptr<const McpConfigLoader> loader, Json managedSettings, PluginServers pluginServers)
    : watch_(std::make_unique<McpConfigWatch>(std::move(loader))), managedSettings_(std::move(managedSettings)),
      pluginServers_(std::move(pluginServers))
{
    // Each configuration gets the next number, and publish compares it after waiting. If 1 is
    // still waiting for plugins when 2 arrives, 1 finds generation_ at 2 and drops out.
    QObject::connect(watch_.get(), &McpConfigWatch::config, this, [this](const McpConfig& config) {
        const quint64 generation = ++generation_;
        scope_.spawn([this, config, generation] { return publish(config, generation); }, "mcp config with plugin servers");
    });
    // Only the error is set; the last good configuration stays as the value, so listeners can show
    // both.
    QObject::connect(watch_.get(), &McpConfigWatch::configError, this, [this](const QString& error) {
        error_ = error;
        Q_EMIT changed();
    });
}

McpConfigStream::~McpConfigStream() = default;

// Merges one configuration with the plugin servers and makes it the stream's value. The generation
// check stands after the wait because only there can a newer configuration have overtaken this
// one.
Task<void> McpConfigStream::publish(McpConfig config, quint64 generation)
{
    co_await scope_.enter();
    McpPluginServers plugins;
    if (pluginServers_) {
        // The gathering starts with the first configuration and is shared by all later ones of
        // this stream. A change of plugins is picked up by a new stream, not by asking again.
        if (!plugins_)
            plugins_ = shareTask(pluginServers_());
        SharedFuture<McpPluginServers> gathering = *plugins_;
        plugins = co_await gathering;
    }
    // One configuration at a time: a later one that arrived meanwhile is the one shown.
    if (generation != generation_)
        co_return;
    // Under the plugin-only policy the configured servers and those awaiting approval are dropped.
    // With "a" configured and "p" from a plugin, only "p" remains; without the policy both do.
    const bool pluginsOnly = isRestrictedToPluginOnly(managedSettings_, QStringLiteral("mcp"));
    McpConfig merged = config;
    merged.servers = plugins.servers;
    if (pluginsOnly)
        merged.pendingApproval = {};
    else
        for (const auto& [name, entry] : config.servers)
            merged.servers.put(name, entry);
    merged.pluginErrors = plugins.errors;
    // Cleared before the value is set, so listeners told of the new configuration do not still see
    // the old error.
    error_.reset();
    set(std::move(merged));
}

// Applies the plugin-only policy to a configuration that is already merged. Servers of dynamic
// scope are the ones kept, and without the policy the configuration comes back unchanged.
McpConfig applyMcpManagedPolicy(McpConfig config, const Json& managedSettings)
{
    if (isRestrictedToPluginOnly(managedSettings, QStringLiteral("mcp"))) {
        McpServerMap kept;
        for (const auto& [name, entry] : config.servers)
            if (entry.scope == ConfigScope::dynamic)
                kept.put(name, entry);
        config.servers = kept;
        config.pendingApproval = {};
    }
    return config;
}

// Collects what one connected server offers. No manager, an unknown name, a server that is not
// connected or a missing client all give an empty catalog, not an error.
Task<McpServerCatalog> loadMcpServerCatalog(std::shared_ptr<McpConnectionManager> manager, QString serverName)
{
    McpServerCatalog out;
    if (!manager)
        co_return out;
    // A copy of its own, as state points into it and must stay valid while the capabilities are
    // read.
    const McpConnectionsSnapshot snap = manager->snapshot();
    const McpConnectionState* state = snap.find(serverName);
    std::shared_ptr<McpClient> client = manager->tryGetClient(serverName);
    if (!state || state->status != McpConnectionStatus::connected || !client)
        co_return out;
    const McpServerCapabilities caps = state->capabilities.value_or(McpServerCapabilities{});
    // The three lists are asked at once.
    auto tools = safeList<McpToolDescriptor>(client, caps.tools, &McpClient::listTools);
    auto resources = safeList<McpResourceDescriptor>(client, caps.resources, &McpClient::listResources);
    auto prompts = safeList<McpPromptDescriptor>(client, caps.prompts, &McpClient::listPrompts);
    out.tools = co_await std::move(tools);
    out.resources = co_await std::move(resources);
    out.prompts = co_await std::move(prompts);
    // Read after the lists have been awaited, so that the marks belong to the listings just made.
    out.toolsCutFrom = client->listCutFrom("tools");
    out.resourcesCutFrom = client->listCutFrom("resources");
    out.promptsCutFrom = client->listCutFrom("prompts");
    co_return out;
}

// On unless overridden. When off, the manager is still built, but it is never given a
// configuration and so has no servers to start.
const Provider<bool> mcpEnabledProvider(QStringLiteral("mcpEnabledProvider"), [](StateContainer&) { return true; });

// The signed-in account's tokens: another account's server of the same name gets none of them.
const Provider<std::shared_ptr<McpOAuthTokenStore>> mcpOAuthTokenStoreProvider(QStringLiteral("mcpOAuthTokenStoreProvider"), [](StateContainer& c) {
    return std::make_shared<McpOAuthTokenStore>(accountSecrets(c.track(currentUserIdProvider).value().value_or(QString())));
});

// The number itself means nothing: the configuration stream tracks it, so changing it makes the
// stream start again.
const Provider<Notifier<int>> mcpConfigRevisionProvider(QStringLiteral("mcpConfigRevisionProvider"),
                                                        [](StateContainer&) { return Notifier<int>(0); });

const Provider<std::shared_ptr<McpConfigLoader>> mcpConfigLoaderProvider(QStringLiteral("mcpConfigLoaderProvider"), [](StateContainer& c) {
    // User and project are passed as functions, so the loader gets the present ones at each call
    // and not those from when it was built.
    return std::make_shared<McpConfigLoader>([&c] { return userIdOrAnon(c); }, [&c] { return c.read(activeProjectIdProvider).value(); });
});

const Provider<McpConfigStream> mcpConfigStreamProvider(QStringLiteral("mcpConfigStreamProvider"), [](StateContainer& c) {
    // These three are tracked for the rebuild alone, and their results are not used here.
    c.track(mcpConfigRevisionProvider);
    c.track(currentUserIdProvider);
    c.track(activeProjectIdProvider);
    const Json managed = c.track(managedSettingsProvider).value();
    const QString userId = c.read(currentUserIdProvider).value().value_or(QString());
    McpConfigStream::PluginServers plugins;
    // Without a signed-in user the function stays empty, and publish then skips the plugin step
    // altogether.
    if (!userId.isEmpty()) {
        // A reload or an enablement change rebuilds the loaded plugins and so this stream.
        const QList<LoadedPlugin> loaded = c.read(loadedPluginsProvider);
        plugins = [loaded, userId]() -> Task<McpPluginServers> {
            PluginMcpServers found = co_await extractMcpServersFromPlugins(loaded, userId);
            McpPluginServers out{std::move(found.servers), {}};
            // Each error becomes one line that starts with the plugin's name, such as "py-lsp: "
            // and then the message.
            for (const PluginError& e : found.errors)
                out.errors << e.plugin + QStringLiteral(": ") + pluginErrorMessage(e);
            co_return out;
        };
    }
    return McpConfigStream(c.read(mcpConfigLoaderProvider), managed, std::move(plugins));
});

// Builds the one connection manager and ties it to the configuration. The collaborators ask the
// container for user, project and root when they need them, so a project switch does not require a
// new manager. The configuration is subscribed to later, from the event loop, for the reason given
// there.
const Provider<std::shared_ptr<McpConnectionManager>> mcpConnectionManagerProvider(QStringLiteral("mcpConnectionManagerProvider"), [](StateContainer& c) {
    auto controller = c.read(mcpElicitationControllerProvider);
    auto reporter = c.read(mcpProgressReporterProvider);
    McpConnectionManager::Collaborators collab;
    // Closing servers can go on after the container is gone, so the handlers hold the controller
    // weakly. Once it has ended, a request gets no answer, a completion is ignored and a wait for
    // a URL returns "cancel".
    std::weak_ptr<McpElicitationController> weakController = controller;
    collab.elicitationHandler = [weakController](McpElicitationRequest request, QString server) -> Task<std::optional<Json>> {
        auto ctl = weakController.lock();
        if (!ctl)
            co_return std::nullopt;
        co_return co_await ctl->handle(std::move(request), std::move(server));
    };
    collab.completeByElicitationId = [weakController](const QString& server, const QString& id) {
        if (auto ctl = weakController.lock())
            ctl->completeByElicitationId(server, id);
    };
    collab.waitUrlCompletion = [weakController](QString server, QString message, QString url, std::optional<QString> id) -> Task<QString> {
        auto ctl = weakController.lock();
        if (!ctl)
            co_return QStringLiteral("cancel");
        co_return co_await ctl->waitUrlCompletion(std::move(server), std::move(message), std::move(url), std::move(id));
    };
    collab.progressReporter = reporter.get();
    collab.oauth = std::make_shared<McpOAuthProvider>(c.read(mcpOAuthTokenStoreProvider));
    collab.binaryStore = mcpBinaryOutputStoreFor([&c] { return userIdOrAnon(c); }, [&c] { return c.read(activeProjectIdProvider).value(); });
    collab.roots = [&c]() -> QStringList {
        if (auto root = activeRoot(c))
            return {*root};
        return {};
    };
    collab.activeProjectRoot = [&c] { return activeRoot(c); };
    auto manager = std::make_shared<McpConnectionManager>(collab);
    // Registered before the check for being enabled, so a manager that never gets a configuration
    // is closed as well. The captured pointer keeps it alive until then.
    c.onDispose([manager] { spawnDetached(disposeManager(manager), "mcp manager dispose"); });
    if (!c.read(mcpEnabledProvider))
        return manager;
    // Held weakly so that the subscription does not keep alive the manager it serves.
    std::weak_ptr<McpConnectionManager> weak = manager;
    auto apply = [&c, weak] {
        auto m = weak.lock();
        if (!m)
            return;
        const McpConfigStream& stream = c.read(mcpConfigStreamProvider);
        // A stream that has not published yet has no value; nothing is sent then, and its first
        // change brings the servers.
        if (stream.value())
            spawnDetached(m->updateConfig(stream.value()->servers), "mcp config update");
    };
    // Subscribed after this build, so that a restarted configuration stream never counts as a
    // dependency of the manager: the manager outlives every configuration.
    QTimer::singleShot(0, manager.get(), [&c, manager = manager.get(), apply] {
        // Before the app-data root is known there are no configuration files to read.
        try {
            // The manager is passed with the callback as the owner of the subscription, and as the
            // timer's context too, so a manager destroyed before the timer fires is not touched.
            c.watch(mcpConfigStreamProvider, manager, apply);
            // Called once by hand for a configuration that may already be there.
            apply();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[mcp] configuration unavailable: %s\n", e.what());
        }
    });
    return manager;
});

// Starts from the manager's present snapshot, so the value is not null even before the first
// signal. Each later snapshot is copied into a new const object, and readers who hold an earlier
// one keep it unchanged.
McpSnapshotNotifier::McpSnapshotNotifier(const std::shared_ptr<McpConnectionManager>& manager)
    : Notifier(std::make_shared<const McpConnectionsSnapshot>(manager->snapshot()))
{
    QObject::connect(manager.get(), &McpConnectionManager::snapshots, this,
                     [this](const McpConnectionsSnapshot& s) { set(std::make_shared<const McpConnectionsSnapshot>(s)); });
}

// Narrows the snapshots to their tool list. The value is dereferenced without a check, which
// relies on McpSnapshotNotifier starting with a snapshot and setting only non-null ones.
McpRemoteToolsNotifier::McpRemoteToolsNotifier(McpSnapshotNotifier& snapshots) : Notifier(*snapshots.value()->tools)
{
    QObject::connect(&snapshots, &NotifierBase::changed, this, [this, &snapshots] { set(*snapshots.value()->tools); });
}

// The map is copied, changed and set as a whole, so listeners are told through set; a project seen
// for the first time gets its entry from operator[].
void McpAgentServersAwaitingApproval::await(const QString& projectId, const QString& name, const McpServerConfig& config)
{
    QHash<QString, McpServerMap> next = value();
    next[projectId].put(name, config);
    set(std::move(next));
}

// Takes the server out and drops the project with its last one: if "p1" waits only for "a",
// approving "a" removes "p1" too. A name that is not waiting returns before set, so nobody is
// notified, and the empty entry that operator[] may have made goes away with the copy.
void McpAgentServersAwaitingApproval::approved(const QString& projectId, const QString& name)
{
    QHash<QString, McpServerMap> next = value();
    if (!next[projectId].remove(name))
        return;
    if (next[projectId].isEmpty())
        next.remove(projectId);
    set(std::move(next));
}

const Provider<McpAgentServersAwaitingApproval> mcpAgentServersAwaitingApprovalProvider(
    QStringLiteral("mcpAgentServersAwaitingApproval"), [](StateContainer&) { return McpAgentServersAwaitingApproval(); });

const Provider<McpSnapshotNotifier> mcpSnapshotProvider(QStringLiteral("mcpSnapshotProvider"),
                                                        [](StateContainer& c) { return McpSnapshotNotifier(c.read(mcpConnectionManagerProvider)); });

const Provider<McpRemoteToolsNotifier> mcpRemoteToolsProvider(QStringLiteral("mcpRemoteToolsProvider"),
                                                              [](StateContainer& c) { return McpRemoteToolsNotifier(c.read(mcpSnapshotProvider)); });

namespace {
// Keeps what follows the last dot, so "a.b" gives "b". Without a dot lastIndexOf returns -1, mid
// starts at 0 and the whole text is kept.
QString scopeWord(ConfigScope scope)
{
    const QString text = configScopeText(scope);
    return text.mid(text.lastIndexOf(QLatin1Char('.')) + 1);
}

// Runs once during static initialisation; the bool exists only to carry the call. It must stay
// below the providers it names, since objects in one source file are initialised in the order they
// are written.
[[maybe_unused]] const bool mcpSummarised = [] {
    auto& observer = *DiagnosticConfigurationObserver::instance();
    observer.summarise(mcpEnabledProvider, [](const bool& enabled) { return Json(enabled); });
    observer.holdWeakly(mcpConnectionManagerProvider);
    observer.summarise(mcpConfigStreamProvider, [](const McpConfigStream& stream) {
        const std::optional<McpConfig>& config = stream.value();
        const std::optional<QString>& error = stream.error();
        // Error and value are independent, which gives four cases. A failed reload after a good
        // load has both and reads "failed_with_cached_value"; neither means the first load is
        // still under way.
        const char* status = error ? (config ? "failed_with_cached_value" : "failed") : (config ? "available" : "loading");
        if (!config)
            return error ? Json{{"status", status}, {"error", *error}} : Json{{"status", status}};
        Json effective = Json::object();
        for (const auto& [name, server] : config->servers) {
            Json entry{{"scope", scopeWord(server.scope)}};
            entry.update(server.toJson());
            effective[name.toStdString()] = entry;
        }
        Json pending = Json::object();
        for (const auto& [name, server] : config->pendingApproval)
            pending[name.toStdString()] = server.toJson();
        Json paths = Json::object();
        for (const auto& [scope, path] : config->scopePaths)
            paths[scopeWord(scope).toStdString()] = path;
        Json out{{"status", status},
                 {"effective_servers", effective},
                 {"pending_approval", pending},
                 {"plugin_errors", config->pluginErrors},
                 {"source_paths", paths}};
        // Added only when there is one, so a summary without this key means that the last
        // configuration was published without an error.
        if (error)
            out["error"] = *error;
        return out;
    });
    return true;
}();
} // namespace

} // namespace tallisk
