/*
 * Checks the daily list in three time zones, then its keys, labels and statuses, and last how care
 * logs, tasks and completions are read from rows and written back. Small helpers build tasks,
 * trees and the expected day keys, so the cases can be written relative to today. LocalZone
 * changes the time zone of the whole process, and its destructor puts the former one back, so it
 * must live as long as the dates that depend on it are being computed.
 */
#include "plugins/orchard/plant_care/application/daily_task_list.h"

#include "plugins/orchard/plant_care/types/care_log_entity.h"
#include "plugins/orchard/plant_care/types/task_proposal.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include "utils/failures.h"
#include "utils/shown_failure.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>

using namespace tallisk;

namespace daily_task_list_test {

// The process's local zone for one test; the occurrence rules are about local calendar days.
class LocalZone {
public:
    // An unset TZ and an empty one both read as empty text, so a flag records which it was. Both
    // members are filled before the body overwrites the variable.
    explicit LocalZone(const char* zone) : old_(qgetenv("TZ")), hadOld_(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // Makes the C library read TZ again; without it, local time could go on using the former
        // zone.
        tzset();
    }
    // A variable that was not set is removed again rather than set to empty text, which would not
    // bring back the system's own zone.
    ~LocalZone()
    {
        if (hadOld_)
            qputenv("TZ", old_);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray old_;
    bool hadOld_;
};

QDate d(int y, int m, int day) { return QDate(y, m, day); }

// Builds a task whose due date has passed through the row reader, so it has the form of a stored
// one; nothing else is taken from that row. The task belongs to tree-1 unless a test changes it.
ScheduleTask taskDue(const QDate& due, std::optional<qint64> every, const char* id = "t1")
{
    ScheduleTask t;
    t.id = QString::fromLatin1(id);
    t.title = QStringLiteral("浇水");
    // Stored as a calendar date, read back as local midnight.
    t.dueDate = ManualCareTask::fromSupabaseRow(Json{{"id", "x"}, {"user_id", "u"}, {"title", "x"},
                                                     {"due_date", due.toString(Qt::ISODate).toStdString()},
                                                     {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}})
                    .dueDate;
    t.repeatEveryDays = every;
    t.associatedId = QStringLiteral("tree-1");
    return t;
}

// Keeps the order of the items, so comparing with an expected list also checks the sorting by
// date.
QStringList keysOf(const QList<DailyTaskItem>& items)
{
    QStringList out;
    for (const DailyTaskItem& i : items)
        out << i.key.occurrenceKey;
    return out;
}

// Both ends are included when the step meets them. From 10 days ago to 8 days ahead by 3 gives the
// offsets -10, -7, -4, -1, 2, 5 and 8. The step must be positive, or the loop would not reach its
// end.
QStringList consecutiveKeys(const QDate& from, const QDate& to, int step)
{
    QStringList out;
    for (QDate x = from; x <= to; x = x.addDays(step))
        out << x.toString(Qt::ISODate);
    return out;
}

TreeEntity tree(const char* id, std::optional<QString> cultivar)
{
    TreeEntity t;
    t.id = QString::fromLatin1(id);
    t.cultivarName = std::move(cultivar);
    return t;
}

// Occurrences step by calendar days in the local zone: across both daylight-saving changes a
// daily task yields each date once, and the buckets follow the local date of "now".
TEST(DailyTaskList, IntervalAndDueDateCasesInTwoZones)
{
    struct Case {
        const char* name;
        QDate due;
        std::optional<qint64> every;
        QStringList keys;
        int overdue;
        int today;
        int upcoming;
    };
    // One zone without an offset, one east and one west of UTC, so a mix-up of local and UTC dates
    // shows in either direction.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/Sao_Paulo"}) {
        SCOPED_TRACE(zone);
        const LocalZone local(zone);
        // 7200 seconds is the two hours of Berlin's summer time. If the setting had no effect, the
        // rest would run in some other zone and prove nothing, so the test stops here.
        if (QByteArray(zone) == "Europe/Berlin")
            ASSERT_EQ(QDateTime(d(2026, 7, 1), QTime(12, 0), Qt::LocalTime).offsetFromUtc(), 7200) << "the zone must take effect";
        // Late in the evening: a day bound on UTC would already be tomorrow in Sao Paulo, and
        // Berlin leaves summer time on 25 October.
        for (const QDateTime& now : {QDateTime(d(2026, 10, 27), QTime(23, 30), Qt::LocalTime), QDateTime(d(2026, 3, 27), QTime(0, 10), Qt::LocalTime)}) {
            // The second moment is ten minutes past midnight, when the UTC date in Berlin is still
            // the day before. Its window also crosses the start of summer time there on 29 March
            // 2026.
            const QDate today = now.date();
            SCOPED_TRACE(today.toString(Qt::ISODate).toStdString());
            // The three numbers count the overdue, today and upcoming items. Weekly from 45 days
            // ago first falls inside the window 24 days ago, then 17, 10 and 3 days ago and 4 days
            // ahead: four overdue, none today, one upcoming. One-off tasks keep their single date
            // even 60 days away, while a repeating task first due 9 days ahead gives nothing, one
            // day past the window.
            const QList<Case> cases = {
                {"daily from 100 days ago", today.addDays(-100), 1, consecutiveKeys(today.addDays(-30), today.addDays(8), 1), 30, 1, 8},
                {"weekly due today", today, 7, {today.toString(Qt::ISODate), today.addDays(7).toString(Qt::ISODate)}, 0, 1, 1},
                {"every 3 days from 10 days ago", today.addDays(-10), 3, consecutiveKeys(today.addDays(-10), today.addDays(8), 3), 4, 0, 3},
                {"weekly from 45 days ago", today.addDays(-45), 7, consecutiveKeys(today.addDays(-45 + 21), today.addDays(8), 7), 4, 0, 1},
                {"one-off 60 days ahead", today.addDays(60), std::nullopt, {today.addDays(60).toString(Qt::ISODate)}, 0, 0, 1},
                {"one-off 60 days ago", today.addDays(-60), std::nullopt, {today.addDays(-60).toString(Qt::ISODate)}, 1, 0, 0},
                {"interval 0 is one-off", today.addDays(-2), 0, {today.addDays(-2).toString(Qt::ISODate)}, 1, 0, 0},
                {"negative interval is one-off", today.addDays(3), -5, {today.addDays(3).toString(Qt::ISODate)}, 0, 0, 1},
                {"repeating task first due after the window", today.addDays(9), 1, {}, 0, 0, 0},
                {"tomorrow", today.addDays(1), std::nullopt, {today.addDays(1).toString(Qt::ISODate)}, 0, 0, 1},
                // A synced row from far away in time costs no more than any other.
                {"daily since the year 1", QDate(1, 1, 1), 1, consecutiveKeys(today.addDays(-30), today.addDays(8), 1), 30, 1, 8},
                {"a billion-day interval", today.addDays(-3), 1000000000, {today.addDays(-3).toString(Qt::ISODate)}, 1, 0, 0},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                // One domain with one task and no completions, so the result depends on the dates
                // alone.
                const QList<DailyTaskItem> items =
                    computeDailyTasks({{kOrchardDomainId, QString(), {taskDue(c.due, c.every)}, {}}}, {tree("tree-1", QStringLiteral("钦蜜九号"))}, now);
                EXPECT_EQ(keysOf(items), c.keys);
                // Indexed by the number of the bucket, so this relies on overdue, today and
                // upcoming being 0, 1 and 2.
                int counts[3] = {0, 0, 0};
                for (const DailyTaskItem& i : items) {
                    ++counts[int(i.bucket)];
                    // Builds midnight again from the key, so that an item's date and its key
                    // cannot name different days.
                    EXPECT_EQ(i.date, QDateTime(QDate::fromString(i.key.occurrenceKey, Qt::ISODate), QTime(0, 0), Qt::LocalTime));
                    // The intervals 0 and -5 are set but must not count as recurring.
                    EXPECT_EQ(i.isRecurring, c.every && *c.every >= 1);
                }
                EXPECT_EQ(counts[0], c.overdue);
                EXPECT_EQ(counts[1], c.today);
                EXPECT_EQ(counts[2], c.upcoming);
            }
        }
        // A due time late in the local evening keeps its local date, not the UTC one.
        const QDateTime lateEvening(d(2025, 3, 14), QTime(23, 30), Qt::LocalTime);
        // In Sao Paulo this moment is 02:30 on 15 March in UTC, so a key made from the UTC date
        // would be a day late.
        EXPECT_EQ(localDateKey(lateEvening), QStringLiteral("2025-03-14"));
        TaskProposal p;
        // In Berlin this midnight is 23:00 on 6 March in UTC, so here a UTC date would be a day
        // early.
        p.dueDate = QDateTime(d(2024, 3, 7), QTime(0, 0), Qt::LocalTime);
        EXPECT_EQ(p.dueDateIsoDate(), QStringLiteral("2024-03-07"));
    }
}

// Orchard occurrences are keyed by the task's own tree: a task without a tree by the empty
// text, as the schedule tools record it, so the agent's completion and the list's occurrence
// are one; the first tree of the list is never borrowed.
TEST(DailyTaskList, OrchardKeysLabelsAndStatuses)
{
    // Now and the due dates are all made in local time, so this test sets no zone of its own.
    const QDateTime now(d(2026, 6, 10), QTime(9, 0), Qt::LocalTime);
    // The helper assigns tree-1, so the id has to be cleared to get a task without a tree.
    ScheduleTask general = taskDue(d(2026, 6, 10), std::nullopt, "general");
    general.associatedId.reset();
    ScheduleTask unnamed = taskDue(d(2026, 6, 10), std::nullopt, "unnamed");
    unnamed.associatedId = QStringLiteral("tree-2");
    ScheduleTask gone = taskDue(d(2026, 6, 10), std::nullopt, "gone");
    gone.associatedId = QStringLiteral("tree-deleted");
    // Daily from yesterday, so it has both an overdue occurrence and one for today; each gets a
    // completion below.
    ScheduleTask named = taskDue(d(2026, 6, 9), 1, "named");

    // The associated id may be empty text or absent, and the two are keyed differently: empty text
    // stays as it is, an absent id becomes the domain id.
    auto completion = [](const char* source, std::optional<QString> associated, const char* key, const char* status) {
        ScheduleCompletion c;
        c.sourceId = QString::fromLatin1(source);
        c.associatedId = std::move(associated);
        c.occurrenceKey = QString::fromLatin1(key);
        c.status = QString::fromLatin1(status);
        return c;
    };
    const QList<ScheduleCompletion> completions = {
        completion("general", QString(), "2026-06-10", "done"),          // the agent's, without a tree id
        completion("named", QStringLiteral("tree-1"), "2026-06-09", "skipped"),
        completion("named", QStringLiteral("tree-1"), "2026-06-10", "finished"), // nobody's status
    };
    // The second tree has no cultivar and the tree of the task "gone" is not in the list, which
    // are two separate ways to a label without a name.
    const QList<TreeEntity> trees = {tree("tree-1", QStringLiteral("钦蜜九号")), tree("tree-2", std::nullopt)};
    const QList<DailyTaskItem> items = computeDailyTasks({{kOrchardDomainId, QString(), {general, unnamed, gone, named}, completions}}, trees, now);

    // The pointer leads into items, which must outlive it. Task id and day are enough to find one
    // item, because each task here has a single associated id.
    auto find = [&](const char* source, const char* key) -> const DailyTaskItem* {
        for (const DailyTaskItem& i : items)
            if (i.sourceId == QLatin1String(source) && i.key.occurrenceKey == QLatin1String(key))
                return &i;
        return nullptr;
    };
    const DailyTaskItem* g = find("general", "2026-06-10");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->associatedLabel, QStringLiteral("My to-dos"));
    // A null QString compares equal to an empty one, so this accepts either form of the empty id.
    EXPECT_EQ(g->key.associatedId, QString());
    EXPECT_EQ(g->status, CareCompletionStatus::done) << "the agent's completion without a tree id matches";
    EXPECT_EQ(find("unnamed", "2026-06-10")->associatedLabel, QStringLiteral("—"));
    // The id of the missing tree stays in the item, so its completions can still be matched.
    EXPECT_EQ(find("gone", "2026-06-10")->associatedId, QStringLiteral("tree-deleted"));
    EXPECT_EQ(find("named", "2026-06-09")->status, CareCompletionStatus::skipped);
    EXPECT_EQ(find("named", "2026-06-10")->status, std::nullopt) << "an unknown status is not taken as done";
    EXPECT_EQ(find("named", "2026-06-10")->associatedLabel, QStringLiteral("钦蜜九号"));

