/*
 * Builds the permission context that one tool decision is judged by. resolveConversationProject
 * finds the project, and its result is handed to buildSessionPermissionContext, which reads
 * settings, feature flags and the session's scope through the container and lowers the requested
 * mode when a condition for it fails. It then fills in the rule layers, directories and
 * classifier. The finished context reports back through callbacks, which record denials in one
 * shared store and set a checking flag per conversation. Grants from grantAlwaysAllowedTools go
 * into a per-conversation set that each build reads, so they have to be made before the build that
 * should see them.
 */
#include "app/state/permission_context_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/model_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "feature_flags.h"
#include "query/conversation_places.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tool.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "tools/tool_names.h"
#include "utils/permissions/auto_mode_classifier.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/settings/trusted_auto_permission_settings.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"


namespace tallisk {

namespace {

const QString kDefaultSandbox = QStringLiteral("default-sandbox");

// An empty id counts as signed out, so callers only have to test the optional.
std::optional<QString> signedInUserId(StateContainer& c)
{
    const std::optional<QString>& id = c.read(currentUserIdProvider).value();
    if (!id || id->isEmpty())
        return std::nullopt;
    return id;
}

std::optional<PermissionsSettings> projectPermissionsOf(StateContainer& c, const QString& projectId)
{
    // The hook may be unset. That gives the same result as a project without permissions of its
    // own: no project layer.
    const auto& sources = c.read(conversationSourcesProvider);
    return sources->projectPermissions ? sources->projectPermissions(projectId) : std::nullopt;
}

PermissionRuleSet managedRules(StateContainer& c)
{
    return c.read(managedPermissionsProvider).value();
}

bool trustedAutoOptIn(StateContainer& c, const QString& projectId)
{
    // When the hook is set its answer is final, and the user and managed settings below are not
    // consulted.
    const auto& sources = c.read(conversationSourcesProvider);
    if (sources->trustedAutoPermissions)
        return sources->trustedAutoPermissions(projectId).autoModeOptIn;
    const std::optional<UserSettings>& user = c.read(userSettingsProvider).value();
    if (!user)
        return false; // settings still loading: no one has opted in yet
    return resolveTrustedAutoPermissionSettings(*user, std::nullopt, std::optional<Json>(c.read(managedSettingsProvider).value())).autoModeOptIn;
}

} // namespace

const ProviderFamily<std::shared_ptr<Notifier<QSet<QString>>>, QString> alwaysAllowToolsProvider(
    QStringLiteral("alwaysAllowToolsProvider"),
    [](StateContainer&, const QString&) { return std::make_shared<Notifier<QSet<QString>>>(); });

const ProviderFamily<std::shared_ptr<Notifier<bool>>, QString> autoModeCheckingProvider(
    QStringLiteral("autoModeCheckingProvider"), [](StateContainer&, const QString&) { return std::make_shared<Notifier<bool>>(false); });

const Provider<std::shared_ptr<AutoModeDenialsStore>> autoModeDenialsProvider(
    QStringLiteral("autoModeDenialsProvider"), [](StateContainer&) { return std::make_shared<AutoModeDenialsStore>(); });

void grantAlwaysAllowedTools(StateContainer& container, const QString& conversationId, const QStringList& names)
{
    // Collects canonical names only. For example, {"bash", "nothing-like-a-tool"} becomes
    // {"Bash"}, and a list with no known tool returns early, so the notifier is not touched.
    QSet<QString> mapped;
    for (const QString& name : names)
        if (const auto canonical = ToolNames::ccToolNameToQv(name))
            mapped.insert(*canonical);
    if (mapped.isEmpty())
        return;
    auto holder = container.read(alwaysAllowToolsProvider(conversationId));
    // The union keeps earlier grants: {"Bash"} stays in the set when another tool is granted
    // later, and granting it twice changes nothing.
    holder->set(holder->value() | mapped);
}

PermissionMode parsePermissionModeSetting(const QString& name)
{
    // The match is exact and case-sensitive. The word for autoMode is "auto", so "autoMode" itself
    // falls through to the default, as does an empty string.
    if (name == u"acceptEdits")
        return PermissionMode::acceptEdits;
    if (name == u"bypassPermissions")
        return PermissionMode::bypassPermissions;
    if (name == u"dontAsk")
        return PermissionMode::dontAsk;
    if (name == u"auto")
        return PermissionMode::autoMode;
    if (name == u"plan")
        return PermissionMode::plan;
    return PermissionMode::defaultMode;
}

PermissionRuleSet platformLayerFor(const CapabilityContext& capability)
{
    PermissionRuleSet layer;
    // Android or iOS yields one deny entry with no pattern beside the tool name. Allow and ask
    // stay empty on every platform, so this layer can only take away.
    if (!isDesktopPlatform(capability.platform))
        layer.deny.push_back(PermissionRule{"Bash", std::nullopt});
    return layer;
}

// The id is taken by value because this is a coroutine: its frame must own the string across the
// suspension below. The container is held by reference and must stay alive until the task
// finishes.
Task<ResolvedProject> resolveConversationProject(StateContainer& container, QString conversationId)
{
    // Held as a shared pointer so that the hooks called after the co_await still exist.
    std::shared_ptr<ConversationSources> sources = container.read(conversationSourcesProvider);
    QString projectId;
    if (conversationId.isEmpty()) {
        projectId = sources->activeProjectId ? sources->activeProjectId() : kDefaultSandbox;
    } else {
        // Stays in force when nobody is signed in, when no metadata is found, or when the metadata
        // has a missing or empty project id.
        projectId = kDefaultSandbox;
        std::shared_ptr<SessionStore> store = signedInUserId(container) ? container.read(dodedovChatSessionStoreProvider) : nullptr;
        if (store) {
            const std::optional<LogOption> meta = co_await store->getMetadata(conversationId);
            if (meta && meta->projectId && !meta->projectId->isEmpty())
                projectId = *meta->projectId;
        }
    }
    if (sources->resolveProject)
        co_return co_await sources->resolveProject(projectId);
    co_return sandboxProject(projectId);
}

QvPermissionContext buildSessionPermissionContext(StateContainer& container, const QString& conversationId,
                                                  const ResolvedProject& project)
{
    std::shared_ptr<SessionScope> scope = container.read(sessionScopeProvider(conversationId));
    const CapabilityContext capability;
    const bool desktop = isDesktopPlatform(capability.platform);
    const std::optional<QString> userId = signedInUserId(container);
    const std::optional<PermissionsSettings> projectPermissions = projectPermissionsOf(container, project.id());
    const bool bypassDisabled = readBypassPermissionsModeDisabled(container, projectPermissions);
    const bool optIn = trustedAutoOptIn(container, project.id());
    const bool bypassFlag = isFeatureEnabled(QStringLiteral("bypass_permissions_mode"));
    const bool autoFlag = isFeatureEnabled(QStringLiteral("auto_mode"));

    // A session that never chose a mode starts from the default. The chain below can only lower
    // the mode: off the desktop everything becomes default, while on it acceptEdits, dontAsk and
    // plan pass unchanged. Bypass needs the flag, no disabling setting and a scope that made it
    // available, so flag on but not available gives default.
    PermissionMode mode = scope->permissionMode().value_or(PermissionMode::defaultMode);
    if (!desktop)
        mode = PermissionMode::defaultMode;
    else if (mode == PermissionMode::bypassPermissions && !(bypassFlag && !bypassDisabled && scope->isBypassPermissionsModeAvailable()))
        mode = PermissionMode::defaultMode;
    else if (mode == PermissionMode::autoMode && !(autoFlag && optIn))
        mode = PermissionMode::defaultMode;
    // For autoMode the flag and opt-in were already checked above. They are repeated for plan,
    // which keeps its mode without them but must not arm the classifier.
    const bool autoArmed = (mode == PermissionMode::autoMode || (mode == PermissionMode::plan && scope->autoModeActive())) && autoFlag && optIn;

    const QString appRoot = FileToolsSandbox::appDataRoot();
    const QString root = project.local.rootPath.value_or(QString());
    if (userId) {
        // Best effort: a scratchpad that cannot be made only shows when a tool writes there.
        static QSet<QString> done;
        // One attempt per user and project in this process. The key is stored before the attempt,
        // so a failure is not retried on later builds.
        const QString key = *userId + u'/' + project.id();
        if (!done.contains(key)) {
            done.insert(key);
            try {
                FileToolsSandbox::ensureProjectScratchpad(*userId, project.id());
            } catch (const std::exception&) {
            }
        }
    }

    QvPermissionContext ctx;
    ctx.mode = mode;
    // Without a project root the result is the account's folder, then the project's extra
    // directories, then the session's.
    ctx.workingDirectories = WorkingDirSet(conversationWorkingDirectories(appRoot, userId, root, project.additionalWorkingDirectories(),
                                                                          QStringList(scope->sessionDirectories.begin(), scope->sessionDirectories.end())));
    if (const auto scratch = projectScratchpadDirectory(appRoot, userId, project.id()))
        ctx.scratchpadDirectories = WorkingDirSet({*scratch});
    ctx.rules.bundled = bundledDefaultRules();
    if (userId)
        ctx.ownKeptPlaces = conversationOwnPlaces(*userId, project.id(), conversationId);
    ctx.rules.platform = platformLayerFor(capability);
    ctx.rules.anchor = root.toStdString();
    ctx.rules.policy = managedRules(container);
    if (const std::optional<UserSettings>& user = container.read(userSettingsProvider).value())
        ctx.rules.user = user->permissions.rules();
    if (projectPermissions)
        ctx.rules.project = projectPermissions->rules();
    if (scope->sessionRules)
        ctx.rules.session = scope->sessionRules->rules();
    ctx.capabilityContext = capability;
    ctx.userId = userId;
    ctx.projectId = project.id();
    // Without a root there is no shell directory to look up, so the working directory stays empty.
    ctx.workingDirectory = root.isEmpty() ? QString() : ShellCwdStore::instance().resolve(root);
    ctx.alwaysAllowTools = container.read(alwaysAllowToolsProvider(conversationId))->value();
    // Uses the same conditions as the mode check above. Keep the two in step, or the context could
    // offer a bypass that the next build takes back.
    ctx.isBypassPermissionsModeAvailable = scope->isBypassPermissionsModeAvailable() && desktop && bypassFlag && !bypassDisabled;
    ctx.bypassPermissionsModeDisabled = bypassDisabled;
    ctx.autoModeActive = autoArmed;
    ctx.autoModeDenials = scope->autoModeDenials;

    // The callbacks below keep this raw pointer, so the container must outlive the context and its
    // classifier.
    StateContainer* c = &container;
    AutoModeClassifier::Config config;
    config.resolveModel = [c] { return firstAsyncData(*c, smallFastModelProvider); };
    // Messages are fetched when the classifier asks, not now, so it sees the conversation as it
    // stands then. Without a hook the list is empty.
    config.messages = [c, conversationId] {
        const auto& sources = c->read(conversationSourcesProvider);
        std::vector<MessagePtr> out;
        if (sources->conversationMessages)
            for (const MessagePtr& m : sources->conversationMessages(conversationId))
                out.push_back(m);
        return out;
    };
    // Weak, so that a classifier still in use does not keep an ended session's scope alive. Once
    // the scope is gone, cost yields null.
    std::weak_ptr<SessionScope> weakScope = scope;
    config.cost = [weakScope]() -> std::shared_ptr<SessionCostAccumulator> {
        auto s = weakScope.lock();
        return s ? s->costAccumulator : nullptr;
    };
    // The classifier's own allow, softDeny and environment come from user settings alone; the
    // project's permissions do not feed them.
    if (const std::optional<UserSettings>& user = container.read(userSettingsProvider).value()) {
        config.allow = user->permissions.autoMode.allow;
        config.softDeny = user->permissions.autoMode.softDeny;
        config.environment = user->permissions.autoMode.environment;
    }
    config.timeoutMs = 25000;
    // The registry is looked up on each call. A missing registry or an unknown tool gives nullopt
    // instead of formatted input.
    config.formatToolInput = [c, conversationId](const QString& toolName, const Json& input) -> std::optional<QString> {
        std::shared_ptr<ToolRegistry> registry = currentConversationToolRegistry(*c, conversationId);
        std::shared_ptr<AiTool> tool = registry ? registry->lookup(toolName) : nullptr;
        if (!tool)
            return std::nullopt;
        return tool->toAutoClassifierInput(input);
    };
    config.backend = container.read(supabaseClientProvider);
    // The config is moved from here, so every field has to be set before this line.
    ctx.autoModeClassifier = std::make_shared<AutoModeClassifier>(std::move(config));
    ctx.onAutoModeDenial = [c](const AutoModeDenial& denial) { c->read(autoModeDenialsProvider)->record(denial); };
    ctx.onAutoModeChecking = [c, conversationId](bool checking) { c->read(autoModeCheckingProvider(conversationId))->set(checking); };
    return ctx;
}

} // namespace tallisk
