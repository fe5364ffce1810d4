/*
 * Takes a snapshot of identity, runtime state and configuration for a diagnostic export, and
 * supplies the secret list and the text scrubber that go with it. The full capture first settles
 * the user, project and conversation, then uses an ObservedReader to fetch values of providers
 * that already have state, noting its misses as omissions instead of stopping. The results become
 * runtime tables and a list of sources, cleaned by one shared redactor that must learn the known
 * secrets before its first use. contextOf() comes last and packs the identity into the export
 * context; a smaller capture does the identity part alone.
 */
#include "app/menu/app_diagnostic_configuration.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/network/network_status.h"
#include "app/settings/settings_target.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/model_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/skill_registry_providers.h"
#include "app/state/sync/sync_providers.h"
#include "feature_flags.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_connection_manager.h"
#include "services/mcp/mcp_tool_names.h"
#include "services/state/session_scope.h"
#include "tool.h"
#include "types/permission_mode.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/known_secret_values.h"
#include "utils/permissions/permission_context.h"
#include "utils/permissions/permission_rule.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/project_providers.h"
#include "services/auth/current_user_id_cache.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/diagnostics/diagnostic_export_context.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tools/file_tools_sandbox.h"
#include "utils/settings/settings_layers.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>

namespace tallisk {

namespace {

// Filled by captureIdentity() and consumed by contextOf(). An empty activeProject or selected
// means there is none, while root and userId use an empty optional for that. sessionProject is set
// only by the full capture, once it has looked the conversation up in the chat list.
struct Identity {
    std::optional<QString> root;
    std::optional<QString> userId;
    QString activeProject;
    QString selected;
    QString sessionProject; // the selected conversation's own project, else the active one
    // A key is present only when the store reports an override for that conversation, so "no
    // override" and "an override with no tail" stay distinct.
    QHash<QString, std::optional<QString>> tails;
    QStringList omissions;
};

// Runs take on the provider's value, but only if the provider has been built, because read() on an
// unbuilt one could build it. The catch covers take as well, so a throwing callback also ends as
// an omission: label "active_project" gives "active_project:not_initialized" or
// "active_project:failed", and the caller goes on.
template <typename T, typename F>
void readExisting(StateContainer& c, const Provider<T>& provider, const char* label, QStringList& omissions, F take)
{
    if (!c.isBuilt(provider)) {
        omissions << QString::fromLatin1(label) + QStringLiteral(":not_initialized");
        return;
    }
    try {
        take(c.read(provider));
    } catch (...) {
        omissions << QString::fromLatin1(label) + QStringLiteral(":failed");
    }
}

// Each part is read on its own, so one failure leaves the other fields filled. The omissions
// passed in are kept at the front of the list and moved into the result at the end; until then the
// callbacks append to the local list and not to id.omissions. The conversation must be read before
// its tail, which is looked up by that id.
Identity captureIdentity(StateContainer& c, QStringList omissions)
{
    Identity id;
    if (FileToolsSandbox::isWarmed())
        id.root = FileToolsSandbox::appDataRootPathSync();
    else
        omissions << QStringLiteral("app_data_root:unavailable");
    // Whose records go with the export: the account signed in now, nobody's after an expiry. Read
    // even when nothing asked before: it builds only from the account state already there.
    try {
        // An empty account id counts as signed out: userId stays unset, and the per-user files and
        // identity-bound observations are then left out of the capture.
        if (const std::optional<QString> account = signedInAccount(c); account && !account->isEmpty())
            id.userId = *account;
    } catch (...) {
        omissions << QStringLiteral("identity:failed");
    }
    readExisting(c, activeProjectIdProvider, "active_project", omissions,
                 [&](ActiveProjectIdController& p) { id.activeProject = p.value(); });
    readExisting(c, currentDodedovChatIdProvider, "selected_session", omissions,
                 [&](const std::shared_ptr<CurrentChatIdNotifier>& chat) {
                     if (chat)
                         id.selected = chat->value();
                 });
    if (!id.selected.isEmpty()) {
        readExisting(c, dodedovChatSessionStoreProvider, "active_tail", omissions,
                     [&](const std::shared_ptr<SessionStore>& store) {
                         if (!store)
                             return;
                         try {
                             if (store->hasActiveTailOverride(id.selected))
                                 id.tails.insert(id.selected, store->activeTailFor(id.selected));
                         } catch (...) {
                             omissions << QStringLiteral("active_tail:failed");
                         }
                     });
    }
    id.omissions = std::move(omissions);
    return id;
}

// Falls back from the conversation's project to the active one: sessionProject "" with
// activeProject "p1" gives "p1", and two empty strings give no project at all. The identity-only
// capture does not fill sessionProject, so it ends with the active project. The capture time is
// the moment of this call, after the values were gathered.
DiagnosticExportContext contextOf(Identity id)
{
    DiagnosticExportContext ctx;
    ctx.appDataRoot = id.root;
    ctx.userId = id.userId;
    const QString project = id.sessionProject.isEmpty() ? id.activeProject : id.sessionProject;
    ctx.sessionProjectId = project.isEmpty() ? std::nullopt : std::optional<QString>(project);
    if (!id.selected.isEmpty())
        ctx.sessionIds << id.selected;
    ctx.activeTails = std::move(id.tails);
    ctx.hostOmissions = std::move(id.omissions);
    ctx.capturedUtc = QDateTime::currentDateTimeUtc();
    return ctx;
}

// Describes a file by its path alone. Nothing is opened here, so the file may be absent or
// unreadable.
DiagnosticConfigurationSource fileSource(const char* id, const char* category, const char* scope, const QString& path)
{
    DiagnosticConfigurationSource s;
    s.id = QString::fromLatin1(id);
    s.category = QString::fromLatin1(category);
    s.scope = QString::fromLatin1(scope);
    s.path = path;
    return s;
}

// "scope.user" gives "user". Without a dot lastIndexOf() returns -1, the start becomes 0 and the
// whole text comes back.
QString lastWord(const QString& text)
{
    return text.mid(text.lastIndexOf(QLatin1Char('.')) + 1);
}

// One provider's last observed value under a label. Asks the container only whether the
// provider has state, so nothing is built, started or loaded here.
struct ObservedReader {
    StateContainer& container;
    const DiagnosticConfigurationObserver& observer;
    const std::optional<QString>& userId;
    Json& runtime;
    Json& availability;
    QStringList& omissions;

