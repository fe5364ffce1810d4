/*
 * Reads a user's pest report from a backend row and writes it as camel-case JSON. fromSupabaseRow
 * leans on the pest_json helpers for numbers and lists, and on reportDay for the found date, which
 * may come with or without a time. Required fields throw when unusable, whereas an unknown outcome
 * is read as ongoing. The outcome names serve both directions, through pestOutcomeDbValue.
 */
#include "plugins/orchard/pest_control/types/pest_report.h"

#include "plugins/orchard/pest_control/types/pest_records.h"
#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"

using namespace tallisk::plant;

namespace tallisk {

namespace {

// Both arrays are indexed by the PestOutcome value, so they must follow the enum's order and grow
// together: partial is 2 and picks the third entry of each.
const char* const kOutcomes[] = {"ongoing", "resolved", "partial", "failed"};
const char* const kOutcomeLabels[] = {"进行中", "已解决", "部分缓解", "失败"};

QDateTime reportDay(const Json& row)
{
    const QString text = reqText(row, "reported_at");
    const QDate day = QDate::fromString(text, Qt::ISODate);
    // "2024-05-03" has ten characters and becomes local midnight, so it shows as the 3rd in any
    // time zone; UTC midnight would fall on the evening of the 2nd west of Greenwich. The length
    // test sends text that also has a time to reqTime, which keeps the time.
    if (text.size() == 10 && day.isValid())
        return QDateTime(day, QTime(0, 0), Qt::LocalTime);
    return reqTime(row, "reported_at");
}


} // namespace

QString pestOutcomeDbValue(PestOutcome o) { return QString::fromLatin1(kOutcomes[int(o)]); }
QString pestOutcomeLabel(PestOutcome o) { return QString::fromUtf8(kOutcomeLabels[int(o)]); }

PestReportEntity PestReportEntity::fromSupabaseRow(const Json& row)
{
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("pest report: not an object"));
    PestReportEntity r;
    r.id = reqText(row, "id");
    r.userId = reqText(row, "user_id");
    r.treeId = reqText(row, "tree_id");
    r.pestId = reqText(row, "pest_id");
    r.reportedAt = reportDay(row);
    r.severity = pest_json::intOr(row, "severity", 3);
    r.affectedParts = pest_json::looseList(row, "affected_parts");
    r.photoIds = pest_json::looseList(row, "photo_ids");
    r.notes = optText(row, "notes");
    r.treatmentId = optText(row, "treatment_id");
    r.treatmentStartedAt = optTime(row, "treatment_started_at");
    const Json outcome = row.value("outcome", Json(nullptr));
    // Only the three other outcomes are compared, since ongoing is already the struct's default. A
    // missing, non-text or unknown outcome therefore leaves the report ongoing.
    if (outcome.is_string()) {
        const QString o = outcome.get<QString>();
        for (PestOutcome v : {PestOutcome::resolved, PestOutcome::partial, PestOutcome::failed})
            if (o == pestOutcomeDbValue(v))
                r.outcome = v;
    }
    r.resolvedAt = optTime(row, "resolved_at");
    r.createdAt = reqTime(row, "created_at");
    r.updatedAt = reqTime(row, "updated_at");
    return r;
}

Json PestReportEntity::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"userId", userId.toStdString()},
                {"treeId", treeId.toStdString()},
                {"pestId", pestId.toStdString()},
                {"reportedAt", timeJson(reportedAt)},
                {"severity", severity},
                {"affectedParts", pest_json::textArray(affectedParts)},
                {"photoIds", pest_json::textArray(photoIds)},
                {"notes", textJson(notes)},
                {"treatmentId", textJson(treatmentId)},
                {"treatmentStartedAt", timeJson(treatmentStartedAt)},
                {"outcome", pestOutcomeDbValue(outcome).toStdString()},
                {"resolvedAt", timeJson(resolvedAt)},
                {"createdAt", timeJson(createdAt)},
                {"updatedAt", timeJson(updatedAt)}};
}

} // namespace tallisk
