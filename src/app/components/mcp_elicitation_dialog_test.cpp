/*
 * Drives the elicitation dialog against a real McpElicitationController, from a schema's starting
 * values to the JSON answer the asking side receives. A Pending hands a request to the controller
 * and keeps the unfinished task; a dialog built on the controller's state submits or cancels, and
 * the task's result shows what was sent. Schema findings from the guided form go to a banner,
 * those from the JSON tab to its text field. Expected texts depend on the interface language,
 * which a guard object turns to Chinese for its scope, so where a test declares that guard
 * matters.
 */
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
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"
#include "tools/mcp_remote_tool.h"
#include "utils/json_schema.h"

#include <QtCore/QTimer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTabBar>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Field errors as the Chinese interface shows them. They match only while a guard from
// chineseUntilDone is alive, so a test comparing against them declares one first.
const QString kRequired = QString::fromUtf8("\xE5\xBF\x85\xE5\xA1\xAB");
const QString kInteger = QString::fromUtf8("\xE8\xAF\xB7\xE8\xBE\x93\xE5\x85\xA5\xE6\x95\xB4\xE6\x95\xB0");

// A controller holding one pending form with this schema.
struct Pending {
    // The message and server name have defaults because only the tests about drawing hostile text
    // care what they say.
    explicit Pending(const Json& schema, const QString& message = QStringLiteral("Fill it in"), const QString& server = QStringLiteral("srv"))
    {
        // The task stays open until someone answers or cancels through the controller, so it is
        // stored rather than awaited; awaiting it here would block before a dialog could exist.
        answer = controller->handle(McpElicitationRequest::fromParams(Json{{"message", message.toStdString()}, {"requestedSchema", schema}}), server);
        // Tests pass controller->state() to a dialog right after construction, so the constructor
        // returns only once the state is set or the wait has failed the test.
        EXPECT_TRUE(waitUntil([&] { return controller->state() != nullptr; }));
    }
    // Waits for the answer and gives it back. On a timeout it records a failure and returns
    // nullopt instead of reading an unfinished task, so the caller's comparison fails too and the
    // test still ends.
    std::optional<Json> result()
    {
        EXPECT_TRUE(waitUntil([&] { return answer.isDone(); }));
        return answer.isDone() ? answer.result() : std::nullopt;
    }
    // Declared before the task, so it is built before the constructor body calls handle() and is
    // destroyed after the task that came from it.
    std::shared_ptr<McpElicitationController> controller = std::make_shared<McpElicitationController>();
    Task<std::optional<Json>> answer;
};

// Each property brings a different starting case: a required text with a default, an optional
// integer without one, a required switch without one, a choice whose default "XL" is not among its
// values, and a fractional default.
const Json kSchema = Json::parse(R"({"type":"object","properties":{
  "name":{"type":"string","title":"Name","default":"Ann"},
  "age":{"type":"integer","title":"Age","description":"whole years"},
  "agree":{"type":"boolean","title":"Agree"},
  "size":{"type":"string","enum":["S","M"],"default":"XL"},
  "ratio":{"type":"number","default":0.5}},
  "required":["name","agree"]})");

