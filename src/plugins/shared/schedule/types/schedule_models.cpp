/*
 * Converts schedule tasks and completions between their structs and snake_case JSON rows, and
 * renders them as one-line text. Writing puts every field into the row, with null for an unset
 * optional; reading takes null and a missing key alike for optional texts and for the repeat
 * interval, and throws on a wrong type there. The keys in toJson and fromRow must match pair by
 * pair, since nothing else ties the two together. The functions keep no state between calls.
 */
#include "plugins/shared/schedule/types/schedule_models.h"

#include "plugins/shared/user_table_rows.h"
#include "utils/failures.h"
#include "utils/time.h"

#include <cmath>

namespace tallisk {

namespace {

// An unset optional becomes an explicit null rather than a missing key, so a cleared value is
// still part of the row.
Json scheduleOptText(const std::optional<QString>& v) { return v ? Json(v->toStdString()) : Json(nullptr); }
QString scheduleOptShown(const std::optional<QString>& v) { return v ? *v : QStringLiteral("null"); }

// Missing and null both mean unset, while an empty text is kept as a set value. Any other type
// throws with the key's name, so a malformed row is not mistaken for one without the field.
std::optional<QString> scheduleRowOptText(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

Json ScheduleTask::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"user_id", userId.toStdString()},
                {"persona", persona.toStdString()},
                {"title", title.toStdString()},
                {"notes", scheduleOptText(notes)},
                {"due_date", isoUtc(dueDate).toStdString()},
                {"repeat_every_days", repeatEveryDays ? Json(*repeatEveryDays) : Json(nullptr)},
                {"associated_id", scheduleOptText(associatedId)},
                {"archived_at", archivedAt ? Json(isoUtc(*archivedAt).toStdString()) : Json(nullptr)},
                {"created_at", isoUtc(createdAt).toStdString()},
                {"updated_at", isoUtc(updatedAt).toStdString()}};
}

QString ScheduleTask::toString() const
{
    // A single arg call fills all the places at once, so a title that holds %5 stays as typed;
    // chained calls would replace it with a later value. The arguments must keep the order of the
    // numbers.
    return QStringLiteral("ScheduleTask(id: %1, userId: %2, persona: %3, title: %4, notes: %5, dueDate: %6, repeatEveryDays: %7, "
                          "associatedId: %8, archivedAt: %9, createdAt: %10, updatedAt: %11)")
        .arg(id, userId, persona, title, scheduleOptShown(notes), isoUtc(dueDate),
             repeatEveryDays ? QString::number(*repeatEveryDays) : QStringLiteral("null"), scheduleOptShown(associatedId),
             archivedAt ? isoUtc(*archivedAt) : QStringLiteral("null"), isoUtc(createdAt), isoUtc(updatedAt));
}

ScheduleTask ScheduleTask::fromRow(const Json& row)
{
    ScheduleTask t;
    t.id = rowText(row, "id");
    t.userId = rowText(row, "user_id");
    t.persona = rowText(row, "persona");
    t.title = rowText(row, "title");
    t.notes = scheduleRowOptText(row, "notes");
    t.dueDate = rowTime(row, "due_date");
    auto repeat = row.find("repeat_every_days");
    // JSON parsed from text holds 7 as unsigned and -3 as signed, while toJson writes a signed
    // value. Signed ones are read directly; unsigned and fractional ones go through double, so 7
    // gives 7 and 2.9 gives 2. The double is bounded before the cast because converting one too
    // large for qint64 is undefined.
    if (repeat != row.end() && !repeat->is_null()) {
        if (!repeat->is_number())
            throw JsonTypeError(QStringLiteral("\"repeat_every_days\" must be a number"));
        // Read as stored: a huge value is no recurrence this list can count, never a wrapped one.
        if (repeat->is_number_integer() && !repeat->is_number_unsigned())
            t.repeatEveryDays = repeat->get<qint64>();
        else if (const double n = repeat->get<double>(); std::isfinite(n) && std::abs(n) <= 1e9)
            t.repeatEveryDays = static_cast<qint64>(std::trunc(n));
        else
            throw JsonTypeError(QStringLiteral("\"repeat_every_days\" is out of range"));
        // The double branch is bounded already; this limits the signed one, so -2000000000 throws
        // as well.
        if (std::abs(*t.repeatEveryDays) > 1000000000)
            throw JsonTypeError(QStringLiteral("\"repeat_every_days\" is out of range"));
    }
    t.associatedId = scheduleRowOptText(row, "associated_id");
    t.archivedAt = rowOptTime(row, "archived_at");
    t.createdAt = rowTime(row, "created_at");
    t.updatedAt = rowTime(row, "updated_at");
    return t;
}

Json ScheduleCompletion::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"user_id", userId.toStdString()},
                {"persona", persona.toStdString()},
                {"associated_id", scheduleOptText(associatedId)},
                {"source_id", sourceId.toStdString()},
                {"occurrence_key", occurrenceKey.toStdString()},
                {"status", status.toStdString()},
                {"completed_at", isoUtc(completedAt).toStdString()},
                {"notes", scheduleOptText(notes)},
                {"created_at", isoUtc(createdAt).toStdString()},
                {"updated_at", isoUtc(updatedAt).toStdString()}};
}

QString ScheduleCompletion::toString() const
{
    return QStringLiteral("ScheduleCompletion(id: %1, userId: %2, persona: %3, associatedId: %4, sourceId: %5, occurrenceKey: %6, status: %7, "
                          "completedAt: %8, notes: %9, createdAt: %10, updatedAt: %11)")
        .arg(id, userId, persona, scheduleOptShown(associatedId), sourceId, occurrenceKey, status, isoUtc(completedAt),
             scheduleOptShown(notes), isoUtc(createdAt), isoUtc(updatedAt));
}

// A bad required field throws out of the function, so the caller gets a whole completion or none.
// The status is taken as any text, without a check against known values.
ScheduleCompletion ScheduleCompletion::fromRow(const Json& row)
{
    ScheduleCompletion c;
    c.id = rowText(row, "id");
    c.userId = rowText(row, "user_id");
    c.persona = rowText(row, "persona");
    c.associatedId = scheduleRowOptText(row, "associated_id");
    c.sourceId = rowText(row, "source_id");
    c.occurrenceKey = rowText(row, "occurrence_key");
    c.status = rowText(row, "status");
    c.completedAt = rowTime(row, "completed_at");
    c.notes = scheduleRowOptText(row, "notes");
    c.createdAt = rowTime(row, "created_at");
    c.updatedAt = rowTime(row, "updated_at");
    return c;
}

} // namespace tallisk
