/*
 * Checks the browser tools as a family: their schemas, flags, input validation, permission
 * questions, user-facing texts, result formatting and registration. Most tests build a tool
 * without a service, so they exercise only what depends on the name and the input. Others add a
 * service with no pages to reach the refusals for unknown ones. One test drives a real page over
 * loopback HTTP and follows a clipboard approval from question to end of call. Where a call's id,
 * agent or abort signal matters, it is put in place with a ToolCallScope around the call.
 */
#include "plugins/browser_agent/browser_agent_feature.h"
#include "app/coding/browser/cc_browser_agent_page.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "utils/state/state_container.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/browser_tool_stand_ins.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "plugins/browser_agent/browser_agent_tool.h"
#include "services/browser_agent/browser_agent_questions.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_service.h"
#include "test_paths.h"
#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"
#include "tool_registry.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <map>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::prepareWebEngineForTests;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Without a service the tool has no pages to look up, which suits tests of pure input handling.
// Each call builds a new instance, so state a tool keeps between calls is lost unless the caller
// holds on to the pointer.
std::shared_ptr<BrowserAgentTool> tool(const char* name, std::shared_ptr<BrowserAgentService> service = nullptr)
{
    return std::make_shared<BrowserAgentTool>(QString::fromLatin1(name), QStringLiteral("conv-1"), std::move(service), QStringLiteral("u1"));
}

// Folds the verdict into one string, "ok" or the refusal message, so a table can state either in a
// single column.
QString validationOf(const char* name, const Json& input)
{
    const ToolValidation v = runTask(tool(name)->validateInput(input));
    return v.isValid ? QStringLiteral("ok") : v.message.value_or(QString());
}

} // namespace

TEST(BrowserAgentTool, EverySchemaCompilesAndJudgesInputsLikeAjv)
{
    // The schemas are judged by the real npm package, so the test depends on it being installed
    // beside Node.
    TALLISK_REQUIRE_PEERS(tallisk::test::missingNpmPeers({QStringLiteral("ajv")}));
    Json schemas = Json::array();
    // Schemas and names are gathered in two loops over the same list. The script pairs them by
    // index, so both have to keep that order.
    for (const QString& name : browserToolNames())
        schemas.push_back(tool(name.toLatin1().constData())->parametersSchema());
    // Inputs a model sends: each must pass or fail as the schema of its tool says.
    const Json probes = Json::array({
        Json::array({"browser_clipboard", {{"pageId", "p"}, {"action", "write"}}, false}),
        Json::array({"browser_clipboard", {{"pageId", "p"}, {"action", "write"}, {"text", "x"}}, true}),
        Json::array({"browser_clipboard", {{"pageId", "p"}, {"action", "read"}}, true}),
        Json::array({"browser_snapshot", {{"pageIds", Json::array({"a", "a"})}}, false}),
        Json::array({"browser_snapshot", {{"pageId", "a"}, {"maxChars", 1999}}, false}),
        Json::array({"browser_click", {{"pageId", "p"}, {"element", "Buy"}, {"extra", 1}}, false}),
        Json::array({"browser_tabs", Json::object(), true}),
        Json::array({"browser_download_resources", {{"pageId", "p"}, {"indices", Json::array({1, 2})}}, true}),
    });
    // Strict mode makes compile throw on a schema Ajv finds doubtful, such as one with an unknown
    // keyword, and the uncaught error ends Node with a non-zero exit code. strictRequired is off,
    // so a required name need not be defined in the same subschema. The answer is an array of
    // booleans in the order of the probes.
    const QString script = QStringLiteral(
        "const Ajv = require('ajv'); const ajv = new Ajv({strict: true, strictRequired: false});"
        "let input = ''; process.stdin.on('data', d => input += d);"
        "process.stdin.on('end', () => { const {schemas, names, probes} = JSON.parse(input);"
        "  const v = {}; schemas.forEach((s, i) => { v[names[i]] = ajv.compile(s); });"
        "  process.stdout.write(JSON.stringify(probes.map(([n, value]) => v[n](value)))); });");
    Json names = Json::array();
    for (const QString& name : browserToolNames())
        names.push_back(name);
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Code run with -e has no file of its own to resolve packages from, so NODE_PATH points
    // require at the test's npm directory.
    env.insert(QStringLiteral("NODE_PATH"), tallisk::test::npmDir() + QStringLiteral("/node_modules"));
    node.setProcessEnvironment(env);
    node.start(QStringLiteral("node"), {QStringLiteral("-e"), script});
    ASSERT_TRUE(node.waitForStarted());
    node.write(toJsonBytes(Json{{"schemas", schemas}, {"names", names}, {"probes", probes}}));
    // The script parses its input only when the stream ends. Without closing the channel Node
    // would go on waiting, and the wait below would run out after 30 seconds.
    node.closeWriteChannel();
    ASSERT_TRUE(node.waitForFinished(30000));
    ASSERT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
    const Json verdicts = parseJson(node.readAllStandardOutput());
    ASSERT_EQ(verdicts.size(), probes.size());
    // Each probe is a triple of tool name, input and expected verdict. For example, a clipboard
    // write without text expects false, and the same write with text "x" expects true.
    for (size_t i = 0; i < probes.size(); ++i)
        EXPECT_EQ(verdicts[i].get<bool>(), probes[i][2].get<bool>()) << probes[i].dump();
}

