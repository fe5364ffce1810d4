/*
 * Checks the texts, star counts and threshold reading of plant_texts, and beside them the cultivar
 * search and input, the grafting record, the map tile addresses and the masking of a key in
 * messages. Most tests call a function with fixed values and compare the whole result, so a
 * changed space or sign fails them. Tests that expect Chinese text hold the object from
 * chineseUntilDone until they end.
 */
#include "plugins/orchard/plant_care/types/care_log_entity.h"
#include "plugins/orchard/plant_library/presentation/cultivar_picker_sheet.h"
#include "plugins/orchard/plant_library/presentation/map_web_service.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/types/species_entity.h"
#include "app/components/test_shown_texts.h"

#include <gtest/gtest.h>

using namespace tallisk;
namespace pt = tallisk::plant_texts;

namespace {

// The text needs its trailing "Z"; without an offset Qt reads an ISO date as local time, and the
// result would depend on the machine.
QDateTime utc(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate); }

CareLogEntity careLog(Json metrics, std::optional<QString> notes = std::nullopt)
{
    CareLogEntity log;
    log.metrics = std::move(metrics);
    log.notes = std::move(notes);
    // A fixed time, which the row functions under test do not read.
    log.performedAt = utc("2026-03-07T04:00:00Z");
    return log;
}

} // namespace

// Runs stageText on both sides of the one-year line and once with a stage set by hand. The current
// time is passed in, so the ages do not drift with the clock.
TEST(PlantDetailTexts, StageAndAgeText)
{
    // The texts are read in the interface's default language, Chinese.
    const auto chinese = test::chineseUntilDone();
    const QDateTime now = utc("2026-06-01T00:00:00Z");
    struct Case {
        // Days may have a fraction, so that a case can sit just past a multiple of 365.25.
        double ageDays;
        std::optional<GrowthStage> override_;
        const char* expected;
    } cases[] = {
        {146, std::nullopt, "育苗期 · 约 5 个月"}, // 0.4 years
        {366, std::nullopt, "幼树期 · 约 1.0 年"}, // just over 1 year
        {3 * 365.25 + 1, std::nullopt, "初果期 · 约 3.0 年"},
        {10, GrowthStage::peak, "盛果期（手动）"},
    };
    for (const Case& c : cases) {
        TreeEntity t;
        // The age becomes a planting date by going back ageDays * 86400 seconds from now. 146 days
        // is about 0.4 years or 4.8 months, hence "5" in the first case.
        t.plantDate = now.addSecs(-qint64(c.ageDays * 86400));
        t.growthStageOverride = c.override_;
        EXPECT_EQ(pt::stageText(t, now), QString::fromUtf8(c.expected)) << c.expected;
    }
}

TEST(PlantDetailTexts, LocationYearsAndRanges)
{
    // Held in a named variable so that it lives to the end of the test; a temporary would be gone
    // before the first check.
    const auto chinese = test::chineseUntilDone();
    EXPECT_EQ(pt::locationLabel(QStringLiteral("上海"), 31.2304, 121.4737), QStringLiteral("上海 (31.23°N, 121.47°E)"));
    EXPECT_EQ(pt::locationLabel(std::nullopt, 31.2304, 121.4737), QStringLiteral("31.23°N, 121.47°E"));
    // Without coordinates the name stands alone, with no empty brackets after it.
    EXPECT_EQ(pt::locationLabel(QStringLiteral("阳台"), std::nullopt, std::nullopt), QStringLiteral("阳台"));
    EXPECT_EQ(pt::locationLabel(std::nullopt, std::nullopt, std::nullopt), QStringLiteral("—"));
    EXPECT_EQ(pt::locationLabel(std::nullopt, 31.2, std::nullopt), QString()) << "a latitude without longitude and no name";
    EXPECT_EQ(pt::locationLabel(QString(), -33.865, -151.2094), QStringLiteral("-33.87°N, -151.21°E"));

    EXPECT_EQ(pt::years(2.0) + QStringLiteral(" 苗"), QStringLiteral("2 年 苗"));
    EXPECT_EQ(pt::years(1.5), QStringLiteral("1.5 年"));
    EXPECT_EQ(pt::dateOrDash(std::nullopt), QStringLiteral("—"));

    EXPECT_EQ(pt::sunlightRange(std::nullopt, std::nullopt), QStringLiteral("—"));
    // A range with one bound missing reads like one with equal bounds: a single number.
    EXPECT_EQ(pt::sunlightRange(std::nullopt, 8), QStringLiteral("8 h/天"));
    EXPECT_EQ(pt::sunlightRange(6, 6), QStringLiteral("6 h/天"));
    EXPECT_EQ(pt::sunlightRange(4.5, 8), QStringLiteral("4.5-8 h/天"));
    EXPECT_EQ(pt::sunlightRange(9, 3), QStringLiteral("9-3 h/天")) << "no reordering";

    // Whole thresholds lose their decimals while 0.5 keeps one, as compactNumber writes them.
    EXPECT_EQ(pt::stageThresholds(QList<double>{0.5, 2, 4, 15}), QStringLiteral("0.5y · 2y · 4y · 15y"));
    EXPECT_EQ(pt::stageThresholds(QList<double>{}), QStringLiteral("—"));
}

