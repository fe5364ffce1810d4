/*
 * Exercises the navigation history through the same notifiers the recorder listens to: tabs are
 * opened and switched, reveals set and caret samples reported, and the resulting entries are
 * compared as short strings. The fixture's clock is moved by hand, so the echo and parking windows
 * are tested at their exact limits. Each test starts with a recorder whose queued first pass has
 * already run and with a handler that turns open requests into tabs.
 */
#include "app/coding/navigation/cc_editor_navigation_provider.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/context_keys.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using namespace std::chrono_literals;
using test::fileTab;
using test::namesOf;

class NavigationTest : public test::CodingFixture {
protected:
    std::unique_ptr<CcEditorNavigationRecorder> recorder;

    // The recorder queues its first look at the tabs, so the events are processed before a test
    // begins; otherwise that pass would run in the middle of one. The handler lets a step to a
    // closed file really open a tab.
    void SetUp() override
    {
        CodingFixture::SetUp();
        restoredTabs();
        recorder = std::make_unique<CcEditorNavigationRecorder>(*container);
        QCoreApplication::processEvents(); // its first frame
        EditorOpenNotifier::instance().registerHandler([this](const OpenInEditorEvent& e) { applyOpenInEditorEvent(*container, e); });
    }
    // The handler captures this test object and the recorder refers to the container, so both go
    // while those still exist.
    void TearDown() override
    {
        EditorOpenNotifier::instance().unregister();
        recorder.reset();
    }

    EditorNavigationNotifier& nav() { return container->read(editorNavigationProvider); }
    EditorNavigationStack& all() { return nav().stacks().stack(GoFilter::none); }
    // The unfiltered entries in order, as "b.ts:40:3" with a selection and "b.ts" without one.
    QStringList history()
    {
        QStringList out;
        for (const EditorNavigationEntry& e : all().entries())
            out << QFileInfo(e.filePath).fileName() + (e.selection ? QStringLiteral(":%1:%2").arg(e.selection->startLineNumber).arg(e.selection->startColumn) : QString());
        return out;
    }
    // Empty means the key is not set at all, which the tests tell apart from a key set to false.
    std::optional<Json> key(const char* name)
    {
        const AppScopedKeyMap& keys = container->read(appScopedContextKeysProvider).value();
        auto it = keys.find(QString::fromLatin1(name));
        return it == keys.end() ? std::nullopt : std::optional<Json>(it->second);
    }
    // Files of the project opened one after the other, pinned.
    void open(const QStringList& names)
    {
        for (const QString& n : names)
            tabs().openTab(fileTab(writeFile(n)), true);
    }
};

// From c at index 2 the steps go to b, to a, are refused at the start, then go forward to b at
// index 1. The list stays at three entries although each step activated a tab.
TEST_F(NavigationTest, BackAndForwardStepWithoutEchoEntries)
{
    open({"a.ts", "b.ts", "c.ts"});
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts", "c.ts"}));
    EXPECT_EQ(key("canNavigateBack"), Json(true));
    EXPECT_EQ(key("canNavigateForward"), Json(false));

    ASSERT_EQ(nav().goBack()->filePath, writeFile("b.ts"));
    EXPECT_EQ(tabs().value().activeTab()->fileName, QStringLiteral("b.ts"));
    ASSERT_TRUE(nav().goBack());
    EXPECT_EQ(tabs().value().activeTab()->fileName, QStringLiteral("a.ts"));
    EXPECT_FALSE(nav().goBack()) << "at the start";
    ASSERT_TRUE(nav().goForward());
    EXPECT_EQ(tabs().value().activeTab()->fileName, QStringLiteral("b.ts"));
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts", "c.ts"}));
    EXPECT_EQ(all().index(), 1);
    EXPECT_EQ(key("canNavigateForward"), Json(true));
}

