/*
 * Chooses the executor for shell lines, decides whether a prompt's or skill's line may run, and
 * tears down a conversation's state. A runner from conversationPromptShellRunner pairs one
 * executor, picked when the runner is built, with a check that builds a new permission context for
 * every command and puts it to the permission engine. Eviction invalidates the per-conversation
 * providers first, then starts the SessionEnd hooks, and only then removes the hook state.
 */
#include "app/state/conversation/conversation_shell.h"

#include "app/state/ai_service_provider.h"
#include "query_engine/state_staleness.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/hook_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "utils/error.h"
#include "utils/hooks/async_hook_registry.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/outside_loop.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_rule.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/shell_mode.h"
#include "utils/state/state_container.h"

namespace tallisk {

std::shared_ptr<ShellModeExecutor> shellModeExecutorFor(StateContainer& container, FrontmatterShell shell, const ResolvedProject& project,
                                                        const QString& conversationId)
{
    // The user is read once, and the lambda below keeps that copy. Without a user, building the
    // lambda still succeeds; the error is thrown when something calls it for the id.
    const std::optional<QString> user = container.read(currentUserIdProvider).value();
    const QString userId = user.value_or(QString());
    std::function<QString()> uidOrThrow = [userId] {
        if (userId.isEmpty())
            throw Error(ErrorKind::generic, QString::fromUtf8(kNoUserForShellMessage), QStringLiteral("state"));
        return userId;
    };
    if (shell == FrontmatterShell::powershell && isPowerShellToolEnabled()) {
        const auto& sources = container.read(conversationSourcesProvider);
        // An unset factory and a null executor from it both fall through to bash, so the caller
        // gets a non-null executor either way.
        if (sources->powerShellExecutor)
            if (auto executor = sources->powerShellExecutor(project, conversationId, uidOrThrow))
                return executor;
    }
    BashTool::Options options;
    options.sessionId = conversationId;
    // The project callback holds its own copy of the project, so the executor does not depend on
    // the caller's reference staying valid.
    return std::make_shared<BashTool>(
        [project] { return std::optional<ResolvedProject>(project); },
        uidOrThrow, options);
}

std::shared_ptr<ShellModeExecutor> shellModeExecutorForDefault(StateContainer& container, const ResolvedProject& project,
                                                               const QString& conversationId)
{
    return shellModeExecutorFor(container, FrontmatterShell::bash, project, conversationId);
}

// The parameters are taken by value because a coroutine can resume after the caller's own objects
// are gone.
Task<bool> checkPromptShellPermission(QStringList allowedTools, QString command, QvPermissionContext context,
                                      std::shared_ptr<ToolRegistry> registry, FrontmatterShell shell)
{
    const std::string tool = shell == FrontmatterShell::powershell ? "PowerShell" : "Bash";
    // The skill's entries are session allow rules: the engine judges the line's compound parts,
    // redirects and substitutions against them as it judges the shell tool's.
    for (const QString& entry : allowedTools)
        context.rules.session.allow.push_back(permissionRuleValueFromString(entry.toStdString()));
    // A null registry is replaced by an empty one. The user id is copied into the lambda here
    // because context is moved into decide below and must not be read after that.
    PermissionEngine engine(registry ? registry : std::make_shared<ToolRegistry>(),
                            userInternalPlaces([id = context.userId.value_or(QString())] { return id; }));
    // Building the input through Json escapes quotes and line breaks in the command: echo "a"
    // becomes {"command":"echo \"a\""}.
    const QString input = QString::fromStdString(Json{{"command", command.toStdString()}}.dump());
    const PermissionOutcome outcome = co_await engine.decide(std::move(context), input, QString::fromStdString(tool));
    // Only an allow runs the line: nobody is asked about a skill's shell line.
    co_return std::holds_alternative<PermissionAllow>(outcome.decision);
}

namespace {

Task<bool> checkWithFreshContext(StateContainer* container, QString conversationId, ResolvedProject project,
                                 std::shared_ptr<ToolRegistry> registry, FrontmatterShell shell, QStringList allowedTools, QString command)
{
    // A fresh context for every line: a change of mode or rules counts at once.
    QvPermissionContext context = buildSessionPermissionContext(*container, conversationId, project);
    co_return co_await checkPromptShellPermission(std::move(allowedTools), std::move(command), std::move(context), std::move(registry), shell);
}

} // namespace

PromptShellRunner conversationPromptShellRunner(StateContainer& container, const QString& conversationId, const ResolvedProject& project,
                                                std::shared_ptr<ToolRegistry> registry, FrontmatterShell shell, QStringList allowedTools)
{
    // The executor is fixed for the runner's lifetime: switching the PowerShell tool on or off
    // later affects only runners built afterwards, while permission changes reach the next
    // command.
    std::shared_ptr<ShellModeExecutor> executor = shellModeExecutorFor(container, shell, project, conversationId);
    StateContainer* c = &container;
    // The container is held as a raw pointer and must outlive the runner; everything else is
    // captured by copy.
    return buildPromptShellRunner(executor, [c, conversationId, project, registry, shell, allowedTools](QString command) {
        return checkWithFreshContext(c, conversationId, project, registry, shell, allowedTools, std::move(command));
    });
}

void evictConversationScope(StateContainer& container, const QString& conversationId)
{
    // Invalidating rather than removing leaves the id usable: the next read of
    // sessionScopeProvider for it builds a new scope.
    container.invalidate(sessionScopeProvider(conversationId));
    container.invalidate(aiServiceProvider(conversationId));
    container.invalidate(toolRegistryProvider(conversationId));
    container.invalidate(sectionEvaluatorProvider(conversationId));
    forgetSessionPersona(container, conversationId);
    if (const auto& sources = container.read(conversationSourcesProvider); sources->evictConversation)
        sources->evictConversation(conversationId);

    auto input = std::make_shared<SessionEndInput>();
    input->sessionId = conversationId;
    // The path is looked up before evictSessionTranscriptPath runs below, so the hooks still
    // receive it.
    input->transcriptPath = transcriptPathFor(conversationId);
    input->reason = QStringLiteral("clear");
    // The dispatch takes its hooks now, before the session's hooks are forgotten below.
    spawnDetached(dispatchOutsideLoop(input, QStringLiteral("clear"), 1500), "SessionEnd hooks");

    // The hook state goes last. Moving these removals above the dispatch would leave the
    // SessionEnd hooks nothing to take from the registry.
    HookRegistry* registry = container.read(hookRegistryProvider);
    registry->removeSessionHooks(conversationId);
    registry->removeUserHooks(conversationId);
    evictHooksConfigSnapshot(conversationId);
    FileChangedWatcher::instance().forgetConfiguredPaths(conversationId);
    evictSessionTranscriptPath(conversationId);
    clearSessionStartHookMessages(conversationId);
    clearPendingAsyncHooks(conversationId);
    container.read(stateStalenessHubProvider)->evict(conversationId);
}

} // namespace tallisk
