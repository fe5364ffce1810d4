/*
 * Lets the model hand a task to a subagent and returns either its finished answer or a launch
 * notice. A call passes through validateInput and checkPermissionsWithContext, while execute
 * repeats the type checks itself, gathers what the run needs into one shared Run and picks a path.
 * The background path registers the task, spawns runAsync on scope_ and returns at once; the
 * foreground path awaits runSubagent and can still be moved to the background midway. Both paths
 * go through runSubagent, which sets up skills, servers and hooks around the runner and tears them
 * down again. bindReply supplies the event callback, cancel token and fork context that execute
 * reads, so a fork needs it called first with a fork context.
 */
#include "tools/agent_tool.h"

#include "agents/subagent_tool_filter.h"
#include "query_engine/system_prompt.h"
#include "services/compact/token_estimation.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/subagent/local_agent_runner.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "skills/command_metadata.h"
#include "skills/prompt_command.h"
#include "skills/skill_registry.h"
#include "tasks/local_agent/agent_memory_snapshot.h"
#include "tasks/local_agent/fork_subagent.h"
#include "tasks/local_agent/local_agent_lifecycle.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "tool_registry.h"
#include "tools/task_output_tools.h"
#include "utils/async/abort_signal.h"
#include "utils/hooks/hook_registry.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

QString trimmed(const Json& input, const char* key) { return jsonString(input, key).trimmed(); }

// Builds the trailer that tells the model how to go on with a finished agent and what the run
// cost. The type "session-memory" gets a note that it can't be resumed; other types get the
// SendMessage hint with their id. For id "a1" with 1200 tokens, the text starts "agentId: a1 (use
// SendMessage with to: 'a1' to continue this agent)" and then a usage block with "total_tokens:
// 1200".
QString usageBlock(const QString& id, const QString& type, const AgentToolResult& r)
{
    const QString tail = type == u"session-memory" ? QStringLiteral(" (this agent cannot be resumed)")
                                                   : QStringLiteral(" (use SendMessage with to: '") + id + QStringLiteral("' to continue this agent)");
    return QStringLiteral("agentId: ") + id + tail + QStringLiteral("\n<usage>total_tokens: ") + QString::number(r.totalTokens) +
        QStringLiteral("\ntool_uses: ") + QString::number(r.toolUseCount) + QStringLiteral("\nduration_ms: ") + QString::number(r.durationMs) +
        QStringLiteral("</usage>");
}

// A definition's hooks for one task: what it declares for "Stop" runs when the subagent stops.
HooksConfig subagentHooks(HooksConfig hooks)
{
    // The parameter is taken by value, so the renaming changes this copy and leaves the caller's
    // definition as it was. Entries for other events pass through unchanged.
    for (HooksConfigEntry& e : hooks)
        if (e.eventName == u"Stop")
            e.eventName = QStringLiteral("SubagentStop");
    return hooks;
}

// Model name of whichever client the runner holds. The OpenAI client is asked first, so it wins if
// both are set; with neither the result is an empty string.
QString clientModel(const LocalAgentRunner& runner)
{
    if (runner.openAiClient)
        return runner.openAiClient->config().model;
    if (runner.rarudarudClient)
        return runner.rarudarudClient->model().model;
    return {};
}

} // namespace

// One subagent run as both paths and a detach carry it.
struct AgentTool::Run {
    std::shared_ptr<LocalAgentTaskState> state;
    std::shared_ptr<TaskRegistry> tasks;
    std::shared_ptr<LocalAgentRunner> runner;
    SubagentDefinition definition;
    bool fork = false;
    QStringList toolNames;
    QString systemPrompt;
    // This field and the next two are filled for a fork and stay unset for other agents. The
    // runner receives them as separate options, so an unset value means the run starts from its
    // own system prompt and prompt text.
    std::optional<QList<MessagePtr>> forkContext;
    std::optional<QList<MessagePtr>> forkedPrompt;
    std::optional<QList<Json>> schemas;
    // Set on the foreground path when bindReply gave a cancel token. A run launched directly in
    // the background leaves it empty, so it isn't tied to the turn that launched it.
    std::shared_ptr<AbortSignal> signal;
    std::function<bool()> isAborted;
    // Comes from the foreground registration and is cleared in the copy of the Run that continues
    // after a detach.
    std::optional<SharedFuture<void>> backgroundSignal;
};

std::optional<AgentTaskFields> agentTaskFields(const TaskStateBase& task)
{
    // Other kinds of task fail the cast and give nullopt, so callers can pass a task of unknown
    // kind. The result text inside the returned fields is itself optional, since an agent that
    // hasn't finished has no result yet.
    const auto* agent = dynamic_cast<const LocalAgentTaskState*>(&task);
    if (!agent)
        return std::nullopt;
    return AgentTaskFields{agent->prompt, agent->result ? std::optional<QString>(agent->result->content) : std::nullopt, agent->error};
}

AgentTool::AgentTool(AgentToolDeps deps) : deps_(std::move(deps))
{
    // TaskStop and the chat's stop controls reach subagents through the task stop service.
    ensureLocalAgentKillerRegistered();
}