// Follows one form from its defaults through two refused submits to an accepted one. The same
// dialog is used throughout, which also shows that a refused submit leaves it usable.
TEST(McpElicitationDialog, StartsFromTheSchemaAndChecksFieldsOnSubmit)
{
    // Held to the end of the test, because the errors checked below are compared with the Chinese
    // constants.
    const auto chinese = test::chineseUntilDone();
    auto win = test::makeWindow();
    Pending p(kSchema);
    McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
    // The trailing star comes from "agree" being in the schema's required list; the rest is its
    // title.
    EXPECT_EQ(dialog.switchOf("agree")->text(), "Agree *");
    EXPECT_FALSE(dialog.switchOf("agree")->isChecked());
    EXPECT_EQ(dialog.selectOf("size")->value().toString(), "S") << "a default outside the values starts on the first";
    EXPECT_EQ(dialog.textField("name")->text(), "Ann");
    // The starting JSON keeps "age" as null, so someone editing the text sees that the field
    // exists, while collectValues() drops the empty field altogether. The two results differ on
    // purpose in just that key.
    EXPECT_EQ(mcpElicitationInitialJson(p.controller->state()->fields),
              (Json{{"name", "Ann"}, {"age", nullptr}, {"agree", false}, {"size", "S"}, {"ratio", 0.5}}));
    EXPECT_EQ(dialog.collectValues(), (Json{{"name", "Ann"}, {"agree", false}, {"size", "S"}, {"ratio", 0.5}}))
        << "an empty optional integer is left out";

    // Starts with digits but is not a whole number, so a parser that stopped at the first bad
    // character would wrongly let 12 through.
    dialog.textField("age")->setText("12a");
    dialog.submit();
    EXPECT_EQ(dialog.textField("age")->shownError(), kInteger);
    EXPECT_FALSE(dialog.isSubmitting());
    // Spaces alone count as empty because the check works on trimmed text. "age" still holds "12a"
    // here, so both fields are wrong and the required one must still show its own error.
    dialog.textField("name")->setText("  ");
    dialog.submit();
    EXPECT_EQ(dialog.textField("name")->shownError(), kRequired);

    // The padding must be gone from the answer: " Bo " is sent as "Bo", and the text "41" as the
    // number 41.
    dialog.textField("name")->setText(" Bo ");
    dialog.textField("age")->setText("41");
    dialog.switchOf("agree")->setChecked(true);
    dialog.submit();
    EXPECT_TRUE(dialog.isSubmitting());
    // Values are compared with their JSON types, so "41" or "true" sent as text would fail here.
    EXPECT_EQ(p.result(), (Json{{"action", "accept"}, {"content", {{"name", "Bo"}, {"age", 41}, {"agree", true}, {"size", "S"}, {"ratio", 0.5}}}}));
}

// A server's form of costly patterns, filled by its own defaults: Submit answers within the
// check's budget and says which values could not be checked, in the guided form and as JSON.
TEST(McpElicitationDialog, CostlyPatternsNeverHoldTheLoop)
{
    // The banner and field texts searched for below are the Chinese ones.
    const auto chinese = test::chineseUntilDone();
    auto win = test::makeWindow();
    Json props = Json::object();
    // Uses the field limit itself, so the form is as large as that constant allows. Each default
    // is 24 letters "a" and a "!", which the pattern cannot match; a backtracking matcher may try
    // every way of splitting the run between the nested repeats, 2^23 or about 8.4 million, before
    // giving up.
    for (int i = 0; i < int(kMcpElicitationMaxFields); ++i)
        props["f" + std::to_string(i)] = Json{{"type", "string"}, {"pattern", "^(a+)+$"}, {"default", std::string(24, 'a') + "!"}};
    Pending p(Json{{"type", "object"}, {"properties", props}});
    McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
    // Each press is an event of its own: the loop turns between them.
    const auto turn = [] {
        // A zero timer fires only when control is back in the event loop, so a true result proves
        // that the loop has turned since the press.
        bool turned = false;
        QTimer::singleShot(0, [&] { turned = true; });
        return waitUntil([&] { return turned; });
    };
    // Created after the dialog, so the presses and tab switch that follow are what it is there to
    // judge, not the building of the form.
    test::EventLoopChecker loop;
    dialog.submit();
    ASSERT_TRUE(turn());
    // The first press was refused, so this one runs the checks again: a repeated press must also
    // stay within the budget.
    dialog.submit();
    ASSERT_TRUE(turn());
    EXPECT_FALSE(dialog.isSubmitting());
    // Going over the budget counts as a finding and blocks sending; a value that could not be
    // checked is not treated as valid.
    EXPECT_TRUE(dialog.errorBanner().contains(QString::fromUtf8("匹配代价过高"))) << dialog.errorBanner().left(300).toStdString();
    dialog.selectTab(1);
    ASSERT_TRUE(turn());
    dialog.submit();
    ASSERT_TRUE(turn());
    EXPECT_FALSE(dialog.isSubmitting());
    // On the JSON tab the same finding belongs to the text field, not the banner. value_or keeps a
    // missing error a plain failed expectation.
    EXPECT_TRUE(dialog.jsonField()->shownError().value_or(QString()).contains(QString::fromUtf8("匹配代价过高")));
    loop.verify("submitting a form of costly patterns");
}

