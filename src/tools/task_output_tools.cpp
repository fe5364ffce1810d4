/*
 * Lets a background task be read, waited for or stopped by its id. A read asks the registry first:
 * a task held there is described from its live state, after an optional wait that polls, and one
 * that is not held is looked up in its output file. That file carries no task state, so the kind
 * of task is inferred from its content: an assistant's text means a subagent, other non-empty
 * output a shell. Stopping looks only at the registry and leaves the work to stopTask.
 */
#include "tools/task_output_tools.h"

#include "tools/tool_input_number.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/stop_task.h"
#include "tasks/old_task_outputs.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "types/message.h"
#include "utils/async/abort_signal.h"
#include "utils/async/timeout.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/regular_file.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

// The longest a finished task or an abort can go unnoticed by a waiting call, apart from delays of
// the loop.
constexpr int kPollMs = 100;
constexpr qint64 kMaxWaitMs = 600000;
// As much of a shell task's output as taskOutputTail hands back by default.
constexpr qint64 kTailBytes = 8192;

// One answer for a missing file, an empty one, a refused id and a failed read, so the caller
// cannot tell these apart.
Json notReady() { return Json{{"retrieval_status", "not_ready"}, {"task", nullptr}}; }

// The end of a finished task's output, read on a worker: only a regular file (a FIFO would hold
// the reader for good), and at most its last 16 MiB, since a build's log or a subagent's
// transcript may run to gigabytes and only its last answer or its tail is handed back.
std::optional<QByteArray> outputEnd(const QString& path)
{
    constexpr qint64 kMaxBytes = 16 * 1024 * 1024;
    // A file within the limit comes back whole from this read. Only one reported as too large goes
    // on to the tail below; other failures give none.
    RegularFileRead whole = readRegularFile(path, kMaxBytes);
    if (whole.ok())
        return std::move(whole.bytes);
    if (whole.status != RegularFileRead::Status::tooLarge)
        return std::nullopt;
    const std::unique_ptr<QFile> f = openRegularFile(path);
    // With a file of 20 MiB the read starts at 4 MiB. The read itself is bounded as well, so a
    // file that grows meanwhile cannot exceed the limit.
    if (!f || !f->seek(f->size() - kMaxBytes))
        return std::nullopt;
    return f->read(kMaxBytes);
}

std::optional<QString> tailText(const QByteArray& bytes)
{
    // No bytes become none and not an empty text, which is how an empty file ends as not_ready in
    // fromDisk.
    if (bytes.isEmpty())
        return std::nullopt;
    return QString::fromLocal8Bit(bytes);
}

std::optional<QString> lastAssistantText(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes);
    // Decoding is strict: a byte that is not valid UTF-8 ends the whole read, and fromDisk answers
    // not_ready even though a tail could have been shown.
    if (utf8.hasError())
        throw std::runtime_error("malformed UTF-8");
    // Overwritten at each hit, so the last assistant text block that is not blank wins. Messages
    // with "thinking aloud" and then "  Final answer  " followed by a blank block give "Final
    // answer".
    std::optional<QString> candidate;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty())
            continue;
        const std::optional<Json> json = tryParseJson(line.toUtf8());
        if (!json || !json->is_object())
            continue;
        MessagePtr message;
        try {
            message = Message::fromJson(*json);
        } catch (const std::exception&) {
            // Shell output may print JSON objects of its own; one that is no message is passed
            // over and does not fail the read.
            continue;
        }
        const auto* assistant = dynamic_cast<const AssistantMessage*>(message.get());
        if (!assistant)
            continue;
        for (const ContentBlock& block : assistant->contentBlocks)
            if (const auto* t = std::get_if<TextBlock>(&block); t && !t->text.trimmed().isEmpty())
                candidate = t->text.trimmed();
    }
    return candidate;
}

} // namespace

std::optional<QString> taskOutputTail(const QString& path, qint64 maxBytes)
{
    // Called on the loop for a live task: a FIFO or a device put at the output's name is never
    // opened for a blocking read.
    const std::unique_ptr<QFile> f = openRegularFile(path);
    if (!f)
        return std::nullopt;
    const qint64 size = f->size();
    // None here leaves "output" out of the task's map.
    if (size <= 0)
        return std::nullopt;
    // With 20003 bytes and a limit of 8192, reading starts at byte 11811. A shorter file is read
    // from its beginning.
    if (size > maxBytes && !f->seek(size - maxBytes))
        return std::nullopt;
    return tailText(f->read(maxBytes));
}

TaskOutputTool::TaskOutputTool(TaskRegistryGetter tasks, std::function<QString()> userId, AgentTaskReader agentFields)
    : tasks_(std::move(tasks)), userId_(std::move(userId)), agentFields_(std::move(agentFields))
{
}

QString TaskOutputTool::description() const
{
    return QStringLiteral(
        "Retrieve current output / final result of a background task (local_bash or local_agent). When `block:true` "
        "(default), polls until the task hits a terminal state or [timeout] elapses.");
}

