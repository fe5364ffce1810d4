#include "tools/agent_tool.h"

#include "agents/subagent_tool_filter.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "tool_registry.h"
#include "tools/task_output_tools.h"
#include "types/message.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

QString trimmed(const Json& input, const char* key) { return jsonString(input, key).trimmed(); }

QString usageBlock(const QString& id, const QString& type)
{
    const QString tail = type == u"session-memory" ? QStringLiteral(" (this agent cannot be resumed)")
                                                   : QStringLiteral(" (use SendMessage with to: '") + id + QStringLiteral("' to continue this agent)");
    return QStringLiteral("agentId: ") + id + tail + QStringLiteral("\n<usage>total_tokens: 0\ntool_uses: 0\nduration_ms: 0</usage>");
}

// The result as one assistant entry, so TaskOutput can still read it after the task is evicted.
void writeResultLine(const QString& path, const QString& text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const auto message = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{text}});
    f.write(toJsonBytes(message->toJson()) + "\n");
}

} // namespace

std::optional<AgentTaskFields> agentToolTaskFields(const TaskStateBase& task)
{
    const auto* agent = dynamic_cast<const AgentToolTaskState*>(&task);
    if (!agent)
        return std::nullopt;
    return AgentTaskFields{agent->prompt, agent->result, agent->error};
}

AgentTool::AgentTool(AgentToolDeps deps) : deps_(std::move(deps)) {}

QString AgentTool::description() const
{
    QStringList lines;
    for (const SubagentDefinition& d : deps_.definitions ? deps_.definitions().all() : QList<SubagentDefinition>()) {
        if (d.source != SubagentSource::builtIn || d.description.isEmpty() || typeDenied(d.agentType))
            continue;
        const bool all = !d.tools || *d.tools == QStringList{QString::fromLatin1(SubagentDefinition::kAllTools)};
        lines << QStringLiteral("- ") + d.agentType + QStringLiteral(": ") + d.description +
                (all ? QStringLiteral(" (Tools: all available)") : QStringLiteral(" (Tools: ") + d.tools->join(QStringLiteral(", ")) + QStringLiteral(")"));
    }
    return QStringLiteral(
               "Launch a new agent to handle complex, multi-step tasks autonomously. The Agent tool launches specialized "
               "agents; each agent type has its own tools.\n\n"
               "Available agent types and the tools they have access to:\n") +
        lines.join(QStringLiteral("\n")) +
        QStringLiteral(
            "\n\nWhen subagent_type is omitted, the general-purpose agent is used.\n\n"
            "When NOT to use the Agent tool:\n"
            "- To read a known path, use Read or Glob.\n"
            "- To find a class definition, use Glob.\n"
            "- To search within 2-3 files, use Read.\n"
            "- For tasks unrelated to the agents listed above.\n\n"
            "Usage notes:\n"
            "- Give a short (3-5 word) description.\n"
            "- Launch several agents concurrently with several Agent calls in one message.\n"
            "- The agent's result is not visible to the user: summarise it.\n"
            "- With run_in_background you are notified automatically on completion: do not sleep or poll. Run in the "
            "foreground when you need the results before going on.\n"
            "- Continue an agent with SendMessage, using its id or name as `to`; its context is preserved.\n"
            "- Each Agent invocation starts fresh.\n"
            "- Trust the agent's outputs. Say whether you expect code or only research: the agent does not know the "
            "user's intent.\n\n"
            "## Writing the prompt\n"
            "Brief the agent like a colleague who has not seen the conversation: the goal and why, what you learned or "
            "ruled out, enough context for judgement. Ask for a short answer when you want one (\"report in under 200 "
            "words\"). Terse command-style prompts give shallow work. **Never delegate understanding**: include file "
            "paths, line numbers and what to change.");
}

Json AgentTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         Json{{"description", Json{{"type", "string"}, {"description", "A short (3-5 word) description of the task"}}},
              {"prompt", Json{{"type", "string"}, {"description", "The task for the agent to perform"}}},
              {"subagent_type", Json{{"type", "string"}, {"description", "Which subagent kind to spawn. Defaults to \"general-purpose\"."}}},
              {"model", Json{{"type", "string"}, {"description", "Optional model alias override for this spawn. Ignored on a fork (a fork must reuse the parent model)."}}},
              {"run_in_background", Json{{"type", "boolean"},
                                         {"description", "When true, return immediately with an agentId. The subagent continues; you receive a "
                                                         "<task-notification> message when it terminates."}}},
              {"name", Json{{"type", "string"},
                            {"description", "Optional addressable name for SendMessage routing. When set, the agent can be continued via "
                                            "SendMessage with `to` set to this name instead of its agentId."}}}}},
        {"required", Json::array({"description", "prompt"})}};
}