// Uses an enum of integers, which the form can offer only as texts, so the form cannot satisfy the
// schema but the JSON tab can.
TEST(McpElicitationDialog, JsonTabFollowsTheFormAndValidatesStrictly)
{
    // The error prefixes compared below are in Chinese.
    const auto chinese = test::chineseUntilDone();
    auto win = test::makeWindow();
    const Json numbers = Json::parse(R"({"type":"object","properties":{"level":{"type":"integer","enum":[1,2]}},"required":["level"]})");
    Pending p(numbers);
    McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
    // The form offers the numbers as texts, which the schema refuses.
    dialog.submit();
    // Checks the heading and the first bullet only; the wording of single findings has its own
    // test.
    EXPECT_TRUE(dialog.errorBanner().startsWith(QString::fromUtf8("\xE6\xA0\xA1\xE9\xAA\x8C\xE5\xA4\xB1\xE8\xB4\xA5:\n\xE2\x80\xA2 ")))
        << dialog.errorBanner().toStdString();
    EXPECT_TRUE(dialog.errorBanner().contains(QString::fromUtf8("(\xE8\xB7\xAF\xE5\xBE\x84: /level)")));
    EXPECT_FALSE(dialog.isSubmitting());

    dialog.selectTab(1);
    // The tab is filled from the form's current values, so the level arrives as the text "1" and
    // not the number 1.
    EXPECT_EQ(parseJson(dialog.jsonField()->text()), (Json{{"level", "1"}}));
    // Valid JSON, but an array: it must be refused for its shape, before any question of what the
    // schema says about "level".
    dialog.jsonField()->setText("[1, 2]");
    dialog.submit();
    EXPECT_EQ(dialog.jsonField()->shownError(), QString::fromUtf8("JSON 源码必须是一个对象"));
    // 3 has the right type and is still outside [1,2], so this reaches the schema check that the
    // array did not get to.
    dialog.jsonField()->setText("{\"level\": 3}");
    dialog.submit();
    EXPECT_TRUE(dialog.jsonField()->shownError()->startsWith(QString::fromUtf8("Schema \xE6\xA0\xA1\xE9\xAA\x8C\xE6\x9C\xAA\xE9\x80\x9A\xE8\xBF\x87:\n")));
    // Going to the form and back discards the edit.
    dialog.selectTab(0);
    dialog.selectTab(1);
    EXPECT_EQ(parseJson(dialog.jsonField()->text()), (Json{{"level", "1"}}));
    // As a number from the enum, 2 passes where the form's text "1" could not, and the answer
    // carries it unchanged.
    dialog.jsonField()->setText("{\"level\": 2}");
    dialog.submit();
    EXPECT_EQ(p.result(), (Json{{"action", "accept"}, {"content", {{"level", 2}}}}));
}