TEST(BrowserAgentTool, FamilyFlagsFollowTheToolName)
{
    // Adding or removing a tool has to change this number, the lists below and the count in the
    // feature test's name together.
    ASSERT_EQ(browserToolNames().size(), 19);
    const SessionToolContext headless{true};
    QStringList readOnly, concurrent, hiddenHeadless;
    for (const QString& name : browserToolNames()) {
        const auto t = tool(name.toLatin1().constData());
        if (t->readOnly())
            readOnly << name;
        // Read-only and safe to run concurrently are separate properties: the screenshot tool is
        // only in the first list, and the console tool only in the second.
        if (t->isConcurrencySafe(Json::object()))
            concurrent << name;
        if (!t->isActive(headless))
            hiddenHeadless << name;
        const Json schema = t->parametersSchema();
        // Listing pages and opening one are the two calls that do not start from an existing page,
        // so 17 of the 19 schemas take a pageId.
        EXPECT_EQ(schema["properties"].contains("pageId"), name != "browser_tabs" && name != "browser_open_page") << name.toStdString();
    }
    EXPECT_EQ(readOnly, QStringList({"browser_snapshot", "browser_take_screenshot", "browser_tabs", "browser_wait_for"}));
    EXPECT_EQ(concurrent, QStringList({"browser_snapshot", "browser_tabs", "browser_wait_for", "browser_console_messages"}));
    EXPECT_EQ(hiddenHeadless, QStringList({"browser_open_page", "browser_request_takeover"}));
    // Some tools are read-only for certain inputs only. Clipboard and evaluate are missing from
    // the read-only list above, yet reading the clipboard or fetching a deferred result counts as
    // a read.
    EXPECT_TRUE(tool("browser_clipboard")->isReadOnlyCall(Json{{"action", "read"}}));
    EXPECT_FALSE(tool("browser_clipboard")->isReadOnlyCall(Json{{"action", "paste"}}));
    EXPECT_TRUE(tool("browser_evaluate")->isReadOnlyCall(Json{{"deferredResultId", "d1"}}));
    // The convenience tools report the operation they are a form of, so pressing a key counts as
    // typing and going back counts as navigating.
    EXPECT_EQ(tool("browser_press_key")->operationName(), QStringLiteral("browser_type"));
    EXPECT_EQ(tool("browser_navigate_back")->operationName(), QStringLiteral("browser_navigate"));
}