    // Returns the observation only if it is usable; otherwise the first failing check decides the
    // word stored in availability and appended to omissions, as in "mcp_config:not_initialized".
    // The order matters: the invalidated test precedes the error test, so an error from an
    // invalidated observation is not reported as current.
    std::optional<DiagnosticObservedValue> existing(const ProviderBase& provider, const QString& label)
    {
        const std::string key = label.toStdString();
        const auto miss = [&](const char* word) -> std::optional<DiagnosticObservedValue> {
            availability[key] = word;
            omissions << label + u':' + QLatin1String(word);
            return std::nullopt;
        };
        if (!container.isBuilt(provider))
            return miss("not_initialized");
        // Without a signed-in user, an observation is used only if its provider is listed as
        // independent of identity; it might otherwise describe an account that is no longer the
        // current one.
        if (!userId && !DiagnosticConfigurationObserver::identityIndependent(provider.name()))
            return miss("identity_unavailable");
        std::optional<DiagnosticObservedValue> entry = observer.lookup(container, provider);
        if (!entry)
            return miss("observer_snapshot_unavailable");
        if (entry->invalidated)
            return miss("invalidated");
        if (entry->error) {
            // The message goes into the runtime map beside the tables, for instance under
            // "mcp_config_error", and is cleaned with that map at the end of the capture.
            runtime[key + "_error"] = *entry->error;
            return miss("failed");
        }
        availability[key] = "available";
        return entry;
    }
};

// A summary object's key, or the fallback when the summary is missing or lacks it.
Json field(const std::optional<DiagnosticObservedValue>& entry, const char* key, Json fallback)
{
    // The contains() test has to come first, since operator[] on a const object does not insert a
    // missing key. A key that is present but null returns null and not the fallback, which is why
    // callers test the result with is_null().
    if (entry && entry->value.is_object() && entry->value.contains(key))
        return entry->value[key];
    return fallback;
}

Json mcpTable(ObservedReader& reader)
{
    const auto config = reader.existing(mcpConfigStreamProvider, QStringLiteral("mcp_config"));
    const auto managerEntry = reader.existing(mcpConnectionManagerProvider, QStringLiteral("mcp_runtime"));
    const auto enabled = reader.existing(mcpEnabledProvider, QStringLiteral("mcp_enabled"));
    // Held weakly by the observation: gone with the manager, never rebuilt here.
    const std::shared_ptr<McpConnectionManager> manager =
        managerEntry ? reader.observer.observedObject(reader.container, mcpConnectionManagerProvider) : nullptr;

    Json mcp = Json::object();
    // The status follows the manager object and not its observation, because the observation can
    // outlast the object. Without the manager, servers and tools stay empty, while the fields
    // taken from the config observation are still filled in.
    mcp["status"] = manager ? "available" : "not_initialized";
    mcp["enabled"] = enabled && enabled->value.is_boolean() ? enabled->value : Json();
    mcp["config_status"] = field(config, "status", Json("not_initialized"));
    if (const Json error = field(config, "error", Json()); !error.is_null())
        mcp["config_error"] = error;
    Json servers = Json::array();
    Json tools = Json::array();
    if (manager) {
        const McpConnectionsSnapshot snapshot = manager->snapshot();
        QStringList toolNames;
        for (const auto& tool : *snapshot.tools)
            if (tool)
                toolNames << tool->name();
        for (const QString& name : toolNames)
            tools.push_back(name);
        const Json notRetained{{"status", "unavailable"}, {"reason", "not_retained_by_manager"}};
        for (const McpConnectionState& state : snapshot.states) {
            const QString status = lastWord(mcpConnectionStatusText(state.status));
            // Tools are assigned to servers by name. The closing "__" keeps similar names apart: a
            // server normalized to "docs" gets "mcp__docs__search" but not "mcp__docs2__search".
            const QString prefix = QStringLiteral("mcp__") + normalizeNameForMcp(state.name) + QStringLiteral("__");
            Json own = Json::array();
            for (const QString& name : toolNames)
                if (name.startsWith(prefix))
                    own.push_back(name);
            const std::shared_ptr<McpClient> client = manager->tryGetClient(state.name);
            Json server = Json::object();
            server["name"] = state.name;
            server["status"] = status;
            server["scope"] = lastWord(configScopeText(state.config.scope));
            server["configuration"] = state.config.toJson();
            server["recent_error"] = state.error ? Json(*state.error) : Json();
            server["reconnect_attempt"] = state.reconnectAttempt;
            server["needs_auth"] = state.status == McpConnectionStatus::needsAuth;
            server["server_info"] = state.serverInfo ? Json{{"name", state.serverInfo->name}, {"version", state.serverInfo->version}} : Json();
            server["negotiated_protocol_version"] = client && client->protocolVersion() ? Json(*client->protocolVersion()) : Json();
            server["tools"] = std::move(own);
            // Null for a connected server, otherwise the same word as in status, so a reader can
            // tell why its tools may be missing.
            server["unavailable_reason"] = state.status == McpConnectionStatus::connected ? Json() : Json(status);
            server["actual_spawn_cwd"] = notRetained;
            server["expanded_command_arguments"] = notRetained;
            servers.push_back(std::move(server));
        }
    }
    mcp["servers"] = std::move(servers);
    mcp["pending_approval"] = field(config, "pending_approval", Json::object());
    mcp["plugin_errors"] = field(config, "plugin_errors", Json::array());
    mcp["effective_servers"] = field(config, "effective_servers", Json::object());
    mcp["tools"] = std::move(tools);
    mcp["source_paths"] = field(config, "source_paths", Json::object());
    mcp["network_refresh"] = false;
    return mcp;
}

// The loaded plugins and the installations come from separate providers, and each has its own
// status. A value that is not an array is shown as an empty one while the status stays
// "available", so an empty list need not mean that there are no plugins.
Json pluginsTable(ObservedReader& reader)
{
    const auto loaded = reader.existing(loadedPluginsProvider, QStringLiteral("plugins_runtime"));
    const auto installed = reader.existing(pluginListProvider, QStringLiteral("plugins_installed_runtime"));
    Json plugins = Json::object();
    plugins["status"] = loaded ? "available" : "not_initialized";
    plugins["loaded"] = loaded && loaded->value.is_array() ? loaded->value : Json::array();
    plugins["installations_status"] = installed ? "available" : "not_initialized";
    plugins["installations"] = installed && installed->value.is_array() ? installed->value : Json::array();
    plugins["load_errors"] = Json{{"status", "unavailable"}, {"reason", "enabled_only_provider_does_not_retain_load_errors"}};
    return plugins;
}

Json ruleTexts(const std::vector<PermissionRule>& rules)
{
    Json out = Json::array();
    for (const PermissionRule& rule : rules)
        out.push_back(permissionRuleValueToString(rule));
    return out;
}

// A summary the observation kept, without it being read as a provider: none or invalidated
// shows as unavailable, an error alone as null.
Json observedSummary(const ObservedReader& reader, const ProviderBase& provider)
{
    // Asks the observer directly instead of going through existing(), so a missing summary leaves
    // no trace in availability or omissions. An error that comes with an older value returns that
    // value, without the error.
    const auto entry = reader.observer.lookup(reader.container, provider);
    if (!entry || entry->invalidated)
        return Json{{"status", "unavailable"}};
    if (entry->error && !entry->hasValue)
        return Json();
    return entry->value;
}

Json sessionTable(ObservedReader& reader, const QString& sessionId)
{
    Json permissions{{"status", "not_initialized"}, {"mode", nullptr}, {"pre_plan_mode", nullptr},
                     {"auto_mode_active", false}, {"bypass_available", false}, {"directories", Json::array()}};
    const auto& scopeProvider = sessionScopeProvider(sessionId);
    // existing() records whether there is an observation, but the values below are read from the
    // scope object itself. If that object is gone, permissions keeps the defaults set above and
    // has no "rules" key, even though availability says "available".
    if (reader.existing(scopeProvider, QStringLiteral("session_scope:") + sessionId)) {
        if (const auto scope = reader.observer.observedObject(reader.container, scopeProvider)) {
            // Sorted so that two captures of the same set list the directories alike, whatever
            // order the scope holds them in.
            QStringList directories(scope->sessionDirectories.begin(), scope->sessionDirectories.end());
            directories.sort();
            permissions["status"] = "available";
            permissions["mode"] = scope->permissionMode() ? Json(permissionModeValueName(*scope->permissionMode())) : Json();
            permissions["pre_plan_mode"] = scope->prePlanMode() ? Json(permissionModeValueName(*scope->prePlanMode())) : Json();
            permissions["auto_mode_active"] = scope->autoModeActive();
            permissions["bypass_available"] = scope->isBypassPermissionsModeAvailable();
            permissions["directories"] = directories;
            const PermissionRuleSet rules = scope->sessionRules ? scope->sessionRules->rules() : PermissionRuleSet{};
            permissions["rules"] = Json{{"allow", ruleTexts(rules.allow)}, {"deny", ruleTexts(rules.deny)}, {"ask", ruleTexts(rules.ask)}};
        }
    }
    Json hooks{{"status", "not_initialized"}};
    // Hooks come from their own snapshot store and not from a provider, so the reader cannot note
    // a miss and the omission is added by hand.
    if (const std::optional<HooksConfig> snapshot = hooksConfigSnapshot(sessionId)) {
        hooks["status"] = "available";
        hooks["value"] = hooksSettingsToJson(*snapshot);
    } else {
        reader.omissions << QStringLiteral("session_hooks:") + sessionId + QStringLiteral(":not_initialized");
    }
    const auto tools = reader.existing(toolRegistryProvider(sessionId), QStringLiteral("tools:") + sessionId);
    const auto skills = reader.existing(skillRegistryProvider(sessionId), QStringLiteral("skills:") + sessionId);
    const Json notRead{{"status", "not_initialized"}};
    Json session = Json::object();
    session["permissions"] = std::move(permissions);
    session["hooks"] = std::move(hooks);
    session["tools"] = tools && tools->value.is_object() ? tools->value : notRead;
    session["skills"] = skills && skills->value.is_object() ? skills->value : notRead;
    session["model"] = observedSummary(reader, sessionModelProvider(sessionId));
    session["chat"] = observedSummary(reader, chatStateProvider(sessionId));
    return session;
}

// Lists the fetched flags twice: as cached, and as they resolve once overrides are applied.
// Resolution runs only over the fetched names, so a flag that exists solely as an override does
// not appear; "unobserved_override_only_keys" tells the reader so. A result that is empty or not
// an object gives two empty tables and the status "not_fetched_or_empty".
Json featureFlagsTable()
{
    const Json evaluated = featureFlagValues();
    const bool empty = !evaluated.is_object() || evaluated.empty();
    Json known = Json::object();
    if (!empty)
        for (auto it = evaluated.begin(); it != evaluated.end(); ++it)
            known[it.key()] = featureFlagJson(QString::fromStdString(it.key()));
    return Json{{"status", empty ? "not_fetched_or_empty" : "cached"},
                {"cached_remote_values", empty ? Json::object() : evaluated},
                {"effective_known_values", std::move(known)},
                {"override_sources", "build_time_defines > local_override > memory > disk > default"},
                {"unobserved_override_only_keys", true}};
}

} // namespace

// The list holds the secret values themselves, so it should go to a redactor and not into a log or
// an export. It is put together anew on each call, and a value known to several sources can appear
// more than once.
QStringList knownApplicationSecrets()
{
    QStringList out = DiagnosticConfigurationObserver::rememberedSecrets();
    // A plugin's sensitive options reach its servers' arguments and environment under names of
    // the plugin's choosing: their values are known, not guessed from names.
    for (const auto& [owner, options] : PluginOptionSnapshots::secrets())
        for (const auto& [option, value] : options)
            if (!value.isEmpty())
                out << value;
    // Provider API keys and the browser's cookies live in the secure store, not in any file read here.
    out << knownSecretValues();
    return out;
}

QString redactSecretsForSharing(const QString& text)
{
    // Built on the first call and kept, since it depends on nothing in the text. The cleaner and
    // its secrets are made anew each time, so a secret added since the last call is covered; they
    // must be in place before scrubText() runs.
    static const DiagnosticRedaction shapes(QStringLiteral("shared-text"));
    DiagnosticConfigurationRedaction cleaner(shapes);
    cleaner.rememberSecrets(knownApplicationSecrets());
    return cleaner.scrubText(text);
}

// Gathers only identity and says so by starting the omissions with "configuration:unavailable".
// Because it is noexcept, whatever captureIdentity() or contextOf() throws is caught, and the
// result is then a context holding nothing but its two omissions.
DiagnosticExportContext captureDiagnosticIdentityFromContainer(StateContainer& container) noexcept
{
    try {
        return contextOf(captureIdentity(container, {QStringLiteral("configuration:unavailable")}));
    } catch (...) {
        DiagnosticExportContext ctx;
        ctx.hostOmissions = {QStringLiteral("configuration:unavailable"), QStringLiteral("identity:failed")};
        return ctx;
    }
}

// Unlike the identity capture, this one may throw. Its steps depend on each other: the session
// project is settled before the settings are looked up, the tables are filled before they are
// cleaned, and id is moved away only when no step can add another omission.
DiagnosticExportContext captureDiagnosticConfigurationFromContainer(StateContainer& container)
{
    Identity id = captureIdentity(container, {});
    const auto observer = DiagnosticConfigurationObserver::instance();
    // A redaction of its own: it never makes fingerprints, so its key is fixed.
    const DiagnosticRedaction journalRedaction(QStringLiteral("diagnostic-configuration-capture"));
    // One cleaner serves the whole capture, so that a secret it learns from one value is also
    // hidden in the values cleaned later.
    DiagnosticConfigurationRedaction cleaner(journalRedaction);
    // The summaries hold secrets redacted already: what they hid is hidden from their copies.
    cleaner.rememberSecrets(knownApplicationSecrets());

    Json availability = Json::object();
    Json runtime = Json::object();
    // The reader holds references to these locals and to id.userId and id.omissions. Its notes
    // therefore land directly in the capture's own data, and none of them may be moved from while
    // lookups are still to come.
    ObservedReader reader{container, *observer, id.userId, runtime, availability, id.omissions};
    // The chat list's summary is used as a map from conversation id to project id. A conversation
    // that is missing from it, or has no project string, leaves sessionProject empty.
    if (!id.selected.isEmpty()) {
        const auto chats = reader.existing(dodedovChatsProvider, QStringLiteral("conversation_list"));
        const Json project = field(chats, id.selected.toStdString().c_str(), Json());
        if (project.is_string())
            id.sessionProject = QString::fromStdString(project.get<std::string>());
    }
    // The same choice as in contextOf(). The two must agree, or the project named in the context
    // would differ from the one whose settings are collected below.
    const QString sessionProject = id.sessionProject.isEmpty() ? id.activeProject : id.sessionProject;
    runtime["selection"] = Json{{"user_id", id.userId ? Json(*id.userId) : Json()},
                                {"active_project_id", id.activeProject},
                                {"session_project_id", sessionProject},
                                {"session_ids", id.selected.isEmpty() ? QStringList() : QStringList{id.selected}},
                                {"app_data_root", id.root ? Json(*id.root) : Json()}};
    std::vector<DiagnosticConfigurationSource> sources;
    // An in-memory source: the value cleaned by the capture, or no content and the given state.
    const auto cachedSource = [&](const QString& sourceId, const char* scope, const Json& value, const char* category,
                                  std::optional<QString> path, const Json& status, const Json& error) {
        DiagnosticConfigurationSource s;
        s.id = sourceId;
        s.category = QString::fromLatin1(category);
        s.scope = QString::fromLatin1(scope);
        s.path = std::move(path);
        if (!value.is_null()) {
            s.content = cleaner.clean(value);
            // The flag belongs to the cleaner, not to the value: left set, it would mark the next
            // source as cut short too.
            if (cleaner.truncated()) {
                id.omissions << sourceId + QStringLiteral(":snapshot_limit");
                cleaner.resetTruncated();
            }
        } else {
            // A null value leaves only a status. "loading" is kept as it is, a status that is not
            // a string becomes "not_initialized", and "available" becomes "unavailable".
            s.status = status.is_string() ? QString::fromStdString(status.get<std::string>()) : QStringLiteral("not_initialized");
            // Without content an available source would be taken for a file.
            if (s.status == QLatin1String("available"))
                s.status = QStringLiteral("unavailable");
        }
        if (error.is_string())
            s.error = QString::fromStdString(error.get<std::string>());
        sources.push_back(std::move(s));
    };
    const Json notRead("not_initialized");

    const auto userSettings = reader.existing(userSettingsControllerProvider, QStringLiteral("user_settings"));
    {
        const Json status = field(userSettings, "status", notRead);
        // The two flags are independent: with the status "loading_with_cached_value" and an object
        // as value, both "hydrated" and "loading" are true.
        Json settings{{"status", status},
                      {"hydrated", field(userSettings, "value", Json()).is_object()},
                      {"loading", status == Json("loading") || status == Json("loading_with_cached_value")}};
        if (const Json error = field(userSettings, "error", Json()); !error.is_null())
            settings["error"] = error;
        settings["precedence_low_to_high"] = Json::array({"user", "project", "local", "managed"});
        runtime["settings"] = std::move(settings);
        cachedSource(QStringLiteral("settings_user"), "user", field(userSettings, "value", Json()), "settings",
                     QStringLiteral("profiles.user_settings"), status, field(userSettings, "error", Json()));
    }
    const auto managedSettings = reader.existing(managedSettingsProvider, QStringLiteral("managed_settings"));
    cachedSource(QStringLiteral("settings_managed_runtime"), "managed",
                 managedSettings && managedSettings->value.is_object() ? managedSettings->value : Json(), "settings",
                 std::nullopt, notRead, Json());

    // With neither a session project nor an active one, this whole part is skipped, and its keys
    // are absent from the runtime map instead of null.
    if (!sessionProject.isEmpty()) {
        const auto effective = reader.existing(effectiveSettingsProvider(sessionProject), QStringLiteral("effective_settings"));
        Json table{{"status", field(effective, "status", notRead)}, {"scope_project_id", sessionProject}};
        if (const Json value = field(effective, "value", Json()); !value.is_null())
            table["value"] = value;
        if (const Json error = field(effective, "error", Json()); !error.is_null())
            table["error"] = error;
        table["hooks_are_not_effective_from_merged_settings"] = true;
        runtime["effective_settings"] = std::move(table);

        // A label and not a place on disk: project "p1" gives "project_settings:p1:local".
        // cachedSource() does not add such paths to roots, which take only the files from
        // addFile(). The trusted local settings share the local layer's path and differ by id.
        const QString layerPath = QStringLiteral("project_settings:") + sessionProject + u':';
        for (const auto& [source, scope] : {std::pair{SettingSource::projectSettings, "project"}, std::pair{SettingSource::localSettings, "local"}}) {
            const QString label = QStringLiteral("settings_") + QLatin1String(scope);
            const auto layer = reader.existing(settingsTargetProvider(SettingsTarget{sessionProject, source}), label);
            cachedSource(label, scope, field(layer, "value", Json()), "settings", layerPath + QLatin1String(scope),
                         field(layer, "status", notRead), field(layer, "error", Json()));
        }
        const auto trusted = reader.existing(trustedAutoLocalSettingsProvider(sessionProject), QStringLiteral("trusted_local_settings"));
        cachedSource(QStringLiteral("trusted_local_settings"), "local", field(trusted, "value", Json()), "settings",
                     layerPath + QStringLiteral("local"), notRead, Json());

        const auto permissions = reader.existing(projectPermissionsProvider(sessionProject), QStringLiteral("project_permissions"));
        Json permissionTable{{"status", field(permissions, "status", notRead)}};
        if (const Json value = field(permissions, "value", Json()); !value.is_null())
            permissionTable["value"] = value;
        if (const Json error = field(permissions, "error", Json()); !error.is_null())
            permissionTable["error"] = error;
        runtime["project_permissions"] = std::move(permissionTable);

        const auto paths = reader.existing(localProjectStatesProvider, QStringLiteral("project_paths"));
        // The summary is keyed by project id. A project without an entry is shown as
        // "unavailable", with a null root and no extra directories.
        const Json known = field(paths, sessionProject.toStdString().c_str(), Json());
        runtime["project_paths"] = Json{{"status", known.is_object() ? "available" : "unavailable"},
                                        {"project_id", sessionProject},
                                        {"root_path", known.is_object() ? known.value("root_path", Json()) : Json()},
                                        {"additional_working_directories",
                                         known.is_object() ? known.value("additional_working_directories", Json::array()) : Json::array()}};
    }

    QStringList roots;
    // Every file source is also registered as a root. The path is dereferenced without a check, so
    // a source passed here must have one, as those from fileSource() do.
    const auto addFile = [&](DiagnosticConfigurationSource s) {
        roots << *s.path;
        sources.push_back(std::move(s));
    };
    if (id.userId && id.root) {
        // Only std::invalid_argument becomes an omission, and the sources added before the throw
        // stay in the list. Any other exception leaves the capture.
        try {
            addFile(fileSource("mcp_user", "mcp", "user", FileToolsSandbox::mcpConfigPath(*id.userId)));
            const QString plugins = FileToolsSandbox::pluginsPath(*id.userId);
            addFile(fileSource("installed_plugins", "plugins", "all", QDir(plugins).filePath(QStringLiteral("installed_plugins.json"))));
            addFile(fileSource("known_marketplaces", "plugins", "user", QDir(plugins).filePath(QStringLiteral("known_marketplaces.json"))));
            if (!sessionProject.isEmpty()) {
                const QString project = FileToolsSandbox::projectDirPathSync(*id.userId, sessionProject);
                addFile(fileSource("mcp_project", "mcp", "project", QDir(project).filePath(QStringLiteral("mcp.json"))));
                addFile(fileSource("mcp_local", "mcp", "local", QDir(project).filePath(QStringLiteral("mcp.local.json"))));
                addFile(fileSource("mcp_approvals", "mcp", "local", QDir(project).filePath(QStringLiteral("mcp.approved.json"))));
            }
        } catch (const std::invalid_argument&) {
            id.omissions << QStringLiteral("identity:failed");
        }
    }
    // The managed files belong to no user, so they are collected even when nobody is signed in. An
    // empty path means there is no such folder to look in.
    const QString managed = managedSettingsDirPath();
    if (!managed.isEmpty()) {
        addFile(fileSource("managed_base", "managed_settings", "managed", QDir(managed).filePath(QStringLiteral("managed-settings.json"))));
        const QString dropins = QDir(managed).filePath(QStringLiteral("managed-settings.d"));
        const QFileInfo info(dropins);
        // A folder that is not there says nothing; one that cannot be listed is reported.
        if (info.exists() && (!info.isDir() || !info.isReadable() || !info.isExecutable())) {
            id.omissions << QStringLiteral("managed_dropins:unavailable");
        } else if (info.exists() && !info.isSymLink()) {
            QStringList files;
            const auto entries = QDir(dropins).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::NoSort);
            for (const QFileInfo& e : entries) {
                // Collects one file more than the 64 that are exported, which is enough to know
                // that the limit was passed. With 70 matching files the loop stops at 65, the
                // omission is recorded and 64 are added; with exactly 64 nothing is reported.
                if (files.size() >= 65)
                    break;
                // The listing includes hidden entries, so names with a leading dot are dropped
                // here. The suffix test is case-sensitive.
                if (!e.isSymLink() && e.isFile() && e.fileName().endsWith(QLatin1String(".json")) && !e.fileName().startsWith(u'.'))
                    files << e.absoluteFilePath();
            }
            // The folder is listed unsorted; sorting fixes the order in which the drop-ins appear
            // among the sources.
            std::sort(files.begin(), files.end());
            if (files.size() > 64)
                id.omissions << QStringLiteral("managed_dropins:file_count_limit");
            for (int i = 0; i < std::min<qsizetype>(64, files.size()); ++i)
                addFile(fileSource("managed_dropin", "managed_settings", "managed", files[i]));
            // Gives each drop-in its own id in place of the shared "managed_dropin". The index
            // counts back from the end: with 3 files and 10 sources it runs over 7, 8 and 9. This
            // holds only while the drop-ins are the last entries, so nothing may be added to
            // sources between the two loops.
            for (int i = 0; i < std::min<qsizetype>(64, files.size()); ++i)
                sources[sources.size() - std::min<qsizetype>(64, files.size()) + i].id =
                    QStringLiteral("managed_dropin:") + QFileInfo(files[i]).fileName();
        }
    }
    runtime["mcp"] = mcpTable(reader);
    runtime["plugins"] = pluginsTable(reader);
    if (!id.selected.isEmpty())
        runtime["session:" + id.selected.toStdString()] = sessionTable(reader, id.selected);
    const auto network = reader.existing(networkStatusProvider, QStringLiteral("network"));
    runtime["network"] = Json{{"status", network && network->value.is_string() ? network->value : Json("not_initialized")}};
    const auto sync = reader.existing(globalSyncControllerProvider, QStringLiteral("sync"));
    runtime["sync"] = Json{{"status", sync ? "available" : "not_initialized"}, {"domains", field(sync, "domains", Json::object())}};
    runtime["feature_flags"] = featureFlagsTable();

