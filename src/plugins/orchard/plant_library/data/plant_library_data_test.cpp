/*
 * Runs the plant library's record readers, text formatting and repositories against a test
 * backend, with one or more simulated devices that each hold their own local database. The plain
 * tests turn JSON rows into records and compare the exact values, labels and texts that come out.
 * The fixture tests start tasks through run(), read the local rows back, then look at the backend
 * through the service client to see what arrived there. Repository pushes go on after a write has
 * returned, so a test calls settlePushes() or drains the outbox before it looks at the backend for
 * them. Skipped rows are counted in a journal opened once for the suite, so those tests compare a
 * count taken before with one taken after.
 */
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/plant_library/data/species_profile_repository.h"
#include "plugins/orchard/plant_library/data/recipe_text_format.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/plant_library/types/tree_display.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/dictionary_sync_service.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/journal_events.h"
#include "tests/support/sync_devices.h"
#include "utils/i18n/i18n.h"
#include "utils/network_error.h"

#include <gtest/gtest.h>
#include <memory>

using namespace tallisk;
using tallisk::test::runTask;

namespace plant_library_data_test {

// The wait that run() gives to each task, so it covers a whole repository call with its network
// work, not a single request.
constexpr int kWait = 20000;

// Drives a coroutine task to its end from plain test code and hands back its result. An exception
// thrown inside the task comes out here as well; the checks that expect AuthoredRowConflict depend
// on that.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// A fixed noon in UTC in place of the real clock, so that tree ages and date texts come out the
// same on whatever day and in whatever time zone the tests run.
const QDateTime kNow = QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC);

// A tree row with nothing beyond its ids and dates, so whatever else the record holds after
// reading is a default. All three dates are the same moment: 10 days ago gives
// 2026-06-21T12:00:00.000Z, which makes the tree exactly 10 days old at kNow.
Json treeRow(const QString& id, const QString& user, qint64 plantedDaysAgo)
{
    const std::string t = kNow.addDays(-plantedDaysAgo).toString(Qt::ISODateWithMs).toStdString();
    return Json{{"id", id.toStdString()}, {"user_id", user.toStdString()}, {"plant_date", t}, {"created_at", t}, {"updated_at", t}};
}

