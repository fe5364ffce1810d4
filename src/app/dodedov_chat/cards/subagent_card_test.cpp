/*
 * Checks the subagent card from hand-made results, with a task registered by hand, and after a
 * whole run through the AI service with queued model replies. The card helper puts a card into a
 * small window and collects the page arguments in opened, so no transcript page is pushed. Pointer
 * moves are sent as made-up events. The last test follows one Agent call from the model's reply
 * through the row renderer and the card to the transcript page.
 */
#include "app/dodedov_chat/cards/subagent_card.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/dodedov_chat/render/chat_row_renderer.h"
#include "app/dodedov_chat/tasks/subagent_transcript_page.h"
#include "app/state/conversation/agent_core_tools.h"
#include "app/state/ai_service_provider.h"
#include "app/state/conversation/local_subagent_runner.h"
#include "app/state/shared_ui_state.h"
#include "app/state/todo_providers.h"
#include "query_engine/ai_service.h"
#include "services/dodedov_chat/normalized_row.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/local_agent/local_agent_state.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/conversation_fixture.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QEnterEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

using namespace tallisk;
using namespace tallisk::test;

namespace {

const QString kConversation = QStringLiteral("3c5e6b1a-2d4f-4a8b-9c0d-1e2f3a4b5c6d");

// The id ties a call to its task: the card looks for the task whose toolUseId equals it. A test
// that registers a task must use the same id for both.
ToolUseBlock agentCall(Json args, QString id = QStringLiteral("call-a"))
{
    ToolUseBlock b;
    b.toolCallId = std::move(id);
    b.toolName = QStringLiteral("Agent");
    b.arguments = std::move(args);
    return b;
}

// sendEvent delivers at once, without a real pointer, so a test can check the glyphs in the next
// line.
void sendHover(QWidget* w, bool in)
{
    if (in) {
        QEnterEvent e(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
        QApplication::sendEvent(w, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
}

class SubagentCardTest : public ConversationFixture {
protected:
    void SetUp() override
    {
        ConversationFixture::SetUp();
        // The card picks its task registry by the current conversation while it is being built, so
        // the id has to be set before any card is made.
        container->read(currentDodedovChatIdProvider)->set(kConversation);
    }
    // A card laid out in a window of that width, as the chat shows it.
    SubagentSummaryCard* card(const ToolUseBlock& call, std::optional<Json> result, int width = 420)
    {
        // Replacing the window deletes the old one together with its card, so a pointer from an
        // earlier call must not be used after the next.
        window = makeWindow(width, 200);
        auto* l = new QVBoxLayout(window.get());
        auto* c = new SubagentSummaryCard(*container, call, std::move(result), [this](const SubagentPageArgs& a) { opened << a; });
        l->addWidget(c);
        l->addStretch(1);
        window->show();
        QCoreApplication::processEvents();
        return c;
    }
    std::unique_ptr<QWidget> window;
    QList<SubagentPageArgs> opened;
};

// Covers the whole way from a result to the status, the label and the spinner, with results that
// are missing, malformed, failed and completed.
TEST_F(SubagentCardTest, StatusAndStatisticsFollowTheResult)
{
    struct Case {
        std::optional<Json> result;
        QString status, label;
        bool spinner;
    };
    // An array is not an object and counts like no result. Errors are tried as a string and as an
    // object. 1499 ms must round down to 1s, 999 and 1000 tokens lie on either side of the "k"
    // form, and absent figures must leave no gap in the label.
    const QList<Case> cases = {
        {std::nullopt, "running", "Running", true},
        {Json{{"ok", true}}, "running", "Running", true},
        {Json::array({1}), "running", "Running", true},
        {Json{{"ok", false}, {"error", "Interrupted by user"}}, "killed", "Stopped", false},
        {Json{{"error", Json{{"code", "Aborted"}}}}, "killed", "Stopped", false},
        {Json{{"ok", false}, {"error", "model went away"}}, "failed", "Failed", false},
        {Json{{"status", "completed"}, {"tool_uses", 1}, {"total_tokens", 999}, {"duration_ms", 1499}}, "completed",
         QString::fromUtf8("Done (1 tool use · 999 tokens · 1s)"), false},
        {Json{{"status", "completed"}, {"tool_uses", 4}, {"total_tokens", 12345}}, "completed",
         QString::fromUtf8("Done (4 tool uses · 12.3k tokens)"), false},
        {Json{{"status", "completed"}, {"total_tokens", 1000}}, "completed", "Done (1.0k tokens)", false},
        {Json{{"status", "completed"}}, "completed", "Done", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        SubagentSummaryCard* v = card(agentCall(Json{{"description", "find callers"}}), c.result);
        EXPECT_EQ(v->status(), c.status);
        EXPECT_EQ(v->statusText(), c.label);
        EXPECT_EQ(v->spinnerShown(), c.spinner);
        // The label must be drawn as well, not just held by the widget.
        EXPECT_TRUE(drawnText(window.get()).contains(c.label)) << drawnText(window.get()).toStdString();
    }
}

TEST_F(SubagentCardTest, TitleDefaultsAndElidesAndTheOpenGlyphShowsOnlyUnderThePointer)
{
    // Empty arguments bring out both defaults, the agent type and the description.
    SubagentSummaryCard* v = card(agentCall(Json::object()), std::nullopt);
    EXPECT_EQ(v->titleText(), "general-purpose: Subagent");
    EXPECT_FALSE(v->openShown());
    sendHover(v, true);
    EXPECT_TRUE(v->openShown());
    sendHover(v, false);
    EXPECT_FALSE(v->openShown());

    // 300 more letters make the title far wider than the 260 pixel window, and the mixed scripts
    // check that the text gets through its UTF-8 conversion.
    const QString long_ = QString::fromUtf8("Überprüfe jeden Aufrufer in 日本語 ") + QString(300, u'x');
    v = card(agentCall(Json{{"subagent_type", "Explore"}, {"description", long_.toStdString()}}), std::nullopt, 260);
    const QString shown = v->titleText();
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8("Explore: Überprüfe"))) << shown.toStdString();
    // U+2026 is the ellipsis put where the title was cut.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    // A long title has to be cut and must not push the card wider than its window.
    EXPECT_LE(v->width(), 260);
    // Nothing to open: no agent id and no task of that call.
    v->openTranscript();
    // Opening runs as a coroutine, so pending events get their turn before the test concludes that
    // nothing was opened.
    QCoreApplication::processEvents();
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(SubagentCardTest, ABackgroundedRunOpensThePanelAndStopsOnlyWhileItsTaskRuns)
{
    auto registry = container->read(tasksProvider(kConversation));
    // The id "call-b" is the same as that of the call below, which is how the card finds this
    // task.
    auto task = std::make_shared<LocalAgentTaskState>("scan", "a12345678", QString(), QStringLiteral("call-b"));
    // Without this flag the card would pass the task over and offer no stop glyph.
    task->isAsync = true;
    task->status = TaskStatus::running;
    task->sessionId = kConversation;
    task->startTime = QDateTime::currentDateTimeUtc();
    registry->registerTask(task);
    SubagentSummaryCard* v = card(agentCall(Json{{"description", "scan"}}, "call-b"), Json{{"status", "async_launched"}, {"agentId", "a12345678"}});
    ASSERT_TRUE(v->backgrounded());
    EXPECT_TRUE(drawnText(window.get()).contains(QString::fromUtf8("Backgrounded agent · view")));
    // The task can be stopped already, but the pointer is not over the card yet; both are needed.
    EXPECT_FALSE(v->stopShown());
    sendHover(v, true);
    EXPECT_TRUE(v->stopShown());
    // The run ends: the stop glyph goes although the pointer stays.
    registry->updateTaskState<LocalAgentTaskState>("a12345678", [](LocalAgentTaskState& t) {
        t.status = TaskStatus::completed;
        // This is what takes the stop glyph away: the card looks at the abort and not at the
        // status. No hover event is sent here, so the refresh has to come from the registry's
        // change signal.
        t.abort.abort();
    });
    EXPECT_FALSE(v->stopShown());
    v->stopTask(); // nothing to stop, nothing thrown
    v->openBackgroundView();
    EXPECT_EQ(container->read(taskPanelViewProvider).value(), TaskPanelView::background);
}

// A real Agent call: its row draws this card, and the card opens the run's own transcript.
TEST_F(SubagentCardTest, ARealRunDrawsItsCardAndOpensItsTranscript)
{
    // The sources object stores this function, so a shared pointer captured in it would keep the
    // object alive through itself.
    std::weak_ptr<const ConversationSources> weak = sources;
    sources->coreTool = [weak](const QString& name, const CoreToolContext& ctx) { return buildAgentCoreTool(name, ctx, weak.lock()); };
    sources->subagents = std::make_shared<LocalSubagentRunner>(*container);
    giveEndpoint(kConversation, server);
    // The service comes from an asynchronous provider, so the test waits for its first value.
    std::shared_ptr<AiService> service = runTask(firstAsyncData(*container, aiServiceProvider(kConversation)), 20000);
    ASSERT_TRUE(service);
    // The three replies are used in order: the main model calls Agent, the subagent gives its
    // answer, and the main model closes the turn.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("call-a", "Agent", {R"({"description": "find callers", "prompt": "Find every caller"})"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Found 3 ", "call sites."})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"The subagent found them."})}));
    QList<MessagePtr> history{std::make_shared<UserMessage>(QStringLiteral("find the callers"))};
    // The turn adds its messages to history, including the Agent call that the rows below are made
    // from.
    runTask(service->sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 40000);

    ChatRowContext context;
    // Stands in for the chat's own card factory, so that the renderer builds cards whose page
    // arguments end up in opened.
    context.makeSubagentCard = [this](const ToolUseBlock& call, const std::optional<Json>& data) -> QWidget* {
        return new SubagentSummaryCard(*container, call, data, [this](const SubagentPageArgs& a) { opened << a; });
    };
    SubagentSummaryCard* shown = nullptr;
    // Only tool call rows are rendered, and this run has one, the Agent call.
    for (const NormalizedRow& row : normalizeMessages(false, history, ChatDisplayMode::verbose))
        if (row.block && std::holds_alternative<ToolUseBlock>(*row.block))
            shown = qobject_cast<SubagentSummaryCard*>(ChatRowRenderer::renderRow(row, context));
    ASSERT_TRUE(shown);
    // The rendered card has no parent here, so the holder deletes it at the end of the test.
    std::unique_ptr<QWidget> holder(shown);
    EXPECT_EQ(shown->status(), "completed");
    // Only the beginning is compared, as token count and duration follow from the run.
    EXPECT_TRUE(shown->statusText().startsWith("Done (0 tool uses")) << shown->statusText().toStdString();

    shown->openTranscript();
    // The card asks the session store for the project id before it calls back, so the arguments
    // arrive later.
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    const SubagentPageArgs args = opened[0];
    const QList<std::shared_ptr<TaskStateBase>> agents = container->read(tasksProvider(kConversation))->snapshot().values();
    // Exactly one task may exist, since its id is taken as the agent id in the expected path. The
    // path also shows the fallback project id in use.
    ASSERT_EQ(agents.size(), 1);
    EXPECT_EQ(args.sidechainPath, SessionPaths::sidechainFile("u1", "default-sandbox", kConversation, agents[0]->id));
    EXPECT_EQ(args.agentType, "general-purpose");
    EXPECT_EQ(args.description, "find callers");
    EXPECT_EQ(args.status, "completed");
    // The path must name a file that the run really wrote, not just be well formed.
    ASSERT_TRUE(QFileInfo::exists(args.sidechainPath));

    // A finished run: one read, no polling, its answer drawn under the title.
    auto page = std::make_unique<SubagentTranscriptPage>(container.get(), args);
    page->resize(640, 480);
    page->show();
    ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(page->polling());
    EXPECT_EQ(page->badgeText(), "done");
    const QString text = drawnText(page.get());
    EXPECT_TRUE(text.contains("general-purpose")) << text.toStdString();
    // The answer came in two pieces, "Found 3 " and "call sites.", and has to be drawn as one
    // text.
    EXPECT_TRUE(text.contains("Found 3 call sites.")) << text.toStdString();
    EXPECT_TRUE(text.contains("Find every caller")) << text.toStdString();
}

} // namespace