// Rebinds the tool to the current reply. The callback is assigned through the shared pointer
// rather than replacing the pointer, so resume handlers holding a weak reference to the same slot
// see the new callback.
void AgentTool::bindReply(AgentEventCallback emitter, std::optional<TurnCancelToken> cancel, std::optional<ForkSpawnContext> fork)
{
    *emitter_ = std::move(emitter);
    // The token is overwritten even by nullopt, so a reply without one drops the old token. The
    // fork context differs: it is replaced when a new one is given and otherwise kept from an
    // earlier call.
    cancel_ = std::move(cancel);
    if (fork)
        fork_ = std::move(fork);
}

// Assembles the prompt text the model reads about this tool. Nearly each section has two wordings,
// chosen by whether forking is enabled, and they must agree with parametersSchema and execute:
// what an omitted subagent_type means and whether run_in_background exists both depend on the same
// switch.
QString AgentTool::description() const
{
    const bool forks = isForkSubagentEnabled();
    QStringList lines;
    // Types denied by permission rules are left out, so the model isn't offered one that execute
    // would refuse. Types from sources other than the built-in one are skipped here too, though
    // the registry may still let them be spawned.
    for (const SubagentDefinition& d : deps_.definitions ? deps_.definitions().all() : QList<SubagentDefinition>()) {
        if (d.source != SubagentSource::builtIn || d.description.isEmpty() || typeDenied(d.agentType))
            continue;
        // A missing tool list and a list holding just the wildcard both mean no restriction. A
        // list with the wildcard plus another name is not equal to the one-entry list, so its
        // entries are printed as they are.
        const bool all = !d.tools || *d.tools == QStringList{QString::fromLatin1(SubagentDefinition::kAllTools)};
        lines << QStringLiteral("- ") + d.agentType + QStringLiteral(": ") + d.description +
                (all ? QStringLiteral(" (Tools: all available)") : QStringLiteral(" (Tools: ") + d.tools->join(QStringLiteral(", ")) + QStringLiteral(")"));
    }
    QString out = QStringLiteral(
                      "Launch a new agent to handle complex, multi-step tasks autonomously. The Agent tool launches specialized "
                      "agents; each agent type has its own tools.\n\n"
                      "Available agent types and the tools they have access to:\n") +
        lines.join(QStringLiteral("\n"));
    out += forks ? QStringLiteral("\n\nWhen subagent_type is omitted, you fork yourself: the fork inherits your full conversation context.\n\n")
                 : QStringLiteral("\n\nWhen subagent_type is omitted, the general-purpose agent is used.\n\n"
                                  "When NOT to use the Agent tool:\n"
                                  "- To read a known path, use Read or Glob.\n"
                                  "- To find a class definition, use Glob.\n"
                                  "- To search within 2-3 files, use Read.\n"
                                  "- For tasks unrelated to the agents listed above.\n\n");
    out += QStringLiteral("Usage notes:\n"
                          "- Give a short (3-5 word) description.\n"
                          "- Launch several agents concurrently with several Agent calls in one message.\n"
                          "- The agent's result is not visible to the user: summarise it.\n");
    // With forking on, the schema has no run_in_background parameter, so advice about it is left
    // out.
    if (!forks)
        out += QStringLiteral("- With run_in_background you are notified automatically on completion: do not sleep or poll. Run in the "
                              "foreground when you need the results before going on.\n");
    out += QStringLiteral("- Continue an agent with SendMessage, using its id or name as `to`; its context is preserved.\n");
    out += forks ? QStringLiteral("- Only invocations with a subagent_type start fresh, without your context.\n")
                 : QStringLiteral("- Each Agent invocation starts fresh.\n");
    out += forks ? QStringLiteral("- Trust the agent's outputs. Say whether you expect code or only research.\n")
                 : QStringLiteral("- Trust the agent's outputs. Say whether you expect code or only research: the agent does not know the "
                                  "user's intent.\n");
    out += QStringLiteral("- For requests to work \"in parallel\", send one message with several Agent tool uses.\n\n");
    if (forks)
        out += QStringLiteral(
            "## When to fork\n"
            "Fork when the intermediate output is not worth keeping in your context: open-ended research (parallel forks for "
            "independent questions), and implementation work of more than a couple of edits. Forks share your prompt cache, so "
            "do not set `model` on a fork. Pass a short lowercase `name` of one or two words so the fork shows in the agents "
            "panel. Do not read the `output_file` unless the user asks for a progress check. Never predict or fabricate a "
            "fork's results: the notification arrives as a user-role message in a later turn. A fork prompt is a directive "
            "with an explicit scope.\n\n");
    out += QStringLiteral("## Writing the prompt\n");
    if (forks)
        out += QStringLiteral("A fresh agent with a subagent_type starts with zero context. ");
    out += QStringLiteral(
        "Brief the agent like a colleague who has not seen the conversation: the goal and why, what you learned or ruled out, "
        "enough context for judgement. Ask for a short answer when you want one (\"report in under 200 words\"). Hand over "
        "exact commands for lookups and the question for investigations. ");
    out += forks ? QStringLiteral("For fresh agents, terse command-style prompts give shallow work. ")
                 : QStringLiteral("Terse command-style prompts give shallow work. ");
    out += QStringLiteral("**Never delegate understanding**: include file paths, line numbers and what to change.\n\n## Examples\n");
    out += forks ? QStringLiteral(
                       "- \"Is this branch ready to ship?\" -> Agent({name: \"ship-audit\", description: \"Branch ship-readiness audit\", "
                       "prompt: \"Audit the current branch for shipping: tests, lint, open TODOs. Report blockers in under 200 "
                       "words.\"}); your turn ends at the launch, and the findings arrive later as a notification.\n"
                       "- The user asks for the result while the fork still runs -> answer with its status; never guess its findings.\n"
                       "- An independent review -> Agent({subagent_type: \"code-reviewer\", description: \"Review the migration\", "
                       "prompt: the migration's files, its goal and what to look for, since the reviewer starts without context}).")
                 : QStringLiteral(
                       "- After writing code, run the tests with Agent({subagent_type: \"test-runner\", description: \"Run the tests\", "
                       "prompt: \"Run the unit tests and report failures with file and line.\"}).\n"
                       "- The user greets you -> Agent({subagent_type: \"greeting-responder\", description: \"Answer the greeting\", "
                       "prompt: \"Greet the user back with a short friendly joke.\"}).");
    return out;
}