    // Without trees the treeless task still shows.
    EXPECT_EQ(computeDailyTasks({{kOrchardDomainId, QString(), {general}, {}}}, {}, now).size(), 1);

    // Another domain keys a task without an associated id by the domain id and labels it by
    // the domain's name.
    ScheduleTask cooking = general;
    // Neither the task nor the completion has an associated id. Both fall back to "cooking" and
    // therefore meet.
    const QList<DailyTaskItem> other =
        computeDailyTasks({{QStringLiteral("cooking"), QStringLiteral("厨房"), {cooking}, {completion("general", std::nullopt, "2026-06-10", "skipped")}}}, {}, now);
    // Stops the test before other[0] is read from a list that may be empty.
    ASSERT_EQ(other.size(), 1);
    EXPECT_EQ(other[0].associatedId, QStringLiteral("cooking"));
    EXPECT_EQ(other[0].associatedLabel, QStringLiteral("厨房"));
    EXPECT_EQ(other[0].status, CareCompletionStatus::skipped);

    // The one item is skipped, so today's bucket is empty, yet all three keys are there, in enum
    // order because a QMap sorts its keys.
    const QMap<TaskBucket, QList<DailyTaskItem>> grouped = groupOpenDailyTasks(other);
    EXPECT_EQ(grouped.keys(), (QList<TaskBucket>{TaskBucket::overdue, TaskBucket::today, TaskBucket::upcoming}));
    EXPECT_TRUE(grouped[TaskBucket::today].isEmpty());