// Reads one minimal row and then bends it step by step: defaults, a round trip, refused values,
// age limits, the override's stored spelling and the forms of the grafting column.
TEST(TreeRecord, DefaultsStagesAndGrafting)
{
    const TreeEntity t = TreeEntity::fromJson(treeRow(QStringLiteral("t1"), QStringLiteral("u1"), 0));
    EXPECT_EQ(t.nodeCount, 1);
    EXPECT_EQ(t.branchAngle, 45);
    EXPECT_EQ(t.wateringIntervalHours, 48);
    EXPECT_EQ(t.lightRequirementLux, 30000);
    EXPECT_EQ(t.plantingMode, PlantingMode::pot);
    // One check for three optional fields: it fails as soon as one of them is set.
    EXPECT_FALSE(t.growthStageOverride || t.soilMixRatio || t.speciesId);
    EXPECT_EQ(t.customProfileOverrides.toJson(), Json::object());
    // Writing and reading must be inverse to each other; the cases below build on this, since they
    // start from the written form of t.
    EXPECT_EQ(TreeEntity::fromJson(t.toJson()), t);
    Json withFraction = t.toJson();
    // A fraction is cut off, not rounded: 48.9 hours reads as 48, where rounding would give 49.
    withFraction["watering_interval_hours"] = 48.9;
    // An empty metadata object reads as a default PotMetadata and does not make the row fail.
    withFraction["pot_metadata"] = Json::object();
    const TreeEntity f = TreeEntity::fromJson(withFraction);
    EXPECT_EQ(f.wateringIntervalHours, 48);
    EXPECT_EQ(f.potMetadata, PotMetadata{});
    // One column at a time is spoiled in a fresh copy, so each failure belongs to that column
    // alone. The date gets a number; the other two get "first_fruit", which is no planting mode,
    // and which the override column refuses although growthStageDbValue gives that very spelling.
    for (const char* bad : {"growth_stage_override", "planting_mode", "plant_date"}) {
        Json row = t.toJson();
        row[bad] = bad == std::string("plant_date") ? Json(5) : Json("first_fruit");
        EXPECT_THROW(TreeEntity::fromJson(row), std::exception) << bad;
    }

    struct AgeCase {
        qint64 days;
        GrowthStage stage;
    };
    // The days sit on both sides of the limits, with a year of 365.25 days. 182 days is 0.498
    // years and 183 is 0.501, so the nursery stage ends at half a year; 730 and 731 lie around 2
    // years, 5478 and 5479 around 15. 1461 days is exactly 4 years and already counts as peak.
    for (const AgeCase& c : {AgeCase{182, GrowthStage::nursery}, {183, GrowthStage::juvenile}, {730, GrowthStage::juvenile},
                             {731, GrowthStage::firstFruit}, {1461, GrowthStage::peak}, {5478, GrowthStage::peak}, {5479, GrowthStage::decline}}) {
        const TreeEntity aged = TreeEntity::fromJson(treeRow(QStringLiteral("t"), QStringLiteral("u"), c.days));
        EXPECT_EQ(aged.resolvedGrowthStage(kNow), c.stage) << c.days;
    }
    // For a bought tree the age is the nursery age plus the time since purchase: 1.5 + 200 /
    // 365.25 = 2.0476. The planting date, 5000 days back, must not count; with it the age would be
    // above 15 years. The tolerance is tight enough to tell a 365.25-day year from a 365-day one,
    // which would give 2.0479.
    TreeEntity bought = t;
    bought.nurseryAgeYears = 1.5;
    bought.purchaseDate = kNow.addDays(-200);
    bought.plantDate = kNow.addDays(-5000);
    EXPECT_NEAR(bought.effectiveAgeYears(kNow), 2.0476, 1e-4);
    bought.growthStageOverride = GrowthStage::decline;
    EXPECT_EQ(bought.toJson()["growth_stage_override"], "decline");

    EXPECT_EQ(growthStageDbValue(GrowthStage::firstFruit), "first_fruit");
    // The database reader takes the underscore spelling only, so the camel-case name gives no
    // stage. "mature" is still accepted and lands on peak, which means that reading and writing
    // such a value changes its text.
    EXPECT_FALSE(growthStageTryFromDbValue(QStringLiteral("firstFruit")));
    EXPECT_EQ(growthStageTryFromDbValue(QStringLiteral("mature")), GrowthStage::peak);

    // One stored column text with what it must turn into: the label shown to the user and the text
    // written back. No label means that decoding yields no grafting record at all.
    struct GraftCase {
        std::optional<QString> column;
        std::optional<QString> label;
        std::optional<QString> encoded;
    };
    const QString sentence = QStringLiteral("嫁接在本地砧木上");
    // An absent or empty column is no record. A blank rootstock is dropped from the text written
    // back, and rootstock and scion join as "a/b" in the label. Text that is not JSON becomes an
    // unknown kind with the text kept under "legacy", while a column of spaces keeps its label but
    // writes no legacy text.
    for (const GraftCase& c : {GraftCase{std::nullopt, std::nullopt, std::nullopt},
                               {QString(), std::nullopt, std::nullopt},
                               {QStringLiteral(R"({"kind":"grafted","rootstock":"  "})"), QStringLiteral("Grafted"), QStringLiteral(R"({"kind":"grafted"})")},
                               {QStringLiteral(R"({"kind":"grafted","rootstock":"a","scion":"b"})"), QStringLiteral("Grafted · a/b"),
                                QStringLiteral(R"({"kind":"grafted","rootstock":"a","scion":"b"})")},
                               // An older free-text record is kept when it is written back.
                               {sentence, sentence, QStringLiteral(R"({"kind":"unknown","legacy":"嫁接在本地砧木上"})")},
                               {QStringLiteral("{not json"), QStringLiteral("{not json"), QStringLiteral(R"({"kind":"unknown","legacy":"{not json"})")},
                               {QStringLiteral("  "), QStringLiteral("  "), QStringLiteral(R"({"kind":"unknown"})")}}) {
        const std::optional<GraftingInfo> g = GraftingInfo::decodeFromColumn(c.column);
        // This has to stop the test on a mismatch, because the checks below dereference the
        // expected label whenever a record was decoded.
        ASSERT_EQ(g.has_value(), c.label.has_value()) << c.column.value_or(QStringLiteral("<none>")).toStdString();
        if (g) {
            EXPECT_EQ(g->displayLabel(), *c.label);
            EXPECT_EQ(g->encodeToColumn(), c.encoded);
        }
    }
}

// The order in which a tree's title, species name, emoji and image are chosen when the cultivar or
// the species is missing.
TEST(TreeRecord, Display)
{
    TreeEntity tree = TreeEntity::fromJson(treeRow(QStringLiteral("t1"), QStringLiteral("u1"), 0));
    SpeciesEntity passion;
    passion.displayNameZh = QStringLiteral("百香果");
    passion.emoji = QStringLiteral("🍈");
    passion.imagePath = QStringLiteral("passion.png");
    CultivarEntity qinmi;
    qinmi.imagePath = QStringLiteral("qinmi.png");
    struct Case {
        std::optional<QString> cultivarName;
        bool withSpecies;
        bool withCultivar;
        TreeDisplay shown;
    };
    // A blank cultivar name counts as none, so the species name becomes the title; " 钦蜜九号 " is
    // trimmed. A cultivar's image goes before the species' image, and each gets its own folder in
    // front, as in "cultivars/qinmi.png". With neither a name nor a species there is a dash, a
    // leaf and no image.
    for (const Case& c : {Case{QStringLiteral("  "), true, false, {QStringLiteral("百香果"), QStringLiteral("百香果"), QStringLiteral("🍈"), QStringLiteral("species/passion.png")}},
                          Case{QStringLiteral(" 钦蜜九号 "), true, true, {QStringLiteral("钦蜜九号"), QStringLiteral("百香果"), QStringLiteral("🍈"), QStringLiteral("cultivars/qinmi.png")}},
                          Case{QStringLiteral("百香果"), true, false, {QStringLiteral("百香果"), QStringLiteral("百香果"), QStringLiteral("🍈"), QStringLiteral("species/passion.png")}},
                          Case{std::nullopt, false, false, {QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("🌿"), std::nullopt}}}) {
        // The same tree serves all cases, so the name is overwritten each time, with nullopt too;
        // otherwise the last case would still show the name before it.
        tree.cultivarName = c.cultivarName;
        EXPECT_EQ(resolveTreeDisplay(tree, c.withSpecies ? std::optional(passion) : std::nullopt, c.withCultivar ? std::optional(qinmi) : std::nullopt), c.shown);
    }
}

// A dictionary name reads in the interface language: English when the entry has an English name.
TEST(TreeRecord, DisplayNamesFollowTheInterfaceLanguage)
{
    TreeEntity tree = TreeEntity::fromJson(treeRow(QStringLiteral("t1"), QStringLiteral("u1"), 0));
    // Without a cultivar name the title falls back to the species name, so both fields must follow
    // the language.
    tree.cultivarName.reset();
    SpeciesEntity apple;
    apple.displayNameZh = QStringLiteral("苹果");
    apple.displayNameEn = QStringLiteral("Apple");
    SpeciesEntity blankEnglish = apple;
    // Blank, not absent: a name made only of spaces must count as missing, or an English user
    // would see an empty title.
    blankEnglish.displayNameEn = QStringLiteral("  ");
    const QString before = I18n::locale();
    // The locale is shared by the whole process, so it is put back however the test ends. A
    // shared_ptr built from a null pointer and a deleter still calls that deleter when it goes out
    // of scope. The deleter reads "before" by reference, so that variable has to be declared first
    // and thus outlive it.
    const std::shared_ptr<void> restore(nullptr, [&](void*) { I18n::setLocale(before); });
    struct Case {
        const char* locale;
        SpeciesEntity species;
        QString shown;
    };
    for (const Case& c : {Case{I18n::english, apple, QStringLiteral("Apple")}, Case{I18n::chinese, apple, QStringLiteral("苹果")},
                          Case{I18n::english, blankEnglish, QStringLiteral("苹果")}}) {
        I18n::setLocale(QString::fromLatin1(c.locale));
        const TreeDisplay d = resolveTreeDisplay(tree, c.species, std::nullopt);
        EXPECT_EQ(d.speciesName, c.shown) << c.locale;
        EXPECT_EQ(d.title, c.shown) << c.locale;
    }
}

// How recipe rows are read when a value is null, fractional, of another type or stored under its
// camel-case key, and which rows are refused outright.
TEST(RecipeRecords, RowReadingRules)
{
    const Json base{{"id", "r1"}, {"title", "t"}, {"created_at", "2026-07-01T00:00:00Z"}, {"updated_at", "2026-07-01T00:00:00Z"}};
    // Lays the extra keys over a copy of the base row, so the cases do not affect each other and
    // each row differs from a readable one only by what the case names.
    auto with = [&](Json extra) {
        Json r = base;
        for (auto& [k, v] : extra.items())
            r[k] = v;
        return r;
    };
    // The underscore key wins whenever it has a value, even false; the camel-case key is used only
    // where the first is null, as for the emoji. Numbers in the species list become text, so 12
    // reads as "12", and version 2.9 is cut to 2.
    const SoilRecipe soil = SoilRecipe::fromSupabaseRow(with({{"applicable_species_ids", {12, "a"}}, {"cover_emoji", nullptr}, {"coverEmoji", "🌿"},
                                                              {"is_published", false}, {"isPublished", true}, {"version", 2.9}}));
    EXPECT_EQ(soil.meta.applicableSpeciesIds, (QStringList{QStringLiteral("12"), QStringLiteral("a")}));
    EXPECT_EQ(soil.meta.coverEmoji, QStringLiteral("🌿"));
    EXPECT_FALSE(soil.meta.isPublished);
    EXPECT_EQ(soil.meta.version, 2);
    // The same fallback works inside a nested phase: freq_days is null, so freqDays supplies the
    // 7. A dose given as text does not make the row fail.
    EXPECT_EQ(FeedingRecipe::fromSupabaseRow(with({{"phases", {{{"freq_days", nullptr}, {"freqDays", 7}, {"dose_g", "5"}}}}})).phases[0].freqDays, 7);
    // Here an unknown stage text is dropped without an error, unlike the tree's override, which
    // throws. Pruning recipes store the stage in camel case, so "first_fruit" gives none and
    // "firstFruit" is read. Month 4.6 is cut to 4.
    const PruningRecipe pruning = PruningRecipe::fromSupabaseRow(with({{"target_stage", "first_fruit"}, {"seasons", {{{"months", {3, 4.6}}, {"goals", {"a", 2}}}}}}));
    EXPECT_FALSE(pruning.targetStage);
    EXPECT_EQ(pruning.seasons[0].months, (QList<qint64>{3, 4}));
    EXPECT_EQ(PruningRecipe::fromSupabaseRow(with({{"target_stage", "firstFruit"}})).targetStage, GrowthStage::firstFruit);
    // Rows that must throw: a phase with 7.5 days and no dose, a component with only a name, an
    // unknown planting mode, a trigger with only a value, and a row without dates. The keys
    // present choose the reader, so that each bad part goes to a recipe kind that has such a part.
    for (const Json& bad : {with({{"phases", {{{"freq_days", 7.5}}}}}), with({{"components", {{{"name", "x"}}}}}), with({{"planting_mode", "air"}}),
                            with({{"triggers", {{{"value", 0.8}}}}}), Json{{"id", "r"}, {"title", "t"}}})
        EXPECT_THROW((void)recipeFromSupabaseRow(bad.contains("triggers") ? RecipeKind::repot : bad.contains("components") ? RecipeKind::soil : RecipeKind::feeding, bad),
                     std::exception)
            << bad.dump();
}

// Compares whole texts, so spacing, blank lines, punctuation and the wording for absent values are
// all fixed here. A change in the formatter's layout has to be matched in these strings.
TEST(RecipeTextFormat, CanonicalLayout)
{
    SoilRecipe soil;
    // The ratio is a fraction of one and prints as a percentage, 0.5 as 50%; the flag adds the
    // acidifier mark, and the note follows after two slashes.
    soil.components = {{QStringLiteral("泥炭土"), 0.5, QStringLiteral("先泡水"), true}};
    // Only the lower limit is set, so the range prints as "5.0 - ?": one decimal place even for a
    // whole number, and a question mark for the open end.
    soil.phMin = 5;
    soil.drainageLevel = 2;
    EXPECT_EQ(formatSoilRecipe(soil), QStringLiteral("【配料】\n  · 泥炭土：50%（酸化剂）  // 先泡水\n\n【参数】\n  · 适宜 pH：5.0 - ?\n  · 排水等级：2 / 5（保水）\n  · 有机友好：否"));
    FeedingRecipe feeding;
    // With no phases the section keeps its heading and says so on the same line, and only one line
    // break comes before the next section instead of a blank line.
    EXPECT_EQ(formatFeedingRecipe(feeding), QStringLiteral("【施肥阶段】（暂无）\n【整体】\n  · 叶面喷施：否\n  · 有机友好：否"));
    // The nutrient list has one entry where the text shows three, so the absent ones print as 0:
    // 20-0-0. The unnamed phase starts directly with its first value.
    feeding.phases = {FeedingPhase{QString(), {20}, 7, 2.5, 1.0, std::nullopt}};
    EXPECT_TRUE(formatFeedingRecipe(feeding).startsWith(QStringLiteral("【阶段】\n  · 配比 N-P-K：20-0-0\n  · 频率：每 7 天\n  · 单次剂量：2.5 g\n  · 目标 EC：1.0 mS/cm\n\n")));
    RepotRecipe repot;
    repot.toPotDiameterCm = 30;
    // A trigger without a value prints its name alone, with no colon; one with a value prints
    // both, as in "占盆比例：0.8".
    repot.triggers = {{QStringLiteral("custom"), std::nullopt, std::nullopt}, {QStringLiteral("pot_full_ratio"), 0.8, std::nullopt}};
    // The steps are given as 3, 1, 2 and must print as 1, 2, 3: the number stored in a step
    // decides its place, not its position in the list.
    repot.procedureSteps = {{3, QStringLiteral("c"), std::nullopt}, {1, QStringLiteral("a"), std::nullopt}, {2, QStringLiteral("b"), std::nullopt}};
    EXPECT_EQ(formatRepotRecipe(repot), QStringLiteral("【参数】\n  · 换盆周期：（未指定）\n  · 盆径：? cm → 30 cm\n\n【触发条件】\n  · 自定义\n  · 占盆比例：0.8\n\n"
                                                       "【步骤】\n  1. a\n  2. b\n  3. c"));
    // Checked for each kind, so that a template ends at its last text without a trailing line
    // break.
    for (RecipeKind k : kAllRecipeKinds)
        EXPECT_FALSE(emptyTemplateFor(k).endsWith(QLatin1Char('\n')));
}

// Every test gets a fixture of its own with one signed-in device. A test that needs another device
// or another user asks the same SyncDevices for it, while the first device's address stays in use
// here, so adding devices must not move the ones already made.
class PlantLibraryDataTest : public ::testing::Test {
protected:
    // The journal has to be open before a repository skips a row, because skippedRows() reads
    // those entries back. It is opened once, and entries of earlier tests may still be in it.
    static void SetUpTestSuite() { test::openProcessJournal(); }

    test::SyncDevices devices;
    test::SyncDevice* device = nullptr;
    QString user;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("orchard@example.test"));
        user = test::userOf(*device);
    }

    // Writes on the backend through the service client and not through a device, so no local copy
    // learns of the rows until it pulls. Being an upsert, it takes one row or an array of them.
    void serviceInsert(const QString& table, Json rows)
    {
        BackendQuery q = devices.service().from(table);
        q.upsert(std::move(rows));
        run(q.execute());
    }

    // Stores the rows first and then the version recorded for their table, so that the version is
    // not there before the rows it stands for.
    void seedDictionary(const QString& table, Json rows, qint64 version)
    {
        serviceInsert(table, std::move(rows));
        serviceInsert(QStringLiteral("orchard_dictionary_versions"), Json{{{"table_name", table.toStdString()}, {"version", version}}});
    }

    // Replaces one table's whole local copy without touching the backend. The row texts are stored
    // as they are, not parsed, so a test can plant a row that the repository cannot read.
    void setLocalDictionary(const QString& table, const QList<std::pair<QString, QString>>& rows)
    {
        std::vector<LocalRowValues> values;
        for (const auto& [id, json] : rows)
            values.push_back(LocalDictionaryRowsCompanion::insert(table, id, json).values());
        run(device->db->dictionaries().replaceDictionary(std::move(values), table));
    }

    // Counts the skips recorded for one table in the journal so far, not just those of the last
    // call; callers subtract a count taken earlier. Each match adds 1, since the comparison is a
    // bool.
    int skippedRows(const QString& table)
    {
        int n = 0;
        for (const Json& e : test::journalEvents(QStringLiteral("plant_library.row_skipped")))
            n += e.value("table", std::string()) == table.toStdString();
        return n;
    }
};

