/*
 * Implements the tools that create, list, complete and archive tasks in one domain's schedule,
 * along with the due date parser and the summary line for a listing. A call takes its arguments
 * out of the JSON through helpers that throw on a wrong type, then goes to the shared repository.
 * Completing and archiving also look up the stored title in validateInput and build a confirmation
 * card in checkPermissions; both steps go through subjects_, so the lookup has to come before the
 * card. On execution these two check the task's presence in the domain again before they write,
 * and archiving also requires a confirmed flag.
 */
#include "plugins/shared/tools/schedule_tools.h"

#include "plugins/shared/tools/inventory_tools.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/time.h"

#include <QtCore/QDate>
#include <QtCore/QSet>

#include <cmath>
#include <limits>
#include <string>

namespace tallisk {

namespace {

// An absent value becomes an explicit JSON null, so the key stays in the reply instead of
// disappearing.
Json scheduleNullable(const std::optional<QString>& v) { return v ? Json(v->toStdString()) : Json(nullptr); }

// Checks presence and type only: a missing key, a null or a number throws, while an empty string
// passes and is returned as it is.
QString scheduleRequiredArg(const Json& input, const char* key)
{
    auto it = input.is_object() ? input.find(key) : input.end();
    // The object test comes first and short-circuits, so the iterator is dereferenced only when it
    // points at a real member.
    if (!input.is_object() || it == input.end() || !it->is_string())
        throw std::invalid_argument(std::string(key) + " must be a string");
    return QString::fromStdString(it->get<std::string>());
}

// A missing key and an explicit null both mean "not given". A value of another type throws instead
// of being dropped, so a mistyped argument is reported. An empty string counts as given and comes
// back as an engaged optional.
std::optional<QString> scheduleOptionalArg(const Json& input, const char* key)
{
    auto it = input.is_object() ? input.find(key) : input.end();
    if (!input.is_object() || it == input.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string(key) + " must be a string");
    return QString::fromStdString(it->get<std::string>());
}

// Missing and null give nullopt, as in scheduleOptionalArg. Numbers written as floats are accepted
// when they are whole, because a JSON writer may emit 7.0 for 7; strings and booleans end at the
// last throw.
std::optional<qint64> scheduleOptionalInt(const Json& input, const char* key)
{
    auto it = input.is_object() ? input.find(key) : input.end();
    if (!input.is_object() || it == input.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        throw std::invalid_argument(std::string(key) + " is out of range");
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Beyond 2^53 a double no longer holds a whole number exactly, and the cast would wrap.
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) <= 9007199254740992.0)
            return static_cast<qint64>(d);
        // A whole number that got past the test above is too large, so 1e300 is reported as out of
        // range. A fraction such as 7.5, or a value that is not finite, falls through to "must be
        // an integer".
        if (std::isfinite(d) && d == std::floor(d))
            throw std::invalid_argument(std::string(key) + " is out of range");
    }
    throw std::invalid_argument(std::string(key) + " must be an integer");
}

// A recurrence the daily list can expand: a model's 9223372036854775807 would wrap when the
// days are counted, and no care repeats less often than once in ten years.
constexpr qint64 kMaxRepeatEveryDays = 3650;

// Nullopt means a one-off task and skips the range check. Both limits are inclusive: 1 and 3650
// pass, while 0, -7 and 3651 throw. The upper limit is the constant that the create schema also
// announces as its maximum; the lower one is written out in both places and must be changed in
// both.
std::optional<qint64> repeatEveryDaysArg(const Json& input)
{
    const std::optional<qint64> days = scheduleOptionalInt(input, "repeatEveryDays");
    if (days && (*days < 1 || *days > kMaxRepeatEveryDays))
        throw std::invalid_argument("repeatEveryDays must be a whole number of days from 1 to " + std::to_string(kMaxRepeatEveryDays));
    return days;
}