TEST(BrowserAgentTool, ValidationRefusesWithTheCodeAndMessage)
{
    // Sits exactly on the clipboard limit: 1000000 characters pass, and one more is refused. The
    // limit is thus a decimal megabyte, not 1048576.
    const std::string mb(1000000, 'a');
    const struct {
        const char* tool;
        Json input;
        // Holds "ok", the full refusal text, or the bare word InvalidURL. Several rows pin edge
        // cases: a null field counts as present, so offset null spoils a batch read and text null
        // spoils a clipboard read. A single blank is valid text to type, but a blank role name or
        // script is treated as missing. The NUL row gives its length explicitly, since a plain
        // literal would end at the NUL.
        const char* expected;
    } cases[] = {
        {"browser_snapshot", Json::object(), "InvalidInput: Supply exactly one of pageId or pageIds."},
        {"browser_snapshot", {{"pageIds", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})}},
         "InvalidInput: Batch reads need 1–8 distinct page IDs and no region/paging options."},
        {"browser_snapshot", {{"pageIds", Json::array({"a"})}, {"offset", nullptr}},
         "InvalidInput: Batch reads need 1–8 distinct page IDs and no region/paging options."},
        {"browser_snapshot", {{"pageIds", Json::array({"a", ""})}}, "InvalidInput: Batch reads need 1–8 distinct page IDs and no region/paging options."},
        {"browser_snapshot", {{"pageIds", Json::array({"a", "b"})}}, "ok"},
        {"browser_clipboard", {{"action", "write"}, {"text", mb}}, "ok"},
        {"browser_clipboard", {{"action", "write"}, {"text", mb + "a"}}, "InvalidInput: Clipboard write text exceeds 1 MB. Provide shorter plain text."},
        {"browser_clipboard", {{"action", "paste"}, {"text", 5}},
         "InvalidInput: Clipboard paste requires a string `text` containing the exact content to paste."},
        {"browser_clipboard", {{"action", "read"}, {"text", nullptr}}, "InvalidInput: Clipboard read/copy do not accept a text field."},
        {"browser_clipboard", {{"action", "write"}, {"text", std::string("a\0b", 3)}},
         "InvalidInput: Clipboard write text contains a NUL character. Remove it before retrying."},
        {"browser_clipboard", {{"action", "erase"}}, "InvalidInput: Clipboard action must be read, write, copy or paste."},
        {"browser_type", {{"text", " "}}, "ok"},
        {"browser_type", {{"text", ""}}, "InvalidInput: Either non-empty text or key is required."},
        {"browser_click", {{"role", "button"}, {"name", "  "}}, "InvalidInput: Either ref, selector, or both role and name are required."},
        {"browser_click", {{"ref", "e1"}}, "ok"},
        {"browser_navigate", {{"type", "back"}}, "ok"},
        {"browser_navigate", Json::object(), "InvalidInput: url is required for URL navigation."},
        {"browser_navigate", {{"url", "javascript:alert(1)"}}, "InvalidURL"},
        {"browser_navigate", {{"url", "https://user:pw@example.com/"}}, "InvalidURL"},
        {"browser_evaluate", {{"deferredResultId", "d"}}, "ok"},
        {"browser_evaluate", {{"code", "   "}}, "InvalidInput: Provide a page script."},
        {"browser_handle_dialog", {{"selectFiles", Json::array()}, {"accept", false}}, "InvalidInput: selectFiles cannot be combined with modal parameters."},
        {"browser_handle_dialog", {{"selectFiles", Json::array()}}, "ok"},
        {"browser_handle_dialog", Json::object(), "InvalidInput: Either selectFiles or accept is required."},
        {"browser_select_option", {{"ref", "e1"}, {"value", "a"}, {"values", Json::array({"b"})}},
         "InvalidInput: Select requires a target and either value or a non-empty values list."},
        {"browser_take_screenshot", {{"fullPage", true}, {"element", "logo"}},
         "InvalidInput: fullPage captures the whole document and cannot be combined with ref, selector or element."},
        {"browser_drag", {{"fromRef", "e1"}}, "InvalidInput: Source and destination each require a ref or selector."},
        {"browser_wait_for", {{"resultMode", "full"}, {"text", "x"}}, "InvalidInput: resultMode must be \"standard\" or \"compact\"."},
    };
    for (const auto& c : cases) {
        // No service and mostly no pageId are given, so a verdict here concerns the other fields.
        // Whether the page exists is tested separately below.
        const QString got = validationOf(c.tool, c.input);
        const QString expected = QString::fromUtf8(c.expected);
        // For a refused address only the code is fixed; the wording after it may vary.
        if (expected == QLatin1String("InvalidURL"))
            EXPECT_TRUE(got.startsWith(QStringLiteral("InvalidURL: "))) << c.tool << " " << got.toStdString();
        else
            EXPECT_EQ(got, expected) << c.tool << " " << c.input.dump().substr(0, 200);
    }
}

