#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// In the order of growth; compared.
enum class GrowthStage { nursery, juvenile, firstFruit, peak, decline };
enum class PlantingMode { pot, ground };
enum class GraftingKind { seedling, grafted, cutting, unknown };

// The tree row's text ("firstFruit").
QString growthStageName(GrowthStage s);
std::optional<GrowthStage> growthStageFromName(const QString& name);
// The stage transitions' text ("first_fruit").
QString growthStageDbValue(GrowthStage s);
// Also the older stage names (sprout, seedling, sapling, mature, veteran).
std::optional<GrowthStage> growthStageTryFromDbValue(const std::optional<QString>& text);
QString plantingModeName(PlantingMode m);
std::optional<PlantingMode> plantingModeFromName(const QString& name);

struct SoilMixRatio {
    double organic = 0.4;
    double perlite = 0.3;
    double soil = 0.3;

    Json toJson() const;
    static SoilMixRatio fromJson(const Json& j);
    bool operator==(const SoilMixRatio&) const = default;
};

struct PotMetadata {
    QString material = QStringLiteral("terracotta");
    double diameterCm = 30;
    double depthCm = 25;
    bool hasDrainage = true;

    Json toJson() const;
    static PotMetadata fromJson(const Json& j);
    bool operator==(const PotMetadata&) const = default;
};

// The tree's own care values, over the species profile.
struct CustomProfileOverrides {
    std::optional<double> sunlightHoursMin;
    std::optional<double> sunlightHoursMax;
    std::optional<double> lightIntensityStars;
    std::optional<double> wateringStars;
    std::optional<QString> careTips;
    std::optional<QList<double>> stageThresholds;

    // Only the keys that are set.
    Json toJson() const;
    static CustomProfileOverrides fromJson(const Json& j);
    bool operator==(const CustomProfileOverrides&) const = default;
};

// Decoded on demand from the tree's grafting column.
struct GraftingInfo {
    GraftingKind kind = GraftingKind::unknown;
    std::optional<QString> rootstock;
    std::optional<QString> scion;
    // Free text an older version stored; kept under "legacy" once the record is structured.
    std::optional<QString> legacy;

    static std::optional<GraftingInfo> decodeFromColumn(const std::optional<QString>& column);
    std::optional<QString> encodeToColumn() const;
    bool isEmpty() const;
    QString displayLabel() const;
    bool operator==(const GraftingInfo&) const = default;
};

struct TreeEntity {
    QString id;
    QString userId;
    QDateTime plantDate;
    qint64 nodeCount = 1;
    double branchAngle = 45;
    double canopyRadiusCm = 0;
    double trunkDiameterMm = 5;
    double heightCm = 10;
    std::optional<SoilMixRatio> soilMixRatio;
    qint64 wateringIntervalHours = 48;
    qint64 lightRequirementLux = 30000;
    std::optional<PotMetadata> potMetadata;
    std::optional<QDateTime> purchaseDate;
    std::optional<double> nurseryAgeYears;
    std::optional<QString> graftingInfo;
    PlantingMode plantingMode = PlantingMode::pot;
    std::optional<GrowthStage> growthStageOverride;
    std::optional<QString> speciesId;
    std::optional<QString> cultivarId;
    std::optional<QString> cultivarName;
    CustomProfileOverrides customProfileOverrides;
    std::optional<QString> description;
    std::optional<QString> locationName;
    std::optional<double> locationLat;
    std::optional<double> locationLon;
    QDateTime createdAt;
    QDateTime updatedAt;

    // The row form: every key, in order.
    Json toJson() const;
    static TreeEntity fromJson(const Json& j);
    bool operator==(const TreeEntity&) const = default;

    // Years since purchase (or planting) plus the nursery age, at now.
    double effectiveAgeYears(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    GrowthStage resolvedGrowthStage(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
    std::optional<GraftingInfo> graftingInfoStructured() const { return GraftingInfo::decodeFromColumn(graftingInfo); }
};

// The stage for an age in years; the bounds are fixed.
GrowthStage growthStageForAge(double years);

} // namespace tallisk
