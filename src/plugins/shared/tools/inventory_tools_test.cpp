/*
 * Runs the four inventory tools against a test backend, synced test devices and a scripted model
 * server. The fixture wires the tools to one shared repository, so a write through one is visible
 * to the next. Tests check the tool's answer and often also the rows held by the service, since a
 * local result alone would not show what was synced. The last two tests work mainly on the
 * repository and open a second device of the same account, to check that concurrent and offline
 * edits merge.
 */
#include "plugins/shared/tools/inventory_tools.h"

#include "plugins/shared/inventory/data/inventory_repository.h"

#include "services/api/llm_errors.h"
#include "tests/support/interface_language.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/stop_on_arrival.h"
#include "tests/support/sync_devices.h"
#include "tool_registry.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/permissions/permission_engine.h"

#include <QtCore/QTimer>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace inventory_tools_test {

constexpr int kWait = 20000;

// Waits for the coroutine to finish and hands back its result. An exception thrown inside the task
// comes out of this call, which the EXPECT_THROW lines and the catch blocks below rely on.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// Describes a custom model whose only child, chat, points at the scripted server, so the
// normalizer's request lands there. The base URL has to follow the protocol, because the server
// offers a separate one for each.
AiModel scriptedModel(const test::ScriptedModelServer& server, AiModelProtocol protocol = AiModelProtocol::openaiCompat)
{
    AiSubModel sub;
    sub.protocol = protocol;
    sub.baseUrl = protocol == AiModelProtocol::rarudarud ? server.rarudarudBaseUrl() : server.openAiBaseUrl();
    sub.model = QStringLiteral("scripted-model");
    sub.apiKey = QStringLiteral("sk-inventory");
    AiModel m;
    m.id = QStringLiteral("custom:inv");
    m.source = AiModelSource::custom;
    m.children = {{QStringLiteral("chat"), sub}};
    return m;
}

// The deleter does nothing because the device keeps ownership of its sync service; a normal
// deleter would free it a second time. The returned pointer is only a view and must not be used
// after the device is gone.
std::shared_ptr<GenericSyncService> syncOf(test::SyncDevice& d) { return std::shared_ptr<GenericSyncService>(d.sync.get(), [](GenericSyncService*) {}); }

// Members are destroyed in reverse order, so devices, declared first, goes last. The repository
// and the tools hold plain pointers into a device and must be gone before it; keep that order when
// adding members.
class InventoryToolsTest : public ::testing::Test {
protected:
    test::SyncDevices devices;
    test::SyncDevice* device = nullptr;
    test::ScriptedModelServer models;
    // Read by the normalizer's callback at each call, so a test can switch the model, or reset it
    // to have none, without building the tools again.
    std::optional<AiModel> model;
    std::shared_ptr<InventoryRepository> repository;
    // Also read through a callback at call time. The helpers below dereference it, so it must hold
    // a user whenever they run.
    std::optional<QString> user;
    std::shared_ptr<AddInventoryItemTool> add;
    std::shared_ptr<QueryInventoryTool> query;
    std::shared_ptr<UpdateInventoryItemTool> update;
    std::shared_ptr<DeleteInventoryItemTool> del;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("inventory@example.test"));
        user = test::userOf(*device);
        repository = std::make_shared<InventoryRepository>(device->client.get(), device->db, syncOf(*device));
        auto normalizer = std::make_shared<InventoryNormalizer>([this]() -> Task<std::optional<AiModel>> { co_return model; });
        InventoryUserFn who = [this] { return user; };
        // The empty cost callback leaves cost tracking out of these tests.
        add = std::make_shared<AddInventoryItemTool>(repository, who, normalizer, CostAccumulatorFn{});
        query = std::make_shared<QueryInventoryTool>(repository, who);
        update = std::make_shared<UpdateInventoryItemTool>(repository, who);
        del = std::make_shared<DeleteInventoryItemTool>(repository, who);
    }

    Json addItem(const char* name, const char* category, const char* description) {
        return run(add->executeData(Json{{"name", name}, {"category", category}, {"description", description}}));
    }
    // Stored through the repository with exact attrs, no model involved.
    QString store(const QString& name, Json attrs)
    {
        return run(repository->insert(std::move(attrs), name, std::nullopt, *user)).id;
    }
    // An item stored here that the other device has pulled.
    InventoryItemEntity storeOnBoth(test::SyncDevice& other)
    {
        const InventoryItemEntity item = run(repository->insert(Json{{"category", "fertilizer"}, {"quantity", 5}}, QStringLiteral("NPK"), std::nullopt, *user));
        run(other.sync->pullTable(kInventoryTable));
        return item;
    }
    // Keeps the order of the answer, so comparing with a list of names checks the sorting as well
    // as the content.
    QStringList namesOf(const Json& result)
    {
        QStringList out;
        for (const Json& item : result["items"])
            out << jsonString(item, "name");
        return out;
    }
};

