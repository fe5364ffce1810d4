/*
 * Drives the cooking library and recipe detail pages against a signed-in scope, along with the
 * text helpers and tools that feed them. Recipes and stock enter through the agent's tool, a
 * repository or rows seeded into the local database, and reach an open page asynchronously, so the
 * tests poll with waitUntil before reading anything. What a list shows is read back from its
 * painted cards, and the detail page from its labels. Signing in comes first, because the user id
 * is dereferenced right after it. Where responsiveness matters, an event loop checker is created
 * just before the page and verified once the work is done.
 */
#include "plugins/cooking/presentation/cooking_recipe_library_page.h"
#include "app/components/test_shown_texts.h"

#include "app/components/shown_parts.h"
#include "app/state/auth/local_database_provider.h"
#include "plugins/cooking/application/cooking_providers.h"
#include "plugins/cooking/cooking_domain.h"
#include "plugins/cooking/data/cooking_recipe_repository.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/local_db/local_db_schema.h"
#include "tests/support/local_rows_seed.h"
#include "tool_registry.h"
#include "utils/time.h"
#include "utils/uuid.h"
#include "plugins/cooking/presentation/cooking_recipe_detail_page.h"
#include "plugins/domain_tool_wiring.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/tool_cards/tool_card_builder.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/shared/capability_tool_cards.h"
#include "tests/support/row_list_cards.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "test_paths.h"
#include "tool.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace cooking_library_test {

// Builds a recipe in which only the times, appliances and ingredients vary. The ids, steps and
// dates keep their defaults, so it suits the pure text helpers and is not meant to be stored.
CookingRecipe recipe(qint64 prep, qint64 cook, QStringList appliances, QList<IngredientItem> ingredients)
{
    CookingRecipe r;
    r.name = QStringLiteral("r");
    r.prepTimeMinutes = prep;
    r.cookTimeMinutes = cook;
    r.appliances = std::move(appliances);
    r.ingredients = std::move(ingredients);
    return r;
}