// The value is doubled, rounded and held within 0 to 10: 3.3 becomes 7 half stars, 0.2 becomes 0,
// 5.4 becomes 11 and is cut to 10, -2 is raised to 0, and 2.25 becomes 4.5 and then 5.
TEST(PlantDetailTexts, StarCounts)
{
    EXPECT_EQ(pt::starCounts(3.3), (pt::StarCounts{3, 1, 1}));
    EXPECT_EQ(pt::starCounts(0.2), (pt::StarCounts{0, 0, 5}));
    EXPECT_EQ(pt::starCounts(5.4), (pt::StarCounts{5, 0, 0}));
    EXPECT_EQ(pt::starCounts(-2), (pt::StarCounts{0, 0, 5}));
    EXPECT_EQ(pt::starCounts(2.25), (pt::StarCounts{2, 1, 2})) << "halves round away from zero";
}

TEST(PlantDetailTexts, CultivarSubtitles)
{
    const auto chinese = test::chineseUntilDone();
    CultivarEntity c;
    EXPECT_EQ(pt::cultivarSubtitle(c), QString());
    c.chillHoursMin = 300;
    EXPECT_EQ(pt::cultivarSubtitle(c), QString()) << "no maximum, no chill part";
    c.chillHoursMax = 500;
    c.originRegion = QStringLiteral("美国");
    // The month in the middle does not appear in the expected text, which joins the first and
    // last.
    c.ripeningMonth = {7, 8, 9};
    EXPECT_EQ(pt::cultivarSubtitle(c), QStringLiteral("美国 · 需冷量 300-500h · 7-9月成熟"));
    // Starts from a fresh entity so that the region and chill hours above do not leak into the
    // one-month case.
    c = CultivarEntity{};
    c.ripeningMonth = {7};
    EXPECT_EQ(pt::cultivarSubtitle(c), QStringLiteral("7月成熟"));
}

TEST(PlantDetailTexts, CareHistoryRows)
{
    const auto chinese = test::chineseUntilDone();
    using T = pt::TimelineTexts;
    // The diameter is a whole number in the JSON but is read as a double; compactNumber still
    // writes it as 20, without a decimal.
    EXPECT_EQ(pt::repotRow(careLog(Json{{"soil_mix", {{"organic", 0.5}, {"perlite", 0.2}, {"soil", 0.3}}}, {"pot_diameter_cm", 20}})),
              (T{QStringLiteral("有机 50%  珍珠岩 20%  园土 30%"), QStringLiteral("盆径 20 cm"), std::nullopt, std::nullopt}));
    // Parts missing from the mix count as 0 percent, and the row still shows the mix rather than
    // the plain word.
    EXPECT_EQ(pt::repotRow(careLog(Json{{"soil_mix", {{"organic", 0.6}}}})).main, QStringLiteral("有机 60%  珍珠岩 0%  园土 0%"));
    EXPECT_EQ(pt::repotRow(careLog(Json::object())).main, QStringLiteral("换盆"));
    // A value of the wrong type still gives a row.
    EXPECT_EQ(pt::repotRow(careLog(Json{{"soil_mix", {{"organic", "lots"}}}})).main, QStringLiteral("有机 0%  珍珠岩 0%  园土 0%"));

    // A known intensity gives the main text, the chip and its colour, while the notes go to the
    // second line.
    EXPECT_EQ(pt::pruneRow(careLog(Json{{"intensity", "heavy"}}, QStringLiteral("去徒长枝"))),
              (T{QStringLiteral("重剪"), QStringLiteral("去徒长枝"), QStringLiteral("✂️ 重剪"), QStringLiteral("#F59E0B")}));
    EXPECT_EQ(pt::pruneRow(careLog(Json{{"intensity", "Heavy"}})).chip, std::nullopt) << "letter case counts";
    EXPECT_EQ(pt::pruneRow(careLog(Json::object())).main, QStringLiteral("修剪"));
    // An intensity that is a number is not looked up, so there is no chip. The notes then fill the
    // main line as well as the second.
    EXPECT_EQ(pt::pruneRow(careLog(Json{{"intensity", 3}}, QStringLiteral("疏枝"))), (T{QStringLiteral("疏枝"), QStringLiteral("疏枝"), std::nullopt, std::nullopt}));
}