TEST_F(InventoryToolsTest, AddsWithTheModelsAttributesOrTheRawWordingWithoutAModel)
{
    // The model's category is overruled; its other keys stay as written.
    model = scriptedModel(models);
    // The scripted reply says tool while the call says condiment, so the expected attributes below
    // show which of the two wins.
    models.enqueue(test::ModelTurn::reply({test::ModelStep::text({QString::fromUtf8(R"({"category":"tool","subcategory":"生抽","brand":"海天","quantity":500})")})}));
    const Json normalised = addItem("海天生抽", "condiment", "  我刚买了一瓶 500ml 海天生抽 ");
    EXPECT_EQ(normalised["attrs"], Json::parse(R"({"category":"condiment","subcategory":"生抽","brand":"海天","quantity":500})")) << normalised.dump();
    EXPECT_FALSE(normalised.contains("normalize_failed"));
    ASSERT_EQ(models.requests().size(), 1);
    const QByteArray sent = models.requests()[0].body;
    // The request body must carry either the normalizer's marker or the schema heading for the
    // category the caller gave, not the one the model replies with.
    EXPECT_TRUE(sent.contains("inventory_norm") || sent.contains(QString::fromUtf8("# Schema for category=condiment").toUtf8())) << sent.toStdString();

    model.reset();
    // With no model the item is still stored. The wording goes unparsed into raw_description, and
    // normalize_failed is set twice: inside attrs, where it is stored with the row, and at the top
    // of the answer.
    const Json raw = addItem("美的微波炉", "appliance", "家里有两台美的的微波炉");
    EXPECT_EQ(raw["attrs"], (Json{{"category", "appliance"}, {"raw_description", "家里有两台美的的微波炉"}, {"normalize_failed", true}}));
    EXPECT_EQ(raw["normalize_failed"], true);
    EXPECT_EQ(raw["category"], "appliance");
    // What the backend stored is what the tool answered.
    const Json rows = devices.serviceRows(kInventoryTable, *user);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["attrs"], raw["attrs"]);

    struct Bad {
        Json input;
        const char* message;
    };
    // The first entry has both a blank name and an unknown category, and expects the name message,
    // so the name is checked first. The second shows that categories are case-sensitive:
    // "Pesticide" is refused although "pesticide" is a valid one. Text made only of spaces counts
    // as missing.
    const std::vector<Bad> bad = {
        {Json{{"name", "  "}, {"category", "Nope"}, {"description", "d"}}, "name is required"},
        {Json{{"name", "x"}, {"category", "Pesticide"}, {"description", "d"}}, "unknown category: Pesticide"},
        {Json{{"name", "x"}, {"category", "tool"}, {"description", " "}}, "description is required"},
    };
    for (const Bad& b : bad) {
        try {
            run(add->executeData(b.input));
            ADD_FAILURE() << b.message;
        } catch (const ToolArgumentError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(b.message));
        }
    }
    // Still the two rows from above: no refused call wrote anything before it threw.
    EXPECT_EQ(devices.serviceRows(kInventoryTable, *user).size(), 2u);
}