TEST(CookingLibraryTexts, TimeIngredientsQuantityAndTheDetailParsers)
{
    // Chinese applies while this holder lives. The expectations down to the reset are in Chinese,
    // those after it in English, so a new check has to go on the right side.
    std::shared_ptr<void> chinese = test::chineseUntilDone();
    // A total of zero minutes gives no text at all, not a zero with its unit.
    EXPECT_EQ(cookingRecipeTimeText(recipe(0, 0, {}, {})), QString());
    EXPECT_EQ(cookingRecipeTimeText(recipe(10, 25, {}, {})), QString::fromUtf8("35分钟"));
    // An empty amount keeps its brackets on the card's line, as with 盐(), whereas ingredientLine
    // further down drops them.
    EXPECT_EQ(cookingIngredientsLine(recipe(0, 0, {}, {{QStringLiteral("盐"), QString()}, {QStringLiteral("蛋"), QStringLiteral("2个")}})),
              QString::fromUtf8("盐() · 蛋(2个)"));
    // Wraps attributes in an otherwise fixed item, since the quantity text is checked against the
    // attributes alone.
    auto item = [](Json attrs) {
        return InventoryItemEntity{.id = "i", .userId = "u", .name = "n", .attrs = std::move(attrs)};
    };
    // The three forms of stock: a whole number prints without decimals and is followed by its
    // unit, a number with no unit stands alone with no trailing space, and an item with no
    // quantity says that none is recorded.
    EXPECT_EQ(inventoryQuantityText(item(Json{{"quantity", 2}, {"unit", "瓶"}})), QString::fromUtf8("2 瓶"));
    EXPECT_EQ(inventoryQuantityText(item(Json{{"quantity", 2.5}})), QStringLiteral("2.5"));
    EXPECT_EQ(inventoryQuantityText(item(Json::object())), QString::fromUtf8("库存未记录"));

    // The two fields are joined in order, one ingredient per line. " 鸡蛋 | 2个 " is trimmed on both
    // sides of the bar, "|少许" has no name and is dropped, the blank line is skipped, and "盐" gets
    // an empty amount. Only the first bar separates, so "酱油|1|2" gives the amount "1|2".
    EXPECT_EQ(parseIngredientFields(QStringLiteral(" 鸡蛋 | 2个 \n|少许\n\n盐"), QStringLiteral("酱油|1|2")),
              (QList<IngredientItem>{{QStringLiteral("鸡蛋"), QStringLiteral("2个")}, {QStringLiteral("盐"), QString()}, {QStringLiteral("酱油"), QStringLiteral("1|2")}}));
    // Steps are trimmed and lines of nothing but spaces vanish, so four lines of input leave two
    // steps in their order.
    EXPECT_EQ(parseStepLines(QStringLiteral("  \n a \n\n b")), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // An amount made only of spaces counts as none, so the bullet shows the bare name.
    EXPECT_EQ(ingredientLine({QStringLiteral("盐"), QStringLiteral("  ")}), QString::fromUtf8("• 盐"));

    // The query tools' result cards, by tool name, in English.
    chinese.reset();
    struct Card {
        const char* tool;
        Json data;
        const char* summary;
    };
    // One item must read in the singular and two in the plural. The schedule case passes an empty
    // object, which must count as zero tasks instead of failing, and a single recipe is summed up
    // by its name.
    for (const Card& c : {Card{"g_inventory_query", Json{{"items", {1}}}, "Found 1 item"}, Card{"g_schedule_list", Json::object(), "Found 0 tasks"},
                          Card{"cooking_query_recipes", Json{{"recipes", {1, 2}}}, "Found 2 recipes"},
                          Card{"cooking_get_recipe", Json{{"recipe", {{"name", "x"}}}}, "Read x"}}) {
        // The lookup answers null for a tool without a card, so the assertion has to come before
        // the builder is used.
        const ToolCardBuilder* builder = domainToolCardBuilder(QString::fromLatin1(c.tool));
        ASSERT_NE(builder, nullptr) << c.tool;
        const std::optional<ToolCardResult> card = builder->buildToolResultCard(c.data, false);
        ASSERT_TRUE(card) << c.tool;
        EXPECT_EQ(card->summary, QString::fromUtf8(c.summary));
        EXPECT_FALSE(card->isError);
    }
    // Adding to the inventory has no card builder among the domain tools, which pins down the null
    // answer of the lookup.
    EXPECT_EQ(domainToolCardBuilder(QStringLiteral("g_inventory_add")), nullptr);
}

// Signs in through the base fixture with the interface in Chinese. The language holder is a
// member, so it is set before SetUp runs and lasts until the fixture is destroyed, covering each
// page a test builds.
class CookingLibraryPageTest : public test::SignedInScopeFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    // The domains are registered and the account's address is set before the base set-up, so that
    // whatever it starts already finds both.
    void SetUp() override
    {
        registerBuiltInDomains();
        email = QStringLiteral("cooking-page@example.test");
        SignedInScopeFixture::SetUp();
    }
    // Saves a picture of the widget under a folder named after the platform plugin, so runs on
    // different plugins do not overwrite each other. Pending layout requests are delivered before
    // the grab; otherwise the picture could show the old geometry. No test here compares the
    // pictures.
    static void screenshot(QWidget* w, const QString& name)
    {
        const QString dir = tallisk::test::binaryDir() + QStringLiteral("/screenshots/cooking_library/") + QGuiApplication::platformName();
        QDir().mkpath(dir);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        w->grab().save(dir + QLatin1Char('/') + name);
    }
};

