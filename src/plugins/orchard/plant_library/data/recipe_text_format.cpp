/*
 * Renders recipes as Chinese plain text and supplies a filled-in sample text for each kind.
 * formatRecipe picks the formatter by the type held in the variant; each formatter gathers lines
 * under 【】 headings and passes them to finish, which joins and trims them. Missing values either
 * drop their line or show a placeholder, depending on the field. The samples of emptyTemplateFor
 * are written out by hand in the same layout, so a changed label or unit has to be changed in both
 * places.
 */
#include "plugins/orchard/plant_library/data/recipe_text_format.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// Whole numbers lose their decimals: 20.0 gives "20" and 2.5 gives "2.5". The test comes before
// rounding, so 1.96 gives "2.0", not "2".
QString compact(double v)
{
    if (v == std::trunc(v))
        return QString::number(qint64(v));
    return QString::number(v, 'f', 1);
}

// Keeps the decimal on whole numbers too, so a pH range reads "4.5 - 5.0".
QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
QString yesNo(bool b) { return b ? QStringLiteral("是") : QStringLiteral("否"); }
QString item(const QString& label, const QString& value) { return QStringLiteral("  · ") + label + QStringLiteral("：") + value; }

// An absent or empty note yields an empty string, so callers can append the result unconditionally
// without leaving a bare "//".
QString notePart(const std::optional<QString>& note)
{
    return note && !note->isEmpty() ? QStringLiteral("  // ") + *note : QString();
}

// Trims all trailing whitespace, which lets formatters end each block with a blank line without
// checking whether it is the last: {"a", ""} becomes "a\n\n" and then "a". Leading indentation
// stays, and text of whitespace alone becomes empty.
QString finish(QStringList lines)
{
    QString text;
    for (const QString& l : lines)
        text += l + QLatin1Char('\n');
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

// An unknown type is labelled as custom instead of being dropped, so its value and note are still
// shown.
QString triggerLabel(const QString& type)
{
    if (type == QLatin1String("pot_full_ratio"))
        return QStringLiteral("占盆比例");
    if (type == QLatin1String("root_bound"))
        return QStringLiteral("根系满盆");
    if (type == QLatin1String("time_since_last"))
        return QStringLiteral("到周期");
    return QStringLiteral("自定义");
}

QString joined(const QStringList& l) { return l.join(QStringLiteral("、")); }

} // namespace

QString growthStageLabel(GrowthStage s)
{
    // Indexed by the enum's integer value: the labels must keep the order of GrowthStage and cover
    // each of its values, or the lookup reads the wrong entry or runs past the array.
    static const char* const labels[] = {"育苗期", "幼树期", "初果期", "盛果期", "衰老期"};
    return QString::fromUtf8(labels[int(s)]);
}

QString formatSoilRecipe(const SoilRecipe& r)
{
    QStringList lines;
    if (r.components.isEmpty()) {
        lines << QStringLiteral("【配料】（暂无）");
    } else {
        lines << QStringLiteral("【配料】");
        // The ratio is a fraction, so 0.3 prints as 30%. Each share is rounded by itself, so the
        // printed shares need not add up to 100: three thirds show as 33% each.
        for (const SoilComponent& c : r.components)
            lines << QStringLiteral("  · ") + c.name + QStringLiteral("：") + QString::number(std::lround(c.ratio * 100)) + QLatin1Char('%')
                         + (c.isAcidifier ? QStringLiteral("（酸化剂）") : QString()) + notePart(c.notes);
    }
    lines << QString() << QStringLiteral("【参数】");
    // One known bound is enough to print the range, with "?" for the other: a minimum of 4.5 alone
    // gives "4.5 - ?".
    if (r.phMin || r.phMax)
        lines << item(QStringLiteral("适宜 pH"), (r.phMin ? oneDecimal(*r.phMin) : QStringLiteral("?")) + QStringLiteral(" - ")
                                                     + (r.phMax ? oneDecimal(*r.phMax) : QStringLiteral("?")));
    else
        lines << item(QStringLiteral("适宜 pH"), QStringLiteral("（未指定）"));
    // Unlike pH, a missing level drops the line. Levels up to 2 are marked as water-retaining and
    // from 4 as strongly draining; 3 gets no remark.
    if (r.drainageLevel) {
        const qint64 d = *r.drainageLevel;
        lines << item(QStringLiteral("排水等级"), QString::number(d) + QStringLiteral(" / 5")
                                                      + (d <= 2 ? QStringLiteral("（保水）") : d >= 4 ? QStringLiteral("（强排水）") : QString()));
    }
    lines << item(QStringLiteral("有机友好"), yesNo(r.organicFriendly));
    return finish(lines);
}

