/*
 * Turns tool calls from the model into operations on a shared CronStore: adding a scheduled
 * prompt, removing one by id, and listing what is stored. The store is fetched through a provider
 * function at the moment of use, so nothing here holds on to a store between calls. Creating and
 * deleting run in two stages, where validateInput rejects bad input with a numbered code and
 * executeData then makes the change. executeData does not repeat those checks, so validation has
 * to come first. After a job is stored, creation also starts the scheduler if there is one.
 */
#include "tools/cron_tools.h"

#include "services/cron_scheduler.h"
#include "services/cron_store.h"
#include "utils/cron.h"

namespace tallisk {

namespace {

// Shape of one entry in the list result. The human-readable schedule is derived from the cron text
// on each call and not kept in the task, so the two cannot drift apart.
Json jobMap(const CronTask& t)
{
    return Json{{"id", t.id},           {"cron", t.cron},         {"humanSchedule", cronToHuman(t.cron)},
                {"prompt", t.prompt},   {"recurring", t.recurring}, {"durable", t.durable}};
}

// Missing, non-string and whitespace-only values all count as blank, so "   " is refused just like
// an absent key. The order of the tests matters: input[key] is read only once the key is known to
// exist.
bool isBlankText(const Json& input, const char* key)
{
    return !input.contains(key) || !input[key].is_string() || jsonString(input, key).trimmed().isEmpty();
}

} // namespace

CronCreateTool::CronCreateTool(std::function<std::shared_ptr<CronStore>()> store, std::function<std::shared_ptr<CronScheduler>()> scheduler,
                               std::function<qint64()> nowMs, std::function<QString()> conversationId)
    : store_(std::move(store)), scheduler_(std::move(scheduler)), nowMs_(std::move(nowMs)), conversationId_(std::move(conversationId))
{
}

QString CronCreateTool::description() const
{
    return QStringLiteral(
        "Schedule a prompt to be enqueued at a future time. Use it for recurring schedules and for one-shot reminders.\n\n"
        "Uses standard 5-field cron in the user's local timezone: \"M H DoM Mon DoW\".\n\n"
        "- recurring=false for \"remind me at X\" one-shots: fires once at the next match, then is deleted.\n"
        "- recurring=true (default) fires on every match until deleted.\n"
        "- durable=true persists the job across app restarts; durable=false (default) keeps it in memory only, and it "
        "ends when the app exits.");
}

Json CronCreateTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         Json{{"cron", Json{{"type", "string"},
                            {"description", "Standard 5-field cron expression in local time: \"M H DoM Mon DoW\" (e.g. \"*/5 * * * *\" "
                                            "= every 5 minutes, \"30 14 28 2 *\" = Feb 28 at 2:30pm)."}}},
              {"prompt", Json{{"type", "string"}, {"description", "The prompt to enqueue at each fire time."}}},
              {"recurring", Json{{"type", "boolean"},
                                 {"description", "true (default): fire on every match until deleted. false: fire once at the next match, then delete."}}},
              {"durable", Json{{"type", "boolean"},
                               {"description", "true: persist to scheduled_tasks.json and survive restarts. false (default): in memory only. "
                                               "Set it only when the user asks for the task to survive restarts."}}}}},
        {"required", Json::array({"cron", "prompt"})},
        {"additionalProperties", false}};
}

std::optional<QString> CronCreateTool::getActivityDescription(const Json& input) const
{
    // The type is checked too, so a cron value that is not a string gives no activity text.
    if (input.contains("cron") && input["cron"].is_string())
        return QStringLiteral("Scheduling cron ") + jsonString(input, "cron");
    return std::nullopt;
}

std::optional<QString> CronCreateTool::renderToolUseMessage(const Json& input, bool) const
{
    QString out = jsonString(input, "cron");
    QString prompt = jsonString(input, "prompt");
    if (!prompt.isEmpty()) {
        // Cuts on more than 60 UTF-16 units: a prompt of 60 is shown whole, one of 61 becomes its
        // first 60 plus the ellipsis. Only this display text is shortened, not the stored prompt.
        if (prompt.size() > 60)
            prompt = prompt.left(60) + QStringLiteral("…");
        out += QStringLiteral(": ") + prompt;
    }
    return out;
}

std::optional<QString> CronCreateTool::toAutoClassifierInput(const Json& input) const
{
    if (!input.contains("cron"))
        return std::nullopt;
    // The classifier gets the whole prompt, unlike the shortened display message, so that text
    // past the first 60 units is judged as well.
    return jsonString(input, "cron") + QStringLiteral(": ") + jsonString(input, "prompt");
}

