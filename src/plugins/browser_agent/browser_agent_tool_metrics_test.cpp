/*
 * Checks the metrics that browser tool calls leave behind, from dispatch through the registry to
 * the text the model finally receives. The fixture's dispatch runs a call as already approved;
 * deliver then formats the result, may swap it for a stored-file message, and tells the tool what
 * was received. That last step makes the record, so a test has to deliver a call before it looks
 * for its metrics. The trail is one instance for the whole process, kept apart between tests by
 * marker records. The first test needs no page, while the second shares a live page served over
 * loopback HTTP.
 */
#include "plugins/browser_agent/browser_agent_feature.h"
#include "plugins/browser_agent/browser_agent_tool.h"

#include "app/coding/browser/cc_browser_agent_page.h"
#include "app/coding/browser/cc_browser_model.h"
#include "feature_flags.h"
#include "query/tool_result_spiller.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tests/support/browser_tool_stand_ins.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_webview_host.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/abort_signal.h"
#include "utils/tool_results/tool_result_text.h"

#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::runTask;

namespace {

// The metrics trail on, in a fresh app-data root where long results are stored in files.
class BrowserToolMetricsTrail : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        resetFeatureFlagsForTests();
        // The reset has to come before this override, because a reset drops it again, as the end
        // of the first test relies on. The override in turn has to come before the markers, since
        // nothing is recorded while this flag is off.
        setFeatureFlagLocalOverride(QStringLiteral("ai_prompt_log"), true);
        // The trail is the process's: fill it with markers, so that what a test adds is what
        // pushed them out.
        BrowserAgentRecord marker;
        marker.operation = QStringLiteral("marker");
        for (int i = 0; i < BrowserAgentMetrics::kCapacity; ++i)
            BrowserAgentMetrics::instance().record(marker);
    }
    void TearDown() override
    {
        resetFeatureFlagsForTests();
        FileToolsSandbox::resetForTests();
    }

    void registerAll(std::shared_ptr<BrowserAgentService> service, const QString& owner = QStringLiteral("u1"))
    {
        // The owner given here has to match the one the service was built with when a test works
        // on a real page, which is why the shared-page test passes its own instead of the default.
        for (const QString& name : browserToolNames())
            registry_.registerTool(makeBrowserAgentTool(name, QStringLiteral("conv-1"), service, owner));
    }

    DispatchResult dispatch(const char* tool, const Json& input, const QString& id, std::shared_ptr<AbortSignal> turn = nullptr)
    {
        DispatchOptions approved;
        // Marks the user's answer as already given, so calls that would otherwise stop to ask,
        // such as running a page script, go straight to execution.
        approved.userApproved = true;
        // The turn's signal is moved in and may be null. A signal that is already aborted is how a
        // test plays a stopped turn.
        return runTask(registry_.dispatch(std::move(turn), toJsonText(input), QString::fromLatin1(tool), id, approved), 60000, 0);
    }

    // What the turn loop gives the model for a dispatched call: the formatted text (stored in a
    // file when too long) or the error text; the tool is then told what the model received.
    QString deliver(const char* tool, const DispatchResult& r, const QString& id, std::optional<QString> modelText = std::nullopt)
    {
        const std::shared_ptr<AiTool> t = registry_.lookup(QString::fromLatin1(tool));
        QString content;
        if (toolResultOk(r.result) == true) {
            const QString text = t->formatToolResult(unwrapResultData(r.result)).value_or(QString());
            // The limit is the tool's own maxResultSizeChars, so the same text may stay inline for
            // one tool and go to a file for another. The call id goes along with the text, which
            // is why each dispatch in these tests uses a fresh one.
            const ToolResultSpillDecision spill = runTask(
                ToolResultSpiller::instance().maybeSpill(text, t->maxResultSizeChars(), QStringLiteral("proj"), id, QString::fromLatin1(tool), QStringLiteral("u1")));
            content = spill.spilled ? *spill.message : t->formatToolResult(unwrapResultData(r.result)).value_or(QString());
        } else {
            content = encodeToolError(r.result, QString::fromLatin1(tool));
        }
        // The tool gets the result exactly as dispatched, together with the final text. When
        // modelText is given it replaces the content, which lets a test pretend the text was cut
        // on its way to the model.
        t->observeModelContent(r.result, modelText.value_or(content));
        return modelText.value_or(content);
    }

    // The records made since the test began, oldest first.
    static QList<Json> recorded()
    {
        QList<Json> out;
        // Markers are skipped by their operation name. After two delivered calls the trail holds
        // two real records among the remaining markers, and this list has size 2. A test that made
        // more than kCapacity records would push out its own first ones.
        for (const BrowserAgentRecord& r : BrowserAgentMetrics::instance().records())
            if (r.operation != QLatin1String("marker"))
                out << r.toJson();
        return out;
    }
    static Json lastRecord()
    {
        const QList<Json> all = recorded();
        // Before anything is recorded this gives a null Json, because last() must not be called on
        // an empty list. Comparisons on its fields then fail as ordinary expectations.
        return all.isEmpty() ? Json() : all.last();
    }

    // Declared before the registry so that it is destroyed after it: the tools go away while the
    // temporary root still exists.
    test::TempAppRoot root_;
    ToolRegistry registry_;
};

} // namespace