// A short stored list is padded so that the stages still rise, and typed values are taken
// whole or not at all.
TEST(PlantDetailTexts, ThresholdsStayWholeAndRising)
{
    // The four ways to fill the list: no stored values, defaults above the last value, steps of
    // one when no default is higher, and a cut after the fourth value.
    EXPECT_EQ(pt::startThresholds(std::nullopt), (QList<double>{0.5, 2, 4, 15}));
    EXPECT_EQ(pt::startThresholds(QList<double>{1.0, 3.0}), (QList<double>{1, 3, 4, 15}));
    EXPECT_EQ(pt::startThresholds(QList<double>{20}), (QList<double>{20, 21, 22, 23}));
    EXPECT_EQ(pt::startThresholds(QList<double>{0.5, 2, 4, 15, 30}), (QList<double>{0.5, 2, 4, 15}));
    // A whole number gains ".0", and 0.1 comes back as typed rather than as its longer binary
    // value.
    EXPECT_EQ(pt::decimalWithPoint(2), QStringLiteral("2.0"));
    EXPECT_EQ(pt::decimalWithPoint(0.1), QStringLiteral("0.1"));

    struct Case {
        QStringList texts;
        pt::ThresholdInput expected;
    } cases[] = {
        {{"0.5", "2", "4", "15"}, pt::ThresholdInput::ok},
        {{"", " ", "", ""}, pt::ThresholdInput::empty},
        {{"0.5", "", "4", "15"}, pt::ThresholdInput::incomplete},
        {{"0.5", "two", "4", "15"}, pt::ThresholdInput::incomplete},
        {{"0.5", "nan", "4", "15"}, pt::ThresholdInput::incomplete},
        {{"1", "3", "0.5", "2"}, pt::ThresholdInput::notRising},
        {{"1", "1", "2", "3"}, pt::ThresholdInput::notRising},
    };
    for (const Case& c : cases) {
        QList<double> out;
        EXPECT_EQ(pt::readThresholds(c.texts, &out), c.expected) << c.texts.join(QLatin1Char('|')).toStdString();
        // The numbers are compared just for the ok case, the one result that fills out. Another ok
        // row with different numbers would need its own expected list.
        if (c.expected == pt::ThresholdInput::ok)
            EXPECT_EQ(out, (QList<double>{0.5, 2, 4, 15}));
    }
}