// Follows one recipe from the empty page through adding, showing, editing and deleting. The
// library page stays open throughout and the detail page joins it, so each change must reach pages
// that are already built.
TEST_F(CookingLibraryPageTest, ARecipeTheAgentAddsAppearsInTheGrid)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    CookingRecipeLibraryPage page(c, CookingLandingTab::recipes);
    page.resize(720, 640);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.titleText(), QString::fromUtf8("菜谱库"));
    // Both visibility and text are checked, because the same label also carries the loading and
    // error texts.
    ASSERT_TRUE(waitUntil([&] { return page.statusLabel()->isVisible() && page.statusLabel()->text() == QString::fromUtf8("还没有收集菜谱哦"); }, 15000))
        << page.statusLabel()->text().toStdString();
    EXPECT_EQ(page.hintLabel()->text(), QString::fromUtf8("快去和烹饪专家聊天，让它帮你录入菜谱吧！"));

    // The cooking domain's own tool, as the agent's registry builds it.
    CookingDomain domain;
    const AiToolList tools = domain.allTools(c, [&]() -> std::optional<QString> { return c.read(currentUserIdProvider).value(); }, {}, QStringLiteral("conv"));
    ASSERT_GE(tools.size(), 4);
    // The tool is run by its index below, so its name is pinned first: a change in the order of
    // the domain's tools fails here and not in some later, puzzling check.
    EXPECT_EQ(tools[0]->name(), QStringLiteral("cooking_add_recipe"));
    // Each value serves a check below: a name too long for a card, a last ingredient with an empty
    // amount, times that add up to 35 minutes, and a third appliance that the card must leave out.
    const Json input{{"name", "西红柿炒鸡蛋配一段很长很长很长很长很长很长很长的名字"},
                     {"ingredients", {{{"name", "西红柿"}, {"amount", "2个"}}, {{"name", "鸡蛋"}, {"amount", "3个"}}, {{"name", "葱"}, {"amount", ""}}}},
                     {"steps", {"打蛋", "翻炒"}},
                     {"prepTimeMinutes", 10},
                     {"cookTimeMinutes", 25},
                     {"difficulty", "medium"},
                     {"appliances", {"炒锅", "电饭煲", "微波炉"}}};
    const ToolOutcome out = runTask(tools[0]->execute(input), 20000);
    ASSERT_EQ(out.data["ok"], true) << out.data.dump();

    // The row count is part of the condition because the first row is read straight afterwards.
    ASSERT_TRUE(waitUntil([&] { return page.grid()->isVisible() && page.grid()->rowModel()->rowCount() == 1; }, 15000));
    // The row is copied, so its id stays usable for the detail page whatever later happens to the
    // model.
    const AppListRow shownRecipe = page.grid()->rowModel()->rows()[0];
    const QRect cell = page.grid()->cardRect(shownRecipe.id);
    // Two cells per row at this width, at most 300 wide with 16 between them, 0.85 wide to high.
    const QSize card = cell.size() - QSize(16, 16);
    EXPECT_LE(card.width(), 300);
    // The tolerance absorbs rounding to whole pixels: a card 300 wide would be 353 high, which
    // gives 0.8499.
    EXPECT_NEAR(card.width() / double(card.height()), 0.85, 0.01);
    EXPECT_LE(cell.width() * 2, page.grid()->viewport()->width());
    const QStringList drawn = test::shownCards(page.grid());
    ASSERT_EQ(drawn.size(), 1);
    // A card's texts come joined by a bar in the order they are drawn, so the first part is the
    // name.
    const QStringList lines = drawn[0].split(QStringLiteral(" | "));
    ASSERT_GE(lines.size(), 4) << drawn[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QString::fromUtf8("…"))) << "the long name is cut: " << lines[0].toStdString();
    EXPECT_TRUE(drawn[0].contains(QString::fromUtf8("⏱ 35分钟"))) << drawn[0].toStdString();
    EXPECT_TRUE(drawn[0].contains(QString::fromUtf8("西红柿(2个) · 鸡蛋(3个) · 葱()"))) << drawn[0].toStdString();
    EXPECT_TRUE(drawn[0].contains(QString::fromUtf8("炒锅")) && drawn[0].contains(QString::fromUtf8("电饭煲")));
    EXPECT_FALSE(drawn[0].contains(QString::fromUtf8("微波炉"))) << "two appliances at the most";
    screenshot(&page, QStringLiteral("recipe_grid.png"));

    // The detail page shows the same recipe, the first two ingredients as main.
    CookingRecipeDetailPage detail(c, shownRecipe.id);
    detail.resize(520, 900);
    detail.show();
    // The shown recipe is an empty optional until the page has loaded it, so the labels are
    // collected only after this wait.
    ASSERT_TRUE(waitUntil([&] { return detail.shownRecipe().has_value(); }, 15000));
    QStringList texts;
    // Visibility is asked relative to the body, so labels the page has hidden are left out
    // whatever the state of the widgets above the body.
    for (QLabel* l : detail.body()->findChildren<QLabel*>())
        if (l->isVisibleTo(detail.body()))
            texts << l->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("• 葱")));
    // The first two of the three ingredients are listed as main ones, so 葱 must come directly
    // after the heading of the others.
    EXPECT_EQ(texts.indexOf(QString::fromUtf8("配料")), texts.indexOf(QString::fromUtf8("• 葱")) - 1);
    // The step was entered as plain 打蛋; its number is added for display and starts at one.
    EXPECT_TRUE(texts.contains(QString::fromUtf8("1. 打蛋")));
    EXPECT_TRUE(texts.contains(QString::fromUtf8("暂无照片，点右上角上传")));
    screenshot(&detail, QStringLiteral("recipe_detail.png"));

    // Saving steps of blank lines keeps the old ones; a new name is saved and shown.
    runTask(detail.saveSteps(QStringLiteral(" \n ")), 15000);
    // The surrounding spaces are part of the check: the name must come back trimmed.
    runTask(detail.saveName(QStringLiteral("  番茄炒蛋 ")), 15000);
    // The optional is tested before its name is read, as this condition may run at a moment when
    // no recipe is shown.
    ASSERT_TRUE(waitUntil([&] { return detail.shownRecipe() && detail.shownRecipe()->name == QString::fromUtf8("番茄炒蛋"); }, 15000));
    // Checked after the new name has arrived, so the two steps are counted in a recipe that has
    // been through both saves.
    EXPECT_EQ(detail.shownRecipe()->steps.size(), 2);

    // Deleted: the grid empties and the detail page says so.
    runTask(detail.deleteConfirmed(), 15000);
    ASSERT_TRUE(waitUntil([&] { return page.statusLabel()->isVisible() && page.statusLabel()->text() == QString::fromUtf8("还没有收集菜谱哦"); }, 15000));
    EXPECT_EQ(detail.statusLabel()->text(), QString::fromUtf8("菜谱不存在或已被删除"));
}

