/*
 * Tests how the plant library turns model replies into species, recipes, protocol bundles and
 * species profiles, and how a tree's growth stage advances. A test that needs the model queues
 * replies on a scripted server, runs the task to its end and then checks both the stored result
 * and the requests the server saw. Replies are used up in the order they were queued, so that
 * order has to match the order of the calls. The fixture's model source is read at each call,
 * which lets a test take the model away halfway through.
 */
#include "plugins/orchard/plant_library/application/species_classifier.h"
#include "plugins/orchard/plant_library/application/species_profile_resolver.h"
#include "plugins/orchard/plant_library/application/stage_auto_advance.h"
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_ai_generator.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/plant_library/data/recipe_ai_generator.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/plant_library/data/recipe_text_parser.h"
#include "plugins/orchard/plant_library/data/species_profile_repository.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/plant_library_fixtures.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/sync_devices.h"
#include "utils/failures.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::ModelStep;
using tallisk::test::ModelTurn;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace plant_library_ai_test {

constexpr int kWait = 30000;

// Lets a plain test body wait for a coroutine. An exception from the task comes out of this call,
// which the EXPECT_THROW checks below depend on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

AiModel scriptedModel(const test::ScriptedModelServer& server) { return test::scriptedAuxModel(server); }
ModelTurn json(const Json& reply) { return test::jsonReply(reply); }
using test::dictionarySpecies;

// Reads the final message of the newest request, so it must be called after at least one model
// call and before another one hides the request of interest.
QString lastUserText(const test::ScriptedModelServer& server)
{
    const Json body = parseJson(server.requests().last().body);
    return QString::fromStdString(body["messages"].back()["content"].get<std::string>());
}

class PlantLibraryAiTest : public ::testing::Test {
protected:
    test::SyncDevices devices;
    // Set in SetUp from an object that devices hands out by reference, so it must not be used
    // after devices is gone.
    test::SyncDevice* device = nullptr;
    test::ScriptedModelServer models;
    std::optional<AiModel> model;
    // Captures the fixture, not the model's value. A test that calls model.reset() therefore
    // leaves generators it has already built without a model from their next call on.
    AuxModelSource source = [this]() -> Task<std::optional<AiModel>> { co_return model; };

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("grower@example.test"));
        model = scriptedModel(models);
    }

    // Stores the species in the local dictionary table as JSON rows keyed by id, which is where a
    // SpeciesRepository on this device's database looks them up. Nothing goes through the backend.
    void setSpecies(const QList<SpeciesEntity>& list)
    {
        std::vector<LocalRowValues> rows;
        for (const SpeciesEntity& s : list)
            rows.push_back(LocalDictionaryRowsCompanion::insert(kSpeciesTable, s.id, toJsonText(s.toJson())).values());
        run(device->db->dictionaries().replaceDictionary(std::move(rows), kSpeciesTable));
    }
};

