/*
 * Runs a subagent headless from its prompt to its final answer. run builds the history, the tool
 * schemas and the callable names, fires the start hooks and hands a RunState to runTurns. That
 * loop drains queued messages, asks the model through callOnceRace and runs its tool calls, until
 * a reply has none and neither a continuation prompt nor a stop hook asks for more. Messages
 * collect in the in-memory history, and most are also appended to a sidechain transcript. After
 * the turns, run sorts a failure into killed, failed or detached, unregisters the extra tools and
 * reports the end.
 */
#include "services/subagent/local_agent_runner.h"

#include "query_engine/attachment_texts.h"
#include "query_engine/build_assistant_message.h"
#include "query_engine/plan_mode_texts.h"
#include "query_engine/task_reminder.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/dodedov_chat/message_packer.h"
#include "services/subagent/subagent_run_internal.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/local_agent/local_agent_state.h"
#include "tasks/task_registry.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/abort_signal.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/cancellation.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "services/sync/dodedov_chat/transcript_scan.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/auto_mode_classifier.h"
#include "utils/permissions/permission_engine.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {
// One step of a subagent, its reply read whole: as long as a summary may take.
constexpr int kSubagentCallTimeoutMs = 5 * 60 * 1000;

// meta is set for text the run adds itself, such as hook feedback and continuation prompts; the
// prompt and the drained messages go in without it.
std::shared_ptr<UserMessage> userMessage(const QString& text, bool meta = false)
{
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = meta;
    return m;
}

QString systemReminder(const QString& text)
{
    return QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>");
}

QSet<QString> blanketDenied(const QvPermissionContext& context)
{
    QSet<QString> names;
    for (const std::string& n : context.rules.blanketDeniedTools())
        names.insert(QString::fromStdString(n));
    return names;
}

// Gets an empty set where just the headless filter matters, as in stripHeadlessInactiveSchemas,
// and the denied names where tools are picked from the registry.
ToolFilterContext headlessView(QSet<QString> blanketDeniedNames)
{
    ToolFilterContext view;
    view.blanketDeniedTools = std::move(blanketDeniedNames);
    view.sessionToolContext.isHeadless = true;
    return view;
}

// callOnce looks for these names among the run's schemas to tell the browser projection which
// browser tools the model has.
const QStringList& browserToolNames()
{
    static const QStringList names{
        QStringLiteral("browser_open_page"),       QStringLiteral("browser_snapshot"),         QStringLiteral("browser_take_screenshot"),
        QStringLiteral("browser_navigate"),        QStringLiteral("browser_click"),            QStringLiteral("browser_type"),
        QStringLiteral("browser_hover"),           QStringLiteral("browser_drag"),             QStringLiteral("browser_handle_dialog"),
        QStringLiteral("browser_evaluate"),        QStringLiteral("browser_tabs"),             QStringLiteral("browser_request_takeover"),
        QStringLiteral("browser_select_option"),   QStringLiteral("browser_press_key"),        QStringLiteral("browser_wait_for"),
        QStringLiteral("browser_download_resources"), QStringLiteral("browser_navigate_back"), QStringLiteral("browser_console_messages"),
        QStringLiteral("browser_clipboard")};
    return names;
}