// The id must name an active task of this domain that the signed-in user owns: an id the model
// makes up or copies from elsewhere is not found, and nothing is written under it.
Task<void> requireOwnTask(ScheduleRepository& repository, QString domainId, QString id)
{
    // The nullopt leaves out the associatedId filter, so a task tied to a tree or plant is found
    // as well as one tied to nothing. The pending call gets a name before it is awaited, here and
    // in the other methods, for the reason noted in CompleteScheduleTaskTool::validateInput.
    auto listing = repository.tasksForDomain(domainId, std::nullopt);
    for (const ScheduleTask& task : co_await std::move(listing))
        if (task.id == id)
            co_return;
    // Reached when the whole listing holds no such id. Callers await this check before they write,
    // so the exception stops the call with the schedule unchanged.
    throw StateError(QStringLiteral("schedule task %1 not found").arg(id));
}

// The pieces are joined as they stand, so the spaces around the domain name must be part of the
// two literals.
QString domainSentence(const char* first, const QString& domain, const char* second)
{
    return QString::fromUtf8(first) + domain + QString::fromUtf8(second);
}

} // namespace

// Shared by the validateInput of completing and archiving. It wraps a repository read in a
// function from ids to titles and hands that to subjects_, the same object taskCard later builds
// its message with.
Task<ToolValidation> ScheduleTool::lookUpTask(QString id)
{
    DeleteCardSubjects::Reader read;
    // Without a repository the reader stays default-constructed, so the lambda below, which
    // dereferences repository_, is never created for a null one.
    if (repository_)
        read = [this](QStringList ids) -> Task<QHash<QString, QString>> {
            // The repository is asked for the domain's whole list, and the set then picks out the
            // wanted ids. An id with no matching task is simply absent from the result, which is
            // how a caller can tell that it was not found.
            const QSet<QString> asked(ids.begin(), ids.end());
            QHash<QString, QString> out;
            auto listing = repository_->tasksForDomain(domainId_, std::nullopt);
            for (const ScheduleTask& task : co_await std::move(listing))
                if (asked.contains(task.id))
                    out.insert(task.id, task.title);
            co_return out;
        };
    QStringList ids{id};
    co_return co_await subjects_.lookUp(std::move(ids), std::move(read), "schedule task", false);
}

// The final flag is used twice: it is passed to the card builder and it marks the card as
// destructive. Completing an occurrence passes false, archiving passes true.
PermissionAskConfirm ScheduleTool::taskCard(const QString& title, const QString& message, const QString& id, bool final) const
{
    PermissionAskConfirm card = userConfirmationCard(title, subjects_.cardMessage(message, {id}), final);
    card.destructive = final;
    return card;
}

// Tries the formats from narrowest to widest: a bare date, then parseIsoUtc, then Qt's own ISO
// reading. Nullopt means that none matched, and CreateScheduleTaskTool::executeData turns that
// into an invalid_argument.
std::optional<QDateTime> parseScheduleDueDate(const QString& text)
{
    const QString t = text.trimmed();
    // Ten characters is the length of yyyy-MM-dd, so "2026-07-05" is handled here as a day in
    // local time. A text of that length that is no real date, such as "2026-02-30", is not refused
    // here but goes on to the parsers below.
    if (t.size() == 10) {
        const QDate d = QDate::fromString(t, Qt::ISODate);
        if (d.isValid())
            return d.startOfDay(); // local midnight
    }
    if (std::optional<QDateTime> z = parseIsoUtc(t))
        return z;
    // Qt reads a text without an offset as local time, so "2026-07-05T09:30", if it gets this far,
    // means half past nine on the user's clock. This must stay after parseIsoUtc, which has first
    // say on the text.
    const QDateTime local = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (local.isValid())
        return local;
    return std::nullopt;
}

// Expects the object that ListScheduleTasksTool::executeData returns and counts its tasks, not its
// completions. Data of another shape counts as 0 instead of throwing.
QString scheduleListCardSummary(const Json& data)
{
    const qint64 n = data.is_object() && data.contains("tasks") && data["tasks"].is_array() ? static_cast<qint64>(data["tasks"].size()) : 0;
    return ICount(n, QStringLiteral("Found 1 task"), QStringLiteral("Found {count} tasks"));
}

// ---- create ----

QString CreateScheduleTaskTool::description() const
{
    return domainSentence("Create a new one-off or recurring schedule task for the ", domainId_,
                          " domain. For recurring tasks, specify repeatEveryDays (e.g., 7 for weekly). Use associatedId if the task binds to a "
                          "specific object like a tree or plant.");
}

