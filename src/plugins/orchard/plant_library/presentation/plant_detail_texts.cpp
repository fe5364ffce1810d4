/*
 * Builds the display texts of the tree detail page from entities and plain values, and reads the
 * typed stage thresholds back into numbers. The functions keep no state between calls; missing
 * values become a dash, an empty string or a fallback text. Most numbers pass through
 * compactNumber or oneDecimal, so they look alike across the page. repotRow and pruneRow read
 * free-form JSON metrics and check the type of each value before using it.
 */
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"

#include "plugins/orchard/plant_care/types/care_log_entity.h"
#include "plugins/orchard/plant_library/types/species_entity.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QLocale>

#include <algorithm>

#include <cmath>

namespace tallisk::plant_texts {

namespace {
// Pads with a zero to two digits: 7 gives "07", 12 stays "12".
QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }
QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
} // namespace

QString stageEmoji(GrowthStage stage)
{
    static const char* const e[] = {"🌱", "🌿", "🪴", "🌳", "🍂"};
    // The enum's number is the index, so the table must follow the order of GrowthStage, and a new
    // stage needs an entry here and in stageName.
    return QString::fromUtf8(e[int(stage)]);
}

QString stageName(GrowthStage stage)
{
    static const char* const n[] = {I18N_NOOP("Seedling"), I18N_NOOP("Young tree"), I18N_NOOP("Early fruiting"), I18N_NOOP("Full fruiting"),
                                    I18N_NOOP("Declining")};
    return I(QString::fromUtf8(n[int(stage)]));
}

QString plantingModeText(PlantingMode mode)
{
    return mode == PlantingMode::pot ? I(QStringLiteral("🪴 In a pot")) : I(QStringLiteral("🌍 In the ground"));
}

QString dateOrDash(const std::optional<QDateTime>& when)
{
    if (!when || !when->isValid())
        return QStringLiteral("—");
    // The day is taken after the change to local time: 20:00 UTC on 7 March is already 8 March at
    // UTC+8.
    const QDate d = when->toLocalTime().date();
    return QString::number(d.year()) + QLatin1Char('-') + twoDigits(d.month()) + QLatin1Char('-') + twoDigits(d.day());
}