// Stores two condiments and no appliance, so the appliance tab must stay empty while the condiment
// tab lists both. This shows that each tab filters by category.
TEST_F(CookingLibraryPageTest, ApplianceAndCondimentTabsListTheInventory)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString user = *c.read(currentUserIdProvider).value();
    std::shared_ptr<InventoryRepository> repo = c.read(inventoryRepositoryProvider);
    // One bottle against a threshold of two makes this the item that is low on stock.
    runTask(repo->insert(Json{{"category", "condiment"}, {"quantity", 1}, {"unit", "瓶"}, {"low_stock_threshold", 2}}, QStringLiteral("海天生抽"),
                         std::nullopt, user),
            15000);
    // With neither quantity nor threshold, this item must show the text for unrecorded stock and
    // must not be flagged.
    runTask(repo->insert(Json{{"category", "condiment"}}, QStringLiteral("盐"), std::nullopt, user), 15000);

    CookingRecipeLibraryPage appliances(c, CookingLandingTab::appliances);
    appliances.resize(480, 600);
    appliances.show();
    ASSERT_TRUE(waitUntil([&] { return appliances.statusLabel()->text() == QString::fromUtf8("还没有厨房电器"); }, 15000));
    EXPECT_EQ(appliances.titleText(), QString::fromUtf8("厨房电器"));

    CookingRecipeLibraryPage condiments(c, CookingLandingTab::condiments);
    condiments.resize(480, 600);
    condiments.show();
    ASSERT_TRUE(waitUntil([&] { return condiments.inventoryList()->isVisible(); }, 15000));
    // 盐 was stored second yet is expected first, so this comparison covers the order as well as
    // the texts.
    EXPECT_EQ(test::shownCards(condiments.inventoryList()), (QStringList{QString::fromUtf8("盐 | 库存未记录"), QString::fromUtf8("海天生抽 | 1 瓶")}));
    QStringList low;
    for (const AppListRow& row : condiments.inventoryList()->rowModel()->rows())
        if (row.flagged)
            low << row.title;
    EXPECT_EQ(low, QStringList{QString::fromUtf8("海天生抽")}) << "the one under its threshold carries the warning";
    screenshot(&condiments, QStringLiteral("condiments.png"));

    // The features' summaries read the same counts.
    c.read(inventoryChangeEventProvider)->set(1);
    // The summary is asked for again on each poll, since its count may not be loaded at the first
    // call.
    ASSERT_TRUE(waitUntil([&] { return CondimentInventoryFeature().briefSummary(c) == QString::fromUtf8("2 种"); }, 15000));
    EXPECT_EQ(KitchenAppliancesFeature().briefSummary(c), QString::fromUtf8("0 台"));
    // The dot comes from the same low item that is flagged in the list, one bottle against a
    // threshold of two.
    ASSERT_TRUE(waitUntil([&] { return CondimentInventoryFeature().showRedDot(c); }, 15000));
    // Both items are condiments, so the total and the condiment count agree, and the empty
    // appliance category is not mentioned.
    EXPECT_EQ(currentInventorySummaryLine(c), QString::fromUtf8("用户库存: 2 项 (调料 2)"));
}

