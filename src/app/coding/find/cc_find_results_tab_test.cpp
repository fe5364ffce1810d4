/*
 * Runs the find results tab against a live web editor page and the rg program. A search goes
 * through FindController, the tab writes each snapshot of the results into the page, and the tests
 * read the page back with scripts. The end of a search and its showing are separate moments, so a
 * test first waits until renderedRevision equals the revision of the final results. Lines opened
 * with Enter arrive through the shared open notifier, where the fixture's handler collects them.
 */
#include "app/coding/find/cc_find_results_tab.h"

#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/coding/editor/cc_themed_monaco_editor.h"
#include "app/components/test_shown_texts.h"
#include "tests/support/required_peer.h"

#include <QtCore/QStandardPaths>
#include <QtGui/QKeyEvent>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// In milliseconds, so one minute; the same limit goes to the waits for the page, its scripts and
// the searches.
constexpr int kResultsPageMs = 60000;

class FindResultsTabTest : public CodingFixture {
protected:
    std::unique_ptr<CcFindResultsTab> tab;
    // Filled by the handler that SetUp registers, in the order the events arrive.
    QList<OpenInEditorEvent> opened;
    quint64 token = 0;

    static void SetUpTestSuite() { allowWebViewsInTests(); }
    void SetUp() override
    {
        CodingFixture::SetUp();
        // The searches need rg, so it is checked for before the tab and its page are made.
        TALLISK_REQUIRE_PEERS(missingPrograms({QStringLiteral("rg")}));
        restoredTabs();
        container->read(findProvider).setExecutableForTests(QStandardPaths::findExecutable(QStringLiteral("rg")));
        // The handler captures this while the notifier is a shared instance, so the token is kept
        // for TearDown to take the handler out again.
        token = EditorOpenNotifier::instance().registerHandler([this](const OpenInEditorEvent& e) { opened << e; });
        tab = std::make_unique<CcFindResultsTab>(*container);
        tab->resize(600, 400);
        tab->show();
        // controller() can still be null here, hence the test before isReady. A failed assertion
        // in SetUp keeps the test body from running, so the tests use the controller without
        // checking it.
        ASSERT_TRUE(waitUntil([&] { return controller() && controller()->isReady(); }, kResultsPageMs, 0));
    }
    void TearDown() override
    {
        // The tab goes while the handler is still registered and the container it was built on
        // still exists. TearDown also runs after a SetUp that stopped early, when tab is null and
        // the reset does nothing.
        tab.reset();
        EditorOpenNotifier::instance().unregister(token);
    }
    CodeEditorController* controller() { return tab->editor()->controller(); }
    Json eval(const QString& e) { return runTask(controller()->evaluate(e), kResultsPageMs, 0); }
    // Asks the editor's model rather than the screen, so lines scrolled out of view are included.
    QString pageText() { return QString::fromStdString(eval(QStringLiteral("qv.editor.getModel().getValue()")).get<std::string>()); }
    void pressEnter()
    {
        // focus() returns nothing useful; the comma expression makes the script's value a plain
        // true.
        eval(QStringLiteral("(qv.editor.focus(), true)"));
        // Input for a web view is taken by an inner widget, its focus proxy; a key sent to the
        // outer widget would not get to the page.
        QWidget* target = tab->editor()->page()->widget()->focusProxy();
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 36, 0, 0, QStringLiteral("\r"));
        QCoreApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, 36, 0, 0, QStringLiteral("\r"));
        QCoreApplication::sendEvent(target, &up);
    }
};