// Each language shows only its own texts beside what the server wrote, the field checks' errors
// included.
TEST(McpElicitationDialog, ReadsInTheInterfaceLanguage)
{
    // Texts from the schema and message stay in the server's language, so they are excused from
    // the language checks.
    const QStringList server{QStringLiteral("Fill it in"), QStringLiteral("whole years")};
    // Builds a new dialog per call so that its texts are made under the language in force at that
    // moment. It returns the texts of the widgets, both field errors and the tab labels.
    const auto texts = [](const Pending& p) {
        auto win = test::makeWindow();
        McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
        // Both inputs must fail for the dereferences below to be valid: a lone space is empty once
        // trimmed in a required field, and "x" is not a whole number.
        dialog.textField("name")->setText(QStringLiteral(" "));
        dialog.textField("age")->setText(QStringLiteral("x"));
        dialog.submit();
        QStringList shown = test::shownTexts(&dialog);
        shown << *dialog.textField("name")->shownError() << *dialog.textField("age")->shownError();
        // A QTabBar paints its labels itself and has no child label for them, so they are read
        // from the bar.
        const QTabBar* tabs = dialog.findChild<QTabBar*>();
        for (int i = 0; i < tabs->count(); ++i)
            shown << tabs->tabText(i);
        return shown;
    };
    {
        // This half runs before the Chinese guard exists, so the dialog reads in English. The
        // inner scope also ends this Pending before the second one is made.
        Pending p(kSchema);
        EXPECT_EQ(test::chineseOnEnglishScreen(texts(p), server), QStringList());
    }
    const auto chinese = test::chineseUntilDone();
    Pending p(kSchema);
    // These three words are kept in Latin letters in the Chinese interface and so are excused
    // along with the server's texts.
    EXPECT_EQ(test::englishOnChineseScreen(texts(p), server + QStringList{QStringLiteral("MCP"), QStringLiteral("JSON"), QStringLiteral("Schema")}),
              QStringList());
}

// One failing value per kind the checker reports: the model keeps reading the checker's English,
// the dialog words the finding in the interface language from its kind and values.
struct FindingCase {
    // Raw JSON text, parsed and placed under "properties" of an object schema.
    const char* property; // the schema of the form's one field, "f"
    // Also JSON text, so a string value carries its own quotes inside the raw literal.
    const char* value;
    // JSON pointer from the form's root. It goes past "/f" when the finding lies inside the value,
    // as "/f/0" for a bad first item.
    const char* path;
    // The checker's own message without the path, which mcpElicitationValidationErrors puts in
    // front.
    const char* modelText;
    // Only the wording of the finding; the test adds the heading, bullet and path around it.
    const char* chinese;
    const char* english;
};