Json TaskOutputTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"task_id", Json{{"type", "string"}, {"description", "The id of the background task."}}},
                      {"block", Json{{"type", "boolean"}, {"description", "When true, wait for terminal state (or timeout)."}}},
                      {"timeout", Json{{"type", "integer"}, {"description", "Max wait in ms; default 30000, max 600000."}}}}},
                {"required", Json::array({"task_id"})},
                {"additionalProperties", false}};
}

std::optional<QString> TaskOutputTool::renderToolUseMessage(const Json& input, bool) const
{
    // A missing block counts as true, as in executeData, and gives an empty label.
    return input.value("block", true) == false ? QStringLiteral("non-blocking") : QString();
}

std::optional<QString> TaskOutputTool::toAutoClassifierInput(const Json& input) const { return jsonString(input, "task_id"); }

Json TaskOutputTool::taskMap(const TaskStateBase& task) const
{
    Json m{{"task_id", task.id}, {"task_type", taskTypeWireName(task.type)}, {"status", taskStatusName(task.status)},
           {"description", task.description}};
    if (task.type == TaskType::localAgent) {
        // The subagent's state type is unknown here. Without a reader, or when it gives no fields,
        // result is null and prompt is empty; error appears only when there is one.
        const std::optional<AgentTaskFields> a = agentFields_ ? agentFields_(task) : std::nullopt;
        m["result"] = a && a->result ? Json(*a->result) : Json();
        m["prompt"] = a ? a->prompt : QString();
        if (a && a->error)
            m["error"] = *a->error;
    } else if (const auto* shell = dynamic_cast<const LocalShellTaskState*>(&task)) {
        m["command"] = shell->command;
        // The exit code is there only once the shell has a result, so a missing key means that
        // none is known yet and must not be taken for 0.
        if (shell->result)
            m["exitCode"] = shell->result->exitCode;
        if (const auto tail = taskOutputTail(shell->outputFile))
            m["output"] = *tail;
    }
    return m;
}

Task<Json> TaskOutputTool::executeData(Json input)
{
    const QString taskId = jsonString(input, "task_id");
    if (taskId.isEmpty())
        throw ToolArgumentError(QStringLiteral("task_id is required"));
    // Checked first so that the typed read below meets either a boolean or no key.
    if (input.contains("block") && !input["block"].is_boolean())
        throw ToolExecutionError(name(), QStringLiteral("block must be a boolean"));
    const bool block = input.value("block", true);
    // Out-of-range waits are clamped, not refused: -5 becomes 0, which turns a blocking call into
    // a single look, and 900000 becomes 600000. Without a timeout the wait is 30000 ms.
    const qint64 timeout = std::clamp<qint64>(toolInputInteger(input, "timeout", LLONG_MIN, LLONG_MAX, std::nullopt).value_or(30000), 0, kMaxWaitMs);
    const std::shared_ptr<AbortSignal> callSignal = currentToolCallAbortSignal();
    const std::shared_ptr<AbortSignal> turnSignal = currentToolAbortSignal();
    // Either signal ends the wait: the one of this single call or the one shared by the turn.
    const auto aborted = [&] { return (callSignal && callSignal->isAborted()) || (turnSignal && turnSignal->isAborted()); };

    // Asks the getter anew at each look. A registry that is gone or disposed of during the wait
    // therefore reads as a missing task, and the caller turns to the output file.
    const auto read = [this, &taskId]() -> std::shared_ptr<TaskStateBase> {
        const std::shared_ptr<TaskRegistry> registry = tasks_ ? tasks_() : nullptr;
        return registry && !registry->isDisposed() ? registry->get(taskId) : nullptr;
    };
    std::shared_ptr<TaskStateBase> task = read();
    if (!task) {
        Json disk = co_await fromDisk(taskId);
        co_return disk;
    }
    // With block:false, a zero timeout or a task already at its end, the state is reported as it
    // stands.
    if (block && !isTerminalTaskStatus(task->status) && timeout > 0) {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeout;
        while (QDateTime::currentMSecsSinceEpoch() < deadline) {
            if (aborted())
                throw CancelledError(QStringLiteral("TaskOutput wait aborted"));
            co_await sleepFor(kPollMs);
            // Looked at again after the sleep, so that an abort during those 100 ms is not
            // answered with a task's state.
            if (aborted())
                throw CancelledError(QStringLiteral("TaskOutput wait aborted"));
            task = read();
            if (!task || isTerminalTaskStatus(task->status))
                break;
        }
        // The task left the registry during the wait; its output file may still hold the answer.
        if (!task) {
            Json disk = co_await fromDisk(taskId);
            co_return disk;
        }
    }
    // A task that is still running is reported as "timeout" even if nothing was waited for, with
    // its output so far.
    const bool terminal = isTerminalTaskStatus(task->status);
    co_return Json{{"retrieval_status", terminal ? "success" : "timeout"}, {"task", taskMap(*task)}};
}

