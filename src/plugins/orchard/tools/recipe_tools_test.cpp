/*
 * Runs the recipe, selection and bundle tools against a device with a local database, a sync
 * service and a backend, while a scripted server plays the helper model that writes drafts. The
 * fixture builds the repositories and generators once per test and puts the tools in a registry,
 * so a call passes the schema check, validation and confirmation before it reaches the tool. Some
 * cases execute a tool directly to reach the checks behind the schema. Results are compared as
 * JSON and then against the stored rows. Replies must be queued in the order in which the tools
 * ask for them, since the scripted servers hand them out in turn.
 */
#include "plugins/orchard/tools/recipe_tools.h"
#include "app/components/test_shown_texts.h"

#include "plugins/orchard/orchard_domain.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_ai_generator.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/plant_library/data/recipe_ai_generator.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/tools/recipe_tool_cards.h"
#include "plugins/shared/capability_tool_cards.h"
#include "plugins/shared/user_table_rows.h"
#include "query_engine/agent_event.h"
#include "query_engine/ai_service.h"
#include "services/api/openai_client.h"
#include "services/state/session_scope.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/plant_library_fixtures.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/stop_on_arrival.h"
#include "tests/support/sync_devices.h"
#include "tests/support/tool_call.h"
#include "tool_registry.h"
#include "utils/permissions/permission_request.h"
#include "utils/state/state_container.h"
#include "utils/failures.h"
#include "utils/time.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::ModelStep;
using tallisk::test::ModelTurn;
using tallisk::test::runTask;

namespace recipe_tools_test {

// Limit handed to the waits on single tasks and tool calls. The full conversation turn at the end
// passes 60000 instead, because it spans several model replies and tool calls.
constexpr int kWait = 30000;

// Drives a coroutine to its end so that a test reads as plain sequential code. What the task
// throws comes out here, which the ToolArgumentError checks below depend on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

AiSubModel scriptedSub(const test::ScriptedModelServer& server) { return test::scriptedChatSubModel(server); }
AiModel scriptedModel(const test::ScriptedModelServer& server) { return test::scriptedAuxModel(server); }
// Wraps a value as a reply turn of the scripted model. Lower-case json is therefore something to
// enqueue, while Json is the value type itself.
ModelTurn json(const Json& reply) { return test::jsonReply(reply); }
using test::dictionarySpecies;

QString str(const Json& j, const char* key) { return jsonString(j, key); }

// Each test gets a fresh fixture, so rows, queued replies and registered tools do not carry over.
// Members are destroyed in reverse order: the registry and deps go before devices, whose client
// and sync service they point to without owning.
class RecipeToolsTest : public ::testing::Test {
protected:
    test::SyncDevices devices;
    // Points into devices and is set in SetUp; it must not be used once devices is gone.
    test::SyncDevice* device = nullptr;
    test::ScriptedModelServer aux;
    // Read by the AuxModelSource lambda when a generator asks for its model, so it is the member's
    // value at that time that counts, not the one at setup.
    std::optional<AiModel> model;
    // Read through deps.currentUser at each call. Tests that build rows by hand also use it as the
    // owner id.
    std::optional<QString> user;
    // Kept after registration so that tests can reach the same repositories as the tools and can
    // construct single tools from it. The cost accessor is left unset.
    OrchardRecipeDeps deps;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();

    // The order matters: the recipe repository is needed by the recipe generator, that generator
    // and the bundle repository by the bundle generator, and the whole struct by the tools.
    void SetUp() override
    {
        device = &devices.device(QStringLiteral("orchard-recipes@example.test"));
        user = test::userOf(*device);
        model = scriptedModel(aux);
        AuxModelSource source = [this]() -> Task<std::optional<AiModel>> { co_return model; };
        deps.recipes = std::make_shared<RecipeRepository>(device->client.get(), device->db);
        deps.species = std::make_shared<SpeciesRepository>(device->db, TableReadyFn{});
        deps.cultivars = std::make_shared<CultivarRepository>(device->client.get(), device->db, TableReadyFn{});
        // The sync service stays owned by the device. The empty deleter lets the repository hold
        // it as a shared_ptr; a default deleter would free it a second time when the fixture goes.
        deps.selections = std::make_shared<RecipeSelectionRepository>(
            device->client.get(), device->db, std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}));
        deps.trees = std::make_shared<TreeRepository>(device->client.get(), device->db,
                                                      std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}), TableReadyFn{});
        deps.bundles = std::make_shared<ProtocolBundleRepository>(device->client.get(), device->db);
        deps.recipeGenerator = std::make_shared<RecipeAiGenerator>(source, deps.recipes);
        // Takes the recipe generator as it is now, so deps.recipeGenerator has to be set first.
        // Both generators ask the same source and thus draw their replies from the one aux queue.
        deps.bundleGenerator = std::make_shared<ProtocolBundleAiGenerator>(source, deps.recipeGenerator, deps.bundles);
        deps.currentUser = [this] { return user; };
        // Tools store their own copy of the dependencies, so replacing a member of deps after this
        // loop does not reach the registered ones. A test that needs another generator has to
        // build its own tool.
        for (OrchardRecipeToolGroup g : {OrchardRecipeToolGroup::plantLibrary, OrchardRecipeToolGroup::treeSelections})
            for (const auto& tool : orchardRecipeToolsFrom(deps, g))
                registry->registerTool(tool);
        // Two species are enough to tell a filter from no filter. Apple also carries the name
        // Malus, which the search test uses in another case and with blanks around it.
        setSpecies({dictionarySpecies("ap", "apple", "苹果", QStringLiteral("Apple"), {QStringLiteral("Malus")}), dictionarySpecies("gr", "grape", "葡萄")});
    }

    // Writes the species straight into the local dictionary table, each as the JSON text of its
    // entity. The tools then resolve ids and names from these rows.
    void setSpecies(const QList<SpeciesEntity>& list)
    {
        std::vector<LocalRowValues> rows;
        for (const SpeciesEntity& s : list)
            rows.push_back(LocalDictionaryRowsCompanion::insert(kSpeciesTable, s.id, toJsonText(s.toJson())).values());
        run(device->db->dictionaries().replaceDictionary(std::move(rows), kSpeciesTable));
    }

    // What the model would get for this call, through the registry's schema check and dispatch.
    Json call(const char* tool, const Json& input) { return test::callTool(*registry, QString::fromLatin1(tool), input, std::nullopt, kWait); }
    // The same once the user approved the card: the host sets "confirmed".
    Json approved(const char* tool, Json input)
    {
        // Two versions of the arguments are needed: the first goes out with "confirmed" false, as
        // from the model, and the second is what the approval puts in its place. Setting the flag
        // in the first one would skip the step that this helper stands for.
        Json withConfirmation = input;
        withConfirmation["confirmed"] = true;
        input["confirmed"] = false;
        return test::callTool(*registry, QString::fromLatin1(tool), input, withConfirmation, kWait);
    }

    // Stores an unpublished soil recipe and returns the id that the repository gave it, since none
    // is set here. Components are named c0, c1 and so on and share the whole equally: two get 0.5
    // each.
    QString soilDraft(const char* title, int components, std::optional<double> ph = std::nullopt, QStringList species = {})
    {
        SoilRecipe r;
        r.meta.title = QString::fromUtf8(title);
        r.meta.applicableSpeciesIds = species;
        // Both times get the same instant. Listings sort by the update time, so the order in which
        // a test creates its recipes decides the order it expects back.
        r.meta.createdAt = r.meta.updatedAt = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < components; ++i)
            r.components << SoilComponent{QStringLiteral("c%1").arg(i), 1.0 / components, std::nullopt, false};
        r.phMin = ph;
        return recipeMetaOf(run(deps.recipes->upsert(r))).id;
    }

    // Makes a draft with one component and publishes it. The recipe leaves myDrafts and can from
    // then on be neither edited nor deleted through the tools.
    QString publishedSoil(const char* title, QStringList species = {})
    {
        const QString id = soilDraft(title, 1, std::nullopt, species);
        // publish is handed the update time of the row as stored, so the recipe is read back first
        // instead of assuming the time that was set before the upsert.
        run(deps.recipes->publish(RecipeKind::soil, id, recipeMetaOf(*run(deps.recipes->get(RecipeKind::soil, id))).updatedAt));
        return id;
    }

    // Creates a tree owned by the fixture's user, with one timestamp for planting, creation and
    // update. The selection tools refuse a tree id that is not this user's.
    QString tree()
    {
        const QString id = newUuid();
        const QString t = isoUtc(QDateTime::currentDateTimeUtc());
        run(deps.trees->createTree(TreeEntity::fromJson(Json{{"id", id.toStdString()},
                                                             {"user_id", user->toStdString()},
                                                             {"plant_date", t.toStdString()},
                                                             {"created_at", t.toStdString()},
                                                             {"updated_at", t.toStdString()}})));
        // Settles the tree's pending pushes before the id is handed out, so that a selection made
        // next does not run ahead of the tree it refers to.
        run(deps.trees->settlePushes());
        return id;
    }

    static QString newUuid();
};