TEST_F(FindResultsTabTest, ResultsStreamIntoTheTabAndEnterOpensTheLineUnderTheCursor)
{
    // The match is on the second line, so a wrong line number cannot pass by being the first one.
    const QString a = writeFile(QStringLiteral("a.txt"), "zero\nfind me here\nafter\n");
    // One match in each of 30 files, and the one in a.txt, make the 31 matches across 31 files
    // expected below.
    for (int i = 0; i < 30; ++i)
        writeFile(QStringLiteral("more/m%1.txt").arg(i), "find me\n");
    FindController& find = container->read(findProvider);
    QList<int> revisions;
    // Connected before the search starts, so the renders of its early snapshots are recorded too.
    QObject::connect(tab.get(), &CcFindResultsTab::rendered, [&](int r) { revisions << r; });
    find.setQuery(QStringLiteral("find me"));
    const std::optional<TextSearchSummary> summary = runTask(find.search(), kResultsPageMs, 0);
    ASSERT_TRUE(summary);
    // Read after the search has ended, so it is the revision of the final snapshot.
    const int last = find.value().results->revision;
    ASSERT_TRUE(waitUntil([&] { return tab->renderedRevision() == last; }, kResultsPageMs, 0));
    // What the page shows is the formatted snapshot, ending with the summary.
    ASSERT_TRUE(tab->lastFormatted());
    EXPECT_EQ(pageText(), tab->lastFormatted()->text);
    EXPECT_TRUE(pageText().endsWith(QStringLiteral("31 matches across 31 files")));
    EXPECT_TRUE(pageText().contains(QStringLiteral("    2: find me here")));
    // The floor is 31 * 2 = 62, so the page must hold more than two decorations for each matched
    // file on average.
    EXPECT_GT(eval(QStringLiteral("qv.decorations.length")).get<int>(), 31 * 2);
    // Each revision was rendered once, in order.
    for (int i = 1; i < revisions.size(); ++i)
        EXPECT_LT(revisions[i - 1], revisions[i]);

    // Runs parallel to the page's lines: the entry at index i belongs to line i + 1, as the editor
    // counts from 1. An entry without a value is a line that opens nothing.
    const QList<std::optional<ResultTarget>>& targets = tab->lastFormatted()->targets;
    int line = -1;
    for (int i = 0; i < targets.size(); ++i)
        if (targets[i] && targets[i]->path == QDir::cleanPath(a) && targets[i]->line == 2)
            line = i + 1;
    ASSERT_GT(line, 0);
    // The header opens nothing.
    runTask(controller()->setPosition(1, 1), kResultsPageMs, 0);
    // Checked further down: had this press opened something, opened would hold more than the one
    // entry.
    pressEnter();
    // Column 3 lies in the spaces before the line number, so the target must come from the line
    // and not from the text under the cursor.
    runTask(controller()->setPosition(line, 3), kResultsPageMs, 0);
    pressEnter();
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }, kResultsPageMs, 0));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].path, QDir::cleanPath(a));
    EXPECT_EQ(opened[0].line, 2);
    // The match begins its line in a.txt, so the column is 1 although the cursor stood at column 3
    // of the page.
    EXPECT_EQ(opened[0].column, 1);
    // Enter did not type into the read-only results.
    EXPECT_EQ(pageText(), tab->lastFormatted()->text);
}

TEST_F(FindResultsTabTest, APageReloadRendersTheLastResultsAgain)
{
    writeFile(QStringLiteral("r.txt"), "needle\n");
    FindController& find = container->read(findProvider);
    find.setQuery(QStringLiteral("needle"));
    ASSERT_TRUE(runTask(find.search(), kResultsPageMs, 0));
    const int last = find.value().results->revision;
    ASSERT_TRUE(waitUntil([&] { return tab->renderedRevision() == last; }, kResultsPageMs, 0));
    int renders = 0;
    // Connected after the first render and counting only the last revision, so a count above zero
    // means the same results were shown again.
    QObject::connect(tab.get(), &CcFindResultsTab::rendered, [&](int r) { renders += r == last; });
    // The reload throws away the page's text; no new search is run, so the tab has to supply it
    // again.
    tab->editor()->page()->reload();
    ASSERT_TRUE(waitUntil([&] { return renders > 0; }, kResultsPageMs, 0));
    EXPECT_TRUE(pageText().endsWith(QStringLiteral("1 match across 1 file")));
    // The quiet mode came back with the page.
    EXPECT_EQ(eval(QStringLiteral("qv.editor.getOption(monaco.editor.EditorOption.matchBrackets)")), "never");
}