TEST(BrowserAgentTool, AnUnknownOrUnsharedPageIsRefusedBeforeAnythingRuns)
{
    // The service has no pages, so any pageId is unknown. The click input is otherwise complete,
    // which leaves the page as the reason for the refusal.
    auto service = std::make_shared<BrowserAgentService>();
    const ToolValidation v = runTask(tool("browser_click", service)->validateInput(Json{{"pageId", "nope"}, {"ref", "e1"}, {"element", "x"}}));
    ASSERT_FALSE(v.isValid);
    EXPECT_TRUE(v.message->startsWith(QStringLiteral("PageNotFound: "))) << v.message->toStdString();
    // The same input through execute is an argument error, never an operation.
    auto click = tool("browser_click", service);
    try {
        runTask(click->execute(Json{{"pageId", "nope"}, {"ref", "e1"}, {"element", "x"}}));
        // Reached only when execute returns normally. An exception of another type is not caught
        // here and fails the test as well.
        ADD_FAILURE() << "executed";
    } catch (const ToolArgumentError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("PageNotFound: ")));
    }
}

TEST(BrowserAgentTool, PermissionsAskBeforeLoadsAndScriptsOnly)
{
    const struct {
        const char* tool;
        Json input;
        const char* message; // nullptr: allowed
    } cases[] = {
        {"browser_open_page", Json::object(), nullptr},
        {"browser_open_page", {{"url", "https://a.example/x"}}, "Open https://a.example/x in the integrated browser and allow the agent to read and operate https://a.example?"},
        {"browser_navigate", {{"pageId", "p"}, {"type", "reload"}}, nullptr},
        {"browser_navigate", {{"pageId", "p"}, {"url", "https://b.example/"}}, "Open https://b.example/ in the integrated browser and allow the agent to read and operate https://b.example?"},
        {"browser_evaluate", {{"pageId", "p"}, {"code", "return 1;"}}, "Run this page script on local page? It can access page content and perform actions.\nreturn 1;"},
        {"browser_evaluate", {{"pageId", "p"}, {"deferredResultId", "d"}}, nullptr},
        {"browser_click", {{"pageId", "p"}, {"ref", "e1"}}, nullptr},
    };
    for (const auto& c : cases) {
        const PermissionDecision d = tool(c.tool)->checkPermissions(c.input);
        // Rows without a message end here, because the checks below read a question that an
        // allowed call does not have.
        if (!c.message) {
            EXPECT_TRUE(std::holds_alternative<PermissionAllow>(d)) << c.tool;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(d)) << c.tool;
        const auto& ask = std::get<PermissionAskConfirm>(d);
        EXPECT_EQ(ask.message, QString::fromUtf8(c.message));
        // The user reads it in the interface's language, from the template the chat's card knows.
        ASSERT_TRUE(ask.shownMessage) << c.tool;
        // The plain message and the translatable one must say the same in English. The source
        // template is checked too, because the translation is looked up from it and not from the
        // filled-in text.
        EXPECT_EQ(ask.shownMessage->english(), ask.message);
        EXPECT_EQ(ask.shownMessage->source, QString::fromUtf8(c.tool == std::string("browser_evaluate") ? kBrowserScriptQuestion : kBrowserOpenQuestion));
        EXPECT_EQ(ask.confirmLabel, QStringLiteral("Confirm"));
        EXPECT_EQ(ask.cancelLabel, QStringLiteral("Cancel"));
        EXPECT_FALSE(ask.destructive);
    }
    // A cancelled call is refused before any work; an unprotected call has no mandatory answer.
    auto signal = std::make_shared<AbortSignal>();
    // The signal is aborted before the check, and the refusal has to win even for a click that
    // needs no question. This check has three possible results: no answer, a refusal, or a
    // question of its own, as the clipboard shows in the page test.
    signal->abort();
    const auto refused = runTask(tool("browser_click")->checkMandatoryPermissions(Json{{"pageId", "p"}}, signal));
    ASSERT_TRUE(refused && std::holds_alternative<PermissionDeny>(*refused));
    EXPECT_EQ(std::get<PermissionDeny>(*refused).message, QStringLiteral("Browser request interrupted."));
    EXPECT_FALSE(runTask(tool("browser_type")->checkMandatoryPermissions(Json{{"pageId", "p"}, {"key", "Tab"}}, nullptr)));
    EXPECT_FALSE(runTask(tool("browser_handle_dialog")->checkMandatoryPermissions(Json{{"pageId", "p"}, {"accept", false}}, nullptr)));
    // A submitting key is protected: without a page the target cannot be verified, so it is refused.
    auto service = std::make_shared<BrowserAgentService>();
    // The odd spelling is deliberate: Enter has to be recognised as a submitting key in any letter
    // case and with a modifier in front, whereas Tab above is let through.
    const auto submit = runTask(tool("browser_type", service)->checkMandatoryPermissions(Json{{"pageId", "p"}, {"key", "shift+ENTER"}}, nullptr));
    ASSERT_TRUE(submit && std::holds_alternative<PermissionDeny>(*submit));
    EXPECT_EQ(std::get<PermissionDeny>(*submit).message, QStringLiteral("Cannot verify the browser action target: That tab is no longer open."));
    // The classifier skips read-only calls and is told at most 4000 characters of a script.
    EXPECT_EQ(tool("browser_snapshot")->toAutoClassifierInput(Json{{"pageId", "p"}}), QString());
    // The script has 10000 characters and the whole returned text has 4000, so anything the tool
    // might put around the script counts towards the limit too.
    EXPECT_EQ(tool("browser_evaluate")->toAutoClassifierInput(Json{{"pageId", "p"}, {"code", std::string(10000, 'x')}})->size(), 4000);
    EXPECT_TRUE(tool("browser_clipboard")->toAutoClassifierInput(Json{{"action", "write"}, {"text", "x"}})->startsWith("browser_clipboard "));
}