// Without braces the id has the plain 36-character form, the same text in JSON, in filters and in
// the stored rows.
QString RecipeToolsTest::newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Arguments that reach the tools wrong fail before anything is read or written, in the stated
// order; the host's schema check turns away what the schemas rule out.
TEST_F(RecipeToolsTest, ArgumentErrorsAndRefusalsComeBeforeAnyWrite)
{
    // One draft and one published recipe, because the same call is refused for different reasons
    // depending on which it meets. The draft must survive the whole table, as the count at the end
    // shows.
    const QString draft = soilDraft("草稿", 2);
    const QString published = publishedSoil("已发布");
    struct Case {
        const char* tool;
        Json input;
        // Empty for refusals that come with a message but no error name, such as the "Not found:
        // no tree" answer.
        const char* error;
        const char* message; // the start of it
    };
    // The error name shows which step refused. InputValidationError comes from the schema check,
    // ArgumentError from the tool's own check, and the others from the state of the row. An empty
    // recipe_id is reported before the missing confirmation. The unknown species_id "nope" fails
    // although the name "apple" would resolve, so the id is not replaced by the name. Asking for
    // the soil draft's id under "feeding" gives RecipeNotFound, since an id counts only within its
    // kind.
    const std::vector<Case> cases = {
        {"orchard_get_recipe", Json{{"kind", "Soil"}, {"recipe_id", "x"}}, "InputValidationError", "orchard_get_recipe failed due to the following issue"},
        {"orchard_get_recipe", Json{{"recipe_id", "x"}}, "InputValidationError", "orchard_get_recipe failed"},
        {"orchard_get_recipe", Json{{"kind", "soil"}, {"recipe_id", ""}}, "ArgumentError", "recipe_id is required"},
        {"orchard_get_recipe", Json{{"kind", "soil"}, {"recipe_id", "no-such"}}, "RecipeNotFound", ""},
        {"orchard_search_recipes", Json{{"limit", "20"}}, "InputValidationError", ""},
        {"orchard_draft_recipe", Json{{"kind", "soil"}, {"species_id", "nope"}, {"species_canonical_name", "apple"}}, "ArgumentError",
         "Species not found. Pass a valid species_id or species_canonical_name."},
        {"orchard_revise_my_recipe", Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}, {"user_instructions", "   "}}, "ArgumentError",
         "user_instructions is required"},
        {"orchard_revise_my_recipe", Json{{"kind", "soil"}, {"recipe_id", published.toStdString()}, {"user_instructions", "多加沙"}},
         "PublishedRecipesAreImmutable", "This recipe is already published to the community and cannot be modified."},
        {"orchard_update_my_recipe", Json{{"kind", "soil"}, {"recipe_id", published.toStdString()}, {"title", "x"}}, "PublishedRecipesAreImmutable",
         "This recipe is already published to the community and cannot be edited."},
        {"orchard_update_my_recipe", Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}, {"extra", 1}}, "InputValidationError", ""},
        // The host turns a confirmation the model gives itself into none; here it arrives unset.
        {"orchard_delete_my_recipe", Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}}, "AwaitingUserConfirmation",
         "STOP. The user has not confirmed this deletion."},
        {"orchard_delete_my_recipe", Json{{"kind", "soil"}, {"recipe_id", ""}, {"confirmed", false}}, "ArgumentError", "recipe_id is required"},
        {"orchard_delete_my_recipe", Json{{"kind", "soil"}, {"recipe_id", published.toStdString()}, {"confirmed", true}}, "PublishedRecipesAreImmutable",
         "This recipe is already published and cannot be deleted."},
        {"orchard_publish_my_recipe", Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}, {"confirmed", false}}, "AwaitingUserConfirmation",
         "STOP. The user has not confirmed this publication."},
        {"orchard_publish_my_recipe", Json{{"kind", "soil"}, {"recipe_id", published.toStdString()}, {"confirmed", true}}, "AlreadyPublished", ""},
        {"orchard_publish_my_recipe", Json{{"kind", "feeding"}, {"recipe_id", draft.toStdString()}, {"confirmed", true}}, "RecipeNotFound", ""},
        {"orchard_select_recipe", Json{{"tree_id", ""}, {"kind", "soil"}, {"recipe_id", "r"}}, "ArgumentError", "tree_id is required"},
        {"orchard_select_recipe", Json{{"tree_id", "no-tree"}, {"kind", "soil"}, {"recipe_id", draft.toStdString()}}, "TreeNotFound", ""},
        // A tree that is not the user's is refused before any card.
        {"orchard_unselect_recipe", Json{{"tree_id", "t"}, {"kind", "soil"}}, "", "Not found: no tree of this user has the id t"},
        {"orchard_delete_my_bundle", Json{{"bundle_id", "b"}}, "InputValidationError", ""},
        {"orchard_delete_my_bundle", Json{{"bundle_id", "b"}, {"confirmed", false}}, "", "Not found: no growing protocol of this user has the id b"},
        {"orchard_publish_my_bundle", Json{{"bundle_id", ""}, {"confirmed", false}}, "ArgumentError", "bundle_id is required"},
        {"orchard_publish_my_bundle", Json{{"bundle_id", "b"}, {"confirmed", false}}, "", "Not found: no growing protocol of this user has the id b"},
        {"orchard_update_my_bundle", Json{{"bundle_id", "no-such"}}, "BundleNotFound", ""},
        {"orchard_draft_bundle", Json{{"species_canonical_name", "  APPLE "}, {"kinds", {"Soil"}}}, "InputValidationError", ""},
    };
    for (const Case& c : cases) {
        const Json r = call(c.tool, c.input);
        // The null default makes a result without "ok" differ from false, so a missing flag fails
        // the check instead of passing as a refusal.
        EXPECT_EQ(r.value("ok", Json(nullptr)), Json(false)) << c.tool << " " << c.input.dump() << " " << r.dump();
        EXPECT_EQ(str(r, "error"), QString::fromLatin1(c.error)) << c.tool << " " << c.input.dump() << " " << r.dump();
        // An empty expected message skips this check. Otherwise only the beginning is compared,
        // which leaves room for the details that follow it.
        if (*c.message)
            EXPECT_TRUE(str(r, "message").startsWith(QString::fromUtf8(c.message))) << c.tool << " " << r.dump();
    }
    // Arguments that skip the schema check: the tools' own checks, kind first.
    GetRecipeTool get(deps);
    // Both inputs also have an empty recipe_id, yet the message speaks of the kind, which proves
    // the order of the checks. "Soil" is unknown because kinds are matched with their exact case.
    for (const auto& [input, message] : std::vector<std::pair<Json, const char*>>{
             {Json{{"recipe_id", ""}}, "kind is required"}, {Json{{"kind", "Soil"}, {"recipe_id", ""}}, "Unknown recipe kind: Soil"}}) {
        try {
            run(get.execute(input));
            // Reached only if execute returned normally, so a check that stops throwing fails the
            // test instead of passing unnoticed.
            ADD_FAILURE() << message;
        } catch (const ToolArgumentError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(message));
        }
    }
    // The registry already refuses "Soil" through the schema. Executing the tool directly shows
    // that its own reading of the kinds list refuses a bad entry as well.
    DraftProtocolBundleTool bundleDraft(deps);
    EXPECT_THROW(run(bundleDraft.execute(Json{{"species_canonical_name", "  APPLE "}, {"kinds", {"Soil", 3}}})), ToolArgumentError);
    // Filter syntax in an id is only text: it matches no recipe and reaches no other row.
    for (const char* hostile : {"x&id=neq.0", "neq.0", "*", "x,or(id.neq.0)"}) {
        // Goes through approved so that a confirmation is at hand: the refusal then rests on the
        // lookup of the id and not on a card left unanswered.
        EXPECT_TRUE(str(approved("orchard_delete_my_recipe", Json{{"kind", "soil"}, {"recipe_id", hostile}}), "message").startsWith(u"Not found")) << hostile;
        EXPECT_TRUE(str(approved("orchard_publish_my_bundle", Json{{"bundle_id", hostile}}), "message").startsWith(u"Not found")) << hostile;
    }
    // Nothing was drafted, deleted or published along the way.
    EXPECT_TRUE(aux.requests().isEmpty());
    // Exactly one draft means both that the original is still there and that no drafting call
    // added another. The published recipe does not count here.
    EXPECT_EQ(run(deps.recipes->myDrafts(RecipeKind::soil)).size(), 1);
}