Task<Json> TaskOutputTool::fromDisk(QString taskId)
{
    const QString userId = userId_ ? userId_() : QString();
    // The id goes into a file path, so it must pass this test before a path is built from it.
    if (userId.isEmpty() || !isSafeTaskId(taskId))
        co_return notReady();
    try {
        // Only this conversation's own outputs: another's are not this tool's to hand over.
        const std::shared_ptr<TaskRegistry> registry = tasks_ ? tasks_() : nullptr;
        // Without a registry or a session id this is empty, and the search for an older output
        // below is then left out.
        const QString conversationId = registry ? registry->sessionId().value_or(QString()) : QString();
        const QString path = co_await taskOutputPath(userId, conversationId, taskId);
        // Read and parsed on the worker: 16 MiB of transcript lines take the loop a quarter second.
        struct Read {
            bool found = false;
            std::optional<QString> answer;
            std::optional<QString> tail; // of the bytes read here, never of a second open
        };
        // The worker gets copies of the strings, so it holds no reference into this coroutine's
        // frame.
        Task<Read> reading = onWorker<Read>([path, userId, conversationId, taskId] {
            std::optional<QByteArray> bytes = outputEnd(path);
            // A task of this conversation's from before it had a folder of its own.
            if (!bytes && !conversationId.isEmpty())
                if (const std::optional<QString> old = provenOldTaskOutput(userId, conversationId, taskId))
                    bytes = outputEnd(*old);
            if (!bytes)
                return Read{};
            // Both readings come from the same bytes, the answer from all of them and the tail
            // from the last 8192. The answer is preferred below.
            return Read{true, lastAssistantText(*bytes), tailText(bytes->right(kTailBytes))};
        });
        const Read read = co_await std::move(reading);
        if (!read.found)
            co_return notReady();
        // The status is inferred too: a transcript with an assistant's text counts as completed.
        if (const std::optional<QString>& text = read.answer)
            co_return Json{{"retrieval_status", "success"},
                           {"task", Json{{"task_id", taskId}, {"task_type", "local_agent"}, {"status", "completed"}, {"result", *text}}}};
        // A transcript without any assistant text also ends here, as shell output. Neither status
        // nor exit code is given, as neither was read from the file.
        if (const std::optional<QString>& tail = read.tail)
            co_return Json{{"retrieval_status", "success"}, {"task", Json{{"task_id", taskId}, {"task_type", "local_bash"}, {"output", *tail}}}};
    } catch (const std::exception&) {
    }
    co_return notReady();
}

TaskStopTool::TaskStopTool(TaskRegistryGetter tasks) : tasks_(std::move(tasks)) {}

QString TaskStopTool::description() const
{
    return QStringLiteral(
        "Stop a running background task by its id (task_id). Answers with a success or failure status. Use it to "
        "terminate long-running tasks.");
}

Json TaskStopTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", Json{{"task_id", Json{{"type", "string"}, {"description", "The id of the background task to stop."}}},
                                    {"shell_id", Json{{"type", "string"}, {"description", "Accepted in place of task_id."}}}}}};
}

std::optional<QString> TaskStopTool::toAutoClassifierInput(const Json& input) const
{
    if (const auto id = jsonOptString(input, "task_id"))
        return *id;
    return jsonString(input, "shell_id");
}

Task<Json> TaskStopTool::executeData(Json input)
{
    QString id = jsonString(input, "task_id");
    // shell_id counts only when task_id is missing or empty; if both are given, task_id wins.
    if (id.isEmpty())
        id = jsonString(input, "shell_id");
    if (id.isEmpty())
        throw ToolArgumentError(QStringLiteral("Missing required parameter: task_id"));
    const std::shared_ptr<TaskRegistry> registry = tasks_ ? tasks_() : nullptr;
    const std::shared_ptr<TaskStateBase> task = registry ? registry->get(id) : nullptr;
    // A missing registry gives the same answer as an unknown id.
    if (!task)
        co_return Json{{"success", false}, {"error", "not_found"}, {"task_id", id}};
    const TaskType type = task->type;
    const auto* shell = dynamic_cast<const LocalShellTaskState*>(task.get());
    // Taken before the stop suspends, so the answer names the task as it was when the stop was
    // asked for. A task that is no shell shows its description as the command.
    const QString command = shell ? shell->command : task->description;
    try {
        co_await stopTask(id, registry.get());
    } catch (const StopTaskError& e) {
        // A refused stop is an ordinary answer with a code, not a tool error: stopping a task
        // twice gives notRunning the second time. Other exceptions pass through to the caller.
        co_return Json{{"success", false}, {"error", StopTaskError::codeName(e.code)}, {"task_id", id}, {"message", e.message}};
    }
    co_return Json{{"success", true}, {"task_id", id}, {"task_type", taskTypeWireName(type)}, {"command", command},
                   {"message", "Task stopped"}};
}

} // namespace tallisk