// Appends through the transcripts' own append. The error text, empty when the line is written whole.
QString appendLine(const QString& file, QByteArray line)
{
    // This runs on a worker thread, so the exception is turned into text here and the awaiting
    // coroutine decides what to do with it.
    try {
        transcript::appendTranscriptLines(file, std::move(line));
        return {};
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

Task<LlmResponse> sendVendorRequest(std::shared_ptr<RarudarudChatClient> client, std::shared_ptr<const DefaultMessagePacker> packer,
                                    QList<MessagePtr> view, QString systemPrompt, RarudarudChatClient::CallArgs args)
{
    RarudarudPack request = co_await packer->packRarudarud(std::move(view));
    // The system prompt has a field of its own in this request, while sendOpenAiRequest puts it
    // first in the message list.
    request.system = systemPrompt;
    co_return co_await client->chatCompletion(std::move(request), std::move(args));
}

Task<LlmResponse> sendOpenAiRequest(std::shared_ptr<OpenAiClient> client, std::shared_ptr<const DefaultMessagePacker> packer,
                                    QList<MessagePtr> view, QString systemPrompt, OpenAiClient::CallArgs args)
{
    const Json packed = co_await packer->packOpenAi(std::move(view));
    Json messages = Json::array({Json{{"role", "system"}, {"content", systemPrompt}}});
    for (const Json& m : packed)
        messages.push_back(m);
    co_return co_await client->chatCompletionRaw(std::move(messages), std::move(args));
}

} // namespace

// The blocking write goes to a worker pool, and callers await it before they go on, which keeps
// the transcript lines in the order of the history. A failed append is logged and the run
// continues. An empty path or a null message writes nothing.
Task<void> persistSidechainEntry(QString file, MessagePtr message)
{
    if (file.isEmpty() || !message)
        co_return;
    QByteArray line = message->toJsonLine() + '\n';
    QFuture<QString> writing = QtConcurrent::run(blockingWorkPool(), &appendLine, file, line);
    const QString error = co_await awaitFuture(std::move(writing));
    if (!error.isEmpty())
        qWarning().noquote() << QStringLiteral("[agent] sidechain append failed (%1): %2").arg(file, error);
}

// The first pass collects the ids that have a result, the second drops assistant messages with an
// unanswered call. The message goes as a whole: with calls a and b and a result for a alone, its
// text and both calls are left out. A call with an empty id does not count as unanswered.
QList<MessagePtr> filterIncompleteToolCalls(const QList<MessagePtr>& messages)
{
    QSet<QString> answered;
    for (const MessagePtr& m : messages)
        if (const auto* u = dynamic_cast<const UserMessage*>(m.get()); u && u->toolCallId && !u->toolCallId->isEmpty())
            answered.insert(*u->toolCallId);
    QList<MessagePtr> kept;
    for (const MessagePtr& m : messages) {
        bool incomplete = false;
        if (const auto* a = dynamic_cast<const AssistantMessage*>(m.get()))
            for (const ContentBlock& block : a->contentBlocks)
                if (const auto* use = std::get_if<ToolUseBlock>(&block); use && !use->toolCallId.isEmpty() && !answered.contains(use->toolCallId))
                    incomplete = true;
        if (!incomplete)
            kept << m;
    }
    return kept;
}

// Reads the name under "function" and gives nullopt when a level is missing or has the wrong type,
// so a malformed schema is skipped by the callers instead of throwing.
std::optional<QString> LocalAgentRunner::openAiSchemaName(const Json& schema)
{
    if (!schema.is_object())
        return std::nullopt;
    const auto fn = schema.find("function");
    if (fn == schema.end() || !fn->is_object())
        return std::nullopt;
    const auto name = fn->find("name");
    if (name == fn->end() || !name->is_string())
        return std::nullopt;
    return QString::fromStdString(name->get<std::string>());
}

// Keeps the given schemas, in their order, whose tool the registry shows in a headless session. No
// denied names go into the view, so a blanket-denied tool keeps its schema here, unlike in the
// registry branch of run.
QList<Json> LocalAgentRunner::stripHeadlessInactiveSchemas(const ToolRegistry& registry, const QList<Json>& schemas)
{
    QSet<QString> offered;
    for (const auto& tool : registry.visibleTools(headlessView({})))
        offered.insert(tool->name());
    QList<Json> kept;
    for (const Json& schema : schemas)
        if (const auto name = openAiSchemaName(schema); name && offered.contains(*name))
            kept << schema;
    return kept;
}

std::optional<QString> LocalAgentRunner::wirePermissionMode(PermissionMode mode)
{
    switch (mode) {
    case PermissionMode::defaultMode:
        return QStringLiteral("default");
    case PermissionMode::acceptEdits:
        return QStringLiteral("acceptEdits");
    case PermissionMode::bypassPermissions:
        return QStringLiteral("bypassPermissions");
    case PermissionMode::plan:
        return QStringLiteral("plan");
    case PermissionMode::dontAsk:
        return QStringLiteral("dontAsk");
    case PermissionMode::autoMode:
        return QStringLiteral("auto");
    }
    // The switch has no default label, so a compiler can warn about a new mode; a value outside
    // the enum ends up here.
    return std::nullopt;
}

HookConfigList LocalAgentRunner::agentHooks(HookEvent event, const QString& agentId) const
{
    return sessionHooksFor ? sessionHooksFor(event, agentId) : HookConfigList();
}

// The last argument is true when the run is in the background or there is no handler to ask. A
// provider that returns nothing counts as no handler.
QvPermissionContext LocalAgentRunner::workerPermissionContext(const QvPermissionContext& context,
                                                              const QSet<QString>& alwaysAllow) const
{
    const bool noHandler = !permissionHandlerProvider || !permissionHandlerProvider();
    return agentWorkerContext(context, alwaysAllow, isBackground || noHandler);
}

// The exception thrown here is internal: run turns it into the status "killed" and passes
// SubagentAbortedException to the caller.
void LocalAgentRunner::checkCancelled(const RunState& run) const
{
    if (run.aborted())
        throw SubagentRunAborted();
}

Task<AgentToolResult> LocalAgentRunner::run(QString agentId, QStringList toolNames, QString prompt, QString systemPrompt,
                                            LocalAgentRunOptions options)
{
    co_await scope_.enter();
    // Held by the run itself: the registry may outlive a runner that goes away mid-run.
    const std::shared_ptr<ToolRegistry> registry = toolRegistry;
    // Shared with the runner, so the run can still ask after its turns whether the runner exists
    // without reading one of its members.
    const std::shared_ptr<const bool> alive = alive_;
    auto state = std::make_shared<RunState>();
    RunState& run = *state;
    run.agentId = agentId;
    run.toolNames = toolNames;
    run.prompt = prompt;
    run.systemPrompt = systemPrompt;
    run.o = std::move(options);
    run.stopwatch.start();

    run.sidechain = SessionPaths::sidechainFile(userId, projectId, sessionId, agentId);
    run.alwaysAllow = run.o.extraAlwaysAllowTools;
    // A fork needs both lists. When a resumed history is given as well, that history wins in the
    // choice below.
    const bool isFork = run.o.forkContextMessages && run.o.forkedPromptMessages;
    const bool isResume = run.o.resumedHistory.has_value();
    if (isResume) {
        run.history = *run.o.resumedHistory;
    } else if (isFork) {
        // The parent's context may hold calls that still wait for their results; they are taken
        // out before the fork's own prompt messages follow.
        run.history = filterIncompleteToolCalls(*run.o.forkContextMessages);
        run.history << *run.o.forkedPromptMessages;
    } else {
        run.history << userMessage(prompt);
    }
    // In a fork or a resumed run too, this writes the new prompt alone; the history taken over is
    // not copied into the sidechain here.
    co_await persistSidechainEntry(run.sidechain, userMessage(prompt));
    for (const MessagePtr& m : run.o.preloadedSkillMessages) {
        run.history << m;
        co_await persistSidechainEntry(run.sidechain, m);
    }

    run.allowedNames = QSet<QString>(toolNames.begin(), toolNames.end());
    QSet<QString> extraNames;
    for (const auto& tool : run.o.extraTools) {
        // A name the registry gives to another tool (the parent's, another agent's) stays that
        // tool's: calling it would reach someone else's server.
        const std::shared_ptr<AiTool> held = toolRegistry ? toolRegistry->lookup(tool->name()) : nullptr;
        if (held && held != tool)
            continue;
        extraNames.insert(tool->name());
        // A tool the registry already holds as the same object is offered as well, but it is not
        // noted in registeredExtra, so this run will not unregister a tool it did not bring.
        if (toolRegistry && !held) {
            toolRegistry->registerTool(tool);
            run.registeredExtra << tool->name();
        }
    }

    if (!isFork && !isResume && skillListingBuilder) {
        const QList<MessagePtr> listing = skillListingBuilder(run.allowedNames);
        // Going from last to first keeps the listing's order: for A, B the loop puts B in front,
        // then A, which gives A, B, prompt.
        for (qsizetype i = listing.size() - 1; i >= 0; --i)
            run.history.prepend(listing[i]);
    }

    // Without a provider the context stays empty: no plan mode reminder is added, and no tool is
    // filtered out as denied.
    const std::optional<QvPermissionContext> startContext =
        permissionContextProvider ? std::optional<QvPermissionContext>(permissionContextProvider()) : std::nullopt;
    if (!isResume && startContext && startContext->mode == PermissionMode::plan && !run.history.isEmpty()) {
        const QString planPath = FileToolsSandbox::planFilePath(userId, projectId, sessionId);
        const QString text = systemReminder(buildPlanModeSubAgentInstructions(QFileInfo::exists(planPath), planPath));
        // Goes in before the last message, so that one stays last: a listing and a prompt become
        // listing, reminder, prompt.
        run.history.insert(run.history.size() - 1, userMessage(text, true));
    }

    // Tool schemas, once per run.
    if (run.o.exactToolSchemas) {
        // Without a registry nothing can be matched, so the schemas stay unset and the callable
        // names are the extra tools alone.
        const QList<Json> kept = toolRegistry ? stripHeadlessInactiveSchemas(*toolRegistry, *run.o.exactToolSchemas) : QList<Json>();
        // The parent's tools are offered, not granted: their calls meet the parent's rules.
        run.callable = extraNames;
        if (!kept.isEmpty()) {
            Json list = Json::array();
            for (const Json& s : kept) {
                list.push_back(s);
                // The dereference holds because stripHeadlessInactiveSchemas keeps only schemas
                // whose name could be read.
                run.callable->insert(*openAiSchemaName(s));
            }
            run.schemas = list;
        }
    } else if (toolRegistry && toolRegistry->toolCount() > 0) {
        const QSet<QString> denied = startContext ? blanketDenied(*startContext) : QSet<QString>();
        Json list = Json::array();
        // An empty toolNames offers all visible tools; otherwise a tool must be named there or be
        // one of the extras. If nothing is left, schemas stays unset rather than holding an empty
        // array.
        for (const auto& tool : toolRegistry->visibleTools(headlessView(denied)))
            if (toolNames.isEmpty() || run.allowedNames.contains(tool->name()) || extraNames.contains(tool->name()))
                list.push_back(tool->toOpenAiSchema());
        if (!list.empty())
            run.schemas = list;
    }
    // With an empty toolNames callable is left unset, which matches the schemas above that then
    // take in all visible tools.
    if (!run.o.exactToolSchemas && !toolNames.isEmpty())
        run.callable = run.allowedNames + extraNames;

    if (hooksOn()) {
        const HookEventBundle bundle = hookBundleFor(HookEvent::subagentStart, sessionId);
        // The agent's own hooks run even when the conversation has none for the event.
        if (!bundle.isEmpty() || !agentHooks(HookEvent::subagentStart, agentId).isEmpty()) {
            auto input = std::make_shared<SubagentStartInput>();
            input->sessionId = sessionId;
            input->transcriptPath = transcriptPathFor(sessionId);
            input->agentId = agentId;
            input->agentType = QString();
            // The agent's own hooks travel in the options together with the run's signal, while
            // the conversation's hooks are passed beside them from the bundle.
            const HookDispatchOptions ho = subagentHookOptions(run.o.signal, agentHooks(HookEvent::subagentStart, agentId));
            const AggregatedHookResult r = co_await hookDispatcher->dispatch(input, bundle.internalHooks, QString(),
                                                                             bundle.pluginHooks, bundle.userHooks, ho);
            // A block, or a hook that gave no verdict, keeps the subagent from starting at all.
            if (r.hasBlock())
                throw Error(ErrorKind::generic, I("A SubagentStart hook kept the subagent from starting: {reason}",
                                                  {{"reason", r.blockingErrors.value(0, QStringLiteral("Blocked by hook"))}}));
            if (!r.additionalContexts.isEmpty()) {
                // The texts of all hooks become one message at the end of the history, so the
                // first request already carries them.
                auto m = userMessage(r.additionalContexts.join(QStringLiteral("\n\n")), true);
                run.history << m;
                co_await persistSidechainEntry(run.sidechain, m);
            }
        }
    }

    std::optional<AgentToolResult> result;
    std::exception_ptr failure;
    // The exception is kept instead of being sorted here, because it must first be clear that the
    // runner still exists: the handlers further down read its members.
    try {
        result = co_await runTurns(run);
    } catch (...) {
        failure = std::current_exception();
    }

    // The runner went away mid-run (its scope cancelled the turns): touch none of it.
    if (!*alive) {
        for (const QString& name : run.registeredExtra)
            registry->unregisterTool(name);
        if (failure)
            std::rethrow_exception(failure);
        // A result that arrived while the runner went away is not returned; the caller sees a
        // cancellation instead.
        throw CancelledError();
    }

    if (failure) {
        run.stopStopwatch();
        // Rethrown to sort it by type. The handlers set the status and may replace failure, and
        // whatever failure then holds is what the caller gets.
        try {
            std::rethrow_exception(failure);
        } catch (const SubagentRunAborted&) {
            run.status = QStringLiteral("killed");
            failure = std::make_exception_ptr(SubagentAbortedException());
        } catch (const SubagentDetachedException&) {
            // A kill also releases a foreground wait; that is no detach.
            if (run.aborted()) {
                run.status = QStringLiteral("killed");
                failure = std::make_exception_ptr(SubagentAbortedException());
            } else {
                run.detached = true;
            }
        } catch (const AutoModeHeadlessAbort& e) {
            run.status = QStringLiteral("failed");
            run.error = e.message();
        } catch (...) {
            if (run.aborted()) {
                run.status = QStringLiteral("killed");
                failure = std::make_exception_ptr(SubagentAbortedException());
            } else if (isForeground && run.replyAppended) {
                result = AgentToolResult{run.lastText.value_or(QString()), run.tracker.totalTokens(), run.tracker.toolUseCount,
                                         run.elapsedMs(), run.lastUsage};
                failure = nullptr;
            } else {
                run.status = QStringLiteral("failed");
                run.error = exceptionText(failure);
            }
        }
    }

    for (const QString& name : run.registeredExtra)
        registry->unregisterTool(name);
    // A detached run reports no end. Otherwise the event needs a local agent task registered under
    // this id, and the run's own error takes precedence over the one stored in the task.
    if (!run.detached && onEvent && taskRegistry) {
        if (const auto task = std::dynamic_pointer_cast<LocalAgentTaskState>(taskRegistry->get(agentId)))
            onEvent(AgentSubagentDoneEvent(run.status, run.error ? run.error : task->error));
    }
    // A missing result always comes with a failure, a detached run included, so the dereference
    // below never meets an empty optional.
    if (failure)
        std::rethrow_exception(failure);
    co_return *result;
}

// Each pass makes one model request. Tool calls, a continuation prompt and a blocking stop hook
// all raise the same counter, so a hook that keeps blocking also ends at the limit. With a limit
// of 1, the tool calls of the first reply are still run, turn becomes 1, and the next pass returns
// the last text without asking the model again.
Task<AgentToolResult> LocalAgentRunner::runTurns(RunState& run)
{
    const int limit = run.o.maxTurns.value_or(kFallbackMaxTurns);
    while (true) {
        if (run.turn >= limit)
            co_return AgentToolResult{run.lastText.value_or(QStringLiteral("Subagent stopped without a final answer.")),
                                      run.tracker.totalTokens(), run.tracker.toolUseCount, run.elapsedMs(), run.lastUsage};
        checkCancelled(run);

        // Messages queued since the last pass go in ahead of the request, so the next reply can
        // already answer them.
        const QStringList pending = run.o.onDrainPendingMessages ? run.o.onDrainPendingMessages() : QStringList();
        for (const QString& text : pending) {
            auto m = userMessage(text);
            run.history << m;
            co_await persistSidechainEntry(run.sidechain, m);
            if (onEvent)
                onEvent(AgentSubagentMessageEvent());
        }

        LlmResponse reply = co_await callOnceRace(run);
        // Results pair with their calls by id, as in the main loop.
        giveToolCallsTheirOwnIds(reply.toolCalls, run.history);
        // Ids, names and a cut are settled on the reply before buildAssistantMessage reads it, so
        // the history and the loop over toolCalls below work from the same calls.
        if (toolRegistry)
            toolRegistry->nameCallsByTheirTools(reply.toolCalls);
        const bool cut = dropCallsOfACutReply(reply);
        // A reply without a usage object leaves lastUsage at the value of an earlier reply.
        if (const auto usage = reply.raw.find("usage"); usage != reply.raw.end() && usage->is_object()) {
            run.tracker.recordUsage(*usage);
            run.lastUsage = *usage;
        }
        MessagePtr assistant = buildAssistantMessage(reply);
        run.history << assistant;
        co_await persistSidechainEntry(run.sidechain, assistant);
        if (onEvent)
            onEvent(AgentSubagentMessageEvent());
        // From here on, an ordinary error in a foreground run gives a partial result instead of a
        // failure; see the last handler in run.
        run.replyAppended = true;
        if (!reply.content.isEmpty()) {
            if (run.o.onMessageAppend)
                run.o.onMessageAppend(reply.content);
            // Not overwritten by a reply without text, so a run whose final reply is empty still
            // returns the text of an earlier one.
            run.lastText = reply.content;
        }
        // The parent reads the last text as the whole answer, so a cut one says it is cut.
        if (cut)
            run.lastText = (reply.content.isEmpty() ? QString() : reply.content + QStringLiteral("\n\n")) +
                           I(QStringLiteral("[The answer was cut off at the model's output limit.]"));

        if (!reply.toolCalls.isEmpty()) {
            // The calls run one after another in the order of the reply, each awaited before the
            // next begins.
            for (const ToolCall& call : reply.toolCalls)
                co_await handleToolCall(run, call);
            if (run.o.onProgressUpdate)
                run.o.onProgressUpdate(run.tracker.snapshot());
            ++run.turn;
            continue;
        }

        // Asked once a reply has no tool calls, and before the stop hooks, so those see a stop
        // that the continuation prompt has let through.
        if (continuationPrompt) {
            if (const std::optional<QString> more = continuationPrompt(run.history)) {
                auto m = userMessage(*more, true);
                run.history << m;
                co_await persistSidechainEntry(run.sidechain, m);
                ++run.turn;
                continue;
            }
        }

        if (hooksOn()) {
            const HookEventBundle bundle = hookBundleFor(HookEvent::subagentStop, sessionId);
            if (!bundle.isEmpty() || !agentHooks(HookEvent::subagentStop, run.agentId).isEmpty()) {
                auto input = std::make_shared<SubagentStopInput>();
                input->sessionId = sessionId;
                input->transcriptPath = transcriptPathFor(sessionId);
                input->agentId = run.agentId;
                input->agentType = QString();
                // True once a stop hook has blocked earlier in this run, since stopBlocked is not
                // reset in the loop. A hook can use it to avoid blocking again and again.
                input->stopHookActive = run.stopBlocked;
                input->agentTranscriptPath = run.sidechain;
                input->lastAssistantMessage = run.lastText;
                const HookDispatchOptions ho = subagentHookOptions(run.o.signal, agentHooks(HookEvent::subagentStop, run.agentId));
                const AggregatedHookResult r = co_await hookDispatcher->dispatch(input, bundle.internalHooks, QString(),
                                                                                 bundle.pluginHooks, bundle.userHooks, ho);
                // preventContinuation outweighs a block: the run then ends as usual, and the
                // feedback is not sent to the model.
                if (r.hasBlock() && !r.preventContinuation) {
                    const QString reason = r.blockingErrors.isEmpty() ? QStringLiteral("SubagentStop hook blocked") : r.blockingErrors.first();
                    auto m = userMessage(QStringLiteral("Stop hook feedback:\n") + reason, true);
                    run.history << m;
                    co_await persistSidechainEntry(run.sidechain, m);
                    run.stopBlocked = true;
                    ++run.turn;
                    continue;
                }
            }
        }

        if (run.o.onProgressUpdate)
            run.o.onProgressUpdate(run.tracker.snapshot());
        // Stopped before the handoff check, so the time the classifier takes does not count
        // towards the run.
        run.stopStopwatch();
        QString text = run.lastText.value_or(QStringLiteral("Subagent finished without text"));
        const std::optional<QString> note = co_await classifyHandoff(run);
        if (note)
            text = *note + QStringLiteral("\n\n") + text;
        // The note stands in front of the answer, so the parent reads the warning first. The
        // trailing true sets this regular end apart from the turn limit and the partial result in
        // run.
        co_return AgentToolResult{text, run.tracker.totalTokens(), run.tracker.toolUseCount, run.elapsedMs(), run.lastUsage, true};
    }
}

// Reads the permission context afresh, so a mode switched during the run counts. Outside auto
// mode, or without a classifier, there is no note. A verdict to block does not hold the answer
// back; it becomes a warning text that runTurns puts in front of it.
Task<std::optional<QString>> LocalAgentRunner::classifyHandoff(RunState& run)
{
    if (!permissionContextProvider)
        co_return std::nullopt;
    const QvPermissionContext context = permissionContextProvider();
    if (context.mode != PermissionMode::autoMode || !context.autoModeClassifier)
        co_return std::nullopt;
    std::optional<AutoModeClassifierResult> verdict;
    try {
        std::vector<MessagePtr> messages(run.history.begin(), run.history.end());
        verdict = co_await context.autoModeClassifier->classifyHandoff(std::move(messages), run.o.signal);
    } catch (...) {
        // Comes first so that a cancellation is passed on; any other classifier error ends without
        // a note.
        rethrowIfCancelled();
        co_return std::nullopt;
    }
    if (verdict->shouldBlock)
        co_return QStringLiteral("SECURITY WARNING: This sub-agent performed actions that may violate security policy. Reason: ") +
            verdict->reason +
            QStringLiteral(". Review the sub-agent's actions carefully before acting on its output.");
    if (verdict->unavailable)
        co_return QStringLiteral("Note: The safety classifier was unavailable when reviewing this sub-agent's work. Please carefully "
                                 "verify the sub-agent's actions and output before acting on them.");
    co_return std::nullopt;
}

// Without a background signal this is a plain call. With one, the model call runs detached and
// delivers into a completer that the watcher can fail, so whichever comes first decides what the
// turn gets.
Task<LlmResponse> LocalAgentRunner::callOnceRace(RunState& run)
{
    if (!run.o.backgroundSignal)
        co_return co_await callOnce(run);
    // One watcher per run; it fails the call in flight when the signal comes.
    if (!run.race) {
        run.race = std::make_shared<RunState::RaceSlot>();
        // Signal and slot are parameters rather than captures: parameters are kept in the
        // coroutine's frame, while captures would vanish with this local lambda long before the
        // signal comes.
        auto watch = [](SharedFuture<void> signal, std::shared_ptr<RunState::RaceSlot> slot) -> Task<void> {
            co_await signal;
            // Set even when no call is in flight, so the next callOnceRace throws before it sends
            // a request.
            slot->fired = true;
            if (slot->current)
                slot->current->completeError(std::make_exception_ptr(SubagentDetachedException()));
        };
        if (run.o.backgroundSignal->isCompleted())
            run.race->fired = true;
        else
            spawnDetached(watch(*run.o.backgroundSignal, run.race), "subagent background signal");
    }
    if (run.race->fired)
        throw SubagentDetachedException();
    // The overtaken call runs on by itself; its late answer lands in a completer nobody reads.
    Completer<LlmResponse> first;
    // Stored before the call is spawned, so the watcher has a completer to fail from the start.
    run.race->current = first;
    spawnDetached(deliverInto(callOnce(run), first), "subagent model call");
    std::shared_ptr<RunState::RaceSlot> slot = run.race;
    // The callback empties current, so a signal between two calls finds nothing to fail and just
    // leaves fired set. It holds the slot itself, not the run.
    Task<LlmResponse> waiting = firstOf(first, [slot] { slot->current.reset(); });
    co_return co_await std::move(waiting);
}

// The same call settings for either client.
template <class Args>
Args LocalAgentRunner::callArgs(const RunState& run) const
{
    Args args;
    args.tools = run.schemas;
    args.model = run.o.model;
    args.effort = run.o.effort;
    args.signal = run.o.signal;
    args.timeoutMs = kSubagentCallTimeoutMs;
    args.cost = costAccumulator;
    args.sessionId = sessionId;
    args.usageKind = QStringLiteral("subagent");
    return args;
}

// Not a coroutine: the body runs at once, while run is alive, and just the returned send task is
// awaited later. Made into a coroutine, a detached call could read a RunState that is already
// gone.
Task<LlmResponse> LocalAgentRunner::callOnce(RunState& run)
{
    if (taskListProvider) {
        const bool hasTaskUpdate = toolRegistry && toolRegistry->lookup(QStringLiteral("TaskUpdate"));
        // The reminder goes into the history itself, not just into this request's view, so later
        // turns still carry it. It is not written to the sidechain.
        if (AttachmentPtr reminder = maybeBuildTaskReminderAttachment(run.history, taskListProvider, hasTaskUpdate))
            run.history << std::make_shared<AttachmentMessage>(std::move(reminder));
    }
    AttachmentPtr environment = buildWorkEnvironment();

    QStringList browserNames;
    if (run.schemas)
        for (const Json& s : *run.schemas)
            if (const auto name = openAiSchemaName(s); name && browserToolNames().contains(*name))
                browserNames << *name;
    if (!browserNames.isEmpty() && toolRegistry) {
        // The schemas were fixed when the run began, but the rules may have changed since. A
        // browser tool that is denied by now is dropped from the names given to the projection.
        const QSet<QString> denied = permissionContextProvider ? blanketDenied(permissionContextProvider()) : QSet<QString>();
        QSet<QString> offered;
        for (const auto& tool : toolRegistry->visibleTools(headlessView(denied)))
            offered.insert(tool->name());
        QStringList still;
        for (const QString& n : browserNames)
            if (offered.contains(n))
                still << n;
        browserNames = still;
    }

    QList<MessagePtr> view;
    // Older work environment entries are left out and the fresh one goes last, so the request
    // carries exactly one. This changes the view alone; the history keeps its entries.
    if (environment) {
        for (const MessagePtr& m : run.history) {
            const auto* a = dynamic_cast<const AttachmentMessage*>(m.get());
            if (a && a->attachment && a->attachment->type() == u"work_environment")
                continue;
            view << m;
        }
        view << std::make_shared<AttachmentMessage>(environment);
    } else {
        view = run.history;
    }
    // An unset provider is replaced by one that gives nothing, so the projection receives a
    // function it can call.
    const std::function<std::optional<QString>()> browserState =
        browserStateText ? browserStateText : std::function<std::optional<QString>()>([] { return std::optional<QString>(); });
    view = projectBrowserStateForRequest(view, browserState, browserNames);

    // Everything the request needs goes by value: an overtaken call outlives its run.
    const std::shared_ptr<const DefaultMessagePacker> pack = packer ? packer : std::make_shared<const DefaultMessagePacker>();
    if (!openAiClient && !rarudarudClient)
        throw StateError(QStringLiteral("No active chat client for Agent subagent."));
    // The OpenAI client is used when both are set; this one serves when it is the only client.
    if (!openAiClient)
        return sendVendorRequest(rarudarudClient, pack, std::move(view), run.systemPrompt, callArgs<RarudarudChatClient::CallArgs>(run));
    return sendOpenAiRequest(openAiClient, pack, std::move(view), run.systemPrompt, callArgs<OpenAiClient::CallArgs>(run));
}

} // namespace tallisk