// The user's wording becomes a dictionary species and a cultivar part, or one of the two
// failures; the lookup is exact and case-insensitive, Chinese name first.
TEST_F(PlantLibraryAiTest, ClassifierMatchesTheLocalDictionary)
{
    // Passionfruit carries the extra name "Passion Fruit", which the second case needs to match.
    // Apple is there as the wrong answer that the first case must not pick.
    setSpecies({dictionarySpecies("pf", "passionfruit", "百香果", QStringLiteral("Passionfruit"), {QStringLiteral("Passion Fruit")}),
                dictionarySpecies("ap", "apple", "苹果", QStringLiteral("Apple"))});
    SpeciesClassifier classifier(source, std::make_shared<SpeciesRepository>(device->db, TableReadyFn{}));
    struct Case {
        const char* phrase;
        Json reply;
        SpeciesClassificationKind kind;
        // Null where no species is expected; the check below then compares two empty ids.
        const char* species;
        std::optional<QString> cultivar;
        std::optional<QString> guess;
    };
    // The first reply names 百香果 in Chinese but Apple in English, and must give pf; its "HIGH "
    // shows that case and blanks in the confidence do not matter. The second matches through the
    // extra name, and its blank cultivar becomes none. The third differs by a hyphen, so it is not
    // found, and the guess falls back to the English name. The last has an unknown confidence word
    // and ends as uncertain rather than not found, though 某果 is not in the dictionary either.
    const Case cases[] = {
        {"  钦蜜九号百香果 ", {{"species_zh", "百香果"}, {"species_latin", "Passiflora edulis"}, {"species_en", "Apple"}, {"cultivar_part", "钦蜜九号"}, {"confidence", "HIGH "}},
         SpeciesClassificationKind::matched, "pf", QStringLiteral("钦蜜九号"), QStringLiteral("百香果")},
        {"passion fruit", {{"species_zh", ""}, {"species_en", "PASSION FRUIT"}, {"cultivar_part", "  "}, {"confidence", "medium"}},
         SpeciesClassificationKind::matched, "pf", std::nullopt, QString()},
        {"passionfruit tree", {{"species_zh", nullptr}, {"species_en", "passion-fruit"}, {"confidence", "high"}},
         SpeciesClassificationKind::notInDictionary, nullptr, std::nullopt, QStringLiteral("passion-fruit")},
        {"某种果", {{"species_zh", "某果"}, {"confidence", "certain"}}, SpeciesClassificationKind::uncertain, nullptr, std::nullopt, QStringLiteral("某果")},
    };
    for (const Case& c : cases) {
        models.enqueue(json(c.reply));
        const SpeciesClassification r = run(classifier.classify(QString::fromUtf8(c.phrase), AbortSignal()));
        EXPECT_EQ(r.kind, c.kind) << c.phrase;
        EXPECT_EQ(r.species ? r.species->id : QString(), c.species ? QString::fromLatin1(c.species) : QString()) << c.phrase;
        EXPECT_EQ(r.cultivarPart, c.cultivar) << c.phrase;
        EXPECT_EQ(r.speciesGuess, c.guess) << c.phrase;
    }
    EXPECT_TRUE(lastUserText(models).startsWith(QStringLiteral("User said: \"某种果\"")));
    // The system prompt must list the dictionary, one line per species with key, Chinese and
    // English name, so the model can answer with names that the exact lookup finds.
    const QString system = QString::fromStdString(parseJson(models.requests().first().body)["messages"][0]["content"].get<std::string>());
    EXPECT_TRUE(system.contains(QStringLiteral("  - passionfruit → 百香果 / Passionfruit\n"))) << system.toStdString();

    // Taken before the two refused calls, so the comparison at the end shows that neither reached
    // the server.
    const int sent = int(models.requests().size());
    EXPECT_THROW(run(classifier.classify(QStringLiteral("   "), AbortSignal())), FormatError);
    model.reset();
    try {
        run(classifier.classify(QStringLiteral("百香果"), AbortSignal()));
        ADD_FAILURE() << "no model";
    } catch (const std::exception& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Set up the assistant model in Settings first"));
    }
    EXPECT_EQ(models.requests().size(), sent) << "no model call without a phrase or a model";
}

// Fills the fields that the revision test compares later with recognisable values, so that one
// lost in a revision shows up. No id is set here; callers take it from the recipe that upsert
// returns.
AnyRecipe storedSoilDraft(RecipeRepository& recipes)
{
    SoilRecipe soil;
    soil.meta.title = QStringLiteral("蓝莓酸性土");
    soil.meta.description = QStringLiteral("原说明");
    soil.meta.createdAt = soil.meta.updatedAt = QDateTime::currentDateTimeUtc().addDays(-1);
    soil.components = {{QStringLiteral("泥炭土"), 0.5, std::nullopt, true}, {QStringLiteral("珍珠岩"), 0.5, std::nullopt, false}};
    soil.phMin = 4.5;
    soil.phMax = 5.5;
    soil.drainageLevel = 4;
    soil.organicFriendly = true;
    return run(recipes.upsert(soil));
}

