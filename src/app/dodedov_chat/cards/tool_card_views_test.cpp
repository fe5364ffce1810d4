/*
 * Builds the foldable, browser and terminal cards as real widgets and compares the text they show,
 * line by line. Hovering and clicking are simulated, and callbacks write into lists so that their
 * arguments and order can be checked. Parsing and formatting functions are tested apart from the
 * widgets, mostly through tables of input and expected text. One test changes the locale of the
 * whole process and has to put it back for those that follow.
 */
#include "app/dodedov_chat/cards/browser_tool_card.h"
#include "app/dodedov_chat/cards/foldable_tool_card.h"
#include "app/dodedov_chat/cards/terminal_card.h"
#include "app/components/app_elided_label.h"
#include "app/state/app_language.h"
#include "services/insights/insights_service.h"
#include "tests/support/async_test.h"
#include "tests/support/chat_view_helpers.h"
#include "utils/i18n/i18n.h"
#include "utils/xml.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

using namespace tallisk;
using test::hover;
using test::shown;
using test::toolCall;

namespace {


// A detail that is left out stays absent, while QString() makes one that is present but empty. The
// browser card test needs both.
ToolCardResult result(std::optional<QString> summary, std::optional<QString> detail = {}, bool error = false)
{
    ToolCardResult r;
    r.summary = std::move(summary);
    r.detail = std::move(detail);
    r.isError = error;
    return r;
}

} // namespace

TEST(FoldableToolCard, RunningDoneAndFolding)
{
    const ToolCardHeader header{"Fetch", QString("docs.example")};
    // While the call runs a result already known is not shown.
    FoldableToolCard running(toolCall("WebFetch", {}, true), header, result("200 OK"), false, {});
    // The result "200 OK" was passed in, yet neither its row nor a chevron appears until the call
    // is over.
    EXPECT_EQ(shown(&running), "Fetch (docs.example)");
    EXPECT_FALSE(running.chevron());

    FoldableToolCard done(toolCall("WebFetch", {}), header, result("200 OK", "<html>body</html>"), false, {});
    EXPECT_EQ(shown(&done), QString::fromUtf8("Fetch (docs.example)\n⎿ 200 OK"));
    // Asserted rather than expected, because the following lines use the pointer.
    ASSERT_TRUE(done.chevron());
    // The pointer is moved away first to start from a known state, so the chevron's appearance can
    // be put down to the hover that follows.
    hover(done.header(), false);
    EXPECT_FALSE(done.chevron()->isVisible());
    hover(done.header(), true);
    EXPECT_TRUE(done.chevron()->isVisible());
    QTest::mouseClick(done.chevron(), Qt::LeftButton);
    EXPECT_TRUE(done.expanded());
    EXPECT_TRUE(shown(&done).endsWith("<html>body</html>"));
    hover(done.header(), false);
    EXPECT_TRUE(done.chevron()->isVisible()) << "an unfolded card keeps its chevron";

    // Without a detail the generic result row shows, and there is nothing to fold.
    FoldableToolCard plain(toolCall("WebFetch", {}), {"Fetch", std::nullopt}, result("Error: refused", {}, true), true, {});
    EXPECT_EQ(shown(&plain), QString::fromUtf8("Fetch\n⎿ Error: refused"));
    EXPECT_FALSE(plain.chevron());
}

