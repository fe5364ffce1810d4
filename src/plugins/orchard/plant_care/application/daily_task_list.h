#pragma once

#include "plugins/orchard/plant_care/types/care_schedule_models.h"
#include "plugins/shared/schedule/types/schedule_models.h"

#include <QtCore/QDate>
#include <QtCore/QList>
#include <QtCore/QMap>

namespace tallisk {

struct TreeEntity;

inline const QString kOrchardDomainId = QStringLiteral("orchard");
// The list reaches 8 days ahead and keeps a repeating task's occurrences of the last 30 days.
inline constexpr int kDailyWindowDaysAhead = 8;
inline constexpr int kDailyWindowDaysBack = 30;

// One schedule-capable domain's input to the daily list.
struct DailyDomainSchedule {
    QString domainId;
    QString domainName;
    QList<ScheduleTask> tasks;
    QList<ScheduleCompletion> completions;
};

// The occurrence dates of one task around today, stepping by calendar days: a repeating task
// from at most 30 days back through 8 days ahead, a one-off task once, wherever it falls.
QList<QDate> expandScheduleTask(const ScheduleTask& task, const QDate& today);

// Every occurrence of every domain's tasks with its recorded status, by date. Orchard tasks
// are keyed by their own tree id (the empty text for a task without a tree, as the schedule
// tools record it), so a completion recorded by the agent matches the list's occurrence.
QList<DailyTaskItem> computeDailyTasks(const QList<DailyDomainSchedule>& domains, const QList<TreeEntity>& trees, const QDateTime& now);

// The open items of each bucket, with all three buckets present.
QMap<TaskBucket, QList<DailyTaskItem>> groupOpenDailyTasks(const QList<DailyTaskItem>& items);

// "✓ " and the title, then " — " and the trimmed notes when there are any.
QString composeCareLogNotes(const QString& title, const std::optional<QString>& notes);

} // namespace tallisk
