#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "utils/json.h"

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

enum class ManualTaskSource { manual, aiGenerated };
QString manualTaskSourceDbValue(ManualTaskSource source);

// The local calendar date of a time as "yyyy-MM-dd".
QString localDateKey(const QDateTime& t);
// Local midnight of a calendar date.
QDateTime localMidnight(const QDate& d);

// A care task the user wrote (or accepted from a proposal); repeats when repeatEveryDays >= 1.
struct ManualCareTask {
    QString id;
    QString userId;
    std::optional<QString> treeId;
    QString title;
    std::optional<QString> notes;
    QDateTime dueDate;
    std::optional<qint64> repeatEveryDays;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QDateTime> archivedAt;
    ManualTaskSource source = ManualTaskSource::manual;
    std::optional<RecipeKind> sourceRecipeKind;
    std::optional<QString> sourceRecipeId;
    std::optional<QString> aiBatchId;
    bool operator==(const ManualCareTask&) const = default;

    // Throws for a missing or wrongly typed required value.
    static ManualCareTask fromSupabaseRow(const Json& row);
    // Every key, null when absent; times (the due date included) as full ISO text.
    Json toJson() const;
};

enum class CareTaskSource { protocol, manual };
QString careTaskSourceDbValue(CareTaskSource source);
// Null or no match: manual.
CareTaskSource careTaskSourceTryFromDbValue(const std::optional<QString>& text);

enum class CareCompletionStatus { done, skipped };
QString careCompletionStatusDbValue(CareCompletionStatus status);
// Null gives done; any other text than "done" or "skipped" throws FormatError: a status nobody
// knows is not silently taken as done.
CareCompletionStatus careCompletionStatusFromDbValue(const std::optional<QString>& text);

// Identifies one occurrence: the tree (or other associated id), the task and its date key.
struct CareScheduleCompletionKey {
    QString associatedId;
    CareTaskSource source = CareTaskSource::manual;
    QString sourceId;
    QString occurrenceKey;
    bool operator==(const CareScheduleCompletionKey&) const = default;
    QString toString() const;
};
size_t qHash(const CareScheduleCompletionKey& key, size_t seed = 0);

struct CareScheduleCompletion {
    QString id;
    QString userId;
    // Empty for an occurrence recorded without a tree.
    QString treeId;
    CareTaskSource taskSource = CareTaskSource::manual;
    QString sourceId;
    QString occurrenceKey;
    CareCompletionStatus status = CareCompletionStatus::done;
    QDateTime completedAt;
    std::optional<QString> careLogId;
    std::optional<QString> notes;
    QDateTime createdAt;
    QDateTime updatedAt;
    bool operator==(const CareScheduleCompletion&) const = default;

    CareScheduleCompletionKey key() const { return {treeId, taskSource, sourceId, occurrenceKey}; }
    Json toJson() const;
    static CareScheduleCompletion fromJson(const Json& row);
};

enum class TaskBucket { overdue, today, upcoming };
inline constexpr TaskBucket kAllTaskBuckets[] = {TaskBucket::overdue, TaskBucket::today, TaskBucket::upcoming};
QString taskBucketEmoji(TaskBucket bucket);
QString taskBucketLabel(TaskBucket bucket);

// One dated occurrence of one task in the daily list.
struct DailyTaskItem {
    CareScheduleCompletionKey key;
    QString domainId;
    QString associatedId;
    QString associatedLabel;
    QString title;
    std::optional<QString> notes;
    // Local midnight of the occurrence's date.
    QDateTime date;
    bool isRecurring = false;
    TaskBucket bucket = TaskBucket::today;
    std::optional<CareCompletionStatus> status;
    QString sourceId;
};

} // namespace tallisk