// Unlike dateOrDash, an invalid time gives an empty string here, not a dash.
QString localDate(const QDateTime& when) { return when.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")); }

QString compactNumber(double value)
{
    // Infinity equals its own floor, so isfinite keeps it away from the integer conversion. 2.0
    // gives "2", 1.5 gives "1.5", and 2.04 gives "2.0".
    return value == std::floor(value) && std::isfinite(value) ? QString::number(qint64(value)) : oneDecimal(value);
}

QString years(double value) { return I(QStringLiteral("{value} yr"), {{QStringLiteral("value"), compactNumber(value)}}); }

QString stageText(const TreeEntity& tree, const QDateTime& now)
{
    // A stage set by hand wins over the computed one, and its text leaves the age out.
    if (tree.growthStageOverride)
        return I(QStringLiteral("{stage} (set by hand)"), {{QStringLiteral("stage"), stageName(*tree.growthStageOverride)}});
    // Below one year the age is shown in whole months: 0.4 years is 4.8 months, written as 5. From
    // one year on it has one decimal.
    const double age = tree.effectiveAgeYears(now);
    const QString ageText = age >= 1 ? I(QStringLiteral("{value} yr"), {{QStringLiteral("value"), oneDecimal(age)}})
                                     : I(QStringLiteral("{value} mo"), {{QStringLiteral("value"), QString::number(age * 12, 'f', 0)}});
    return I(QStringLiteral("{stage} · about {age}"), {{QStringLiteral("stage"), stageName(tree.resolvedGrowthStage(now))}, {QStringLiteral("age"), ageText}});
}

QString locationLabel(const std::optional<QString>& name, std::optional<double> lat, std::optional<double> lon)
{
    const QString n = name.value_or(QString());
    if (n.isEmpty() && !lat)
        return QStringLiteral("—");
    // Half a coordinate pair is not shown; the name stands alone.
    if (!lat || !lon)
        return n;
    const QString coords = QString::number(*lat, 'f', 2) + QStringLiteral("°N, ") + QString::number(*lon, 'f', 2) + QStringLiteral("°E");
    return n.isEmpty() ? coords : n + QStringLiteral(" (") + coords + QLatin1Char(')');
}

QString stageThresholds(const std::optional<QList<double>>& values)
{
    if (!values || values->isEmpty())
        return QStringLiteral("—");
    QStringList parts;
    for (double v : *values)
        parts << compactNumber(v) + QLatin1Char('y');
    return parts.join(QStringLiteral(" · "));
}

QString sunlightRange(std::optional<double> low, std::optional<double> high)
{
    if (!low && !high)
        return QStringLiteral("—");
    // One known bound, or two equal ones, reads as a single number. Otherwise the bounds appear in
    // the order given, without sorting.
    if (!low || !high || *low == *high)
        return I(QStringLiteral("{hours} h/day"), {{QStringLiteral("hours"), compactNumber(low ? *low : *high)}});
    return I(QStringLiteral("{hours} h/day"), {{QStringLiteral("hours"), QString(compactNumber(*low) + QLatin1Char('-') + compactNumber(*high))}});
}

StarCounts starCounts(double value)
{
    // Halves round away from zero, as std::round does.
    const int n = std::clamp(int(std::round(value * 2)), 0, 10);
    // n counts half stars. For 3.3, 6.6 rounds to 7: three full, one half, one empty. As n is at
    // most 10, the three counts add up to five and empty cannot fall below zero.
    StarCounts s;
    s.full = n / 2;
    s.half = n % 2;
    s.empty = 5 - s.full - s.half;
    return s;
}

QString cultivarSubtitle(const CultivarEntity& c)
{
    QStringList parts;
    if (c.originRegion && !c.originRegion->isEmpty())
        parts << *c.originRegion;
    // The chill part needs both bounds; with one missing it is left out.
    if (c.chillHoursMin && c.chillHoursMax)
        parts << I(QStringLiteral("Chill hours {min}-{max}h"), {{QStringLiteral("min"), *c.chillHoursMin}, {QStringLiteral("max"), *c.chillHoursMax}});
    if (!c.ripeningMonth.isEmpty()) {
        // Only the first and last months are written, so {7, 8, 9} gives "7-9". The list is not
        // sorted here.
        QString months = QString::number(c.ripeningMonth.first());
        if (c.ripeningMonth.size() >= 2)
            months += QLatin1Char('-') + QString::number(c.ripeningMonth.last());
        parts << I(QStringLiteral("Ripens in month {months}"), {{QStringLiteral("months"), months}});
    }
    return IJoined(parts, QStringLiteral(" · "));
}

TimelineTexts repotRow(const CareLogEntity& log)
{
    TimelineTexts t;
    std::optional<QString> soil;
    const Json& m = log.metrics;
    // Reading a missing key from a const JSON object is not allowed, so each key is checked with
    // contains before it is indexed.
    if (m.is_object() && m.contains("soil_mix") && m["soil_mix"].is_object()) {
        const Json& mix = m["soil_mix"];
        // A part of another type than a number reads as 0, so the row still shows its date.
        auto pct = [&](const char* k) {
            const double v = mix.contains(k) && mix[k].is_number() ? mix[k].get<double>() : 0.0;
            // Rounding rather than cutting matters: 0.29 * 100 falls just below 29 in floating
            // point and would otherwise show as 28.
            return QString::number(std::llround(v * 100));
        };
        soil = I(QStringLiteral("Organic {organic}%  Perlite {perlite}%  Garden soil {soil}%"),
                 {{QStringLiteral("organic"), pct("organic")}, {QStringLiteral("perlite"), pct("perlite")}, {QStringLiteral("soil"), pct("soil")}});
    }
    if (m.is_object() && m.contains("pot_diameter_cm") && !m["pot_diameter_cm"].is_null()) {
        const Json& d = m["pot_diameter_cm"];
        // A text is shown as stored, a number goes through compactNumber, and any other type is
        // written out as JSON. A null counts as no diameter.
        const QString written = d.is_string() ? QString::fromStdString(d.get<std::string>())
                                : d.is_number() ? compactNumber(d.get<double>())
                                                : QString::fromStdString(d.dump());
        t.secondary = I(QStringLiteral("Pot {size} cm"), {{QStringLiteral("size"), written}});
    }
    // The soil mix comes first, then the notes, then the plain word. Notes are not shown when
    // there is a mix.
    t.main = soil ? *soil : (log.notes && !log.notes->isEmpty() ? *log.notes : I(QStringLiteral("Repotting")));
    return t;
}

TimelineTexts pruneRow(const CareLogEntity& log)
{
    TimelineTexts t;
    int intensity = -1;
    const Json& m = log.metrics;
    if (m.is_object() && m.contains("intensity") && m["intensity"].is_string()) {
        const std::string v = m["intensity"].get<std::string>();
        // An index into the three tables below, which must keep the same order. Unknown words stay
        // at -1, which means no chip and no colour.
        intensity = v == "major" ? 0 : v == "heavy" ? 1 : v == "light" ? 2 : -1;
    }
    static const char* const labels[] = {I18N_NOOP("Major pruning"), I18N_NOOP("Heavy pruning"), I18N_NOOP("Light trim")};
    static const char* const emojis[] = {"🪓", "✂️", "🌿"};
    static const char* const colors[] = {"#EF4444", "#F59E0B", "#22C55E"};
    const bool hasNotes = log.notes && !log.notes->isEmpty();
    if (intensity >= 0) {
        t.main = I(QString::fromUtf8(labels[intensity]));
        t.chip = QString::fromUtf8(emojis[intensity]) + QLatin1Char(' ') + t.main;
        t.chipColor = QString::fromLatin1(colors[intensity]);
    } else {
        t.main = hasNotes ? *log.notes : I(QStringLiteral("Pruning"));
    }
    if (hasNotes)
        t.secondary = *log.notes;
    return t;
}

QString decimalWithPoint(double value)
{
    QString s = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // 2 is written as "2" and gets ".0". A number in exponent form, such as 1e+20, stays as it is,
    // since a suffix after the exponent would spoil it.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QStringLiteral(".0");
    return s;
}

QList<double> startThresholds(const std::optional<QList<double>>& known)
{
    static const QList<double> defaults{0.5, 2.0, 4.0, 15.0};
    if (!known || known->isEmpty())
        return defaults;
    // Values past the fourth are dropped. The list is not empty here, so last() below is valid.
    // {1, 3} skips 0.5 and 2, then takes 4 and 15.
    QList<double> out = known->mid(0, 4);
    // A short list is followed only by defaults above its last value: the stages must rise.
    for (double d : defaults)
        if (out.size() < 4 && d > out.last())
            out << d;
    // Reached when too few defaults lie above the last value: {20} takes none of them and grows to
    // {20, 21, 22, 23}.
    while (out.size() < 4)
        out << out.last() + 1;
    return out;
}

ThresholdInput readThresholds(const QStringList& texts, QList<double>* out)
{
    QList<double> values;
    bool anyText = false;
    bool complete = true;
    for (const QString& t : texts) {
        const QString trimmed = t.trimmed();
        anyText = anyText || !trimmed.isEmpty();
        bool ok = false;
        const double v = trimmed.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            complete = false;
        else
            values << v;
    }
    // Must come before the incomplete check, because blank fields also clear complete.
    if (!anyText)
        return ThresholdInput::empty;
    if (!complete)
        return ThresholdInput::incomplete;
    for (int i = 1; i < values.size(); ++i)
        if (values[i] <= values[i - 1])
            return ThresholdInput::notRising;
    // out is written only on success, so a caller's list stays untouched otherwise. It may be null
    // when just the verdict is wanted. The number of texts is not checked here.
    if (out)
        *out = values;
    return ThresholdInput::ok;
}

} // namespace tallisk::plant_texts