TEST(BrowserAgentTool, NamesAndErrorTextsShownToTheUser)
{
    // The description has 32 characters. It is cut to its first 24, "Add the blue shirt to th",
    // and an ellipsis marks the cut.
    EXPECT_EQ(tool("browser_click")->userFacingName(Json{{"element", "Add the blue shirt to the cart!!"}}),
              QString::fromUtf8("🌐 Click (Add the blue shirt to th…)"));
    EXPECT_EQ(tool("browser_open_page")->userFacingName(Json{{"url", "https://shop.example/a?b=1"}}), QString::fromUtf8("🌐 Open (shop.example)"));
    // A file address has no host, so the brackets stay empty and the local path is not shown.
    EXPECT_EQ(tool("browser_open_page")->userFacingName(Json{{"url", "file:///tmp/a.html"}}), QString::fromUtf8("🌐 Open ()"));
    EXPECT_EQ(tool("browser_clipboard")->userFacingName(Json{{"action", "copy"}}), QString::fromUtf8("Clipboard (copy)"));
    // A script's description replaces the whole name, trimmed of blanks, with no icon or verb in
    // front.
    EXPECT_EQ(tool("browser_evaluate")->userFacingName(Json{{"description", "  提取商品规格 "}}), QString::fromUtf8("提取商品规格"));
    EXPECT_EQ(tool("browser_tabs")->userFacingName(Json::object()), QString::fromUtf8("🌐 Tabs"));

    // Known codes and selector errors map to fixed sentences, and the number of matches decides
    // between none and several. Otherwise the code and a leading "Error:" are removed, runs of
    // blanks and line breaks become one space, and long text is cut with an ellipsis. If nothing
    // remains, as with "Mystery: ", a general sentence is used.
    const struct {
        const char* text;
        const char* shown;
    } errors[] = {
        {"NotShared: whatever", "This tab is not shared with the assistant."},
        {"ScriptError: Selector matched 0 elements", "That element is not on the page right now."},
        {"ScriptError: Selector matched 3 elements", "Several elements matched, so nothing was done."},
        {"Mystery: Error:   too\n many   blanks ", "too many blanks"},
        {"Mystery: ", "The browser action failed."},
        {"ScriptError: ReferenceError: x is not defined in a long long long long long long long long long long long long script",
         "ReferenceError: x is not defined in a long long long long long long long long long long lo…"},
    };
    for (const auto& e : errors)
        EXPECT_EQ(BrowserAgentTool::userFacingError(QString::fromUtf8(e.text)), QString::fromUtf8(e.shown)) << e.text;
}