// A revision applies what the reply gives and keeps every field the reply left out; the id,
// version and creation time stay. Missing and published recipes are answers without a call.
TEST_F(PlantLibraryAiTest, ARevisionKeepsTheFieldsTheReplyDidNotGive)
{
    auto recipes = std::make_shared<RecipeRepository>(device->client.get(), device->db);
    RecipeAiGenerator generator(source, recipes);
    const AnyRecipe before = storedSoilDraft(*recipes);
    const RecipeMeta meta = recipeMetaOf(before);

    // Only ph_min carries a usable value: the range goes from 4.5–5.5 to 5.0–5.5. The blank title
    // counts as not given, so the old title has to survive.
    models.enqueue(json({{"title", "  "}, {"ph_min", 5.0}}));
    EXPECT_EQ(run(generator.revise(nullptr, RecipeKind::soil, meta.id, QStringLiteral("pH 提高到 5"), AbortSignal())), ReviseRecipeOutcome::success(meta.id));
    const SoilRecipe after = std::get<SoilRecipe>(*run(recipes->get(RecipeKind::soil, meta.id)));
    EXPECT_EQ(after.phMin, 5.0);
    EXPECT_EQ(after.phMax, 5.5);
    EXPECT_EQ(after.components, std::get<SoilRecipe>(before).components);
    EXPECT_EQ(after.drainageLevel, 4);
    EXPECT_TRUE(after.organicFriendly);
    EXPECT_EQ(after.meta.title, meta.title);
    EXPECT_EQ(after.meta.description, meta.description);
    EXPECT_EQ(after.meta.version, meta.version);
    EXPECT_TRUE(lastUserText(models).contains(QStringLiteral("\"ph_max\": 5.5"))) << "the model sees the current JSON";

    // The model is still configured here, so the error comes from the blank instruction alone.
    EXPECT_THROW(run(generator.revise(nullptr, RecipeKind::soil, meta.id, QStringLiteral(" "), AbortSignal())), FormatError);
    // With the model gone, notFound and published can only come back if the recipe is looked up
    // before a model is required.
    model.reset();
    EXPECT_EQ(run(generator.revise(nullptr, RecipeKind::soil, QStringLiteral("nope"), QStringLiteral("x"), AbortSignal())).status, ReviseRecipeStatus::notFound);
    // The update time is read afresh because the revision above has written the recipe since it
    // was first stored.
    run(recipes->publish(RecipeKind::soil, meta.id, recipeMetaOf(*run(recipes->get(RecipeKind::soil, meta.id))).updatedAt));
    EXPECT_EQ(run(generator.revise(nullptr, RecipeKind::soil, meta.id, QStringLiteral("x"), AbortSignal())).status, ReviseRecipeStatus::published);
}

