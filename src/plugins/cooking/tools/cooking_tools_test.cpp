/*
 * Tests the recipe record, the four tools and the syncing of edits between devices. The record
 * test feeds rows straight to fromSupabaseRow; the others use a fixture with a test device, a real
 * repository on top of it and tools that share that repository. Tool tests call executeData for
 * the bare operation and execute where the steps around it matter. The sync test adds a second
 * device on the same account and compares what the backend holds after edits made from outdated
 * copies.
 */
#include "plugins/cooking/tools/cooking_tools.h"

#include "tests/support/sync_devices.h"
#include "tool_registry.h"

#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace cooking_tools_test {

constexpr int kWait = 20000;

// Drives a task to its end and hands back its result. Exceptions from the coroutine come out here,
// which the EXPECT_THROW checks rely on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// A valid database row with body as its entity_json. The extra keys are applied last and so
// replace the defaults: {"name", 5} makes a row whose name has the wrong type.
Json row(Json body, Json extra = Json::object())
{
    Json r{{"id", "r1"}, {"user_id", "u1"}, {"name", "红烧肉"}, {"entity_json", std::move(body)},
           {"created_at", "2026-07-05T08:30:00.000Z"}, {"updated_at", "2026-07-05T08:30:00.000Z"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r[it.key()] = it.value();
    return r;
}

TEST(CookingRecipeRecord, RowFormReadsDefaultsAndRefusesWrongTypes)
{
    // Neither null nor a string that happens to hold JSON counts as an object, so the steps inside
    // that string are not read and the defaults apply.
    for (const Json& body : {Json(nullptr), Json("{\"steps\":[\"a\"]}")}) {
        const CookingRecipe r = CookingRecipe::fromSupabaseRow(row(body));
        EXPECT_TRUE(r.ingredients.isEmpty() && r.steps.isEmpty() && r.appliances.isEmpty());
        EXPECT_EQ(r.difficulty, CookingDifficulty::easy);
        EXPECT_EQ(r.prepTimeMinutes, 0);
        EXPECT_FALSE(r.description);
    }
    // Reading a stored row is more lenient than taking arguments from a model: 12.9 is cut to 12
    // and -3 is kept, both of which the add tool would refuse.
    const CookingRecipe r = CookingRecipe::fromSupabaseRow(
        row(Json{{"difficulty", "HARD"}, {"prep_time_minutes", 12.9}, {"cook_time_minutes", -3}, {"steps", {1, 2}}, {"description", ""}}));
    EXPECT_EQ(r.difficulty, CookingDifficulty::hard);
    EXPECT_EQ(r.prepTimeMinutes, 12);
    EXPECT_EQ(r.cookTimeMinutes, -3);
    EXPECT_EQ(r.steps, (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    // An empty description is present, not missing: an unset optional would not equal QString().
    EXPECT_EQ(r.description, QString());
    // Read as "HARD" but written back in lower case.
    EXPECT_EQ(r.toSupabaseRow()["entity_json"]["difficulty"], "hard");
    EXPECT_EQ(cookingDifficultyFromString(QStringLiteral("")), CookingDifficulty::easy);
    // Rows that must throw instead of falling back to defaults: an ingredient without an amount, a
    // list given as text, a numeric name and a numeric difficulty.
    for (const Json& bad : {row(Json{{"ingredients", {{{"name", "鸡蛋"}}}}}), row(Json{{"ingredients", "鸡蛋"}}), row(Json::object(), Json{{"name", 5}}),
                            row(Json{{"difficulty", 3}})})
        EXPECT_THROW(CookingRecipe::fromSupabaseRow(bad), std::exception) << bad.dump();
    // Local times are written as UTC.
    CookingRecipe local = r;
    // 08:00 at eight hours ahead of UTC is midnight UTC on the same day.
    local.createdAt = QDateTime(QDate(2026, 7, 5), QTime(8, 0), QTimeZone(8 * 3600));
    EXPECT_EQ(local.toSupabaseRow()["created_at"], "2026-07-05T00:00:00.000Z");
}

class CookingToolsTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last, since the repository and tools below hold on to parts
    // of a device.
    test::SyncDevices devices;
    test::SyncDevice* device = nullptr;
    std::shared_ptr<CookingRecipeRepositoryImpl> repository;
    // What the tools see as the signed-in user; a test changes it to sign out.
    std::optional<QString> user;
    std::shared_ptr<AddCookingRecipeTool> add;
    std::shared_ptr<QueryCookingRecipesTool> query;
    std::shared_ptr<GetCookingRecipeTool> get;
    std::shared_ptr<DeleteCookingRecipeTool> del;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("cook@example.test"));
        user = test::userOf(*device);
        // The device owns its sync service, so the shared_ptr gets a deleter that does nothing;
        // the default one would free the service twice.
        repository = std::make_shared<CookingRecipeRepositoryImpl>(device->client.get(), device->db,
                                                                   std::shared_ptr<GenericSyncService>(device->sync.get(), [](GenericSyncService*) {}));
        // Captures this and reads user at each call, so a later user.reset() reaches tools that
        // already exist.
        CookingUserFn who = [this] { return user; };
        add = std::make_shared<AddCookingRecipeTool>(repository, who);
        query = std::make_shared<QueryCookingRecipesTool>(repository, who);
        get = std::make_shared<GetCookingRecipeTool>(repository, who);
        del = std::make_shared<DeleteCookingRecipeTool>(repository, who);
    }
    // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns one.
    QString addRecipe(const char* name, Json ingredients)
    {
        const Json r = run(add->executeData(Json{{"name", name}, {"ingredients", std::move(ingredients)}, {"steps", {"炒"}}}));
        EXPECT_EQ(r["ok"], true) << r.dump();
        return jsonString(r, "id");
    }
    // Keeps the order of the result, so comparing the lists checks the sorting as well as the
    // matches.
    QStringList namesOf(const Json& result)
    {
        QStringList out;
        for (const Json& r : result["recipes"])
            out << jsonString(r, "name");
        return out;
    }
};

// Follows a library from two added recipes through search, refusals and deletion to sign-out. The
// steps build on one another, so their order matters.
TEST_F(CookingToolsTest, AddQueryGetAndDeleteOverTheLibrary)
{
    // Covers several rules at once: padding around texts is trimmed, the unknown ingredient key is
    // dropped, the blank step survives, and the cooking time left out becomes 0.
    const Json added = run(add->executeData(Json{{"name", "  红烧肉 "},
                                                 {"description", "  小火慢炖 "},
                                                 {"ingredients", {{{"name", " 五花肉 "}, {"amount", "500g "}, {"extra", 1}}}},
                                                 {"steps", {" 焯水 ", "", "炖"}},
                                                 {"prepTimeMinutes", 10},
                                                 {"difficulty", "medium"},
                                                 {"appliances", {" 砂锅 "}}}));
    ASSERT_EQ(added["ok"], true) << added.dump();
    EXPECT_EQ(added["name"], "红烧肉");
    const Json stored = run(get->executeData(Json{{"id", added["id"]}}))["recipe"];
    EXPECT_EQ(stored["user_id"], user->toStdString());
    EXPECT_EQ(stored["entity_json"]["ingredients"], Json::parse(R"([{"name":"五花肉","amount":"500g"}])"));
    EXPECT_EQ(stored["entity_json"]["steps"], Json::parse(R"(["焯水","","炖"])"));
    EXPECT_EQ(stored["entity_json"]["description"], "小火慢炖");
    EXPECT_EQ(stored["entity_json"]["difficulty"], "medium");
    EXPECT_EQ(stored["entity_json"]["cook_time_minutes"], 0);
    addRecipe("Tomato eggs", Json{{{"name", "鸡蛋"}, {"amount", "3个"}}});

    struct Case {
        const char* query;
        QStringList expected;
    };
    // The empty query shows the order, with the recipe added later in front. "500g" is in the
    // first recipe, but as an amount, so it must find nothing.
    for (const Case& c : {Case{"", {"Tomato eggs", "红烧肉"}}, Case{"  TOMATO ", {"Tomato eggs"}}, Case{"五花", {"红烧肉"}}, Case{"500g", {}}})
        EXPECT_EQ(namesOf(run(query->executeData(Json{{"query", c.query}}))), c.expected) << c.query;
    EXPECT_EQ(cookingQueryCardSummary(run(query->executeData(Json{{"query", "五花"}}))), QStringLiteral("Found 1 recipe"));
    EXPECT_EQ(cookingGetCardSummary(run(get->executeData(Json{{"id", added["id"]}}))), QString::fromUtf8("Read 红烧肉"));

    // Every refusal is a failure the registry reports as one, never success data with an error.
    struct Refusal {
        std::shared_ptr<DataOnlyAiTool> tool;
        Json input;
        const char* error;
    };
    // The first entry has three faults and must report the name, which fixes the order of the
    // checks. The id with a space in front shows that ids are matched exactly.
    const std::vector<Refusal> refusals = {
        {add, Json{{"name", "  "}, {"ingredients", Json::array()}, {"steps", Json::array()}}, "missing_name"},
        {add, Json{{"name", "x"}, {"ingredients", Json::array()}, {"steps", {"a"}}}, "missing_ingredients"},
        {add, Json{{"name", "x"}, {"ingredients", {{{"name", "a"}, {"amount", ""}}}}, {"steps", Json::array()}}, "missing_steps"},
        {get, Json{{"id", ""}}, "missing_id"},
        {get, Json{{"id", " " + jsonString(added, "id").toStdString()}}, "recipe_not_found"},
        {del, Json{{"id", ""}}, "missing_id"},
        // Approved, for a recipe gone since its card was drawn.
        {del, Json{{"id", "00000000-0000-4000-8000-00000000beef"}, {"confirmed", true}}, "recipe_not_found"},
        // Not approved: the recipe must be there; without the user's answer nothing goes.
        {del, Json{{"id", jsonString(added, "id").toStdString()}}, "AwaitingUserConfirmation"},
    };
    for (const Refusal& r : refusals) {
        // Goes through execute, so a deletion also passes the steps before executeData; the tool's
        // JSON is then found in data.
        const Json out = run(r.tool->execute(r.input)).data;
        EXPECT_EQ(out["ok"], false) << out.dump();
        EXPECT_EQ(out["error"], r.error) << out.dump();
    }
    EXPECT_EQ(cookingGetCardSummary(Json{{"ok", false}, {"error", "recipe_not_found"}}), QStringLiteral("Recipe not found"));
    // An id no recipe of the user has is not found before any card is drawn.
    EXPECT_THROW(run(del->execute(Json{{"id", "00000000-0000-4000-8000-00000000beef"}})), ToolArgumentError);

    // Calls executeData directly with the approval already in the input, so no card is involved.
    EXPECT_EQ(run(del->executeData(Json{{"id", added["id"]}, {"confirmed", true}})), (Json{{"ok", true}, {"id", added["id"]}}));
    EXPECT_EQ(run(get->executeData(Json{{"id", added["id"]}}))["error"], "recipe_not_found");
    EXPECT_EQ(namesOf(run(query->executeData(Json::object()))), QStringList{QStringLiteral("Tomato eggs")});
    // Starts as false, so a row missing from the backend fails the test too. Deletion has to leave
    // the row there with deleted_at set, while the tools no longer show it.
    bool deletedOnBackend = false;
    for (const Json& r : devices.serviceRows(kCookingRecipesTable, *user))
        if (r["id"] == added["id"])
            deletedOnBackend = !r["deleted_at"].is_null();
    EXPECT_TRUE(deletedOnBackend);

    // The schema refuses what the data operation never sees.
    const Json schema = add->parametersSchema();
    // The empty lists are no fault here, as the schema sets no minimum length. The faults are a
    // missing name, a difficulty in capitals, a fraction of a minute and an unknown key.
    for (const Json& bad : {Json{{"ingredients", Json::array()}, {"steps", Json::array()}},
                            Json{{"name", "x"}, {"ingredients", Json::array()}, {"steps", Json::array()}, {"difficulty", "HARD"}},
                            Json{{"name", "x"}, {"ingredients", Json::array()}, {"steps", Json::array()}, {"prepTimeMinutes", 7.8}},
                            Json{{"name", "x"}, {"ingredients", Json::array()}, {"steps", Json::array()}, {"servings", 2}}})
        EXPECT_FALSE(toolSchemaIssues(bad, schema).isEmpty()) << bad.dump();

    // Signs out last, since every tool call after this fails.
    user.reset();
    EXPECT_THROW(run(query->executeData(Json::object())), std::exception);
}

} // namespace cooking_tools_test

