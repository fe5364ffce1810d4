/*
 * Tests the orchard tools at three depths. The first tests feed tables of cases to the plain rule
 * functions. OrchardToolsTest then calls the real tools against a local backend with a small
 * dictionary and a scripted classifier, and PomologyConversationTest adds a scripted chat model,
 * so that calls also pass through the turn loop and the permission step. The order matters:
 * start() signs in and fills the tool table before call() can be used, open() follows it for
 * conversations, and scripted replies are queued before the call or turn that consumes them.
 */
#include "plugins/orchard/orchard_domain.h"
#include "plugins/orchard/pest_control/application/pest_providers.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/tools/tree_ref.h"
#include "plugins/shared/capability_tool_cards.h"
#include "app/state/conversation/after_turn_memory.h"
#include "app/state/ai_service_provider.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/model_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/small_fast_providers.h"
#include "app/state/tool_cards/tool_card_builder.h"
#include "plugins/domain_tool_wiring.h"
#include "query_engine/personas.h"
#include "services/api/openai_client.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tools/file_tools_sandbox.h"
#include "utils/permissions/permission_request.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/interface_language.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "tool.h"
#include "tool_registry.h"
#include "utils/outside_text.h"

#include <QtCore/QTimeZone>

#include <ctime>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::ModelStep;
using tallisk::test::ModelTurn;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace orchard_tools_test {

constexpr int kWait = 30000;
// A fixed time for the rows' created_at and updated_at, so the dictionary data does not depend on
// the clock.
const char* const kStamp = "2026-01-01T00:00:00Z";

// Lets the synchronous test bodies wait for a coroutine and take its value. An exception from the
// task reaches the caller, which argumentError() relies on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// Plants at local midnight and stores it in UTC, as references show the user's local month. A null
// cultivar leaves the field unset, which is a different case from a blank name.
TreeEntity treeOf(const char* cultivar, QDate planted)
{
    TreeEntity t;
    if (cultivar)
        t.cultivarName = QString::fromUtf8(cultivar);
    t.plantDate = QDateTime(planted, QTime(0, 0)).toUTC();
    return t;
}

SpeciesEntity speciesNamed(const char* zh)
{
    SpeciesEntity s;
    s.displayNameZh = QString::fromUtf8(zh);
    return s;
}

// Covers the functions that need no account or backend: the wording of references, argument
// parsing, and the summaries of the query tools' cards.
TEST(OrchardToolRules, DisplayReferencesAndArgumentRules)
{
    const QDate march(2024, 3, 5);
    // The model's reference keeps its Chinese in every interface language; the cards' follows it.
    struct Ref {
        const char* cultivar;
        std::optional<SpeciesEntity> species;
        const char* expected;
        const char* shown;
    };
    // The cases are a cultivar with its species, a cultivar that only repeats the species once
    // trimmed, no cultivar, no species, and neither. A repeated name is shown once, and with
    // neither name a placeholder stands in.
    for (const Ref& r : {Ref{"富士", speciesNamed("苹果"), "富士苹果（2024-03 栽种）", "富士苹果 (planted 2024-03)"},
                         Ref{" 苹果 ", speciesNamed("苹果"), "苹果（2024-03 栽种）", "苹果 (planted 2024-03)"},
                         Ref{nullptr, speciesNamed("苹果"), "苹果（2024-03 栽种）", "苹果 (planted 2024-03)"},
                         Ref{"富士", std::nullopt, "富士（2024-03 栽种）", "富士 (planted 2024-03)"},
                         Ref{"  ", std::nullopt, "未命名植物（2024-03 栽种）", "Unnamed plant (planted 2024-03)"}}) {
        EXPECT_EQ(buildTreeDisplayRef(treeOf(r.cultivar, march), r.species), QString::fromUtf8(r.expected)) << r.expected;
        EXPECT_EQ(buildTreeShownRef(treeOf(r.cultivar, march), r.species), QString::fromUtf8(r.shown)) << r.shown;
        // Chinese lasts as long as this object lives. Declared inside the loop, it ends with each
        // pass, so the next row's English check starts in English again.
        const auto chinese = test::chineseUntilDone();
        EXPECT_EQ(buildTreeShownRef(treeOf(r.cultivar, march), r.species), QString::fromUtf8(r.expected)) << r.expected;
    }
    {
        // Days and months are the user's: east of UTC a local date is the day before in UTC.
        const QByteArray zone = qgetenv("TZ");
        // The zone is changed for the whole process, so the old value was saved above and is put
        // back at the end of the block.
        qputenv("TZ", "Asia/Shanghai");
        // Makes the C library read TZ again; without it, local times could still follow the old
        // zone.
        tzset();
        const QDateTime planted = tree_args::date(Json("2024-04-01"));
        // Shanghai is 8 hours ahead of UTC, so midnight at the start of April there is 16:00 on
        // the last day of March in UTC.
        EXPECT_EQ(planted, QDateTime(QDate(2024, 3, 31), QTime(16, 0), QTimeZone::utc()));
        // Converting back must return the day the user typed, not the UTC day, which is one
        // earlier.
        EXPECT_EQ(tree_args::localDay(planted), QStringLiteral("2024-04-01"));
        TreeEntity t;
        t.plantDate = planted;
        // The month has the same trap: the stored instant lies in March in UTC, but the reference
        // must say April.
        EXPECT_EQ(buildTreeDisplayRef(t, std::nullopt), QString::fromUtf8("未命名植物（2024-04 栽种）"));
        // An unset variable and an empty one are different states, so one that was unset before is
        // removed again and not set to "".
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
    }
    // A full timestamp with its own zone is taken as that instant; only a bare date is read as the
    // user's local day.
    EXPECT_EQ(tree_args::date(Json("2024-07-15T10:00:00Z")), QDateTime(QDate(2024, 7, 15), QTime(10, 0), QTimeZone::utc()));
    // A word, a thirteenth month and a number must all throw, so no made-up date is stored.
    for (const Json& bad : {Json("yesterday"), Json("2024-13-01"), Json(5)})
        EXPECT_THROW(tree_args::date(bad), std::exception) << bad.dump();

    struct Stage {
        std::optional<QString> text;
        std::optional<GrowthStage> stage;
    };
    // Accepts both the camel-case and the underscore spelling, and maps "mature" to peak. Empty
    // text and no text both mean that no stage was given.
    for (const Stage& s : {Stage{QStringLiteral("mature"), GrowthStage::peak}, Stage{QStringLiteral("firstFruit"), GrowthStage::firstFruit},
                           Stage{QStringLiteral("first_fruit"), GrowthStage::firstFruit}, Stage{QString(), std::nullopt}, Stage{std::nullopt, std::nullopt}})
        EXPECT_EQ(tree_args::growthStage(s.text), s.stage) << s.text.value_or("none").toStdString();
    // Caught by hand instead of with EXPECT_THROW because the message is checked too; ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        tree_args::growthStage(QStringLiteral("old"));
        ADD_FAILURE() << "old is no stage";
    } catch (const ToolArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown growth_stage: old"));
    }
    // The planting mode is matched with its exact letter case, and anything unrecognised becomes
    // pot: "Ground" gives pot, "ground" gives ground.
    EXPECT_EQ(tree_args::plantingMode(Json("Ground")), PlantingMode::pot);
    EXPECT_EQ(tree_args::plantingMode(Json("ground")), PlantingMode::ground);

    struct Graft {
        Json input;
        std::optional<QString> column;
    };
    // Structured grafting takes precedence over the free text. Its values are trimmed and blank
    // ones dropped, and a bare "unknown" kind stores nothing, even with old text beside it. The
    // free text counts only when there is no structured part, and blank text stores nothing.
    for (const Graft& g : {Graft{Json{{"grafting", {{"kind", "grafted "}, {"rootstock", " "}}}, {"grafting_info", "old text"}}, QStringLiteral("{\"kind\":\"grafted\"}")},
                           Graft{Json{{"grafting", {{"kind", "unknown"}}}, {"grafting_info", "old text"}}, std::nullopt},
                           Graft{Json{{"grafting", {{"kind", "seedling"}, {"scion", " 富士 "}}}}, QString::fromUtf8("{\"kind\":\"seedling\",\"scion\":\"富士\"}")},
                           Graft{Json{{"grafting_info", "  嫁接在八棱海棠上 "}}, QString::fromUtf8("嫁接在八棱海棠上")}, Graft{Json{{"grafting_info", "  "}}, std::nullopt}})
        EXPECT_EQ(tree_args::encodeGrafting(g.input), g.column) << g.input.dump();
    // The classifier gets the cultivar first, then the species. When the species wording already
    // contains the cultivar it is sent alone, so the name is not repeated; with no species, the
    // trimmed cultivar is all that is sent.
    EXPECT_EQ(tree_args::classifierInput(QString::fromUtf8("枣"), QString::fromUtf8("牛奶木瓜")), QString::fromUtf8("牛奶木瓜 枣"));
    EXPECT_EQ(tree_args::classifierInput(QString::fromUtf8("钦蜜九号百香果"), QString::fromUtf8("钦蜜九号")), QString::fromUtf8("钦蜜九号百香果"));
    EXPECT_EQ(tree_args::classifierInput(QString(), QString::fromUtf8(" 富士 ")), QString::fromUtf8("富士"));
    // Blank text and a value that is not a string both mean no description.
    EXPECT_EQ(tree_args::description(Json("   ")), std::nullopt);
    EXPECT_EQ(tree_args::description(Json(3)), std::nullopt);

    // The query tools' result cards, by tool name.
    struct Card {
        const char* tool;
        Json data;
        const char* summary;
    };
    // For trees, total_matched wins over count, so 100 rows out of 120 read "Found 120 trees". A
    // missing count reads as 0, and a count of 1 takes the singular.
    for (const Card& c : {Card{"orchard_query_trees", Json{{"count", 100}, {"total_matched", 120}}, "Found 120 trees"},
                          Card{"orchard_query_trees", Json{{"count", 1}}, "Found 1 tree"},
                          Card{"orchard_query_care_logs", Json{{"count", 1}}, "Found 1 log"}, Card{"orchard_query_care_logs", Json::object(), "Found 0 logs"},
                          Card{"orchard_list_species", Json{{"returned", 5}}, "Found 5 species"},
                          Card{"orchard_list_cultivars", Json{{"found", false}}, "Found 0 cultivars"},
                          Card{"orchard_summarize", Json{{"total_trees", 2}, {"recent_actions_count", 1}}, "Summarised 2 trees, 1 recent action"},
                          Card{"orchard_query_growth_history", Json{{"found", false}}, "Tree not found"},
                          Card{"orchard_query_growth_history", Json{{"found", true}}, "Read tree profile"}}) {
        const ToolCardBuilder* builder = domainToolCardBuilder(QString::fromLatin1(c.tool));
        // An assert, not an expect, because the next line dereferences the builder; the tool's
        // name tells which row failed.
        ASSERT_NE(builder, nullptr) << c.tool;
        const std::optional<ToolCardResult> card = builder->buildToolResultCard(c.data, false);
        ASSERT_TRUE(card) << c.tool;
        EXPECT_EQ(card->summary, QString::fromUtf8(c.summary)) << c.tool;
        EXPECT_FALSE(card->isError);
    }
}