Json species(const char* id, const char* canonical, const char* zh, bool verified)
{
    return Json{{"id", id},       {"canonical_name", canonical}, {"display_name_zh", zh}, {"is_verified", verified},
                {"aliases", Json::array()}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Species come from the local copy that the dictionary pull brings down, and readiness waits
// for that pull.
TEST_F(PlantLibraryDataTest, SpeciesComeFromTheLocalDictionaryCopy)
{
    seedDictionary(kSpeciesTable, Json::array({species("s1", "passionfruit", "百香果", true), species("s2", "apple", "Apple", false),
                                               species("s3", "blueberry", "蓝莓", false)}),
                   1);
    // The repository is given a hook that counts its calls and runs the real dictionary pull. The
    // local copy starts without these species, so a full list together with a count of 1 shows
    // that listAll() waited for one pull. The sync service is declared first because the hook
    // refers to it while the repository lives.
    auto pulls = std::make_shared<int>(0);
    DictionarySyncService dictionary(device->db, device->client.get());
    SpeciesRepository repository(device->db, [&, pulls](QString) -> Task<void> {
        ++*pulls;
        co_await dictionary.pull();
    });
    const QList<SpeciesEntity> all = run(repository.listAll());
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].id, "s1") << "verified first";
    EXPECT_EQ(all[1].displayNameZh, "Apple") << "then by code units: Latin before Chinese";
    // The row has no emoji, so the record shows the default leaf.
    EXPECT_EQ(all[0].emoji, QStringLiteral("🌿"));
    EXPECT_EQ(*pulls, 1);

    // The backend alone knowing a species is not enough: there is no fallback.
    serviceInsert(kSpeciesTable, Json::array({species("s4", "grape", "葡萄", true)}));
    // These repositories get an empty hook and therefore do no pull; what they return can only be
    // what the local copy already holds.
    EXPECT_FALSE(run(SpeciesRepository(device->db, {}).getById(QStringLiteral("s4"))));
    // Drops the requests recorded during the pull above, so that the check below sees only what
    // getById() itself would send.
    device->requests.clear();
    EXPECT_EQ(run(SpeciesRepository(device->db, {}).getById(QStringLiteral("s1")))->canonicalName, "passionfruit");
    EXPECT_TRUE(device->requests.isEmpty()) << device->requests.join(QLatin1Char(',')).toStdString();

    // A corrupt row is set aside and recorded; the rest of the list stays.
    setLocalDictionary(kSpeciesTable, {{QStringLiteral("s1"), toJsonText(species("s1", "passionfruit", "百香果", true))},
                                       {QStringLiteral("bad"), QStringLiteral("{\"id\":\"bad\"}")},
                                       {QStringLiteral("worse"), QStringLiteral("not json")}});
    // "bad" is valid JSON without the needed fields and "worse" is no JSON at all; both kinds of
    // damage must be skipped and recorded, which makes two.
    const int before = skippedRows(kSpeciesTable);
    EXPECT_EQ(run(SpeciesRepository(device->db, {}).listAll()).size(), 1);
    EXPECT_EQ(skippedRows(kSpeciesTable) - before, 2);
}

