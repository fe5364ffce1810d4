#include "tools/todo_tools.h"

#include "feature_flags.h"
#include "services/todo_controller.h"

namespace tallisk {

namespace {

// Asked again on each description() call instead of being stored, so the wording is not fixed when
// a tool is constructed.
bool swarms() { return isFeatureEnabled(QStringLiteral("agent_swarms")); }

// Prefixes each id with # and joins them for display: ids a and b give "#a, #b". An empty list
// gives an empty string, so callers test for emptiness before adding a label.
QString refs(const QStringList& ids)
{
    QStringList out;
    for (const QString& id : ids)
        out << QStringLiteral("#") + id;
    return out.join(QStringLiteral(", "));
}

Json idList(const QStringList& ids)
{
    // Starting from an explicit array makes an empty list come out as [] and not null, which a
    // default-constructed Json would be.
    Json out = Json::array();
    for (const QString& id : ids)
        out.push_back(id);
    return out;
}

// Reads a string list back leniently: a value that is not an array gives an empty list, and
// elements that are not strings are skipped. The formatters use it on the arrays that idList
// wrote.
QStringList textsOf(const Json& value)
{
    QStringList out;
    if (value.is_array())
        for (const Json& v : value)
            if (v.is_string())
                out << QString::fromStdString(v.get<std::string>());
    return out;
}

// Wraps a property map as a JSON Schema object that admits no undeclared keys. The properties
// argument must itself be a JSON object, which is why TaskList passes Json::object() for its empty
// parameter set.
Json objectSchema(Json properties, QStringList required = {})
{
    Json s{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    // The required key is left out altogether when nothing is mandatory, as for TaskList.
    if (!required.isEmpty())
        s["required"] = idList(required);
    return s;
}

Json text(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// Shared guard for TaskGet and TaskUpdate. A missing id reads as an empty string, so absent and
// empty ids end in the same ToolArgumentError before the controller is touched.
QString requiredTaskId(const Json& input)
{
    const QString id = jsonString(input, "taskId");
    if (id.isEmpty())
        throw ToolArgumentError(QStringLiteral("taskId is required"));
    return id;
}

// Gives every message its own header line. For event TaskCreated and messages "no" and "never" the
// result has four lines: header, no, header, never.
QString hookFeedback(const char* event, const QStringList& messages)
{
    QStringList out;
    for (const QString& m : messages)
        out << QString::fromLatin1(event) + QStringLiteral(" hook feedback:\n") + m;
    return out.join(QStringLiteral("\n"));
}

// Appended to the TaskUpdate result text when executeData set verificationNudgeNeeded; the
// conditions are worked out there.
const char kNudge[] =
    "NOTE: You just closed out 3+ tasks and none of them was a verification step. Before writing your final summary, "
    "spawn the verification agent (subagent_type=\"verification\"). Only the verifier issues a verdict; caveats in your "
    "own summary do not make a result partial.";

} // namespace

TaskCreateTool::TaskCreateTool(TodoControllerGetter todos, TodoHookRunner hooks) : todos_(std::move(todos)), hooks_(std::move(hooks)) {}

// Splices the swarm wording into the middle of a sentence, so the fragments depend on their
// leading spaces and commas. Reordering them, or dropping a leading space, breaks the text in one
// of the two flag states.
QString TaskCreateTool::description() const
{
    QString d = QStringLiteral(
        "Create a structured task list for the current coding work to track progress and show it to the user.\n\n"
        "Use it for tasks of 3 or more steps, for non-trivial work");
    if (swarms())
        d += QStringLiteral(" and potentially assigned to teammates");
    d += QStringLiteral(
        ", in plan mode, when the user asks for a todo list or gives several tasks, and right after new instructions. "
        "Mark a task in_progress before starting it and completed after finishing it.\n\n"
        "Skip it for a single trivial task, for work under 3 trivial steps and for purely conversational requests.\n\n"
        "Fields: subject (a short imperative title), description (what needs to be done), optional activeForm "
        "(present-tense phrase shown while the task is in progress). All tasks start `pending`; use TaskUpdate to set "
        "blocks/blockedBy.");
    if (swarms())
        d += QStringLiteral(" Give enough detail for another agent to pick the task up; new tasks have no owner, "
                            "TaskUpdate sets `owner`.");
    d += QStringLiteral(" Check TaskList first to avoid duplicates.");
    return d;
}

Json TaskCreateTool::parametersSchema() const
{
    return objectSchema(Json{{"subject", text("Short title (1 sentence).")},
                             {"description", text("Full description of the work.")},
                             {"activeForm", text("Present-tense verb phrase (e.g. \"Drafting recipe\").")},
                             {"metadata", Json{{"type", "object"}, {"description", "Free-form key/value attachments."}}}},
                        {QStringLiteral("subject"), QStringLiteral("description")});
}

// Checks subject before description and stops at the first failure, with code 1 or 2. Both are
// trimmed first, so a subject of two spaces is rejected just like a missing one.
Task<ToolValidation> TaskCreateTool::validateInput(const Json& input)
{
    if (jsonString(input, "subject").trimmed().isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("`subject` is required"), 1);
    if (jsonString(input, "description").trimmed().isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("`description` is required"), 2);
    co_return ToolValidation::valid();
}

std::optional<QString> TaskCreateTool::toAutoClassifierInput(const Json& input) const { return jsonString(input, "subject"); }

std::optional<QString> TaskCreateTool::formatToolResult(const Json& data) const
{
    // value() returns a temporary, and binding it to a const reference keeps it alive until the
    // function ends.
    const Json& t = data.value("task", Json::object());
    return QStringLiteral("Task #") + jsonString(t, "id") + QStringLiteral(" created successfully: ") + jsonString(t, "subject");
}

// Creates the task first and consults the hooks afterwards, deleting it again if they object.
// Input is taken by value so that it lives in the coroutine frame across the awaits.
Task<Json> TaskCreateTool::executeData(Json input)
{
    std::optional<QString> activeForm;
    // An explicit null counts as not given. Other values that are not strings are an error, and a
    // blank string is passed on as present but empty after trimming.
    if (input.contains("activeForm") && !input["activeForm"].is_null()) {
        if (!input["activeForm"].is_string())
            throw ToolExecutionError(name(), QStringLiteral("activeForm must be a string"));
        activeForm = jsonString(input, "activeForm").trimmed();
    }
    Json metadata = Json::object();
    // Null metadata is treated as absent and leaves the empty object; arrays and scalars are
    // refused.
    if (input.contains("metadata") && !input["metadata"].is_null()) {
        if (!input["metadata"].is_object())
            throw ToolExecutionError(name(), QStringLiteral("metadata must be an object"));
        metadata = input["metadata"];
    }
    // Holding the shared pointer in a local keeps the controller alive over the awaits below, and
    // makes the creation and a possible rollback act on the same controller.
    std::shared_ptr<TodoController> todos = todos_();
    // The stored text is trimmed here because validateInput only trims for its own check: "  Write
    // parser  " is saved as "Write parser".
    const TodoEntry task = co_await todos->create(jsonString(input, "subject").trimmed(), jsonString(input, "description").trimmed(),
                                                  activeForm, metadata);
    // The hooks receive the finished entry with its id, which is why the task has to exist before
    // they run. Until they return, it is already in the list.
    if (hooks_) {
        const QStringList blocking = co_await hooks_(HookEvent::taskCreated, task);
        if (!blocking.isEmpty()) {
            // The deletion must come before the throw; otherwise the call would report failure
            // while the refused task stayed in the list.
            co_await todos->deleteTask(task.id);
            throw ToolExecutionError(name(), hookFeedback("TaskCreated", blocking));
        }
    }
    co_return Json{{"task", Json{{"id", task.id}, {"subject", task.subject}}}};
}

TaskGetTool::TaskGetTool(TodoControllerGetter todos) : todos_(std::move(todos)) {}

QString TaskGetTool::description() const
{
    return QStringLiteral(
        "Fetch one task by id for its full requirements and dependencies. The output lists subject, description, status "
        "('pending', 'in_progress' or 'completed'), blocks and blockedBy. Verify that blockedBy is empty before starting "
        "the task. TaskList gives the summary view.");
}

Json TaskGetTool::parametersSchema() const
{
    return objectSchema(Json{{"taskId", text("The id of the task.")}}, {QStringLiteral("taskId")});
}

std::optional<QString> TaskGetTool::toAutoClassifierInput(const Json& input) const { return jsonString(input, "taskId"); }

// Prints header, status and description, then the two link lines only if they have ids. The
// activeForm, owner and metadata keys may be in the data but are not shown in the text. A null
// task gives the not-found message.
std::optional<QString> TaskGetTool::formatToolResult(const Json& data) const
{
    const Json t = data.value("task", Json());
    if (!t.is_object())
        return QStringLiteral("Task not found");
    QStringList lines{QStringLiteral("Task #") + jsonString(t, "id") + QStringLiteral(": ") + jsonString(t, "subject"),
                      QStringLiteral("Status: ") + jsonString(t, "status"),
                      QStringLiteral("Description: ") + jsonString(t, "description")};
    const QStringList blockedBy = textsOf(t.value("blockedBy", Json::array()));
    const QStringList blocks = textsOf(t.value("blocks", Json::array()));
    if (!blockedBy.isEmpty())
        lines << QStringLiteral("Blocked by: ") + refs(blockedBy);
    if (!blocks.isEmpty())
        lines << QStringLiteral("Blocks: ") + refs(blocks);
    return lines.join(QStringLiteral("\n"));
}

// Looks the task up once and copies it into JSON. Keys for unset optional fields are left out, so
// a reader must not expect activeForm, owner or metadata to be present.
Task<Json> TaskGetTool::executeData(Json input)
{
    const QString id = requiredTaskId(input);
    const std::optional<TodoEntry> t = todos_()->get(id);
    // An unknown id is an ordinary result with a null task, not an error; the formatter recognises
    // it because null is not an object.
    if (!t)
        co_return Json{{"task", nullptr}};
    Json task{{"id", t->id}, {"subject", t->subject}, {"description", t->description}};
    if (t->activeForm)
        task["activeForm"] = *t->activeForm;
    task["status"] = todoStatusWire(t->status);
    if (t->owner)
        task["owner"] = *t->owner;
    task["blocks"] = idList(t->blocks);
    // These are the links as stored on the task, so a completed blocker still appears here,
    // whereas TaskList asks for the unresolved ones only.
    task["blockedBy"] = idList(t->blockedBy);
    if (t->metadata.is_object() && !t->metadata.empty())
        task["metadata"] = t->metadata;
    co_return Json{{"task", task}};
}

TaskListTool::TaskListTool(TodoControllerGetter todos) : todos_(std::move(todos)) {}

QString TaskListTool::description() const
{
    QString d = QStringLiteral(
        "List all tasks to find available work (pending, no owner, not blocked), check progress and find blocked tasks.");
    if (swarms())
        d += QStringLiteral(" Use it before assigning tasks to teammates.");
    d += QStringLiteral(
        " After finishing a task, look for newly unblocked work; prefer the earliest-created task.\n\n"
        "Output per task: id (for TaskGet and TaskUpdate), subject, status, owner, blockedBy (open blockers only).");
    if (swarms())
        d += QStringLiteral(
            "\n\n## Teammate Workflow\n\nAfter finishing a task, list the tasks and pick a pending, unowned, unblocked one, "
            "earliest first. Claim it by setting `owner` to your name, or wait for the leader to assign it. When you are "
            "blocked, unblock the task or notify the lead.");
    return d;
}

Json TaskListTool::parametersSchema() const { return objectSchema(Json::object()); }

// Writes one line per task, with owner and blockers only where present, for example "#a [pending]
// Ship (me) [blocked by #b]". Missing, malformed and empty task arrays share one message.
std::optional<QString> TaskListTool::formatToolResult(const Json& data) const
{
    const Json tasks = data.value("tasks", Json::array());
    if (!tasks.is_array() || tasks.empty())
        return QStringLiteral("No tasks found");
    QStringList lines;
    for (const Json& t : tasks) {
        QString line = QStringLiteral("#") + jsonString(t, "id") + QStringLiteral(" [") + jsonString(t, "status") + QStringLiteral("] ") +
            jsonString(t, "subject");
        if (const auto owner = jsonOptString(t, "owner"))
            line += QStringLiteral(" (") + *owner + QStringLiteral(")");
        const QStringList blockers = textsOf(t.value("blockedBy", Json::array()));
        if (!blockers.isEmpty())
            line += QStringLiteral(" [blocked by ") + refs(blockers) + QStringLiteral("]");
        lines << line;
    }
    return lines.join(QStringLiteral("\n"));
}

// Ignores its input and builds a summary row for each task that list() returns, in that order.
// Description, metadata and the tasks it blocks are left to TaskGet.
Task<Json> TaskListTool::executeData(Json)
{
    std::shared_ptr<TodoController> todos = todos_();
    Json tasks = Json::array();
    for (const TodoEntry& t : todos->list()) {
        Json row{{"id", t.id}, {"subject", t.subject}, {"status", todoStatusWire(t.status)}};
        if (t.owner)
            row["owner"] = *t.owner;
        // Narrowed to unresolved blockers, so an empty array here means nothing stands in the way,
        // even if the task itself still stores links to completed ones.
        row["blockedBy"] = idList(todos->unresolvedBlockedBy(t));
        tasks.push_back(std::move(row));
    }
    co_return Json{{"tasks", tasks}};
}

TaskUpdateTool::TaskUpdateTool(TodoControllerGetter todos, TodoHookRunner hooks) : todos_(std::move(todos)), hooks_(std::move(hooks)) {}

QString TaskUpdateTool::description() const
{
    return QStringLiteral(
        "Update a task in the task list.\n\n"
        "Mark a task completed only when it is fully done: not with failing tests, partial work, unresolved errors or "
        "missing files. In those cases keep it in_progress and create a blocker task instead. Delete a task by setting "
        "status to `deleted`.\n\n"
        "Updatable fields: status, subject, description, activeForm, owner, metadata (merged; a null value deletes the "
        "key), addBlocks, addBlockedBy. Status flow: `pending` → `in_progress` → `completed`. Read the latest state with "
        "TaskGet before updating.\n\n"
        "Examples:\n"
        "Start: {\"taskId\": \"o1a2b3c4d\", \"status\": \"in_progress\"}\n"
        "Complete: {\"taskId\": \"o1a2b3c4d\", \"status\": \"completed\"}\n"
        "Delete: {\"taskId\": \"o1a2b3c4d\", \"status\": \"deleted\"}\n"
        "Claim: {\"taskId\": \"o1a2b3c4d\", \"owner\": \"my-name\"}\n"
        "Add a blocker: {\"taskId\": \"o1a2b3c4d\", \"addBlockedBy\": [\"o5e6f7g8h\"]}");
}

Json TaskUpdateTool::parametersSchema() const
{
    // One schema shared by addBlocks and addBlockedBy, so both link lists accept the same shape.
    const Json ids{{"type", "array"}, {"items", Json{{"type", "string"}}}};
    Json status = text("New status, or deleted to remove the task.");
    status["enum"] = Json::array({"pending", "in_progress", "completed", "deleted"});
    return objectSchema(Json{{"taskId", text("The id of the task.")},
                             {"subject", text("New subject.")},
                             {"description", text("New description.")},
                             {"activeForm", text("New present-tense phrase.")},
                             {"status", status},
                             {"owner", text("New owner (agent name or id).")},
                             {"addBlocks", ids},
                             {"addBlockedBy", ids},
                             {"metadata", Json{{"type", "object"},
                                               {"description", "Merged into existing metadata. Use null values to remove keys."}}}},
                        {QStringLiteral("taskId")});
}

// Reports the first bad key only: status gives code 1, the text fields 2, the link lists 3 and
// metadata 4. The task id is not checked here; requiredTaskId does that at execution.
Task<ToolValidation> TaskUpdateTool::validateInput(const Json& input)
{
    if (input.contains("status")) {
        const Json& s = input["status"];
        static const QStringList allowed{"pending", "in_progress", "completed", "deleted"};
        // A status that is not a string is dumped as JSON so the message can still quote it: the
        // number 3 is reported as "3".
        const QString value = s.is_string() ? QString::fromStdString(s.get<std::string>()) : QString::fromStdString(s.dump());
        if (!s.is_string() || !allowed.contains(value))
            co_return ToolValidation::invalid(QStringLiteral("Invalid `status` \"") + value +
                                                  QStringLiteral("\". Must be one of: pending, in_progress, completed, deleted."),
                                              1);
    }
    // Unlike activeForm in TaskCreate, a null is rejected here, since the key is present but not a
    // string. The contains() test must come first because operator[] on a const Json requires an
    // existing key.
    for (const char* key : {"subject", "description", "activeForm", "owner"})
        if (input.contains(key) && !input[key].is_string())
            co_return ToolValidation::invalid(QStringLiteral("`") + QString::fromLatin1(key) + QStringLiteral("` must be a string"), 2);
    for (const char* key : {"addBlocks", "addBlockedBy"})
        if (input.contains(key) && !input[key].is_array())
            co_return ToolValidation::invalid(QStringLiteral("`") + QString::fromLatin1(key) + QStringLiteral("` must be an array of strings"),
                                              3);
    // Only the container has to be an object; nulls inside it are legitimate, as they mark keys to
    // remove.
    if (input.contains("metadata") && !input["metadata"].is_object())
        co_return ToolValidation::invalid(QStringLiteral("`metadata` must be an object"), 4);
    co_return ToolValidation::valid();
}

// Joins whichever of the three keys are present, in fixed order: taskId a with status completed
// gives "a completed". With none of them there is no classifier input at all.
std::optional<QString> TaskUpdateTool::toAutoClassifierInput(const Json& input) const
{
    QStringList parts;
    for (const char* key : {"taskId", "status", "subject"})
        if (const auto v = jsonOptString(input, key))
            parts << *v;
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QLatin1Char(' '));
}

std::optional<QString> TaskUpdateTool::formatToolResult(const Json& data) const
{
    // A missing success flag counts as failure. The error text, such as hook feedback, takes
    // precedence over the generic not-found line.
    if (!data.value("success", false)) {
        if (const auto error = jsonOptString(data, "error"))
            return *error;
        return QStringLiteral("Task #") + jsonString(data, "taskId") + QStringLiteral(" not found");
    }
    // The field list may be empty when nothing changed; the text then ends in a space after the
    // id.
    QString out = QStringLiteral("Updated task #") + jsonString(data, "taskId") + QStringLiteral(" ") +
        textsOf(data.value("updatedFields", Json::array())).join(QStringLiteral(", "));
    if (data.value("verificationNudgeNeeded", false))
        out += QStringLiteral("\n\n") + QString::fromUtf8(kNudge);
    return out;
}

// Runs in a fixed order: look up, ask the completion hooks, apply, then decide on the nudge.
// Expected failures come back as data with success false and an error, not as exceptions, except
// for a missing task id.
Task<Json> TaskUpdateTool::executeData(Json input)
{
    const QString id = requiredTaskId(input);
    std::shared_ptr<TodoController> todos = todos_();
    const std::optional<TodoEntry> before = todos->get(id);
    const Json notFound{{"success", false}, {"taskId", id}, {"updatedFields", Json::array()}, {"error", "Task not found"}};
    if (!before)
        co_return notFound;
    // True only for a real transition, so completing an already completed task does not run the
    // hooks again.
    const bool completing = jsonString(input, "status") == u"completed" && before->status != TodoStatus::completed;
    if (completing && hooks_) {
        // The hooks see the entry as it was before the update: its status is not yet completed,
        // and other keys from the same call are not in it.
        const QStringList blocking = co_await hooks_(HookEvent::taskCompleted, *before);
        // Returning before update() means a refusal drops the whole call, including any subject or
        // metadata sent with the status.
        if (!blocking.isEmpty())
            co_return Json{{"success", false}, {"taskId", id}, {"updatedFields", Json::array()},
                           {"error", hookFeedback("TaskCompleted", blocking)}};
    }
    const TodoUpdateResult r = co_await todos->update(id, input);
    // Checked a second time because the task can disappear while the hooks are being awaited.
    if (!r.found)
        co_return notFound;
    Json out{{"success", !r.deleteFailed}, {"taskId", id}, {"updatedFields", idList(r.updatedFields)}};
    if (r.statusChange)
        out["statusChange"] = Json{{"from", r.statusChange->first}, {"to", r.statusChange->second}};
    // Deletion leaves early, without verificationNudgeNeeded; the formatter reads the absent flag
    // as false.
    if (r.deleted) {
        // Success is already false in this case, and without an error text the formatter would
        // claim that the task was not found.
        if (r.deleteFailed)
            out["error"] = "Failed to delete task";
        co_return out;
    }
    bool nudge = false;
    // The nudge is considered only when this very update moved the task to completed, the feature
    // is on and no tool agent id is current.
    if (isFeatureEnabled(QStringLiteral("verification_agent")) && !currentToolAgentId() && r.statusChange &&
        r.statusChange->second == u"completed") {
        // Needs at least three tasks, all completed, with no subject containing "verif" in any
        // case. Completed tasks Parse, Write and Ship give true; renaming Ship to "Verify build",
        // leaving one pending or having only two gives false.
        const QList<TodoEntry> all = todos->list(true);
        nudge = all.size() >= 3;
        for (const TodoEntry& t : all)
            if (t.status != TodoStatus::completed || t.subject.contains(QStringLiteral("verif"), Qt::CaseInsensitive))
                nudge = false;
    }
    out["verificationNudgeNeeded"] = nudge;
    co_return out;
}

} // namespace tallisk
