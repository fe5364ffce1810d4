#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class PestKind { insect, disease, deficiency, physiological };
inline constexpr PestKind kAllPestKinds[] = {PestKind::insect, PestKind::disease, PestKind::deficiency, PestKind::physiological};
QString pestKindDbValue(PestKind k);
QString pestKindLabel(PestKind k);
QString pestKindEmoji(PestKind k);
// Exact, case-sensitive; none for any other text.
std::optional<PestKind> pestKindTryFromDbValue(const std::optional<QString>& text);

// One entry of the pest dictionary (orchard_pests). The readers take the backend's snake-case
// row; toJson writes the camel-case form.
struct PestEntity {
    QString id;
    QString canonicalName;
    QString displayNameZh;
    std::optional<QString> displayNameEn;
    PestKind kind = PestKind::insect;
    std::optional<QString> category;
    QString emoji = QStringLiteral("🐛");
    QStringList aliases;
    std::optional<QString> symptoms;
    QStringList affectedParts;
    QList<int> seasonMonths;
    std::optional<int> severityDefault;
    QStringList referencePhotoUrls;
    bool isVerified = false;
    std::optional<QString> createdBy;
    QDateTime createdAt;
    QDateTime updatedAt;

    static PestEntity fromSupabaseRow(const Json& row);
    Json toJson() const;
    bool operator==(const PestEntity&) const = default;
};

// How susceptible a species, or one cultivar of it, is to a pest (orchard_species_pests).
struct SpeciesPestEntity {
    QString id;
    QString speciesId;
    std::optional<QString> cultivarId;
    QString pestId;
    int susceptibility = 0;
    std::optional<QString> notes;
    int contributorCount = 1;
    bool isVerified = false;

    static SpeciesPestEntity fromSupabaseRow(const Json& row);
    Json toJson() const;
    bool operator==(const SpeciesPestEntity&) const = default;
};

// A seasonal pest alert the backend raised for one of the user's plants.
struct PestAlertEntity {
    QString id;
    QString userId;
    QString treeId;
    QString pestId;
    int severity = 3;
    std::optional<QString> reason;
    QStringList recommendedTreatmentIds;
    QDateTime triggeredAt;
    std::optional<QDateTime> dismissedAt;

    static PestAlertEntity fromSupabaseRow(const Json& row);
    Json toJson() const;
    bool operator==(const PestAlertEntity&) const = default;
};

// Levels 1 to 5 (severity, susceptibility) share their colours: green, amber, red.
QString pestLevelColor(int level);

namespace pest_json {
// Lists are read only when the value is a list, each element in its text form.
QStringList looseList(const Json& row, const char* key);
// Any number cut towards zero; fallback when missing or null; a type error otherwise.
int intOr(const Json& row, const char* key, int fallback);
std::optional<int> optInt(const Json& row, const char* key);
Json optIntJson(const std::optional<int>& v);
Json textArray(const QStringList& list);
} // namespace pest_json

} // namespace tallisk