// A user's cultivar is inserted on the backend and listed at once from the patched local copy.
TEST_F(PlantLibraryDataTest, CreatedCultivarsArePatchedIntoTheLocalCopy)
{
    CultivarRepository cultivars(device->client.get(), device->db, {});
    // No creator and no verified flag are passed in: the signed-in user becomes the creator, and
    // the entry starts unverified.
    const CultivarEntity created = run(cultivars.create(QStringLiteral("qinmi9"), QStringLiteral("钦蜜九号"), QStringLiteral("s1"), std::nullopt, std::nullopt));
    EXPECT_EQ(created.createdBy, user);
    EXPECT_FALSE(created.isVerified);
    // No pull runs between create() and this read, so the row is found only because create() put
    // the stored row into the local copy as well.
    const QList<CultivarEntity> listed = run(cultivars.listBySpecies(QStringLiteral("s1")));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0], created);
    EXPECT_FALSE(created.displayNameEn);
}

// Trees are written locally at once and pushed to the backend; the list survives a bad row.
TEST_F(PlantLibraryDataTest, TreesSaveLocallyAndPush)
{
    // The device owns its sync service, while the repository wants a shared_ptr; the deleter that
    // does nothing keeps the repository from freeing it. The device must therefore outlive the
    // repository, which it does as part of the fixture. The same construction is used in the tests
    // below.
    TreeRepository trees(device->client.get(), device->db, std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}), {});
    TreeEntity tree = TreeEntity::fromJson(treeRow(QStringLiteral("8f7c2a2e-1111-4a4a-9b9b-000000000001"), user, 10));
    tree.speciesId = QStringLiteral("s1");
    tree.cultivarName = QStringLiteral("钦蜜九号");
    run(trees.createTree(tree));
    ASSERT_EQ(run(trees.getAllTrees()).size(), 1) << "local before the push ends";
    // createTree() returns once the local row is written; without this wait the backend could
    // still be empty at the next check.
    run(trees.settlePushes());
    const Json remote = devices.serviceRows(kTreesTable, user);
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]["cultivar_name"], "钦蜜九号");
    // Only the first ten characters are compared, the calendar day, so the time part and its zone
    // may be written in another form.
    EXPECT_EQ(remote[0]["plant_date"].get<std::string>().substr(0, 10), tree.plantDate.toString(Qt::ISODate).left(10).toStdString());

    const TreeEntity updated = run(trees.updateTree(tree));
    EXPECT_EQ(updated.createdAt, tree.createdAt);
    run(trees.settlePushes());

    // Another device's row that no longer reads is skipped and recorded, not the end of the list.
    run(device->db->trees().upsertTree(LocalTreesCompanion::insert(QStringLiteral("broken"), user, QStringLiteral("{\"id\":\"broken\"}"), kNow, kNow).values()));
    // The planted row belongs to this user but holds no dates inside its JSON, so it is found by
    // the query and then fails to read.
    const int before = skippedRows(kTreesTable);
    EXPECT_EQ(run(trees.getAllTrees()).size(), 1);
    EXPECT_EQ(skippedRows(kTreesTable) - before, 1);

    run(trees.deleteTree(tree.id));
    EXPECT_FALSE(run(trees.getTreeById(tree.id)));
    run(trees.settlePushes());
    // The delete hides the tree locally at once, while on the backend the row stays and is marked
    // with deleted_at. That is why the row can still be fetched here.
    EXPECT_FALSE(devices.serviceRows(kTreesTable, user)[0]["deleted_at"].is_null());
}

