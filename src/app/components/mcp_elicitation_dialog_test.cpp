#include "app/components/mcp_elicitation_dialog.h"

#include "app/components/app_dialog_shell.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_window.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "tests/support/async_test.h"
#include "tests/support/hostile_content.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"
#include "tools/mcp_remote_tool.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QTabBar>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

const QString kRequired = QString::fromUtf8("\xE5\xBF\x85\xE5\xA1\xAB");
const QString kInteger = QString::fromUtf8("\xE8\xAF\xB7\xE8\xBE\x93\xE5\x85\xA5\xE6\x95\xB4\xE6\x95\xB0");

// A controller holding one pending form with this schema.
struct Pending {
    explicit Pending(const Json& schema)
    {
        answer = controller->handle(McpElicitationRequest::fromParams(Json{{"message", "Fill it in"}, {"requestedSchema", schema}}), "srv");
        EXPECT_TRUE(waitUntil([&] { return controller->state() != nullptr; }));
    }
    std::optional<Json> result()
    {
        EXPECT_TRUE(waitUntil([&] { return answer.isDone(); }));
        return answer.isDone() ? answer.result() : std::nullopt;
    }
    std::shared_ptr<McpElicitationController> controller = std::make_shared<McpElicitationController>();
    Task<std::optional<Json>> answer;
};

const Json kSchema = Json::parse(R"({"type":"object","properties":{
  "name":{"type":"string","title":"Name","default":"Ann"},
  "age":{"type":"integer","title":"Age","description":"whole years"},
  "agree":{"type":"boolean","title":"Agree"},
  "size":{"type":"string","enum":["S","M"],"default":"XL"},
  "ratio":{"type":"number","default":0.5}},
  "required":["name","agree"]})");

TEST(McpElicitationDialog, StartsFromTheSchemaAndChecksFieldsOnSubmit)
{
    const auto chinese = test::chineseUntilDone();
    auto win = test::makeWindow();
    Pending p(kSchema);
    McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
    EXPECT_EQ(dialog.switchOf("agree")->text(), "Agree *");
    EXPECT_FALSE(dialog.switchOf("agree")->isChecked());
    EXPECT_EQ(dialog.selectOf("size")->value().toString(), "S") << "a default outside the values starts on the first";
    EXPECT_EQ(dialog.textField("name")->text(), "Ann");
    EXPECT_EQ(mcpElicitationInitialJson(p.controller->state()->fields),
              (Json{{"name", "Ann"}, {"age", nullptr}, {"agree", false}, {"size", "S"}, {"ratio", 0.5}}));
    EXPECT_EQ(dialog.collectValues(), (Json{{"name", "Ann"}, {"agree", false}, {"size", "S"}, {"ratio", 0.5}}))
        << "an empty optional integer is left out";

    dialog.textField("age")->setText("12a");
    dialog.submit();
    EXPECT_EQ(dialog.textField("age")->shownError(), kInteger);
    EXPECT_FALSE(dialog.isSubmitting());
    dialog.textField("name")->setText("  ");
    dialog.submit();
    EXPECT_EQ(dialog.textField("name")->shownError(), kRequired);

    dialog.textField("name")->setText(" Bo ");
    dialog.textField("age")->setText("41");
    dialog.switchOf("agree")->setChecked(true);
    dialog.submit();
    EXPECT_TRUE(dialog.isSubmitting());
    EXPECT_EQ(p.result(), (Json{{"action", "accept"}, {"content", {{"name", "Bo"}, {"age", 41}, {"agree", true}, {"size", "S"}, {"ratio", 0.5}}}}));
}