namespace cooking_tools_test {

// Returns a copy of the recipe as that repository sees it, or a default one when the id is absent,
// which then shows up as a failed name comparison.
CookingRecipe recipeOn(CookingRecipeRepository& r, const QString& id)
{
    for (const CookingRecipe& x : run(r.getAllRecipes()))
        if (x.id == id)
            return x;
    return {};
}

// Two devices with one recipe: a device that had not seen the other's rename keeps it, and an
// edit made offline is kept and goes out once the device is back.
TEST_F(CookingToolsTest, EditsFromTwoDevicesAndOfflineAllStay)
{
    // A second device for the same account, with its own client, database and sync service, so it
    // learns of changes only through syncing.
    test::SyncDevice& other = devices.device(QStringLiteral("cook@example.test"));
    CookingRecipeRepositoryImpl theirs(other.client.get(), other.db, std::shared_ptr<GenericSyncService>(other.sync.get(), [](GenericSyncService*) {}));
    CookingRecipe r;
    r.name = QStringLiteral("Soup");
    r.description = QStringLiteral("plain");
    // The edits below are stamped 20 and 10 seconds ago and then now, so their times rise in a
    // known order without any waiting.
    r.createdAt = r.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-30);
    const CookingRecipe made = run(repository->createRecipe(r));
    // Brings the new recipe to the other device before the copy is taken; otherwise recipeOn would
    // return a default recipe.
    run(other.sync->pullTable(kCookingRecipesTable));
    CookingRecipe onOther = recipeOn(theirs, made.id);
    ASSERT_EQ(onOther.name, QStringLiteral("Soup"));