// Drafting every kind where one kind's reply does not read gives a bundle of the other three,
// with the failure reported; when all fail, nothing is written.
TEST_F(PlantLibraryAiTest, ABundleDraftSurvivesOneFailingKind)
{
    auto recipes = std::make_shared<RecipeRepository>(device->client.get(), device->db);
    auto bundles = std::make_shared<ProtocolBundleRepository>(device->client.get(), device->db);
    auto drafts = std::make_shared<RecipeAiGenerator>(source, recipes);
    ProtocolBundleAiGenerator generator(source, drafts, bundles);
    const SpeciesEntity blueberry = dictionarySpecies("bb", "blueberry", "蓝莓");
    // One reply per kind, in the order soil, feeding, pruning, repot. Feeding gives its phases as
    // text instead of a list and is the one that must fail. The others hold smaller gaps, such as
    // a component without a ratio, an unknown intensity and stage, and a trigger without a type,
    // which must be filled or dropped without failing the kind.
    models.enqueue({json({{"title", "酸性配土"}, {"components", {{{"name", "泥炭"}}}}, {"drainage_level", 4.7}}),
                    json({{"phases", "every week"}}),
                    json({{"seasons", {{{"name", "冬剪"}, {"intensity", "medium"}, {"months", {1, 2}}}}}, {"target_stage", "peak"}}),
                    json({{"procedure_steps", {{{"action", "脱盆"}}}}, {"triggers", {Json::object()}}})});
    const BundleAiDraftResult result = run(generator.draft(blueberry, std::nullopt, ProtocolBundleAiGenerator::allKinds(), std::nullopt, nullptr, AbortSignal()));
    EXPECT_TRUE(result.isPartialFailure());
    ASSERT_EQ(result.failures.size(), 1);
    EXPECT_EQ(result.failures[0].first, RecipeKind::feeding);
    EXPECT_EQ(result.recipeIds.size(), 3);
    EXPECT_TRUE(result.bundle.soilRecipeId && result.bundle.pruningRecipeId && result.bundle.repotRecipeId);
    EXPECT_FALSE(result.bundle.feedingRecipeId);
    // The description names only the kinds that were drafted, so feeding is absent from it.
    EXPECT_EQ(result.bundle.description, QStringLiteral("AI 为 蓝莓 起草的 配土 / 修剪 / 换盆 组合方案"));
    EXPECT_EQ(result.bundle.aiSourceModelId, QStringLiteral("custom:orchard"));
    EXPECT_FALSE(result.bundle.isPublished);

    const SoilRecipe soil = std::get<SoilRecipe>(*run(recipes->get(RecipeKind::soil, *result.bundle.soilRecipeId)));
    // A missing ratio reads as 0, and a drainage level of 4.7 is cut to 4, not rounded to 5.
    EXPECT_EQ(soil.components[0].ratio, 0);
    EXPECT_EQ(soil.drainageLevel, 4);
    EXPECT_EQ(soil.meta.applicableSpeciesIds, QStringList{QStringLiteral("bb")});
    const PruningRecipe pruning = std::get<PruningRecipe>(*run(recipes->get(RecipeKind::pruning, *result.bundle.pruningRecipeId)));
    // The pruning reply had no title, so one is built from the species name and the kind.
    EXPECT_EQ(pruning.meta.title, QStringLiteral("蓝莓 修剪草稿"));
    // "medium" and "peak" are not known values, and each leaves its field empty instead of
    // spoiling the recipe.
    EXPECT_FALSE(pruning.seasons[0].intensity);
    EXPECT_FALSE(pruning.targetStage);
    const RepotRecipe repot = std::get<RepotRecipe>(*run(recipes->get(RecipeKind::repot, *result.bundle.repotRecipeId)));
    // A trigger that names no type is kept and becomes "custom".
    EXPECT_EQ(repot.triggers[0].type, QStringLiteral("custom"));
    EXPECT_EQ(run(bundles->myBundles()).size(), 1);

    // Feeding is the only kind asked for and its phases are a number, so no recipe is left to
    // bundle. The draft then throws, with the failing kind named in the message, and the bundle
    // count stays at the 1 from the first draft.
    models.enqueue(json({{"phases", 3}}));
    try {
        run(generator.draft(blueberry, std::nullopt, {RecipeKind::feeding}, std::nullopt, nullptr, AbortSignal()));
        ADD_FAILURE() << "every kind failed";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Every AI draft failed, so no protocol could be put together. Details: feeding: "))) << e.what();
    }
    EXPECT_EQ(run(bundles->myBundles()).size(), 1);
}