// Stop while the model reads the description: the call ends stopped, as the chat says, and no
// item is stored or synced under a fallback.
TEST_F(InventoryToolsTest, StopWhileTheModelReadsTheDescriptionStoresNothing)
{
    for (AiModelProtocol protocol : {AiModelProtocol::openaiCompat, AiModelProtocol::rarudarud}) {
        SCOPED_TRACE(int(protocol));
        model = scriptedModel(models, protocol);
        // The helper stops the call when its request reaches the model server and returns the
        // exception the call ended with. A null pointer means the call finished normally, which
        // here would mean the item was stored.
        const std::exception_ptr failure =
            test::callStoppedOnArrival(models, test::ModelTurn::reply({test::ModelStep::text({QStringLiteral(R"({"quantity":1})")})}),
                                       QStringLiteral("hold-%1").arg(int(protocol)), [&] { addItem("蚜虫药", "pesticide", "一瓶吡虫啉"); });
        EXPECT_TRUE(isCancellation(failure)) << (failure ? errorText(failure).toStdString() : "it stored the item");
        // Checks the device's own view as well as the service, because an item saved locally could
        // still be waiting to sync while the service has no row.
        EXPECT_TRUE(run(query->executeData(Json::object()))["items"].empty());
        EXPECT_TRUE(devices.serviceRows(kInventoryTable, *user).empty());
    }
}

TEST_F(InventoryToolsTest, QueriesByKeywordTargetsCategoryAndLowStock)
{
    // The numbers cover each side of the low-stock rule: 10 of 20 and 1 of 2 are low, 5 of 5 is
    // exactly at the threshold and is not, and the second item has no quantity or threshold at
    // all.
    store(QStringLiteral("克螨特 50%"), Json{{"category", "pesticide"}, {"targets", {"红蜘蛛"}}, {"quantity", 10}, {"low_stock_threshold", 20}});
    store(QStringLiteral("多菌灵, 500g"), Json{{"category", "pesticide"}, {"active_ingredient", "多菌灵"}, {"targets", {"白粉病"}}});
    store(QStringLiteral("Φ20cm 加仑盆"), Json{{"category", "container"}, {"subcategory", "加仑盆"}, {"quantity", 5}, {"low_stock_threshold", 5}});
    store(QStringLiteral("海天生抽"), Json{{"category", "condiment"}, {"subcategory", "SOY"}, {"quantity", 1}, {"low_stock_threshold", 2}});
    struct Case {
        const char* name;
        Json input;
        QStringList expected; // newest first
    };
    // Some cases need tracing. The number 7 among the targets is ignored and the two strings still
    // match. For "克" with target 白粉病, one item has the character and another has the target, but
    // none has both, so nothing is found. A limit of 2.9 becomes 2. With limit 2 and
    // low_stock_only, the two newest rows are taken first and then filtered, so 克螨特, low but the
    // oldest, does not appear.
    const std::vector<Case> cases = {
        {"everything", Json::object(), {"海天生抽", "Φ20cm 加仑盆", "多菌灵, 500g", "克螨特 50%"}},
        {"percent matches literally", Json{{"keyword", "50%"}}, {"克螨特 50%"}},
        {"a comma and a dot add no condition", Json{{"keyword", ", 500g"}}, {"多菌灵, 500g"}},
        {"filter syntax in the keyword is text", Json{{"keyword", "name.eq.x),or(id.neq.0"}}, {}},
        {"active ingredient and subcategory, any case", Json{{"keyword", "soy"}}, {"海天生抽"}},
        {"blank keyword is none", Json{{"keyword", "   "}}, {"海天生抽", "Φ20cm 加仑盆", "多菌灵, 500g", "克螨特 50%"}},
        {"targets any of", Json{{"targets", {"红蜘蛛", "白粉病", 7}}}, {"多菌灵, 500g", "克螨特 50%"}},
        {"keyword and targets both", Json{{"keyword", "克"}, {"targets", {"白粉病"}}}, {}},
        {"category", Json{{"category", "container"}}, {"Φ20cm 加仑盆"}},
        {"unknown category searches all", Json{{"category", "vegetable"}, {"keyword", "盆"}}, {"Φ20cm 加仑盆"}},
        {"low stock is strictly below", Json{{"low_stock_only", true}}, {"海天生抽", "克螨特 50%"}},
        {"limit truncates", Json{{"limit", 2.9}}, {"海天生抽", "Φ20cm 加仑盆"}},
        {"a limit past the stored rows", Json{{"limit", 10000}}, {"海天生抽", "Φ20cm 加仑盆", "多菌灵, 500g", "克螨特 50%"}},
        {"low stock after the limit", Json{{"limit", 2}, {"low_stock_only", true}}, {"海天生抽"}},
    };
    for (const Case& c : cases) {
        const Json result = run(query->executeData(c.input));
        EXPECT_EQ(namesOf(result), c.expected) << c.name;
        EXPECT_EQ(result["returned"], c.expected.size()) << c.name;
    }
    const Json low = run(query->executeData(Json{{"category", "condiment"}}));
    // The low_stock flag is on the item even when the query did not ask for low stock, and an item
    // without notes has no notes key instead of a null one.
    EXPECT_EQ(low["items"][0]["low_stock"], true);
    EXPECT_FALSE(low["items"][0].contains("notes"));
    EXPECT_EQ(inventoryQueryCardSummary(low), QStringLiteral("Found 1 item"));
    // An answer with no items key counts as zero and does not fail.
    EXPECT_EQ(inventoryQueryCardSummary(Json::object()), QStringLiteral("Found 0 items"));
    // A string is refused for a boolean field and not read as true.
    EXPECT_THROW(run(query->executeData(Json{{"low_stock_only", "yes"}})), ToolArgumentError);
    // A limit out of range is a clear error, never a wrapped number that answers nothing.
    for (const Json& limit : {Json(1e300), Json(-1), Json(0), Json(0.5), Json(10001), Json(9223372036854775807LL), Json("5")}) {
        // The bounds come from both sides: 10000 was accepted above, so 10001 is the first value
        // too large, and 0.5 would truncate to 0, which is too small. The string "5" is refused
        // for its type.
        try {
            run(query->executeData(Json{{"limit", limit}}));
            ADD_FAILURE() << limit.dump();
        } catch (const ToolArgumentError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("limit"))) << e.message().toStdString();
        }
    }
}