    CookingRecipe renamed = recipeOn(*repository, made.id);
    renamed.name = QStringLiteral("Tomato soup");
    renamed.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-20);
    run(repository->updateRecipe(renamed));
    // The other device edits its copy from before the rename.
    onOther.description = QStringLiteral("with basil");
    // Newer than the rename, though this copy still says "Soup". If the newest row simply won, the
    // rename would be lost.
    onOther.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-10);
    run(theirs.updateRecipe(onOther));
    // Reads the backend again at each call, so every check sees its state at that moment.
    const auto server = [&] {
        const Json rows = devices.serviceRows(kCookingRecipesTable, *user);
        for (const Json& row : rows)
            if (row["id"] == made.id.toStdString())
                return CookingRecipe::fromSupabaseRow(row);
        return CookingRecipe();
    };
    // Both edits must be there: the rename from one device and the description from the other.
    EXPECT_EQ(server().name, QStringLiteral("Tomato soup"));
    EXPECT_EQ(server().description, QStringLiteral("with basil"));

    const auto offline = test::offlineSwitch(*other.client);
    *offline = true;
    CookingRecipe away = recipeOn(theirs, made.id);
    away.name = QStringLiteral("Offline soup");
    away.updatedAt = QDateTime::currentDateTimeUtc();
    run(theirs.updateRecipe(away));
    // The offline edit is visible locally at once, and the next check finds exactly one operation
    // waiting to be sent.
    EXPECT_EQ(recipeOn(theirs, made.id).name, QStringLiteral("Offline soup"));
    EXPECT_EQ(run(other.db->pendingOps().readPendingKindPrefix(test::userOf(other))).size(), 1u);
    *offline = false;
    // Sends the waiting edit once the device is back online.
    run(other.sync->drainPending());
    EXPECT_EQ(server().name, QStringLiteral("Offline soup"));
    EXPECT_EQ(server().description, QStringLiteral("with basil"));

    // This device, which saw none of that, adds a step: the other's description and name stay.
    CookingRecipe stepped = recipeOn(*repository, made.id);
    // Makes sure the copy really is outdated; with a fresh one the checks below would prove
    // nothing.
    ASSERT_EQ(stepped.description, QStringLiteral("plain"));
    stepped.steps = {QStringLiteral("Boil the tomatoes")};
    stepped.updatedAt = QDateTime::currentDateTimeUtc();
    run(repository->updateRecipe(stepped));
    // Only the steps were changed on this device, so its old "plain" and "Tomato soup" must not
    // overwrite the newer values.
    EXPECT_EQ(server().steps, QStringList{QStringLiteral("Boil the tomatoes")});
    EXPECT_EQ(server().description, QStringLiteral("with basil"));
    EXPECT_EQ(server().name, QStringLiteral("Offline soup"));
}

} // namespace cooking_tools_test