TEST_F(RecipeToolsTest, SearchAndListMineFilterSortAndSummarise)
{
    // Created in the order apple soil, soil draft, grape feeding, so newest first reads grape,
    // draft, apple. The names mineA, draft and grape hold the ids.
    const QString mineA = publishedSoil("苹果配土", {QStringLiteral("ap")});
    const QString draft = soilDraft("三种配料", 3, 5.5);
    FeedingRecipe feeding;
    feeding.meta.title = QStringLiteral("葡萄肥水");
    feeding.meta.applicableSpeciesIds = {QStringLiteral("gr")};
    feeding.meta.createdAt = feeding.meta.updatedAt = QDateTime::currentDateTimeUtc();
    // Three phases and a 90 day cycle are the numbers that the summary text of a feeding recipe is
    // built from.
    feeding.phases = {FeedingPhase{QStringLiteral("a")}, FeedingPhase{QStringLiteral("b")}, FeedingPhase{QStringLiteral("c")}};
    feeding.totalCycleDays = 90;
    const QString grape = recipeMetaOf(run(deps.recipes->upsert(feeding))).id;
    run(deps.recipes->publish(RecipeKind::feeding, grape, recipeMetaOf(*run(deps.recipes->get(RecipeKind::feeding, grape))).updatedAt));

    // Takes the data part of a result, not the envelope around it, and keeps the order of the list
    // so that sorting is checked along with membership.
    auto ids = [](const Json& r) {
        QStringList out;
        for (const Json& s : r["recipes"])
            out << str(s, "id");
        return out;
    };
    const Json everything = call("orchard_search_recipes", Json::object());
    // Without a kind the search covers all four, in this fixed order. Without arguments the echoed
    // filters are an empty object, not null.
    EXPECT_EQ(everything["data"]["kinds"], Json::parse(R"(["soil","feeding","pruning","repot"])"));
    EXPECT_EQ(everything["data"]["filters"], Json::object());
    EXPECT_EQ(ids(everything["data"]), (QStringList{grape, mineA})) << "newest update first, drafts never";
    const Json grapeSummary = everything["data"]["recipes"][0];
    EXPECT_EQ(str(grapeSummary, "summary"), QString::fromUtf8("3 个阶段 · 90天"));
    QStringList keys;
    // Collects the keys in the order they are written, so the comparison fixes the order of the
    // summary's fields as well as their names.
    for (auto it = grapeSummary.begin(); it != grapeSummary.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"id", "kind", "title", "description", "cover_emoji", "is_published", "is_verified", "applicable_species_ids",
                                 "applicable_cultivar_ids", "region_codes", "rating_avg", "rating_count", "adoption_count", "summary", "updated_at"}));

    struct Case {
        const char* name;
        Json input;
        QStringList expected;
        Json filters;
    };
    // Filters echo what was really applied. " MALUS " becomes species_id "ap", whereas "durian"
    // resolves to nothing, is dropped, and both recipes come back. With "gr" and "apple" together
    // the id decides. A limit of 0 still returns one recipe. The region filter is echoed and yet
    // keeps both recipes, neither of which was given a region code.
    const std::vector<Case> cases = {
        {"a name resolves, any case and blanks", Json{{"species_canonical_name", " MALUS "}}, {mineA}, Json{{"species_id", "ap"}}},
        {"a name that matches nothing filters nothing", Json{{"species_canonical_name", "durian"}}, {grape, mineA}, Json::object()},
        {"an id wins over a name", Json{{"species_id", "gr"}, {"species_canonical_name", "apple"}}, {grape}, Json{{"species_id", "gr"}}},
        {"one kind", Json{{"kind", "soil"}}, {mineA}, Json::object()},
        {"limit 0 is 1 per kind", Json{{"limit", 0}, {"kind", "soil"}}, {mineA}, Json::object()},
        {"region", Json{{"region", "华南"}}, {grape, mineA}, Json{{"region", "华南"}}},
    };
    for (const Case& c : cases) {
        const Json r = call("orchard_search_recipes", c.input)["data"];
        EXPECT_EQ(ids(r), c.expected) << c.name;
        EXPECT_EQ(r["filters"], c.filters) << c.name;
        EXPECT_EQ(r["count"], c.expected.size()) << c.name;
    }

    const Json mine = call("orchard_list_my_recipes", Json::object())["data"];
    // Unlike the search, the user's own list includes the unpublished draft, in its place by
    // update time.
    EXPECT_EQ(ids(mine), (QStringList{grape, draft, mineA}));
    const Json drafts = call("orchard_list_my_recipes", Json{{"drafts_only", true}})["data"];
    EXPECT_EQ(ids(drafts), QStringList{draft});
    // Three components and a lower pH of 5.5 give this text; a recipe's summary depends on its
    // kind.
    EXPECT_EQ(str(drafts["recipes"][0], "summary"), QString::fromUtf8("3 种配料 · pH 5.5"));
    EXPECT_EQ(recipeCountCardSummary(drafts), QStringLiteral("Found 1 recipe"));
    // Data without a count reads as zero, so the card has a line to show for an empty result too.
    EXPECT_EQ(recipeCountCardSummary(Json::object()), QStringLiteral("Found 0 recipes"));

    const Json got = call("orchard_get_recipe", Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}})["data"];
    EXPECT_EQ(got["payload"]["meta"]["title"], "三种配料");
    // Getting a recipe returns its full payload, components included, where search and list return
    // only the summary.
    EXPECT_EQ(got["payload"]["components"].size(), 3u);
    EXPECT_EQ(recipeGetCardSummary(got), QString::fromUtf8("Read 三种配料"));
    EXPECT_EQ(recipeGetCardSummary(Json{{"ok", false}}), QStringLiteral("Recipe not found"));
    // The chat reaches these cards by the tool's name.
    EXPECT_EQ(domainToolCardBuilder(QStringLiteral("orchard_list_my_bundles")), orchardRecipeToolCardBuilder(QStringLiteral("orchard_list_my_bundles")));
    EXPECT_TRUE(domainToolCardBuilder(QStringLiteral("orchard_get_recipe")));
}

