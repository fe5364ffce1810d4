#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

struct CareLogEntity;
struct CultivarEntity;

// The texts the tree detail page and its editors show, kept apart from the widgets.
namespace plant_texts {

QString stageEmoji(GrowthStage stage);
QString stageName(GrowthStage stage);
// "🪴 盆栽", "🌍 地栽".
QString plantingModeText(PlantingMode mode);
// Local date as year-MM-DD with the year unpadded; "—" without one.
QString dateOrDash(const std::optional<QDateTime>& when);
// yyyy-MM-dd in local time.
QString localDate(const QDateTime& when);
// "2 年", "1.5 年".
QString years(double value);
// Whole numbers without decimals, others with one.
QString compactNumber(double value);
// "育苗期 · 约 5 个月", "盛果期（手动）".
QString stageText(const TreeEntity& tree, const QDateTime& now = QDateTime::currentDateTimeUtc());
// "名字 (31.23°N, 121.47°E)", the name or the coordinates alone, or "—".
QString locationLabel(const std::optional<QString>& name, std::optional<double> lat, std::optional<double> lon);
// "0.5y · 2y · 4y · 15y", "—" for none.
QString stageThresholds(const std::optional<QList<double>>& values);
// "4.5-8 h/天", "8 h/天", "—".
QString sunlightRange(std::optional<double> low, std::optional<double> high);

struct StarCounts {
    int full = 0;
    int half = 0;
    int empty = 5;
    bool operator==(const StarCounts&) const = default;
};
// Twice the value rounded, held within 0..10, as full, half and empty stars of five.
StarCounts starCounts(double value);

// "福建 · 需冷量 300-500h · 7-9月成熟"; empty when no part is known.
QString cultivarSubtitle(const CultivarEntity& cultivar);

struct TimelineTexts {
    QString main;
    std::optional<QString> secondary;
    std::optional<QString> chip;
    std::optional<QString> chipColor;
    bool operator==(const TimelineTexts&) const = default;
};
TimelineTexts repotRow(const CareLogEntity& log);
TimelineTexts pruneRow(const CareLogEntity& log);

// The shortest decimal text that reads back as the value, with at least one decimal ("2.0").
QString decimalWithPoint(double value);
// The four stage thresholds a profile editor starts with: the known ones, then defaults that
// keep the list rising.
QList<double> startThresholds(const std::optional<QList<double>>& known);

enum class ThresholdInput { ok, incomplete, notRising, empty };
// The four typed thresholds: all blank reads as none (empty), any other blank or non-number is
// incomplete, and each must be above the one before it.
ThresholdInput readThresholds(const QStringList& texts, QList<double>* out);

} // namespace plant_texts

} // namespace tallisk