TEST(BrowserPageHeader, PageToolsLinkTheirTab)
{
    QStringList opened;
    ChatLinkHandlers links;
    // Page and address are joined into one string, so a single comparison checks both arguments
    // and that the click was reported exactly once.
    links.activateBrowserTab = [&](const QString& page, const QString& url) { opened << page + "|" + url; };
    const ToolCardHeader header{"Open page", QString("Example Domain")};
    BrowserPageHeader linked(header, toolCall("browser_navigate", {{"pageId", "p1"}, {"url", "https://example.com"}}), links);
    ASSERT_TRUE(linked.linked());
    linked.resize(600, 24);
    // The row must be shown and its events processed before the click and the measurements, since
    // its children have no settled geometry until the layout has run.
    linked.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown(&linked), "Open page (Example Domain)");
    QTest::mouseClick(linked.link(), Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{"p1|https://example.com"});

    // The closing parenthesis follows the page's name however wide the row is; a narrow row
    // elides the name instead.
    auto* close = linked.findChildren<QLabel*>().last();
    // Taking the last label relies on the order in which the children were created. The assertion
    // stops the test if that label isn't the parenthesis, as the distances below would then mean
    // nothing.
    ASSERT_EQ(close->text(), ")");
    // A width equal to the size hint means that the name is neither cut nor stretched, and the
    // parenthesis may follow at most 8 pixels behind it.
    EXPECT_EQ(linked.link()->width(), linked.link()->sizeHint().width());
    EXPECT_LE(close->x() - (linked.link()->x() + linked.link()->width()), 8);
    // The row now ends 40 pixels after the start of the link, too little for "Example Domain" and
    // the parenthesis together.
    linked.resize(linked.link()->x() + 40, 24);
    QCoreApplication::processEvents();
    EXPECT_LT(linked.link()->width(), linked.link()->sizeHint().width());
    // The cast relies on link() being an AppElidedLabel. Its shownText() is the text after
    // cutting, which is where the ellipsis can be seen.
    EXPECT_TRUE(static_cast<AppElidedLabel*>(linked.link())->shownText().endsWith(QString::fromUtf8("…")));

    // A click tool, or a page tool without page or address, shows plain text.
    EXPECT_FALSE(BrowserPageHeader(header, toolCall("browser_click", {{"pageId", "p1"}}), links).linked());
    EXPECT_FALSE(BrowserPageHeader(header, toolCall("browser_navigate", {{"url", ""}}), links).linked());
    // An empty pageId is still enough to link a page tool, whereas the empty url above is not.
    EXPECT_TRUE(BrowserPageHeader(header, toolCall("browser_snapshot", {{"pageId", ""}}), links).linked());
}

TEST(BrowserToolCard, TitleScriptAndResult)
{
    // Without a description the title reads "🌐 Run", behind the globe that the described card
    // shows as well. The description of the next card is trimmed before it is used.
    BrowserToolCard running(toolCall("browser_evaluate", {{"code", "document.title"}}, true), std::nullopt);
    EXPECT_EQ(shown(&running), QString::fromUtf8("🌐🌐 Run\ndocument.title"));
    ToolCardResult empty = result("summary", QString());
    BrowserToolCard done(toolCall("browser_evaluate", {{"description", "  Read title "}, {"code", "document.title"}}), empty);
    // The detail wins over the summary even when it is empty.
    EXPECT_EQ(shown(&done), QString::fromUtf8("🌐Read title\ndocument.title"));
    // Here the detail is absent rather than empty, so the summary "2" is shown under the script.
    BrowserToolCard answered(toolCall("browser_evaluate", {{"code", "1+1"}}), result("2"));
    EXPECT_TRUE(shown(&answered).endsWith("1+1\n2"));

    // Each row fixes one rule of the command line. An empty pageId gives way to the url, fullPage
    // is named only when true, the element comes first and the text last, both in quotes, and of a
    // script only its first line is kept, trimmed.
    const struct {
        Json args;
        const char* line;
    } lines[] = {
        {{{"pageId", ""}, {"url", "https://a.test"}}, "https://a.test"},
        {{{"pageId", "p1"}, {"ref", "e5"}, {"fullPage", true}}, "page=p1 ref=e5 fullPage"},
        {{{"pageId", "p1"}, {"fullPage", false}}, "page=p1"},
        {{{"element", "Save"}, {"text", "hi"}, {"key", "Enter"}}, "\"Save\" key=Enter \"hi\""},
        {{{"code", "  first  \nsecond"}}, "first"},
    };
    // The tool name is the same for all rows, so the differences come from the arguments alone.
    for (const auto& l : lines)
        EXPECT_EQ(BrowserToolCard::commandLine(toolCall("browser_click", l.args)), QString::fromUtf8(l.line));
    // The limit is 60 characters: 61 are cut to 60 and an ellipsis, while exactly 60 stay as they
    // are.
    EXPECT_EQ(BrowserToolCard::firstLine(QString(61, 'x')), QString(60, 'x') + QString::fromUtf8("…"));
    EXPECT_EQ(BrowserToolCard::firstLine(QString(60, 'x')), QString(60, 'x'));
}