// What a successful call refreshes, by tool name and the arguments it had. New tools add rows.
TEST(OrchardToolRules, InvalidationsFollowTheToolTable)
{
    struct Row {
        const char* tool;
        Json args;
        QStringList expected;
    };
    // Deleting a tree affects everything shown for it: the list, the tree itself, and its logs,
    // photos, reports and recipe selections.
    const QStringList treeGone{"allTreesStreamProvider",   "treeByIdProvider(t1)",        "careLogsByTreeProvider(t1)", "photosByTreeProvider(t1)",
                               "reportsForTreeProvider(t1)", "treeRecipeSelectionsProvider(t1)"};
    // The rows without expected labels matter as much as the others. Query tools and names outside
    // the table refresh nothing, and neither does an id that is not text, such as 7, nor a recipe
    // kind that is unknown or in the wrong case, such as "compost" or "Soil". A missing tree_id
    // drops just the labels that need it: updating a tree without one still refreshes the list.
    const Row rows[] = {
        {"orchard_register_tree", Json{{"species_canonical_name", "苹果"}}, {"allTreesStreamProvider"}},
        {"orchard_bulk_register_trees", Json{{"trees", Json::array()}}, {"allTreesStreamProvider"}},
        {"orchard_update_tree_info", Json{{"tree_id", "t1"}}, {"allTreesStreamProvider", "treeByIdProvider(t1)"}},
        {"orchard_update_tree_info", Json::object(), {"allTreesStreamProvider"}},
        {"orchard_delete_tree", Json{{"tree_id", "t1"}, {"confirmed", true}}, treeGone},
        {"orchard_delete_all_trees", Json{{"acknowledgement", "DELETE ALL"}}, {"allTreesStreamProvider"}},
        {"orchard_log_care", Json{{"tree_id", "t1"}, {"action_type", "water"}}, {"careLogsByTreeProvider(t1)"}},
        {"orchard_log_care", Json{{"tree_id", 7}}, {}},
        {"orchard_log_pest", Json{{"tree_id", "t1"}}, {"reportsForTreeProvider(t1)"}},
        {"orchard_query_trees", Json::object(), {}},
        {"orchard_summarize", Json::object(), {}},
        {"orchard_draft_recipe", Json{{"kind", "soil"}}, {"soilRecipesProvider(*)", "myRecipesForKindProvider(soil)"}},
        {"orchard_publish_my_recipe", Json{{"kind", "repot"}, {"recipe_id", "r1"}},
         {"repotRecipesProvider(*)", "myRecipesForKindProvider(repot)", "selectedRecipesSnapshotProvider(*)", "recipeByIdProvider(repot:r1)"}},
        {"orchard_update_my_recipe", Json{{"kind", "compost"}, {"recipe_id", "r1"}}, {}},
        {"orchard_select_recipe", Json{{"tree_id", "t1"}}, {"treeRecipeSelectionsProvider(t1)", "selectedRecipesSnapshotProvider(*)"}},
        {"orchard_unselect_recipe", Json::object(), {}},
        {"orchard_draft_bundle", Json::object(), {}},
        {"orchard_publish_my_bundle", Json{{"bundle_id", "b1"}},
         {"protocolBundleAdoptionsForTreeProvider(*)", "protocolBundleByIdProvider(b1)", "protocolBundlesForTreeProvider(*)"}},
        {"orchard_draft_recipe", Json{{"kind", "Soil"}}, {}},
        {"orchard_revise_my_recipe", Json{{"kind", "pruning"}, {"recipe_id", "r1"}},
         {"pruningRecipesProvider(*)", "myRecipesForKindProvider(pruning)", "selectedRecipesSnapshotProvider(*)", "recipeByIdProvider(pruning:r1)"}},
        {"orchard_delete_my_recipe", Json{{"recipe_id", "r2"}}, {}},
        {"orchard_search_recipes", Json{{"kind", "soil"}, {"recipe_id", "r1"}}, {}},
        {"g_photo_delete", Json{{"tree_id", "t1"}}, {"photosByTreeProvider(t1)"}},
        {"g_photo_delete_all", Json::object(), {}},
        {"Bash", Json{{"tree_id", "t1"}}, {}},
    };
    for (const Row& r : rows) {
        // Labels are collected in the order returned and compared as a whole list, so a changed
        // order fails as well as a changed name.
        QStringList labels;
        for (const OrchardInvalidation& i : orchardInvalidations(QString::fromLatin1(r.tool), r.args))
            labels << i.label;
        EXPECT_EQ(labels, r.expected) << r.tool << " " << r.args.dump();
    }
}

// The id doubles as the canonical name, so "apple" in a test can stand for either.
Json speciesRow(const char* id, const char* zh, const char* en, Json aliases = Json::array())
{
    return Json{{"id", id},        {"canonical_name", id}, {"display_name_zh", zh}, {"display_name_en", en}, {"is_verified", true},
                {"aliases", aliases}, {"created_at", kStamp}, {"updated_at", kStamp}};
}

// The species argument is the id of a speciesRow, which ties the cultivar to it. The unspecified
// flag is off unless a row asks for it.
Json cultivarRow(const char* id, const char* species, const char* zh, const char* en, Json aliases, bool unspecified = false)
{
    return Json{{"id", id},       {"species_id", species}, {"canonical_name", id},      {"display_name_zh", zh},  {"display_name_en", en},
                {"aliases", aliases}, {"is_unspecified", unspecified}, {"is_verified", true}, {"created_at", kStamp}, {"updated_at", kStamp}};
}