// A recipe by another author that reads without error. A missing rating is written as null, not 0,
// and the empty species list means that the recipe is meant for everything.
Json recipeRow(const QString& id, bool published, std::optional<double> rating, int adoptions, Json species = Json::array())
{
    return Json{{"id", id.toStdString()}, {"author_id", "someone"}, {"title", id.toStdString()}, {"is_published", published},
                {"rating_avg", rating ? Json(*rating) : Json(nullptr)}, {"adoption_count", adoptions}, {"applicable_species_ids", species},
                {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Published recipes rank by rating, then adoptions; unrated ones come last; filters keep the
// recipes meant for everything; a row that does not read is skipped and recorded.
TEST_F(PlantLibraryDataTest, PublishedRecipesRank)
{
    const QString table = recipeKindTable(RecipeKind::soil);
    setLocalDictionary(table, {{QStringLiteral("a"), toJsonText(recipeRow(QStringLiteral("a"), true, 4.5, 2))},
                               {QStringLiteral("b"), toJsonText(recipeRow(QStringLiteral("b"), true, 4.5, 9))},
                               {QStringLiteral("c"), toJsonText(recipeRow(QStringLiteral("c"), true, std::nullopt, 50))},
                               {QStringLiteral("d"), toJsonText(recipeRow(QStringLiteral("d"), false, 5.0, 99))},
                               {QStringLiteral("e"), toJsonText(recipeRow(QStringLiteral("e"), true, 4.9, 0, Json::array({"other"})))},
                               {QStringLiteral("f"), toJsonText([] {
                                    // This recipe is published and rated 4.8, so it would rank
                                    // second if it were readable; the component without a ratio is
                                    // its only defect.
                                    Json r = recipeRow(QStringLiteral("f"), true, 4.8, 0);
                                    r["components"] = {{{"name", "no ratio"}}};
                                    return r;
                                }())}});
    RecipeRepository recipes(device->client.get(), device->db);
    auto ids = [](const QList<AnyRecipe>& list) {
        QStringList out;
        for (const AnyRecipe& r : list)
            out << recipeMetaOf(r).id;
        return out;
    };
    const int before = skippedRows(table);
    // For s1, "e" is left out because it names only another species. "b" goes before "a" at the
    // same 4.5 because it has 9 adoptions against 2, and "c" comes last in spite of 50 adoptions
    // because it is unrated. "d" is unpublished, so its 5.0 does not help it.
    EXPECT_EQ(ids(run(recipes.list(RecipeKind::soil, {QStringLiteral("s1")}))), (QStringList{"b", "a", "c"}));
    // Checked after exactly one listing, since the next one reads the broken row again and may
    // record it again.
    EXPECT_EQ(skippedRows(table) - before, 1);
    // Without a filter "e" joins in, and its 4.9 puts it first even with no adoptions.
    EXPECT_EQ(ids(run(recipes.list(RecipeKind::soil))), (QStringList{"e", "b", "a", "c"}));
    RecipeListFilter two;
    two.limit = 2;
    EXPECT_EQ(run(recipes.list(RecipeKind::soil, two)).size(), 2);
}

// A draft is saved on the backend and listed at once; publishing moves it from the drafts to
// the community listing without a pull. Drafts stay the author's own.
TEST_F(PlantLibraryDataTest, DraftsSaveAndPublish)
{
    RecipeRepository recipes(device->client.get(), device->db);
    // The draft has neither an id nor an author; the save supplies both, and the stored recipe
    // that comes back is the one to go on with.
    FeedingRecipe draft;
    draft.meta.title = QStringLiteral("夏季肥水");
    draft.meta.createdAt = draft.meta.updatedAt = kNow;
    draft.phases = {FeedingPhase{QStringLiteral("花果期"), {10, 20, 30}, 7, 3, std::nullopt, std::nullopt}};
    const AnyRecipe stored = run(recipes.upsert(draft));
    const RecipeMeta meta = recipeMetaOf(stored);
    EXPECT_FALSE(meta.id.isEmpty());
    EXPECT_EQ(meta.authorId, user);
    EXPECT_EQ(std::get<FeedingRecipe>(stored).phases, draft.phases);
    // Both lists are read without a pull, so the save itself must have updated the local copy, as
    // an unpublished row that only the drafts show.
    EXPECT_EQ(run(recipes.myDrafts(RecipeKind::feeding)).size(), 1);
    EXPECT_TRUE(run(recipes.list(RecipeKind::feeding)).isEmpty());

    test::SyncDevice& other = devices.device(QStringLiteral("neighbour@example.test"));
    // Asks the backend directly as another user, without a filter, so an empty answer comes from
    // the backend's own access rules and not from a repository hiding the row.
    BackendQuery peek = other.client->from(recipeKindTable(RecipeKind::feeding));
    peek.select();
    EXPECT_TRUE(run(peek.execute()).empty()) << "a draft is not readable by other users";

    // Publishing, too, names the update time of the copy it was decided on.
    run(recipes.publish(RecipeKind::feeding, meta.id, meta.updatedAt));
    EXPECT_TRUE(run(recipes.myDrafts(RecipeKind::feeding)).isEmpty());
    ASSERT_EQ(run(recipes.list(RecipeKind::feeding)).size(), 1);
    BackendQuery again = other.client->from(recipeKindTable(RecipeKind::feeding));
    again.select();
    EXPECT_EQ(run(again.execute()).size(), 1u) << "a published recipe is everyone's";

    // The recipe is fetched again for its update time, because meta still holds the one from
    // before the publish.
    run(recipes.remove(RecipeKind::feeding, meta.id, recipeMetaOf(*run(recipes.get(RecipeKind::feeding, meta.id))).updatedAt));
    EXPECT_FALSE(run(recipes.get(RecipeKind::feeding, meta.id)));
}

// Two devices of one user save the same authored item: a change goes only over the version it
// was made on, so saving an older copy is refused, shows the other device's save and leaves it on
// the backend; a new item never replaces one of the same id; a delete from an older copy is
// refused too; an item deleted elsewhere is written again by a later edit.
TEST_F(PlantLibraryDataTest, SavingAnOlderCopyNeverUndoesAnotherDevicesSave)
{
    // Asking for the same account again gives a second device: the same user and backend rows, but
    // a local database of its own. The test relies on the two local copies drifting apart.
    test::SyncDevice& second = devices.device(QStringLiteral("orchard@example.test"));
    // What a save gives back: the stored title, and the update time that a later save must name as
    // the copy it was made on.
    struct Saved {
        QString title;
        QDateTime updatedAt;
    };
    using Save = std::function<Saved(test::SyncDevice&, const QString& id, const QString& title, std::optional<QDateTime> madeOn)>;
    // Puts bundles and recipes behind the same three actions, so that one sequence of steps checks
    // both. Each action builds a new repository, so nothing is carried from step to step except
    // the device's local rows and the backend.
    struct Kind {
        const char* name;
        QString table;
        Save save;
        std::function<QString(test::SyncDevice&, const QString& id)> localTitle;
        std::function<void(test::SyncDevice&, const QString& id)> remove;
    };
    const QList<Kind> kinds = {
        {"protocol bundle", kBundlesTable,
         [](test::SyncDevice& d, const QString& id, const QString& title, std::optional<QDateTime> madeOn) {
             ProtocolBundleRepository bundles(d.client.get(), d.db);
             ProtocolBundleEntity b;
             b.id = id;
             b.title = title;
             const ProtocolBundleEntity stored = run(bundles.upsert(b, madeOn));
             return Saved{stored.title, stored.updatedAt};
         },
         [](test::SyncDevice& d, const QString& id) {
             ProtocolBundleRepository bundles(d.client.get(), d.db);
             const std::optional<ProtocolBundleEntity> b = run(bundles.getById(id));
             return b ? b->title : QString();
         },
         [](test::SyncDevice& d, const QString& id) {
             ProtocolBundleRepository bundles(d.client.get(), d.db);
             // The update time comes from this device's own local copy, so a device that has not
             // seen a newer save deletes with an outdated one and is refused. The item must exist
             // locally, since the result is dereferenced at once. The recipe action below does the
             // same.
             run(bundles.remove(id, run(bundles.getById(id))->updatedAt));
         }},
        {"feeding recipe", recipeKindTable(RecipeKind::feeding),
         [](test::SyncDevice& d, const QString& id, const QString& title, std::optional<QDateTime> madeOn) {
             RecipeRepository recipes(d.client.get(), d.db);
             FeedingRecipe r;
             r.meta.id = id;
             r.meta.title = title;
             const RecipeMeta stored = recipeMetaOf(run(recipes.upsert(r, madeOn)));
             return Saved{stored.title, stored.updatedAt};
         },
         [](test::SyncDevice& d, const QString& id) {
             RecipeRepository recipes(d.client.get(), d.db);
             const std::optional<AnyRecipe> r = run(recipes.get(RecipeKind::feeding, id));
             return r ? recipeMetaOf(*r).title : QString();
         },
         [](test::SyncDevice& d, const QString& id) {
             RecipeRepository recipes(d.client.get(), d.db);
             run(recipes.remove(RecipeKind::feeding, id, recipeMetaOf(*run(recipes.get(RecipeKind::feeding, id))).updatedAt));
         }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // Reads the title past the devices' local copies. A missing row gives an empty text, which
        // the check after the delete relies on.
        auto onBackend = [&](const QString& id) {
            BackendQuery q = devices.service().from(k.table);
            q.select().eq(QStringLiteral("id"), id.toStdString()).maybeSingle();
            const Json row = run(q.execute());
            return row.is_object() ? QString::fromStdString(row.value("title", std::string())) : QString();
        };
        const QString id = newUuidV4();
        // No update time means a new item. The same call with the same id is therefore refused the
        // second time, even from the device that made the first.
        const Saved first = k.save(*device, id, QStringLiteral("first"), std::nullopt);
        EXPECT_THROW(k.save(*device, id, QStringLiteral("a new one of the same id"), std::nullopt), AuthoredRowConflict);
        EXPECT_EQ(onBackend(id), "first");

        // The second device has pulled nothing; naming the first save's update time is enough,
        // because that is what is compared with the backend's row.
        const Saved theirs = k.save(second, id, QStringLiteral("theirs"), first.updatedAt);
        EXPECT_EQ(theirs.title, "theirs");
        EXPECT_THROW(k.save(*device, id, QStringLiteral("mine, on the first"), first.updatedAt), AuthoredRowConflict);
        EXPECT_EQ(onBackend(id), "theirs");
        // The refusal also brings the newer row into the local copy, so the user sees what to
        // build on without a separate pull.
        EXPECT_EQ(k.localTitle(*device, id), "theirs") << "the refused device shows what the other saved";

        // Named on the other device's save, the same change now goes through.
        const Saved mine = k.save(*device, id, QStringLiteral("mine, on theirs"), theirs.updatedAt);
        EXPECT_EQ(onBackend(id), "mine, on theirs");

        // A delete from a copy older than the backend's is refused and shows the newer one; over
        // that one it deletes.
        EXPECT_THROW(k.remove(second, id), AuthoredRowConflict);
        EXPECT_EQ(onBackend(id), "mine, on theirs");
        EXPECT_EQ(k.localTitle(second, id), "mine, on theirs");
        // The same call succeeds this time: the refused attempt stored the newer row locally, and
        // its update time is the one now sent.
        k.remove(second, id);
        EXPECT_EQ(onBackend(id), "");
        // The update time belongs to a row that is gone. There is no newer save to protect, so the
        // edit is not a conflict and the item returns under its old id.
        k.save(*device, id, QStringLiteral("edited after the delete"), mine.updatedAt);
        EXPECT_EQ(onBackend(id), "edited after the delete");
    }
}

// An adoption or a rating whose reply was lost after the backend wrote it is sent again, and
// the backend meets the row the first call made: one row, the one the caller was told of.
TEST_F(PlantLibraryDataTest, ARowMadeByAProcedureWhoseReplyWasLostIsMadeOnce)
{
    // The bundle is saved before the interceptor is added, so only the adoption and the rating
    // meet the lost reply.
    ProtocolBundleRepository bundles(device->client.get(), device->db);
    ProtocolBundleEntity bundle;
    bundle.id = newUuidV4();
    bundle.title = QStringLiteral("春季方案");
    run(bundles.upsert(bundle, std::nullopt));
    // One call under test: make() returns the id that the caller is told, and procedure is the
    // last part of the request path, by which the interceptor knows the call.
    struct Kind {
        const char* name;
        QString procedure;
        QString table;
        std::function<QString()> make;
    };
    const QList<Kind> kinds = {
        {"adoption", QStringLiteral("adopt_protocol_bundle"), QStringLiteral("orchard_tree_protocol_bundle_adoptions"),
         [&] { return run(bundles.adopt(bundle.id, QStringLiteral("t1"))); }},
        {"rating", QStringLiteral("rate_recipe"), QStringLiteral("orchard_recipe_ratings"),
         [&] { return run(RecipeRepository(device->client.get(), device->db).rate(RecipeKind::soil, QStringLiteral("r1"), 4, QStringLiteral("好"), QStringLiteral("t1"))); }},
    };
    // The first call of each procedure reaches the backend; its reply is lost on the way back.
    auto lose = std::make_shared<QSet<QString>>();
    // The request is passed on first and the error thrown only after the answer came, so the write
    // has happened although the caller sees a reset connection. The name and the decision are
    // taken before the request is moved on. Recording the name lets the repeated call through, so
    // each procedure loses just one reply.
    device->client->http().addInterceptor([lose](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        const QString name = r.url.path().section(QLatin1Char('/'), -1);
        const bool losing = r.url.path().contains(QLatin1String("/rpc/")) && !lose->contains(name);
        BackendHttpResponse answer = co_await next(std::move(r));
        if (losing) {
            lose->insert(name);
            throw NetworkError(NetworkFailure::reset, QStringLiteral("connection reset after the write"), name);
        }
        co_return answer;
    });
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // No error comes out of this call, so the second sending happens inside the repository and
        // not in the test.
        const QString id = k.make();
        // Without this check the test would also pass if the interceptor had not recognised the
        // call.
        EXPECT_TRUE(lose->contains(k.procedure)) << "the reply was lost once";
        const Json rows = devices.serviceRows(k.table, user);
        ASSERT_EQ(rows.size(), 1u) << rows.dump();
        EXPECT_EQ(QString::fromStdString(rows[0].value("id", std::string())), id);
    }
}

// Groups live in the local rows first; renaming keeps the stored columns; members are brought
// to the wanted set with removals first, and a second user sees none of them.
TEST_F(PlantLibraryDataTest, GroupsSelectionsAndSubmissionsStayTheUsersOwn)
{
    PlantGroupRepository groups(device->client.get(), device->db, std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}));
    const PlantGroupEntity balcony = run(groups.createGroup(QStringLiteral("阳台")));
    const PlantGroupEntity roof = run(groups.createGroup(QStringLiteral("屋顶")));
    run(groups.settlePushes());
    // Only the id and the new name are given; the creation time checked below has to come from the
    // stored row.
    run(groups.updateGroup(balcony.id, QStringLiteral("南阳台")));
    run(groups.settlePushes());
    QList<PlantGroupEntity> listed = run(groups.listAllGroups());
    ASSERT_EQ(listed.size(), 2);
    // Looked up by id, so the check does not depend on the order of two groups made right after
    // each other.
    const auto renamed = std::find_if(listed.begin(), listed.end(), [&](const PlantGroupEntity& g) { return g.id == balcony.id; });
    ASSERT_NE(renamed, listed.end());
    EXPECT_EQ(renamed->name, QStringLiteral("南阳台"));
    EXPECT_EQ(renamed->createdAt, balcony.createdAt) << "the rename is written over the stored row";
    run(groups.setMembers(balcony.id, {QStringLiteral("t1"), QStringLiteral("t2")}));
    // From {t1, t2} to {t2, t3}: t1 is taken out, t2 stays and t3 is added. The second t3 in the
    // wanted list must not become a second member.
    run(groups.setMembers(balcony.id, {QStringLiteral("t2"), QStringLiteral("t3"), QStringLiteral("t3")}));
    QStringList members = run(groups.getMembers(balcony.id));
    // getMembers() orders by the time of adding; sorting leaves only the set itself to compare.
    members.sort();
    EXPECT_EQ(members, (QStringList{QStringLiteral("t2"), QStringLiteral("t3")}));
    run(groups.deleteGroup(roof.id));
    EXPECT_EQ(run(groups.listAllGroups()).size(), 1) << "gone locally before the push";
    run(groups.settlePushes());

    RecipeSelectionRepository selections(device->client.get(), device->db, std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}));
    const QString first = run(selections.select(RecipeKind::soil, QStringLiteral("A"), QStringLiteral("t2"), QStringLiteral("先试试")));
    // A tree has one row per recipe kind, so choosing B writes over A's row and returns the same
    // id. No note is given this time, and the stored one stays, as checked below.
    EXPECT_EQ(run(selections.select(RecipeKind::soil, QStringLiteral("B"), QStringLiteral("t2"))), first) << "replaced in place";
    const std::optional<TreeRecipeSelection> active = run(selections.getActive(RecipeKind::soil, QStringLiteral("t2")));
    ASSERT_TRUE(active);
    EXPECT_EQ(active->recipeId, QStringLiteral("B"));
    EXPECT_EQ(active->notes, QStringLiteral("先试试"));
    run(selections.unselect(RecipeKind::soil, QStringLiteral("t2")));
    EXPECT_TRUE(run(selections.listForTree(QStringLiteral("t2"))).isEmpty());

    SpeciesProfileRepository profiles(device->client.get(), device->db, std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}), {});
    // The first draft sets only sunlight hours and the second only care tips. Both go to the same
    // target, so they must meet in one submission, in which an unset field means "leave as it is".
    SubmissionDraft sun;
    sun.sunlightHoursMin = 5;
    sun.sunlightHoursMax = 7;
    const UserProfileSubmission saved = run(profiles.upsertSubmission(ProfileTarget::species, QStringLiteral("s1"), sun));
    SubmissionDraft tips;
    tips.careTips = QStringLiteral("勤浇水");
    const UserProfileSubmission again = run(profiles.upsertSubmission(ProfileTarget::species, QStringLiteral("s1"), tips));
    EXPECT_EQ(again.id, saved.id);
    EXPECT_EQ(again.sunlightHoursMax, 7.0) << "a save never clears what it does not send";
    EXPECT_EQ(run(profiles.getMySubmission(ProfileTarget::species, QStringLiteral("s1")))->careTips, QStringLiteral("勤浇水"));

    test::SyncDevice& other = devices.device(QStringLiteral("stranger@example.test"));
    // Reads the tables directly as another user, with no filter by owner, so it is the backend
    // that must hold the rows back.
    for (const char* table : {"orchard_plant_group_members", "orchard_tree_recipe_selections", "orchard_user_species_submissions"}) {
        BackendQuery peek = other.client->from(QString::fromLatin1(table));
        peek.select();
        EXPECT_TRUE(run(peek.execute()).empty()) << table;
    }
}