    // The runtime tables themselves, cleaned before the runtime map so that a secret they hold
    // is known when that map is cleaned.
    const auto runtimeSource = [&](const char* sourceId, const char* category, const char* table) {
        DiagnosticConfigurationSource s;
        s.id = QString::fromLatin1(sourceId);
        s.category = QString::fromLatin1(category);
        s.scope = QStringLiteral("runtime");
        // Needs the table to be in the runtime map already. Only a table that calls itself
        // "available" gets content here; an MCP table without a live manager yields a bare
        // "not_initialized" source, and its config fields appear only in the runtime map.
        if (runtime[table]["status"] == Json("available")) {
            s.content = cleaner.clean(runtime[table]);
            if (cleaner.truncated()) {
                id.omissions << s.id + QStringLiteral(":snapshot_limit");
                cleaner.resetTruncated();
            }
        } else {
            s.status = QStringLiteral("not_initialized");
        }
        sources.push_back(std::move(s));
    };
    runtimeSource("mcp_runtime", "mcp", "mcp");
    runtimeSource("plugins_runtime", "plugins", "plugins");

    // Moved in only now, because each lookup through the reader writes to this object and the last
    // one was for "sync".
    runtime["provider_availability"] = std::move(availability);
    Json frozen = cleaner.clean(runtime);
    if (cleaner.truncated()) {
        id.omissions << QStringLiteral("runtime:snapshot_limit");
        cleaner.resetTruncated();
    }
    // Comes after the last possible omission, "runtime:snapshot_limit", because id is given away
    // here.
    DiagnosticExportContext ctx = contextOf(std::move(id));
    ctx.runtime = std::move(frozen);
    ctx.configurationSources = std::move(sources);
    ctx.registeredRoots = std::move(roots);
    // Read after the final clean(), so that the list also includes what the cleaner learned during
    // this capture.
    ctx.knownSecrets = cleaner.rememberedSecrets();
    return ctx;
}

} // namespace tallisk