// The aliases argument lets a pest be found by a second name, as the aphid row does with its Latin
// one.
Json pestRow(const char* id, const char* zh, bool verified, Json aliases = Json::array())
{
    return Json{{"id", id},         {"canonical_name", id}, {"display_name_zh", zh}, {"kind", "insect"},
                {"is_verified", verified}, {"aliases", aliases}, {"created_at", kStamp}, {"updated_at", kStamp}};
}

// Wraps an object as the text reply of a scripted model, which is the form in which the classifier
// receives its answers.
ModelTurn json(const Json& reply) { return ModelTurn::reply({ModelStep::text({toJsonText(reply)})}); }

// A confident classification of 苹果 with the cultivar 富士, enough for a tree to be registered
// without asking the user which species was meant.
Json fujiAnswer() { return Json{{"species_zh", "苹果"}, {"species_en", "Apple"}, {"cultivar_part", "富士"}, {"confidence", "high"}}; }

// A signed-in account on the local backend with a small dictionary and a classifier that asks
// the scripted model; the tools are the ones the orchard domain builds for a conversation.
class OrchardToolsTest : public test::SignedInScopeFixture {
protected:
    // Replies are queued per test. A tool that classifies a species takes the next one, so the
    // number queued has to fit the calls that follow.
    test::ScriptedModelServer classifierModel;
    std::unique_ptr<BackendClient> service;
    // Filled by start() and keyed by tool name; empty until then.
    QHash<QString, std::shared_ptr<AiTool>> tools;

    void SetUp() override
    {
        email = QStringLiteral("orchard-tools@example.test");
        // Runs before the service client is made, because that client needs the address and key of
        // the backend.
        SignedInScopeFixture::SetUp();
        registerBuiltInDomains();
        service = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->serviceKey()});
        // "Malus" is there to test a match by alias. Two species are also the smallest dictionary
        // in which a filter can be seen to leave something out.
        upsert(QStringLiteral("orchard_species"), Json::array({speciesRow("apple", "苹果", "Apple", {"Malus"}), speciesRow("passionfruit", "百香果", "Passionfruit")}));
        upsert(QStringLiteral("orchard_cultivars"),
               Json::array({cultivarRow("apple-any", "apple", "通用", "Any", Json::array(), true), cultivarRow("fuji", "apple", "富士", "Fuji", {"红富士"})}));
        // The peach aphid comes first and its name contains 蚜虫, the whole name of the second pest.
        // A search that accepted partial names straight away would pick the wrong one.
        upsert(QStringLiteral("orchard_pests"), Json::array({pestRow("peach-aphid", "桃蚜虫", true), pestRow("aphid", "蚜虫", false, {"Aphis gossypii"})}));
        Json versions = Json::array();
        for (const char* table : {"orchard_species", "orchard_cultivars", "orchard_pests"})
            versions.push_back(Json{{"table_name", table}, {"version", 1}});
        upsert(QStringLiteral("orchard_dictionary_versions"), versions);
    }

    // Writes with the service key instead of the signed-in account, so the dictionary can be
    // filled before any test signs in.
    void upsert(const QString& table, Json rows)
    {
        BackendQuery q = service->from(table);
        q.upsert(std::move(rows));
        run(q.execute());
    }

    // Signs in, points the classifier at the scripted server, builds the domain's tools and waits
    // until the dictionaries have arrived. The returned container is a reference, so the caller's
    // scope has to outlive its use.
    StateContainer& start(AuthScope& scope)
    {
        StateContainer& c = signIn(scope);
        AiSubModel sub;
        sub.protocol = AiModelProtocol::openaiCompat;
        sub.baseUrl = classifierModel.openAiBaseUrl();
        sub.model = QStringLiteral("scripted-classifier");
        sub.apiKey = QStringLiteral("sk-orchard");
        AiModel model;
        model.id = QStringLiteral("custom:classifier");
        model.source = AiModelSource::custom;
        model.children = {{QStringLiteral("chat"), sub}};
        // Replaced before the tools are built, so they get the scripted classifier. The model is
        // captured by value because the classifier outlives this function.
        c.overrideWith(speciesClassifierProvider, [model](StateContainer& c) {
            return std::make_shared<SpeciesClassifier>([model]() -> Task<std::optional<AiModel>> { co_return model; }, c.read(speciesRepositoryProvider));
        });
        // Looks up the user when a tool asks, not when the tools are built. It holds the container
        // by reference, so the tools may be called only while the scope is alive.
        const CurrentUserIdFn user = [&c]() { return c.read(currentUserIdProvider).value(); };
        const OrchardDomain domain;
        for (const std::shared_ptr<AiTool>& t : domain.allTools(c, user, {QStringLiteral("plant_library"), QStringLiteral("plant_care"), QStringLiteral("pest_control")},
                                                                QStringLiteral("conv")))
            tools.insert(t->name(), t);
        // The species read waits for the dictionaries' first pull; the pest list does not.
        EXPECT_EQ(run(c.read(speciesRepositoryProvider)->listAll()).size(), 2);
        std::shared_ptr<PestRepository> pests = c.read(pestRepositoryProvider);
        EXPECT_TRUE(waitUntil([&] { return run(pests->listPests()).size() == 2; }, kWait));
        return c;
    }

    // Runs a tool directly, without the registry and the permission card. An unknown name fails
    // the test and returns null instead of dereferencing an empty pointer.
    Json call(const char* name, Json input)
    {
        const std::shared_ptr<AiTool> tool = tools.value(QString::fromLatin1(name));
        EXPECT_TRUE(tool) << name;
        if (!tool)
            return Json();
        // As the registry runs an approved call: over the rows read before its card.
        ToolCallValues values;
        // Tools that need the user's answer may compare the rows approved with the rows they find.
        // The rows are therefore read before execute, and only for such effects.
        if (effectNeedsUserAnswer(tool->effect()))
            values.approvedSubjects = run(tool->readSubjects(input));
        // Has to stay alive until execute has finished, since it carries the approved rows to the
        // tool.
        ToolCallScope scope(std::move(values));
        return run(tool->execute(std::move(input))).data;
    }

    // The tree as stored once every push has answered: an answer writes the backend's row back.
    static std::optional<TreeEntity> settledTree(StateContainer& c, const QString& id)
    {
        run(c.read(treeRepositoryProvider)->settlePushes());
        return run(c.read(treeRepositoryProvider)->getTreeById(id));
    }

    // The list counterpart of settledTree, for counting trees after a change without a late answer
    // from the backend altering the result.
    static QList<TreeEntity> settledTrees(StateContainer& c)
    {
        run(c.read(treeRepositoryProvider)->settlePushes());
        return run(c.read(treeRepositoryProvider)->getAllTrees());
    }

    // Returns the message of the expected error. Any other exception passes through and fails the
    // test, and a call that does not throw returns a marker text that no expected message equals.
    QString argumentError(const char* name, Json input)
    {
        try {
            call(name, std::move(input));
        } catch (const ToolArgumentError& e) {
            return e.message();
        }
        return QStringLiteral("(no argument error)");
    }
};