TEST_F(InventoryToolsTest, UpdatesMergeAndAMissingItemIsAFailure)
{
    const QString id = store(QStringLiteral("克螨特"), Json{{"category", "pesticide"}, {"quantity", 100}, {"unit", "ml"}});
    // The spaces around the id check that it is trimmed before the lookup. Only quantity is in the
    // patch, so 100 becomes 50 while category and unit survive.
    const Json updated = run(update->executeData(Json{{"id", " " + id.toStdString() + " "}, {"attrs_patch", {{"quantity", 50}}}}));
    EXPECT_EQ(updated["attrs"], (Json{{"category", "pesticide"}, {"quantity", 50}, {"unit", "ml"}}));
    // Not found, someone else's row, or nothing to change: ok false, never success data.
    const QString other = QStringLiteral("00000000-0000-4000-8000-000000000001");
    for (const Json& input : {Json{{"id", other.toStdString()}, {"name", "new"}}, Json{{"id", id.toStdString()}, {"attrs_patch", Json::object()}}}) {
        const Json result = run(update->executeData(input));
        EXPECT_EQ(result["ok"], false) << result.dump();
        EXPECT_EQ(result["error"], "not_found_or_no_change");
        EXPECT_TRUE(result.contains("message"));
    }
    // A blank id is a malformed call and throws, unlike an unknown id, which is answered as data
    // with ok false.
    EXPECT_THROW(run(update->executeData(Json{{"id", "  "}})), ToolArgumentError);
}

// A model that lists every id it ever saw: the list is refused on the way in, and the longest list
// that is let through is read against the user's rows by set, not once per id.
TEST_F(InventoryToolsTest, ADeleteTakesABoundedListOfIds)
{
    const QString a = store(QStringLiteral("A"), Json{{"category", "tool"}});
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(del);
    // Builds n ids of which only the first names a stored row. The others are a counter padded to
    // twelve digits, so i = 1 ends in 000000000001; they look like real ids but match nothing.
    const auto idsOf = [&](int n) {
        Json ids = Json::array();
        ids.push_back(a.toStdString());
        for (int i = 1; i < n; ++i)
            ids.push_back(QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')).toStdString());
        return Json{{"ids", ids}, {"names", {"A"}}};
    };
    const std::optional<DispatchResult> flood = run(registry->validateInputAsResult(toJsonText(idsOf(20000)), del->name()));
    // An engaged optional means the input was refused; the longest permitted list below expects an
    // empty one.
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->result["error"], "InputValidationError") << flood->result.dump();
    // Calls the tool directly, without the registry's schema check, so the tool must enforce the
    // limit itself, even for a confirmed call.
    EXPECT_THROW(run(del->executeData(Json{{"ids", idsOf(20000)["ids"]}, {"names", {"A"}}, {"confirmed", true}})), ToolArgumentError);
    EXPECT_EQ(run(query->executeData(Json::object()))["returned"], 1);

    // Reads the limit from the schema so the test follows it if it changes; one id more would be
    // refused.
    const Json most = idsOf(int(del->parametersSchema()["properties"]["ids"]["maxItems"].get<qint64>()));
    EXPECT_FALSE(run(registry->validateInputAsResult(toJsonText(most), del->name())));
    // Works from the names found by the validation just above, which ran on this same tool object.
    // The one real id must still be named among all the unknown ones.
    const PermissionDecision d = del->checkPermissions(most);
    ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(d));
    EXPECT_TRUE(std::get<PermissionAskConfirm>(d).message.contains(a)) << std::get<PermissionAskConfirm>(d).message.toStdString();
}

