/*
 * Checks the browser tools' cards at two levels: the builders called directly with JSON results,
 * and whole chat rows drawn from a conversation's tools. The builder tests are tables of cases,
 * where each row holds a result and the summary, detail or error state expected of it. They cover
 * the order in which failure labels are chosen, the summary of each kind of result, values of
 * unexpected types and the header's title and detail. The last test builds rows through
 * browserCallRow and reads the texts that the widgets show.
 */
#include "app/dodedov_chat/cards/browser_tool_cards.h"
#include "app/components/test_shown_texts.h"

#include "app/dodedov_chat/cards/browser_tool_card.h"
#include "app/dodedov_chat/chat_area_binding.h"
#include "app/dodedov_chat/render/chat_row_renderer.h"
#include "app/dodedov_chat/cards/foldable_tool_card.h"
#include "app/dodedov_chat/cards/tool_card_resolver.h"
#include "plugins/browser_agent/browser_agent_tool.h"
#include "tests/support/chat_history_builders.h"
#include "tests/support/chat_view_helpers.h"
#include "tool_registry.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

ToolCardResult browserCardOf(const char* tool, const Json& result)
{
    const ToolCardBuilder* builder = browserToolCardBuilder(QString::fromLatin1(tool));
    EXPECT_TRUE(builder) << tool;
    return builder ? builder->buildToolResultCard(result, false).value_or(ToolCardResult::withSummary(QStringLiteral("<none>")))
                   : ToolCardResult{};
}

} // namespace