TEST(McpElicitationDialog, JsonTabFollowsTheFormAndValidatesStrictly)
{
    const auto chinese = test::chineseUntilDone();
    auto win = test::makeWindow();
    const Json numbers = Json::parse(R"({"type":"object","properties":{"level":{"type":"integer","enum":[1,2]}},"required":["level"]})");
    Pending p(numbers);
    McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
    // The form offers the numbers as texts, which the schema refuses.
    dialog.submit();
    EXPECT_TRUE(dialog.errorBanner().startsWith(QString::fromUtf8("\xE6\xA0\xA1\xE9\xAA\x8C\xE5\xA4\xB1\xE8\xB4\xA5:\n\xE2\x80\xA2 ")))
        << dialog.errorBanner().toStdString();
    EXPECT_TRUE(dialog.errorBanner().contains(QString::fromUtf8("(\xE8\xB7\xAF\xE5\xBE\x84: /level)")));
    EXPECT_FALSE(dialog.isSubmitting());

    dialog.selectTab(1);
    EXPECT_EQ(parseJson(dialog.jsonField()->text()), (Json{{"level", "1"}}));
    dialog.jsonField()->setText("[1, 2]");
    dialog.submit();
    EXPECT_TRUE(dialog.jsonField()->shownError()->startsWith(QString::fromUtf8("JSON \xE8\xAF\xAD\xE6\xB3\x95\xE9\x94\x99\xE8\xAF\xAF: ")));
    dialog.jsonField()->setText("{\"level\": 3}");
    dialog.submit();
    EXPECT_TRUE(dialog.jsonField()->shownError()->startsWith(QString::fromUtf8("Schema \xE6\xA0\xA1\xE9\xAA\x8C\xE6\x9C\xAA\xE9\x80\x9A\xE8\xBF\x87:\n")));
    // Going to the form and back discards the edit.
    dialog.selectTab(0);
    dialog.selectTab(1);
    EXPECT_EQ(parseJson(dialog.jsonField()->text()), (Json{{"level", "1"}}));
    dialog.jsonField()->setText("{\"level\": 2}");
    dialog.submit();
    EXPECT_EQ(p.result(), (Json{{"action", "accept"}, {"content", {{"level", 2}}}}));
}

// Each language shows only its own texts beside what the server wrote, the field checks' errors
// included.
TEST(McpElicitationDialog, ReadsInTheInterfaceLanguage)
{
    const QStringList server{QStringLiteral("Fill it in"), QStringLiteral("whole years")};
    const auto texts = [](const Pending& p) {
        auto win = test::makeWindow();
        McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
        dialog.textField("name")->setText(QStringLiteral(" "));
        dialog.textField("age")->setText(QStringLiteral("x"));
        dialog.submit();
        QStringList shown = test::shownTexts(&dialog);
        shown << *dialog.textField("name")->shownError() << *dialog.textField("age")->shownError();
        const QTabBar* tabs = dialog.findChild<QTabBar*>();
        for (int i = 0; i < tabs->count(); ++i)
            shown << tabs->tabText(i);
        return shown;
    };
    {
        Pending p(kSchema);
        EXPECT_EQ(test::chineseOnEnglishScreen(texts(p), server), QStringList());
    }
    const auto chinese = test::chineseUntilDone();
    Pending p(kSchema);
    EXPECT_EQ(test::englishOnChineseScreen(texts(p), server + QStringList{QStringLiteral("MCP"), QStringLiteral("JSON"), QStringLiteral("Schema")}),
              QStringList());
}

