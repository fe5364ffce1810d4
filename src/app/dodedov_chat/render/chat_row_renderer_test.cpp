/*
 * Builds conversation rows by hand, sends them through ChatRowRenderer::build and checks the
 * widgets and the text that come back. blockRow and messageRow make the input, and render turns it
 * into a Rendered that owns the view, in which the tests look up cards with findChild and click
 * them. Callbacks placed in a ChatRowContext write to local variables of the test, which is how a
 * click is observed. A changed flag shows only in a newly built view, so the tests render again
 * after flipping one. The last test puts hostile texts through a long list of tools in both
 * display modes.
 */
#include "app/dodedov_chat/render/chat_row_renderer.h"

#include "app/dodedov_chat/cards/bash_tool_card.h"
#include "app/dodedov_chat/chat_area_binding.h"
#include "app/dodedov_chat/cards/foldable_tool_card.h"
#include "app/dodedov_chat/cards/mcp_tool_card_view.h"
#include "app/dodedov_chat/render/ref_chips.h"
#include "app/dodedov_chat/cards/terminal_card.h"
#include "tests/support/chat_view_helpers.h"
#include "app/dodedov_chat/cards/thinking_block_row.h"
#include "app/dodedov_chat/turn_actions.h"
#include "query_engine/personas.h"
#include "tests/support/async_test.h"
#include "tests/support/chat_history_builders.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The answer is not stored on the row itself: it becomes the message of a second row, which
// row.result points to. A null answer leaves row.result unset, which is how a call that has no
// result yet is set up.
NormalizedRow blockRow(const QString& key, ContentBlock block, MessagePtr result = {})
{
    NormalizedRow row;
    row.key = key;
    row.block = std::move(block);
    if (result) {
        auto r = std::make_shared<NormalizedRow>();
        r->message = std::move(result);
        row.result = r;
    }
    return row;
}

// The message must not be null, since its uuid becomes the row's key. The key is read before m is
// moved into the row; the other way round it would be read through an emptied pointer.
NormalizedRow messageRow(MessagePtr m)
{
    NormalizedRow row;
    row.key = m->uuid;
    row.message = std::move(m);
    return row;
}

// The view is owned here, so a pointer found with findChild is valid only as long as the Rendered
// it came from. Tests that click a card later therefore keep the Rendered in a named variable.
struct Rendered {
    std::unique_ptr<QWidget> view;
    QString text;
    bool inset = false;
};

Rendered render(const NormalizedRow& row, const ChatRowContext& context = {})
{
    Rendered r;
    // build hands back a raw pointer without a parent, and the unique_ptr takes it over. The inset
    // flag tells whether the outermost widget is a ChatRowInset, not whether one sits somewhere
    // inside.
    r.view.reset(ChatRowRenderer::build(row, context));
    r.inset = qobject_cast<ChatRowInset*>(r.view.get()) != nullptr;
    r.text = shown(r.view.get(), 600);
    return r;
}

} // namespace