TEST(BrowserToolCards, AFailureIsLabelledByDispatchStateThenCode)
{
    // The labels are checked in the interface's default language, Chinese.
    const auto chinese = test::chineseUntilDone();
    // The first two rows differ only in dispatchState, and that alone changes the label. The "code
    // key wins" row would read as a timeout if the error or the message were asked before the
    // code. The "argument error" row gets its code from the message, InvalidInput, which shares a
    // table row with ArgumentError.
    const struct {
        const char* name;
        Json result;
        const char* label;
        const char* body;
    } cases[] = {
        {"stale ref, nothing sent", {{"ok", false}, {"error", "StaleRef"}, {"message", "Ref e5 is from an earlier snapshot."}, {"dispatchState", "notSent"}},
         "页面目标已变化，需重新定位", "Ref e5 is from an earlier snapshot."},
        {"stale ref, input sent", {{"ok", false}, {"error", "StaleRef"}, {"message", "Ref e5 is from an earlier snapshot."}, {"dispatchState", "sent"}},
         "操作结果尚未确认，请先检查页面", "Ref e5 is from an earlier snapshot."},
        {"uncertain beats the overlay", {{"ok", false}, {"error", "Obscured"}, {"message", "covered"}, {"dispatchState", "uncertain"}},
         "操作结果尚未确认，请先检查页面", "covered"},
        {"overlay named by the message", {{"ok", false}, {"error", "ScriptError"}, {"message", "<div> intercepts pointer events"}},
         "页面有弹窗遮挡，操作未完成", "<div> intercepts pointer events"},
        {"code read from the message", {{"ok", false}, {"error", "ExecutionError"}, {"message", "Error: Timeout: the page hung"}},
         "本次操作未能及时完成", "Error: Timeout: the page hung"},
        {"code key wins", {{"ok", false}, {"code", "NotShared"}, {"error", "Timeout"}, {"message", "Timeout: x"}}, "需要共享页面或确认权限", "Timeout: x"},
        {"empty message", {{"ok", false}, {"error", "Interrupted"}, {"message", ""}}, "操作已停止", "未返回技术详情。"},
        {"no message: the code is the body", {{"ok", false}, {"error", "PermissionDenied"}}, "此操作未获许可", "PermissionDenied"},
        {"argument error", {{"ok", false}, {"error", "ArgumentError"}, {"message", "InvalidInput: Provide a page script."}},
         "操作参数需要调整", "InvalidInput: Provide a page script."},
        {"focus", {{"ok", false}, {"error", "NoTarget"}, {"message", "m"}}, "输入焦点已变化，需重新定位", "m"},
        {"not ready", {{"ok", false}, {"error", "PageNotReady"}, {"message", "m"}}, "页面目标尚未就绪", "m"},
        {"not visible", {{"ok", false}, {"error", "OutsideViewport"}, {"message", "m"}}, "当前目标不可见", "m"},
        {"clipboard", {{"ok", false}, {"error", "CopyUnconfirmed"}, {"message", "m"}}, "剪贴板内容尚未确认", "m"},
        {"unknown code", {{"ok", false}, {"error", "WriteFailed"}, {"message", "disk full"}}, "浏览器操作未完成", "disk full"},
        {"a code of digits is no code", {{"ok", false}, {"message", "404: gone"}}, "浏览器操作未完成", "404: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the failure card directly, so the signs of failure that buildToolResultCard looks
        // for play no part here.
        const ToolCardResult card = BrowserToolCards::browserFailureCard(c.result);
        EXPECT_EQ(card.summary, QString::fromUtf8(c.label));
        EXPECT_EQ(card.detail, QString::fromUtf8(c.body));
        EXPECT_TRUE(card.isError);
        // Failure cards use the lower of the two heights, 200 against 240 for results, and leave
        // the other flags at their defaults.
        EXPECT_EQ(card.maxBodyHeight, 200);
        EXPECT_FALSE(card.expandable);
        EXPECT_FALSE(card.isRejected);
        // The tool's own error card is the same card.
        EXPECT_EQ(browserToolCardBuilder("browser_click")->buildToolUseErrorMessage(c.result, false)->summary, card.summary);
    }
}

TEST(BrowserToolCards, AResultIsSummarisedByItsTool)
{
    // The two-space indent is the one the script card asks for; the nested list checks that it
    // also applies to inner levels.
    const QString pretty = QStringLiteral("{\n  \"price\": 12,\n  \"tags\": [\n    \"a\"\n  ]\n}");
    // A null summary demands that the card leaves it unset, as it does for a script that returned
    // a value. The two rows with pageResults differ in failedCount: 1 turns the whole batch into a
    // failure, 0 keeps the count line. ExecutionError next to the summary "Clicked." is the one
    // error that must still read as "Done".
    const struct {
        const char* tool;
        Json result;
        const char* summary; // nullptr: none
        std::optional<QString> body;
        bool error;
    } cases[] = {
        // Signs of failure inside a result that the registry took for a success.
        {"browser_click", {{"summary", "Page Title: Shop\nAction error: the button moved\nSnapshot: <unchanged>"}}, "The browser action did not finish",
         QStringLiteral("the button moved"), true},
        {"browser_navigate", {{"summary", "URL: x\nPage error: net::ERR_NAME_NOT_RESOLVED"}}, "The browser action did not finish",
         QStringLiteral("net::ERR_NAME_NOT_RESOLVED"), true},
        {"browser_click", {{"error", "StaleRef"}, {"message", "Ref e2 is stale."}}, "The page's target changed; it must be found again", QStringLiteral("Ref e2 is stale."), true},
        {"browser_click", {{"error", "ExecutionError"}, {"summary", "Clicked."}}, "Done", std::nullopt, false},
        {"browser_snapshot",
         {{"pageResults", Json::array({{{"ok", true}}, {{"ok", false}, {"error", "Timeout"}}})}, {"count", 2}, {"failedCount", 1}},
         "The browser action did not finish", QStringLiteral("1 page read(s) failed; inspect the per-page results."), true},
        {"browser_snapshot", {{"pageResults", Json::array({{{"ok", true}}, {{"ok", true}}})}, {"count", 2}, {"failedCount", 0}}, "2 pages; 0 failed",
         std::nullopt, false},
        // The script's value, for the terminal-style box.
        {"browser_evaluate", {{"result", nullptr}}, "No return value", std::nullopt, false},
        {"browser_evaluate", {{"summary", "x"}}, "No return value", std::nullopt, false},
        {"browser_evaluate", {{"result", {{"price", 12}, {"tags", {"a"}}}}}, nullptr, pretty, false},
        {"browser_evaluate", {{"result", "plain text"}}, nullptr, QStringLiteral("plain text"), false},
        {"browser_evaluate", {{"deferredResultId", "d1"}, {"result", 1}}, "Running", QStringLiteral("Waiting for the in-flight script; do not re-run."), false},
        {"browser_evaluate", {{"error", "ReferenceError: x is not defined"}}, "The browser action did not finish", QStringLiteral("ReferenceError: x is not defined"), true},
        // One line per tool.
        {"browser_take_screenshot", {{"overview", {{"documentHeight", 4000}}}}, "Full page screenshot", std::nullopt, false},
        {"browser_take_screenshot", {{"viewportOnly", true}}, "Screenshot", std::nullopt, false},
        {"browser_open_page", {{"summary", "URL: a\nNavigation is still loading; browser_snapshot can refresh the state."}}, "Loading", std::nullopt, false},
        {"browser_open_page", {{"summary", "URL: a"}}, "Opened", std::nullopt, false},
        {"browser_snapshot", {{"pageMap", "..."}}, "Structure", std::nullopt, false},
        {"browser_snapshot", {{"resources", "..."}}, "Resources", std::nullopt, false},
        {"browser_snapshot", {{"network", "..."}}, "Network", std::nullopt, false},
        {"browser_snapshot", {{"summary", "Snapshot: ..."}}, "Snapshot", std::nullopt, false},
        {"browser_tabs", {{"pages", Json::array({{{"pageId", "a"}}, {{"pageId", "b"}}})}}, "2 pages", std::nullopt, false},
        {"browser_tabs", {{"summary", "No browser pages are currently shared with you."}}, "0 pages", std::nullopt, false},
        {"browser_request_takeover", {{"done", true}}, "Took over", std::nullopt, false},
        {"browser_download_resources", {{"downloaded", 2}, {"failed", 1}, {"paused", true}}, "2 ok, 1 failed, paused", std::nullopt, false},
        {"browser_download_resources", {{"downloaded", 3}, {"failed", 0}}, "3 downloaded", std::nullopt, false},
        {"browser_wait_for", {{"matched", false}, {"timedOut", true}}, "Timed out", std::nullopt, false},
        {"browser_wait_for", {{"matched", true}}, "Ready", std::nullopt, false},
        {"browser_console_messages", {{"messages", Json::array()}, {"count", 7}}, "7 messages", std::nullopt, false},
        {"browser_console_messages", {{"messages", Json::array()}}, "0 messages", std::nullopt, false},
        {"browser_clipboard", {{"action", "read"}, {"hasText", true}, {"text", "héllo"}}, "5 characters", std::nullopt, false},
        {"browser_clipboard", {{"action", "copy"}, {"hasText", false}, {"text", ""}}, "No text", std::nullopt, false},
        {"browser_clipboard", {{"action", "paste"}}, "Paste dispatched", std::nullopt, false},
        {"browser_clipboard", {{"action", "write"}}, "Clipboard updated", std::nullopt, false},
        {"browser_hover", {{"status", "observed"}}, "Done", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Several rows share a tool, so the trace carries the result as well to tell which one
        // failed.
        SCOPED_TRACE(std::string(c.tool) + " " + c.result.dump());
        const ToolCardResult card = browserCardOf(c.tool, c.result);
        EXPECT_EQ(card.summary, c.summary ? std::optional(QString::fromUtf8(c.summary)) : std::nullopt);
        // Compared as optionals: a row without a body demands that no detail is set, and an empty
        // detail would fail.
        EXPECT_EQ(card.detail, c.body);
        EXPECT_EQ(card.isError, c.error);
        // The height follows the outcome and not the tool, so a failed script has 200 like a
        // failed click.
        EXPECT_EQ(card.maxBodyHeight, c.error ? 200 : 240);
        // Only a script card that did not fail is expandable. The browser_evaluate row with a
        // ReferenceError goes to the failure card and must not be.
        EXPECT_EQ(card.expandable, !c.error && QLatin1String(c.tool) == QLatin1String("browser_evaluate"));
    }
    // Nothing to show for an empty map, and no builder for a tool outside the family.
    EXPECT_FALSE(browserToolCardBuilder("browser_click")->buildToolResultCard(Json::object(), false));
    // An unknown name gives a null pointer and no default builder, so callers have to test the
    // result before using it.
    EXPECT_FALSE(browserToolCardBuilder("Bash"));
}

TEST(BrowserToolCards, WhatAPageMakesOfAResultNeverBreaksItsCard)
{
    // Values a page controls (titles, script values, console text) arrive in any shape.
    const std::string badUtf8("caf\xC3(\xFF");
    // In badUtf8 the byte C3 would begin a two-byte character, but "(" cannot continue it, and FF
    // is never valid in UTF-8. Each of the two decodes to one replacement character, so c, a, f,
    // the first replacement, "(" and the second make the 6 characters of the clipboard row.
    const struct {
        const char* tool;
        Json result;
        const char* summary;
        bool error;
    } cases[] = {
        {"browser_click", {{"ok", false}, {"message", {{"nested", Json::array({1, 2})}}}}, "The browser action did not finish", true},
        {"browser_click", {{"summary", 42}, {"error", 7}}, "The browser action did not finish", true},
        {"browser_tabs", {{"pages", "not a list"}}, "0 pages", false},
        {"browser_console_messages", {{"messages", Json::array()}, {"count", "many"}}, "many messages", false},
        {"browser_snapshot", {{"pageResults", "x"}, {"failedCount", "1"}, {"count", 3}}, "3 pages; 1 failed", false},
        {"browser_clipboard", {{"action", 3}, {"hasText", "yes"}}, "Clipboard updated", false},
        {"browser_clipboard", {{"action", "read"}, {"hasText", true}, {"text", badUtf8}}, "6 characters", false},
        {"browser_evaluate", {{"result", badUtf8}}, nullptr, false},
        {"browser_navigate", {{"summary", std::string("Action error: ") + badUtf8}}, "The browser action did not finish", true},
    };
    // The row with error 7 fails because the number becomes the text "7", which is not
    // ExecutionError. The row with failedCount "1" does not fail, since its pageResults is a
    // string and not a list, and it gets the count line instead.
    for (const auto& c : cases) {
        // A plain dump throws on invalid UTF-8, which would end the test before the card is built;
        // the replace handler writes a substitute character instead. The -1 keeps the JSON on one
        // line.
        SCOPED_TRACE(std::string(c.tool) + " " + c.result.dump(-1, ' ', false, Json::error_handler_t::replace));
        const ToolCardResult card = browserCardOf(c.tool, c.result);
        EXPECT_EQ(card.summary, c.summary ? std::optional(QString::fromUtf8(c.summary)) : std::nullopt);
        EXPECT_EQ(card.isError, c.error);
    }
    // The first row's result has no title and the input is empty, so the header must have no
    // detail, not some text drawn from the nested message.
    const ToolCardHeader header = BrowserToolCards::buildCardHeader("browser_snapshot", Json::object(), &cases[0].result);
    EXPECT_EQ(header.detail, std::nullopt);
}

TEST(BrowserToolCards, AHeaderNamesTheToolAndWhatItActsOn)
{
    // With 45 characters the text is five over the limit of 40, so the header shows 40 of them and
    // an ellipsis.
    const std::string longText(45, 'x');
    // The 40th character of this title is the space after the second-last "and" of the cut text,
    // so the expected detail keeps that space before the ellipsis.
    const Json page{{"title", "A very long page title that goes on and on and on"}};
    // The two browser_snapshot rows have the same input and differ in the result: with one the
    // page's title is shown, without it the selector. In the first row the text wins over both key
    // and element. A web address is reduced to its host, and a file address has no host, so its
    // header has no detail.
    const struct {
        const char* tool;
        Json input;
        const Json* result;
        const char* title;
        const char* detail; // nullptr: none
    } cases[] = {
        {"browser_type", {{"text", longText}, {"key", "Enter"}, {"element", "Search"}}, nullptr, "🌐 Type", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…"},
        {"browser_type", {{"text", "  "}, {"key", "Enter"}}, nullptr, "🌐 Type", "Enter"},
        {"browser_press_key", {{"element", "Search box"}}, nullptr, "🌐 Press key", "Search box"},
        {"browser_evaluate", {{"description", "  提取商品规格  "}, {"code", "return 1;"}}, nullptr, "🌐 Run", "提取商品规格"},
        {"browser_evaluate", {{"code", "return 1;"}}, nullptr, "🌐 Run", nullptr},
        {"browser_snapshot", {{"pageId", "p"}, {"selector", "#main"}}, &page, "🌐 Read", "A very long page title that goes on and …"},
        {"browser_snapshot", {{"pageId", "p"}, {"selector", "#main"}}, nullptr, "🌐 Read", "#main"},
        {"browser_navigate", {{"url", "https://shop.example/cart?x=1"}}, nullptr, "🌐 Navigate", "shop.example"},
        {"browser_open_page", {{"url", "file:///tmp/a.html"}}, nullptr, "🌐 Open", nullptr},
        {"browser_clipboard", {{"action", "paste"}, {"element", "ignored"}}, nullptr, "Clipboard", "paste"},
        {"browser_tabs", Json::object(), nullptr, "🌐 Tabs", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
        const ToolCardHeader header = BrowserToolCards::buildCardHeader(QString::fromLatin1(c.tool), c.input, c.result);
        EXPECT_EQ(header.title, QString::fromUtf8(c.title));
        // A null detail in the table demands an unset one; an empty string in its place would
        // fail.
        EXPECT_EQ(header.detail, c.detail ? std::optional(QString::fromUtf8(c.detail)) : std::nullopt);
    }
}

namespace {

// Makes the row of a finished call. The stored JSON is what the cards are built from, while
// modelText is the plain answer kept beside it, so a test can give the two different contents and
// see which one is drawn.
NormalizedRow browserCallRow(const QString& id, const QString& tool, Json args, const Json& stored, const QString& modelText)
{
    NormalizedRow row;
    // The same id serves as the row's key, the call's id and the id its answer refers to.
    row.key = id;
    row.block = toolUse(id, tool, std::move(args));
    auto answer = toolResult(2, id, modelText, tool);
    answer->toolUseResult = stored;
    // Only an ok that is exactly false marks the answer as an error; a stored result without ok
    // counts as a success.
    answer->isError = stored.value("ok", Json()) == false;
    // The answer goes into a row of its own, and the shared pointer in row.result keeps it alive
    // after this function returns.
    auto r = std::make_shared<NormalizedRow>();
    r->message = answer;
    row.result = r;
    return row;
}

} // namespace

TEST(BrowserToolCards, TheChatDrawsALabelledFailureAndASummaryFromTheConversationsTools)
{
    // Declared before the context that is made from its address, so it is destroyed after the
    // context and after the widgets.
    ToolRegistry registry;
    // Registers just the tools that the three rows below call, one for each kind of card: a
    // failure, a count and a script's value.
    for (const char* name : {"browser_click", "browser_tabs", "browser_evaluate"})
        registry.registerTool(makeBrowserAgentTool(QString::fromLatin1(name), QStringLiteral("conv-1"), nullptr, QStringLiteral("u1")));
    ChatRowContext context;
    context.tools = chatToolSources(&registry);

    // A click that failed before anything reached the page: the label first, the technical
    // message once the card is unfolded.
    const Json failure{{"ok", false},
                       {"error", "StaleRef"},
                       {"message", "Ref e5 belongs to an earlier snapshot. Read the page again."},
                       {"dispatchState", "notSent"},
                       {"userMessage", "That element is from an older page state; read the page again."}};
    // The built widget gets no parent here, so the unique_ptr is what frees it and its children.
    std::unique_ptr<QWidget> failed(ChatRowRenderer::build(
        browserCallRow("c1", "browser_click", {{"pageId", "p1"}, {"ref", "e5"}, {"element", "Add to cart"}}, failure, "<tool_use_error>StaleRef</tool_use_error>"),
        context));
    const QString folded = shown(failed.get(), 600);
    EXPECT_TRUE(folded.contains(QString::fromUtf8("🌐 Click (Add to cart)"))) << folded.toStdString();
    EXPECT_TRUE(folded.contains(QString::fromUtf8("The page's target changed; it must be found again"))) << folded.toStdString();
    // The technical message has to be absent while the card is folded, or finding it after the
    // click would prove nothing about unfolding.
    EXPECT_FALSE(folded.contains(QLatin1String("earlier snapshot"))) << folded.toStdString();
    auto* card = failed->findChild<FoldableToolCard*>();
    // An assertion that stops the test, as the click below uses the chevron's pointer.
    ASSERT_TRUE(card && card->chevron());
    QTest::mouseClick(card->chevron(), Qt::LeftButton);
    // The texts are read again because the first string is a copy taken before the click.
    const QString open = shown(failed.get(), 600);
    EXPECT_TRUE(open.contains(QLatin1String("Ref e5 belongs to an earlier snapshot. Read the page again."))) << open.toStdString();

    // A listing of two shared pages reads as its count.
    const Json tabs{{"ok", true},
                    {"data", {{"pages", Json::array({{{"pageId", "a"}}, {{"pageId", "b"}}})}, {"summary", "- pageId: \"a\"\n- pageId: \"b\""}}}};
    // The page list sits inside data, and browserToolSummary looks for pages at the top, so a
    // count of 2 shows that the wrapper was taken off before the builder ran. The model's text
    // names one page, so the count cannot come from there.
    std::unique_ptr<QWidget> listed(ChatRowRenderer::build(browserCallRow("c2", "browser_tabs", Json::object(), tabs, "- pageId: \"a\""), context));
    const QString tabsText = shown(listed.get(), 600);
    EXPECT_TRUE(tabsText.contains(QString::fromUtf8("🌐 Tabs"))) << tabsText.toStdString();
    EXPECT_TRUE(tabsText.contains(QLatin1String("2 pages"))) << tabsText.toStdString();

    // A script's value fills the terminal-style box.
    const Json script{{"ok", true}, {"data", {{"result", {{"title", "Shop"}}}}}};
    // The model's text holds an empty object, so a title found in the box must come from the
    // stored value.
    std::unique_ptr<QWidget> ran(ChatRowRenderer::build(
        browserCallRow("c3", "browser_evaluate", {{"description", "Read the title"}, {"code", "return {title: document.title};"}}, script, "Result: {}"), context));
    // A script call is drawn by BrowserToolCard, not by the FoldableToolCard that the failed click
    // uses; the widget type tells the two ways apart before any text is read.
    ASSERT_TRUE(ran->findChild<BrowserToolCard*>());
    const QString box = shown(ran.get(), 600);
    // The value is an object, so the box shows it as JSON with the key in quotes.
    EXPECT_TRUE(box.contains(QLatin1String("\"title\": \"Shop\""))) << box.toStdString();
}