TEST(BashToolCardView, RunningAndDone)
{
    QStringList log;
    // The callbacks hold the log by reference, so it has to outlive the cards. The same options
    // serve all three cards, which shows that the missing stop button of the finished one is due
    // to its state and not to a missing callback.
    const BashToolCardView::Options actions{.initiallyExpanded = true,
                                            .onShellBackground = [&](const QString& id) { log << "bg " + id; },
                                            .onCancelToolCall = [&](const QString& id) { log << "stop " + id; }};
    BashToolCardView running(toolCall("Bash", {{"command", "make -j2"}, {"description", " Build "}}, true), std::nullopt, actions);
    EXPECT_EQ(shown(&running), QString::fromUtf8("running·Build\nmake -j2"));
    hover(running.card()->shell(), true);
    // The buttons are found by object name. If one were renamed, findChild would give null and the
    // click would have no widget to go to.
    for (const char* button : {"background", "stop"})
        QTest::mouseClick(running.card()->shell()->titleBar()->findChild<QWidget*>(button), Qt::LeftButton);
    // "c1" is the id of the call made by toolCall, so the log shows that both callbacks receive
    // it, in the order of the clicks.
    EXPECT_EQ(log, (QStringList{"bg c1", "stop c1"}));

    // Done: no status and no buttons; output segments never show the summary.
    ToolCardResult out = result("ignored");
    out.segments = QList<ToolResultSegment>{{ToolResultSegment::Kind::output, "built ✓"}};
    BashToolCardView done(toolCall("Bash", {{"command", "make"}}), out, actions);
    EXPECT_EQ(shown(&done), QString::fromUtf8("make\nbuilt ✓"));
    EXPECT_FALSE(done.card()->shell()->titleBar()->findChild<QWidget*>("stop"));
    // Without segments the result row shows under the command.
    BashToolCardView bare(toolCall("Bash", {{"command", "true"}}), result("Done"), actions);
    EXPECT_EQ(shown(&bare), QString::fromUtf8("true\n⎿ Done"));
}