TEST(PlantDetailTexts, CultivarSearchAndNewEntries)
{
    // The two entries differ in which fields are filled, so a query can match through the English
    // name, the canonical name or an alias, and a hit shows which field was searched.
    CultivarEntity oneal;
    oneal.displayNameZh = QStringLiteral("奥尼尔");
    oneal.canonicalName = QStringLiteral("oneal");
    oneal.displayNameEn = QStringLiteral("O'Neal");
    CultivarEntity star;
    star.displayNameZh = QStringLiteral("薄雾");
    star.canonicalName = QStringLiteral("misty");
    star.aliases = {QStringLiteral("Misty Blue")};
    const QList<CultivarEntity> all{oneal, star};
    // Reduces the result to Chinese names, so that one comparison covers both which entries
    // matched and their order.
    auto names = [&](const QString& q) {
        QStringList out;
        for (const CultivarEntity& c : CultivarPickerSheet::filtered(all, q))
            out << c.displayNameZh;
        return out;
    };
    // A query of spaces filters nothing out.
    EXPECT_EQ(names(QStringLiteral("   ")), (QStringList{QStringLiteral("奥尼尔"), QStringLiteral("薄雾")}));
    EXPECT_EQ(names(QStringLiteral("o'NEAL")), QStringList{QStringLiteral("奥尼尔")});
    EXPECT_EQ(names(QStringLiteral("oneal ")), QStringList{QStringLiteral("奥尼尔")}) << "the canonical name";
    EXPECT_EQ(names(QStringLiteral("O Neal")), QStringList{}) << "nothing beyond lower-casing is normalised";
    EXPECT_EQ(names(QStringLiteral("blue")), QStringList{QStringLiteral("薄雾")}) << "found through an alias";

    const auto both = newCultivarInput(QStringLiteral("  奥尼尔 "), QStringLiteral(" O'Neal  "), QStringLiteral("  "));
    ASSERT_TRUE(both);
    // The canonical name comes from the trimmed English name in lower case. Notes of spaces alone
    // become none.
    EXPECT_EQ(both->canonicalName, QStringLiteral("o'neal"));
    EXPECT_EQ(both->displayNameZh, QStringLiteral("奥尼尔"));
    EXPECT_EQ(both->displayNameEn, QStringLiteral("O'Neal"));
    EXPECT_FALSE(both->notes);
    const auto zhOnly = newCultivarInput(QStringLiteral(" 红颜 "), QStringLiteral("  "), QStringLiteral(" 早熟 "));
    ASSERT_TRUE(zhOnly);
    // Without an English name the Chinese one serves as the canonical name.
    EXPECT_EQ(zhOnly->canonicalName, QStringLiteral("红颜"));
    EXPECT_FALSE(zhOnly->displayNameEn);
    EXPECT_EQ(zhOnly->notes, QStringLiteral("早熟"));
    // An English name alone is not enough: a blank Chinese name gives no input at all.
    EXPECT_FALSE(newCultivarInput(QStringLiteral("  "), QStringLiteral("x"), {}));
}

// An older free-text record survives a structured save.
TEST(PlantDetailTexts, GraftingNotesSurviveAnEdit)
{
    TreeEntity t;
    t.graftingInfo = QStringLiteral("2019 年春在苗圃嫁接，砧木不详");
    // Plain text in the column still reads as a record, of unknown kind, and that text is then
    // found in legacy.
    std::optional<GraftingInfo> g = t.graftingInfoStructured();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kind, GraftingKind::unknown);
    g->kind = GraftingKind::grafted;
    g->rootstock = QStringLiteral("八棱海棠");
    // Written back to the same column and read again, so the test covers the full round trip and
    // not just the object in memory.
    t.graftingInfo = g->encodeToColumn();
    const std::optional<GraftingInfo> back = t.graftingInfoStructured();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, GraftingKind::grafted);
    EXPECT_EQ(back->rootstock, QStringLiteral("八棱海棠"));
    EXPECT_EQ(back->legacy, QStringLiteral("2019 年春在苗圃嫁接，砧木不详"));
    // A record with nothing in it is stored as no value, not as an empty record.
    EXPECT_EQ(GraftingInfo{}.encodeToColumn(), std::nullopt);
}

TEST(PlantDetailTexts, TileUrlsAndRedaction)
{
    // The base may end with a slash or not, and exactly one stands before the path. The {s} mark
    // is replaced by a number, and a base without the mark is used as it is.
    EXPECT_EQ(mapTileUrl(QStringLiteral("https://t{s}.maps.test/"), 5, 2, 4), QStringLiteral("https://t4.maps.test/appmaptile?lang=zh_cn&size=1&style=7&x=5&y=2&z=4"));
    EXPECT_EQ(mapTileUrl(QStringLiteral("http://127.0.0.1:9"), 0, 0, 3), QStringLiteral("http://127.0.0.1:9/appmaptile?lang=zh_cn&size=1&style=7&x=0&y=0&z=3"));
    const QString key = QStringLiteral("QJ4TN-8PLXE-3VDRA-Y7MCK-29FBU-LT3NQ");
    EXPECT_EQ(MapWebService::redacted(QStringLiteral("GET /x?key=") + key + QStringLiteral(" failed"), key), QStringLiteral("GET /x?key=*** failed"));
    // A key with special characters appears percent-encoded in a URL, so "a+b" must also be found
    // as "a%2Bb".
    EXPECT_EQ(MapWebService::redacted(QStringLiteral("key=a%2Bb"), QStringLiteral("a+b")), QStringLiteral("key=***"));
}