Json AgentTool::parametersSchema() const
{
    const bool forks = isForkSubagentEnabled();
    Json properties{
        {"description", Json{{"type", "string"}, {"description", "A short (3-5 word) description of the task"}}},
        {"prompt", Json{{"type", "string"}, {"description", "The task for the agent to perform"}}},
        {"subagent_type", Json{{"type", "string"},
                               {"description", forks ? "Which subagent kind to spawn. Omit it to fork yourself (inherit the full conversation context)."
                                                     : "Which subagent kind to spawn. Defaults to \"general-purpose\"."}}},
        {"model", Json{{"type", "string"}, {"description", "Optional model alias override for this spawn. Ignored on a fork (a fork must reuse the parent model)."}}},
        {"name", Json{{"type", "string"},
                      {"description", "Optional addressable name for SendMessage routing. When set, the agent can be continued via "
                                      "SendMessage with `to` set to this name instead of its agentId."}}}};
    // With forking on, execute launches every agent in the background whatever the input says, so
    // the choice is not offered.
    if (!forks)
        properties["run_in_background"] = Json{{"type", "boolean"},
                                               {"description", "When true, return immediately with an agentId. The subagent continues; you receive a "
                                                               "<task-notification> message when it terminates."}};
    // The two required keys match the first checks in validateInput, which goes further and also
    // rejects values that are blank after trimming.
    return Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"description", "prompt"})}};
}

// A named specialist is shown under its own type. An omitted type and the general-purpose one
// share the translatable label "Agent".
QString AgentTool::userFacingName(const Json& input) const
{
    const QString type = jsonString(input, "subagent_type");
    return type.isEmpty() || type == u"general-purpose" ? QStringLiteral(I18N_NOOP("Agent")) : type;
}

std::optional<QString> AgentTool::getToolUseSummary(const Json& input) const { return jsonString(input, "description"); }

std::optional<QString> AgentTool::getActivityDescription(const Json& input) const
{
    const QString type = jsonString(input, "subagent_type");
    return QStringLiteral("Running ") + (type.isEmpty() ? QStringLiteral("general-purpose") : type) + QStringLiteral(" subagent");
}

// Shows the description, cut to 30 words. A text of 31 words gives the first 30 joined by single
// spaces plus an ellipsis; one of 30 or fewer is returned trimmed, with its inner spacing kept.
std::optional<QString> AgentTool::renderToolUseMessage(const Json& input, bool) const
{
    const QString d = trimmed(input, "description");
    const QStringList words = d.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.size() > 30)
        return words.mid(0, 30).join(QLatin1Char(' ')) + QStringLiteral("…");
    return d;
}

// Condenses the call into one line for the classifier, or nullopt when there is no prompt key.
// Type "Explore", mode "plan" and prompt "Find X" give "(Explore, mode=plan): Find X"; with
// neither type nor mode the parentheses vanish and the line is ": Find X".
std::optional<QString> AgentTool::toAutoClassifierInput(const Json& input) const
{
    if (!input.contains("prompt"))
        return std::nullopt;
    QStringList parts;
    if (input.contains("subagent_type"))
        parts << jsonString(input, "subagent_type");
    if (input.contains("mode"))
        parts << QStringLiteral("mode=") + jsonString(input, "mode");
    return (parts.isEmpty() ? QString() : QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral(")")) +
        QStringLiteral(": ") + jsonString(input, "prompt");
}

