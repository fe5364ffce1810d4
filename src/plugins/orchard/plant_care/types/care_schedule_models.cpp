/*
 * Reads and writes manual care tasks and schedule completions as JSON, and supplies the texts for
 * their enums, date keys and buckets. Both readers pull fields through the same small helpers,
 * which throw with the record's and the key's name when a value has the wrong type or an
 * unreadable time. Enum fields differ in strictness: an unknown task source falls back to manual,
 * whereas an unknown completion status throws. Writers put an explicit null for an unset optional,
 * which the readers take as unset again.
 */
#include "plugins/orchard/plant_care/types/care_schedule_models.h"

#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"

#include <QtCore/QHashFunctions>

#include <cmath>

namespace tallisk {

namespace {

// The what argument names the record in the error, so both readers can share this check. Absent,
// null and non-text values all throw.
QString requiredText(const Json& j, const char* key, const char* what)
{
    if (!j.contains(key) || !j[key].is_string())
        throw JsonTypeError(QStringLiteral("%1: \"%2\" must be a text").arg(QLatin1String(what), QLatin1String(key)));
    return QString::fromStdString(j[key].get<std::string>());
}

// Only a missing key or a null counts as unset. A number or other wrong type still throws, and an
// empty text comes back as a value.
std::optional<QString> optionalText(const Json& j, const char* key, const char* what)
{
    if (!j.contains(key) || j[key].is_null())
        return std::nullopt;
    if (!j[key].is_string())
        throw JsonTypeError(QStringLiteral("%1: \"%2\" must be a text").arg(QLatin1String(what), QLatin1String(key)));
    return QString::fromStdString(j[key].get<std::string>());
}

// A date-only text is local midnight of that date; anything else is an ISO instant.
QDateTime parseTime(const QString& text, const char* key, const char* what)
{
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    // Date-only text is caught before the ISO parse so that it goes through localMidnight.
    // "2024-05-01" becomes 00:00 local time on that day; "2024-05-01T08:00:00Z" is not a plain
    // date and goes on to the ISO parse. An impossible date such as "2024-02-30" fails both and
    // throws.
    if (text.size() == 10 && date.isValid())
        return localMidnight(date);
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        throw FormatError(QStringLiteral("%1: \"%2\" is not an ISO-8601 time").arg(QLatin1String(what), QLatin1String(key)));
    return t;
}

// Two failures are possible: JsonTypeError when the text is absent or not a text, FormatError when
// it can't be read as a time.
QDateTime requiredTime(const Json& j, const char* key, const char* what) { return parseTime(requiredText(j, key, what), key, what); }

Json optionalJson(const std::optional<QString>& v) { return v ? Json(v->toStdString()) : Json(nullptr); }

// Text of a value that may have been stored as a number or text.
std::optional<QString> anyText(const Json& j, const char* key)
{
    if (!j.contains(key) || j[key].is_null())
        return std::nullopt;
    if (j[key].is_string())
        return QString::fromStdString(j[key].get<std::string>());
    // Other types become their JSON text, so the number 3 gives "3" and true gives "true". The
    // caller then judges that text instead of getting a type error.
    return QString::fromStdString(j[key].dump());
}

} // namespace

// Converts to local time before taking the date, so the key is the user's calendar day:
// 2024-05-01T23:30Z at UTC+2 gives "2024-05-02". The same instant can therefore have different
// keys in different time zones.
QString localDateKey(const QDateTime& t) { return t.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")); }

// The result is a wall-clock time in the machine's zone, so the instant it stands for depends on
// that zone.
QDateTime localMidnight(const QDate& d) { return QDateTime(d, QTime(0, 0), Qt::LocalTime); }

QString manualTaskSourceDbValue(ManualTaskSource source)
{
    return source == ManualTaskSource::aiGenerated ? QStringLiteral("ai_generated") : QStringLiteral("manual");
}

// Fills the task field by field and throws at the first bad one. Source and recipe kind are the
// lenient fields: a wrong type there does not throw.
ManualCareTask ManualCareTask::fromSupabaseRow(const Json& row)
{
    constexpr const char* what = "manual care task";
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("manual care task: not an object"));
    ManualCareTask t;
    t.id = requiredText(row, "id", what);
    t.userId = requiredText(row, "user_id", what);
    t.title = requiredText(row, "title", what);
    t.treeId = optionalText(row, "tree_id", what);
    t.notes = optionalText(row, "notes", what);
    t.sourceRecipeId = optionalText(row, "source_recipe_id", what);
    t.aiBatchId = optionalText(row, "ai_batch_id", what);
    t.dueDate = requiredTime(row, "due_date", what);
    t.createdAt = requiredTime(row, "created_at", what);
    t.updatedAt = requiredTime(row, "updated_at", what);
    if (row.contains("repeat_every_days") && !row["repeat_every_days"].is_null()) {
        if (!row["repeat_every_days"].is_number())
            throw JsonTypeError(QStringLiteral("manual care task: \"repeat_every_days\" must be a number"));
        const double n = row["repeat_every_days"].get<double>();
        // The range check must precede the cast below, because converting NaN, infinity or a too
        // large double to an integer is undefined behaviour.
        if (!std::isfinite(n) || std::abs(n) > 1e9)
            throw FormatError(QStringLiteral("manual care task: \"repeat_every_days\" is out of range"));
        // Fractions are cut towards zero: 7.9 becomes 7.
        t.repeatEveryDays = static_cast<qint64>(std::trunc(n));
    }
    // Stays unset when the key is missing or null; otherwise it takes the same date-only or ISO
    // forms as the required times.
    if (const std::optional<QString> archived = optionalText(row, "archived_at", what))
        t.archivedAt = parseTime(*archived, "archived_at", what);
    // A missing key yields null, which compares unequal to the text, as does a value of another
    // type; both end up as manual.
    t.source = row.value("source", Json(nullptr)) == "ai_generated" ? ManualTaskSource::aiGenerated : ManualTaskSource::manual;
    // A value that is not a text is passed on as unset, unlike the fields read with optionalText,
    // which throw.
    t.sourceRecipeKind = recipeKindTryFromDbValue(row.contains("source_recipe_kind") && row["source_recipe_kind"].is_string()
                                                      ? std::optional<QString>(QString::fromStdString(row["source_recipe_kind"].get<std::string>()))
                                                      : std::nullopt);
    return t;
}

// Writes the same keys fromSupabaseRow reads, so a new field has to be added in both. A due date
// read from date-only text is already local midnight by now; that moment is written, not the
// original text.
Json ManualCareTask::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["user_id"] = userId.toStdString();
    j["tree_id"] = optionalJson(treeId);
    j["title"] = title.toStdString();
    j["notes"] = optionalJson(notes);
    j["due_date"] = isoUtc(dueDate).toStdString();
    j["repeat_every_days"] = repeatEveryDays ? Json(*repeatEveryDays) : Json(nullptr);
    j["source"] = manualTaskSourceDbValue(source).toStdString();
    j["source_recipe_kind"] = sourceRecipeKind ? Json(recipeKindDbValue(*sourceRecipeKind).toStdString()) : Json(nullptr);
    j["source_recipe_id"] = optionalJson(sourceRecipeId);
    j["ai_batch_id"] = optionalJson(aiBatchId);
    j["created_at"] = isoUtc(createdAt).toStdString();
    j["updated_at"] = isoUtc(updatedAt).toStdString();
    j["archived_at"] = archivedAt ? Json(isoUtc(*archivedAt).toStdString()) : Json(nullptr);
    return j;
}