// One tree from the user's wording with its past repot and pest, found, updated and deleted
// only once confirmed; the domain's tools are the orchard's own plus the enabled features'.
TEST_F(OrchardToolsTest, RegisterQueryUpdateAndDeleteATree)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // These names are what the model calls and what the other tests look up, so a tool that is
    // renamed or dropped shows up here first.
    for (const char* name : {"orchard_register_tree", "orchard_bulk_register_trees", "orchard_query_trees", "orchard_query_growth_history",
                             "orchard_update_tree_info", "orchard_delete_tree", "orchard_delete_all_trees", "orchard_list_species",
                             "orchard_list_cultivars", "orchard_summarize", "orchard_log_care", "orchard_query_care_logs", "orchard_log_pest"})
        EXPECT_TRUE(tools.contains(QString::fromLatin1(name))) << name;
    EXPECT_TRUE(tools.contains(QStringLiteral("g_photo_delete"))) << "the shared capability tools come along";

    // Queued first because registering a tree asks the classifier, which takes this answer.
    classifierModel.enqueue(json(fujiAnswer()));
    // The input mixes good and bad items on purpose: two usable care logs, one without an action,
    // one that is no object, a pest name with blanks around it and a severity of 9.
    const Json reg = call("orchard_register_tree",
                          Json{{"species_canonical_name", "苹果"},
                               {"plant_date", "2024-03-05"},
                               {"initial_care_logs",
                                {{{"action_type", "repot"}, {"performed_at", "2025-07-15"}, {"metrics", {{"pot_diameter_cm", 15}}}},
                                 {{"action_type", "prune"}, {"metrics", {{"intensity", "medium"}, {"cuts", 3}}}},
                                 {{"notes", "no action"}},
                                 "not an object"}},
                               {"initial_pest_reports", {{{"pest_name", " 蚜虫 "}, {"outcome", "resolved"}, {"severity", 9}}}}});
    ASSERT_TRUE(reg.contains("tree_id")) << reg.dump();
    // A single registration reports success by its tree_id; the ok flag belongs to the bulk
    // result.
    EXPECT_FALSE(reg.contains("ok"));
    // The user named only the species; 富士 in the reference comes from the classifier's answer.
    EXPECT_EQ(reg["display_ref"], "富士苹果（2024-03 栽种）");
    EXPECT_EQ(reg["species_canonical_name"], "apple");
    EXPECT_EQ(reg["cultivar"], "富士");
    EXPECT_EQ(reg["plant_date"], "2024-03-05");
    const Json& logs = reg["initial_care_logs"];
    // Each log stands on its own: the two bad ones are reported as failed and do not undo the tree
    // or the other two logs.
    EXPECT_EQ(logs["created_count"], 2);
    EXPECT_EQ(logs["failed_count"], 2);
    EXPECT_EQ(logs["failed"][0]["error"], "ToolArgumentError: action_type is required");
    // The index is the position in the list the model sent, counted from 0, so it can tell which
    // item to correct.
    EXPECT_EQ(logs["failed"][1], (Json{{"index", 3}, {"error", "item is not an object"}}));
    EXPECT_EQ(reg["initial_pest_reports"]["created"][0]["pest"]["id"], "aphid") << "the exact name wins over a longer one listed first";
    const QString treeId = jsonString(reg, "tree_id");
    // The cultivar is stored as a link to the dictionary row as well as by name, so the text 富士
    // has to resolve to the id "fuji".
    EXPECT_EQ(settledTree(c, treeId)->cultivarId, QStringLiteral("fuji"));
    QList<CareLogEntity> stored = run(c.read(careLogRepositoryProvider)->getLogsForTree(treeId));
    ASSERT_EQ(stored.size(), 2);
    // Found by its action instead of by position, so the check does not depend on the order in
    // which logs are returned.
    const auto pruned = std::find_if(stored.begin(), stored.end(), [](const CareLogEntity& l) { return l.actionType == CareActionType::prune; });
    ASSERT_NE(pruned, stored.end());
    // One bad metric does not cost the whole log: "medium" goes and the count of cuts stays.
    EXPECT_EQ(pruned->metrics, (Json{{"cuts", 3}})) << "an intensity outside the three words is dropped";
    const QList<PestReportEntity> reports = run(c.read(pestRepositoryProvider)->listReportsForTree(treeId));
    ASSERT_EQ(reports.size(), 1);
    // The 9 sent is brought down to 5, the highest severity kept; a later test sends 0 and gets 1.
    EXPECT_EQ(reports[0].severity, 5);
    EXPECT_EQ(reports[0].outcome, PestOutcome::resolved);
    ASSERT_TRUE(reports[0].resolvedAt) << "a resolved incident has its resolved time";

    // Query: names, case and blanks; an unknown species matches nothing and says so.
    struct Query {
        Json args;
        qint64 matched;
    };
    // Blanks and letter case do not matter, an alias works, and part of a cultivar's name is
    // enough. With limit 0 no rows are asked for, yet the total still counts the match.
    for (const Query& q : {Query{Json{{"species_canonical_name", " Apple "}}, 1}, Query{Json{{"species_canonical_name", "malus"}}, 1},
                           Query{Json{{"cultivar_contains", "富"}}, 1}, Query{Json{{"planting_mode", "ground"}}, 0},
                           Query{Json{{"species_canonical_name", "pear"}}, 0}, Query{Json{{"limit", 0}}, 1}}) {
        const Json r = call("orchard_query_trees", q.args);
        EXPECT_EQ(r["total_matched"], q.matched) << q.args.dump() << r.dump();
    }
    const Json unknown = call("orchard_query_trees", Json{{"species_canonical_name", "pear"}});
    // A species the dictionary lacks is told apart from a known species without trees, so the
    // model can correct the name instead of reporting an empty orchard.
    EXPECT_EQ(unknown["species_found"], false);
    EXPECT_TRUE(jsonString(unknown, "message").contains(QStringLiteral("\"pear\""))) << unknown.dump();
    // One tree matched and none was returned, so the result has to say that it is incomplete.
    EXPECT_EQ(call("orchard_query_trees", Json{{"limit", 0}})["truncated"], true);
    EXPECT_THROW(call("orchard_query_trees", Json{{"limit", -1}}), std::exception);
    // Only the filters that were given appear, in the tool's own order and short wording.
    EXPECT_EQ(tools.value("orchard_query_trees")->getToolUseSummary(Json{{"species_canonical_name", "apple"}, {"growth_stage", "peak"}}),
              QStringLiteral("species: \"apple\", stage: \"peak\""));

    // Update: an unknown cultivar name clears the match, a blank description and "" clear theirs.
    const Json updated = call("orchard_update_tree_info", Json{{"tree_id", treeId.toStdString()},
                                                                {"cultivar_name", "嘎啦"},
                                                                {"growth_stage_override", "peak"},
                                                                {"description", "南阳台"},
                                                                {"planting_mode", "ground"}});
    // The reference uses the new wording at once, although the dictionary has no cultivar named
    // 嘎啦.
    EXPECT_EQ(updated["display_ref"], "嘎啦苹果（2024-03 栽种）");
    EXPECT_EQ(updated["resolved_growth_stage"], "peak");
    // Lists exactly the fields that were sent, in this order; the tree_id is not one of them.
    EXPECT_EQ(updated["updated_fields"], (Json{"cultivar_name", "growth_stage_override", "description", "planting_mode"}));
    TreeEntity now = *settledTree(c, treeId);
    EXPECT_FALSE(now.cultivarId);
    // Empty text is how a caller clears a value: "" removes the stage override and blanks remove
    // the description, while leaving a key out changes nothing. The new cultivar name is an alias
    // of 富士.
    call("orchard_update_tree_info", Json{{"tree_id", treeId.toStdString()}, {"growth_stage_override", ""}, {"description", "  "}, {"cultivar_name", "红富士"}});
    now = *settledTree(c, treeId);
    EXPECT_FALSE(now.growthStageOverride);
    EXPECT_FALSE(now.description);
    EXPECT_EQ(now.cultivarId, QStringLiteral("fuji")) << "an alias matches whole";
    // A stage outside the known words is refused as a bad argument, not silently taken as "clear
    // it".
    EXPECT_EQ(argumentError("orchard_update_tree_info", Json{{"tree_id", treeId.toStdString()}, {"growth_stage_override", "adult"}}),
              QStringLiteral("Unknown growth_stage: adult"));
    // An id that matches nothing is reported in the result, not thrown, unlike a malformed
    // argument.
    EXPECT_EQ(call("orchard_update_tree_info", Json{{"tree_id", "nope"}})["error"], "Tree not found");

    // Growth history and summary read it back.
    const Json history = call("orchard_query_growth_history", Json{{"tree_id", treeId.toStdString()}});
    // Shows that the earlier update reached storage: registration gave no planting mode, and the
    // update set ground.
    EXPECT_EQ(history["tree"]["planting_mode"], "ground");
    EXPECT_EQ(history["tree"]["grafting"], nullptr);
    // The description was cleared above, and an unset one leaves its key out, whereas grafting
    // stays present as null.
    EXPECT_FALSE(history["tree"].contains("description"));
    EXPECT_EQ(call("orchard_query_growth_history", Json{{"tree_id", "nope"}}), (Json{{"found", false}, {"tree_id", "nope"}}));
    const Json summary = call("orchard_summarize", Json::object());
    EXPECT_EQ(summary["total_trees"], 1);
    // The breakdown is keyed by the Chinese display name, not by the canonical "apple".
    EXPECT_EQ(summary["trees_by_species"], (Json{{"苹果", 1}}));
    EXPECT_EQ(summary["trees_by_planting_mode"], (Json{{"ground", 1}}));
    EXPECT_EQ(summary["recent_actions_count"], 1) << "the prune logged now; the repot of last July is older";
    // The day must come back as the user typed it, after being stored as an instant and turned
    // into a local day again.
    EXPECT_EQ(summary["oldest_plant_date"], "2024-03-05");

    // Delete: refused until confirmed, then gone, then not found.
    const std::shared_ptr<AiTool> del = tools.value(QStringLiteral("orchard_delete_tree"));
    // Asked without confirmed, so the tool answers with a card to show; nothing is deleted by
    // asking.
    const PermissionDecision ask = del->checkPermissions(Json{{"tree_id", treeId.toStdString()}});
    ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(ask));
    EXPECT_EQ(std::get<PermissionAskConfirm>(ask).title, QStringLiteral("Delete the whole plant"));
    EXPECT_TRUE(std::get<PermissionAskConfirm>(ask).destructive);
    // The approved rows that call() supplies are not enough by themselves: without confirmed the
    // tool still refuses, and the tree must be there afterwards.
    EXPECT_EQ(call("orchard_delete_tree", Json{{"tree_id", treeId.toStdString()}})["error"], "AwaitingUserConfirmation");
    ASSERT_TRUE(settledTree(c, treeId));
    const Json deleted = call("orchard_delete_tree", Json{{"tree_id", treeId.toStdString()}, {"confirmed", true}});
    EXPECT_EQ(deleted["deleted"], true) << deleted.dump();
    // The result still names the tree after it is gone, with the cultivar name stored last, so the
    // model can say what was deleted.
    EXPECT_EQ(deleted["display_ref"], "红富士苹果（2024-03 栽种）");
    EXPECT_FALSE(settledTree(c, treeId));
    EXPECT_EQ(call("orchard_delete_tree", Json{{"tree_id", treeId.toStdString()}, {"confirmed", true}})["error"], "Tree not found");
}