// The model names what it records: every name and unit is drawn as typed, and nothing it names
// is loaded.
// The agent's tool takes no list past a recipe's length, while a recipe stored longer (by an
// older version, another device) opens with a prefix of its lines and a note of the rest.
TEST_F(CookingLibraryPageTest, ALongRecipeOpensWithoutStallingAndTheToolTakesNoLongerList)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    CookingDomain domain;
    const AiToolList tools = domain.allTools(c, [&]() -> std::optional<QString> { return c.read(currentUserIdProvider).value(); }, {}, QStringLiteral("conv"));
    ASSERT_EQ(tools[0]->name(), QStringLiteral("cooking_add_recipe"));
    // The length limits are checked through the registry's input validation, so the tool is
    // registered but never executed in this test.
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(tools[0]);
    // Builds an input with lists of the given lengths and everything else alike, so that the
    // length of a list is what decides between refusal and acceptance.
    auto inputOf = [](qsizetype ingredients, qsizetype steps, qsizetype appliances) {
        Json input{{"name", "长菜谱"}, {"ingredients", Json::array()}, {"steps", Json::array()}, {"appliances", Json::array()}};
        for (qsizetype i = 0; i < ingredients; ++i)
            input["ingredients"].push_back(Json{{"name", QStringLiteral("料%1").arg(i).toStdString()}, {"amount", "1g"}});
        for (qsizetype i = 0; i < steps; ++i)
            input["steps"].push_back(QStringLiteral("第 %1 步").arg(i).toStdString());
        for (qsizetype i = 0; i < appliances; ++i)
            input["appliances"].push_back(QStringLiteral("锅%1").arg(i).toStdString());
        return input;
    };
    struct Case {
        const char* name;
        Json input;
        bool refused;
    };
    // Ingredients and appliances go one past their limit and steps far past it, one list at a
    // time. The last case sits exactly on all three limits and must pass, so the limits are
    // inclusive.
    for (const Case& k : {Case{"ingredients", inputOf(kMaxRecipeIngredients + 1, 1, 0), true}, Case{"steps", inputOf(1, 5000, 0), true},
                          Case{"appliances", inputOf(1, 1, kMaxRecipeAppliances + 1), true},
                          Case{"at the caps", inputOf(kMaxRecipeIngredients, kMaxRecipeSteps, kMaxRecipeAppliances), false}}) {
        // An empty result means the input was accepted; a refusal carries the error as a tool
        // result.
        const std::optional<DispatchResult> refusal = runTask(registry->validateInputAsResult(toJsonText(k.input), tools[0]->name()), 15000);
        EXPECT_EQ(refusal.has_value(), k.refused) << k.name;
        if (refusal)
            EXPECT_EQ(refusal->result["error"], "InputValidationError") << k.name << refusal->result.dump();
    }

    // Stored through the repository and not the tool, which is how a recipe beyond the tool's
    // limits can exist at all.
    CookingRecipe longOne;
    longOne.name = QStringLiteral("很长的菜谱");
    longOne.createdAt = longOne.updatedAt = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 5000; ++i) {
        longOne.ingredients << IngredientItem{QStringLiteral("料%1").arg(i), QStringLiteral("1g")};
        // Repeating the text makes each step long enough to wrap, so laying out the steps costs
        // more than short lines would.
        longOne.steps << QStringLiteral("第 %1 步 ").arg(i).repeated(20);
    }
    const CookingRecipe stored = runTask(c.read(cookingRecipeRepositoryProvider)->createRecipe(longOne), 15000);
    // Created after the recipe is stored, so the checker covers opening and resizing the page and
    // not the writing.
    test::EventLoopChecker loop;
    CookingRecipeDetailPage detail(c, stored.id);
    detail.resize(520, 900);
    detail.show();
    ASSERT_TRUE(waitUntil([&] { return detail.shownRecipe().has_value(); }, 15000));
    // Both lists hold 5,000 entries, so the same note is expected under each, and the count of two
    // below relies on their equal length.
    const QString more = QStringLiteral("…还有 %1 个").arg(5000 - kShownPartsMax);
    auto notes = [&] {
        int n = 0;
        for (QLabel* l : detail.body()->findChildren<QLabel*>())
            n += l->text() == more ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return notes() == 2; }, 15000)) << "one under the ingredients, one under the steps";
    // The bound follows the number of parts shown, not the 5,000 stored, and leaves room for
    // headings and notes beside the two lists.
    EXPECT_LT(detail.body()->findChildren<QLabel*>().size(), 4 * kShownPartsMax);
    // A narrower page makes the texts wrap anew. The layout requests are delivered at once, so
    // that work falls within what the checker measures.
    detail.resize(400, 900);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    loop.verify("a recipe of 5,000 ingredients and steps");
}