// Asks the permission rules about the Agent tool with the type name as the content to match. Just
// a "deny" match counts here; a match with another behavior, no match, or no permission context
// all give false.
bool AgentTool::typeDenied(const QString& type) const
{
    if (!deps_.permissionContext)
        return false;
    const std::string content = type.toStdString();
    const std::optional<PermissionRuleMatch> m =
        deps_.permissionContext().rules.match(content, "Agent", std::vector<std::string>{content});
    return m && m->behavior == "deny";
}

// Checks run from cheapest to most specific and the first failure is returned with its own code.
// Denial is tested before existence, so a denied type is reported as denied rather than as not
// found.
Task<ToolValidation> AgentTool::validateInput(const Json& input)
{
    if (trimmed(input, "description").isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("`description` is required (3-5 words)."), 1);
    if (trimmed(input, "prompt").isEmpty())
        co_return ToolValidation::invalid(QString::fromUtf8("`prompt` is required — describe what the subagent should do."), 2);
    const QString type = jsonString(input, "subagent_type");
    // An omitted type is accepted without a lookup because its meaning, fork or general-purpose,
    // is decided in execute, which then does the denial and registry checks itself.
    if (type.isEmpty())
        co_return ToolValidation::valid();
    if (typeDenied(type))
        co_return ToolValidation::invalid(QStringLiteral("Agent type '") + type + QStringLiteral("' has been denied by permission rules."), 4);
    const SubagentRegistry registry = deps_.definitions ? deps_.definitions() : SubagentRegistry();
    if (!registry.isSpawnable(type))
        co_return ToolValidation::invalid(QStringLiteral("subagent_type '") + type + QStringLiteral("' not found. Available: ") +
                                              registry.spawnableTypes().join(QStringLiteral(", ")),
                                          3);
    co_return ToolValidation::valid();
}

// Asks for confirmation in auto mode, and in plan mode while auto mode is active; in other cases
// the call is allowed outright. The input is handed back unchanged in the question, so confirming
// runs the same call.
PermissionDecision AgentTool::checkPermissionsWithContext(const Json& input, bool autoModeActive, PermissionMode mode) const
{
    if (mode == PermissionMode::autoMode || (mode == PermissionMode::plan && autoModeActive)) {
        PermissionAskConfirm ask;
        ask.title = QStringLiteral("Agent");
        ask.message = I(QStringLiteral("Review this agent task."));
        ask.confirmLabel = QStringLiteral("Confirm");
        ask.cancelLabel = QStringLiteral("Cancel");
        ask.destructive = true;
        ask.updatedInput = input;
        return ask;
    }
    return PermissionAllow{};
}

// Both execute and isReadOnlyCall take their tool names from this filter, so a change to it
// affects what an agent may use as well as how its call is classified.
QStringList AgentTool::grantedTools(const SubagentDefinition& definition, const QStringList& available, bool background) const
{
    return filterToolNamesForSubagent(definition, available, background);
}

// Answers true just when the agent's type and each tool it would be granted are known and
// read-only. Whatever can't be determined counts as a write.
bool AgentTool::isReadOnlyCall(const Json& input) const
{
    // A subagent that can write makes the call a write, whatever the Agent call itself does.
    const QString type = jsonString(input, "subagent_type");
    if (type.isEmpty() && isForkSubagentEnabled())
        return false; // a fork gets every tool of the parent
    const std::optional<SubagentDefinition> d =
        (deps_.definitions ? deps_.definitions() : SubagentRegistry()).find(type.isEmpty() ? QStringLiteral("general-purpose") : type);
    // Without a known definition or a tool registry there is nothing to judge the agent by, so the
    // call is treated as a write.
    const std::shared_ptr<ToolRegistry> tools = deps_.tools ? deps_.tools() : nullptr;
    if (!d || !tools)
        return false;
    // The subagent's own servers' tools are known only once they connect, so none can be
    // vouched for here.
    if (d->mcpServers && !d->mcpServers->isEmpty() && deps_.connectServers)
        return false;
    for (const QString& name : grantedTools(*d, tools->toolNames(), input.value("run_in_background", Json(false)) == true)) {
        // One tool that can write, or a granted name that has no entry in the registry, is enough
        // to make the whole call a write.
        const std::shared_ptr<AiTool> tool = tools->lookup(name);
        if (!tool || !tool->readOnly())
            return false;
    }
    return true;
}