// Group members changed on two devices, one of them offline: the offline device shows its
// change at once and keeps it in the outbox; once both have sent and pulled, each device's
// additions and removals of different trees are on both and on the backend.
TEST_F(PlantLibraryDataTest, GroupMembersChangedOnTwoDevicesOfflineAndOnlineAllStay)
{
    test::SyncDevice& second = devices.device(QStringLiteral("orchard@example.test"));
    // The switch acts on the first device's client alone; the second device stays online
    // throughout.
    const std::shared_ptr<bool> offline = test::offlineSwitch(*device->client);
    auto sharedSync = [](test::SyncDevice& d) { return std::shared_ptr<GenericSyncService>(d.sync.get(), [](GenericSyncService*) {}); };
    PlantGroupRepository mine(device->client.get(), device->db, sharedSync(*device));
    PlantGroupRepository theirs(second.client.get(), second.db, sharedSync(second));
    const PlantGroupEntity group = run(mine.createGroup(QStringLiteral("阳台")));
    run(mine.setMembers(group.id, {QStringLiteral("t1"), QStringLiteral("t2")}));
    run(mine.settlePushes());
    // The second device learns of the group and its two members only by this pull, and it needs
    // them as the common starting point for both sides' changes.
    run(second.sync->pull());
    QStringList seen = run(theirs.getMembers(group.id));
    seen.sort();
    ASSERT_EQ(seen, (QStringList{QStringLiteral("t1"), QStringLiteral("t2")}));

    *offline = true;
    // Starting from {t1, t2}, this queues the removal of t1 and the addition of t3. settlePushes()
    // still returns while offline: the failed pushes end, and their work remains in the outbox.
    run(mine.setMembers(group.id, {QStringLiteral("t2"), QStringLiteral("t3")}));
    run(mine.settlePushes());
    QStringList shown = run(mine.getMembers(group.id));
    shown.sort();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("t2"), QStringLiteral("t3")})) << "shown while offline";
    EXPECT_FALSE(run(device->db->pendingOps().readPendingKindPrefix(user)).empty()) << "kept in the outbox";
    run(theirs.addMember(group.id, QStringLiteral("t4")));
    run(theirs.removeMember(group.id, QStringLiteral("t2")));
    run(theirs.settlePushes());

    *offline = false;
    run(device->sync->drainPending());
    EXPECT_TRUE(run(device->db->pendingOps().readPendingKindPrefix(user)).empty());
    // Start {t1, t2}; one device removes t1 and adds t3, the other adds t4 and removes t2, which
    // leaves {t3, t4}. If either device sent its whole list instead of its single changes, the
    // other's changes would be lost.
    const QStringList wanted{QStringLiteral("t3"), QStringLiteral("t4")};
    for (test::SyncDevice* d : {device, &second}) {
        run(d->sync->pull());
        // A repository made after the pull reads the device's local rows afresh.
        QStringList members = run(PlantGroupRepository(d->client.get(), d->db, sharedSync(*d)).getMembers(group.id));
        members.sort();
        EXPECT_EQ(members, wanted);
    }
    // Removed members keep their rows with deleted_at set, so only unmarked rows of this group
    // count as members.
    QStringList onBackend;
    for (const Json& r : devices.serviceRows(kPlantGroupMembersTable, user))
        if (r["deleted_at"].is_null() && r["group_id"] == group.id.toStdString())
            onBackend << QString::fromStdString(r["tree_id"].get<std::string>());
    onBackend.sort();
    EXPECT_EQ(onBackend, wanted);

    // Both devices add the same tree while apart: one membership, on both and on the backend.
    *offline = true;
    // Neither device knows of the other's t5 when it adds it, so the two additions must come
    // together as one membership on the backend rather than fail or double.
    run(mine.addMember(group.id, QStringLiteral("t5")));
    run(mine.settlePushes());
    run(theirs.addMember(group.id, QStringLiteral("t5")));
    run(theirs.settlePushes());
    *offline = false;
    run(device->sync->drainPending());
    EXPECT_TRUE(run(device->db->pendingOps().readPendingKindPrefix(user)).empty());
    for (test::SyncDevice* d : {device, &second}) {
        run(d->sync->pull());
        EXPECT_EQ(run(PlantGroupRepository(d->client.get(), d->db, sharedSync(*d)).getMembers(group.id)).count(QStringLiteral("t5")), 1);
    }
    // Counts the unmarked rows directly, because two rows for the same tree could stay hidden
    // behind a list of tree ids.
    int liveT5 = 0;
    for (const Json& r : devices.serviceRows(kPlantGroupMembersTable, user))
        liveT5 += r["tree_id"] == "t5" && r["deleted_at"].is_null();
    EXPECT_EQ(liveT5, 1);

    // A tree taken out and put back comes back in the row it had.
    run(mine.removeMember(group.id, QStringLiteral("t3")));
    run(mine.addMember(group.id, QStringLiteral("t3")));
    run(mine.settlePushes());
    // Marked rows are counted too: a total of 1 shows that the addition revived the old row, where
    // a new row beside the deleted one would give 2.
    int rowsOfT3 = 0;
    for (const Json& r : devices.serviceRows(kPlantGroupMembersTable, user))
        rowsOfT3 += r["tree_id"] == "t3";
    EXPECT_EQ(rowsOfT3, 1);
}