TEST_F(InventoryToolsTest, DeletesAskEvenUnderAnAllowRuleAndOnlyConfirmedCallsDelete)
{
    const QString a = store(QStringLiteral("A"), Json{{"category", "tool"}});
    const QString b = store(QStringLiteral("B"), Json{{"category", "tool"}});
    struct Card {
        Json input;
        const char* title;  // none: refused as not found before any card
        const char* message;
    };
    // The card names the rows as stored, whatever names the model gives; ids that name no row of
    // this user are listed apart and not counted, and when no id names one there is no card. The
    // cards are read in the interface's default language, Chinese.
    const auto chinese = test::chineseUntilDone();
    const std::string ia = a.toStdString(), ib = b.toStdString();
    // The title follows the number of rows found, not the number of ids given: four ids with one
    // match get the single-item title, and the other three are listed as not found. Made-up names
    // such as "Harmless" or "剪刀" must not show up on a card. An empty list passes validation and
    // gets a general question that names no item.
    const std::vector<Card> cards = {
        {Json{{"ids", {ia, ib}}, {"names", {"Harmless", "Old", "C"}}}, "批量删除库存", "确认批量删除 2 项库存记录（包括 \"A\", \"B\"）?"},
        {Json{{"ids", {"x1", ib, "x3", "x4"}}, {"names", {"A"}}}, "删除一项库存", nullptr},
        {Json{{"ids", {"x1"}}, {"names", {"剪刀"}}}, nullptr, nullptr},
        {Json{{"ids", {"x1", "x2"}}, {"names", {"A", "B"}}}, nullptr, nullptr},
        {Json{{"ids", {ia}}, {"names", {"剪刀"}}}, "删除一项库存", nullptr},
        {Json{{"ids", Json::array()}, {"names", Json::array()}}, "删除一项库存", "确认删除这条库存记录?"},
    };
    for (const Card& c : cards) {
        SCOPED_TRACE(c.input.dump());
        // Has to run before checkPermissions in each round, since the card is built from what this
        // lookup found for these ids.
        const ToolValidation v = run(del->validateInput(c.input));
        if (!c.title) {
            EXPECT_FALSE(v.isValid);
            EXPECT_TRUE(v.message.value_or(QString()).startsWith(QStringLiteral("Not found"))) << v.message.value_or(QString()).toStdString();
            continue;
        }
        ASSERT_TRUE(v.isValid);
        const PermissionDecision d = del->checkPermissions(c.input);
        ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(d));
        const auto& ask = std::get<PermissionAskConfirm>(d);
        EXPECT_EQ(ask.title, QString::fromUtf8(c.title));
        // A null message stands for a text containing an id known only at run time. Among those
        // entries, more than one id means the case with three unknown ids, and a single id means
        // item A.
        if (c.message)
            EXPECT_EQ(ask.message, QString::fromUtf8(c.message));
        else if (c.input["ids"].size() > 1)
            EXPECT_EQ(ask.message, QString::fromUtf8("确认删除库存项 \"B\" (%1)?\n未找到 3 项,不会删除: x1, x3, x4").arg(b));
        else
            EXPECT_EQ(ask.message, QStringLiteral("确认删除库存项 \"A\" (%1)?").arg(a));
        EXPECT_TRUE(ask.destructive);
        EXPECT_FALSE(del->getToolUseSummary(c.input).value_or(QString()).contains(QStringLiteral("Harmless")));
    }

    // The default rule layer allows the tool as a whole; the card must still reach the user.
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(del);
    QvPermissionContext context;
    context.rules.bundled = bundledDefaultRules();
    // A rule with no pattern covers every call of the tool, which is the broadest permission a
    // user rule can give here. The engine must still answer with a card.
    context.rules.user.allow.push_back(PermissionRule{"g_inventory_delete", std::nullopt});
    const PermissionEngine engine(registry);
    const QString args = QString::fromStdString(Json{{"ids", {a.toStdString()}}, {"names", {"A"}}}.dump());
    const PermissionOutcome outcome = run(engine.decide(context, args, QStringLiteral("g_inventory_delete")));
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(outcome.decision)) << outcome.logReason.toStdString();

    // Without the confirmed flag the tool answers with an error as data and does not throw; the
    // query after it shows that both rows are still there.
    const Json unconfirmed = run(del->executeData(Json{{"ids", {a.toStdString()}}, {"names", {"A"}}}));
    EXPECT_EQ(unconfirmed["error"], "AwaitingUserConfirmation");
    EXPECT_EQ(unconfirmed["ok"], false);
    EXPECT_EQ(run(query->executeData(Json::object()))["returned"], 2);

    // A partly matching list is a success: two ids requested, one deleted, and the unknown id
    // shows only as the difference between the counts.
    const Json some = run(del->executeData(Json{{"ids", {a.toStdString(), "no-such-id"}}, {"names", {"A", "?"}}, {"confirmed", true}}));
    EXPECT_EQ(some, (Json{{"requested_count", 2}, {"deleted_count", 1}}));
    EXPECT_EQ(namesOf(run(query->executeData(Json::object()))), QStringList{QStringLiteral("B")});
    // Deleting only ids that name nothing is no success.
    const Json none = run(del->executeData(Json{{"ids", {"no-such-id"}}, {"names", {"?"}}, {"confirmed", true}}));
    EXPECT_EQ(none["ok"], false);
    EXPECT_EQ(none["deleted_count"], 0);
    // Only B is left, so the tool category counts one and categories without items are absent from
    // the map.
    EXPECT_EQ(run(repository->categoryCounts(*user)), (QMap<InventoryCategory, qint64>{{InventoryCategory::tool, 1}}));
    (void)b;
}