// Turns the skills named by a definition into user messages placed ahead of the run. Returns an
// empty list when there is no skill registry or the definition names none; a name that matches
// nothing is skipped without an error.
Task<QList<MessagePtr>> AgentTool::preloadedSkills(const SubagentDefinition& definition)
{
    QList<MessagePtr> out;
    const std::shared_ptr<SkillRegistry> skills = deps_.skills ? deps_.skills() : nullptr;
    if (!skills || definition.skills.isEmpty())
        co_return out;
    // Takes the part of the agent type before the first colon, or the whole type if it has none.
    // For agent type "pack:reviewer" and skill "lint", the lookups try "lint", then "pack:lint",
    // then the first skill whose name ends in ":lint". The exact name comes first, so the looser
    // suffix match can't displace it.
    const QString prefix = definition.agentType.section(QLatin1Char(':'), 0, 0);
    const QList<PromptCommandPtr> all = skills->all();
    for (const QString& name : definition.skills) {
        PromptCommandPtr skill = skills->lookup(name);
        if (!skill)
            skill = skills->lookup(prefix + QLatin1Char(':') + name);
        if (!skill)
            for (const PromptCommandPtr& candidate : all)
                if (candidate && candidate->name.endsWith(QLatin1Char(':') + name)) {
                    skill = candidate;
                    break;
                }
        if (!skill)
            continue;
        QString content;
        // A skill with a prompt function is rendered on demand with empty arguments and the
        // current session and user. One without it uses its stored content, stripped of leading
        // whitespace so the text follows directly after the metadata header and blank line.
        if (skill->getPromptForCommand) {
            SkillInvokeContext context;
            context.sessionId = deps_.conversationId ? deps_.conversationId() : QString();
            context.shellRunner = denyPromptShell();
            context.userId = deps_.userId ? std::optional<QString>(deps_.userId()) : std::nullopt;
            content = co_await skill->getPromptForCommand(QString(), std::move(context));
        } else {
            content = skill->content;
            while (!content.isEmpty() && content.front().isSpace())
                content.remove(0, 1);
        }
        auto message = std::make_shared<UserMessage>(skillLoadingMetadata(skill->name) + QStringLiteral("\n\n") + content);
        message->isMeta = true;
        out << message;
    }
    co_return out;
}