// The trees a bulk call stored are reported as created, and the call counts as done so the views
// refresh, while the items around them wait for the user or failed.
// A plant's name is shown on every screen of the plant: the tools take none longer than a
// screen shows whole.
TEST_F(OrchardToolsTest, TheTreeToolsRefuseANameLongerThanAScreenShows)
{
    AuthScope scope(scopeOptions());
    start(scope);
    // Checks arguments the way a model's call is checked, against each tool's declared rules. The
    // tools are not run here, so the made-up id "t1" does no harm.
    ToolRegistry registry;
    for (const char* name : {"orchard_register_tree", "orchard_bulk_register_trees", "orchard_update_tree_info"})
        registry.registerTool(tools.value(QString::fromLatin1(name)));
    // Puts the same name into each tool that accepts one, including the bulk tool, where it sits
    // one level deeper in a list item.
    const auto inputs = [](const QString& cultivar) {
        const std::string name = cultivar.toStdString();
        return std::vector<std::pair<const char*, Json>>{
            {"orchard_register_tree", Json{{"species_canonical_name", "苹果"}, {"cultivar_name", name}}},
            {"orchard_bulk_register_trees", Json{{"trees", {{{"species_canonical_name", "苹果"}, {"cultivar_name", name}}}}}},
            {"orchard_update_tree_info", Json{{"tree_id", "t1"}, {"cultivar_name", name}}},
        };
    };
    // An empty result means the input was accepted; a filled one carries the refusal. The longest
    // permitted name comes first, so a limit that is one too strict fails here.
    for (const auto& [tool, input] : inputs(QString(kOutsideNameMaxChars, u'富')))
        EXPECT_FALSE(run(registry.validateInputAsResult(toJsonText(input), QString::fromLatin1(tool)))) << tool << " refused a name it can show";
    // Far beyond the limit, so each of the three tools has to refuse it before doing any work.
    for (const auto& [tool, input] : inputs(QString(20000, u'富')))
        EXPECT_TRUE(run(registry.validateInputAsResult(toJsonText(input), QString::fromLatin1(tool)))) << tool << " took a 20,000-character name";
}

TEST_F(OrchardToolsTest, BulkRegistrationKeepsWhatItCreated)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // The first answer goes with the apple and registers it. The second is a low-confidence guess,
    // which leaves 某种果 waiting for the user's choice.
    classifierModel.enqueue(json(fujiAnswer()));
    classifierModel.enqueue(json(Json{{"species_zh", "某果"}, {"confidence", "low"}}));
    const Json items = Json::array({Json{{"species_canonical_name", "苹果"}, {"cultivar_name", "fuji"}}, Json{{"species_canonical_name", "某种果"}},
                                    Json{{"species_canonical_name", "苹果"}, {"plant_date", "last spring"}}, Json{{"species_canonical_name", "  "}}, Json(7)});
    const Json r = call("orchard_bulk_register_trees", Json{{"trees", items}});
    // ok means that at least one tree was stored, and partial that some items were not. The counts
    // cover each of the five items once: 1 created, 1 pending and 3 failed.
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["partial"], true);
    EXPECT_EQ(r["created_count"], 1);
    EXPECT_EQ(r["pending_count"], 1);
    EXPECT_EQ(r["failed_count"], 3);
    EXPECT_EQ(r["pending_choices"][0]["kind"], "species_uncertain");
    // The failures follow the input order: first the item with the unreadable date, then the blank
    // species, then the plain number.
    EXPECT_EQ(r["failed"][1]["error"], "ToolArgumentError: species_canonical_name is required");
    EXPECT_EQ(r["failed"][2], (Json{{"index", 4}, {"error", "item is not an object"}}));
    EXPECT_TRUE(r.contains("pending_message"));
    // Position 0 means that the reference starts with "fuji", though the classifier's answer and
    // the dictionary say 富士.
    EXPECT_EQ(r["created"][0]["display_ref"].get<std::string>().find("fuji"), 0u) << "the cultivar as the user wrote it";
    const QList<TreeEntity> trees = settledTrees(c);
    ASSERT_EQ(trees.size(), 1);
    // The user's spelling is kept for display, but the tree is still linked to the dictionary's
    // cultivar.
    EXPECT_EQ(trees[0].cultivarId, QStringLiteral("fuji"));

    classifierModel.enqueue(json(Json{{"species_zh", "某果"}, {"confidence", "low"}}));
    EXPECT_EQ(call("orchard_bulk_register_trees", Json{{"trees", {{{"species_canonical_name", "某种果"}}}}})["ok"], false) << "nothing stored";

    Json many = Json::array();
    // 51 items, one more than the largest batch of 50.
    for (int i = 0; i < 51; ++i)
        many.push_back(Json{{"species_canonical_name", "苹果"}});
    // Counted before the two bad batches and compared after them: the size is checked first, so
    // neither batch may cost a request to the classifier.
    const int asked = int(classifierModel.requests().size());
    EXPECT_EQ(argumentError("orchard_bulk_register_trees", Json{{"trees", many}}), QStringLiteral("trees exceeds max batch size of 50 (got 51)"));
    EXPECT_EQ(argumentError("orchard_bulk_register_trees", Json{{"trees", Json::array()}}), QStringLiteral("trees must be a non-empty array"));
    EXPECT_EQ(int(classifierModel.requests().size()), asked);
}