QString formatFeedingRecipe(const FeedingRecipe& r)
{
    QStringList lines;
    if (r.phases.isEmpty())
        lines << QStringLiteral("【施肥阶段】（暂无）");
    for (const FeedingPhase& p : r.phases) {
        lines << QStringLiteral("【") + (p.name.isEmpty() ? QStringLiteral("阶段") : p.name) + QStringLiteral("】");
        QStringList npk;
        // Three numbers are printed whatever the list holds: {20, 10} gives "20-10-0", and entries
        // after the third are ignored.
        for (int i = 0; i < 3; ++i)
            npk << QString::number(i < p.npk.size() ? p.npk.at(i) : 0);
        lines << item(QStringLiteral("配比 N-P-K"), npk.join(QLatin1Char('-')));
        if (p.freqDays)
            lines << item(QStringLiteral("频率"), QStringLiteral("每 ") + QString::number(*p.freqDays) + QStringLiteral(" 天"));
        if (p.doseG)
            lines << item(QStringLiteral("单次剂量"), compact(*p.doseG) + QStringLiteral(" g"));
        if (p.ecMs)
            lines << item(QStringLiteral("目标 EC"), oneDecimal(*p.ecMs) + QStringLiteral(" mS/cm"));
        if (p.notes && !p.notes->isEmpty())
            lines << item(QStringLiteral("备注"), *p.notes);
        // This blank line separates a phase from the next one and the last phase from the overall
        // section, which therefore adds none of its own.
        lines << QString();
    }
    lines << QStringLiteral("【整体】") << item(QStringLiteral("叶面喷施"), yesNo(r.foliarSpray)) << item(QStringLiteral("有机友好"), yesNo(r.organicFriendly));
    if (r.totalCycleDays)
        lines << item(QStringLiteral("周期"), QString::number(*r.totalCycleDays) + QStringLiteral(" 天"));
    return finish(lines);
}

QString formatPruningRecipe(const PruningRecipe& r)
{
    QStringList lines;
    if (r.seasons.isEmpty())
        lines << QStringLiteral("【修剪季节】（暂无）");
    for (const PruningSeason& s : r.seasons) {
        lines << QStringLiteral("【") + (s.name.isEmpty() ? QStringLiteral("季节") : s.name) + QStringLiteral("】");
        if (!s.months.isEmpty()) {
            QStringList months;
            // Months appear in their stored order: {1, 2} gives "1 月、2 月".
            for (qint64 m : s.months)
                months << QString::number(m) + QStringLiteral(" 月");
            lines << item(QStringLiteral("月份"), joined(months));
        }
        if (s.intensity)
            lines << item(QStringLiteral("强度"), pruneIntensityLabel(*s.intensity));
        if (!s.goals.isEmpty())
            lines << item(QStringLiteral("目标"), joined(s.goals));
        if (!s.techniques.isEmpty())
            lines << item(QStringLiteral("技法"), joined(s.techniques));
        if (!s.tools.isEmpty())
            lines << item(QStringLiteral("工具"), joined(s.tools));
        if (s.notes && !s.notes->isEmpty())
            lines << item(QStringLiteral("备注"), *s.notes);
        lines << QString();
    }
    // The maximum intensity has a line even when unset, while the target stage below appears only
    // when there is one.
    lines << QStringLiteral("【整体】")
          << item(QStringLiteral("最高强度"), r.maxIntensity ? pruneIntensityLabel(*r.maxIntensity) : QStringLiteral("（未指定）"));
    if (r.targetStage)
        lines << item(QStringLiteral("目标生长阶段"), growthStageLabel(*r.targetStage));
    return finish(lines);
}

QString formatRepotRecipe(const RepotRecipe& r)
{
    QStringList lines;
    lines << QStringLiteral("【参数】")
          << item(QStringLiteral("换盆周期"), r.cycleMonths ? QString::number(*r.cycleMonths) + QStringLiteral(" 个月") : QStringLiteral("（未指定）"));
    // As with pH, one known diameter is enough: only a target of 30 gives "? cm → 30 cm".
    if (r.fromPotDiameterCm || r.toPotDiameterCm)
        lines << item(QStringLiteral("盆径"), (r.fromPotDiameterCm ? compact(*r.fromPotDiameterCm) : QStringLiteral("?")) + QStringLiteral(" cm → ")
                                                  + (r.toPotDiameterCm ? compact(*r.toPotDiameterCm) : QStringLiteral("?")) + QStringLiteral(" cm"));
    lines << QString();
    // Without triggers the whole section is left out, heading included, whereas the steps below
    // keep their heading and show a placeholder.
    if (!r.triggers.isEmpty()) {
        lines << QStringLiteral("【触发条件】");
        // A trigger without a value shows its label alone; one with 0.8 shows "占盆比例：0.8".
        for (const RepotTrigger& t : r.triggers)
            lines << QStringLiteral("  · ") + triggerLabel(t.type) + (t.value ? QStringLiteral("：") + compact(*t.value) : QString()) + notePart(t.notes);
        lines << QString();
    }
    lines << QStringLiteral("【步骤】");
    // Sorts a copy, as the recipe is const. Steps sharing an order number keep their stored
    // sequence.
    QList<RepotStep> steps = r.procedureSteps;
    std::stable_sort(steps.begin(), steps.end(), [](const RepotStep& a, const RepotStep& b) { return a.order < b.order; });
    if (steps.isEmpty())
        lines << QStringLiteral("  （暂无）");
    // The printed number is the stored order, not the position, so steps ordered 10 and 20 print
    // as "10." and "20.".
    for (const RepotStep& s : steps)
        lines << QStringLiteral("  ") + QString::number(s.order) + QStringLiteral(". ") + s.action + notePart(s.notes);
    return finish(lines);
}