QString careTaskSourceDbValue(CareTaskSource source)
{
    return source == CareTaskSource::protocol ? QStringLiteral("protocol") : QStringLiteral("manual");
}

// Anything other than "protocol", including no text, gives manual, so this lookup does not fail.
CareTaskSource careTaskSourceTryFromDbValue(const std::optional<QString>& text)
{
    return text && *text == u"protocol" ? CareTaskSource::protocol : CareTaskSource::manual;
}

QString careCompletionStatusDbValue(CareCompletionStatus status)
{
    return status == CareCompletionStatus::skipped ? QStringLiteral("skipped") : QStringLiteral("done");
}

CareCompletionStatus careCompletionStatusFromDbValue(const std::optional<QString>& text)
{
    // A row without a status counts as done.
    if (!text || *text == u"done")
        return CareCompletionStatus::done;
    if (*text == u"skipped")
        return CareCompletionStatus::skipped;
    // Only the first 40 characters are quoted, which keeps the message short when the stored text
    // is long.
    throw FormatError(QStringLiteral("Unknown completion status \"%1\": use \"done\" or \"skipped\"").arg(text->left(40)));
}

QString CareScheduleCompletionKey::toString() const
{
    const QString name = source == CareTaskSource::protocol ? QStringLiteral("protocol") : QStringLiteral("manual");
    // Passing all values in one arg call substitutes them in a single pass, so an id that itself
    // contains "%1" is left intact. A manual task "t1" with occurrence "2024-05-01" on "a7" reads
    // "CompletionKey(CareTaskSource.manual/t1/2024-05-01 on a7)".
    return QStringLiteral("CompletionKey(CareTaskSource.%1/%2/%3 on %4)").arg(name, sourceId, occurrenceKey, associatedId);
}