TEST_F(RecipeToolsTest, UpdateKeepsWhatItIsNotGivenAndDeleteNeedsTheBackendToDelete)
{
    // Title, pH, species and two components are set so that the update below has something to
    // leave alone.
    const QString draft = soilDraft("原标题", 2, 6.0, {QStringLiteral("ap")});
    // An empty description is a value and is written. The title is absent from the call and
    // therefore stays, so absence and emptiness must be kept apart in the tool.
    const Json updated = call("orchard_update_my_recipe", Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}, {"description", ""}, {"region_codes", {"华南"}}});
    ASSERT_EQ(updated["ok"], true) << updated.dump();
    // Lists the changed fields in the order of the call, without kind and recipe_id, which only
    // say which recipe is meant.
    EXPECT_EQ(updated["data"]["updated_fields"], Json::parse(R"(["description","region_codes"])"));
    const SoilRecipe stored = std::get<SoilRecipe>(*run(deps.recipes->get(RecipeKind::soil, draft)));
    EXPECT_EQ(stored.meta.description, QString());
    EXPECT_EQ(stored.meta.title, QString::fromUtf8("原标题"));
    EXPECT_EQ(stored.meta.regionCodes, QStringList{QString::fromUtf8("华南")});
    EXPECT_EQ(stored.meta.applicableSpeciesIds, QStringList{QStringLiteral("ap")});
    EXPECT_EQ(stored.components.size(), 2);
    EXPECT_EQ(str(updated["data"]["recipe"], "summary"), QString::fromUtf8("2 种配料 · pH 6.0"));
    // A wrong type past the schema is an update failure, nothing written.
    UpdateMyRecipeTool update(deps);
    // A direct execute gives the tool's data without the envelope the registry adds. The wrong
    // type comes back as a result with an error name, not as an exception.
    const Json wrong = run(update.execute(Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}, {"title", 5}})).data;
    EXPECT_EQ(wrong["error"], "UpdateFailed");
    // A null clears the description, unlike the empty string above. In a list, the entry that is
    // not text is dropped and the rest is kept: 5 and "北京" leave only "北京", whereas a title of 5
    // failed the whole update.
    const Json cleared = run(update.execute(Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}, {"description", nullptr}, {"region_codes", {5, "北京"}}})).data;
    EXPECT_EQ(cleared["recipe"]["description"], nullptr);
    EXPECT_EQ(cleared["recipe"]["region_codes"], Json::parse(R"(["北京"])"));

    // Deleting needs the backend to delete a row: a copy the backend no longer has (gone on
    // another device) is reported, not passed off as deleted.
    const QString ghost = soilDraft("别处已删", 1);
    // The row is removed through the service's own connection, not through the device, so the
    // local copy stays and the two sides disagree.
    BackendQuery gone = devices.service().from(recipeKindTable(RecipeKind::soil));
    gone.remove().eq(QStringLiteral("id"), ghost.toStdString());
    run(gone.execute());
    const Json refused = approved("orchard_delete_my_recipe", Json{{"kind", "soil"}, {"recipe_id", ghost.toStdString()}});
    EXPECT_EQ(refused["error"], "DeleteFailed") << refused.dump();
    EXPECT_TRUE(run(deps.recipes->get(RecipeKind::soil, ghost))) << "the local copy stays until the backend deletes";

    const Json deleted = approved("orchard_delete_my_recipe", Json{{"kind", "soil"}, {"recipe_id", draft.toStdString()}});
    ASSERT_EQ(deleted["ok"], true) << deleted.dump();
    // The result still carries the title, which has to be read before the row is gone. That it is
    // the first title also shows that the failed update wrote nothing.
    EXPECT_EQ(deleted["data"]["title"], "原标题");
    EXPECT_EQ(deleted["data"]["deleted"], true);
    EXPECT_FALSE(run(deps.recipes->get(RecipeKind::soil, draft)));
}