// Runs one agent from setup to teardown and returns its result or rethrows its failure. It doesn't
// touch the task's final state: runAsync and execute decide whether the task is completed, failed
// or killed, because they treat the exceptions differently.
Task<AgentToolResult> AgentTool::runSubagent(std::shared_ptr<Run> run)
{
    const QString id = run->state->id;
    // A raw pointer is enough for the callbacks below: the Run parameter lives in this coroutine's
    // frame and holds the shared owner until the run has ended.
    TaskRegistry* tasks = run->tasks.get();
    LocalAgentRunOptions o;
    o.preloadedSkillMessages = co_await preloadedSkills(run->definition);
    AgentServerTools servers;
    if (run->definition.mcpServers && !run->definition.mcpServers->isEmpty() && deps_.connectServers)
        servers = co_await deps_.connectServers(*run->definition.mcpServers, run->definition.source);
    HookRegistry* hooks = deps_.hooks ? deps_.hooks() : nullptr;
    // Hooks are registered under the agent's id in place of a session id, so cleanup can remove
    // this agent's hooks without touching those of the chat or of other agents.
    if (hooks && run->definition.hooks && !run->definition.hooks->isEmpty())
        hooks->registerSkillHooks(id, subagentHooks(*run->definition.hooks));
    // The closure is kept in a named local because a lambda coroutine reads its captures from the
    // closure object, not from its own frame. cleanUp outlives the co_await below, so the captures
    // stay valid while the servers shut down.
    auto cleanUp = [servers, hooks, id]() -> Task<void> {
        if (hooks)
            hooks->removeSessionHooks(id);
        if (servers.cleanup)
            co_await servers.cleanup();
    };

    o.extraTools = servers.tools;
    o.maxTurns = run->definition.maxTurns;
    o.model = run->state->model;
    o.isAborted = run->isAborted;
    o.signal = run->signal;
    o.backgroundSignal = run->backgroundSignal;
    // The runner reaches the task through these three callbacks: it pulls messages queued for the
    // agent, appends text to its transcript and reports progress. All look the task up by id.
    o.onDrainPendingMessages = [tasks, id] { return drainPendingMessages(id, tasks); };
    o.onMessageAppend = [tasks, id](const QString& text) { appendMessageToLocalAgent(id, text, tasks); };
    o.onProgressUpdate = [tasks, id](const AgentProgress& p) { updateAgentProgress(id, p, tasks); };
    o.forkContextMessages = run->forkContext;
    o.forkedPromptMessages = run->forkedPrompt;
    o.exactToolSchemas = run->schemas;

    // The exception is stored instead of handled in place because C++ forbids co_await inside a
    // catch handler and the cleanup has to be awaited. Success and failure both pass through
    // cleanUp before the function returns or rethrows.
    std::exception_ptr failure;
    AgentToolResult result;
    try {
        result = co_await run->runner->run(id, run->toolNames, run->state->prompt, run->systemPrompt, std::move(o));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await cleanUp();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Body of a background run, spawned both for direct launches and for detached ones. No caller
// waits for its result, so outcomes are written to the task and announced by a notification.
Task<void> AgentTool::runAsync(std::shared_ptr<Run> run)
{
    const QString id = run->state->id;
    TaskRegistry* tasks = run->tasks.get();
    try {
        const AgentToolResult result = co_await runSubagent(run);
        completeAgentTask(tasks, result, id);
    } catch (const SubagentAbortedException&) {
        // killAsyncAgent already marked the task killed.
    } catch (const CancelledError&) {
        // The conversation went away with the run.
        co_return;
    } catch (const std::exception& e) {
        failAgentTask(QString::fromUtf8(e.what()), tasks, id);
    }
    // Reached after completion, failure and a kill, but not after a cancelled run, which returns
    // above. It comes last so that the task already carries its final state when the notification
    // is built from its id.
    enqueueAgentNotification(tasks, id);
}

// Builds the immediate answer for a launched agent, for the model as text and for other readers as
// fields. It can be sent while the agent is still running, so it holds the launch data and no
// results.
Json AgentTool::backgroundResult(const Run& run) const
{
    const QString id = run.state->id;
    const QString outputFile = run.state->outputFile;
    const std::shared_ptr<ToolRegistry> tools = deps_.tools ? deps_.tools() : nullptr;
    // The output file is worth mentioning to the model just when it has Read or Bash to open it.
    // Otherwise the text tells it to end its reply, and canReadOutputFile is false.
    const bool readable = tools && (tools->lookup(QStringLiteral("Read")) || tools->lookup(QStringLiteral("Bash")));
    QString text = QStringLiteral("Async agent launched successfully.\nagentId: ") + id +
        QStringLiteral(" (This is an internal ID for your use, do not mention it to the user. Use SendMessage with to: '") + id +
        QStringLiteral("' to continue this agent.)\nThe agent is working in the background. You will be notified automatically when it completes.\n");
    text += readable ? QStringLiteral("Do not duplicate this agent's work: work on non-overlapping tasks, or briefly tell the user what you "
                                      "launched and end your response.\noutput_file: ") +
                           outputFile + QStringLiteral("\nTo check progress before completion, read or tail the output file with the Read or Bash tool.")
                     : QStringLiteral("Briefly tell the user what you launched and end your response. Do not generate any other text: the "
                                      "results arrive in a later message.");
    QString description = run.state->description;
    // Removes the six-character prefix that execute put on the stored description of a fork, so
    // "fork: Audit branch" is returned as "Audit branch". The fork flag guards descriptions of
    // ordinary agents that happen to start the same way.
    if (run.fork && description.startsWith(u"fork: "))
        description = description.mid(6);
    return Json{{"status", "async_launched"}, {"agentId", id}, {"description", description},
                {"prompt", run.state->prompt}, {"outputFile", outputFile}, {"canReadOutputFile", readable},
                {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

// Resolves the kind of agent, builds the Run, then takes the background or the foreground path.
// Refusals are thrown as ToolExecutionError before the task is registered, so they leave no task
// behind.
Task<ToolOutcome> AgentTool::execute(Json input)
{
    const QString description = trimmed(input, "description");
    const QString prompt = trimmed(input, "prompt");
    QString type = jsonString(input, "subagent_type");
    const bool forks = isForkSubagentEnabled();
    // A fork needs both an omitted type and the feature switched on. With the switch off, an
    // omitted type becomes general-purpose; with it on, a named type still starts a fresh agent
    // without the parent's context.
    const bool fork = type.isEmpty() && forks;
    if (type.isEmpty() && !fork)
        type = QStringLiteral("general-purpose");

    SubagentDefinition definition;
    if (fork) {
        if (!fork_)
            throw ToolExecutionError(name(), QStringLiteral("Fork subagent requires parent conversation context, which is unavailable. Fork only "
                                                            "works when spawned from the main conversation loop."));
        // A fork inherits the parent's messages, so they reveal whether this conversation is
        // itself a fork. Refusing here keeps forks from nesting.
        if (isInForkChild(fork_->messages))
            throw ToolExecutionError(name(), QStringLiteral("Fork is not available inside a forked worker. Complete your task directly using your tools."));
        // The whole conversation is copied into the fork, so its estimated size is checked before
        // any runner is created. An estimate equal to the limit passes; one token more is refused.
        const qint64 estimate = TokenEstimator().roughTokenCountForMany(fork_->messages);
        if (estimate > kMaxForkContextTokens)
            throw ToolExecutionError(name(), QStringLiteral("Cannot fork: the conversation context is too large (") + QString::number(estimate) +
                                                 QStringLiteral(" estimated tokens exceeds the ") + QString::number(kMaxForkContextTokens) +
                                                 QString::fromUtf8(" limit). Spawn a normal subagent instead and restate the task for it — that "
                                                                   "starts a fresh, bounded context."));
        definition = forkSubagentDefinition();
    } else {
        // Repeated from validateInput because that returns early for an omitted type. Here the
        // type may have just become "general-purpose", and this is where a denial of it takes
        // effect.
        if (typeDenied(type))
            throw ToolExecutionError(name(), QStringLiteral("Agent type '") + type + QStringLiteral("' has been denied by permission rules."));
        const SubagentRegistry registry = deps_.definitions ? deps_.definitions() : SubagentRegistry();
        const std::optional<SubagentDefinition> found = registry.find(type);
        if (!found || !registry.isSpawnable(type))
            throw ToolExecutionError(name(), QStringLiteral("Agent type '") + type + QStringLiteral("' is internal and cannot be spawned."));
        definition = *found;
    }

    const QString userId = deps_.userId ? deps_.userId() : QString();
    const QString projectId = deps_.projectId ? deps_.projectId() : QString();
    const QString conversationId = deps_.conversationId ? deps_.conversationId() : QString();
    // The id is made first because the output path, the task state, the hooks and the transcript
    // file are all derived from or keyed by it.
    const QString id = generateTaskId(TaskType::localAgent);
    const QString outputFile = co_await taskOutputPath(userId, conversationId, id);
    const QString agentName = trimmed(input, "name");
    // Any one of the request, the definition or the fork switch is enough. With forking on this is
    // true for every launch, so a fork never reaches the foreground code below.
    const bool background = input.value("run_in_background", Json(false)) == true || definition.background || forks;
    // A fork gets no model override, even if the input names one, because it has to go on with the
    // parent's model.
    const std::optional<QString> model = fork ? std::nullopt : resolveModel(definition, jsonString(input, "model"));
    const std::optional<QString> toolUseId = jsonOptString(input, "_tool_use_id");

    auto run = std::make_shared<Run>();
    run->state = newLocalAgentTaskState(definition, fork ? QStringLiteral("fork: ") + description : description, background, outputFile,
                                        prompt, id, model, toolUseId);
    run->tasks = deps_.tasks ? deps_.tasks() : nullptr;
    run->definition = definition;
    run->fork = fork;
    // A missing factory, a factory that throws and one that returns null all end as a tool error,
    // so the code after this block can use the runner without checking it.
    if (!deps_.createRunner)
        throw ToolExecutionError(name(), QStringLiteral("No active chat client for Agent subagent."));
    try {
        run->runner = deps_.createRunner();
    } catch (const std::exception& e) {
        throw ToolExecutionError(name(), QString::fromUtf8(e.what()));
    }
    if (!run->runner)
        throw ToolExecutionError(name(), QStringLiteral("No active chat client for Agent subagent."));
    // Copied so that this run keeps reporting to the reply that launched it, even if bindReply
    // later puts another callback in the shared slot.
    const AgentEventCallback emitter = *emitter_;
    run->runner->isForkWorker = fork;
    run->runner->onEvent = emitter;
    // A fork runs on the background path but is marked by isForkWorker instead, so the two flags
    // are never both set here.
    run->runner->isBackground = !fork && background;

    // A fork's name list stays empty; its tools are described by the parent's schemas, which are
    // passed on further down.
    if (!fork) {
        const QStringList available = run->runner->toolRegistry ? run->runner->toolRegistry->toolNames() : QStringList();
        run->toolNames = grantedTools(definition, available, background);
    }

    // Must come before the memory prompt is loaded below, so that memory seeded from the snapshot
    // can appear in this agent's first system prompt. Definitions with another memory scope, or
    // none, skip the seeding.
    if (!fork && definition.memory == AgentMemoryScope::user) {
        co_await seedAgentMemoryFromSnapshot(userId, projectId, definition.memoryFolderKey());
    }

    if (fork) {
        // The parent's system prompt, messages and tool schemas are reused as they are, without
        // adding environment details or memory. Changing them here would cost the fork the prompt
        // cache it shares with the parent.
        run->systemPrompt = fork_->systemPrompt;
        run->forkContext = fork_->messages;
        run->schemas = fork_->toolSchemas;
        if (fork_->assistantMessage)
            run->forkedPrompt = buildForkedMessages(prompt, *fork_->assistantMessage);
    } else {
        QStringList parts{definition.systemPrompt()};
        if (definition.memory)
            parts << loadAgentMemoryPrompt(definition.memoryFolderKey(), *definition.memory, projectId, userId);
        // The environment details need a model name, so when no override was resolved the name is
        // read from the runner's own client.
        run->systemPrompt = PromptComposer::enhanceWithEnvDetails(parts, model.value_or(clientModel(*run->runner))).join(QStringLiteral("\n\n"));
    }

    const QString sidechain = SessionPaths::sidechainFile(userId, projectId, conversationId, id);
    // Links the task's output path to the agent's transcript file, so readers of the output file
    // follow the run as it is written. It is done before the start event announces that
    // transcript.
    initTaskOutputAsSymlink(outputFile, sidechain);
    if (emitter)
        emitter(AgentSubagentStartEvent(toolUseId.value_or(QString()), id, definition.agentType, background, sidechain));

    const std::optional<TurnCancelToken> cancel = cancel_;
    if (background) {
        // The task has to be registered before the run is spawned, since progress, completion and
        // failure are all recorded by looking up its id.
        registerAsyncAgent(run->tasks.get(), run->state);
        if (!agentName.isEmpty() && deps_.registerName)
            deps_.registerName(agentName, id);
        if (deps_.registerResumeDeps) {
            auto resume = std::make_shared<AgentResumeDeps>();
            resume->createRunner = deps_.createRunner;
            // Held weakly so that stored resume data doesn't keep the callback slot alive. While
            // the slot exists a resumed agent gets the callback bound last; afterwards it gets an
            // empty one.
            resume->currentEventSink = [sink = std::weak_ptr<AgentEventCallback>(emitter_)] {
                const std::shared_ptr<AgentEventCallback> s = sink.lock();
                return s ? *s : AgentEventCallback();
            };
            // The function is copied instead of capturing this, so the stored handler doesn't
            // depend on the tool object. It is called at each lookup and therefore sees the
            // definitions as they are at that time.
            std::function<SubagentRegistry()> definitions = deps_.definitions;
            resume->findDefinition = [definitions](const QString& agentType) {
                return definitions ? definitions().find(agentType) : std::nullopt;
            };
            deps_.registerResumeDeps(id, resume);
        }
        // Just the task's own abort stops this run. The turn's cancel token is left out on purpose
        // of this path: the agent is meant to go on after the launching turn has ended.
        run->isAborted = run->state->abort.test();
        scope_.spawn([this, run]() { return runAsync(run); }, "Agent background run");
        co_return ToolOutcome::fromData(backgroundResult(*run));
    }

    run->runner->isForeground = true;
    const ForegroundHandle handle = registerAgentForeground(run->tasks.get(), run->state);
    std::function<bool()> aborted = run->state->abort.test();
    // A foreground run stops for either reason: the task was stopped by itself, or the turn
    // waiting for it was cancelled. The token is captured by value, so a later bindReply doesn't
    // change which turn this run follows.
    run->isAborted = [aborted, cancel] { return aborted() || (cancel && cancel->isCancelled()); };
    if (cancel)
        run->signal = std::make_shared<AbortSignal>(cancel->signal());
    run->backgroundSignal = handle.backgroundSignal;

    // The run ends in one of four ways: a result, a detach, a kill or cancellation, or a failure.
    // The handlers note which one it was and the code after them acts on it, since killing the
    // task needs a co_await that a catch handler can't contain.
    std::optional<AgentToolResult> result;
    bool detached = false;
    bool killed = false;
    std::exception_ptr failure;
    try {
        result = co_await runSubagent(run);
    } catch (const SubagentDetachedException&) {
        detached = true;
    } catch (const SubagentAbortedException&) {
        killed = true;
        failure = std::current_exception();
    } catch (const CancelledError&) {
        killed = true;
        failure = std::current_exception();
    } catch (const std::exception& e) {
        failAgentTask(QString::fromUtf8(e.what()), run->tasks.get(), id);
        failure = std::current_exception();
    }
    // Done before the outcomes part ways, so a killed, failed, detached or completed run is no
    // longer listed as being in the foreground.
    unregisterAgentForeground(id);
    // The kill is awaited before the exception is rethrown, so the task is marked as stopped by
    // the time the caller learns of it.
    if (killed)
        co_await killAsyncAgent(id, run->tasks.get());
    if (failure)
        std::rethrow_exception(failure);

    if (detached) {
        // The user sent the run to the background: a new runner goes on with the same task.
        std::shared_ptr<LocalAgentRunner> next;
        try {
            // The first runSubagent has already cleaned up its hooks and servers, so the continued
            // run sets them up again through runAsync. If no new runner can be made, the task is
            // marked failed before the error is thrown, as nothing else would finish it.
            next = deps_.createRunner();
        } catch (const std::exception& e) {
            failAgentTask(QString::fromUtf8(e.what()), run->tasks.get(), id);
            throw ToolExecutionError(name(), QString::fromUtf8(e.what()));
        }
        next->isForkWorker = fork;
        next->onEvent = emitter;
        next->isBackground = true;
        // The copy shares the same task state and registry, so the id, output file and progress
        // carry over. The runner is swapped and the background signal dropped, because the run is
        // already in the background and must not be detached a second time.
        auto moved = std::make_shared<Run>(*run);
        moved->runner = next;
        moved->backgroundSignal.reset();
        scope_.spawn([this, moved]() { return runAsync(moved); }, "Agent detached run");
        co_return ToolOutcome::fromData(backgroundResult(*moved));
    }

    // The result is set here: a failure was rethrown and a detach returned above, which leaves
    // only the case where runSubagent came back normally.
    completeAgentTask(run->tasks.get(), *result, id);
    Json content = Json::array({Json{{"type", "text"}, {"text", result->content}}});
    // The usage trailer is left out of the text for "Explore" agents, so the model sees just the
    // answer. Their token, tool and time counts are still in the data fields below.
    if (definition.agentType != u"Explore")
        content.push_back(Json{{"type", "text"}, {"text", usageBlock(id, definition.agentType, *result)}});
    Json data{{"status", "completed"}, {"agent_id", id}, {"agent_type", definition.agentType}, {"prompt", prompt},
              {"total_tokens", result->totalTokens}, {"tool_uses", result->toolUseCount}, {"duration_ms", result->durationMs},
              {"content", content}};
    if (result->usage)
        data["usage"] = *result->usage;
    co_return ToolOutcome::fromData(std::move(data));
}

} // namespace tallisk