// Care and pest logs: both need a stored tree; pests match whole names before parts, and a name
// the dictionary lacks is kept as a care log.
TEST_F(OrchardToolsTest, CareAndPestLogsNeedTheTreeAndMatchExactlyFirst)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // Stored straight through the repository, so this test needs no classifier answer and knows
    // the tree's id beforehand.
    TreeEntity tree;
    tree.id = QStringLiteral("8d4b2a8e-1111-4c6d-8e7f-9a0b1c2d3e4f");
    tree.userId = *c.read(currentUserIdProvider).value();
    tree.speciesId = QStringLiteral("passionfruit");
    tree.cultivarName = QStringLiteral("钦蜜九号");
    tree.plantDate = QDateTime(QDate(2025, 5, 1), QTime(0, 0)).toUTC();
    tree.createdAt = tree.updatedAt = QDateTime::currentDateTimeUtc();
    run(c.read(treeRepositoryProvider)->createTree(tree));
    const std::string id = tree.id.toStdString();

    // Both tools get the same object, which holds the arguments either one needs, so the missing
    // tree is the only thing wrong with the call.
    for (const char* name : {"orchard_log_pest", "orchard_log_care"})
        EXPECT_TRUE(argumentError(name, Json{{"tree_id", "missing"}, {"pest_name", "蚜虫"}, {"action_type", "water"}})
                        .startsWith(QStringLiteral("tree_id \"missing\" not found")))
            << name;
    EXPECT_EQ(argumentError("orchard_log_pest", Json{{"tree_id", id}, {"pest_name", "   "}}), QStringLiteral("pest_name is required"));
    // The refused calls must not have left a report behind.
    EXPECT_TRUE(run(c.read(pestRepositoryProvider)->listReportsForTree(tree.id)).isEmpty());

    struct Pest {
        const char* name;
        const char* kind;
        const char* pest;
    };
    // An alias matches in any letter case, and a whole name beats a longer one that contains it. 蚜
    // alone is part of both pests' names, so the first in the dictionary is taken, the peach
    // aphid.
    for (const Pest& p : {Pest{"APHIS GOSSYPII", "pest_report", "aphid"}, Pest{"蚜虫", "pest_report", "aphid"}, Pest{"蚜", "pest_report", "peach-aphid"}}) {
        const Json r = call("orchard_log_pest", Json{{"tree_id", id}, {"pest_name", p.name}});
        EXPECT_EQ(r["kind"], p.kind) << p.name;
        EXPECT_EQ(r["pest"]["id"], p.pest) << p.name;
        EXPECT_EQ(r["outcome"], "ongoing");
    }
    // The dictionary has no 红蜘蛛, so the incident is kept as a care log instead of being lost. The
    // blanks around the name and the severity of 0 test what is tidied on the way.
    const Json fallback = call("orchard_log_pest", Json{{"tree_id", id}, {"pest_name", " 红蜘蛛 "}, {"outcome", "resolved"}, {"notes", "喷了药"},
                                                        {"reported_at", "2026-03-02"}, {"severity", 0}});
    EXPECT_EQ(fallback["kind"], "care_log_fallback");
    EXPECT_EQ(fallback["reason"], "pest_not_in_dictionary");
    EXPECT_EQ(fallback["reported_at"], "2026-03-02") << "the user's own day";
    const QList<CareLogEntity> logs = run(c.read(careLogRepositoryProvider)->getLogsForTree(tree.id));
    // Just one log: the three matched pests above became pest reports, not care logs.
    ASSERT_EQ(logs.size(), 1);
    // The notes join the unmatched name, the outcome in Chinese and the user's own notes, so the
    // log can be read without its metrics.
    EXPECT_EQ(logs[0].notes, QString::fromUtf8("红蜘蛛（未匹配病虫害字典） · outcome=已解决 · 喷了药"));
    // The metrics keep the same facts in a fixed form: the trimmed name, the severity raised from
    // 0 to 1, and the outcome's English value.
    EXPECT_EQ(logs[0].metrics, (Json{{"fallback_pest_name", "红蜘蛛"}, {"severity", 1}, {"outcome", "resolved"}}));
    const Json today = call("orchard_log_pest", Json{{"tree_id", id}, {"pest_name", "蚜虫"}});
    // With no reported_at the day is taken from the clock, and currentDate() gives the local day,
    // not the UTC one.
    EXPECT_EQ(today["reported_at"], QDate::currentDate().toString(Qt::ISODate).toStdString()) << "today is the user's local day";

    const Json care = call("orchard_log_care", Json{{"tree_id", id}, {"action_type", "soil_amendment"}});
    EXPECT_EQ(care["action"], "soil_amendment");
    // With room for one log, the call must return the soil amendment, not the fallback log that
    // was stored before it.
    const Json recent = call("orchard_query_care_logs", Json{{"limit", 1}});
    ASSERT_EQ(recent["count"], 1) << recent.dump();
    EXPECT_EQ(recent["logs"][0]["action"], "soil_amendment");
    // The species comes from the tree's stored id, since the cultivar name 钦蜜九号 does not contain
    // it.
    EXPECT_EQ(recent["logs"][0]["tree_display_ref"], "钦蜜九号百香果（2025-05 栽种）");
    // The fallback log and the soil amendment; pest reports are not counted among care logs.
    EXPECT_EQ(call("orchard_query_care_logs", Json{{"tree_id", id}})["count"], 2);
}

// Deleting everything needs the approval and the exact phrase; an empty orchard says so.
TEST_F(OrchardToolsTest, DeleteAllNeedsApprovalAndTheExactPhrase)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // One answer for each of the two trees in the batch below.
    for (int i = 0; i < 2; ++i)
        classifierModel.enqueue(json(fujiAnswer()));
    call("orchard_bulk_register_trees", Json{{"trees", {{{"species_canonical_name", "苹果"}}, {{"species_canonical_name", "苹果"}}}}});
    // The right phrase alone is not enough: without confirmed the tool stops before it deletes
    // anything.
    EXPECT_EQ(call("orchard_delete_all_trees", Json{{"acknowledgement", "DELETE ALL"}})["error"], "AwaitingUserConfirmation");
    // Now confirmed, but in lower case. The phrase is trimmed before it is compared, yet its
    // letter case counts, and the message quotes what was received.
    const Json wrong = call("orchard_delete_all_trees", Json{{"acknowledgement", " delete all "}, {"confirmed", true}});
    EXPECT_EQ(wrong["error"], "InvalidAcknowledgement");
    EXPECT_TRUE(jsonString(wrong, "message").contains(QStringLiteral("Got: \"delete all\"")));
    // Both refusals must have left the orchard as it was.
    EXPECT_EQ(settledTrees(c).size(), 2);
    // Blanks around the phrase are forgiven.
    const Json done = call("orchard_delete_all_trees", Json{{"acknowledgement", " DELETE ALL "}, {"confirmed", true}});
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["deleted_count"], 2);
    EXPECT_TRUE(settledTrees(c).isEmpty());
    // The Chinese phrase is accepted too: the call gets past the phrase check and finds nothing
    // left to delete.
    EXPECT_EQ(call("orchard_delete_all_trees", Json{{"acknowledgement", "全部删除"}, {"confirmed", true}})["message"], "Orchard is already empty.");
}

// The dictionary tools: names in any case, a containment fallback for cultivars' species.
TEST_F(OrchardToolsTest, DictionaryListsSpeciesAndCultivars)
{
    AuthScope scope(scopeOptions());
    start(scope);
    // The echoed query is the trimmed, lower-case form that was used for matching. "app" is found
    // in apple but not in passionfruit, hence 1 of 2.
    const Json all = call("orchard_list_species", Json{{"query", "  APP "}});
    EXPECT_EQ(all["query"], "app");
    EXPECT_EQ(all["total_in_dictionary"], 2);
    EXPECT_EQ(all["returned"], 1);
    EXPECT_EQ(call("orchard_list_species", Json{{"limit", 1}})["returned"], 1);
    const Json cultivars = call("orchard_list_cultivars", Json{{"species_canonical_name", "苹果"}});
    EXPECT_EQ(cultivars["returned"], 2);
    // The unspecified row has to come first, as the tool's description promises the model.
    EXPECT_EQ(cultivars["cultivars"][0]["is_unspecified"], true);
    // No name equals "passion", so the second, partial pass finds the species, and the result
    // names the one it chose.
    EXPECT_EQ(call("orchard_list_cultivars", Json{{"species_canonical_name", "passion"}})["species"]["canonical_name"], "passionfruit");
    const Json none = call("orchard_list_cultivars", Json{{"species_canonical_name", " 榴莲 "}});
    EXPECT_EQ(none["found"], false);
    // The name is quoted without the blanks that were sent around it.
    EXPECT_TRUE(jsonString(none, "message").contains(QString::fromUtf8("\"榴莲\"")));
    // A blank species is a bad argument and throws, while the unknown one above was a normal
    // answer with found=false.
    EXPECT_EQ(argumentError("orchard_list_cultivars", Json{{"species_canonical_name", " "}}), QStringLiteral("species_canonical_name is required"));
}


