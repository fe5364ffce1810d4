/*
 * Builds the registry of AI tools for one conversation, keeps its MCP part in step with the live
 * servers, and derives subagent run contexts from it. toolRegistryProvider picks the persona and
 * features; buildToolRegistry then awaits the skills and the project, fills a CoreToolContext and
 * registers domain, core and MCP tools in that order, which decides who keeps a shared name.
 * Callbacks in the core tools hold the container pointer and conversation id and look session
 * state up when called, so the container must outlive them. A forked skill runs on the
 * conversation's own registry, an Agent subagent on a copy with fresh file state.
 */
#include "app/state/conversation/conversation_tool_registry.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_shell.h"
#include "app/state/hook_providers.h"
#include "app/state/lsp_recommendation_providers.h"
#include "app/state/memory_hooks.h"
#include "app/state/model_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/skill_registry_providers.h"
#include "app/state/todo_providers.h"
#include "tasks/task_registry.h"
#include "app/state/sync/sync_providers.h"
#include "feature_flags.h"
#include "services/state/session_scope.h"
#include "skills/skill_registry.h"
#include "tool.h"
#include "tool_registry.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/api/rarudarud_pack.h"
#include "tools/bash_tool.h"
#include "tools/file_delete_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "services/session_memory/session_memory.h"
#include "tools/file_tools_sandbox.h"
#include "tools/file_write_tool.h"
#include "tools/invoke_skill_tool.h"
#include "tools/send_user_file_tool.h"
#include "tools/tool_path_resolver.h"
#include "utils/error.h"
#include "utils/hooks/hook_registry.h"
#include "utils/permissions/capability_context.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"

#include <QtCore/QFile>

#include <cstdio>