QString AgentTool::userFacingName(const Json& input) const
{
    const QString type = jsonString(input, "subagent_type");
    return type.isEmpty() || type == u"general-purpose" ? QStringLiteral("Agent") : type;
}

std::optional<QString> AgentTool::getToolUseSummary(const Json& input) const { return jsonString(input, "description"); }

std::optional<QString> AgentTool::getActivityDescription(const Json& input) const
{
    const QString type = jsonString(input, "subagent_type");
    return QStringLiteral("Running ") + (type.isEmpty() ? QStringLiteral("general-purpose") : type) + QStringLiteral(" subagent");
}

std::optional<QString> AgentTool::renderToolUseMessage(const Json& input, bool) const
{
    const QString d = trimmed(input, "description");
    const QStringList words = d.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.size() > 30)
        return words.mid(0, 30).join(QLatin1Char(' ')) + QStringLiteral("…");
    return d;
}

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

bool AgentTool::typeDenied(const QString& type) const
{
    if (!deps_.permissionContext)
        return false;
    const std::string content = type.toStdString();
    const std::optional<PermissionRuleMatch> m =
        deps_.permissionContext().rules.match(content, "Agent", std::vector<std::string>{content});
    return m && m->behavior == "deny";
}

Task<ToolValidation> AgentTool::validateInput(const Json& input)
{
    if (trimmed(input, "description").isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("`description` is required (3-5 words)."), 1);
    if (trimmed(input, "prompt").isEmpty())
        co_return ToolValidation::invalid(QString::fromUtf8("`prompt` is required — describe what the subagent should do."), 2);
    const QString type = jsonString(input, "subagent_type");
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

PermissionDecision AgentTool::checkPermissionsWithContext(const Json& input, bool autoModeActive, PermissionMode mode) const
{
    if (mode == PermissionMode::autoMode || (mode == PermissionMode::plan && autoModeActive)) {
        PermissionAskConfirm ask;
        ask.title = QStringLiteral("Agent");
        ask.message = QStringLiteral("Review this agent task.");
        ask.confirmLabel = QString::fromUtf8("确认");
        ask.cancelLabel = QString::fromUtf8("取消");
        ask.destructive = true;
        ask.updatedInput = input;
        return ask;
    }
    return PermissionAllow{};
}

QStringList AgentTool::grantedTools(const SubagentDefinition& definition, bool background) const
{
    const std::shared_ptr<ToolRegistry> tools = deps_.tools ? deps_.tools() : nullptr;
    return filterToolNamesForSubagent(definition, tools ? tools->toolNames() : QStringList(), background);
}

bool AgentTool::isReadOnlyCall(const Json& input) const
{
    // A subagent that can write makes the call a write, whatever the Agent call itself does.
    const QString type = jsonString(input, "subagent_type");
    const std::optional<SubagentDefinition> d =
        (deps_.definitions ? deps_.definitions() : SubagentRegistry()).find(type.isEmpty() ? QStringLiteral("general-purpose") : type);
    const std::shared_ptr<ToolRegistry> tools = deps_.tools ? deps_.tools() : nullptr;
    if (!d || !tools)
        return false;
    for (const QString& name : grantedTools(*d, input.value("run_in_background", Json(false)) == true)) {
        const std::shared_ptr<AiTool> tool = tools->lookup(name);
        if (!tool || !tool->readOnly())
            return false;
    }
    return true;
}

Task<ToolOutcome> AgentTool::execute(Json input)
{
    const QString description = trimmed(input, "description");
    const QString prompt = trimmed(input, "prompt");
    QString type = jsonString(input, "subagent_type");
    if (type.isEmpty())
        type = QStringLiteral("general-purpose");
    if (typeDenied(type))
        throw ToolExecutionError(name(), QStringLiteral("Agent type '") + type + QStringLiteral("' has been denied by permission rules."));
    const SubagentRegistry registry = deps_.definitions ? deps_.definitions() : SubagentRegistry();
    const std::optional<SubagentDefinition> definition = registry.find(type);
    if (!definition || !registry.isSpawnable(type))
        throw ToolExecutionError(name(), QStringLiteral("Agent type '") + type + QStringLiteral("' is internal and cannot be spawned."));
    if (!deps_.run)
        throw ToolExecutionError(name(), QStringLiteral("No active chat client for Agent subagent."));

    const bool background = input.value("run_in_background", Json(false)) == true || definition->background;
    const QString id = generateTaskId(TaskType::localAgent);
    const QString outputFile = co_await taskOutputPath(deps_.userId ? deps_.userId() : QString(), id);
    auto task = std::make_shared<AgentToolTaskState>(description, id, outputFile, jsonOptString(input, "_tool_use_id"));
    task->prompt = prompt;
    task->agentType = type;
    task->isAsync = background;

    SubagentRunRequest request;
    request.agentId = id;
    request.toolNames = grantedTools(*definition, background);
    request.prompt = prompt;
    request.systemPrompt = definition->systemPrompt();
    request.maxTurns = definition->maxTurns;
    request.model = resolveModel(*definition, jsonString(input, "model"));

    const std::shared_ptr<TaskRegistry> tasks = deps_.tasks ? deps_.tasks() : nullptr;
    task->status = TaskStatus::running;
    if (tasks)
        tasks->registerTask(task);

    if (background) {
        std::shared_ptr<TaskRegistry> keep = tasks;
        scope_.spawn([this, keep, task, request]() { return runInBackground(keep, task, request); }, "AgentTool background run");
        const std::shared_ptr<ToolRegistry> tools = deps_.tools ? deps_.tools() : nullptr;
        const bool readable = tools && (tools->lookup(QStringLiteral("Read")) || tools->lookup(QStringLiteral("Bash")));
        QString text = QStringLiteral("Async agent launched successfully.\nagentId: ") + id +
            QStringLiteral(" (This is an internal ID for your use, do not mention it to the user. Use SendMessage with to: '") + id +
            QStringLiteral("' to continue this agent.)\nThe agent is working in the background. You will be notified automatically when it completes.\n");
        text += readable ? QStringLiteral("Do not duplicate this agent's work: work on non-overlapping tasks, or briefly tell the user what you "
                                          "launched and end your response.\noutput_file: ") +
                               outputFile + QStringLiteral("\nTo check progress before completion, read or tail the output file with the Read or Bash tool.")
                         : QStringLiteral("Briefly tell the user what you launched and end your response. Do not generate any other text: the "
                                          "results arrive in a later message.");
        co_return ToolOutcome::fromData(Json{{"status", "async_launched"}, {"agentId", id}, {"description", description},
                                             {"prompt", prompt}, {"outputFile", outputFile}, {"canReadOutputFile", readable},
                                             {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
    }

    QString result;
    try {
        result = co_await deps_.run(request);
    } catch (const std::exception& e) {
        if (tasks)
            tasks->updateTaskState<AgentToolTaskState>(id, [&e](AgentToolTaskState& t) {
                t.status = TaskStatus::failed;
                t.error = QString::fromUtf8(e.what());
            });
        throw;
    }
    writeResultLine(outputFile, result);
    if (tasks)
        tasks->updateTaskState<AgentToolTaskState>(id, [&result](AgentToolTaskState& t) {
            t.status = TaskStatus::completed;
            t.result = result;
        });
    Json content = Json::array({Json{{"type", "text"}, {"text", result}}});
    if (type != u"Explore")
        content.push_back(Json{{"type", "text"}, {"text", usageBlock(id, type)}});
    co_return ToolOutcome::fromData(Json{{"status", "completed"}, {"agent_id", id}, {"agent_type", type}, {"prompt", prompt},
                                         {"total_tokens", 0}, {"tool_uses", 0}, {"duration_ms", 0}, {"content", content}});
}

Task<void> AgentTool::runInBackground(std::shared_ptr<TaskRegistry> tasks, std::shared_ptr<AgentToolTaskState> task, SubagentRunRequest request)
{
    const QString id = task->id;
    QString text;
    std::optional<QString> error;
    try {
        text = co_await deps_.run(request);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error)
        writeResultLine(task->outputFile, text);
    if (tasks) {
        tasks->updateTaskState<AgentToolTaskState>(id, [&](AgentToolTaskState& t) {
            t.status = error ? TaskStatus::failed : TaskStatus::completed;
            if (error)
                t.error = error;
            else
                t.result = text;
        });
    }
    if (const TaskNotificationSink& sink = taskNotificationSink())
        sink(tasks ? tasks->sessionId() : std::nullopt,
             QStringLiteral("<task-notification>\n<task-id>") + id + QStringLiteral("</task-id>\n<status>") +
                 (error ? QStringLiteral("failed") : QStringLiteral("completed")) + QStringLiteral("</status>\n<summary>Agent \"") +
                 task->description + (error ? QStringLiteral("\" failed: ") + *error : QStringLiteral("\" completed")) +
                 QStringLiteral("</summary>\n<result>") + text + QStringLiteral("</result>\n</task-notification>"));
}

} // namespace tallisk