// The server names the fields: a name quoted in the form's error shows as written.
TEST(McpElicitationDialog, FieldNamesInAnErrorShowAsTheyAre)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    auto win = test::makeWindow();
    for (const QString& text : hostile.texts()) {
        if (text.contains(u'/') || text.contains(u'~'))
            continue; // a JSON pointer writes these escaped
        SCOPED_TRACE(text.toStdString());
        const std::string name = text.toStdString();
        Pending p(Json{{"type", "object"}, {"properties", {{name, {{"type", "integer"}, {"enum", {1, 2}}}}}}, {"required", {name}}});
        McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
        dialog.resize(1400, 600);
        dialog.QWidget::show();
        dialog.submit(); // the form offers the numbers as texts, which the schema refuses
        ASSERT_TRUE(dialog.errorBanner().contains(u'/' + text)) << dialog.errorBanner().toStdString();
        EXPECT_EQ(test::placesReadingMarkup(&dialog, {text}), QStringList());
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST(McpElicitationDialog, AnswersOnlyTheElicitationItShows)
{
    auto win = test::makeWindow();
    Pending p(Json{{"type", "object"}, {"properties", Json::object()}});
    const McpPendingElicitationPtr first = p.controller->state();
    McpElicitationDialog stale(first, p.controller, win.get());
    // A newer request replaces the one the dialog was opened for.
    auto newer = p.controller->handle(McpElicitationRequest::fromParams(Json{{"message", "newer"}, {"requestedSchema", {{"type", "object"}, {"properties", Json::object()}}}}), "srv");
    ASSERT_TRUE(waitUntil([&] { return p.controller->state() && p.controller->state() != first; }));
    EXPECT_EQ(p.result(), (Json{{"action", "cancel"}}));
    stale.submit();
    EXPECT_FALSE(waitUntil([&] { return newer.isDone(); }, 200)) << "the stale dialog only closes";

    McpElicitationDialog current(p.controller->state(), p.controller, win.get());
    current.submit();
    ASSERT_TRUE(waitUntil([&] { return newer.isDone(); }));
    EXPECT_EQ(newer.result(), (Json{{"action", "accept"}, {"content", Json::object()}})) << "no fields send an empty object";
}

TEST(McpElicitationDialog, IsAModalOnlyItsButtonsClose)
{
    auto win = test::makeWindow();
    Pending p(kSchema);
    AppDialogRoute* route = McpElicitationDialog::open(win.get(), p.controller->state(), p.controller);
    bool closed = false;
    QObject::connect(route, &AppDialogRoute::closed, [&closed] { closed = true; });
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(closed) << "a click outside does not close it";
    auto* dialog = route->findChild<McpElicitationDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->cancel();
    EXPECT_TRUE(closed);
    EXPECT_EQ(p.result(), (Json{{"action", "cancel"}}));

    // Escape closes it as a cancel, never leaving the server without an answer.
    Pending q(kSchema);
    AppDialogRoute* escaped = McpElicitationDialog::open(win.get(), q.controller->state(), q.controller);
    QTest::keyClick(escaped, Qt::Key_Escape);
    EXPECT_EQ(q.result(), (Json{{"action", "cancel"}}));
}

TEST(McpElicitationDialog, TheReferenceServerGetsTheFilledForm)
{
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("@modelcontextprotocol/server-everything")}));
    auto win = test::makeWindow(900, 900);
    auto controller = std::make_shared<McpElicitationController>();
    auto stdio = std::make_shared<McpStdioTransport>(
        QStringLiteral("node"),
        QStringList{test::npmModulePath(QStringLiteral("@modelcontextprotocol/server-everything/dist/index.js")), QStringLiteral("stdio")},
        QMap<QString, QString>{{QStringLiteral("NODE_PATH"), test::npmModulePath(QString())}}, [](const QString&) {});
    runTask(stdio->start(), 20000);
    auto client = std::make_shared<McpClient>(stdio);
    client->onServerRequest([controller](Json params) {
        return handleElicitationCreate(std::move(params),
                                       [controller](McpElicitationRequest r, QString s) { return controller->handle(std::move(r), std::move(s)); },
                                       "everything");
    });
    runTask(client->initialize(), 20000);
    McpToolDescriptor descriptor;
    for (const McpToolDescriptor& d : runTask(client->listTools(), 20000))
        if (d.name == u"trigger-elicitation-request")
            descriptor = d;
    ASSERT_FALSE(descriptor.name.isEmpty());
    McpRemoteToolConfig config;
    config.serverName = "everything";
    config.descriptor = descriptor;
    config.clientGetter = [client] { return client; };
    McpRemoteTool tool(config);

    Task<ToolOutcome> running = tool.execute({});
    ASSERT_TRUE(waitUntil([&] { return controller->state() != nullptr; }, 20000));
    AppDialogRoute* route = McpElicitationDialog::open(win.get(), controller->state(), controller);
    auto* dialog = route->findChild<McpElicitationDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->textField("name")->setText(QString::fromUtf8("Zo\xC3\xAB"));
    dialog->textField("email")->setText("zoe@example.test");
    dialog->textField("integer")->setText("7");
    // The array fields need the JSON tab: the form offers them as text.
    dialog->selectTab(1);
    Json values = parseJson(dialog->jsonField()->text());
    values["untitledMultipleSelectEnum"] = Json::array({"Piano"});
    values["titledMultipleSelectEnum"] = Json::array({"fish-2"});
    values.erase("homepage");
    values.erase("birthdate");
    dialog->jsonField()->setText(QString::fromUtf8(toJsonBytesPretty(values, 2)));
    dialog->submit();
    ASSERT_FALSE(dialog->jsonField()->shownError()) << dialog->jsonField()->shownError()->toStdString();
    ASSERT_TRUE(waitUntil([&] { return running.isDone(); }, 20000));
    const QString text = QString::fromStdString(running.result().data["content"][1]["text"].get<std::string>());
    EXPECT_TRUE(text.contains(QString::fromUtf8("- Name: Zo\xC3\xAB"))) << text.toStdString();
    EXPECT_TRUE(text.contains("- Favorite Integer: 7"));
    runTask(client->close(), 10000);
}

} // namespace
} // namespace tallisk