// A recipe choice and a profile submission made offline are shown at once and wait in the
// outbox with their rows; back online, the drain brings them to the backend, each once.
TEST_F(PlantLibraryDataTest, SelectionsAndSubmissionsMadeOfflineWaitInTheOutbox)
{
    auto offline = std::make_shared<bool>(true);
    // Refuses the device's requests before they are sent, so the backend sees nothing of them.
    // Authentication calls still pass, which keeps the session apart from what is tested here. The
    // flag is shared, so the test can switch the connection on and off later.
    device->client->http().addInterceptor([offline](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (*offline && !r.isAuthCall)
            throw NetworkError(NetworkFailure::refused, QStringLiteral("offline"), r.url.toString());
        co_return co_await next(std::move(r));
    });
    std::shared_ptr<GenericSyncService> sync(device->sync.get(), [](GenericSyncService*) {});
    RecipeSelectionRepository selections(device->client.get(), device->db, sync);
    SpeciesProfileRepository profiles(device->client.get(), device->db, sync, {});
    run(selections.select(RecipeKind::soil, QStringLiteral("A"), QStringLiteral("t9")));
    run(selections.select(RecipeKind::soil, QStringLiteral("B"), QStringLiteral("t9")));
    SubmissionDraft tips;
    tips.careTips = QStringLiteral("少浇水");
    run(profiles.upsertSubmission(ProfileTarget::species, QStringLiteral("s9"), tips));
    // Waits until the failed pushes are over, so that none is still running when the outbox is
    // counted and the connection returns.
    run(selections.settlePushes());
    run(profiles.settlePushes());
    EXPECT_EQ(run(selections.getActive(RecipeKind::soil, QStringLiteral("t9")))->recipeId, QStringLiteral("B"));
    EXPECT_EQ(run(profiles.getMySubmission(ProfileTarget::species, QStringLiteral("s9")))->careTips, QStringLiteral("少浇水"));
    const QString me = test::userOf(*device);
    // Three writes leave two entries: A and B are the same row for the same tree and kind, so the
    // second choice takes over the waiting push of the first. The other entry is the submission.
    EXPECT_EQ(run(device->db->pendingOps().readPendingKindPrefix(me)).size(), 2u);

    *offline = false;
    run(device->sync->drainPending());
    // One row holding B: the choice of A, replaced while offline, leaves no trace on the backend.
    const Json chosen = devices.serviceRows(kRecipeSelectionsTable, me);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0]["recipe_id"], "B");
    const Json submitted = devices.serviceRows(kSpeciesSubmissionsTable, me);
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0]["care_tips"], "少浇水");
    EXPECT_TRUE(run(device->db->pendingOps().readPendingKindPrefix(me)).empty());

    // A removal waits the same way, and a choice made again brings the row back.
    *offline = true;
    run(selections.unselect(RecipeKind::soil, QStringLiteral("t9")));
    run(selections.settlePushes());
    EXPECT_FALSE(run(selections.getActive(RecipeKind::soil, QStringLiteral("t9"))));
    *offline = false;
    run(device->sync->drainPending());
    // The drained removal marks the row and does not erase it, so the next choice still has a row
    // to return to.
    EXPECT_FALSE(devices.serviceRows(kRecipeSelectionsTable, me)[0]["deleted_at"].is_null());
    run(selections.select(RecipeKind::soil, QStringLiteral("C"), QStringLiteral("t9")));
    run(selections.settlePushes());
    // Still a single row, now with C and no deletion mark: choosing again has to clear deleted_at
    // as well as set the recipe, or the choice would stay hidden.
    const Json again = devices.serviceRows(kRecipeSelectionsTable, me);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["recipe_id"], "C");
    EXPECT_TRUE(again[0]["deleted_at"].is_null());
}

} // namespace plant_library_data_test