TEST_F(BrowserToolMetricsTrail, EveryCallIsRecordedOnceTheModelsTextIsKnown)
{
    auto service = std::make_shared<BrowserAgentService>();
    registerAll(service);

    // Two listings of the same pages give equal result maps: each is recorded, in order.
    const DispatchResult first = dispatch("browser_tabs", Json::object(), "m1");
    // Both calls are dispatched before either is delivered, so two results with the same content
    // are waiting at once. Matching on content alone must not fold them into one record.
    const DispatchResult second = dispatch("browser_tabs", Json::object(), "m2");
    ASSERT_EQ(first.result, second.result);
    EXPECT_TRUE(recorded().isEmpty()) << "nothing is recorded before the model's text is known";
    const QString listing = deliver("browser_tabs", first, "m1");
    deliver("browser_tabs", second, "m2");
    ASSERT_EQ(recorded().size(), 2);
    Json record = lastRecord();
    EXPECT_EQ(record["operation"], "browser_tabs");
    EXPECT_EQ(record["platform"], "windows");
    EXPECT_EQ(record["resultMode"], "standard");
    EXPECT_EQ(record["outcome"], "ok");
    EXPECT_EQ(record["errorCode"], nullptr);
    // The listing was short enough to stay inline, so the received length and the formatted length
    // are the same number. They differ only when the text is replaced, as with the long script
    // answer in the next test.
    EXPECT_EQ(record["resultChars"], listing.size());
    EXPECT_EQ(record["rawResultChars"], listing.size());
    EXPECT_EQ(record["snapshotIncluded"], false);
    // The metrics were taken: telling the tool again records nothing more.
    registry_.lookup("browser_tabs")->observeModelContent(second.result, listing);
    EXPECT_EQ(recorded().size(), 2);

    const struct {
        const char* name;
        const char* tool;
        Json input;
        bool cancelledTurn;
        const char* outcome;
        const char* code;
        const char* mode;
    } failures[] = {
        // A failed call records the mode it asked for, whatever the tool.
        {"unknown page", "browser_click", {{"pageId", "nope"}, {"ref", "e1"}, {"element", "Buy"}, {"resultMode", "compact"}}, false, "failed",
         "ArgumentError", "compact"},
        {"stopped turn", "browser_open_page", {{"url", "https://shop.example/"}}, true, "cancelled", "Interrupted", "standard"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto turn = std::make_shared<AbortSignal>();
        // Aborting before dispatch makes the outcome certain: the call ends as "cancelled" with
        // the code "Interrupted", and no page has to be opened for it.
        if (f.cancelledTurn)
            turn->abort();
        const DispatchResult failed = dispatch(f.tool, f.input, QStringLiteral("f-") + QString::fromLatin1(f.name), turn);
        ASSERT_EQ(failed.result["ok"], false) << failed.result.dump();
        const QString text = deliver(f.tool, failed, QStringLiteral("f-") + QString::fromLatin1(f.name));
        record = lastRecord();
        EXPECT_EQ(record["operation"], f.tool);
        EXPECT_EQ(record["outcome"], f.outcome);
        EXPECT_EQ(record["errorCode"], f.code);
        EXPECT_EQ(record["resultMode"], f.mode);
        // For a failure the model receives the encoded error text, so that is the length recorded.
        EXPECT_EQ(record["resultChars"], text.size());
        EXPECT_EQ(record["snapshotIncluded"], false);
        EXPECT_EQ(record["snapshotProduced"], false);
        EXPECT_TRUE(record["durationMs"].is_number_integer());
    }

    // Two listings and two failures make four: each failed call added exactly one record.
    EXPECT_EQ(recorded().size(), 4);

    // With the prompt log off nothing is kept.
    resetFeatureFlagsForTests();
    deliver("browser_tabs", dispatch("browser_tabs", Json::object(), "q1"), "q1");
    // The call itself still runs and is delivered; only the count stays at four.
    EXPECT_EQ(recorded().size(), 4);
    service->dispose();
}

namespace {

QString readSummaryOf(const DispatchResult& r)
{
    return jsonString(unwrapResultData(r.result), "summary");
}

} // namespace

TEST_F(BrowserToolMetricsTrail, ASharedPagesReadsAreConfirmedOnlyAsTheModelReceivedThem)
{
    constexpr int kTabMs = 60000;
    test::prepareWebEngineForTests();
    LoopbackHttpServer http;
    http.route(QStringLiteral("GET"), QStringLiteral("/form"),
               HttpReply::text(200, "<!doctype html><title>Form</title><body><h1>Fruit</h1><button id=go>Go</button></body>", "text/html"));
    // A fresh id for each run gives the service and the browser profile an owner that no other run
    // shares.
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto service = std::make_shared<BrowserAgentService>(owner);
    registerAll(service, owner);
    const BrowserHostToken host = test::bindStandInHost(*service);
    {
        // The link holds on to the model, so the model is declared first and destroyed last. The
        // enclosing block ends both before the host is unbound.
        CcBrowserModel model({}, {}, QString(), {}, windowsBrowserProfile(owner));
        CcBrowserAgentPageLink link(service, model, QStringLiteral("sk_1"), true, [] { return true; });
        runTask(link.start(http.url(QStringLiteral("/form")).toString()), kTabMs, 0);
        // The title alone could be set while the page is still loading, so both conditions are
        // awaited before the first read.
        ASSERT_TRUE(test::waitUntil([&] { return model.title() == QLatin1String("Form") && !model.isLoading(); }, kTabMs, 0));

        // A read whose snapshot reached the model: a later summary of the same page calls it
        // unchanged instead of repeating it.
        const DispatchResult read = dispatch("browser_snapshot", Json{{"pageId", "sk_1"}}, "r1");
        ASSERT_TRUE(readSummaryOf(read).contains(QLatin1String("Snapshot:\n"))) << read.result.dump();
        // This delivery has to come before the wait below. The unchanged marker stands for a
        // snapshot the model already has, so it is only right once the earlier text was received.
        deliver("browser_snapshot", read, "r1");
        Json record = lastRecord();
        EXPECT_EQ(record["operation"], "browser_snapshot");
        EXPECT_EQ(record["outcome"], "ok");
        EXPECT_EQ(record["snapshotProduced"], true);
        EXPECT_EQ(record["snapshotIncluded"], true);
        const DispatchResult waited = dispatch("browser_wait_for", Json{{"pageId", "sk_1"}, {"text", "Fruit"}}, "w1");
        EXPECT_TRUE(readSummaryOf(waited).contains(QLatin1String("\nSnapshot: <unchanged>\n"))) << readSummaryOf(waited).toStdString();
        deliver("browser_wait_for", waited, "w1");
        EXPECT_EQ(lastRecord()["operation"], "browser_wait_for");
        EXPECT_EQ(lastRecord()["snapshotProduced"], false);
        EXPECT_EQ(lastRecord()["snapshotIncluded"], false);

        // Of a batch read, a page counts as delivered only when its snapshot is in the model's text.
        const std::shared_ptr<BrowserAgentPage> page = service->pageFor(QStringLiteral("sk_1"));
        ASSERT_TRUE(page);
        // The count is taken here because the single read above has already added to it. The cut
        // batch must leave it as it is, and the complete one must raise it by exactly one.
        const size_t delivered = page->deliveredSnapshots.size();
        const DispatchResult cut = dispatch("browser_snapshot", Json{{"pageIds", Json::array({"sk_1"})}}, "b1");
        deliver("browser_snapshot", cut, "b1", QStringLiteral("Page results: 1; failed: 0. (cut short)"));
        EXPECT_EQ(page->deliveredSnapshots.size(), delivered);
        const DispatchResult whole = dispatch("browser_snapshot", Json{{"pageIds", Json::array({"sk_1"})}}, "b2");
        const QString batchText = deliver("browser_snapshot", whole, "b2");
        EXPECT_TRUE(batchText.contains(QLatin1String("--- pageId: \"sk_1\" ---"))) << batchText.toStdString();
        EXPECT_EQ(page->deliveredSnapshots.size(), delivered + 1);

        // A script's long answer is stored in a file: the model's text is the shorter one, the
        // formatted length is kept beside it, and the call's compact mode is recorded.
        const DispatchResult script =
            dispatch("browser_evaluate", Json{{"pageId", "sk_1"}, {"code", "return 'x'.repeat(150000);"}, {"resultMode", "compact"}}, "e1");
        ASSERT_EQ(toolResultOk(script.result), true) << script.result.dump().substr(0, 400);
        const QString formatted = registry_.lookup("browser_evaluate")->formatToolResult(unwrapResultData(script.result)).value_or(QString());
        const QString received = deliver("browser_evaluate", script, "e1");
        ASSERT_TRUE(received.startsWith(QLatin1String("<persisted-output>"))) << received.left(200).toStdString();
        record = lastRecord();
        EXPECT_EQ(record["operation"], "browser_evaluate");
        EXPECT_EQ(record["resultMode"], "compact");
        EXPECT_EQ(record["resultChars"], received.size());
        EXPECT_EQ(record["rawResultChars"], formatted.size());
        // The script returns 150000 characters and the formatted text adds its own lines around
        // them, so the raw length must be greater than that, while the recorded result length is
        // that of the short stored-file message.
        EXPECT_GT(formatted.size(), 150000);

        // A click asked for compact results still records the standard mode: only scripts and
        // waits have a compact form.
        const DispatchResult click = dispatch("browser_click", Json{{"pageId", "sk_1"}, {"selector", "#go"}, {"element", "Go"}, {"resultMode", "compact"}},
                                              "c1");
        ASSERT_EQ(toolResultOk(click.result), true) << click.result.dump().substr(0, 400);
        deliver("browser_click", click, "c1");
        EXPECT_EQ(lastRecord()["operation"], "browser_click");
        // Compare the failed click in the first test, which recorded "compact": a failure keeps
        // the mode that was requested, a success the mode that was really used.
        EXPECT_EQ(lastRecord()["resultMode"], "standard");
        link.dispose();
        model.dispose();
    }
    service->unbindHost(host);
    service->dispose();
}