// A row must yield exactly one finding, or the test stops there. Some values are picked for an
// edge: 2023-02-29 is well formed but 2023 is no leap year; 1 is both integer and number, so oneOf
// has two matches; in [1,2,1] the checker counts items 0 and 2 while the dialog says 1 and 3.
// Limits of 1 pin the English singular, such as "1 character", where the checker's text keeps the
// plural.
const FindingCase kFindings[] = {
    {R"({"properties":{"x":false}})", R"({"x":1})", "/f/x", "boolean schema is false", "此处不允许填写任何值", "No value is allowed here"},
    {R"({"items":{"type":["string","null"]}})", "[1]", "/f/0", "must be string,null", "必须是文本或空值 (null)", "Must be a text or an empty value (null)"},
    {R"({"enum":["S","M"]})", R"("XL")", "/f", "must be equal to one of the allowed values", "必须是以下值之一: \"S\"、\"M\"", "Must be one of: \"S\", \"M\""},
    {R"({"const":3})", "4", "/f", "must be equal to constant", "必须是 3", "Must be 3"},
    {R"({"minimum":1})", "0", "/f", "must be >= 1", "不能小于 1", "Must be at least 1"},
    {R"({"maximum":10})", "11", "/f", "must be <= 10", "不能大于 10", "Must be at most 10"},
    {R"({"exclusiveMinimum":0})", "0", "/f", "must be > 0", "必须大于 0", "Must be greater than 0"},
    {R"({"exclusiveMaximum":1.5})", "2", "/f", "must be < 1.5", "必须小于 1.5", "Must be less than 1.5"},
    {R"({"multipleOf":0.5})", "0.3", "/f", "must be multiple of 0.5", "必须是 0.5 的倍数", "Must be a multiple of 0.5"},
    {R"({"minLength":3})", R"("ab")", "/f", "must NOT have fewer than 3 characters", "至少需要 3 个字符", "Must be at least 3 characters long"},
    {R"({"maxLength":1})", R"("ab")", "/f", "must NOT have more than 1 characters", "最多 1 个字符", "Must be at most 1 character long"},
    {R"({"pattern":"^[a-z]+$"})", R"("A1")", "/f", "must match pattern \"^[a-z]+$\"", "必须符合格式规则 ^[a-z]+$", "Must match the pattern ^[a-z]+$"},
    {R"({"format":"email"})", R"("me")", "/f", "must match format \"email\"", "必须是电子邮箱地址", "Must be an email address"},
    {R"({"format":"date"})", R"("2023-02-29")", "/f", "must match format \"date\"", "必须是日期 (YYYY-MM-DD)", "Must be a date (YYYY-MM-DD)"},
    {R"({"minItems":2})", "[1]", "/f", "must NOT have fewer than 2 items", "至少需要 2 项", "Must have at least 2 items"},
    {R"({"maxItems":1})", "[1,2]", "/f", "must NOT have more than 1 items", "最多 1 项", "Must have at most 1 item"},
    {R"({"uniqueItems":true})", "[1,2,1]", "/f", "must NOT have duplicate items (items ## 0 and 2 are identical)", "第 1 项与第 3 项重复",
     "Items 1 and 3 are the same"},
    {R"({"contains":{"const":3}})", "[1]", "/f", "must contain at least 1 valid item(s)", "必须至少包含一个符合要求的项", "Must hold at least one item that fits"},
    {R"({"minProperties":1})", "{}", "/f", "must NOT have fewer than 1 properties", "至少需要 1 个字段", "Must have at least 1 field"},
    {R"({"maxProperties":1})", R"({"a":1,"b":2})", "/f", "must NOT have more than 1 properties", "最多 1 个字段", "Must have at most 1 field"},
    {R"({"required":["street"]})", "{}", "/f", "must have required property 'street'", "缺少必填字段 street", "The required field street is missing"},
    {R"({"dependencies":{"a":["b"]}})", R"({"a":1})", "/f", "must have property b when property a is present", "填写了 a 时必须填写 b",
     "The field b is required when a is given"},
    {R"({"propertyNames":{"maxLength":1}})", R"({"ab":1})", "/f", "property name 'ab' is invalid", "不允许使用字段名 ab", "The field name ab is not allowed"},
    {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"zz":2})", "/f", "must NOT have additional properties",
     "此处不允许字段 zz", "The field zz is not allowed here"},
    {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "true", "/f", "must match a schema in anyOf", "不符合任何一种允许的形式",
     "Fits none of the allowed forms"},
    {R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "1", "/f", "must match exactly one schema in oneOf", "必须恰好符合一种允许的形式",
     "Must fit exactly one of the allowed forms"},
    {R"({"not":{"type":"string"}})", R"("x")", "/f", "must NOT be valid", "不能符合被排除的形式", "Must not fit the excluded form"},
    {R"({"if":{"const":1},"then":{"minimum":5}})", "1", "/f", "must match \"then\" schema", "不满足为此值设定的条件",
     "Does not meet the condition set for this value"},
};