TEST(BrowserAgentTool, AFailedCallsResultCarriesItsCodeAndUserText)
{
    // A call whose turn was already stopped fails before any operation, and the registry's
    // failure map takes the exception's own code and message.
    auto evaluate = tool("browser_evaluate");
    const Json input{{"pageId", "p"}, {"code", "return 1;"}};
    ToolCallValues values;
    values.toolUseId = QStringLiteral("call-1");
    // The signal reaches execute through the scope and not as an argument, so it has to be aborted
    // and in place before the call starts.
    values.callSignal = std::make_shared<AbortSignal>();
    values.callSignal->abort();
    {
        ToolCallScope zone(values);
        try {
            // The throw also leaves the exception's details with this tool instance, which is why
            // the same pointer is used for the failure map below and no new tool is built.
            runTask(evaluate->execute(input));
            ADD_FAILURE() << "executed";
        } catch (const BrowserAgentException& e) {
            EXPECT_EQ(e.code(), QStringLiteral("Interrupted"));
        }
    }
    Json failure{{"ok", false}, {"error", "ExecutionError"}, {"message", "x"}, {"extra", 1}};
    // The map is changed in place: error and message are replaced by the exception's own,
    // userMessage is added, and fields the tool does not know, here extra, stay as they were.
    evaluate->observeDispatchFailure(input, failure);
    EXPECT_EQ(failure, (Json{{"ok", false}, {"error", "Interrupted"}, {"message", "The browser operation was interrupted."}, {"extra", 1},
                             {"userMessage", "Stopped."}}));
    // Taken once: a later failure of the same input uses the registry's own message.
    Json plain{{"ok", false}, {"error", "ArgumentError"}, {"message", "InvalidInput: Provide a page script."}};
    // The input is the same as before, so details kept from the first failure would show up here
    // as "Interrupted". The code staying "ArgumentError" proves they were used up.
    evaluate->observeDispatchFailure(input, plain);
    EXPECT_EQ(plain["error"], "ArgumentError");
    EXPECT_EQ(plain["userMessage"], "The request was not valid.");
}