// Equal keys must hash equally, so a field mixed in here must also count in the key's equality;
// otherwise lookups in a QHash or QSet could miss an existing entry.
size_t qHash(const CareScheduleCompletionKey& key, size_t seed)
{
    return qHashMulti(seed, key.associatedId, static_cast<int>(key.source), key.sourceId, key.occurrenceKey);
}

Json CareScheduleCompletion::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["user_id"] = userId.toStdString();
    j["tree_id"] = treeId.toStdString();
    j["task_source"] = careTaskSourceDbValue(taskSource).toStdString();
    j["source_id"] = sourceId.toStdString();
    j["occurrence_key"] = occurrenceKey.toStdString();
    j["status"] = careCompletionStatusDbValue(status).toStdString();
    j["completed_at"] = isoUtc(completedAt).toStdString();
    j["care_log_id"] = optionalJson(careLogId);
    j["notes"] = optionalJson(notes);
    j["created_at"] = isoUtc(createdAt).toStdString();
    j["updated_at"] = isoUtc(updatedAt).toStdString();
    return j;
}

// Identifiers, occurrence key and the three times are required; the log link and notes may be
// missing or null.
CareScheduleCompletion CareScheduleCompletion::fromJson(const Json& row)
{
    constexpr const char* what = "care completion";
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("care completion: not an object"));
    CareScheduleCompletion c;
    c.id = requiredText(row, "id", what);
    c.userId = requiredText(row, "user_id", what);
    c.treeId = requiredText(row, "tree_id", what);
    c.sourceId = requiredText(row, "source_id", what);
    c.occurrenceKey = requiredText(row, "occurrence_key", what);
    c.completedAt = requiredTime(row, "completed_at", what);
    c.createdAt = requiredTime(row, "created_at", what);
    c.updatedAt = requiredTime(row, "updated_at", what);
    // Source and status go through anyText, so a number stored there is not a type error. It then
    // becomes manual as a source, but throws as an unknown status.
    c.taskSource = careTaskSourceTryFromDbValue(anyText(row, "task_source"));
    c.status = careCompletionStatusFromDbValue(anyText(row, "status"));
    c.careLogId = optionalText(row, "care_log_id", what);
    c.notes = optionalText(row, "notes", what);
    return c;
}

QString taskBucketEmoji(TaskBucket bucket)
{
    switch (bucket) {
    case TaskBucket::overdue: return QStringLiteral("🔴");
    case TaskBucket::today: return QStringLiteral("📅");
    case TaskBucket::upcoming: return QStringLiteral("⏭️");
    }
    // An empty text is returned only for a value outside the enumerators; the same holds for
    // taskBucketLabel.
    return {};
}

QString taskBucketLabel(TaskBucket bucket)
{
    switch (bucket) {
    case TaskBucket::overdue: return I(QStringLiteral("Overdue"));
    case TaskBucket::today: return I(QStringLiteral("Today"));
    case TaskBucket::upcoming: return I(QStringLiteral("Upcoming"));
    }
    return {};
}

} // namespace tallisk