// Runs every row through the checker alone, through the text for the model, and through the dialog
// in both languages, so a change to one wording cannot slip into another.
TEST(McpElicitationDialog, WordsEachFindingInTheInterfaceLanguage)
{
    auto win = test::makeWindow();
    // Submits a value on the JSON tab of a new dialog and returns the error shown, empty if there
    // is none. The JSON tab is used because it accepts any value, such as objects and arrays,
    // which the form's fields cannot enter.
    const auto shown = [&](const Json& schema, const Json& value) {
        Pending p(schema);
        McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
        // Must come before the text is set, since switching to this tab refills it from the form.
        dialog.selectTab(1);
        dialog.jsonField()->setText(QString::fromUtf8(toJsonBytes(value)));
        dialog.submit();
        EXPECT_FALSE(dialog.isSubmitting());
        return dialog.jsonField()->shownError().value_or(QString());
    };
    for (const FindingCase& c : kFindings) {
        SCOPED_TRACE(c.property);
        const Json schema{{"type", "object"}, {"properties", {{"f", parseJson(QByteArray(c.property))}}}};
        const Json value{{"f", parseJson(QByteArray(c.value))}};
        const QList<JsonSchemaIssue> issues = JsonSchemaValidator(schema).validate(value);
        // Guards the issues[0] reads below, and holds the table to one finding a row.
        ASSERT_EQ(issues.size(), 1);
        EXPECT_EQ(issues[0].instancePath, c.path);
        EXPECT_EQ(issues[0].message, c.modelText) << "the model's text stays as it was";
        EXPECT_EQ(mcpElicitationValidationErrors(schema, value), QString::fromUtf8(c.path) + ": " + c.modelText);

        // No guard is alive yet in this pass of the loop, so the English wording is due.
        EXPECT_EQ(shown(schema, value), QString::fromUtf8("The schema check did not pass:\n\u2022 %1 (path: %2)").arg(QString::fromUtf8(c.english), QString::fromUtf8(c.path)));
        // Lives to the end of the loop body, so the next row starts in English again. Moving it
        // out of the loop would break the English check from the second row on.
        const auto chinese = test::chineseUntilDone();
        EXPECT_EQ(shown(schema, value), QString::fromUtf8("Schema 校验未通过:\n\u2022 %1 (路径: %2)").arg(QString::fromUtf8(c.chinese), QString::fromUtf8(c.path)));
    }
    // A finding about the whole form has no path to show.
    const Json schema{{"type", "object"}, {"properties", {{"f", Json::object()}}}, {"required", {"f"}}};
    // The missing field is a finding about the object that lacks it, here the root, whose pointer
    // is empty; the dialog names the whole form in place of a path.
    EXPECT_EQ(shown(schema, Json::object()), "The schema check did not pass:\n\u2022 The required field f is missing (the whole form)");
    // Stays alive to the end of the test, which is why the self-reference errors below are
    // expected in Chinese.
    const auto chinese = test::chineseUntilDone();
    EXPECT_EQ(shown(schema, Json::object()), QString::fromUtf8("Schema 校验未通过:\n\u2022 缺少必填字段 f (整个表单)"));

    // A server's schema that refers to itself without end stops the check, in both tabs.
    const Json looping{{"type", "object"}, {"properties", {{"f", {{"$ref", "#/properties/f"}}}}}};
    // Resolving the reference leads back to the same reference, so no rule is ever reached. The
    // check must end with an error instead of recursing until the stack runs out.
    EXPECT_EQ(shown(looping, Json{{"f", "x"}}), QString::fromUtf8("Schema 编译或校验异常: 值嵌套过深，或 Schema 无休止地引用自身"));
    Pending p(looping);
    McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
    // The same schema through the guided form. The cause reads the same, but the banner opens with
    // different words from the JSON tab's error.
    dialog.textField("f")->setText("x");
    dialog.submit();
    EXPECT_EQ(dialog.errorBanner(), QString::fromUtf8("编译 Schema 或校验出错: 值嵌套过深，或 Schema 无休止地引用自身"));
    EXPECT_FALSE(dialog.isSubmitting());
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
        // The hostile text is the property's name, so it ends up in the path of the finding.
        Pending p(Json{{"type", "object"}, {"properties", {{name, {{"type", "integer"}, {"enum", {1, 2}}}}}}, {"required", {name}}});
        McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
        dialog.resize(1400, 600);
        // Qualified because the dialog's static show(context, pending, controller) hides
        // QWidget::show, and a plain show() would not compile.
        dialog.QWidget::show();
        dialog.submit(); // the form offers the numbers as texts, which the schema refuses
        // Proves that the name reached the banner; without this, finding no markup there would
        // mean nothing.
        ASSERT_TRUE(dialog.errorBanner().contains(u'/' + text)) << dialog.errorBanner().toStdString();
        EXPECT_EQ(test::placesReadingMarkup(&dialog, {text}), QStringList());
    }
    // Asked after the loop, so one check covers the texts of all passes.
    EXPECT_FALSE(hostile.fifoTouched());
}

