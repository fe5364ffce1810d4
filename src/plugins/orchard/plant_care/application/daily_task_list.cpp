/*
 * Turns schedule tasks and their recorded completions into a dated list of items.
 * expandScheduleTask gives the dates of one task, computeDailyTasks joins each date with its
 * completion through a key of associated id, source, task id and day text, and groupOpenDailyTasks
 * splits the items without a status by bucket. Nothing is kept between calls, and the current time
 * comes from the caller. A completion is found only if it yields exactly the same key as the
 * occurrence.
 */
#include "plugins/orchard/plant_care/application/daily_task_list.h"
#include "plugins/orchard/plant_library/types/tree_display.h"

#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QHash>

#include <algorithm>

namespace tallisk {

QList<QDate> expandScheduleTask(const ScheduleTask& task, const QDate& today)
{
    const QDate windowEnd = today.addDays(kDailyWindowDaysAhead);
    QDate start = task.dueDate.toLocalTime().date();
    QList<QDate> out;
    // A missing interval counts as 0. Zero and negative intervals are sent off here as one-off
    // tasks, since below they would break the division or keep the loop from advancing.
    const qint64 n = task.repeatEveryDays.value_or(0);
    if (n <= 0) {
        out << start;
        return out;
    }
    const QDate floor = today.addDays(-kDailyWindowDaysBack);
    // Whole steps up to the floor at once: the same dates as stepping one at a time, without
    // a loop as long as the gap for a task first due long ago.
    if (start < floor) {
        // The gap is rounded up to whole intervals, so the task keeps its rhythm and lands on or
        // after the floor. Due 45 days ago every 7 days: the gap is 15, (15 + 6) / 7 = 3 steps, 21
        // days on, which is 24 days ago.
        const qint64 gap = start.daysTo(floor);
        start = start.addDays(((gap + n - 1) / n) * n);
    }
    // A step past the range of QDate gives an invalid date, which ends the loop.
    for (QDate d = start; d.isValid() && d <= windowEnd; d = d.addDays(n))
        out << d;
    return out;
}

QList<DailyTaskItem> computeDailyTasks(const QList<DailyDomainSchedule>& domains, const QList<TreeEntity>& trees, const QDateTime& now)
{
    // Points into the caller's list, which stays unchanged during the call. If two trees share an
    // id, the later one counts.
    QHash<QString, const TreeEntity*> treeById;
    for (const TreeEntity& t : trees)
        treeById.insert(t.id, &t);
    const QDate today = now.toLocalTime().date();
    // A day's key and midnight cost a format and a time-zone look-up each: made once per day of
    // the window, not once per occurrence, however many tasks fall on it.
    struct Day {
        QString key;
        QDateTime midnight;
    };
    QHash<QDate, Day> days;
    // The returned reference points into the hash, so it is to be used before the next insertion,
    // which may move the entries.
    auto dayOf = [&days](const QDate& d) -> const Day& {
        auto it = days.find(d);
        if (it == days.end())
            it = days.insert(d, Day{d.toString(QStringLiteral("yyyy-MM-dd")), localMidnight(d)});
        return *it;
    };
    const QString myToDos = I(QStringLiteral("My to-dos"));
    QList<DailyTaskItem> items;
    for (const DailyDomainSchedule& domain : domains) {
        const bool orchard = domain.domainId == kOrchardDomainId;
        QHash<CareScheduleCompletionKey, QString> statusByKey;
        // Of several completions with one key the last counts. An absent associated id becomes the
        // domain id, while a treeless orchard task is keyed by the empty text, so its completion
        // must carry an empty id, not an absent one.
        for (const ScheduleCompletion& c : domain.completions)
            statusByKey.insert({c.associatedId.value_or(domain.domainId), CareTaskSource::manual, c.sourceId, c.occurrenceKey}, c.status);
        for (const ScheduleTask& task : domain.tasks) {
            QString associatedId;
            QString label;
            if (orchard) {
                associatedId = task.associatedId.value_or(QString());
                if (!task.associatedId) {
                    label = myToDos;
                } else {
                    const TreeEntity* tree = treeById.value(associatedId);
                    // An unknown tree, a tree without a cultivar and an empty shown name all end
                    // in the dash.
                    const QString name = tree && tree->cultivarName ? shownPlantName(*tree->cultivarName) : QString();
                    label = name.isEmpty() ? QStringLiteral("—") : name;
                }
            } else {
                associatedId = task.associatedId.value_or(domain.domainId);
                label = domain.domainName;
            }
            for (const QDate& d : expandScheduleTask(task, today)) {
                const Day& day = dayOf(d);
                DailyTaskItem item;
                item.key = {associatedId, CareTaskSource::manual, task.id, day.key};
                item.domainId = domain.domainId;
                item.associatedId = associatedId;
                item.associatedLabel = label;
                item.title = task.title;
                item.notes = task.notes;
                item.date = day.midnight;
                // The same rule as in expandScheduleTask: an interval of 0 or less is not
                // recurring.
                item.isRecurring = task.repeatEveryDays && *task.repeatEveryDays >= 1;
                item.bucket = d < today ? TaskBucket::overdue : d == today ? TaskBucket::today : TaskBucket::upcoming;
                const auto found = statusByKey.constFind(item.key);
                if (found != statusByKey.constEnd()) {
                    // A status nobody knows leaves the occurrence open rather than claiming it done.
                    if (*found == u"done")
                        item.status = CareCompletionStatus::done;
                    else if (*found == u"skipped")
                        item.status = CareCompletionStatus::skipped;
                }
                item.sourceId = task.id;
                items << std::move(item);
            }
        }
    }
    // Stable, so items of one day keep the order of the domains and of the tasks within them.
    std::stable_sort(items.begin(), items.end(), [](const DailyTaskItem& a, const DailyTaskItem& b) { return a.date < b.date; });
    return items;
}

QMap<TaskBucket, QList<DailyTaskItem>> groupOpenDailyTasks(const QList<DailyTaskItem>& items)
{
    QMap<TaskBucket, QList<DailyTaskItem>> out;
    // Filled first, so a bucket without open items is still present with an empty list.
    for (TaskBucket b : kAllTaskBuckets)
        out.insert(b, {});
    // Done and skipped items both carry a status and drop out here.
    for (const DailyTaskItem& item : items)
        if (!item.status)
            out[item.bucket] << item;
    return out;
}

QString composeCareLogNotes(const QString& title, const std::optional<QString>& notes)
{
    QString out = QStringLiteral("✓ ") + title;
    // Notes of blanks alone trim to nothing and so add no dash.
    const QString trimmed = notes ? notes->trimmed() : QString();
    if (!trimmed.isEmpty())
        out += QStringLiteral(" — ") + trimmed;
    return out;
}

} // namespace tallisk