// Five thousand recipes are decoded and sorted off the window's thread, when the grid opens and
// when one more arrives; the cards lay out their texts once.
TEST_F(CookingLibraryPageTest, FiveThousandRecipesOpenAndChangeWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString user = *c.read(currentUserIdProvider).value();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<LocalRowValues> rows;
    for (int i = 0; i < 5000; ++i) {
        CookingRecipe r;
        r.id = newUuidV4();
        r.userId = user;
        r.name = QStringLiteral("菜 %1").arg(i);
        for (int k = 0; k < 12; ++k)
            r.ingredients << IngredientItem{QStringLiteral("食材%1").arg(k), QStringLiteral("%1g").arg(k * 10)};
        r.steps = {QStringLiteral("洗"), QStringLiteral("切"), QStringLiteral("炒")};
        // The times rise with the index: recipe 0 is 5,000 seconds old and recipe 4999 one second
        // old, which is why 菜 4999 is expected on the first card.
        r.createdAt = r.updatedAt = now.addSecs(i - 5000);
        rows.push_back(genericRowValues(kCookingRecipesTable, r.toSupabaseRow()));
    }
    // The rows are written straight into the local table as one batch, without 5,000 calls to the
    // repository, and before the checker starts.
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalGenericRowsCompanion::table(), std::move(rows));

    test::EventLoopChecker loop;
    CookingRecipeLibraryPage page(c, CookingLandingTab::recipes);
    page.resize(1000, 900);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Reads the first card once the list has settled. It gives an empty string when the list does
    // not settle or has no card, so the waits below can simply poll it.
    auto first = [&] { return test::rowListSettled(page.grid(), 15000) ? test::shownCards(page.grid()).value(0) : QString(); };
    ASSERT_TRUE(waitUntil([&] { return page.grid()->isVisible() && first().contains(QStringLiteral("菜 4999")); }, 30000)) << first().toStdString();
    CookingRecipe newest;
    newest.name = QStringLiteral("新来的菜");
    // The current time is later than any seeded row, so this recipe must move to the front.
    newest.createdAt = newest.updatedAt = QDateTime::currentDateTimeUtc();
    newest.ingredients = {IngredientItem{QStringLiteral("蛋"), QStringLiteral("2个")}};
    newest.steps = {QStringLiteral("煎")};
    runTask(c.read(cookingRecipeRepositoryProvider)->createRecipe(newest), 15000);
    ASSERT_TRUE(waitUntil([&] { return first().contains(QStringLiteral("新来的菜")); }, 30000)) << first().toStdString();
    // A repaint runs at once and is not merged with others, so the cards are painted three more
    // times here. Texts laid out afresh each time would add to what the checker sees.
    for (int i = 0; i < 3; ++i)
        page.grid()->viewport()->repaint();
    loop.verify("a grid of 5,000 recipes, opened and changed once");
}