Json CreateScheduleTaskTool::parametersSchema() const
{
    // In these nested braces, a list made up entirely of pairs led by a string becomes a JSON
    // object, and other lists become arrays. That is why {"title", "dueDate"} under "required"
    // comes out as an array of two names.
    return Json{
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"description", "The title of the task (e.g. \"Water the tree\", \"Clean the fridge\"). Required."}}},
          {"notes", {{"type", "string"}, {"description", "Optional additional details or notes."}}},
          {"dueDate",
           {{"type", "string"}, {"description", "The start or target due date of the task (ISO-8601 string, e.g. \"2026-07-05\"). Required."}}},
          {"repeatEveryDays",
           {{"type", "integer"},
            {"minimum", 1},
            {"maximum", kMaxRepeatEveryDays},
            {"description", "Optional recurrence interval in days. Omit or pass null for one-off tasks."}}},
          {"associatedId", {{"type", "string"}, {"description", "Optional ID of the associated item (e.g. tree_id)."}}}}},
        {"required", {"title", "dueDate"}},
        {"additionalProperties", false},
    };
}

// Joins whichever parts are present, for example "Water the tree, due: 2026-07-05". With neither,
// the result is an empty string, not nullopt.
std::optional<QString> CreateScheduleTaskTool::getToolUseSummary(const Json& input) const
{
    QStringList parts;
    const QString title = input.is_object() ? jsonString(input, "title") : QString();
    const QString due = input.is_object() ? jsonString(input, "dueDate") : QString();
    if (!title.isEmpty())
        parts << title;
    if (!due.isEmpty())
        parts << QStringLiteral("due: ") + due;
    return parts.join(QStringLiteral(", "));
}

// All arguments are read and checked before the repository is called, so a bad date or interval
// throws with nothing created. The reply is built from the task the repository returns, which is
// where the new id comes from.
Task<Json> CreateScheduleTaskTool::executeData(Json input)
{
    const QString title = scheduleRequiredArg(input, "title");
    const QString dueText = scheduleRequiredArg(input, "dueDate");
    const std::optional<QString> notes = scheduleOptionalArg(input, "notes");
    const std::optional<QString> associatedId = scheduleOptionalArg(input, "associatedId");
    const std::optional<qint64> repeat = repeatEveryDaysArg(input);
    const std::optional<QDateTime> due = parseScheduleDueDate(dueText);
    if (!due)
        throw std::invalid_argument("dueDate is not an ISO-8601 date: " + dueText.toStdString());
    auto creating = repository_->createTask(domainId_, title, *due, notes, repeat, associatedId);
    const ScheduleTask task = co_await std::move(creating);
    co_return Json{{"success", true},
                   {"task",
                    {{"id", task.id.toStdString()},
                     {"title", task.title.toStdString()},
                     {"dueDate", isoUtc(task.dueDate).toStdString()},
                     {"repeatEveryDays", task.repeatEveryDays ? Json(*task.repeatEveryDays) : Json(nullptr)},
                     {"associatedId", scheduleNullable(task.associatedId)}}}};
}

// ---- list ----

QString ListScheduleTasksTool::description() const
{
    return domainSentence("List all active schedule tasks and their completions for the ", domainId_, " domain. Optionally filter by associatedId.");
}

Json ListScheduleTasksTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties", {{"associatedId", {{"type", "string"}, {"description", "Optional ID to filter by associated item (e.g. treeId)."}}}}},
        {"additionalProperties", false},
    };
}

