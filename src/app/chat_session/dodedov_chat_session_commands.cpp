/*
 * Does the work that slash commands need from a conversation. runSlashCommand gathers the built-in
 * commands, skills, project and session notes, and passes them to processSlashCommand with a
 * context of callbacks; those callbacks lead back here to compact the history, fork a skill,
 * report insights or measure context use. The callbacks that use the controller test a shared
 * alive flag first, because a command can outlast its conversation. Shell lines inside prompts
 * take a separate path that holds the container and the conversation id instead of the controller,
 * and passes a permission check to the runner.
 */
#include "app/chat_session/chat_insights.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tools/file_tools_sandbox.h"
#include "app/chat_session/dodedov_chat_session_controller.h"

#include "app/state/ai_providers.h"
#include "commands.h"
#include "app/state/ai_service_provider.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/conversation/conversation_shell.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/permission_context_providers.h"
#include "app/state/skill_registry_providers.h"
#include "query/read_file_state.h"
#include "skills/skill_registry.h"
#include "query_engine/ai_service.h"
#include "services/api/llm_json_client.h"
#include "services/compact/compact_summariser.h"
#include "services/compact/compactor.h"
#include "services/compact/session_memory_compact.h"
#include "services/compact/token_estimation.h"
#include "services/session_memory/session_memory.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "tools/invoke_skill_tool.h"
#include "utils/messages.h"
#include "utils/shell/shell_mode.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QDateTime>