TEST(ChatRowRenderer, RowsBecomeTheirViews)
{
    // The avatar check at the end of this test expects the persona "dev" to be known, so the
    // registry is filled before anything is rendered.
    PersonaRegistry::registerBuiltIns();
    NormalizedRow waiting;
    waiting.isWaiting = true;
    NormalizedRow avatar;
    avatar.isTurnAvatar = true;
    // A user message whose text is shell output is not a user bubble: the table expects the bare
    // "hi" without its tags, and an inset like the assistant's rows have.
    auto bashOut = user(3, "<bash-stdout>hi</bash-stdout>");
    auto system = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    // The name serves only to label a failure. Inset is false just for the two rows the user
    // typed, and the blank one shows that this does not depend on having text. Rows with nothing
    // to draw, such as an unknown block or a system message without a builder, still give an inset
    // with empty text.
    const struct {
        const char* name;
        NormalizedRow row;
        const char* text;
        bool inset;
    } cases[] = {
        {"waiting", waiting, "Waiting...", true},
        {"avatar", avatar, "", true},
        {"text", blockRow("t", TextBlock{"All **done** ✓"}), "All done ✓", true},
        {"user", messageRow(user(1, "fix the build")), "fix the build", false},
        {"blank user", messageRow(user(2, "   ")), "", false},
        {"shell output", messageRow(bashOut), "hi", true},
        {"system without a builder", messageRow(system), "", true},
        {"unknown block", blockRow("u", UnknownBlock{Json::object()}), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rendered r = render(c.row);
        // Runs of white space are collapsed before the comparison, so the table need not know how
        // a view breaks its lines. The expected text is decoded as UTF-8 because of the check mark
        // in it.
        EXPECT_EQ(r.text.simplified(), QString::fromUtf8(c.text));
        EXPECT_EQ(r.inset, c.inset);
    }
    const Rendered a = render(avatar, {.activePersonaId = QString("dev")});
    auto* shownAvatar = a.view->findChild<AssistantAvatar*>();
    ASSERT_TRUE(shownAvatar);
    EXPECT_EQ(shownAvatar->personaId(), "dev");
    EXPECT_TRUE(shownAvatar->known());
    // The inset keeps the right 64 free.
    EXPECT_EQ(a.view->layout()->contentsMargins().right(), 64);
}

TEST(ChatRowRenderer, ToolCallsPickTheirCard)
{
    // The builder is handed out by address from the lambda below, so it has to outlive the context
    // and the render calls that use it.
    const BashToolCard bashCards;
    ChatRowContext context;
    // Null means that there is no builder for the tool. Only "Bash" gets one here, and the renders
    // further down that use a default context have no lookup function at all.
    context.tools.cardBuilder = [&](const QString& name) -> const ToolCardBuilder* { return name == "Bash" ? &bashCards : nullptr; };

    auto bashAnswer = toolResult(2, "c1", "{\"stdout\":\"a.txt\\nb.txt\\n\",\"stderr\":\"\"}", "Bash");
    const Rendered bash = render(blockRow("b", toolUse("c1", "Bash", {{"command", "ls"}, {"description", "List"}}), bashAnswer), context);
    EXPECT_TRUE(bash.view->findChild<BashToolCardView*>());
    // A tool the registry does not know still has its name as the header.
    const Rendered fetch = render(blockRow("f", toolUse("c2", "WebFetch"), toolResult(3, "c2", "fetched 3 KB")));
    auto* foldable = fetch.view->findChild<FoldableToolCard*>();
    ASSERT_TRUE(foldable);
    // Only the end is compared, because the card's header comes before the result line.
    EXPECT_TRUE(fetch.text.endsWith(QString::fromUtf8("⎿ fetched 3 KB"))) << fetch.text.toStdString();

    // A failed script run is the foldable card, not the browser card; it starts folded unless verbose.
    auto failed = toolResult(4, "c3", "page gone");
    failed->isError = true;
    const NormalizedRow evaluate = blockRow("e", toolUse("c3", "browser_evaluate", {{"code", "1"}}), failed);
    // Each temporary Rendered lives to the end of its full expression, so the card is still there
    // when expanded() is asked. Keeping the pointer past the line would leave it dangling.
    EXPECT_TRUE(render(evaluate).view->findChild<FoldableToolCard*>());
    EXPECT_FALSE(render(evaluate).view->findChild<FoldableToolCard*>()->expanded());
    EXPECT_TRUE(render(evaluate, {.displayMode = ChatDisplayMode::verbose}).view->findChild<FoldableToolCard*>()->expanded());

    // An MCP call is the MCP card: the server's progress while it runs, its cancel reaching the
    // call, and the result under the folded header once it ended.
    McpProgressReporter reporter;
    int cancels = 0;
    reporter.start("c5");
    reporter.registerCancel("c5", [&] { ++cancels; });
    ToolUseBlock query = toolUse("c5", "mcp__db__query");
    // A running call is a block with isRunning set and no result row; both hold for this one.
    query.isRunning = true;
    const Rendered live = render(blockRow("m", query), {.mcpProgress = &reporter});
    auto* card = live.view->findChild<McpToolCardView*>();
    ASSERT_TRUE(card);
    // 3 of 4 is 75%, the label awaited below, while the text goes to the card's message.
    reporter.report("c5", QStringLiteral("3/4 tables"), 3, 4);
    // Progress is drawn a frame at a time.
    ASSERT_TRUE(test::waitUntil([&] { return card->progressLabelText() == QStringLiteral("75%"); })) << card->progressLabelText().toStdString();
    EXPECT_EQ(card->messageText(), "3/4 tables");
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    // The finished call is rendered without a reporter, since the result on the row is enough. Its
    // ticker must be stopped, as no more time passes for a call that has ended.
    const Rendered ended = render(blockRow("m", toolUse("c6", "mcp__db__query"), toolResult(5, "c6", "three rows")));
    auto* folded = ended.view->findChild<McpToolCardView*>();
    ASSERT_TRUE(folded);
    EXPECT_FALSE(folded->tickerRunning());
    folded->toggleExpanded();
    // The result may stand in the summary or in the body of the unfolded card, so the two are
    // joined before the search.
    EXPECT_TRUE(QString(folded->summaryText() + folded->bodyText()).contains("three rows")) << ended.text.toStdString();

    // Thinking is live until a later block of its turn shows up.
    ChatRowContext frozen;
    // Without this callback a thinking row counts as live and is unfolded; with it answering true
    // the same row starts folded.
    frozen.isFrozen = [](const NormalizedRow&) { return true; };
    const NormalizedRow thinking = blockRow("th", ThinkingBlock{"pondering"});
    EXPECT_TRUE(render(thinking).view->findChild<ThinkingBlockRow*>()->expanded());
    EXPECT_FALSE(render(thinking, frozen).view->findChild<ThinkingBlockRow*>()->expanded());
}

TEST(ChatRowRenderer, TurnEndsGetTheirBarAndPills)
{
    NormalizedRow end = blockRow("t", TextBlock{"Done."});
    end.isTurnEnd = true;
    end.turnText = QString("Done.");
    // 4200 ms are shown as "4.2s". 5 of 200 tokens are 2.5%, shown rounded as 3%, and a single
    // nudge is written in the singular.
    end.turnDurationMs = 4200;
    end.budgetTokens = 5;
    end.budgetLimit = 200;
    end.budgetNudges = 1;
    const Rendered r = render(end);
    auto* bar = r.view->findChild<TurnEndActions*>();
    ASSERT_TRUE(bar);
    QStringList pills;
    for (auto* pill : bar->findChildren<TurnStatusPill*>())
        pills << pill->label();
    EXPECT_EQ(pills, (QStringList{"4.2s", QString::fromUtf8("5 / 200 (3%) · 1 nudge")}));

    // Tokens without a limit give no budget pill; an empty turn text still gets the bar.
    end.budgetLimit.reset();
    end.turnDurationMs.reset();
    end.turnText = QString();
    const Rendered bare = render(end);
    ASSERT_TRUE(bare.view->findChild<TurnEndActions*>());
    EXPECT_TRUE(bare.view->findChildren<TurnStatusPill*>().isEmpty());
}

TEST(ChatRowRenderer, GroupsFoldAndUnfold)
{
    NormalizedRow group;
    group.key = "g1";
    group.isGroup = true;
    group.groupDurationMs = 3000;
    // The second thought is empty on purpose: the group has two members, yet unfolding it must
    // give one ThinkingBlockRow.
    group.groupRows = {blockRow("g1:0", ThinkingBlock{"plan the change"}), blockRow("g1:1", ThinkingBlock{""})};
    QStringList toggled;
    bool expanded = false;
    ChatRowContext context;
    // The lambda reads expanded by reference, so one context serves both renders: folded first,
    // then unfolded once the flag is flipped.
    context.isGroupExpanded = [&](const NormalizedRow&) { return expanded; };
    context.onToggleGroup = [&](const NormalizedRow& r) { toggled << r.key; };
    const Rendered folded = render(group, context);
    EXPECT_EQ(folded.text, group.groupSummary());
    QTest::mouseClick(folded.view->findChild<IterationGroupRow*>(), Qt::LeftButton, {}, QPoint(5, 5));
    // The click only reports the group's key through onToggleGroup. Nothing unfolds by itself, so
    // the test sets the flag and renders again.
    EXPECT_EQ(toggled, QStringList{"g1"});
    expanded = true;
    const Rendered open = render(group, context);
    EXPECT_TRUE(open.text.startsWith(group.groupSummary()));
    EXPECT_TRUE(open.text.contains("plan the change"));
    // An empty thought adds nothing.
    EXPECT_EQ(open.view->findChildren<ThinkingBlockRow*>().size(), 1);
    // In verbose mode groups are not drawn as groups.
    EXPECT_FALSE(render(group, {.displayMode = ChatDisplayMode::verbose}).view->findChild<IterationGroupRow*>());
}

TEST(ChatRowRenderer, AgentResultData)
{
    // Wraps the text as the message of a result row and gives back the found object as compact
    // JSON, or "(none)" when there is none, so that the cases below compare as strings.
    const auto data = [](const char* text) {
        NormalizedRow r;
        r.message = user(1, QString::fromUtf8(text));
        const auto d = ChatRowRenderer::agentResultData(&r);
        return d ? QString::fromStdString(d->dump()) : QStringLiteral("(none)");
    };
    // With a "data" object only that part comes back and "ok" is dropped. Without one the whole
    // object does. An array, plain words and an empty text are not objects and give nothing, as
    // does a null row.
    EXPECT_EQ(data("{\"ok\":true,\"data\":{\"agentId\":\"a1\"}}"), "{\"agentId\":\"a1\"}");
    EXPECT_EQ(data("{\"agentId\":\"a1\"}"), "{\"agentId\":\"a1\"}");
    EXPECT_EQ(data("[1,2]"), "(none)");
    EXPECT_EQ(data("finished"), "(none)");
    EXPECT_EQ(data(""), "(none)");
    EXPECT_EQ(ChatRowRenderer::agentResultData(nullptr), std::nullopt);
}

TEST(FileDeliveryCard, TextThenChips)
{
    auto delivery = user(1, "Here is the report");
    delivery->isToolDelivery = true;
    delivery->fileRefs = QList<ChatFileRef>{{"/tmp/report.md", 3, 9}};
    QStringList opened;
    ChatRowContext context;
    // The handler is called with three arguments and only the path is recorded. The chip's text is
    // checked for the file name, while the click must deliver the full path.
    context.links.openFileInEditor = [&](const QString& path, auto, auto) { opened << path; };
    const Rendered r = render(messageRow(delivery), context);
    EXPECT_TRUE(r.inset);
    EXPECT_TRUE(r.text.startsWith("Here is the report"));
    EXPECT_TRUE(r.text.contains("report.md")) << r.text.toStdString();
    auto* chip = r.view->findChild<FileRefChip*>();
    ASSERT_TRUE(chip);
    QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(opened, QStringList{"/tmp/report.md"});
}

// Every card the chat shows for a tool the model calls, given arguments and an answer made of
// hostile texts (names, paths, commands, tags): none reads them as markup, and nothing they name
// is loaded. Tools with cards of their own and one the chat knows nothing of are all here.
TEST(ChatRowRenderer, ToolCardsShowTheModelsArgumentsAndAnswersAsText)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    const QStringList texts = hostile.texts();
    const QStringList tools = {"Bash", "Read", "Write", "Edit", "MultiEdit", "Glob", "Grep", "WebFetch", "WebSearch", "LSP",
                               "PowerShell", "TaskOutput", "TaskStop", "EnterPlanMode", "ExitPlanMode", "AskUserQuestion",
                               "CronCreate", "CronDelete", "CronList", "session_search_tool", "Agent", "install_plugin",
                               "TodoWrite", "Skill", "NotebookEdit", "g_inventory_query", "g_inventory_delete",
                               "g_schedule_list", "cooking_query_recipes", "cooking_get_recipe", "mcp__server__tool",
                               "browser_navigate", "browser_evaluate", "an_unknown_tool"};
    // The same hostile text goes under every one of these keys, so whichever argument a card
    // chooses to show, it meets that text.
    const char* keys[] = {"file_path", "path", "pattern", "command", "description", "url", "query", "name", "prompt",
                          "subagent_type", "content", "old_string", "new_string", "title", "message", "plan", "glob",
                          "code", "skill", "plugin", "id", "text"};
    ChatRowContext context;
    context.tools = chatToolSources(nullptr);
    test::EventLoopChecker loop;
    int n = 0;
    for (const QString& text : texts) {
        Json args = Json::object();
        for (const char* key : keys)
            args[key] = text.toStdString();
        args["questions"] = Json::array({Json{{"question", text.toStdString()}, {"header", text.toStdString()},
                                              {"options", Json::array({Json{{"label", text.toStdString()}, {"description", text.toStdString()}}})}}});
        args["todos"] = Json::array({Json{{"content", text.toStdString()}, {"activeForm", text.toStdString()}, {"status", "pending"}}});
        for (const QString& tool : tools) {
            SCOPED_TRACE(QString(tool + u' ' + text).toStdString());
            // The counter gives each pair of tool and text an id of its own. The four renders of
            // the pair, succeeded or failed and normal or verbose, share it.
            const QString id = QStringLiteral("c%1").arg(++n);
            for (bool failed : {false, true}) {
                auto answer = toolResult(n, id, text, tool);
                answer->isError = failed;
                for (ChatDisplayMode mode : {ChatDisplayMode::normal, ChatDisplayMode::verbose}) {
                    // The context is copied so that the mode of one pass does not carry over to
                    // the next. The name hides the shown() helper inside this loop only; render
                    // still calls the helper.
                    ChatRowContext shown = context;
                    shown.displayMode = mode;
                    const Rendered r = render(blockRow(id, toolUse(id, tool, args), answer), shown);
                    EXPECT_EQ(test::placesReadingMarkup(r.view.get(), {text}), QStringList());
                }
            }
        }
        // The model's own words, the user's and an error the turn ends with.
        for (const MessagePtr& m : QList<MessagePtr>{assistant(++n, {TextBlock{text}}), user(++n, text), syntheticError(++n, text)}) {
            const Rendered r = render(messageRow(m));
            EXPECT_EQ(test::placesReadingMarkup(r.view.get(), {text}), QStringList()) << text.toStdString();
        }
    }
    // The checker was created before the first render, so its verdict takes in the whole loop. The
    // fifo is looked at last, once no more cards are built.
    loop.verify("tool cards of hostile texts");
    EXPECT_FALSE(hostile.fifoTouched());
}