TEST(BashTerminalMessage, TagsBecomeTheCard)
{
    using Out = BashTerminalMessage::Output;
    // The expected values are standard output, error output and the notice about the working
    // directory. The local-command output wins when both kinds are present. The notice is split
    // off only as the last line of the error output; with "later" after it, it stays part of the
    // text.
    const struct {
        const char* text;
        Out out;
    } cases[] = {
        {"<bash-stdout>a</bash-stdout><bash-stderr>b</bash-stderr>", {"a", "b", std::nullopt}},
        {"<local-command-stdout>x</local-command-stdout><bash-stdout>y</bash-stdout>", {"x", "", std::nullopt}},
        {"<bash-stdout><persisted-output>kept</persisted-output></bash-stdout>", {"kept", "", std::nullopt}},
        {"<bash-stderr>oops\nShell cwd was reset to /home/u</bash-stderr>", {"", "oops", QString("Shell cwd was reset to /home/u")}},
        {"<bash-stderr>Shell cwd was reset to /a\nlater</bash-stderr>", {"", "Shell cwd was reset to /a\nlater", std::nullopt}},
        {"<bash-stdout></bash-stdout>", {"", "", std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BashTerminalMessage::parseTerminalOutput(QString::fromUtf8(c.text)), c.out) << c.text;

    // The command comes from the message and the output from the second argument. In the shown
    // text "!" is the icon and "done" the status, followed by the command and what it printed.
    BashTerminalMessage withOutput("<bash-input>ls</bash-input>", QString("<bash-stdout>a.txt</bash-stdout>"), std::nullopt);
    EXPECT_EQ(shown(&withOutput), "!done\nls\na.txt");
    BashTerminalMessage commandOnly("<bash-input>ls</bash-input>", std::nullopt, std::nullopt);
    EXPECT_EQ(shown(&commandOnly), "!done\nls");
    // Output without an input has no title bar.
    BashTerminalMessage output("<local-command-stdout>Model set</local-command-stdout>", std::nullopt, std::nullopt);
    EXPECT_FALSE(output.card()->shell()->titleBarShown());
    EXPECT_EQ(shown(&output), "Model set");
    BashTerminalMessage caveat("<local-command-caveat>hidden</local-command-caveat>", std::nullopt, std::nullopt);
    // A caveat makes no card at all, so there is nothing to show, not even an empty frame.
    EXPECT_FALSE(caveat.card());
    EXPECT_EQ(shown(&caveat), "");

    // Shell text is stored escaped; what the user typed and what the shell printed come back as they were.
    const QString command = QString::fromUtf8("grep -c '<a>' ü.txt && echo \"&amp;\" > out");
    // The text holds a closing tag and a ready-made "&lt;". Escaping keeps the tag from ending the
    // output early, and "&lt;" must come back as typed, which works only if the text is unescaped
    // exactly once.
    const QString printed = QString::fromUtf8("<a> & </bash-stdout> &lt;\n");
    BashTerminalMessage escaped("<bash-input>" + escapeXml(command) + "</bash-input>",
                                "<bash-stdout>" + escapeXml(printed) + "</bash-stdout><bash-stderr>" + escapeXml("x<y") + "</bash-stderr>",
                                std::nullopt);
    // Only the outer whitespace is lost: the newline at the end of the printed text is trimmed,
    // and the inner spaces stay.
    EXPECT_EQ(shown(&escaped), "!done\n" + command + "\n" + printed.trimmed() + "\nx<y");
    // The inner tag is escaped in the stored text, so it can be recognised and removed only after
    // unescaping.
    EXPECT_EQ(BashTerminalMessage::parseTerminalOutput("<bash-stdout>" + escapeXml("<persisted-output>big</persisted-output>") + "</bash-stdout>")
                  .stdoutText,
              "big");
    // Slash-command output is not escaped and is shown as stored.
    EXPECT_EQ(BashTerminalMessage::parseTerminalOutput("<local-command-stdout>a &amp; b</local-command-stdout>").stdoutText, "a &amp; b");

    // The message has to begin with a complete opening tag. A leading space or other text before
    // it is refused, as is the longer name "<bash-inputs>", while a missing closing tag doesn't
    // matter.
    for (const auto& [text, terminal] : std::initializer_list<std::pair<const char*, bool>>{
             {"<bash-input>ls</bash-input>", true}, {"<local-command-caveat>", true}, {" <bash-input>ls</bash-input>", false},
             {"<bash-inputs>", false}, {"hello <bash-stdout>", false}, {"", false}})
        EXPECT_EQ(isTerminalMessage(text), terminal) << text;
}

// The built-in commands answer in English, as the conversation stores them and the model reads
// them; a Chinese screen draws their own outputs from the catalog and the rest as stored.
TEST(BashTerminalMessage, InChineseTheCommandsOwnOutputsComeFromTheCatalog)
{
    QTemporaryDir support;
    // The time is fixed because the report's file name contains its milliseconds, which lets
    // reportPath below be written out in advance.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    // Runs the real insights command with a ready-made report in place of the analysis, so the
    // stored text has the wording that the catalog must match.
    const auto insights = [&](InsightsReport report) {
        return test::runTask(runInsightsCommand([report]() -> Task<InsightsReport> { co_return report; }, support.path(), now, AbortSignal()));
    };
    const QString report = insights({true, 3, QStringLiteral("<html></html>"), QStringLiteral("You mostly refactor parsers.")});
    const QString reportPath = QDir(support.path()).filePath(QStringLiteral("insights-1700000000000.html"));
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // Works as a scope guard: a shared_ptr made with a deleter calls it even for a null pointer,
    // which a unique_ptr would not do. English is restored however the test ends, so later tests
    // don't run in Chinese.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // Only the commands' own phrases change: the path and the sentence about parsers are drawn as
    // stored, and the newlines round "Compacted" don't hinder the match. "No sessions found." is
    // translated as a command's answer in the first row but left in English in the last, where the
    // shell printed it and just the status is translated.
    const struct {
        QString stored;
        QString drawn;
        std::optional<QString> shellOutput = std::nullopt;
    } cases[] = {
        {"<local-command-stdout>" + insights({}) + "</local-command-stdout>", QString::fromUtf8("未找到会话。")},
        {"<local-command-stdout>" + report + "</local-command-stdout>",
         QString::fromUtf8("## 洞察\n**会话数：** 3\nYou mostly refactor parsers.\n**报告：** ") + reportPath},
        {QString::fromUtf8("<local-command-stdout>Files in context:\n/src/größe.txt</local-command-stdout>"),
         QString::fromUtf8("上下文中的文件：\n/src/größe.txt")},
        {"<local-command-stdout>\nCompacted\n</local-command-stdout>", QString::fromUtf8("已压缩")},
        {"<local-command-stderr>Compaction is not available for this conversation.</local-command-stderr>",
         QString::fromUtf8("此对话无法使用压缩。")},
        // What a command printed on its own, and what the shell printed, stay as they are.
        {"<local-command-stdout>Model set</local-command-stdout>", "Model set"},
        {"<bash-input>cat notes</bash-input>", QString::fromUtf8("!完成\ncat notes\nNo sessions found."),
         "<bash-stdout>No sessions found.</bash-stdout>"},
    };
    for (const auto& c : cases) {
        BashTerminalMessage card(c.stored, c.shellOutput, std::nullopt);
        EXPECT_EQ(shown(&card, 1200).toStdString(), c.drawn.toStdString()) << c.stored.toStdString();
    }
}

TEST(TerminalCard, LiveRunFollowsAndCountsInTheFooter)
{
    // The time is left out at zero seconds, and a count of one takes the singular "line". The
    // counts come from their own fields and not from the tail, which is empty here.
    EXPECT_EQ(shellProgressFooterText({.tailText = "", .elapsedSeconds = 0, .tailLineCount = 3, .totalBytes = 120}),
              "3 lines · 120 bytes");
    EXPECT_EQ(shellProgressFooterText({.tailText = "", .elapsedSeconds = 12, .tailLineCount = 1, .totalBytes = 9}),
              "12s · 1 line · 9 bytes");

    TerminalCard card({.showTitleBar = true,
                       .icon = new TerminalBangIcon,
                       .command = "yes | head",
                       .running = true,
                       .initiallyExpanded = true,
                       .followOutput = true,
                       .progress = ShellProgress{}});
    EXPECT_EQ(shown(&card), "!running\nyes | head\n0 lines · 0 bytes");
    // 200 lines of "y" with a newline make 400 bytes, matching the figures passed along with the
    // tail.
    QString tail;
    for (int i = 0; i < 200; ++i)
        tail += "y\n";
    card.setProgress({{ToolResultSegment::Kind::output, tail}}, ShellProgress{tail, 2, 200, 400});
    shown(&card);
    // Runs the event loop briefly so that any scrolling left for later has happened before the bar
    // is read.
    QTest::qWait(20);
    QScrollBar* bar = card.output()->scroller()->verticalScrollBar();
    // The output must really overflow; otherwise the value and the maximum would both be 0 and the
    // next check would pass without any scrolling.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(card.footer()->text(), "2s · 200 lines · 400 bytes");
}
