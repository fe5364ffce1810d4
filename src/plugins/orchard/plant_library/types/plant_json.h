#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk::plant {

// Strict readers of backend rows: a required key that is missing or of the wrong type throws
// JsonTypeError naming the key; an optional one that is missing or null gives none.
QString reqText(const Json& row, const char* key);
std::optional<QString> optText(const Json& row, const char* key);
QDateTime reqTime(const Json& row, const char* key);
std::optional<QDateTime> optTime(const Json& row, const char* key);
// Any JSON number as a real.
std::optional<double> optReal(const Json& row, const char* key);
// Any JSON number, its fraction cut towards zero.
std::optional<qint64> optInt(const Json& row, const char* key);
std::optional<bool> optBool(const Json& row, const char* key);
// A list of texts; each element must be a text.
QStringList textList(const Json& row, const char* key);
// Each element of an array in its text form (numbers as digits); anything else gives empty.
QStringList looseTextList(const Json& value);
std::optional<QList<double>> optRealList(const Json& row, const char* key);

bool isPresent(const Json& row, const char* key);
Json timeJson(const QDateTime& t);
Json timeJson(const std::optional<QDateTime>& t);
Json textJson(const std::optional<QString>& s);
Json realJson(const std::optional<double>& v);
Json intJson(const std::optional<qint64>& v);
Json realListJson(const QList<double>& values);

// The care fields a profile submission and a tree's own overrides share, only those set.
template <class CareFields>
Json setCareFieldsJson(const CareFields& f)
{
    Json j = Json::object();
    if (f.sunlightHoursMin)
        j["sunlight_hours_min"] = *f.sunlightHoursMin;
    if (f.sunlightHoursMax)
        j["sunlight_hours_max"] = *f.sunlightHoursMax;
    if (f.lightIntensityStars)
        j["light_intensity_stars"] = *f.lightIntensityStars;
    if (f.wateringStars)
        j["watering_stars"] = *f.wateringStars;
    if (f.careTips)
        j["care_tips"] = f.careTips->toStdString();
    if (f.stageThresholds)
        j["stage_thresholds"] = realListJson(*f.stageThresholds);
    return j;
}
QString numberText(double v);

} // namespace tallisk::plant