// Both reads take the same filter, so tasks and completions cover the same associated item. They
// run one after the other, so a change made between them may show up in only one of the lists.
Task<Json> ListScheduleTasksTool::executeData(Json input)
{
    const std::optional<QString> associatedId = scheduleOptionalArg(input, "associatedId");
    auto listingTasks = repository_->tasksForDomain(domainId_, associatedId);
    const QList<ScheduleTask> tasks = co_await std::move(listingTasks);
    auto listingCompletions = repository_->completionsForDomain(domainId_, associatedId);
    const QList<ScheduleCompletion> completions = co_await std::move(listingCompletions);
    // Starts as an explicit array because a default Json is null: a domain with no tasks must
    // still give [].
    Json taskList = Json::array();
    for (const ScheduleTask& t : tasks)
        taskList.push_back(Json{{"id", t.id.toStdString()},
                                {"title", t.title.toStdString()},
                                {"notes", scheduleNullable(t.notes)},
                                {"dueDate", isoUtc(t.dueDate).toStdString()},
                                {"repeatEveryDays", t.repeatEveryDays ? Json(*t.repeatEveryDays) : Json(nullptr)},
                                {"associatedId", scheduleNullable(t.associatedId)}});
    Json completionList = Json::array();
    for (const ScheduleCompletion& c : completions)
        completionList.push_back(Json{{"id", c.id.toStdString()},
                                      {"sourceId", c.sourceId.toStdString()},
                                      {"occurrenceKey", c.occurrenceKey.toStdString()},
                                      {"status", c.status.toStdString()},
                                      {"completedAt", isoUtc(c.completedAt).toStdString()},
                                      {"notes", scheduleNullable(c.notes)},
                                      {"associatedId", scheduleNullable(c.associatedId)}});
    // scheduleListCardSummary looks for the "tasks" key by name, so renaming it here would make
    // the summary count 0.
    co_return Json{{"tasks", std::move(taskList)}, {"completions", std::move(completionList)}};
}

// ---- complete ----

QString CompleteScheduleTaskTool::description() const
{
    return domainSentence("Mark a specific occurrence of a schedule task as completed or skipped for the ", domainId_,
                          " domain. Identified by sourceId (the task ID) and occurrenceKey (the yyyy-MM-dd date string of that occurrence).");
}

Json CompleteScheduleTaskTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         {{"sourceId", {{"type", "string"}, {"description", "The schedule task ID. Required."}}},
          {"occurrenceKey", {{"type", "string"}, {"description", "The yyyy-MM-dd date key identifying the specific occurrence. Required."}}},
          {"status",
           {{"type", "string"},
            {"enum", {"done", "skipped"}},
            {"description", "Whether the task was completed (\"done\") or skipped (\"skipped\"). Required."}}},
          {"associatedId", {{"type", "string"}, {"description", "Optional associated item ID (e.g. treeId)."}}},
          {"notes", {{"type", "string"}, {"description", "Optional notes about this completion."}}}}},
        {"required", {"sourceId", "occurrenceKey", "status"}},
        {"additionalProperties", false},
    };
}

// Gives "<sourceId> @ 2026-07-05" when both are present, otherwise whichever one there is, without
// the separator.
std::optional<QString> CompleteScheduleTaskTool::getToolUseSummary(const Json& input) const
{
    // The occurrence being marked: task id and date key.
    const QString source = input.is_object() ? jsonString(input, "sourceId") : QString();
    const QString key = input.is_object() ? jsonString(input, "occurrenceKey") : QString();
    if (source.isEmpty())
        return key;
    return key.isEmpty() ? source : source + QStringLiteral(" @ ") + key;
}

PermissionDecision CompleteScheduleTaskTool::checkPermissions(const Json& input) const
{
    const QString key = input.is_object() ? jsonString(input, "occurrenceKey") : QString();
    const bool skipped = input.is_object() && jsonString(input, "status") == u"skipped";
    // The key goes into the sentence exactly as it was passed, in place of {date}; it is not
    // parsed or reformatted as a date.
    const I18nArgs args{{QStringLiteral("date"), key}};
    return taskCard(I(QStringLiteral("Mark a scheduled task")),
                    skipped ? I(QStringLiteral("The occurrence of {date} of this task is marked as skipped:"), args)
                            : I(QStringLiteral("The occurrence of {date} of this task is marked as done:"), args),
                    input.is_object() ? jsonString(input, "sourceId") : QString(), false);
}

Task<ToolValidation> CompleteScheduleTaskTool::validateInput(const Json& input)
{
    // Named: g++ 12 miscompiles a temporary made inside co_await.
    QString id = input.is_object() ? jsonString(input, "sourceId") : QString();
    co_return co_await lookUpTask(std::move(id));
}