TEST_F(CookingLibraryPageTest, NamesTheModelWroteShowAsTheyAre)
{
    test::HostileTexts hostile;
    // The test stops here if its texts could not be prepared, as the empty results expected below
    // would then prove nothing.
    ASSERT_TRUE(hostile.ready());
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString user = *c.read(currentUserIdProvider).value();
    std::shared_ptr<InventoryRepository> repo = c.read(inventoryRepositoryProvider);
    const QStringList texts = hostile.texts();
    // Each text is stored as both name and unit, so the two parts of a row are put to the same
    // test.
    for (const QString& text : texts)
        runTask(repo->insert(Json{{"category", "condiment"}, {"quantity", 1}, {"unit", text.toStdString()}}, text, std::nullopt, user), 15000);

    test::EventLoopChecker loop;
    CookingRecipeLibraryPage condiments(c, CookingLandingTab::condiments);
    condiments.resize(1000, 900);
    condiments.show();
    ASSERT_TRUE(waitUntil([&] { return condiments.inventoryList()->isVisible(); }, 15000));
    // Both helpers list offenders, so an empty list is the pass: no place reads a text as markup,
    // and no text is absent from the drawn rows.
    EXPECT_EQ(test::placesReadingMarkup(&condiments, texts), QStringList());
    EXPECT_EQ(test::textsNotDrawn(condiments.inventoryList(), texts), QStringList());
    loop.verify("inventory names written by the model");
    // Asked last, after the rows have been painted, so that loading set off by drawing a name
    // would count too.
    EXPECT_FALSE(hostile.fifoTouched());
}

// A recipe's texts are the model's or a synced row's: the card and the detail page show a
// reversing override, joiners, isolates, breaks and terminal controls as markers, never as they
// act.
TEST_F(CookingLibraryPageTest, DisguisedRecipeTextsShowTheirHiddenCharactersAsMarkers)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    CookingDomain domain;
    const AiToolList tools = domain.allTools(c, [&]() -> std::optional<QString> { return c.read(currentUserIdProvider).value(); }, {}, QStringLiteral("conv"));
    ASSERT_FALSE(tools.empty());
    const QStringList disguised = test::HostileNames::disguised();
    // Stores one recipe per text, with the text in each field behind a letter of its own: n for
    // the name, i for an ingredient, a for its amount, and so on. A failure then tells which field
    // let it through.
    for (const QString& text : disguised) {
        const std::string t = text.toStdString();
        const Json input{{"name", "n" + t},
                         {"ingredients", {{{"name", "i" + t}, {"amount", "a" + t}}}},
                         {"steps", {"s" + t}},
                         {"description", "d" + t},
                         {"appliances", {"p" + t}}};
        const ToolOutcome out = runTask(tools[0]->execute(input), 20000);
        ASSERT_EQ(out.data["ok"], true) << out.data.dump();
    }

    CookingRecipeLibraryPage page(c, CookingLandingTab::recipes);
    page.resize(1400, 2400);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(waitUntil([&] { return page.grid()->isVisible() && page.grid()->rowModel()->rowCount() == disguised.size(); }, 15000));
    const QStringList cards = test::shownCards(page.grid());
    // The count must match before the cards are searched, or a recipe that was never drawn would
    // pass as having no hidden characters.
    ASSERT_EQ(cards.size(), disguised.size());
    EXPECT_EQ(test::hiddenCharsIn(cards.join(u'\n')), QStringList()) << cards.join(u'\n').toStdString();
    // The n is the prefix given to the name. The marker stands where the override was, and the
    // letters after it keep their stored order.
    EXPECT_TRUE(cards.join(u' ').contains(QString::fromUtf8("ninvoice⟨U+202E⟩fdp.exe"))) << cards.join(u'\n').toStdString();

    for (const AppListRow& row : page.grid()->rowModel()->rows()) {
        CookingRecipeDetailPage detail(c, row.id);
        detail.resize(520, 1400);
        detail.show();
        ASSERT_TRUE(waitUntil([&] { return detail.shownRecipe().has_value(); }, 15000));
        QStringList texts;
        // Hidden labels are included here, unlike in the grid test, so a text has to be marked
        // even where it is not on display.
        for (QLabel* l : detail.body()->findChildren<QLabel*>())
            texts << l->text();
        SCOPED_TRACE(texts.join(u'|').toStdString());
        EXPECT_EQ(test::hiddenCharsIn(texts.join(u'\n')), QStringList());
        // The labels' contents and the text as painted are checked separately, which also covers
        // anything the page draws without a label.
        EXPECT_EQ(test::hiddenCharsIn(test::drawnText(&detail)), QStringList());
    }
}

} // namespace cooking_library_test
