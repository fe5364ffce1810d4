/*
 * Carries a text message to a local subagent addressed by name or agent id. A call checks its
 * arguments, turns the name into an id and looks the task up in the registry. A task that is not
 * terminal gets the message queued, and a terminal one is resumed by a detached background task.
 * An agent that cannot be reached gives a result map with success false, while a missing argument
 * throws ToolArgumentError.
 */
#include "tools/send_message_tool.h"

#include "tasks/local_agent/agent_resume.h"
#include "tasks/local_agent/local_agent_lifecycle.h"
#include "tasks/task_registry.h"

namespace tallisk {

namespace {
// An absent key and a value of another type both give an empty string, so callers need only test
// isEmpty().
QString textAt(const Json& input, const char* key)
{
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}
} // namespace

QString SendMessageTool::description() const
{
    return QStringLiteral("Send a follow-up message to a running subagent. The message is queued and delivered at the next "
                          "tool-round boundary. Pass `to` as the subagent name (if set on Agent spawn) OR its agentId.");
}

Json SendMessageTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 {{"to", {{"type", "string"}, {"description", "Subagent name or agentId."}}},
                  {"summary", {{"type", "string"}, {"description", "Short 5-10 word UI preview of the message."}}},
                  {"message",
                   {{"type", "string"}, {"description", "Message body — delivered to the subagent as a user-role chat message."}}}}},
                {"required", Json::array({"to", "message"})},
                {"additionalProperties", false}};
}

std::optional<QString> SendMessageTool::renderToolUseMessage(const Json& input, bool) const
{
    const QString to = textAt(input, "to");
    QString summary = textAt(input, "summary");
    // Input with neither field renders as an empty string, not as nullopt.
    if (to.isEmpty() && summary.isEmpty())
        return QString();
    QString out = QStringLiteral("to: ") + to;
    if (!summary.isEmpty()) {
        // A summary of 40 characters stays whole; one of 41 becomes its first 40 plus the
        // ellipsis.
        if (summary.size() > 40)
            summary = summary.left(40) + QStringLiteral("…");
        out += QStringLiteral(", msg: ") + summary;
    }
    return out;
}

std::optional<QString> SendMessageTool::toAutoClassifierInput(const Json& input) const
{
    // Only the message key decides whether there is classifier text; a missing `to` just leaves
    // its place empty.
    if (!input.is_object() || !input.contains("message"))
        return std::nullopt;
    return QStringLiteral("to ") + textAt(input, "to") + QStringLiteral(": ") + textAt(input, "message");
}

QString SendMessageTool::resultCardTitle(const Json& result)
{
    // Anything but a boolean true, a missing key included, reads as a failure.
    const auto it = result.find("success");
    return it != result.end() && it->is_boolean() && it->get<bool>() ? QStringLiteral("Sent") : QStringLiteral("Failed");
}

Task<Json> SendMessageTool::executeData(Json input)
{
    const QString to = textAt(input, "to");
    const QString message = textAt(input, "message");
    if (to.isEmpty())
        throw ToolArgumentError(QStringLiteral("`to` is required"));
    if (message.isEmpty())
        throw ToolArgumentError(QStringLiteral("`message` is required"));
    // Null when absent or not a string, so both success results carry a summary key either way.
    const Json summary = input.contains("summary") && input["summary"].is_string() ? input["summary"] : Json();

    // A registered name wins; text that resolves to nothing is taken as the id itself.
    const QString agentId = (sources_.resolveName ? sources_.resolveName(to) : std::nullopt).value_or(to);
    TaskRegistry* registry = sources_.taskRegistry ? sources_.taskRegistry() : nullptr;
    // No registry, an unknown id and a task of another kind all end as null here and share the
    // to_not_found answer.
    const auto task = std::dynamic_pointer_cast<LocalAgentTaskState>(registry ? registry->get(agentId) : nullptr);
    if (!task)
        co_return Json{{"success", false},
                       {"error", "to_not_found"},
                       {"to", to},
                       {"hint", "Only running local_agent subagents are addressable in this batch. In-process teammates / UDS / "
                                "bridges are stubs."}};
    if (!isTerminalTaskStatus(task->status)) {
        queuePendingMessage(agentId, message, registry);
        co_return Json{{"success", true}, {"to", to}, {"agentId", agentId}, {"summary", summary}, {"message_length", message.size()}};
    }
    // Resuming needs a runner factory, so wiring without one is answered like no wiring at all.
    const std::shared_ptr<const AgentResumeDeps> deps = sources_.resumeDeps ? sources_.resumeDeps(agentId) : nullptr;
    if (!deps || !deps->createRunner)
        co_return Json{{"success", false},
                       {"error", "resume_unavailable"},
                       {"to", to},
                       {"status", taskStatusName(task->status)},
                       {"hint", "Agent terminated and no resume wiring is registered (it was not spawned via the Agent tool)."}};
    AgentEventCallback sink = deps->currentEventSink ? deps->currentEventSink() : AgentEventCallback();
    // The resume is not awaited: `resumed` tells that it was handed off, not how it ended.
    spawnDetached(resumeAgentBackground(agentId, std::move(sink), message, deps->createRunner, registry, deps->findDefinition),
                  "SendMessage resume");
    co_return Json{{"success", true}, {"to", to}, {"agentId", agentId}, {"resumed", true}, {"summary", summary},
                   {"message_length", message.size()}};
}

} // namespace tallisk