// The pruning parser asks for the stage names the pruning reader accepts, so a parsed stage
// survives the reading.
TEST_F(PlantLibraryAiTest, TheParsersStageNamesAreTheReaders)
{
    // Takes the allowed names from the prompt itself, so a change to the prompt is checked against
    // the reader without a second list here.
    const QString prompt = RecipeTextParser::systemPrompt(RecipeKind::pruning);
    const QString line = prompt.split(QLatin1Char('\n')).filter(QStringLiteral("- target_stage")).value(0);
    QStringList names;
    // Splitting at the quotes yields the names and the text between them. Pieces of one or two
    // characters, or not starting with a letter, are separators or the line's beginning. If the
    // prompt has no such line, the list stays empty and the size check stops the test.
    for (const QString& part : line.split(QLatin1Char('"')))
        if (part.size() > 2 && part.at(0).isLetter())
            names << part;
    ASSERT_EQ(names.size(), 5) << line.toStdString();
    for (const QString& name : names)
        EXPECT_TRUE(growthStageFromName(name)) << name.toStdString();

    RecipeTextParser parser(source);
    // The unknown key must come through, since the parser returns the reply's JSON as it is rather
    // than a typed recipe.
    models.enqueue(json({{"seasons", Json::array()}, {"target_stage", "firstFruit"}, {"extra", 1}}));
    Json parsed = run(parser.parse(RecipeKind::pruning, QStringLiteral("  【冬剪】 "), AbortSignal()));
    EXPECT_EQ(parsed["extra"], 1);
    // The user's text reaches the model with its surrounding blanks intact.
    EXPECT_TRUE(lastUserText(models).endsWith(QStringLiteral("\n\n  【冬剪】 \n")));
    // The reply holds only recipe content, so the test adds the identity and times of a stored row
    // before giving it to the row reader.
    parsed["id"] = "p";
    parsed["title"] = "t";
    parsed["created_at"] = parsed["updated_at"] = "2026-07-01T00:00:00Z";
    EXPECT_EQ(PruningRecipe::fromSupabaseRow(parsed).targetStage, GrowthStage::firstFruit);
}

// Counts the generation procedures the backend was asked for, as the resolver's steps see them.
class CountingProfiles : public SpeciesProfileRepository {
public:
    using SpeciesProfileRepository::SpeciesProfileRepository;
    // Raised before the call is passed on, so a request that the backend turns down counts too.
    // The real repository still does the work.
    int requests = 0;
    int failures = 0;
    Task<bool> requestAiGeneration(std::optional<QString> s, std::optional<QString> c, QString m, QString h) override
    {
        ++requests;
        return SpeciesProfileRepository::requestAiGeneration(std::move(s), std::move(c), std::move(m), std::move(h));
    }
    Task<void> markAiFailed(std::optional<QString> s, std::optional<QString> c) override
    {
        ++failures;
        return SpeciesProfileRepository::markAiFailed(std::move(s), std::move(c));
    }
};

// Planted now by default; a test that depends on the tree's age sets plantDate itself. A tree
// without a species is allowed.
TreeEntity treeOf(const QString& id, const QString& user, std::optional<QString> speciesId)
{
    TreeEntity t;
    t.id = id;
    t.userId = user;
    t.speciesId = std::move(speciesId);
    t.plantDate = t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
    return t;
}

