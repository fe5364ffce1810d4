#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// One row of orchard_species.
struct SpeciesEntity {
    QString id;
    QString canonicalName;
    QString displayNameZh;
    std::optional<QString> displayNameEn;
    QString emoji = QStringLiteral("🌿");
    std::optional<QString> imagePath;
    QStringList aliases;
    bool isVerified = false;
    std::optional<QString> createdBy;
    QDateTime createdAt;
    QDateTime updatedAt;

    Json toJson() const;
    static SpeciesEntity fromJson(const Json& j);
    bool operator==(const SpeciesEntity&) const = default;
};

// Verified first, then by the Chinese name in code units.
void sortSpeciesForDisplay(QList<SpeciesEntity>& species);

// One row of orchard_cultivars.
struct CultivarEntity {
    QString id;
    QString speciesId;
    QString canonicalName;
    QString displayNameZh;
    std::optional<QString> displayNameEn;
    QStringList aliases;
    std::optional<qint64> chillHoursMin;
    std::optional<qint64> chillHoursMax;
    std::optional<QString> originRegion;
    QList<qint64> ripeningMonth;
    std::optional<QString> notes;
    bool isUnspecified = false;
    bool isVerified = false;
    std::optional<QString> createdBy;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> imagePath;

    Json toJson() const;
    static CultivarEntity fromJson(const Json& j);
    bool operator==(const CultivarEntity&) const = default;
};

// The unspecified placeholder first, then verified ones, then by the Chinese name.
void sortCultivarsForPicker(QList<CultivarEntity>& cultivars);

} // namespace tallisk