QString formatRecipe(const AnyRecipe& r)
{
    // decay_t strips the const reference from the argument's type; without it none of the
    // is_same_v tests would match. The final else takes every remaining type, so a new alternative
    // in AnyRecipe needs its own branch before it.
    return std::visit(
        [](const auto& x) -> QString {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SoilRecipe>)
                return formatSoilRecipe(x);
            else if constexpr (std::is_same_v<T, FeedingRecipe>)
                return formatFeedingRecipe(x);
            else if constexpr (std::is_same_v<T, PruningRecipe>)
                return formatPruningRecipe(x);
            else
                return formatRepotRecipe(x);
        },
        r);
}

QString emptyTemplateFor(RecipeKind kind)
{
    QStringList lines;
    // There is no default branch: a value outside the four kinds leaves the list empty and returns
    // an empty string.
    switch (kind) {
    case RecipeKind::soil:
        // The sample keeps to what formatSoilRecipe prints: the shares add up to 100, and level 4
        // carries the strong-drainage remark.
        lines = {QStringLiteral("【配料】"), QStringLiteral("  · 泥炭土：50%（酸化剂）"), QStringLiteral("  · 珍珠岩：30%"), QStringLiteral("  · 松针土：20%"),
                 QString(), QStringLiteral("【参数】"), QStringLiteral("  · 适宜 pH：4.5 - 5.5"), QStringLiteral("  · 排水等级：4 / 5（强排水）"),
                 QStringLiteral("  · 有机友好：是")};
        break;
    case RecipeKind::feeding:
        lines = {QStringLiteral("【幼苗期】"), QStringLiteral("  · 配比 N-P-K：20-10-10"), QStringLiteral("  · 频率：每 7 天"), QStringLiteral("  · 单次剂量：2 g"),
                 QString(), QStringLiteral("【花果期】"), QStringLiteral("  · 配比 N-P-K：10-20-30"), QStringLiteral("  · 频率：每 7 天"),
                 QStringLiteral("  · 单次剂量：3 g"), QString(), QStringLiteral("【整体】"), QStringLiteral("  · 叶面喷施：否"), QStringLiteral("  · 有机友好：否"),
                 QStringLiteral("  · 周期：365 天")};
        break;
    case RecipeKind::pruning:
        // The overall maximum repeats the stronger of the two seasons' intensities, so the sample
        // agrees with itself.
        lines = {QStringLiteral("【冬剪】"), QStringLiteral("  · 月份：1 月、2 月"), QStringLiteral("  · 强度：重剪"), QStringLiteral("  · 目标：主干定形、去弱枝"),
                 QStringLiteral("  · 技法：短截、疏剪"), QString(), QStringLiteral("【夏剪】"), QStringLiteral("  · 月份：6 月、7 月"), QStringLiteral("  · 强度：小修"),
                 QStringLiteral("  · 目标：疏枝通风"), QStringLiteral("  · 技法：摘心、抹芽"), QString(), QStringLiteral("【整体】"),
                 QStringLiteral("  · 最高强度：重剪")};
        break;
    case RecipeKind::repot:
        // Shows both trigger forms, one with a label alone and one with a value, and numbers its
        // steps from 1.
        lines = {QStringLiteral("【参数】"), QStringLiteral("  · 换盆周期：24 个月"), QStringLiteral("  · 盆径：20 cm → 30 cm"), QString(),
                 QStringLiteral("【触发条件】"), QStringLiteral("  · 根系满盆"), QStringLiteral("  · 占盆比例：0.8"), QString(), QStringLiteral("【步骤】"),
                 QStringLiteral("  1. 脱盆"), QStringLiteral("  2. 修根"), QStringLiteral("  3. 换新配土"), QStringLiteral("  4. 浇透定根水")};
        break;
    }
    // join puts line breaks only between lines, so a sample ends without one, like the text from
    // finish.
    return lines.join(QLatin1Char('\n'));
}

} // namespace tallisk
