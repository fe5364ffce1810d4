/*
 * Moves care log entries between the struct and JSON, and care actions between the enum and their
 * texts. Writing has two forms that differ in the action text alone: one uses the enum's name, the
 * other the stored snake-case text. Reading needs a single path, because the action lookup accepts
 * both. Reading stops with an exception at the first bad field, so a caller gets a complete entity
 * or none.
 */
#include "plugins/orchard/plant_care/types/care_log_entity.h"

#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

namespace tallisk {

namespace {

// A missing key, a null and a non-text value all fail alike; an empty text passes. The contains
// test has to come first, since operator[] on a const object must not be given an absent key.
QString requiredText(const Json& j, const char* key)
{
    if (!j.contains(key) || !j[key].is_string())
        throw JsonTypeError(QStringLiteral("care log: \"%1\" must be a text").arg(QLatin1String(key)));
    return QString::fromStdString(j[key].get<std::string>());
}

QDateTime requiredTime(const Json& j, const char* key)
{
    const QString text = requiredText(j, key);
    // Text ending in "Z" gives a UTC time, text without a designator a local one, which matches
    // the two forms timeText writes.
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        throw FormatError(QStringLiteral("care log: \"%1\" is not an ISO-8601 time").arg(QLatin1String(key)));
    return t;
}

QString timeText(const QDateTime& t)
{
    if (t.timeSpec() == Qt::UTC)
        return t.toString(Qt::ISODateWithMs);
    // A local time carries no zone designator.
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

} // namespace

QString careActionName(CareActionType action)
{
    // Without a default label the compiler can warn when a new enumerator has no case here.
    switch (action) {
    case CareActionType::water: return QStringLiteral("water");
    case CareActionType::fertilize: return QStringLiteral("fertilize");
    case CareActionType::prune: return QStringLiteral("prune");
    case CareActionType::repot: return QStringLiteral("repot");
    case CareActionType::harvest: return QStringLiteral("harvest");
    case CareActionType::pestTreatment: return QStringLiteral("pestTreatment");
    case CareActionType::soilAmendment: return QStringLiteral("soilAmendment");
    case CareActionType::training: return QStringLiteral("training");
    case CareActionType::inspection: return QStringLiteral("inspection");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("water");
}

QString careActionToDbValue(CareActionType action)
{
    if (action == CareActionType::pestTreatment)
        return QStringLiteral("pest_treatment");
    if (action == CareActionType::soilAmendment)
        return QStringLiteral("soil_amendment");
    return careActionName(action);
}

// Tries the two snake-case texts, then compares the name of each entry in kAllCareActions. An
// action left out of that array can be written but not read back. Matching is case-sensitive:
// "prune" is found, "Prune" throws.
CareActionType careActionFromDbValue(const QString& text)
{
    if (text == u"pest_treatment")
        return CareActionType::pestTreatment;
    if (text == u"soil_amendment")
        return CareActionType::soilAmendment;
    for (CareActionType a : kAllCareActions)
        if (careActionName(a) == text)
            return a;
    // The rejected text travels as a named argument, so the message itself stays one constant
    // string.
    throw ShownError(ErrorKind::parse, ShownText{QString::fromUtf8(I18N_NOOP("Unknown care action \"{value}\"")), {ShownTextArg{QStringLiteral("value"), text}}});
}

QString careActionDisplayName(CareActionType action)
{
    // The two-word actions need their own texts, as raising the first letter alone would give
    // "PestTreatment".
    if (action == CareActionType::pestTreatment)
        return QStringLiteral("Pest Treatment");
    if (action == CareActionType::soilAmendment)
        return QStringLiteral("Soil Amendment");
    QString name = careActionName(action);
    // Indexing is valid because careActionName returns a non-empty text for every input.
    name[0] = name[0].toUpper();
    return name;
}

Json CareLogEntity::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["tree_id"] = treeId.toStdString();
    j["user_id"] = userId.toStdString();
    j["action_type"] = careActionName(actionType).toStdString();
    j["notes"] = notes ? Json(notes->toStdString()) : Json(nullptr);
    // Anything but an object is written as {}, since fromJson rejects other non-null metrics.
    j["metrics"] = metrics.is_object() ? metrics : Json::object();
    j["performed_at"] = timeText(performedAt).toStdString();
    j["created_at"] = timeText(createdAt).toStdString();
    return j;
}

Json CareLogEntity::toRow() const
{
    // Starting from toJson means a field added there reaches the row form too.
    Json j = toJson();
    j["action_type"] = careActionToDbValue(actionType).toStdString();
    return j;
}

CareLogEntity CareLogEntity::fromJson(const Json& j)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("care log: not an object"));
    CareLogEntity e;
    e.id = requiredText(j, "id");
    e.treeId = requiredText(j, "tree_id");
    e.userId = requiredText(j, "user_id");
    e.actionType = careActionFromDbValue(requiredText(j, "action_type"));
    // A missing key and a null both leave notes unset, while an empty text is kept as a set value.
    if (j.contains("notes") && !j["notes"].is_null()) {
        if (!j["notes"].is_string())
            throw JsonTypeError(QStringLiteral("care log: \"notes\" must be a text"));
        e.notes = QString::fromStdString(j["notes"].get<std::string>());
    }
    // Missing or null metrics keep the member's default, an empty object.
    if (j.contains("metrics") && !j["metrics"].is_null()) {
        if (!j["metrics"].is_object())
            throw JsonTypeError(QStringLiteral("care log: \"metrics\" must be an object"));
        e.metrics = j["metrics"];
    }
    e.performedAt = requiredTime(j, "performed_at");
    e.createdAt = requiredTime(j, "created_at");
    return e;
}

} // namespace tallisk