// Two trees of one species shown together start one generation; the seeded aggregate then
// resolves every value with source ai.
TEST_F(PlantLibraryAiTest, TwoTreesOfOneSpeciesStartOneGeneration)
{
    const SpeciesEntity blueberry = dictionarySpecies("bb-one", "blueberry", "蓝莓");
    setSpecies({blueberry});
    auto speciesRepo = std::make_shared<SpeciesRepository>(device->db, TableReadyFn{});
    auto profiles = std::make_shared<CountingProfiles>(device->client.get(), device->db, nullptr, TableReadyFn{});
    SpeciesProfileResolver resolver(speciesRepo, std::make_shared<CultivarRepository>(device->client.get(), device->db, TableReadyFn{}), profiles);
    auto generator = std::make_shared<SpeciesAiGenerator>(source, profiles, SpeciesAiGenerator::Options{});
    // Shared rather than a plain local, because the generation calls the pull from the background
    // and may hold its own copy of it.
    auto pulls = std::make_shared<QStringList>();
    auto pull = [pulls](QString reason) -> Task<DomainSyncResult> {
        *pulls << reason;
        co_return DomainSyncResult{true, false, std::nullopt};
    };
    // One reply for two trees: a second generation would show as a second request. The values test
    // lenient reading. "6" becomes 6.0, "many" gives no value at all, and the thresholds keep 0.5
    // and 2.0 while null and "x" are dropped.
    models.enqueue(json({{"sunlight_hours_min", "6"}, {"sunlight_hours_max", "many"}, {"watering_stars", 3}, {"care_tips", "保持酸性"},
                         {"stage_thresholds", {0.5, "2", nullptr, "x"}}}));
    // Read before the first resolve. Read later, it could already include the finished generation,
    // and the wait below would then never see it rise.
    const int tick = AiGenerationCoordinator::instance().tick();
    const QString user = test::userOf(*device);
    const ResolvedSpeciesProfile first = run(resolver.resolve(treeOf(QStringLiteral("t1"), user, blueberry.id), generator, pull));
    const ResolvedSpeciesProfile second = run(resolver.resolve(treeOf(QStringLiteral("t2"), user, blueberry.id), generator, pull));
    // resolve does not wait for the generation; it returns at once with the profile marked as
    // pending.
    EXPECT_TRUE(first.aiPending && second.aiPending);
    ASSERT_TRUE(waitUntil([&] { return AiGenerationCoordinator::instance().tick() > tick; }, kWait));
    EXPECT_EQ(profiles->requests, 1);
    EXPECT_EQ(profiles->failures, 0);
    EXPECT_EQ(*pulls, QStringList{QStringLiteral("ai_seed")});
    EXPECT_EQ(models.requests().size(), 1);
    EXPECT_TRUE(lastUserText(models).startsWith(QStringLiteral("对象：蓝莓\n返回上述 JSON。")));

    // The pull would bring the seeded aggregate down; here it is copied as the backend holds it.
    BackendQuery q = devices.service().from(kSpeciesAggregatesTable);
    q.select().eq(QStringLiteral("species_id"), "bb-one");
    const Json seeded = run(q.execute());
    ASSERT_EQ(seeded.size(), 1u);
    // Writes the backend's row into the local table, after which the same tree resolves without
    // being pending.
    run(dictionary_rows::patch(*device->db, kSpeciesAggregatesTable, seeded[0]));
    const ResolvedSpeciesProfile resolved = run(resolver.resolve(treeOf(QStringLiteral("t1"), user, blueberry.id), generator, pull));
    EXPECT_FALSE(resolved.aiPending || resolved.aiFailed);
    EXPECT_EQ(resolved.fields.at(ProfileFieldKey::sunlightHoursMin).value, Json(6.0));
    EXPECT_EQ(resolved.fields.at(ProfileFieldKey::sunlightHoursMin).source, ProfileSource::ai);
    // The unreadable "many" was not stored, so this field has no source, while its neighbour from
    // the same reply comes from the model.
    EXPECT_EQ(resolved.fields.at(ProfileFieldKey::sunlightHoursMax).source, ProfileSource::none);
    EXPECT_EQ(resolved.fields.at(ProfileFieldKey::stageThresholds).value, Json({0.5, 2.0}));
}