TEST_F(NavigationTest, SteppingToAPositionRevealsItAndItsEchoesAreNotRecorded)
{
    open({"a.ts", "b.ts"});
    const QString a = writeFile("a.ts");
    // The user's caret far down in b, then a jump to a's line 30.
    container->read(editorCursorProvider).report(writeFile("b.ts"), NavigationReason::user, EditorNavSelection::caret(40, 3));
    // The jump is recorded before its tab is activated, and the plain activation that follows adds
    // no second entry for a.ts.
    nav().recordPath(a, NavigationReason::jump, EditorNavSelection::caret(30, 2));
    tabs().switchToTab(0);
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts:40:3", "a.ts:30:2"}));

    ASSERT_TRUE(nav().goBack());
    const std::optional<PendingReveal>& reveal = container->read(pendingRevealProvider).value();
    ASSERT_TRUE(reveal);
    EXPECT_EQ(reveal->line, 40);
    EXPECT_EQ(reveal->column, 3);
    // The editor reports its reveal as a navigation caret, then the user's first caret on the line.
    container->read(editorCursorProvider).report(writeFile("b.ts"), NavigationReason::navigation, EditorNavSelection::caret(40, 3));
    container->read(editorCursorProvider).report(writeFile("b.ts"), NavigationReason::user, EditorNavSelection::caret(40, 3));
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts:40:3", "a.ts:30:2"}));
    EXPECT_EQ(all().index(), 1);
    EXPECT_FALSE(nav().isEchoOfNavigation(writeFile("b.ts"))) << "the caret on the marked line ended the echo";
}

// With a.ts closed, the step finds no tab and sends a request, which puts a.ts behind b.ts in the
// row. That route uses the 5000 ms window, so 5001 ms is the first whole millisecond outside it.
TEST_F(NavigationTest, ClosedTabsAreOpenedAgainThroughARequest)
{
    open({"a.ts", "b.ts"});
    tabs().closeTab(0);
    ASSERT_TRUE(nav().goBack());
    EXPECT_EQ(namesOf(tabs().value()), QStringList({"b.ts", "a.ts"}));
    EXPECT_EQ(tabs().value().activeTab()->fileName, QStringLiteral("a.ts"));
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts"}));
    EXPECT_TRUE(nav().isEchoOfNavigation(writeFile("a.ts"))) << "the long window";
    clock.advanceMs(5001);
    EXPECT_FALSE(nav().isEchoOfNavigation(writeFile("a.ts")));
}

// The step back to b starts a 2000 ms window. One millisecond after it a.ts is activated and
// recorded from b's position, which cuts off c.ts as the forward entry.
TEST_F(NavigationTest, AnEchoWindowEnds)
{
    open({"a.ts", "b.ts", "c.ts"});
    ASSERT_TRUE(nav().goBack());
    clock.advanceMs(2001);
    // An ordinary activation once the window has passed; the test that saw it forgot the mark.
    tabs().switchToTab(0);
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts", "a.ts"}));
    EXPECT_FALSE(nav().isEchoOfNavigation(writeFile("b.ts")));
}

TEST_F(NavigationTest, AParkedRevealNamesTheNextActivation)
{
    open({"a.ts", "b.ts"});
    const QString a = writeFile("a.ts");
    const QString b = writeFile("b.ts");
    // The reveal has no column, so the entry gets column 1 and reads "a.ts:7:1" once the tab is
    // activated 2999 ms later.
    container->read(pendingRevealProvider).set(PendingReveal{a, 7, std::nullopt, clock.nowUtc()});
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts"})) << "parked until a's tab is active";
    clock.advanceMs(2999);
    tabs().switchToTab(0);
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts", "a.ts:7:1"}));

    // At exactly 3000 ms the parked position is no longer used and b.ts is recorded bare.
    container->read(pendingRevealProvider).set(PendingReveal{b, 9, 4, clock.nowUtc()});
    clock.advanceMs(3000);
    tabs().switchToTab(1);
    EXPECT_EQ(history(), QStringList({"a.ts", "b.ts", "a.ts:7:1", "b.ts"}));

    // A reveal in the active file is recorded at once.
    container->read(pendingRevealProvider).set(PendingReveal{b, 80, 2, clock.nowUtc()});
    EXPECT_EQ(history().last(), QStringLiteral("b.ts:80:2"));
}