TEST(BrowserAgentTool, ResultTextsFollowTheResultShape)
{
    // Formatting depends only on the tool's name and the result map, so made-up results are enough
    // and no call has to run.
    const auto text = [](const char* name, const Json& r) { return tool(name)->formatToolResult(r).value_or(QString()); };
    // What the clipboard held comes fenced: a page may have put it there.
    const QString clipboard = text("browser_clipboard", Json{{"pageId", "p"}, {"action", "read"}, {"text", nullptr}});
    // Only the fixed parts of the fence are compared, because the marker lines carry further text
    // that the test does not pin down. A null text is still written out, as the word null, inside
    // the fence.
    EXPECT_TRUE(clipboard.startsWith(QStringLiteral("pageId: \"p\"\nclipboard action: read\nClipboard text:\n<<page content ")) &&
                clipboard.contains(QStringLiteral(">>\nnull\n<<end of page content ")))
        << clipboard.toStdString();
    EXPECT_EQ(text("browser_snapshot", Json{{"nextOffset", 300}}),
              QStringLiteral("Page snapshot covers lines 0..300 of the page. Continue with browser_snapshot offset=300 on the same pageId.\n"));
    EXPECT_TRUE(text("browser_evaluate", Json{{"result", Json::array()}}).contains("The script returned no usable data"));
    // Zero is a real answer, unlike an empty array, so the test for usable data must not be a
    // plain truth check.
    EXPECT_FALSE(text("browser_evaluate", Json{{"result", 0}}).contains("The script returned no usable data"));
    // Both snapshots contain the same elision mark. When the capture also hit its cap, only the
    // cap note is given; without the cap the same mark brings the elision note.
    const QString capped = text("browser_snapshot", Json{{"capped", true}, {"summary", "a…[+12b]"}});
    EXPECT_TRUE(capped.contains("Snapshot capture hit its size cap"));
    EXPECT_FALSE(capped.contains("elided in place"));
    EXPECT_TRUE(text("browser_snapshot", Json{{"summary", "a…[+12b]"}}).contains("elided in place"));
    // One resource was saved and one failed. The failed entry must come directly after the
    // heading, so the saved one is not listed as an issue before it. The line is made of the
    // index, the status and then the error text.
    const QString downloads = text("browser_download_resources", Json{{"results", Json::array({{{"index", 0}, {"path", "/x/0.png"}}, {{"index", 2}, {"status", 429}, {"error", "HTTP 429: the site rate-limited this resource."}}})}});
    EXPECT_TRUE(downloads.contains("Download issues:\nindex 2 HTTP 429: HTTP 429: the site rate-limited this resource.")) << downloads.toStdString();
}