// The results page with the language Chinese, for a search with matches and one without: its
// heading, where line and summary read in Chinese; the files' lines are the user's.
TEST_F(FindResultsTabTest, TheResultsReadInChinese)
{
    // The language stays Chinese while this object lives, so it needs a name; a temporary would
    // end it at once.
    const auto chinese = chineseUntilDone();
    // The files' contents are Chinese too, so English found in the page does not come from them.
    writeFile(QStringLiteral("a.txt"), "第一行\n找我 这里\n");
    writeFile(QStringLiteral("src/b.txt"), "找我\n");
    FindController& find = container->read(findProvider);
    // Gathered over both queries, so one run reports the leftovers of each.
    std::string found;
    for (const char* query : {"找我", "没有这个"}) {
        find.setQuery(QString::fromUtf8(query));
        find.setWhere(QStringLiteral("src, a.txt"));
        ASSERT_TRUE(runTask(find.search(), kResultsPageMs, 0));
        const int last = find.value().results->revision;
        ASSERT_TRUE(waitUntil([&] { return tab->renderedRevision() == last; }, kResultsPageMs, 0)) << query;
        const QStringList lines = pageText().split(u'\n', Qt::SkipEmptyParts);
        for (const QString& text : englishOnChineseScreen(lines, {}))
            found += std::string("\n  ") + query + "  " + text.toStdString();
    }
    EXPECT_TRUE(found.empty()) << "English in the Chinese results:" << found;
}

// Results shown before a change of language read in the new one, and back: the heading, the
// where line and the summary are written into the page, where no walk of the widgets reaches.
TEST_F(FindResultsTabTest, ShownResultsFollowAChangeOfLanguage)
{
    writeFile(QStringLiteral("src/b.txt"), "找我\n");
    FindController& find = container->read(findProvider);
    find.setQuery(QString::fromUtf8("找我"));
    find.setWhere(QStringLiteral("src"));
    ASSERT_TRUE(runTask(find.search(), kResultsPageMs, 0));
    const int last = find.value().results->revision;
    ASSERT_TRUE(waitUntil([&] { return tab->renderedRevision() == last; }, kResultsPageMs, 0));
    const QString english = pageText();
    ASSERT_TRUE(english.endsWith(QStringLiteral("1 match across 1 file"))) << english.toStdString();
    // The editor page is loaded again in the new language; what counts is the render after it.
    int renders = 0;
    // A render of the old page may still come in after the language changes; only those after the
    // reload count.
    bool reloaded = false;
    QObject::connect(tab->editor()->controller(), &CodeEditorController::pageReloaded, [&] { reloaded = true; });
    QObject::connect(tab.get(), &CcFindResultsTab::rendered, [&](int) { renders += reloaded ? 1 : 0; });
    {
        // The end of this block switches the language back, which starts the second reload.
        const auto chinese = chineseUntilDone();
        ASSERT_TRUE(waitUntil([&] { return renders > 0; }, kResultsPageMs, 0));
        const QString shown = pageText();
        EXPECT_EQ(englishOnChineseScreen(shown.split(u'\n', Qt::SkipEmptyParts), {}), QStringList()) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QString::fromUtf8("    1: 找我"))) << "the file's lines stay the user's";
        // Reset inside the block, since the switch back happens as it closes and its reload must
        // be counted from zero.
        renders = 0;
        reloaded = false;
    }
    ASSERT_TRUE(waitUntil([&] { return renders > 0; }, kResultsPageMs, 0));
    EXPECT_EQ(pageText(), english);
}

} // namespace