// The server's message and name are drawn as the characters they are: markup in them loads
// nothing (an image naming a FIFO would hold the UI thread) and the form says who asks.
TEST(McpElicitationDialog, ShowsTheServersMessageAsTextAndNamesTheServer)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    auto win = test::makeWindow();
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        // The same text serves as message and as server name, so both labels are tried in one
        // pass.
        Pending p(Json{{"type", "object"}, {"properties", Json::object()}}, text, text);
        McpElicitationDialog dialog(p.controller->state(), p.controller, win.get());
        dialog.resize(1400, 600);
        dialog.QWidget::show();
        // Found by object name, so renaming either label in the dialog makes the assertion below
        // fail.
        auto* message = dialog.findChild<QLabel*>(QStringLiteral("message"));
        auto* asker = dialog.findChild<QLabel*>(QStringLiteral("askingServer"));
        ASSERT_TRUE(message && asker);
        EXPECT_EQ(message->text(), text);
        // The label may put words around the name, so it is searched, while the message must match
        // in full.
        EXPECT_TRUE(asker->text().contains(text));
        EXPECT_EQ(test::placesReadingMarkup(&dialog, {text}), QStringList());
        // Gives this pass's request its answer before the controller goes away.
        dialog.cancel();
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

// Two requests share one controller, and a dialog left over from the first must not answer the
// second.
TEST(McpElicitationDialog, AnswersOnlyTheElicitationItShows)
{
    auto win = test::makeWindow();
    Pending p(Json{{"type", "object"}, {"properties", Json::object()}});
    // Kept to compare by pointer: it tells whether the controller still holds this request or has
    // moved on.
    const McpPendingElicitationPtr first = p.controller->state();
    McpElicitationDialog stale(first, p.controller, win.get());
    // A later request waits for the one the dialog was opened for, which ends elsewhere (its card).
    auto newer = p.controller->handle(McpElicitationRequest::fromParams(Json{{"message", "newer"}, {"requestedSchema", {{"type", "object"}, {"properties", Json::object()}}}}), "srv");
    // Expects the wait to run out. The 100 ms give the newer request a chance to finish too early,
    // which would be the failure.
    EXPECT_FALSE(waitUntil([&] { return newer.isDone(); }, 100));
    EXPECT_EQ(p.controller->state(), first);
    // Ends the first request at the controller, past the dialog, which therefore still exists and
    // still refers to it.
    p.controller->cancel();
    // The state may be null between the two requests, so the wait asks for one that is set and
    // differs from the first.
    ASSERT_TRUE(waitUntil([&] { return p.controller->state() && p.controller->state() != first; }));
    EXPECT_EQ(p.result(), (Json{{"action", "cancel"}}));
    // By now the controller holds the newer request. Submitting without comparing it to the
    // dialog's own would accept the wrong one.
    stale.submit();
    EXPECT_FALSE(waitUntil([&] { return newer.isDone(); }, 200)) << "the stale dialog only closes";

    // A dialog opened on the current state does answer it, so the silence above came from the
    // stale dialog and not from a stuck request.
    McpElicitationDialog current(p.controller->state(), p.controller, win.get());
    current.submit();
    ASSERT_TRUE(waitUntil([&] { return newer.isDone(); }));
    EXPECT_EQ(newer.result(), (Json{{"action", "accept"}, {"content", Json::object()}})) << "no fields send an empty object";
}