namespace tallisk {

namespace {

// Finishes without doing anything. postWriteHook returns it when buildMemoryWriteHook gave no
// hook, so the caller has a task to await either way.
Task<void> noMemoryHook() { co_return; }

// Callbacks call this each time they run instead of capturing the scope: they get the scope the
// provider holds at that moment and do not keep an old one alive.
std::shared_ptr<SessionScope> scopeOf(StateContainer* c, const QString& conversationId)
{
    return c->read(sessionScopeProvider(conversationId));
}

// The check for an empty id sits inside the returned function, so a tool can be built without a
// user and fails with kNoUserForToolsMessage when it first asks who the user is.
std::function<QString()> userIdGetter(const QString& userId)
{
    return [userId] {
        if (userId.isEmpty())
            throw Error(ErrorKind::generic, QString::fromUtf8(kNoUserForToolsMessage), QStringLiteral("state"));
        return userId;
    };
}

// Shared by Write and Edit, and by Delete for its fileHistoryProvider alone. Each call makes a
// separate set of callbacks, but they lead to the same session scope, so a file read or changed
// through one tool is known to the others.
FileWriteCollaborators writeCollaborators(const CoreToolContext& ctx, const ConversationSources& sources,
                                          std::function<void(const QString&, const QString&)> activator)
{
    StateContainer* c = ctx.container;
    const QString id = ctx.conversationId;
    FileWriteCollaborators w;
    w.readState = [c, id] { return scopeOf(c, id)->readFileState; };
    w.resolver = ctx.pathResolver;
    w.conditionalSkillActivator = std::move(activator);
    w.costProvider = [c, id] { return scopeOf(c, id)->costAccumulator; };
    w.fileHistoryProvider = [c, id]() -> std::shared_ptr<FileHistoryState> {
        std::shared_ptr<SessionScope> scope = scopeOf(c, id);
        // The aliasing constructor: the pointer refers to the fileHistory member but owns a share
        // of the whole scope, so the scope cannot be destroyed while a tool still holds the
        // history.
        return std::shared_ptr<FileHistoryState>(scope, &scope->fileHistory);
    };
    // Each written or edited file may bring the conversation's one language server suggestion.
    w.postWriteHook = [memoryHook = buildMemoryWriteHook(*c, userIdGetter(ctx.userId), ctx.project.id()), c, id,
                       userId = ctx.userId](QString absolutePath) {
        // The suggestion is offered before the memory hook because the hook takes absolutePath by
        // move; after that the path could no longer be used here.
        offerLspRecommendation(*c, id, userId, absolutePath);
        return memoryHook ? memoryHook(std::move(absolutePath)) : noMemoryHook();
    };
    // Without a gate from the sources, one that returns nothing for every write is put in, so
    // writeContentGate is set in both cases.
    if (sources.memoryWriteGate)
        w.writeContentGate = sources.memoryWriteGate;
    else
        w.writeContentGate = [](const QString&, const std::optional<QString>&, const QString&) -> std::optional<QString> { return std::nullopt; };
    w.secretScan = sources.secretScan;
    w.lspNotify = sources.lspNotify;
    return w;
}

// The needed parts of ctx and sources are copied into locals first, and the lambdas capture those
// copies. Both parameters are references that may be gone when a skill runs, so a lambda must not
// capture them.
InvokeSkillToolCallbacks skillCallbacks(const CoreToolContext& ctx, const ConversationSources& sources)
{
    StateContainer* c = ctx.container;
    const QString id = ctx.conversationId;
    const ResolvedProject project = ctx.project;
    const QString userId = ctx.userId;
    auto registry = ctx.registry;
    std::shared_ptr<SubagentRunner> subagents = sources.subagents;
    auto messages = sources.conversationMessages;

    InvokeSkillToolCallbacks cb;
    cb.conversationId = [id] { return id; };
    cb.userId = userIdGetter(userId);
    cb.projectId = [project] { return project.id(); };
    cb.registerSkillHooks = [c](const QString& conversationId, const QString&, const HooksConfig& hooks, const std::optional<QString>& root) {
        c->read(hookRegistryProvider)->registerSkillHooks(conversationId, hooks, root);
    };
    cb.messages = [messages, id] { return messages ? messages(id) : QList<MessagePtr>(); };
    cb.sessionMemory = [userId, project, id]() -> Task<QString> {
        QString path;
        try {
            // With no user, or when building the path throws std::invalid_argument, path stays
            // empty and the skill gets an empty string: missing session memory does not fail the
            // skill. Other exceptions still pass through.
            if (!userId.isEmpty())
                path = sessionMemoryFileIn(FileToolsSandbox::sessionMemoryPath(userId, project.id()), id);
        } catch (const std::invalid_argument&) {
        }
        if (path.isEmpty())
            co_return QString();
        Task<std::optional<QString>> reading = readSessionMemoryFile(path);
        co_return (co_await std::move(reading)).value_or(QString());
    };
    // A forked skill works on the conversation's own tools and read state.
    cb.forkRunner = [c, id, project, registry, subagents]() -> SkillForkRunner {
        // An empty runner means that forking is not possible now: there is no subagent runner, no
        // conversation, or subagentRunContext found no user or model client. The context is worked
        // out at each call, so a client that appears later is picked up without a rebuild.
        if (!subagents || id.isEmpty())
            return {};
        std::optional<SubagentRunContext> run = subagentRunContext(*c, id, registry(), project);
        if (!run)
            return {};
        return [subagents, run = *run](SkillForkRequest request) -> Task<QString> {
            SubagentRunRequest r;
            r.agentId = request.agentId;
            r.prompt = request.prompt;
            r.model = request.model;
            r.extraAlwaysAllowTools = request.extraAlwaysAllowTools;
            r.signal = request.signal;
            return subagents->run(run, std::move(r));
        };
    };
    cb.shellRunner = [c, id, project, registry](FrontmatterShell shell, const QStringList& allowed) {
        return conversationPromptShellRunner(*c, id, project, registry(), shell, allowed);
    };
    cb.grantAllowedTools = [c, id](const QStringList& names) { grantAlwaysAllowedTools(*c, id, names); };
    cb.skillState = [c, id] { return &scopeOf(c, id)->skillState; };
    cb.forkEnabled = [] { return isFeatureEnabled(QStringLiteral("fork_subagent")); };
    cb.mcp = sources.skillMcp;
    return cb;
}

} // namespace

const QStringList& coreToolOrder()
{
    // buildCoreTools walks this list, so a name missing here is never built there, even if it has
    // a branch of its own. A name without a branch, such as "Grep", goes to sources.coreTool.
    // Moving a name changes the order in which the tools are registered.
    static const QStringList order{
        "Skill",      "AskUserQuestion", "EnterPlanMode", "ExitPlanMode", "list_mcp_resources", "read_mcp_resource", "TaskCreate",
        "TaskGet",    "TaskList",        "TaskUpdate",    "CronCreate",   "CronDelete",         "CronList",          "Agent",
        "TaskOutput", "TaskStop",        "SendMessage",   "Grep",         "session_search_tool", "Glob",             "Read",
        "SendUserFile", "Write",         "Edit",          "Delete",       "switch_project_tool", "update_user_settings",
        "install_plugin", "Bash",        "PowerShell",    "ToolSearch",   "LSP",                "WebFetch",          "snip_tool"};
    return order;
}

ConversationToolSet::ConversationToolSet(std::shared_ptr<ToolRegistry> registry) : registry_(std::move(registry)) {}

bool ConversationToolSet::safeRegister(std::shared_ptr<AiTool> tool, const CapabilityContext* cap)
{
    // The null test comes first because the other two use the tool. With a null cap the capability
    // test is skipped, as for domain and MCP tools. The lookup makes the first holder win: once a
    // domain tool named "Read" is in, the core "Read" is turned away with false.
    if (!tool || (cap && !tool->isEnabled(*cap)) || registry_->lookup(tool->name()))
        return false;
    registry_->registerTool(std::move(tool));
    return true;
}

// Works in three steps: index the live list by name, drop tracked names that are gone, then
// replace or add. With a and b tracked and a live list of a new b and c, a is unregistered, b is
// swapped for the new instance and c is registered and tracked.
void ConversationToolSet::resyncMcpTools(const QList<std::shared_ptr<AiTool>>& live)
{
    QHash<QString, std::shared_ptr<AiTool>> byName;
    QStringList order;
    for (const std::shared_ptr<AiTool>& tool : live) {
        if (!tool)
            continue;
        const QString name = tool->name();
        if (!byName.contains(name))
            order << name;
        // For a repeated name the last tool wins but the first position stays: a live list of x1,
        // y, x2 gives the order x, y with x mapped to x2.
        byName.insert(name, tool);
    }
    // Loops over a copy of the set because the body removes names from mcpNames_, which would
    // invalidate the iteration.
    for (const QString& name : QSet<QString>(mcpNames_)) {
        if (byName.contains(name))
            continue;
        registry_->unregisterTool(name);
        mcpNames_.remove(name);
    }
    for (const QString& name : order) {
        const std::shared_ptr<AiTool>& tool = byName[name];
        // A server that changed a tool (after list_changed or a reconnect) has it anew: its
        // description, schema and hints are the new ones.
        if (mcpNames_.contains(name)) {
            // Compares instances, not contents. The same pointer is left alone, so a resync
            // without changes does not touch the registry; another instance under the same name
            // replaces the old one.
            if (registry_->lookup(name) != tool) {
                registry_->unregisterTool(name);
                registry_->registerTool(tool);
            }
            continue;
        }
        // A name a core or domain tool holds stays theirs: the MCP tool is never tracked, so
        // a later resync cannot take the other tool away.
        if (safeRegister(tool))
            mcpNames_.insert(name);
    }
}

QString ConversationToolSet::toolDump() const
{
    const QStringList names = registry_->toolNames();
    return QStringLiteral("[TOOL_DUMP] total=") + QString::number(names.size()) + QStringLiteral(": ") + names.join(QStringLiteral(", "));
}

// Each name in coreToolOrder is tried once; a branch that leaves tool null drops that name from
// the result. The branches for particular names come before sources.coreTool, so that source is
// not asked for a name handled here, even when the branch yields nothing, as for a disabled
// SendUserFile.
QList<std::shared_ptr<AiTool>> buildCoreTools(const CoreToolContext& ctx, const ConversationSources& sources)
{
    StateContainer* c = ctx.container;
    const QString id = ctx.conversationId;
    std::shared_ptr<SkillRegistry> skills = ctx.skills;
    auto touched = [c, id](const QString& path) { scopeOf(c, id)->touchedFilePaths.insert(path); };
    // Given to Read, Write and Edit. The path is recorded as touched even when there is no skill
    // registry to activate conditional skills in.
    auto activator = [skills, touched](const QString& path, const QString& cwd) {
        if (skills)
            skills->activateConditionalSkillsForPaths({path}, cwd);
        touched(path);
    };
    const std::optional<UserSettings>& settings = c->read(userSettingsProvider).value();
    // Settled once per build, and false while the settings have no value. It governs both "LSP"
    // and "ToolSearch". A later settings change takes effect because toolRegistryProvider tracks
    // the settings and builds again.
    const bool lsp = ctx.effectiveDomainIds.contains(QStringLiteral("workbench")) && settings && settings->lspEnabled;

    QList<std::shared_ptr<AiTool>> out;
    for (const QString& name : coreToolOrder()) {
        std::shared_ptr<AiTool> tool;
        if (name == u"Skill") {
            // Without a skill registry the tool is still made, over an empty one, so it does not
            // have to deal with null.
            tool = std::make_shared<InvokeSkillTool>(skills ? skills : std::make_shared<SkillRegistry>(), skillCallbacks(ctx, sources));
        } else if (name == u"Read") {
            tool = std::make_shared<FileReadTool>([c, id] { return scopeOf(c, id)->readFileState; }, userIdGetter(ctx.userId),
                                                  FileReadTool::Options{activator, ctx.pathResolver});
        } else if (name == u"SendUserFile") {
            if (isSendUserFileEnabled())
                tool = std::make_shared<SendUserFileTool>(ctx.pathResolver);
        } else if (name == u"Write") {
            tool = std::make_shared<FileWriteTool>(writeCollaborators(ctx, sources, activator));
        } else if (name == u"Edit") {
            tool = std::make_shared<FileEditTool>(writeCollaborators(ctx, sources, activator));
        } else if (name == u"Delete") {
            FileDeleteTool::DeleteGate gate = [](const QString&, const QString&) -> std::optional<QString> { return std::nullopt; };
            if (auto memoryGate = sources.memoryDeleteGate)
                gate = [memoryGate](const QString& path, const QString& content) { return memoryGate(path, content); };
            // The history provider is taken from a fresh set of write collaborators, so Delete
            // reaches the same fileHistory in the session scope as Write and Edit do.
            tool = std::make_shared<FileDeleteTool>(ctx.pathResolver, FileDeleteTool::memoryScope(userIdGetter(ctx.userId)), std::move(gate),
                                                    buildMemoryDeleteHook(*c, userIdGetter(ctx.userId), ctx.project.id()),
                                                    writeCollaborators(ctx, sources, activator).fileHistoryProvider);
        } else if (name == u"Bash") {
            const ResolvedProject project = ctx.project;
            BashTool::Options options;
            options.sessionId = id;
            options.tasksProvider = [c, id] { return c->read(tasksProvider(id)).get(); };
            tool = std::make_shared<BashTool>(
                [project] { return std::optional<ResolvedProject>(project); },
                userIdGetter(ctx.userId), options);
        } else if ((name == u"ToolSearch" || name == u"LSP") && !lsp) {
            continue;
        } else if (sources.coreTool) {
            tool = sources.coreTool(name, ctx);
            // Building the tools has a side effect here: the language servers are started, but not
            // unless the LSP tool was really made and the project has a local root path to start
            // them in.
            if (tool && name == u"LSP" && sources.startLanguageServers && ctx.project.local.rootPath)
                sources.startLanguageServers(*ctx.project.local.rootPath);
        }
        if (tool)
            out << tool;
    }
    return out;
}

std::shared_ptr<ToolRegistry> isolateFileToolState(const ToolRegistry& registry)
{
    // One state is created per copy and captured by readState, so the three file tools of a
    // subagent see each other's reads while the conversation's own state stays unchanged.
    auto state = std::make_shared<ReadFileState>();
    auto readState = [state] { return state; };
    auto copy = std::make_shared<ToolRegistry>();
    // The dispatch callbacks are carried over so that calls made through the copy pass through the
    // same ones as calls made through the original.
    copy->onBeforeDispatch = registry.onBeforeDispatch;
    copy->onToolSucceeded = registry.onToolSucceeded;
    for (const std::shared_ptr<AiTool>& tool : registry.tools()) {
        std::shared_ptr<AiTool> next = tool;
        // Goes by the class, not the name: a domain tool that is called "Read" but is no
        // FileReadTool is shared as it is. For Write and Edit the collaborators are copied and two
        // of them changed, so the path resolver, gates, cost and hooks remain the conversation's.
        if (auto* read = dynamic_cast<FileReadTool*>(tool.get())) {
            next = read->withReadState(readState);
        } else if (auto* write = dynamic_cast<FileWriteTool*>(tool.get())) {
            FileWriteCollaborators w = write->collaborators();
            w.readState = readState;
            w.fileHistoryProvider = nullptr;
            next = std::make_shared<FileWriteTool>(std::move(w));
        } else if (auto* edit = dynamic_cast<FileEditTool*>(tool.get())) {
            FileWriteCollaborators w = edit->collaborators();
            w.readState = readState;
            w.fileHistoryProvider = nullptr;
            next = std::make_shared<FileEditTool>(std::move(w));
        }
        copy->registerTool(std::move(next));
    }
    return copy;
}

namespace {
// A tool's summary of what it fetched: the tool call waits for it.
constexpr int kToolModelCallTimeoutMs = 2 * 60 * 1000;

// Sends the prompt as a single user message, to the OpenAI client when the endpoint has one and
// otherwise to the rarudarud client; with both set, the first is used. The cost goes to the
// conversation's accumulator, and the call is limited to 2 * 60 * 1000 = 120000 ms.
Task<QString> summarise(StateContainer* c, QString conversationId, QString prompt, std::shared_ptr<AbortSignal> signal)
{
    const AsyncValue<std::optional<ChatEndpoint>>& v = c->read(chatEndpointProvider(conversationId)).value();
    // Copied before the co_await: v refers to the provider's value, which may change while this
    // coroutine is suspended. The two layers of optional, nothing loaded and no endpoint, become
    // one empty value that ends in the throw below.
    const std::optional<ChatEndpoint> endpoint = v.value ? *v.value : std::nullopt;
    std::shared_ptr<SessionCostAccumulator> cost = scopeOf(c, conversationId)->costAccumulator;
    if (endpoint && endpoint->openAi) {
        OpenAiClient::CallArgs args;
        args.cost = cost;
        args.sessionId = conversationId;
        args.signal = signal;
        args.timeoutMs = kToolModelCallTimeoutMs;
        Json messages = Json::array();
        messages.push_back(Json{{"role", "user"}, {"content", prompt}});
        const LlmResponse r = co_await endpoint->openAi->chatCompletionRaw(std::move(messages), args);
        co_return r.content;
    }
    if (endpoint && endpoint->rarudarud) {
        RarudarudPack pack;
        Json block{{"type", "text"}, {"text", prompt}};
        Json message{{"role", "user"}, {"content", Json::array()}};
        message["content"].push_back(std::move(block));
        pack.messages.push_back(std::move(message));
        RarudarudChatClient::CallArgs args;
        args.cost = cost;
        args.sessionId = conversationId;
        args.signal = signal;
        args.timeoutMs = kToolModelCallTimeoutMs;
        const LlmResponse r = co_await endpoint->rarudarud->chatCompletion(std::move(pack), args);
        co_return r.content;
    }
    throw Error(ErrorKind::generic, QString::fromUtf8(kNoSummariserClientMessage, -1), QStringLiteral("state"));
}

} // namespace

std::function<Task<QString>(QString prompt, std::shared_ptr<AbortSignal> signal)> webFetchSummariser(StateContainer& container,
                                                                                                 const QString& conversationId)
{
    StateContainer* c = &container;
    // summarise takes its arguments by value, so its coroutine frame has its own copies and a
    // running call does not depend on this closure. The endpoint is looked up per call, so a model
    // switch applies to the next summary.
    return [c, conversationId](QString prompt, std::shared_ptr<AbortSignal> signal) {
        return summarise(c, conversationId, std::move(prompt), std::move(signal));
    };
}

QList<MessagePtr> agentSkillListing(const SkillRegistry& skills, const QStringList& allowedToolNames, CompositeMode mode,
                                    const QStringList& domainIds, std::function<std::optional<qint64>()> contextWindowTokens)
{
    // Without the "Skill" tool a subagent could not invoke what the listing names, so it is told
    // nothing.
    if (!allowedToolNames.contains(QStringLiteral("Skill")))
        return {};
    // A new injector: the subagent has been told of nothing yet.
    SkillListingInjector injector(std::move(contextWindowTokens));
    return injector.buildInjection(skills.getActiveSkillsFor(TurnContext::from({}, mode), domainIds));
}

std::function<SubagentRunContext()> agentRunContextFactory(StateContainer& container, const QString& conversationId,
                                                           std::function<std::shared_ptr<ToolRegistry>()> registry,
                                                           const ResolvedProject& project)
{
    StateContainer* c = &container;
    return [c, conversationId, registry = std::move(registry), project]() -> SubagentRunContext {
        const std::optional<QString>& user = c->read(currentUserIdProvider).value();
        std::shared_ptr<ToolRegistry> tools = registry ? registry() : nullptr;
        // registry() gives null once the conversation's registry has been destroyed; that case is
        // reported with the same message as a missing user or conversation.
        if (!user || user->isEmpty() || conversationId.isEmpty() || !tools)
            throw Error(ErrorKind::generic, QString::fromUtf8(kAgentNeedsConversationMessage), QStringLiteral("state"));
        std::optional<SubagentRunContext> run = subagentRunContext(*c, conversationId, isolateFileToolState(*tools), project);
        // The user and the conversation id were checked above, so what can still be missing here
        // is a loaded endpoint with a client, hence the other message.
        if (!run)
            throw Error(ErrorKind::generic, QString::fromUtf8(kAgentNeedsClientMessage), QStringLiteral("state"));
        return *run;
    };
}

std::optional<SubagentRunContext> subagentRunContext(StateContainer& container, const QString& conversationId,
                                                     std::shared_ptr<ToolRegistry> tools, const ResolvedProject& project)
{
    const std::optional<QString>& userId = container.read(currentUserIdProvider).value();
    if (!userId || userId->isEmpty() || conversationId.isEmpty())
        return std::nullopt;
    const AsyncValue<std::optional<ChatEndpoint>>& endpoint = container.read(chatEndpointProvider(conversationId)).value();
    // Stricter than the endpoint callback below: the load must have ended in data, the endpoint
    // must be there, and it must carry at least one of the two clients. Data that holds an empty
    // endpoint therefore gives no context.
    if (endpoint.kind != AsyncValue<std::optional<ChatEndpoint>>::Kind::data || !endpoint.value || !*endpoint.value ||
        (!(*endpoint.value)->openAi && !(*endpoint.value)->rarudarud))
        return std::nullopt;
    StateContainer* c = &container;
    SubagentRunContext run;
    run.conversationId = conversationId;
    run.userId = *userId;
    run.projectId = project.id();
    // Read at each call: the subagent follows the conversation's model and permissions.
    run.endpoint = [c, conversationId]() -> std::optional<ChatEndpoint> {
        const auto& v = c->read(chatEndpointProvider(conversationId)).value();
        return v.value ? *v.value : std::nullopt;
    };
    run.permissionContext = [c, conversationId, project] { return buildSessionPermissionContext(*c, conversationId, project); };
    run.toolRegistry = std::move(tools);
    return run;
}

namespace {

Task<std::shared_ptr<ToolRegistry>> buildToolRegistry(StateContainer* c, QString conversationId, QStringList enabledFeatures, QString personaId,
                                                      QObject* listener)
{
    const QStringList domainIds = domainIdsForPersona(personaId);
    std::shared_ptr<SkillRegistry> skills = co_await firstAsyncData(*c, skillRegistryProvider(conversationId));
    // A copy, not a reference as elsewhere, because it is used after the next co_await, when the
    // provider's value may have changed.
    const std::optional<QString> user = c->read(currentUserIdProvider).value();
    const ResolvedProject project = co_await resolveConversationProject(*c, conversationId);
    if (!user || user->isEmpty())
        throw Error(ErrorKind::generic, QString::fromUtf8(kNoUserForToolsMessage), QStringLiteral("state"));
    const CapabilityContext capability;
    std::shared_ptr<ConversationSources> sources = c->read(conversationSourcesProvider);

    auto set = std::make_shared<ConversationToolSet>(std::make_shared<ToolRegistry>());
    // Weak, because the registry owns the tools and the tools may own ctx.registry: a strong
    // pointer would close a cycle and the registry would never be freed.
    std::weak_ptr<ToolRegistry> weakRegistry = set->registry();
    CoreToolContext ctx;
    ctx.container = c;
    ctx.conversationId = conversationId;
    ctx.userId = *user;
    ctx.project = project;
    ctx.effectiveDomainIds = domainIds;
    ctx.skills = skills;
    // The tools resolve against the folder the permission context and the shell use.
    ctx.pathResolver = std::make_shared<const ToolPathResolver>(
        ToolPathResolver(*user, project.id(), isDesktopPlatform(capability.platform)).withFallbackRoot(project.local.rootPath));
    ctx.registry = [weakRegistry] { return weakRegistry.lock(); };
    ctx.summarise = webFetchSummariser(*c, conversationId);
    ctx.agentRunContext = agentRunContextFactory(*c, conversationId, ctx.registry, project);
    ctx.recordDiscovered = [c, conversationId](const QStringList& names) {
        std::shared_ptr<SessionScope> scope = scopeOf(c, conversationId);
        for (const QString& n : names)
            scope->discoveredToolNames.insert(n);
    };

    // Domain tools first: a domain tool keeps a name a core tool also has.
    if (sources->domainTools)
        for (const QString& domain : domainIds)
            for (const std::shared_ptr<AiTool>& tool : sources->domainTools(domain, conversationId, enabledFeatures))
                set->safeRegister(tool);
    for (const std::shared_ptr<AiTool>& tool : buildCoreTools(ctx, *sources))
        set->safeRegister(tool, &capability);
    // Comes last so that domain and core tools already hold their names. No co_await stands
    // between this and the connect below, so a change signalled on this thread cannot fall between
    // the two and be missed.
    set->resyncMcpTools(sources->mcpTools->value());
    std::fprintf(stderr, "%s\n", qPrintable(set->toolDump()));

    // Live MCP changes resync this registry in place; nothing is rebuilt.
    std::weak_ptr<Notifier<QList<std::shared_ptr<AiTool>>>> feed = sources->mcpTools;
    // The connection holds set strongly, which keeps mcpNames_ and the registry alive until
    // listener is deleted. The feed is weak because the notifier stores this lambda: a strong
    // pointer would make it keep itself alive.
    QObject::connect(sources->mcpTools.get(), &NotifierBase::changed, listener, [set, feed] {
        if (auto f = feed.lock())
            set->resyncMcpTools(f->value());
    });
    co_return set->registry();
}

} // namespace

const ProviderFamily<AsyncNotifier<std::shared_ptr<ToolRegistry>>, QString> toolRegistryProvider(
    QStringLiteral("toolRegistryProvider"), [](StateContainer& c, const QString& conversationId) {
        // A change of the features or of the settings makes the registry anew. The settings value
        // is not used here since buildCoreTools reads it itself. The skill registry is read
        // without being tracked; buildToolRegistry awaits its data.
        const QStringList features = c.track(userSettingsEnabledFeatureIdsProvider).value();
        (void)c.track(userSettingsProvider);
        (void)c.read(skillRegistryProvider(conversationId));
        StateContainer* container = &c;
        // Lives until the value goes: the persona and MCP connections end with it.
        QObject* listener = new QObject;
        // Deleting the listener makes Qt drop the connections that have it as context, so a
        // discarded registry no longer gets MCP resyncs and its tool set can be released.
        c.onDispose([listener] { delete listener; });
        QString persona;
        if (conversationId.isEmpty()) {
            persona = c.read(activePersonaIdProvider);
        } else {
            std::shared_ptr<SessionPersonaController> controller = c.read(dodedovChatSessionActivePersonaIdProvider(conversationId));
            persona = controller->value();
            // The persona decides the domains, which are fixed into a build, so a switch needs a
            // whole new registry, whereas an MCP change is merged into the existing one.
            QObject::connect(controller.get(), &NotifierBase::changed, listener, [container, conversationId] {
                container->invalidate(toolRegistryProvider(conversationId));
            });
        }
        return loadAsync<std::shared_ptr<ToolRegistry>>(c, toolRegistryProvider(conversationId), [container, conversationId, features, persona, listener] {
            return buildToolRegistry(container, conversationId, features, persona, listener);
        });
    });

std::shared_ptr<ToolRegistry> currentConversationToolRegistry(StateContainer& container, const QString& conversationId)
{
    const AsyncValue<std::shared_ptr<ToolRegistry>>& v = container.read(toolRegistryProvider(conversationId)).value();
    // Both tests are needed: a value carried along while the kind is something other than data is
    // not handed out, and data without a value gives null.
    return v.kind == AsyncValue<std::shared_ptr<ToolRegistry>>::Kind::data && v.value ? *v.value : nullptr;
}

namespace {
// Exists for its initialiser, which registers the summary when the program's statics are set up.
// It must stay below toolRegistryProvider: statics in one source file are initialised in order of
// definition, and this one uses the provider. The summary lists tool names, or an empty Json for a
// null registry.
[[maybe_unused]] const bool toolsSummarised = [] {
    DiagnosticConfigurationObserver::instance()->summarise(toolRegistryProvider, [](const AsyncNotifier<std::shared_ptr<ToolRegistry>>& tools) {
        return diagnosticAsyncSummary(tools.value(), [](const std::shared_ptr<ToolRegistry>& registry) {
            return registry ? Json(registry->toolNames()) : Json();
        }, true, "registered");
    });
    return true;
}();
} // namespace

} // namespace tallisk