namespace tallisk {

// The generator sits in a slot so that it can be replaced or left empty; generateInsights tests
// for an empty one before calling it.
const Provider<std::shared_ptr<InsightsSlot>> insightsGeneratorProvider(QStringLiteral("insightsGeneratorProvider"), [](StateContainer&) {
    auto slot = std::make_shared<InsightsSlot>();
    // What insights keep of an account's sessions lives in that account's folder.
    slot->generate = [](auto store, auto client, auto cost, AbortSignal stop) {
        return generateInsightsReport(store, client, cost, FileToolsSandbox::userRootPath(store->userId()), std::move(stop));
    };
    return slot;
});

namespace {

// Matches a user message whose text, after leading whitespace, starts with /compact: "  /compact
// keep the tests" does, "please /compact" does not. A message with a tool call id is a tool's
// result, so its text is never taken for a typed command.
bool isCompactPrompt(const MessagePtr& m)
{
    const auto* u = messageAs<UserMessage>(m);
    if (!u || u->toolCallId)
        return false;
    const QString text = u->content().value_or(QString());
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    return QStringView(text).mid(i).startsWith(u"/compact");
}

// Gives the registry only in the data state. While loading or after a failure the result is null,
// even if an earlier value is still held.
std::shared_ptr<ToolRegistry> loadedToolRegistry(StateContainer& c, const QString& id)
{
    const AsyncValue<std::shared_ptr<ToolRegistry>>& v = c.read(toolRegistryProvider(id)).value();
    return v.kind == AsyncValue<std::shared_ptr<ToolRegistry>>::Kind::data && v.value ? *v.value : nullptr;
}

Task<bool> mayRunPromptShellLine(StateContainer* c, QString id, ResolvedProject project, FrontmatterShell shell, QStringList allowedTools,
                                 QString command)
{
    // Until the registry has loaded nothing can judge the line, so it does not run.
    std::shared_ptr<ToolRegistry> registry = loadedToolRegistry(*c, id);
    if (!registry)
        co_return false;
    // Built anew for each line, so a permission changed since the runner was made counts for the
    // next line.
    QvPermissionContext context = buildSessionPermissionContext(*c, id, project);
    co_return co_await checkPromptShellPermission(std::move(allowedTools), std::move(command), std::move(context), std::move(registry), shell);
}

// The parameters are taken by value because the coroutine suspends before it uses most of them; a
// reference could dangle by then. The container is held by plain pointer and has to outlive the
// run.
Task<PromptShellResult> runPromptShellLine(StateContainer* c, QString id, FrontmatterShell shell, QStringList allowedTools, QString command,
                                           AbortSignal stop)
{
    const ResolvedProject project = co_await resolveConversationProject(*c, id);
    std::shared_ptr<ShellModeExecutor> executor = shellModeExecutorFor(*c, shell, project, id);
    // The check carries the project resolved above, so a line is judged against the same project
    // its executor was made for.
    PromptShellPermissionCheck check = [c, id, project, shell, allowedTools](QString line) {
        return mayRunPromptShellLine(c, id, project, shell, allowedTools, std::move(line));
    };
    PromptShellRunner runner = buildPromptShellRunner(std::move(executor), std::move(check));
    co_return co_await runner(command, stop);
}

} // namespace

// Compacts by one of two roads: without instructions it first tries to build the result from the
// session's notes, and if that gives nothing, or if instructions were given, it has the model
// summarise the history. Throws when the service has compaction switched off.
Task<CompactionResult> DodedovChatSessionController::compactConversation(QList<MessagePtr> messages, QString instructions, AbortSignal stop)
{
    co_await tasks_.enter();
    std::shared_ptr<AiService> service = co_await requireService();
    if (!service->options().compaction)
        throw ChatServiceUnavailableException(QStringLiteral("Compaction is not available for this conversation."));
    // The history may end with the very command that asked for this; it is dropped so that it is
    // not summarised as conversation.
    if (!messages.isEmpty() && isCompactPrompt(messages.last()))
        messages.removeLast();
    const AutoCompactor autoCompactor;
    // Measured before old tool results are cleared below, so the figure describes the conversation
    // as it was.
    const qint64 estimate = autoCompactor.estimator().roughTokenCountForMany(messages);
    const AiServiceOptions& o = service->options();
    const QString projectId = service->projectId();
    // The notes road has no parameter for instructions, so a user who gave some must get the full
    // summary. Whitespace alone counts as none.
    if (instructions.trimmed().isEmpty()) {
        Task<std::optional<CompactionResult>> cheap = trySessionMemoryCompaction(
            o.hookDispatcher, o.hookRegistryRef, messages.mid(compactCutoffIndex(messages)), projectId, sessionId_, QStringLiteral("manual"));
        std::optional<CompactionResult> fromNotes = co_await std::move(cheap);
        if (fromNotes) {
            // Both roads clear this marker only once they have a result; an attempt that throws
            // leaves it as it was.
            clearLastSummarizedMessageId(sessionId_, projectId);
            co_return std::move(*fromNotes);
        }
    }
    Microcompactor::clearOldToolResults(messages);
    std::weak_ptr<AiService> weakService = service;
    // The endpoint is looked up when the summariser asks for it, not fixed here. The callback does
    // not own the service and returns null if the service is gone, has no endpoint provider or has
    // no endpoint.
    const Compactor compactor(compactSummariserFor(
        [weakService]() -> std::shared_ptr<const ChatEndpoint> {
            std::shared_ptr<AiService> s = weakService.lock();
            std::optional<ChatEndpoint> e = s && s->options().endpointProvider ? s->options().endpointProvider() : std::nullopt;
            return e ? std::make_shared<const ChatEndpoint>(std::move(*e)) : nullptr;
        },
        scope_->costAccumulator, sessionId_));
    CompactOptions options;
    if (!instructions.trimmed().isEmpty())
        options.customInstructions = instructions;
    options.transcriptPath = service->transcriptPath();
    options.signal = std::make_shared<AbortSignal>(stop);
    // The skill state pointer shares ownership with scope_, so the whole scope stays alive for as
    // long as the compactor holds it.
    Task<CompactionResult> full =
        compactor.compactConversation(std::move(messages), o.hookDispatcher, o.hookRegistryRef, false, estimate, scope_->readFileState, sessionId_,
                                      std::shared_ptr<const SessionSkillState>(scope_, &scope_->skillState), options);
    CompactionResult result = co_await std::move(full);
    clearLastSummarizedMessageId(sessionId_, projectId);
    co_return result;
}

// Runs the skill through the conversation's own InvokeSkillTool, found by type rather than by
// name. A missing registry and a registry without that tool end in the same exception.
Task<QString> DodedovChatSessionController::forkSkill(PromptCommand command, QString arguments, AbortSignal stop)
{
    co_await tasks_.enter();
    std::shared_ptr<ToolRegistry> registry = co_await firstAsyncData(container_, toolRegistryProvider(sessionId_));
    std::shared_ptr<InvokeSkillTool> skillTool;
    if (registry)
        for (const std::shared_ptr<AiTool>& tool : registry->tools())
            if ((skillTool = std::dynamic_pointer_cast<InvokeSkillTool>(tool)))
                break;
    if (!skillTool)
        throw ChatServiceUnavailableException(QStringLiteral("Fork mode is not available for this conversation."));
    co_return co_await skillTool->runForkedSkill(command, arguments, std::move(stop));
}

// Settles the simple outcomes first: no session store gives "No sessions found.", no usable chat
// model gives a hint to open Settings, and an empty generator slot throws. Only then is a client
// made and the report started.
Task<QString> DodedovChatSessionController::generateInsights(AbortSignal stop)
{
    co_await tasks_.enter();
    const QString noSessions = QStringLiteral("No sessions found.");
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (!store)
        co_return noSessions;
    std::optional<AiModel> model;
    // A ChatServiceUnavailableException leaves model empty, which turns into the hint below; an
    // exception of an unrelated type goes on to the caller.
    try {
        std::shared_ptr<AiService> service = co_await requireService();
        model = service->activeModel();
    } catch (const ChatServiceUnavailableException&) {
        // no model is the hint below
    }
    const AiSubModel* chat = model ? model->child(QStringLiteral("chat")) : nullptr;
    // Past this point model is known to hold a value, which the client's construction relies on
    // when it dereferences it.
    if (!chat || !chat->isUsable())
        co_return QStringLiteral("Insights requires an active chat model (Settings → Models).");
    std::shared_ptr<InsightsSlot> slot = container_.read(insightsGeneratorProvider);
    if (!slot->generate)
        throw ChatServiceUnavailableException(QStringLiteral("Insights are not available in this build."));
    LlmJsonClient::Options options;
    options.maxTokens = 4096;
    options.temperature = 0.3;
    options.sessionId = sessionId_;
    options.backend = container_.read(supabaseClientProvider);
    auto client = std::make_shared<LlmJsonClient>(*model, QStringLiteral("insights"), options);
    InsightsGenerator generate = slot->generate;
    std::shared_ptr<SessionCostAccumulator> cost = scope_->costAccumulator;
    // Captures copies and shared pointers but not the controller, so the report can be started
    // without touching this object.
    std::function<Task<InsightsReport>()> report = [generate, store, client, cost, stop] { return generate(store, client, cost, stop); };
    Task<QString> answer = runInsightsCommand(std::move(report), FileToolsSandbox::userRootPath(store->userId()), QDateTime::currentDateTimeUtc(), stop);
    co_return co_await std::move(answer);
}

// Collects what would fill the model's context (system prompt, instructions, session notes, tools,
// skills, messages) and has the shared function of the same name measure it. Returns nothing
// without an active model, as there is no window to measure against.
Task<std::optional<ContextUsageData>> DodedovChatSessionController::analyzeContextUsage(QList<MessagePtr> messages)
{
    co_await tasks_.enter();
    std::shared_ptr<AiService> service = co_await requireService();
    const std::optional<AiModel> model = service->activeModel();
    if (!model)
        co_return std::nullopt;
    const AiServiceOptions& o = service->options();
    const QList<std::shared_ptr<AiTool>> tools = o.toolRegistry ? o.toolRegistry->tools() : QList<std::shared_ptr<AiTool>>();
    QStringList names;
    for (const std::shared_ptr<AiTool>& t : tools)
        names << t->name();
    const QString systemPrompt = co_await service->buildSystemPrompt(names);
    QList<MemoryFileSource> memoryFiles;
    const QString instructions = co_await service->safeBuildInstructions();
    if (!instructions.isEmpty())
        memoryFiles << MemoryFileSource{QStringLiteral("instructions"), QStringLiteral("INSTRUCTIONS.md"), instructions};
    Task<std::optional<QString>> readingNotes = getSessionMemoryContent(sessionId_, service->projectId());
    const std::optional<QString> notes = co_await std::move(readingNotes);
    if (notes && !notes->isEmpty())
        memoryFiles << MemoryFileSource{QStringLiteral("session-memory"), QStringLiteral("session-memory"), *notes};
    const AutoCompactor autoCompactor;
    // The part of the window kept free by automatic compaction: a window of 200000 with a
    // threshold of 170000 gives 30000. With compaction off nothing is reserved, hence 0.
    const qint64 buffer = o.compaction ? model->contextWindow - autoCompactor.autoCompactThreshold(*model) : 0;
    QList<PromptCommandPtr> skills;
    if (std::shared_ptr<SkillRegistry> registry = co_await firstAsyncData(container_, skillRegistryProvider(sessionId_)))
        skills = registry->all();
    // The namespace is written out because the plain name would find this member function instead
    // of the free one.
    co_return tallisk::analyzeContextUsage(container_.read(subagentRegistryProvider).all(), model->contextWindow,
                                           o.compaction ? &autoCompactor.estimator() : nullptr, memoryFiles, filterLlmView(messages),
                                           model->displayName, buffer, skills, QStringList{systemPrompt}, tools);
}

QStringList DodedovChatSessionController::readFilePaths() const
{
    return scope_ && scope_->readFileState ? scope_->readFileState->keys() : QStringList();
}

std::shared_ptr<SessionCostAccumulator> DodedovChatSessionController::costAccumulator() const
{
    return scope_ ? scope_->costAccumulator : nullptr;
}

// Captures the container and the id rather than this, so the runner does not depend on the
// controller's lifetime. The project is resolved again at each run.
PromptShellRunner DodedovChatSessionController::promptShellRunner(FrontmatterShell shell, QStringList allowedTools) const
{
    StateContainer* c = &container_;
    const QString id = sessionId_;
    return [c, id, shell, allowedTools](const QString& command, const AbortSignal& stop) {
        return runPromptShellLine(c, id, shell, allowedTools, command, stop);
    };
}

// The history and stop signal are captured as they are now, so compaction and context analysis
// work on the messages the command was given, not on later ones.
CommandCallContext DodedovChatSessionController::commandCallContext(QList<MessagePtr> history, AbortSignal stop)
{
    std::shared_ptr<bool> alive = aliveFlag_;
    // The flag is copied out of the controller so that it can still be read after the controller
    // is gone. Each callback that uses the controller calls this before it touches a member.
    auto live = [alive] {
        if (!*alive)
            throw ChatServiceUnavailableException(QStringLiteral("The conversation was closed."));
    };
    CommandCallContext context;
    context.messages = history;
    context.readFilePaths = [this, live] {
        live();
        return readFilePaths();
    };
    context.compact = [this, live, history, stop](QString instructions) {
        live();
        return compactConversation(history, std::move(instructions), stop);
    };
    context.forkSkill = [this, live, stop](PromptCommandPtr command, QString arguments) {
        live();
        return forkSkill(*command, std::move(arguments), stop);
    };
    context.generateInsights = [this, live, stop] {
        live();
        return generateInsights(stop);
    };
    // Fetched now instead of through a callback: the shared pointer stays usable after the
    // conversation closes, so it needs no alive test.
    context.costAccumulator = costAccumulator();
    context.analyzeContextUsage = [this, live, history] {
        live();
        return analyzeContextUsage(history);
    };
    context.reloadPlugins = [this, live] {
        live();
        return reloadPlugins();
    };
    return context;
}

// Runs one slash command and returns its result. Built-in commands go into the list before the
// skills; a missing skill registry just leaves the built-ins.
Task<SlashCommandResult> DodedovChatSessionController::runSlashCommand(QList<MessagePtr> history, QString text, AbortSignal stop)
{
    co_await tasks_.enter();
    QList<CommandPtr> commands = desktopBuiltInCommands();
    if (std::shared_ptr<SkillRegistry> registry = co_await firstAsyncData(container_, skillRegistryProvider(sessionId_)))
        for (const PromptCommandPtr& skill : registry->all())
            commands << skill;
    const ResolvedProject project = co_await resolveConversationProject(container_, sessionId_);
    // The conversation can close during the wait above. Stopping here keeps a closed one from
    // going on to read its notes, and the same test after that read protects the use of scope_
    // below.
    if (!isAlive())
        throw ChatServiceUnavailableException(QStringLiteral("The conversation was closed."));
    const QString projectId = project.id();
    Task<std::optional<QString>> readingNotes = getSessionMemoryContent(sessionId_, projectId);
    const QString memory = (co_await std::move(readingNotes)).value_or(QString());
    if (!isAlive())
        throw ChatServiceUnavailableException(QStringLiteral("The conversation was closed."));
    const std::optional<QString> user = container_.read(currentUserIdProvider).value();
    std::shared_ptr<bool> alive = aliveFlag_;
    // Called whenever the command needs a shell, possibly after a close, so it tests the flag
    // itself instead of relying on the checks above.
    ShellRunnerFactory makeShellRunner = [this, alive](FrontmatterShell shell, QStringList allowedTools) -> PromptShellRunner {
        if (!*alive)
            throw ChatServiceUnavailableException(QStringLiteral("The conversation was closed."));
        return promptShellRunner(shell, std::move(allowedTools));
    };
    Task<SlashCommandResult> running = processSlashCommand(std::move(commands), commandCallContext(history, std::move(stop)), text, projectId, sessionId_,
                                                           memory, &scope_->skillState, std::move(makeShellRunner), user);
    co_return co_await std::move(running);
}

} // namespace tallisk