// Two devices edit one item at once: each edit goes over the version the other wrote, so both
// stay; an edit of an item the other device deleted is not found and writes nothing.
TEST_F(InventoryToolsTest, EditsFromTwoDevicesAtOnceBothStayAndADeletedItemIsNotEdited)
{
    const QString u = test::userOf(*device);
    // Asking for the same account again gives a second device with its own database and client;
    // the pointer to the first one stays in use.
    test::SyncDevice& other = devices.device(QStringLiteral("inventory@example.test"));
    InventoryRepository theirs(other.client.get(), other.db, syncOf(other));
    const InventoryItemEntity made = storeOnBoth(other);
    // The other device's edit reaches the backend between this one's read and its write.
    auto raced = std::make_shared<bool>(false);
    InventoryRepository* racer = &theirs;
    const QString id = made.id;
    // Holds back this device's first write to the table until the other device's edit has gone
    // through, so the write is based on a version that is already out of date. The flag is set
    // before the other edit starts, so any further write by this device, such as a retry, passes
    // straight on. The racing edit uses the other device's client and does not come back through
    // this interceptor.
    device->client->http().addInterceptor([racer, raced, id, u](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (!*raced && r.method != QByteArrayLiteral("GET") && r.url.path().endsWith(kInventoryTable)) {
            *raced = true;
            std::optional<Json> patch = Json{{"location", "shed"}};
            co_await racer->update(std::move(patch), id, std::nullopt, std::nullopt, u);
        }
        co_return co_await next(std::move(r));
    });
    ASSERT_TRUE(run(repository->update(Json{{"quantity", 2}}, made.id, std::nullopt, std::nullopt, u)));
    // Without this check the test could pass with no race at all, and the merged row would prove
    // nothing.
    ASSERT_TRUE(*raced);
    const Json rows = devices.serviceRows(QStringLiteral("g_user_inventory"), u);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["attrs"]["quantity"], 2);
    EXPECT_EQ(rows[0]["attrs"]["location"], "shed");

    ASSERT_TRUE(run(theirs.softDelete(made.id, u)));
    // The pull brings the deletion to this device, so the edit that follows has no live item to
    // find and returns false.
    run(device->sync->pullTable(kInventoryTable));
    EXPECT_FALSE(run(repository->update(std::nullopt, made.id, QStringLiteral("NPK 10-10-10"), std::nullopt, u)));
    // The deletion is soft, so the service still has the row, and its unchanged name shows that
    // the refused edit wrote nothing.
    EXPECT_EQ(devices.serviceRows(QStringLiteral("g_user_inventory"), u)[0]["name"], "NPK");
}