// The navigation's lines: trees and care logs as they come, in the registry's order.
TEST_F(OrchardToolsTest, FeaturesSummariseTheLibraryAndTheCare)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // Only the relative order of these features is checked, so other features may stand between
    // them.
    QStringList ids;
    for (const auto& f : FeatureRegistry::all())
        ids << f->id();
    EXPECT_LT(ids.indexOf(QStringLiteral("plant_library")), ids.indexOf(QStringLiteral("plant_care")));
    EXPECT_LT(ids.indexOf(QStringLiteral("plant_care")), ids.indexOf(QStringLiteral("pest_control")));
    EXPECT_LT(ids.indexOf(QStringLiteral("pest_control")), ids.indexOf(QStringLiteral("cooking_recipes")));
    const PlantLibraryFeature library;
    const PlantCareFeature care;
    EXPECT_EQ(PestControlFeature().briefSummary(c), QStringLiteral("Start a diagnosis"));
    // The lines follow data that arrives in its own time, so the test waits for the text instead
    // of reading it once. Seeing zero first shows that the later 1 comes from the registration.
    EXPECT_TRUE(waitUntil([&] { return library.briefSummary(c) == QStringLiteral("0 trees"); }, kWait)) << library.briefSummary(c).toStdString();
    EXPECT_TRUE(waitUntil([&] { return care.briefSummary(c) == QStringLiteral("0 logs"); }, kWait)) << care.briefSummary(c).toStdString();
    // One registration creates both a tree and a watering log, which is enough to move both lines
    // from 0 to 1.
    classifierModel.enqueue(json(fujiAnswer()));
    const Json reg = call("orchard_register_tree", Json{{"species_canonical_name", "苹果"}, {"initial_care_logs", {{{"action_type", "water"}}}}});
    ASSERT_TRUE(reg.contains("tree_id")) << reg.dump();
    // The Chinese feature list keeps its own short words.
    const auto chinese = test::chineseUntilDone();
    EXPECT_TRUE(waitUntil([&] { return library.briefSummary(c) == QString::fromUtf8("1 棵"); }, kWait)) << library.briefSummary(c).toStdString();
    EXPECT_TRUE(waitUntil([&] { return care.briefSummary(c) == QString::fromUtf8("1 记录"); }, kWait)) << care.briefSummary(c).toStdString();
    EXPECT_EQ(PestControlFeature().briefSummary(c), QString::fromUtf8("进入诊断"));
    EXPECT_FALSE(care.showRedDot(c));
}

// One id for the persona choice, the chat endpoint and the service, so that they all belong to the
// same conversation.
const QString kConversation = QStringLiteral("7a1c9a1e-2b3f-4c6d-8e7f-9a0b1c2d3e4f");

// The whole path of a pomology conversation: the model's calls run through the turn loop, the
// permission step and the orchard's tools against the local backend.
class PomologyConversationTest : public OrchardToolsTest {
protected:
    // The chat model and the auxiliary one have servers of their own, so a side request cannot
    // take a reply that was queued for the conversation.
    test::ScriptedModelServer chatModel;
    test::ScriptedModelServer auxModel;
    // Hides the base fixture's member of the same name: in this class service is the conversation,
    // while the base's own methods still use their backend client.
    std::shared_ptr<AiService> service;
    // Handed to the service with each turn; turn() adds the user's message before sending.
    QList<MessagePtr> history;
    // Each confirmation card shown, in order, so a test can check both what it said and that no
    // further one appeared.
    QList<PermissionAskConfirm> cards;
    bool approve = false;
    // Runs while the card is up, before the user answers.
    std::function<Task<void>()> whileAsked;
    // What the user's answer puts into the call, as the card's controller does.
    std::optional<Json> answeredWith;

    std::shared_ptr<OpenAiClient> clientOf(const test::ScriptedModelServer& s) const
    {
        return std::make_shared<OpenAiClient>(LlmProviderConfig{s.openAiBaseUrl(), QStringLiteral("sk-test"), QStringLiteral("scripted-model"), 0.7, 4096, {}});
    }

    // Prepares the conversation in a fixed order: register personas and domains, enable them in
    // the settings, choose the persona, replace the model clients, and only then create the
    // service and attach the user's answers.
    void open(StateContainer& c)
    {
        PersonaRegistry::registerBuiltIns();
        registerBuiltInDomains();
        FileToolsSandbox::warmAppDataRoot();
        // Works on a copy of the settings and adds just the features that are not enabled yet, so
        // none is listed twice.
        c.read(userSettingsControllerProvider)->update([](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.ai.promptSuggestionEnabled = false;
            next.enabledPersonaIds << QStringLiteral("pomology");
            for (const char* f : {"plant_library", "plant_care", "pest_control"})
                if (!next.enabledFeatureIds.contains(QLatin1String(f)))
                    next.enabledFeatureIds << QLatin1String(f);
            return next;
        });
        c.read(dodedovChatSessionActivePersonaIdProvider(kConversation))->select(QStringLiteral("pomology"));
        ChatEndpoint e;
        e.model.id = QStringLiteral("custom:scripted");
        e.openAi = clientOf(chatModel);
        // Replaced before aiServiceProvider is read for the first time, so that the service is
        // built with the scripted endpoint.
        c.overrideWith(chatEndpointProvider(kConversation), [e](StateContainer&) {
            return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(e));
        });
        ChatClients aux{clientOf(auxModel), nullptr};
        c.overrideWith(smallFastChatClientsProvider, [aux](StateContainer&) { return AsyncNotifier<ChatClients>(AsyncValue<ChatClients>::data(aux)); });
        // The memory run after each turn would take the model's scripted turns; it has tests of its own.
        c.read(conversationSourcesProvider)->afterTurnMemory = [](const QString&, const ResolvedProject&, std::weak_ptr<TaskScope>) {
            return AfterTurnTrigger{};
        };
        // The provider delivers the service asynchronously; the assert stops the set-up here
        // instead of failing later on an empty pointer.
        service = runTask(firstAsyncData(c, aiServiceProvider(kConversation)), kWait);
        ASSERT_TRUE(service);
        // Plays the user: notes the card, lets the test change something while the card is open,
        // then answers. Requests of another kind are answered as well but not recorded.
        service->permissionRequestHandler = [this](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
            if (const auto* card = std::get_if<PermissionAskConfirm>(&request->ask()))
                cards << *card;
            // Awaited before the response is built, so a change made here surely falls between
            // showing the card and approving it.
            if (whileAsked) {
                Task<void> meanwhile = whileAsked();
                co_await std::move(meanwhile);
            }
            PermissionResponse r;
            r.source = PermissionResponseSource::human;
            r.allowed = approve;
            r.userApproved = approve;
            // Only the keys the user typed replace those of the model's call; the rest is kept.
            // Without typed input updatedInput stays unset, which is how an approval without the
            // phrase is simulated.
            if (answeredWith) {
                Json input = request->input();
                for (auto it = answeredWith->begin(); it != answeredWith->end(); ++it)
                    input[it.key()] = it.value();
                r.updatedInput = input;
            }
            co_return r;
        };
    }

    // Sends one user message and returns the reply's text once the turn loop has finished,
    // including any tool calls on the way.
    QString turn(const QString& prompt)
    {
        history << std::make_shared<UserMessage>(prompt);
        return runTask(service->sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), kWait);
    }

    // The tool result the model was sent for that call id.
    Json resultSent(const QString& callId)
    {
        // Chat requests carry the conversation so far, so one result can appear in several of
        // them; the first match is returned. A call id that was never answered gives null.
        for (const test::RecordedRequest& r : chatModel.requests())
            for (const Json& m : Json::parse(r.body.toStdString()).value("messages", Json::array()))
                if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == callId.toStdString()) {
                    // The content may be plain text or structured, and text may stand before the
                    // JSON, so parsing starts at the first brace. What cannot be parsed is
                    // returned as text, which keeps refusals readable for the checks.
                    const QString content = QString::fromStdString(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
                    const qsizetype brace = content.indexOf(QLatin1Char('{'));
                    std::optional<Json> parsed = tryParseJson(content.mid(brace).toUtf8());
                    return parsed ? *parsed : Json(content.toStdString());
                }
        return Json();
    }

    // Arguments go out as JSON text, the way a chat model sends them, so the turn loop has to
    // parse them itself.
    static ModelTurn callTool(const char* id, const char* name, const Json& args)
    {
        return ModelTurn::reply({ModelStep::toolCall(QString::fromLatin1(id), QString::fromLatin1(name), {toJsonText(args)})});
    }
    static ModelTurn say(const char* text) { return ModelTurn::reply({ModelStep::text({QString::fromUtf8(text)})}); }
};