Task<Json> CompleteScheduleTaskTool::executeData(Json input)
{
    const QString sourceId = scheduleRequiredArg(input, "sourceId");
    const QString key = scheduleRequiredArg(input, "occurrenceKey");
    const QString status = scheduleRequiredArg(input, "status");
    const std::optional<QString> associatedId = scheduleOptionalArg(input, "associatedId");
    const std::optional<QString> notes = scheduleOptionalArg(input, "notes");
    // The lookup made for the card is not relied on here: the task may have left the schedule
    // while the card was waiting. This has to finish before the upsert, since it is what stops a
    // completion from being stored under an unknown id.
    auto owning = requireOwnTask(*repository_, domainId_, sourceId);
    co_await std::move(owning);
    auto upserting = repository_->upsertCompletion(domainId_, sourceId, key, status, associatedId, notes);
    const ScheduleCompletion c = co_await std::move(upserting);
    co_return Json{{"success", true},
                   {"completion",
                    {{"id", c.id.toStdString()},
                     {"sourceId", c.sourceId.toStdString()},
                     {"occurrenceKey", c.occurrenceKey.toStdString()},
                     {"status", c.status.toStdString()},
                     {"completedAt", isoUtc(c.completedAt).toStdString()}}}};
}

// ---- archive ----

QString ArchiveScheduleTaskTool::description() const
{
    return domainSentence("Archive (soft-delete) a schedule task for the ", domainId_,
                          " domain by its ID. WARNING: do NOT call this tool repeatedly in a loop for many rows; for multi-row operations, ask "
                          "the user to confirm batching strategy first to avoid confirmation-card explosion.");
}

Json ArchiveScheduleTaskTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties", {{"id", {{"type", "string"}, {"description", "The ID of the schedule task to archive. Required."}}}}},
        {"required", {"id"}},
        {"additionalProperties", false},
    };
}

std::optional<QString> ArchiveScheduleTaskTool::getToolUseSummary(const Json& input) const
{
    return input.is_object() ? jsonString(input, "id") : QString();
}

// Passes true for final, which makes this card destructive, unlike the one for completing an
// occurrence.
PermissionDecision ArchiveScheduleTaskTool::checkPermissions(const Json& input) const
{
    return taskCard(I(QStringLiteral("Archive a scheduled task")), I(QStringLiteral("This task leaves the schedule for good:")),
                    input.is_object() ? jsonString(input, "id") : QString(), true);
}

Task<ToolValidation> ArchiveScheduleTaskTool::validateInput(const Json& input)
{
    QString id = input.is_object() ? jsonString(input, "id") : QString();
    co_return co_await lookUpTask(std::move(id));
}

// Reads the repository afresh instead of using subjects_, and returns the entire stored row, not
// just the title the card shows. The result is empty when the id is missing, there is no
// repository or no task in the domain matches.
Task<ToolSubjects> ArchiveScheduleTaskTool::readSubjects(const Json& input)
{
    ToolSubjects out;
    const QString id = input.is_object() ? jsonString(input, "id") : QString();
    if (id.isEmpty() || !repository_)
        co_return out;
    auto listing = repository_->tasksForDomain(domainId_, std::nullopt);
    for (const ScheduleTask& task : co_await std::move(listing))
        if (task.id == id)
            out << storedSubject(id, task.toJson());
    co_return out;
}

// The steps run in a fixed order: read the id, check that the task is in the domain, check the
// confirmation, archive. An unknown id therefore throws even when the call is unconfirmed.
Task<Json> ArchiveScheduleTaskTool::executeData(Json input)
{
    const QString id = scheduleRequiredArg(input, "id");
    auto owning = requireOwnTask(*repository_, domainId_, id);
    co_await std::move(owning);
    // Only a JSON true counts; a missing flag, the string "true" or the number 1 is answered with
    // the refusal. The schema does not list this key, so it is not among the arguments described
    // to the model. The refusal is returned as data, not thrown, so that its message reaches the
    // caller as a result.
    if (input.value("confirmed", Json(false)) != Json(true))
        co_return Json{{"ok", false},
                       {"error", "AwaitingUserConfirmation"},
                       {"message", "STOP. The user has not confirmed this. Wait for their reply via the confirmation card — do NOT call this tool "
                                   "again in the same turn."}};
    // Takes the id alone, without the domain, so requireOwnTask above is what ties this write to
    // domainId_ and must stay ahead of it.
    auto archiving = repository_->archiveTask(id);
    co_await std::move(archiving);
    co_return Json{{"success", true}};
}

} // namespace tallisk