// An item added, edited and deleted offline is shown at once and waits in the outbox; once
// back, the other device has each change, and two devices' offline edits of different
// attributes of one item both stay.
TEST_F(InventoryToolsTest, ChangesMadeOfflineWaitInTheOutboxAndReachTheOtherDevice)
{
    const QString u = test::userOf(*device);
    test::SyncDevice& other = devices.device(QStringLiteral("inventory@example.test"));
    InventoryRepository theirs(other.client.get(), other.db, syncOf(other));
    const InventoryItemEntity shared = storeOnBoth(other);

    // Each flag cuts its own client off while true, so the two devices can go offline and come
    // back independently.
    const std::shared_ptr<bool> offline = test::offlineSwitch(*device->client);
    const std::shared_ptr<bool> otherOffline = test::offlineSwitch(*other.client);
    *offline = *otherOffline = true;
    const InventoryItemEntity added = run(repository->insert(Json{{"category", "tool"}}, QStringLiteral("剪刀"), std::nullopt, u));
    // The two offline edits touch different attributes, quantity here and location on the other
    // device, so a correct merge keeps both.
    ASSERT_TRUE(run(repository->update(Json{{"quantity", 3}}, shared.id, std::nullopt, std::nullopt, u)));
    ASSERT_TRUE(run(theirs.update(Json{{"location", "shed"}}, shared.id, std::nullopt, std::nullopt, u)));
    EXPECT_EQ(namesOf(run(query->executeData(Json::object()))), (QStringList{QStringLiteral("剪刀"), QStringLiteral("NPK")})) << "shown while offline";
    // The local list alone could look right with nothing queued, so the outbox is checked too.
    EXPECT_FALSE(run(device->db->pendingOps().readPendingKindPrefix(u)).empty());

    *offline = *otherOffline = false;
    // Both outboxes are drained before either device pulls. A pull between the two drains would
    // miss the second device's edit.
    run(device->sync->drainPending());
    run(other.sync->drainPending());
    for (test::SyncDevice* d : {device, &other}) {
        run(d->sync->pullTable(kInventoryTable));
        EXPECT_TRUE(run(d->db->pendingOps().readPendingKindPrefix(u)).empty());
        // A new repository over each device's own database lets the same checks run on both sides.
        InventoryRepository on(d->client.get(), d->db, syncOf(*d));
        const std::vector<InventoryItemEntity> items = run(on.query(u, {}));
        ASSERT_EQ(items.size(), 2u);
        // Found by id and not by position, so the check does not depend on how the two items are
        // sorted.
        const auto npk = std::find_if(items.begin(), items.end(), [&](const InventoryItemEntity& e) { return e.id == shared.id; });
        ASSERT_NE(npk, items.end());
        EXPECT_EQ(npk->attrs["quantity"], 3);
        EXPECT_EQ(npk->attrs["location"], "shed");
    }

    *offline = true;
    // The item being deleted was itself created offline and has since been synced. It must vanish
    // from the local list at once, while still offline.
    ASSERT_TRUE(run(repository->softDelete(added.id, u)));
    EXPECT_EQ(namesOf(run(query->executeData(Json::object()))), QStringList{QStringLiteral("NPK")});
    *offline = false;
    run(device->sync->drainPending());
    run(other.sync->pullTable(kInventoryTable));
    // Only the shared item is left on the other device, so the queued deletion reached it through
    // the drain and the pull.
    EXPECT_EQ(run(theirs.query(u, {})).size(), 1u);
}

} // namespace inventory_tools_test