// Follows one tree through a conversation: registered from the user's words, counted, kept after a
// refusal, deleted after an approval, and not found after that.
TEST_F(PomologyConversationTest, ATreeFromTheUsersWordsIsCountedAndDeletedOnlyAfterApproval)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    open(c);
    ASSERT_TRUE(service);

    classifierModel.enqueue(json(fujiAnswer()));
    // Each tool call needs two replies from the model: the call itself, and the closing text after
    // the result has been sent back.
    chatModel.enqueue(callTool("r1", "orchard_register_tree",
                               Json{{"species_canonical_name", "苹果"},
                                    {"cultivar_name", "富士"},
                                    {"plant_date", "2024-03-05"},
                                    {"initial_care_logs", {{{"action_type", "repot"}, {"performed_at", "2025-07-15"}}}}}));
    chatModel.enqueue(say("已录入 富士苹果。"));
    EXPECT_EQ(turn(QString::fromUtf8("富士苹果，2024-03-05 种的，去年7月换过盆")), QString::fromUtf8("已录入 富士苹果。"));
    ASSERT_FALSE(chatModel.requests().isEmpty());
    // The first request shows which tools the model was offered, before any of them was called.
    EXPECT_TRUE(test::offeredTools(chatModel.requests().first()).contains(QStringLiteral("orchard_register_tree")));
    EXPECT_TRUE(test::offeredTools(chatModel.requests().first()).contains(QStringLiteral("orchard_log_pest"))) << "the enabled features' tools";
    const Json registered = resultSent(QStringLiteral("r1"));
    EXPECT_EQ(registered["display_ref"], "富士苹果（2024-03 栽种）") << registered.dump();
    // Read through value() with defaults, so a failed registration gives a readable mismatch
    // instead of an exception.
    EXPECT_EQ(registered.value("initial_care_logs", Json::object()).value("created_count", Json()), 1) << registered.dump();
    const QList<TreeEntity> trees = settledTrees(c);
    ASSERT_EQ(trees.size(), 1);
    const QList<CareLogEntity> logs = run(c.read(careLogRepositoryProvider)->getLogsForTree(trees[0].id));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].actionType, CareActionType::repot);

    // Two calls in a row within one turn: the loop has to ask the model again after each result
    // until it answers with text.
    chatModel.enqueue(callTool("q1", "orchard_query_trees", Json{{"species_canonical_name", "apple"}}));
    chatModel.enqueue(callTool("s1", "orchard_summarize", Json::object()));
    chatModel.enqueue(say("你有 1 棵树。"));
    turn(QString::fromUtf8("我有几棵苹果树？"));
    EXPECT_EQ(resultSent(QStringLiteral("q1"))["total_matched"], 1);
    EXPECT_EQ(resultSent(QStringLiteral("s1"))["total_trees"], 1);

    // The model cannot confirm for the user; a refused card deletes nothing, an approved one does.
    const Json del{{"tree_id", trees[0].id.toStdString()}, {"confirmed", true}};
    chatModel.enqueue(callTool("d1", "orchard_delete_tree", del));
    chatModel.enqueue(say("好的，没有删除。"));
    turn(QString::fromUtf8("删掉它"));
    // A card appeared although the call claimed to be confirmed, and approve is still false, so
    // this is the refusal.
    ASSERT_EQ(cards.size(), 1) << resultSent(QStringLiteral("d1")).dump();
    EXPECT_EQ(cards[0].title, QStringLiteral("Delete the whole plant"));
    // The card names the tree as stored, not as the model called it, in the interface language.
    const QString shownRef = QString::fromStdString(resultSent(QStringLiteral("q1"))["trees"][0]["display_ref"].get<std::string>())
                                 .replace(QString::fromUtf8("（"), QStringLiteral(" (planted "))
                                 .replace(QString::fromUtf8(" 栽种）"), QStringLiteral(")"));
    // The expected name is derived from the model's Chinese reference by swapping its brackets:
    // 富士苹果（2024-03 栽种） becomes 富士苹果 (planted 2024-03).
    EXPECT_EQ(cards[0].message,
              QStringLiteral("This plant and all of its care records are about to be deleted for good; this cannot be undone.\n“") + shownRef + QString::fromUtf8("”"));
    // The refused call must have changed nothing.
    EXPECT_EQ(settledTrees(c).size(), 1);

    approve = true;
    chatModel.enqueue(callTool("d2", "orchard_delete_tree", del));
    chatModel.enqueue(say("已删除。"));
    turn(QString::fromUtf8("确定删掉"));
    // The second attempt needs a card of its own; an answer does not carry over from one call to
    // the next.
    EXPECT_EQ(cards.size(), 2);
    EXPECT_EQ(resultSent(QStringLiteral("d2"))["deleted"], true) << resultSent(QStringLiteral("d2")).dump();
    EXPECT_TRUE(settledTrees(c).isEmpty());

    // An id that is no longer the user's is refused before any card, whatever the model claims
    // was confirmed.
    chatModel.enqueue(callTool("d3", "orchard_delete_tree", del));
    chatModel.enqueue(say("没有这棵树。"));
    turn(QString::fromUtf8("再删一次"));
    // Still two cards: a tree that no longer exists is refused without troubling the user.
    EXPECT_EQ(cards.size(), 2);
    EXPECT_NE(resultSent(QStringLiteral("d3")).dump().find("Not found"), std::string::npos) << resultSent(QStringLiteral("d3")).dump();
}

// Clearing the orchard through the turn loop: the safety phrase counts only when the user typed
// it on the card, and the trees go only while they are the ones the card counted.
TEST_F(PomologyConversationTest, ClearingTheOrchardTakesThePhraseFromTheCardAndOnlyTheTreesItCounted)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    open(c);
    ASSERT_TRUE(service);
    // Builds a tree owned by the signed-in user. Only the id differs, because the check is about
    // which trees exist, not what they look like.
    auto tree = [&](const char* id) {
        TreeEntity t;
        t.id = QString::fromLatin1(id);
        t.userId = *c.read(currentUserIdProvider).value();
        t.cultivarName = QStringLiteral("Lemon");
        t.plantDate = QDateTime(QDate(2024, 3, 5), QTime(12, 0), QTimeZone::utc());
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        return t;
    };
    run(c.read(treeRepositoryProvider)->createTree(tree("6b0c5a52-3f7e-4d55-9a0b-5f1b2c3d4e01")));
    // The model supplies both the phrase and the confirmation by itself; the cases show that
    // neither takes the place of the user's.
    const Json wipe{{"acknowledgement", "DELETE ALL"}, {"confirmed", true}};
    approve = true;

    struct Case {
        const char* callId;
        std::optional<Json> typed;   // what the user typed on the card; none: approved without typing
        const char* plantedWhileAsked;
        const char* error;           // the call's error, or none when it deleted
        int treesLeft;
    };
    // The cases share one orchard and have to run in this order. It starts with 1 tree, the second
    // case adds another and deletes neither, and the third deletes both, hence 1, 2 and 0 trees
    // left.
    const Case cases[] = {
        // The model's phrase is taken away: an approval without the typed phrase deletes nothing.
        {"w1", std::nullopt, nullptr, "InvalidAcknowledgement", 1},
        // A tree planted while the card was up was never counted: nothing goes.
        {"w2", Json{{"acknowledgement", "DELETE ALL"}}, "6b0c5a52-3f7e-4d55-9a0b-5f1b2c3d4e02", "ChangedSinceConfirmation", 2},
        {"w3", Json{{"acknowledgement", "DELETE ALL"}}, nullptr, nullptr, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.callId);
        answeredWith = k.typed;
        // Cleared for each case, so the planting from the second one is not repeated in the third.
        whileAsked = {};
        // The tree is captured by copy, since the coroutine runs later, while the turn is under
        // way. It is planted after the card has counted the trees and before the answer.
        if (k.plantedWhileAsked)
            whileAsked = [&, planted = tree(k.plantedWhileAsked)]() -> Task<void> {
                auto planting = c.read(treeRepositoryProvider)->createTree(planted);
                co_await std::move(planting);
            };
        // Remembers how many cards there were, so each case can show that it drew exactly one of
        // its own.
        const qsizetype drawn = cards.size();
        chatModel.enqueue(callTool(k.callId, "orchard_delete_all_trees", wipe));
        chatModel.enqueue(say("好的。"));
        turn(QString::fromUtf8("清空果园"));
        ASSERT_EQ(cards.size(), drawn + 1);
        // The card must ask for typed text; the assert protects the next line, which reads the
        // phrase from it.
        ASSERT_TRUE(cards.last().typed);
        EXPECT_EQ(cards.last().typed->phrase, QStringLiteral("DELETE ALL"));
        const Json result = resultSent(QString::fromLatin1(k.callId));
        // A refusal is recognised by its error name anywhere in the result. The successful case
        // must report 2 deleted, and the default of -1 makes a missing count fail.
        if (k.error)
            EXPECT_NE(result.dump().find(k.error), std::string::npos) << result.dump();
        else
            EXPECT_EQ(result.value("deleted_count", -1), 2) << result.dump();
        // The stored trees decide in the end: a result that reports an error must also have left
        // the orchard alone.
        EXPECT_EQ(settledTrees(c).size(), k.treesLeft);
    }
}

} // namespace orchard_tools_test