// A client that loses the slot neither generates nor marks the generation failed: the other
// client's generation goes on. A generation whose model never answers times out and fails.
TEST_F(PlantLibraryAiTest, LosingTheSlotNeverFailsAnotherClientsGeneration)
{
    test::SyncDevice& otherDevice = devices.device(QStringLiteral("other-grower@example.test"));
    // The shared pointer has a deleter that does nothing, because the device already owns its sync
    // service; an ordinary one would delete it a second time.
    SpeciesProfileRepository holder(otherDevice.client.get(), otherDevice.db, std::shared_ptr<GenericSyncService>(otherDevice.sync.get(), [](GenericSyncService*) {}), {});
    // The generation keys are the process's: a fresh id keeps repeated runs apart.
    SpeciesEntity grape = dictionarySpecies("grape", "grape", "葡萄");
    grape.id = QStringLiteral("grape-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    // The other client takes the slot first, so the request this device makes below is refused.
    ASSERT_TRUE(run(holder.requestAiGeneration(grape.id, std::nullopt, QStringLiteral("m"), QStringLiteral("h"))));

    setSpecies({grape});
    auto profiles = std::make_shared<CountingProfiles>(device->client.get(), device->db, nullptr, TableReadyFn{});
    SpeciesProfileResolver resolver(std::make_shared<SpeciesRepository>(device->db, TableReadyFn{}),
                                    std::make_shared<CultivarRepository>(device->client.get(), device->db, TableReadyFn{}), profiles);
    auto generator = std::make_shared<SpeciesAiGenerator>(source, profiles, SpeciesAiGenerator::Options{});
    auto pulls = std::make_shared<QStringList>();
    auto pull = [pulls](QString reason) -> Task<DomainSyncResult> {
        *pulls << reason;
        co_return DomainSyncResult{true, false, std::nullopt};
    };
    int tick = AiGenerationCoordinator::instance().tick();
    run(resolver.resolve(treeOf(QStringLiteral("t3"), test::userOf(*device), grape.id), generator, pull));
    // The tick also rises when the slot is lost, so the wait ends although nothing was generated.
    ASSERT_TRUE(waitUntil([&] { return AiGenerationCoordinator::instance().tick() > tick; }, kWait));
    EXPECT_EQ(profiles->requests, 1);
    EXPECT_EQ(profiles->failures, 0);
    EXPECT_TRUE(models.requests().isEmpty());
    EXPECT_FALSE(run(profiles->getAggregate(ProfileTarget::species, grape.id))) << "no failure placeholder";
    // Losing the slot still asks for a pull, under a reason of its own, instead of the "ai_seed"
    // that follows a generation here.
    EXPECT_EQ(*pulls, QStringList{QStringLiteral("ai_slot_taken")});
    run(resolver.resolve(treeOf(QStringLiteral("t3"), test::userOf(*device), grape.id), generator, pull));
    EXPECT_EQ(profiles->requests, 1) << "the profile computed again after the tick does not ask for the held slot at once";
    // The key is no longer in flight, so it is not a running generation that kept the request
    // count at 1.
    EXPECT_FALSE(AiGenerationCoordinator::instance().isInFlight(grape.id + QStringLiteral("|_")));
    // Even asked directly, the backend does not let a non-holder fail the slot.
    run(profiles->SpeciesProfileRepository::markAiFailed(grape.id, std::nullopt));
    EXPECT_FALSE(run(holder.requestAiGeneration(grape.id, std::nullopt, QStringLiteral("m"), QStringLiteral("h"))))
        << "the holder's generation still runs";
    AiAggregatePayload payload;
    payload.careTips = QStringLiteral("t");
    payload.model = QStringLiteral("m");
    run(holder.seedAiAggregate(ProfileTarget::species, grape.id, payload));

    // A model that never answers: each attempt times out, and the generation is marked failed.
    const SpeciesEntity fig = dictionarySpecies("fig", "fig", "无花果");
    // A short limit per attempt keeps the test quick. The queued turns all wait at the same gate,
    // so a retry meets the same silence as the first attempt.
    SpeciesAiGenerator::Options quick;
    quick.attemptTimeoutMs = 300;
    SpeciesAiGenerator stalled(source, profiles, quick);
    for (int i = 0; i < 6; ++i) {
        ModelTurn hang;
        hang.headGate = QStringLiteral("never");
        models.enqueue(hang);
    }
    // Calls the generator directly, without the resolver. Running out of time is returned as a
    // result, not thrown.
    EXPECT_EQ(run(stalled.generate(fig, std::nullopt)), SpeciesGeneration::failed);
    // The generation is marked failed once as a whole, not once per attempt.
    EXPECT_EQ(profiles->failures, 1);
    const std::optional<ProfileAggregate> placeholder = run(profiles->getAggregate(ProfileTarget::species, fig.id));
    ASSERT_TRUE(placeholder);
    // A sample count of 0 tells the placeholder left by a failure apart from an aggregate with
    // data.
    EXPECT_EQ(placeholder->sampleCount, 0);
    // Opens the gate so the server's held turns can end before the fixture is torn down.
    models.release(QStringLiteral("never"));
}

// Leaving the page that asked ends its model call at once, rather than when the call's own limit
// of minutes runs out with a model that never answers.
TEST_F(PlantLibraryAiTest, LeavingThePageEndsItsParseAtOnce)
{
    RecipeTextParser parser(source);
    ModelTurn hang;
    hang.headGate = QStringLiteral("never");
    models.enqueue(hang);
    AbortSignal leaving;
    Task<Json> parsing = parser.parse(RecipeKind::pruning, QStringLiteral("冬剪"), leaving);
    // The timer fires while runTask is already waiting for the reply. It aborts a copy of the
    // signal, so the test also relies on copies sharing one state with the signal given to parse.
    QTimer::singleShot(100, [leaving]() mutable { leaving.abort(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_ANY_THROW(runTask(std::move(parsing), 5000));
    // Throwing alone would not prove the point. The bound lies under the limit of 5000 given to
    // runTask, so waiting that limit out cannot pass for an abort.
    EXPECT_LT(clock.elapsed(), 3000);
    models.release(QStringLiteral("never"));
}

// A fixed time in UTC keeps the trees' ages independent of the day the test runs; 800 days earlier
// is 22 April 2024.
const QDateTime kNow = QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC);

// The automatic advance records the tree's stage only when it is later than the newest one.
TEST_F(PlantLibraryAiTest, StagesOnlyAdvance)
{
    auto transitions = std::make_shared<ProtocolRepository>(device->client.get(), device->db,
                                                            std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}));
    struct Case {
        const char* name;
        qint64 plantedDaysAgo;
        std::optional<GrowthStage> override_;
        // The stage name that the call reports as newly recorded, or none when nothing should be
        // written.
        std::optional<QString> recorded;
    };
    const QString treeId = QStringLiteral("tree-stage");
    // The order matters, since all cases share one tree id and each builds on the history so far.
    // Nursery is recorded, then repeated without effect; first fruit follows. The juvenile
    // override is earlier and ignored, decline is later and recorded, and the return to first
    // fruit by age is earlier than decline, so it is ignored too.
    for (const Case& c : {Case{"first run records even nursery", 10, std::nullopt, QStringLiteral("nursery")},
                          Case{"same stage again", 20, std::nullopt, std::nullopt},
                          Case{"aged into first fruit", 800, std::nullopt, QStringLiteral("first_fruit")},
                          Case{"a manual earlier stage", 800, GrowthStage::juvenile, std::nullopt},
                          Case{"a manual later stage", 800, GrowthStage::decline, QStringLiteral("decline")},
                          Case{"back to the age's stage", 800, std::nullopt, std::nullopt}}) {
        TreeEntity tree = treeOf(treeId, test::userOf(*device), std::nullopt);
        tree.plantDate = kNow.addDays(-c.plantedDaysAgo);
        // An override takes the place of the stage worked out from the age, but it has to be later
        // than the newest record as well.
        tree.growthStageOverride = c.override_;
        EXPECT_EQ(run(autoAdvanceStage(tree, transitions, kNow)), c.recorded) << c.name;
    }
    const QList<TreeStageTransition> history = run(transitions->stageTransitionsForTree(treeId));
    // Three of the six cases recorded a stage: nursery, first fruit and decline. The newest comes
    // first.
    ASSERT_EQ(history.size(), 3);
    EXPECT_EQ(history[0].stage, GrowthStage::decline);
    // The source is the automatic advance even though the stage itself came from a manual
    // override.
    EXPECT_EQ(history[0].source, StageTransitionSource::autoAdvance);
    // Without a tree there is nothing to advance, and the call answers with no stage instead of an
    // error.
    EXPECT_EQ(run(autoAdvanceStage(std::nullopt, transitions, kNow)), std::nullopt);
}

} // namespace plant_library_ai_test