TEST_F(NavigationTest, TabChangesFollowTheHistory)
{
    open({"a.ts"});
    // A page that keeps its tab while its address changes keeps its history.
    TabItem page = TabItem::web(QStringLiteral("browser_1"), QStringLiteral("https://a.test/one"), "one", "sk1");
    tabs().openTab(page, true);
    container->read(editorCursorProvider).report(page.url, NavigationReason::edit, EditorNavSelection::caret(5, 1));
    page.url = QStringLiteral("https://a.test/two");
    // The tab keeps the id "browser_1", so its entry moves to the new address and keeps 5:1, in
    // the edits stack as well. The changed active path adds no further entry.
    tabs().updateTab(page);
    EXPECT_EQ(history(), QStringList({"a.ts", "two:5:1"}));
    EXPECT_EQ(nav().stacks().stack(GoFilter::edits).entries()[0].filePath, page.url);
    // A renamed file's tab has a new id: its activation is a new place, the old entries stay.
    tabs().switchToTab(0);
    tabs().moveFile(writeFile("a.ts"), writeFile("renamed.ts"));
    EXPECT_EQ(history(), QStringList({"a.ts", "two:5:1", "a.ts", "renamed.ts"}));

    // Samples the recorder leaves out.
    const int before = int(all().entries().size());
    container->read(editorCursorProvider).report(writeFile("a.ts"), NavigationReason::navigation, EditorNavSelection::caret(90, 1));
    container->read(editorCursorProvider).report(writeFile("unopened.ts"), NavigationReason::user, EditorNavSelection::caret(90, 1));
    EXPECT_EQ(all().entries().size(), before);

    // The last close clears the stacks of all three filters, not just the one that history()
    // shows.
    while (!tabs().value().tabs.isEmpty())
        tabs().closeTab(0);
    for (GoFilter f : {GoFilter::none, GoFilter::edits, GoFilter::navigation})
        EXPECT_FALSE(nav().stacks().stack(f).isNotEmpty());
    EXPECT_EQ(key("canNavigateBack"), Json(false));
    // The keys are removed on a later turn of the event loop, hence the wait.
    recorder.reset();
    EXPECT_TRUE(test::waitUntil([&] { return !key("canNavigateBack") && !key("canNavigateForward"); }))
        << "the recorder takes its keys along";
}

// The revision shows whether a publish took place even when both flags stay the same.
TEST_F(NavigationTest, LastEditLocationAndPublishing)
{
    const int start = nav().value().revision;
    EXPECT_FALSE(nav().goLastEditLocation());
    EXPECT_EQ(nav().value().revision, start) << "an empty edits stack publishes nothing";
    EXPECT_FALSE(nav().goBack());
    EXPECT_EQ(nav().value().revision, start + 1) << "a step publishes even when nothing changes";

    open({"a.ts", "b.ts", "c.ts"});
    tabs().switchToTab(0);
    container->read(editorCursorProvider).report(writeFile("a.ts"), NavigationReason::edit, EditorNavSelection::caret(3, 1));
    tabs().switchToTab(1);
    container->read(editorCursorProvider).report(writeFile("b.ts"), NavigationReason::edit, EditorNavSelection::caret(8, 2));
    tabs().switchToTab(2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(nav().goLastEditLocation()->filePath, writeFile("b.ts"));
        EXPECT_EQ(tabs().value().activeTab()->fileName, QStringLiteral("b.ts"));
        EXPECT_EQ(container->read(pendingRevealProvider).value()->line, 8);
    }

    int samples = 0;
    QObject::connect(&container->read(editorCursorProvider), &NotifierBase::changed, [&] { ++samples; });
    container->read(editorCursorProvider).report(writeFile("c.ts"), NavigationReason::user, EditorNavSelection::caret(1, 1));
    container->read(editorCursorProvider).report(writeFile("c.ts"), NavigationReason::user, EditorNavSelection::caret(1, 1));
    container->read(editorCursorProvider).report(QString(), NavigationReason::user, EditorNavSelection::caret(1, 1));
    // Of the three reports the first counts, the second equals it, and the third has no path and
    // returns before anything is set.
    EXPECT_EQ(samples, 1);
}

// The pairs sit on both sides of the 400 ms limits, and the first row shows a reveal winning over
// an edit made at the same moment.
TEST(CursorClassificationTest, ByTimeSinceRevealThenEdit)
{
    struct Case {
        std::chrono::milliseconds sinceEdit;
        std::chrono::milliseconds sinceReveal;
        NavigationReason reason;
    };
    const Case cases[] = {
        {0ms, 399ms, NavigationReason::navigation},
        {10000ms, 399ms, NavigationReason::navigation},
        {399ms, 400ms, NavigationReason::edit},
        {400ms, 400ms, NavigationReason::user},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyCursorChange(c.sinceEdit, c.sinceReveal), c.reason) << c.sinceEdit.count() << " " << c.sinceReveal.count();
}

} // namespace
} // namespace tallisk