TEST(McpElicitationDialog, IsAModalOnlyItsButtonsClose)
{
    auto win = test::makeWindow();
    Pending p(kSchema);
    // open() returns the route around the dialog; the dialog itself is looked up as its child
    // further down.
    AppDialogRoute* route = McpElicitationDialog::open(win.get(), p.controller->state(), p.controller);
    bool closed = false;
    QObject::connect(route, &AppDialogRoute::closed, [&closed] { closed = true; });
    // A point in the route's corner, outside the dialog's panel.
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(closed) << "a click outside does not close it";
    auto* dialog = route->findChild<McpElicitationDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->cancel();
    // Read without waiting, so closing has to reach the route's signal within the cancel() call.
    EXPECT_TRUE(closed);
    EXPECT_EQ(p.result(), (Json{{"action", "cancel"}}));

    // Escape closes it as a cancel, never leaving the server without an answer.
    Pending q(kSchema);
    AppDialogRoute* escaped = McpElicitationDialog::open(win.get(), q.controller->state(), q.controller);
    // Sent to the route and not to the dialog, so the route has to pass the key on as a cancel for
    // an answer to arrive.
    QTest::keyClick(escaped, Qt::Key_Escape);
    EXPECT_EQ(q.result(), (Json{{"action", "cancel"}}));
}

// Runs the whole path with a real server process: a tool call makes the server ask, the dialog
// answers, and the tool's result repeats what the server received.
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
    // Installed before initialize(), so no request from the server can come before its handler.
    // The lambdas hold the controller by shared pointer and keep it alive as long as the client
    // keeps them.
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
    // The name stays empty when the loop found no such tool, which would otherwise show up later
    // as a puzzling failed call.
    ASSERT_FALSE(descriptor.name.isEmpty());
    McpRemoteToolConfig config;
    config.serverName = "everything";
    config.descriptor = descriptor;
    config.clientGetter = [client] { return client; };
    McpRemoteTool tool(config);

    // Left running on purpose: the server answers this call only after its own question is
    // answered, so awaiting it here would never end.
    Task<ToolOutcome> running = tool.execute({});
    ASSERT_TRUE(waitUntil([&] { return controller->state() != nullptr; }, 20000));
    AppDialogRoute* route = McpElicitationDialog::open(win.get(), controller->state(), controller);
    auto* dialog = route->findChild<McpElicitationDialog*>();
    ASSERT_NE(dialog, nullptr);
    // Includes a character of two UTF-8 bytes, to show that text outside ASCII survives the trip
    // to the server and back.
    dialog->textField("name")->setText(QString::fromUtf8("Zo\xC3\xAB"));
    dialog->textField("email")->setText("zoe@example.test");
    dialog->textField("integer")->setText("7");
    // The array fields need the JSON tab: the form offers them as text.
    dialog->selectTab(1);
    Json values = parseJson(dialog->jsonField()->text());
    values["untitledMultipleSelectEnum"] = Json::array({"Piano"});
    values["titledMultipleSelectEnum"] = Json::array({"fish-2"});
    // Leaves both fields out of the answer altogether, so the form must pass without them.
    values.erase("homepage");
    values.erase("birthdate");
    dialog->jsonField()->setText(QString::fromUtf8(toJsonBytesPretty(values, 2)));
    dialog->submit();
    // Checked before the long wait, so a refused form fails at once with its reason instead of
    // running into the 20 second limit.
    ASSERT_FALSE(dialog->jsonField()->shownError()) << dialog->jsonField()->shownError()->toStdString();
    ASSERT_TRUE(waitUntil([&] { return running.isDone(); }, 20000));
    // Reads the second content block, where this server lists the values it received.
    const QString text = QString::fromStdString(running.result().data["content"][1]["text"].get<std::string>());
    EXPECT_TRUE(text.contains(QString::fromUtf8("- Name: Zo\xC3\xAB"))) << text.toStdString();
    EXPECT_TRUE(text.contains("- Favorite Integer: 7"));
    runTask(client->close(), 10000);
}

} // namespace
} // namespace tallisk