TEST(BrowserAgentToolPage, ToolsReadClickTypeAndRunScriptsOnASharedPage)
{
    constexpr int kTabMs = 60000;
    prepareWebEngineForTests();
    LoopbackHttpServer http;
    http.route(QStringLiteral("GET"), QStringLiteral("/form"),
               HttpReply::text(200, "<!doctype html><title>Form</title><body><input id=q aria-label=Query><button id=go>Go</button></body>", "text/html"));
    // A fresh owner for each run keeps this profile apart from others. The service, the profile
    // and the tools all have to be given the same one.
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto service = std::make_shared<BrowserAgentService>(owner);
    const BrowserHostToken host = test::bindStandInHost(*service);
    {
        CcBrowserModel model({}, {}, QString(), {}, windowsBrowserProfile(owner));
        CcBrowserAgentPageLink link(service, model, QStringLiteral("sk_1"), true, [] { return true; });
        runTask(link.start(http.url(QStringLiteral("/form")).toString()), kTabMs, 0);
        // Tools may act only once the form is there: the title shows that the right document
        // arrived, and the loading flag that it has finished.
        ASSERT_TRUE(waitUntil([&] { return model.title() == QLatin1String("Form") && !model.isLoading(); }, kTabMs, 0));

        // One instance of each tool is kept for the whole test, because a tool remembers things
        // between calls. The pending clipboard approvals counted below belong to one such
        // instance.
        std::map<QString, std::shared_ptr<BrowserAgentTool>> tools;
        for (const QString& name : browserToolNames())
            tools[name] = std::static_pointer_cast<BrowserAgentTool>(makeBrowserAgentTool(name, QStringLiteral("conv-1"), service, owner));

        const Json tabs = test::runApprovedToolCall(*tools["browser_tabs"], Json::object(), "t1");
        EXPECT_TRUE(toJsonText(tabs).contains("sk_1")) << tabs.dump();
        const Json read = test::runApprovedToolCall(*tools["browser_snapshot"], Json{{"pageId", "sk_1"}}, "t2");
        const QString readText = *tools["browser_snapshot"]->formatToolResult(read);
        EXPECT_TRUE(readText.contains("pageId: \"sk_1\"")) << readText.toStdString();
        EXPECT_TRUE(readText.contains("Go")) << readText.toStdString();

        test::runApprovedToolCall(*tools["browser_type"], Json{{"pageId", "sk_1"}, {"selector", "#q"}, {"text", "apples"}}, "t3");
        const Json clicked = test::runApprovedToolCall(*tools["browser_click"], Json{{"pageId", "sk_1"}, {"selector", "#go"}, {"element", "Go"}}, "t4");
        EXPECT_EQ(clicked["pageId"], "sk_1");
        EXPECT_EQ(clicked["status"], "observed") << clicked.dump();
        // Reads the field back through the page's own script, which proves that the typed text
        // really arrived in the input and was not merely reported as typed.
        const Json script = test::runApprovedToolCall(*tools["browser_evaluate"],
                                 Json{{"pageId", "sk_1"}, {"code", "return {q: document.querySelector('#q').value};"}}, "t5");
        EXPECT_EQ(script["result"], (Json{{"q", "apples"}})) << script.dump();
        const Json console = test::runApprovedToolCall(*tools["browser_console_messages"], Json{{"pageId", "sk_1"}}, "t6");
        EXPECT_TRUE(tools["browser_console_messages"]->formatToolResult(console)->contains("Console (")) << console.dump();

        // A clipboard approval is kept per call and agent until that call ends; finishing the
        // call under one agent leaves another agent's approval of the same tool-use id.
        auto& clipboard = *tools["browser_clipboard"];
        const Json read2{{"pageId", "sk_1"}, {"action", "read"}};
        for (const char* agent : {"a1", "a2"}) {
            ToolCallValues values;
            values.toolUseId = QStringLiteral("c1");
            values.agentId = QString::fromLatin1(agent);
            // The check takes neither an id nor an agent as argument; both come from this scope.
            // The two rounds therefore differ only in the agent, and must still give two separate
            // approvals.
            ToolCallScope zone(values);
            const auto decision = runTask(clipboard.checkMandatoryPermissions(read2, nullptr), kTabMs, 0);
            ASSERT_TRUE(decision && std::holds_alternative<PermissionAskConfirm>(*decision));
            EXPECT_EQ(std::get<PermissionAskConfirm>(*decision).title, QStringLiteral("Confirm clipboard action"));
        }
        EXPECT_EQ(clipboard.pendingClipboardApprovalCount(), 2);
        {
            ToolCallValues values;
            values.toolUseId = QStringLiteral("c1");
            values.agentId = QStringLiteral("a1");
            ToolCallScope zone(values);
            // Only the id is passed, and the agent again comes from the scope. Of the two
            // approvals under c1 the one for a1 is dropped, and the one for a2 remains.
            clipboard.finishToolCall(QStringLiteral("c1"));
        }
        EXPECT_EQ(clipboard.pendingClipboardApprovalCount(), 1);
        // Without an approval of its own the call is refused, even when the user approved it.
        try {
            // The approval still pending belongs to c1 and agent a2, so it must not serve this
            // call c9. The general approval given by the helper does not stand in for the
            // clipboard's own question.
            test::runApprovedToolCall(clipboard, read2, "c9");
            ADD_FAILURE() << "read without approval";
        } catch (const BrowserAgentException& e) {
            EXPECT_EQ(e.text(), QStringLiteral("ApprovalRequired: Clipboard access requires fresh approval."));
        }
        // Taken down from the inside out: first the link, then the model it refers to, and after
        // the block the host and the service.
        link.dispose();
        model.dispose();
    }
    service->unbindHost(host);
    service->dispose();
}

TEST(BrowserAgentTool, TheRegisteredFeatureGivesAConversationTheNineteenTools)
{
    StateContainer container;
    auto service = std::make_shared<BrowserAgentService>();
    // Overriding the provider before the feature is asked for its tools puts this test's service
    // in place of the one the container would build.
    container.overrideWith(browserAgentServiceProvider, [service](StateContainer&) { return service; });
    const AiToolList tools = browserAgentFeature()->featureTools(container, [] { return std::optional<QString>(QStringLiteral("u7")); }, "conv-9");
    QStringList names;
    for (const auto& t : tools) {
        names << t->name();
        EXPECT_TRUE(t->isBrowserTool());
    }
    // Compares order as well as content, so the feature has to hand out the tools in the sequence
    // of browserToolNames.
    EXPECT_EQ(names, browserToolNames());
    container.dispose();
}