// A tree uses one recipe per kind: selecting again reaffirms and restarts the rating wait;
// unselecting asks, and succeeds only when the backend removed the row.
TEST_F(RecipeToolsTest, SelectionsReplaceReaffirmListAndUnselect)
{
    const QString t = tree();
    const QString a = publishedSoil("配土 A");
    const QString b = publishedSoil("配土 B");
    // Leaves "notes" out of the call when none are given instead of sending an empty text. The
    // tool keeps the stored notes in the first case and replaces them when the key is there.
    auto select = [&](const QString& recipe, std::optional<std::string> notes = std::nullopt) {
        Json args{{"tree_id", t.toStdString()}, {"kind", "soil"}, {"recipe_id", recipe.toStdString()}};
        if (notes)
            args["notes"] = *notes;
        return call("orchard_select_recipe", args);
    };
    const Json first = select(a, "试一周");
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["data"]["action"], "selected");
    EXPECT_EQ(first["data"]["previous_recipe_id"], nullptr);
    // The rating wait is three days and counts down with the days in use, so a new selection shows
    // the full three.
    EXPECT_EQ(first["data"]["selection"]["rating_unlocks_in_days"], 3);
    // Selecting the same recipe again starts the rating wait anew, even after ten days of use.
    const QString firstId = str(first["data"], "selection_id");
    const QString tenDaysAgo = isoUtc(QDateTime::currentDateTimeUtc().addDays(-10));
    // Writes a local row under the id of the existing selection with its times moved back ten
    // days. Without this, zero days in use after the next call would prove nothing.
    run(mirrorGenericRow(*device->db, kRecipeSelectionsTable,
                         Json{{"id", firstId.toStdString()}, {"user_id", user->toStdString()}, {"tree_id", t.toStdString()}, {"recipe_kind", "soil"},
                              {"recipe_id", a.toStdString()}, {"notes", "试一周"}, {"selected_at", tenDaysAgo.toStdString()},
                              {"created_at", tenDaysAgo.toStdString()}, {"updated_at", tenDaysAgo.toStdString()}}));
    const Json reaffirmed = select(a);
    EXPECT_EQ(reaffirmed["data"]["action"], "reaffirmed");
    EXPECT_EQ(reaffirmed["data"]["selection"]["days_selected"], 0);
    EXPECT_EQ(reaffirmed["data"]["selection"]["rating_unlocks_in_days"], 3);
    // A switch without notes keeps the user's notes; the row stays the one of this tree and kind.
    const Json switched = select(b);
    EXPECT_EQ(switched["data"]["action"], "switched");
    EXPECT_EQ(switched["data"]["previous_recipe_id"], a.toStdString());
    EXPECT_EQ(switched["data"]["selection"]["recipe_title"], "配土 B");
    EXPECT_EQ(switched["data"]["selection"]["notes"], "试一周");
    // The id stays the same through reaffirming and switching: the selection of a tree and kind is
    // changed in place, so a caller may hold on to it.
    EXPECT_EQ(str(switched["data"], "selection_id"), firstId);
    EXPECT_EQ(select(b, "换新芽")["data"]["selection"]["notes"], "换新芽");

    // Days in use from the stored time; a deleted recipe shows no title.
    const QString other = tree();
    // Two days and 23 hours, or 255600 seconds. Only full days count, so the listing shows 2 days
    // in use and 3 - 2 = 1 day until rating; rounding would give 3 and 0.
    const QDateTime almostThree = QDateTime::currentDateTimeUtc().addSecs(-(2 * 86400 + 23 * 3600));
    // The recipe id "gone" has no recipe behind it. The selection must still be listed, with a
    // null title.
    run(mirrorGenericRow(*device->db, kRecipeSelectionsTable,
                         Json{{"id", newUuid().toStdString()}, {"user_id", user->toStdString()}, {"tree_id", other.toStdString()}, {"recipe_kind", "pruning"},
                              {"recipe_id", "gone"}, {"selected_at", isoUtc(almostThree).toStdString()}, {"created_at", isoUtc(almostThree).toStdString()},
                              {"updated_at", isoUtc(almostThree).toStdString()}}));
    const Json listed = call("orchard_list_tree_selections", Json{{"tree_id", other.toStdString()}})["data"];
    // The first tree has a selection too, so a count of one shows that the tree_id argument
    // narrows the list.
    ASSERT_EQ(listed["count"], 1) << listed.dump();
    EXPECT_EQ(listed["selections"][0]["days_selected"], 2);
    EXPECT_EQ(listed["selections"][0]["rating_unlocks_in_days"], 1);
    EXPECT_EQ(listed["selections"][0]["recipe_title"], nullptr);
    EXPECT_EQ(selectionCountCardSummary(listed), QStringLiteral("Found 1 selection"));
    EXPECT_EQ(selectionCountCardSummary(Json{{"count", 0}}), QStringLiteral("Found 0 selections"));

    // The removal leaves this device at once and waits in the outbox for the backend.
    const Json queued = approved("orchard_unselect_recipe", Json{{"tree_id", other.toStdString()}, {"kind", "pruning"}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    EXPECT_FALSE(run(deps.selections->getActive(RecipeKind::pruning, other)));

    const Json removed = approved("orchard_unselect_recipe", Json{{"tree_id", t.toStdString()}, {"kind", "soil"}});
    ASSERT_EQ(removed["ok"], true) << removed.dump();
    EXPECT_EQ(removed["data"]["action"], "unselected");
    EXPECT_EQ(removed["data"]["previous_recipe_title"], "配土 B");
    EXPECT_FALSE(run(deps.selections->getActive(RecipeKind::soil, t)));
    // Unselecting when nothing is selected counts as a success that did nothing, so a repeated
    // call does no harm and is not reported as an error.
    EXPECT_EQ(approved("orchard_unselect_recipe", Json{{"tree_id", t.toStdString()}, {"kind", "soil"}})["data"]["action"], "noop");
    // A selection made after the removal is a new one: the removed selection's notes do not return.
    const Json fresh = select(a);
    EXPECT_EQ(fresh["data"]["action"], "selected");
    EXPECT_EQ(fresh["data"]["selection"]["notes"], nullptr) << fresh.dump();
}

// Stop while the helper model drafts: the call ends stopped and nothing of the draft is stored,
// even when the reply comes in after Stop.
TEST_F(RecipeToolsTest, StopWhileTheModelDraftsStoresNothing)
{
    struct Case {
        const char* tool;
        Json input;
    };
    // Both tools ask the helper model before they store anything, the bundle tool once for each
    // kind. One kind keeps it to a single reply.
    const Case cases[] = {
        {"orchard_draft_recipe", Json{{"kind", "soil"}, {"species_canonical_name", "apple"}}},
        {"orchard_draft_bundle", Json{{"species_canonical_name", "apple"}, {"kinds", {"soil"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // The held reply is a complete soil recipe, so it would be stored if the tool went on
        // after the stop. The hold name contains the tool's name, which keeps the two rounds
        // apart.
        const std::exception_ptr failure =
            test::callStoppedOnArrival(aux, json({{"title", "停了还存"}, {"components", {{{"name", "泥炭"}, {"ratio", 1}}}}}),
                                       QStringLiteral("hold-%1").arg(QString::fromLatin1(c.tool)),
                                       [&] { run(registry->lookup(QString::fromLatin1(c.tool))->execute(c.input)); });
        // A null failure means that the call ran to its end. An exception of another sort does not
        // pass either: the stop has to come out as a cancellation.
        EXPECT_TRUE(isCancellation(failure)) << (failure ? failureText(failure).toStdString() : "it stored the draft");
        // Both stores are checked because a bundle call also makes recipe drafts, which could
        // remain even where no bundle was saved.
        EXPECT_TRUE(run(deps.recipes->myDrafts(RecipeKind::soil)).isEmpty());
        EXPECT_TRUE(run(deps.bundles->myBundles()).isEmpty());
    }
}

TEST_F(RecipeToolsTest, BundlesDraftListUpdateDeleteAndPublish)
{
    // Repeated kinds keep their first place; the feeding reply does not read and is reported.
    aux.enqueue({json({{"procedure_steps", {{{"action", "脱盆"}}}}, {"cycle_months", 12}}), json({{"components", {{{"name", "泥炭"}, {"ratio", 0.5}}}}})});
    // "repot", "soil", "repot" needs two replies, queued in that order. generated_kinds follows
    // the request, while the stored bundle lists its kinds in the fixed order soil, repot.
    const Json two = call("orchard_draft_bundle", Json{{"species_canonical_name", "  APPLE "}, {"kinds", {"repot", "soil", "repot"}}});
    ASSERT_EQ(two["ok"], true) << two.dump();
    EXPECT_EQ(two["data"]["generated_kinds"], Json::parse(R"(["repot","soil"])"));
    EXPECT_EQ(two["data"]["bundle"]["contained_kinds"], Json::parse(R"(["soil","repot"])"));
    EXPECT_FALSE(two["data"].contains("partial_failures"));
    // An empty kinds list stands for all four, answered in the order soil, feeding, pruning,
    // repot. "weekly" is text where a list of phases is expected, so feeding fails alone; empty
    // lists are accepted for the other three.
    aux.enqueue({json({{"components", Json::array()}}), json({{"phases", "weekly"}}), json({{"seasons", Json::array()}}), json({{"triggers", Json::array()}})});
    const Json three = call("orchard_draft_bundle", Json{{"species_id", "gr"}, {"kinds", Json::array()}});
    ASSERT_EQ(three["ok"], true) << three.dump();
    EXPECT_EQ(three["data"]["generated_kinds"], Json::parse(R"(["soil","pruning","repot"])"));
    EXPECT_TRUE(three["data"]["partial_failures"].contains("feeding"));
    // The count in the message is that of the drafts made, three of four, and not of the kinds
    // asked for.
    EXPECT_EQ(str(three["data"], "message"),
              QStringLiteral("Bundle + 3 recipe draft(s) saved as private. Open the bundle editor to preview / tweak, then publish when ready."));
    const QString older = str(two["data"]["bundle"], "id");
    const QString newer = str(three["data"]["bundle"], "id");

    const Json updated = call("orchard_update_my_bundle", Json{{"bundle_id", older.toStdString()}, {"description", ""}});
    ASSERT_EQ(updated["ok"], true) << updated.dump();
    EXPECT_EQ(updated["data"]["updated_fields"], Json::parse(R"(["description"])"));
    EXPECT_EQ(updated["data"]["bundle"]["description"], "");
    // The recipe links are not among the arguments and have to come through the update unchanged,
    // or the bundle would lose its recipes.
    EXPECT_EQ(updated["data"]["bundle"]["repot_recipe_id"], two["data"]["bundle"]["repot_recipe_id"]);
    // Returns the ids in the order of the listing. It checks "ok" itself, because a failed call
    // would otherwise look like an empty list.
    auto listed = [&](bool draftsOnly) {
        QStringList out;
        const Json r = call("orchard_list_my_bundles", Json{{"drafts_only", draftsOnly}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        for (const Json& b : r["data"]["bundles"])
            out << str(b, "id");
        return out;
    };
    EXPECT_EQ(listed(false), (QStringList{older, newer})) << "the update made it the newest";

    // Publishing freezes the bundle: a second publish, a delete and an update are each refused
    // below under their own error name, even with the user's approval.
    const Json published = approved("orchard_publish_my_bundle", Json{{"bundle_id", newer.toStdString()}});
    ASSERT_EQ(published["ok"], true) << published.dump();
    EXPECT_EQ(approved("orchard_publish_my_bundle", Json{{"bundle_id", newer.toStdString()}})["error"], "AlreadyPublished");
    EXPECT_EQ(listed(true), QStringList{older});
    EXPECT_EQ(approved("orchard_delete_my_bundle", Json{{"bundle_id", newer.toStdString()}})["error"], "PublishedBundlesAreImmutable");
    EXPECT_EQ(call("orchard_update_my_bundle", Json{{"bundle_id", newer.toStdString()}, {"title", "x"}})["error"], "PublishedBundlesAreImmutable");
    EXPECT_EQ(bundleCountCardSummary(Json{{"count", 1}}), QStringLiteral("Found 1 bundle"));
    EXPECT_EQ(bundleCountCardSummary(Json{{"count", 0}}), QStringLiteral("Found 0 bundles"));

    // The bundle's save fails after its recipes were drafted: the drafts are reported as made.
    BackendClient signedOut(BackendConfig{devices.server.backend->url(), devices.server.backend->anonKey()});
    // A copy, so the registered tools keep the working generator. Only the bundle repository
    // differs; recipes are still saved through the signed-in client, which gives the half-finished
    // outcome wanted here.
    OrchardRecipeDeps failing = deps;
    failing.bundleGenerator = std::make_shared<ProtocolBundleAiGenerator>([this]() -> Task<std::optional<AiModel>> { co_return model; }, deps.recipeGenerator,
                                                                          std::make_shared<ProtocolBundleRepository>(&signedOut, device->db));
    aux.enqueue(json({{"components", {{{"name", "河沙"}, {"ratio", 1}}}}}));
    DraftProtocolBundleTool unsaved(failing);
    const Json orphan = run(unsaved.execute(Json{{"species_id", "ap"}, {"kinds", {"soil"}}})).data;
    // The call counts as a success although the bundle is null, because a draft was stored. The
    // save error and the recipe ids travel beside it so that the draft can be found.
    EXPECT_EQ(orphan["ok"], true) << orphan.dump();
    EXPECT_EQ(orphan["bundle"], nullptr);
    EXPECT_EQ(orphan["bundle_save_error"], "Bad state: Not authenticated");
    const QString orphanId = str(orphan["recipe_ids"], "soil");
    EXPECT_TRUE(run(deps.recipes->get(RecipeKind::soil, orphanId))) << "the reported draft is there";
    EXPECT_TRUE(str(orphan, "message").startsWith(QStringLiteral("1 recipe draft(s) saved as private, but the bundle itself could not be saved: ")));

    // A bundle the backend no longer has is not reported deleted.
    BackendQuery gone = devices.service().from(kBundlesTable);
    // Removes the row behind the device's back, as in the recipe test. The refused delete then
    // leaves both bundles in the local listing.
    gone.remove().eq(QStringLiteral("id"), older.toStdString());
    run(gone.execute());
    EXPECT_EQ(approved("orchard_delete_my_bundle", Json{{"bundle_id", older.toStdString()}})["error"], "DeleteFailed");
    EXPECT_EQ(listed(false).size(), 2);
}

// Which calls ask, with which card, and how each tool presents itself.
TEST_F(RecipeToolsTest, PermissionCardsAndToolFlags)
{
    struct Card {
        const char* tool;
        const char* title;
        bool destructive;
    };
    // The questions are read in the interface's default language, Chinese; the card looks up the labels.
    const auto chinese = test::chineseUntilDone();
    // The flag here colours the card and is not the tool's isDestructive: publishing and
    // unselecting are false in this table but appear in the destructive list further down.
    const Card cards[] = {{"orchard_delete_my_recipe", "删除草稿配方", true},
                          {"orchard_publish_my_recipe", "发布配方到社区", false},
                          {"orchard_unselect_recipe", "取消选用配方", false},
                          {"orchard_publish_my_bundle", "发布栽培方案到社区", false},
                          {"orchard_delete_my_bundle", "删除栽培方案", true}};
    for (const Card& c : cards) {
        const std::shared_ptr<AiTool> tool = registry->lookup(QString::fromLatin1(c.tool));
        ASSERT_TRUE(tool) << c.tool;
        // Only the boolean true counts as a confirmation. The text "true" asks again, just like a
        // missing flag or false.
        for (const Json& unconfirmed : {Json::object(), Json{{"confirmed", false}}, Json{{"confirmed", "true"}}}) {
            const PermissionDecision d = tool->checkPermissions(unconfirmed);
            ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(d)) << c.tool;
            const auto& ask = std::get<PermissionAskConfirm>(d);
            EXPECT_EQ(ask.title, QString::fromUtf8(c.title));
            EXPECT_EQ(ask.destructive, c.destructive) << c.tool;
            EXPECT_EQ(ask.confirmLabel, QStringLiteral("Confirm"));
            EXPECT_EQ(ask.cancelLabel, QStringLiteral("Cancel"));
            // The card offers no rule to remember, so each such call has to be confirmed by
            // itself.
            EXPECT_FALSE(ask.suggestions);
        }
        EXPECT_TRUE(std::holds_alternative<PermissionAllow>(tool->checkPermissions(Json{{"confirmed", true}}))) << c.tool;
    }

    // A tool's place in this list also decides whether it may run beside others and whether it is
    // shown as OrchardQuery. A new reading tool has to be added here and in the names below.
    const QStringList readOnly{"orchard_search_recipes", "orchard_get_recipe", "orchard_list_my_recipes", "orchard_list_my_bundles", "orchard_list_tree_selections"};
    const QStringList destructive{"orchard_unselect_recipe", "orchard_delete_my_recipe", "orchard_publish_my_recipe", "orchard_delete_my_bundle",
                                  "orchard_publish_my_bundle"};
    QStringList names;
    for (OrchardRecipeToolGroup g : {OrchardRecipeToolGroup::plantLibrary, OrchardRecipeToolGroup::treeSelections})
        for (const auto& tool : orchardRecipeToolsFrom(deps, g)) {
            names << tool->name();
            EXPECT_EQ(tool->readOnly(), readOnly.contains(tool->name())) << tool->name().toStdString();
            EXPECT_EQ(tool->isConcurrencySafe(Json::object()), readOnly.contains(tool->name())) << tool->name().toStdString();
            EXPECT_EQ(tool->isDestructive(Json::object()), destructive.contains(tool->name())) << tool->name().toStdString();
            EXPECT_EQ(tool->userFacingName(Json::object()), readOnly.contains(tool->name()) ? QStringLiteral("OrchardQuery") : QStringLiteral("Orchard"));
            // This is what makes the schema check refuse unknown arguments, such as "extra" in the
            // first test.
            EXPECT_EQ(tool->parametersSchema()["additionalProperties"], false) << tool->name().toStdString();
        }
    // The order is part of the contract: the thirteen plant library tools first, then the three
    // for tree selections, each group in the order it is built.
    EXPECT_EQ(names, (QStringList{"orchard_search_recipes", "orchard_get_recipe", "orchard_draft_recipe", "orchard_list_my_recipes", "orchard_update_my_recipe",
                                  "orchard_revise_my_recipe", "orchard_delete_my_recipe", "orchard_publish_my_recipe", "orchard_draft_bundle",
                                  "orchard_list_my_bundles", "orchard_update_my_bundle", "orchard_delete_my_bundle", "orchard_publish_my_bundle",
                                  "orchard_list_tree_selections", "orchard_select_recipe", "orchard_unselect_recipe"}));

    struct Subject {
        const char* tool;
        Json input;
        const char* line;
    };
    // Reading tools label and quote their arguments, as in id: "r1", while the others show the
    // bare value first. The search puts the species before the kind whatever the order in the
    // input, and shows an empty line without arguments.
    const std::vector<Subject> subjects = {
        {"orchard_search_recipes", Json{{"kind", "soil"}, {"species_canonical_name", "apple"}}, "species: \"apple\", kind: \"soil\""},
        {"orchard_search_recipes", Json::object(), ""},
        {"orchard_get_recipe", Json{{"recipe_id", "r1"}}, "id: \"r1\""},
        {"orchard_draft_recipe", Json{{"kind", "soil"}, {"species_canonical_name", "apple"}}, "soil, apple"},
        {"orchard_publish_my_recipe", Json{{"recipe_id", "r1"}}, "r1"},
        {"orchard_list_tree_selections", Json{{"tree_id", "t1"}}, "tree: \"t1\""},
        {"orchard_select_recipe", Json{{"recipe_id", "r1"}, {"tree_id", "t1"}}, "r1, tree: t1"},
        {"orchard_draft_bundle", Json{{"species_canonical_name", "grape"}}, "grape"},
        {"orchard_delete_my_bundle", Json{{"bundle_id", "b1"}}, "b1"},
    };
    for (const Subject& s : subjects)
        EXPECT_EQ(registry->lookup(QString::fromLatin1(s.tool))->renderToolUseMessage(s.input, false), QString::fromUtf8(s.line)) << s.tool;
}

// What each successful call makes stale, by tool name and the call's arguments.
// Which providers each recipe write names stands in the domain's invalidation table
// (OrchardToolRules.InvalidationsFollowTheToolTable).
TEST(RecipeToolRefreshes, ARecipeWriteDropsOnlyItsOwnEntries)
{
    // Applied to a container: the named members go, the others stay.
    StateContainer container;
    // The key joins kind and id with a colon. r9 and the feeding list serve as the control: they
    // must survive an update of soil recipe r1.
    const Provider<AsyncNotifier<std::optional<AnyRecipe>>> r1 = recipeByIdProvider(QStringLiteral("soil:r1"));
    const Provider<AsyncNotifier<std::optional<AnyRecipe>>> r9 = recipeByIdProvider(QStringLiteral("soil:r9"));
    const Provider<AsyncNotifier<QList<SoilRecipe>>> soil = soilRecipesProvider(RecipeListingKey{});
    const Provider<AsyncNotifier<QList<FeedingRecipe>>> feeding = feedingRecipesProvider(RecipeListingKey{});
    // A notifier that already holds data, so building the providers needs no repository and no
    // database.
    auto still = [] { return AsyncNotifier<std::optional<AnyRecipe>>(AsyncValue<std::optional<AnyRecipe>>::data(std::nullopt)); };
    container.overrideWith(r1, [&](StateContainer&) { return still(); });
    container.overrideWith(r9, [&](StateContainer&) { return still(); });
    container.overrideWith(soil, [](StateContainer&) { return AsyncNotifier<QList<SoilRecipe>>(AsyncValue<QList<SoilRecipe>>::data({})); });
    container.overrideWith(feeding, [](StateContainer&) { return AsyncNotifier<QList<FeedingRecipe>>(AsyncValue<QList<FeedingRecipe>>::data({})); });
    // Overriding a provider does not build it. Each is read once so that a later isBuilt of false
    // means it was dropped and not that it was never there.
    container.read(r1), container.read(r9), container.read(soil), container.read(feeding);
    // Only the name and the arguments of the call are given. Kind "soil" and id "r1" together
    // select the entry to drop, and the kind alone selects the list.
    OrchardDomain().onToolSucceeded(container, QStringLiteral("orchard_update_my_recipe"), Json{{"kind", "soil"}, {"recipe_id", "r1"}});
    EXPECT_FALSE(container.isBuilt(r1));
    EXPECT_FALSE(container.isBuilt(soil));
    EXPECT_TRUE(container.isBuilt(r9));
    EXPECT_TRUE(container.isBuilt(feeding));
    container.dispose();
}

} // namespace recipe_tools_test

namespace recipe_tools_test {

// Accepts a result with or without the "data" envelope and finds the id either in the returned
// recipe or in a plain recipe_id. Without either the id is empty, which the conversation test
// checks for.
QString recipeIdIn(const Json& result)
{
    const Json& data = result.contains("data") ? result["data"] : result;
    return data.contains("recipe") ? str(data["recipe"], "id") : str(data, "recipe_id");
}

// The arguments are sent as JSON text in a single piece. The id comes back as toolCallId on the
// result event, which is how the test below knows the step it has reached.
ModelTurn toolCallTurn(const char* id, const char* tool, const Json& args)
{
    return ModelTurn::reply({ModelStep::toolCall(QString::fromLatin1(id), QString::fromLatin1(tool), {toJsonText(args)})});
}

// One conversation turn against the scripted model: the agent drafts a soil recipe with the
// user's numbers, revises it, and publishes it only after the user approves the card; the
// model's own "confirmed" counts for nothing.
TEST_F(RecipeToolsTest, ATurnDraftsRevisesAndPublishesBehindTheCard)
{
    // Speaks for the conversation's model, while aux answers the generators behind the tools. Two
    // servers keep the two sequences of replies from mixing.
    test::ScriptedModelServer chat;
    ChatEndpoint endpoint;
    endpoint.model.id = QStringLiteral("custom:chat");
    endpoint.openAi = std::make_shared<OpenAiClient>(
        LlmProviderConfig{chat.openAiBaseUrl(), QStringLiteral("sk-orchard"), QStringLiteral("scripted-model"), 0.7, 4096, {}}, scriptedSub(chat), nullptr,
        nullptr, LlmStreamTimings{5000, 5000, 20});
    QStringList succeeded;
    // Records the names in the order of success, so that the test can show that each of the three
    // steps went through exactly once.
    registry->onToolSucceeded = [&](const QString& name, const Json&, const Json&) { succeeded << name; };
    AiServiceOptions o;
    o.endpointProvider = [endpoint] { return std::optional<ChatEndpoint>(endpoint); };
    o.toolRegistry = registry;
    o.sessionIdProvider = [] { return QStringLiteral("conv-orchard"); };
    o.userIdProvider = [this] { return *user; };
    o.projectIdProvider = [] { return QString(); };
    // Carries the same id as sessionIdProvider, so that the scope and the service speak of one
    // conversation.
    o.scope = std::make_shared<SessionScope>(QStringLiteral("conv-orchard"));
    o.systemPromptBuilder = [](QStringList) -> Task<QString> { co_return QStringLiteral("You help with plants."); };
    AiService service(std::move(o));

    const QString verbatim = QString::fromUtf8("50% 泥炭 + 30% 珍珠岩");
    chat.enqueue(toolCallTurn("c1", "orchard_draft_recipe", Json{{"kind", "soil"}, {"species_canonical_name", "apple"}, {"user_instructions", verbatim.toStdString()}}));
    // First reply for the draft, second for the revision. The revision lowers the second component
    // from 0.3 to 0.1 and gives no title, so the title checked at the end has to come from the
    // draft.
    aux.enqueue(json({{"title", "苹果配土"}, {"components", {{{"name", "泥炭"}, {"ratio", 0.5}}, {{"name", "珍珠岩"}, {"ratio", 0.3}}}}, {"ph_min", 5.5}}));
    aux.enqueue(json({{"components", {{{"name", "泥炭"}, {"ratio", 0.5}}, {{"name", "珍珠岩"}, {"ratio", 0.1}}}}}));
    QString recipeId;
    bool publishedBeforeApproval = false;
    std::optional<PermissionAskConfirm> card;
    // The next turns are queued from here because they need the recipe's id, known only from the
    // first result. They must be in place before the service asks the model again, so this happens
    // while the result event is handled.
    auto onEvent = [&](const AgentEvent& e) {
        if (e.kind() != AgentEventKind::toolResult)
            return;
        const auto* r = e.as<AgentToolResultEvent>();
        if (r->toolCallId == u"c1") {
            recipeId = recipeIdIn(r->result);
            chat.enqueue(toolCallTurn("c2", "orchard_revise_my_recipe",
                                      Json{{"kind", "soil"}, {"recipe_id", recipeId.toStdString()}, {"user_instructions", "珍珠岩改成 10%"}}));
        } else if (r->toolCallId == u"c2") {
            // The model claims the confirmation itself. The card must appear all the same, which
            // the handler below records.
            chat.enqueue(toolCallTurn("c3", "orchard_publish_my_recipe", Json{{"kind", "soil"}, {"recipe_id", recipeId.toStdString()}, {"confirmed", true}}));
            chat.enqueue(ModelTurn::reply({ModelStep::text({QString::fromUtf8("已发布到社区。")})}));
        }
    };
    // Stands in for the user. It reads the recipe before it answers, so publishedBeforeApproval
    // tells whether anything was published while the card was still open.
    service.permissionRequestHandler = [&](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
        if (const auto* ask = std::get_if<PermissionAskConfirm>(&request->ask()))
            card = *ask;
        const std::optional<AnyRecipe> now = co_await deps.recipes->get(RecipeKind::soil, recipeId);
        publishedBeforeApproval = now && recipeMetaOf(*now).isPublished;
        PermissionResponse answer;
        answer.source = PermissionResponseSource::human;
        answer.allowed = true;
        answer.userApproved = true;
        co_return answer;
    };

    QList<MessagePtr> history{std::make_shared<UserMessage>(QString::fromUtf8("帮我起草一份苹果配土方案，") + verbatim + QString::fromUtf8("，然后珍珠岩改成 10% 再发布"))};
    // Returns the closing text of the model, which arrives only after the draft, the revision and
    // the approved publication have been answered.
    EXPECT_EQ(runTask(service.sendMessage(TurnCancelToken(), history, true, onEvent), 60000), QString::fromUtf8("已发布到社区。"));

    ASSERT_FALSE(recipeId.isEmpty());
    ASSERT_TRUE(card) << "the publication asked";
    // The title is in English here, as this test does not switch to Chinese the way the card test
    // does.
    EXPECT_EQ(card->title, QStringLiteral("Publish recipe to the community"));
    EXPECT_FALSE(publishedBeforeApproval);
    EXPECT_EQ(succeeded, (QStringList{"orchard_draft_recipe", "orchard_revise_my_recipe", "orchard_publish_my_recipe"}));
    // The first request to aux is the one for the draft. The text must stand in its body as it was
    // typed, percent signs and characters included.
    EXPECT_TRUE(QString::fromUtf8(aux.requests().first().body).contains(verbatim)) << "the user's numbers reach the generator verbatim";

    // Reads the row from the backend and not from the device, so that the publication is shown to
    // have got there.
    BackendQuery q = devices.service().from(recipeKindTable(RecipeKind::soil));
    q.select().eq(QStringLiteral("id"), recipeId.toStdString()).single();
    const Json row = run(q.execute());
    EXPECT_EQ(row["is_published"], true);
    EXPECT_EQ(row["author_id"], user->toStdString());
    EXPECT_EQ(row["title"], "苹果配土");
    const SoilRecipe stored = SoilRecipe::fromSupabaseRow(row);
    ASSERT_EQ(stored.components.size(), 2);
    // The second component is the one that went from 0.3 to 0.1. It sits in the row under the
    // draft's id, so the revision did not make a second recipe.
    EXPECT_EQ(stored.components[1].ratio, 0.1) << "revised in place";
    EXPECT_EQ(run(deps.recipes->myDrafts(RecipeKind::soil)).size(), 0);
}

} // namespace recipe_tools_test