// Checks run from syntax to state, and the first failure decides the code: 1 blank cron, 2
// unparsable, 3 no coming match, 4 blank prompt, 5 store full.
Task<ToolValidation> CronCreateTool::validateInput(const Json& input)
{
    if (isBlankText(input, "cron"))
        co_return ToolValidation::invalid(QStringLiteral("`cron` is required"), 1);
    const QString cron = jsonString(input, "cron");
    // Parsed in trimmed form, the same form executeData stores, while the error messages quote the
    // text as it was given.
    const std::optional<CronFields> fields = parseCronExpression(cron.trimmed());
    if (!fields)
        co_return ToolValidation::invalid(QStringLiteral("Invalid cron expression '") + cron + QStringLiteral("'. Expected 5 fields: M H DoM Mon DoW."), 2);
    // Well-formed fields can still name a day that never comes: "0 0 30 2 *" asks for 30 February.
    // Without this step such a job would be stored and never fire.
    if (!computeNextCronRun(*fields, QDateTime::currentDateTime()))
        co_return ToolValidation::invalid(QStringLiteral("Cron expression '") + cron + QStringLiteral("' does not match any calendar date in the next year."), 3);
    if (isBlankText(input, "prompt"))
        co_return ToolValidation::invalid(QStringLiteral("`prompt` is required"), 4);
    // The comparison is >=, so with 49 jobs one more is accepted and with 50 it is refused.
    if (store_()->length() >= kMaxCronJobs)
        co_return ToolValidation::invalid(QStringLiteral("Too many scheduled jobs (max 50). Cancel one first."), 5);
    co_return ToolValidation::valid();
}

Task<Json> CronCreateTool::executeData(Json input)
{
    // Kept in a local so that the store stays alive while the coroutine is suspended in add, and
    // so that the persistence test and the add use the same store.
    const std::shared_ptr<CronStore> store = store_();
    CronTask task;
    task.cron = jsonString(input, "cron").trimmed();
    task.prompt = jsonString(input, "prompt").trimmed();
    // Anything but a real boolean falls back to true: an absent key, null or the string "false"
    // all give a recurring job. The type is tested first because value() with a bool default
    // throws on a mismatched type.
    task.recurring = input.value("recurring", Json(true)).is_boolean() ? input.value("recurring", true) : true;
    // Durable needs both a literal true and a store that can persist. The string "true" does not
    // equal the boolean, so it leaves the job in memory only.
    task.durable = input.value("durable", Json(false)) == true && store->hasPersistence();
    // Milliseconds since the epoch, from the injected clock when one was given and from the system
    // clock otherwise.
    task.createdAt = nowMs_ ? nowMs_() : QDateTime::currentMSecsSinceEpoch();
    // With no provider, or an empty id from it, sessionId keeps its default and the job is tied to
    // no particular conversation.
    if (conversationId_) {
        const QString id = conversationId_();
        if (!id.isEmpty())
            task.sessionId = id;
    }
    const CronTask stored = co_await store->add(task);
    // Started only after the add has finished, so the new job is already in the store. This runs
    // for each job created, so start() has to cope with a scheduler that is already running.
    if (const std::shared_ptr<CronScheduler> scheduler = scheduler_ ? scheduler_() : nullptr)
        scheduler->start();
    // Built from the task that add returned, not from the input, so the caller sees the assigned
    // id and the durable value that took effect.
    co_return Json{{"id", stored.id}, {"cron", stored.cron}, {"humanSchedule", cronToHuman(stored.cron)},
                   {"recurring", stored.recurring}, {"durable", stored.durable}};
}

CronDeleteTool::CronDeleteTool(std::function<std::shared_ptr<CronStore>()> store) : store_(std::move(store)) {}

Json CronDeleteTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties", Json{{"id", Json{{"type", "string"}, {"description", "The job id returned by CronCreate."}}}}},
                {"required", Json::array({"id"})},
                {"additionalProperties", false}};
}

std::optional<QString> CronDeleteTool::renderToolUseMessage(const Json& input, bool) const { return jsonString(input, "id"); }

std::optional<QString> CronDeleteTool::toAutoClassifierInput(const Json& input) const { return jsonString(input, "id"); }

Task<ToolValidation> CronDeleteTool::validateInput(const Json& input)
{
    if (isBlankText(input, "id"))
        co_return ToolValidation::invalid(QStringLiteral("`id` is required"), 1);
    const QString id = jsonString(input, "id");
    // Lets an unknown id fail with a clear message before anything is changed.
    if (!store_()->get(id))
        co_return ToolValidation::invalid(QStringLiteral("No scheduled job with id '") + id + QStringLiteral("'"), 2);
    co_return ToolValidation::valid();
}

Task<Json> CronDeleteTool::executeData(Json input)
{
    const QString id = jsonString(input, "id");
    // The job can disappear between validation and this call, for instance a one-shot that has
    // just fired, so the outcome is passed on as "removed" and not assumed. The temporary store
    // pointer lives until the whole co_await expression ends.
    const bool removed = co_await store_()->remove(id);
    co_return Json{{"id", id}, {"removed", removed}};
}

CronListTool::CronListTool(std::function<std::shared_ptr<CronStore>()> store) : store_(std::move(store)) {}

Json CronListTool::parametersSchema() const { return Json{{"type", "object"}, {"properties", Json::object()}}; }

Task<Json> CronListTool::executeData(Json)
{
    // Starts as an array so that an empty store yields "jobs": [] and not null. Entries keep the
    // order in which list() gives them; nothing is sorted here.
    Json jobs = Json::array();
    for (const CronTask& t : store_()->list())
        jobs.push_back(jobMap(t));
    co_return Json{{"jobs", jobs}};
}

} // namespace tallisk