    // Blank notes leave the title alone, and in the next case the blanks around "500ml" are cut
    // off.
    EXPECT_EQ(composeCareLogNotes(QStringLiteral("浇水"), QStringLiteral("  ")), QStringLiteral("✓ 浇水"));
    EXPECT_EQ(composeCareLogNotes(QStringLiteral("浇水"), QStringLiteral(" 500ml ")), QStringLiteral("✓ 浇水 — 500ml"));
}

// The record rules other devices' rows must meet: stored action texts and names both read,
// an unknown action or status is an error, and date-only due dates are local midnight.
TEST(CareRecords, RowFormsAndReadingRules)
{
    CareLogEntity log;
    log.id = QStringLiteral("l1");
    log.treeId = QStringLiteral("t1");
    log.userId = QStringLiteral("u1");
    log.actionType = CareActionType::pestTreatment;
    log.performedAt = log.createdAt = QDateTime(d(2026, 6, 1), QTime(8, 0), Qt::UTC);
    // A log has two written forms: toRow uses the database text pest_treatment, toJson the name
    // pestTreatment. fromJson must read both into the same log.
    const Json row = log.toRow();
    EXPECT_EQ(row["action_type"], "pest_treatment");
    // Missing notes are written as an explicit null, not left out of the row.
    EXPECT_TRUE(row["notes"].is_null());
    EXPECT_EQ(row["performed_at"], "2026-06-01T08:00:00.000Z");
    EXPECT_EQ(CareLogEntity::fromJson(row), log);
    Json pulled = log.toJson();
    // A log without metrics and with an additional user_seq must still read as equal to the first
    // one.
    pulled.erase("metrics");
    pulled["user_seq"] = 4;
    EXPECT_EQ(pulled["action_type"], "pestTreatment");
    EXPECT_EQ(CareLogEntity::fromJson(pulled), log);
    pulled["action_type"] = "weeding";
    // An action this version does not know is told by its name, in the interface language.
    try {
        CareLogEntity::fromJson(pulled);
        ADD_FAILURE() << "an unknown action is read";
    } catch (const ShownError& e) {
        EXPECT_EQ(e.text().english(), QStringLiteral("Unknown care action \"weeding\""));
    }
    EXPECT_EQ(careActionDisplayName(CareActionType::soilAmendment), QStringLiteral("Soil Amendment"));
    EXPECT_EQ(careActionDisplayName(CareActionType::harvest), QStringLiteral("Harvest"));

    // The interval arrives as the floating-point number 7.0 and must be read as the whole number
    // 7.
    const Json taskRow{{"id", "m1"}, {"user_id", "u1"}, {"title", "换盆"}, {"due_date", "2025-03-14"}, {"repeat_every_days", 7.0},
                       {"source", "ai_generated"}, {"source_recipe_kind", "repot"}, {"archived_at", nullptr},
                       {"created_at", "2025-03-01T00:00:00Z"}, {"updated_at", "2025-03-01T00:00:00Z"}};
    const ManualCareTask task = ManualCareTask::fromSupabaseRow(taskRow);
    EXPECT_EQ(task.dueDate, QDateTime(d(2025, 3, 14), QTime(0, 0), Qt::LocalTime));
    EXPECT_EQ(task.repeatEveryDays, 7);
    EXPECT_EQ(task.source, ManualTaskSource::aiGenerated);
    EXPECT_EQ(task.sourceRecipeKind, RecipeKind::repot);
    EXPECT_FALSE(task.archivedAt);
    // A row without a source reads as a manual task. The recipe kind is matched by case, and
    // "Repot" gives no kind instead of an error.
    Json manual = taskRow;
    manual.erase("source");
    manual["source_recipe_kind"] = "Repot";
    EXPECT_EQ(ManualCareTask::fromSupabaseRow(manual).source, ManualTaskSource::manual);
    EXPECT_FALSE(ManualCareTask::fromSupabaseRow(manual).sourceRecipeKind);
    // Far beyond a 64-bit integer. Converting such a value is undefined in C++, so the reader has
    // to refuse it.
    manual["repeat_every_days"] = 1e300;
    EXPECT_THROW(ManualCareTask::fromSupabaseRow(manual), std::exception);

    // The row names neither a source kind nor a status; the checks below expect manual and done in
    // their place.
    const Json completionRow{{"id", "c1"}, {"user_id", "u1"}, {"tree_id", ""}, {"source_id", "m1"}, {"occurrence_key", "2025-03-14"},
                             {"completed_at", "2025-03-14T10:00:00Z"}, {"created_at", "2025-03-14T10:00:00Z"},
                             {"updated_at", "2025-03-14T10:00:00Z"}};
    const CareScheduleCompletion c = CareScheduleCompletion::fromJson(completionRow);
    EXPECT_EQ(c.taskSource, CareTaskSource::manual);
    EXPECT_EQ(c.status, CareCompletionStatus::done);
    // Stricter than the daily list: computeDailyTasks leaves an occurrence with an unknown status
    // open, while this reader throws.
    Json unknown = completionRow;
    unknown["status"] = "finished";
    EXPECT_THROW(CareScheduleCompletion::fromJson(unknown), FormatError);
    // The time of the last update is required, so a row without it is refused rather than given a
    // made-up time.
    Json noUpdate = completionRow;
    noUpdate.erase("updated_at");
    EXPECT_THROW(CareScheduleCompletion::fromJson(noUpdate), std::exception);

    // Equal keys must have equal hashes, or a lookup in a QHash would miss them. For unequal keys
    // just the comparison is checked, since hashes may collide.
    const CareScheduleCompletionKey a{QStringLiteral("t"), CareTaskSource::manual, QStringLiteral("m"), QStringLiteral("2025-03-14")};
    CareScheduleCompletionKey b = a;
    EXPECT_TRUE(a == b && qHash(a) == qHash(b));
    b.occurrenceKey = QStringLiteral("2025-03-15");
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.toString(), QStringLiteral("CompletionKey(CareTaskSource.manual/m/2025-03-14 on t)"));
}

} // namespace daily_task_list_test
