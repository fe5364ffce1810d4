/*
 * Checks how opening, closing, renaming and replacing tabs change the row, the active index and
 * the preview slot. The tests send calls to an OpenTabsNotifier from the coding fixture and read
 * the outcome from its `value`. Within a test, later steps often build on the row that earlier
 * ones left, so their order matters. The last test needs no notifier and covers session keys,
 * equality, hash and debug text.
 */
#include "app/coding/tabs/cc_editor_group_model.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/tabs/cc_editor_catalog.h"
#include "app/coding/tabs/cc_editor_resolver.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::fileTab;
using test::namesOf;

class EditorGroupTest : public test::CodingFixture {
protected:
    // Tabs a.ts, b.ts, … opened pinned, with the given one active.
    OpenTabsNotifier& row(const QStringList& names, int active)
    {
        OpenTabsNotifier& t = restoredTabs();
        for (const QString& n : names)
            t.openTab(fileTab(QStringLiteral("/p/") + n), true);
        // Done last, because opening a tab makes it the active one.
        t.switchToTab(active);
        return t;
    }
};

TEST_F(EditorGroupTest, PreviewSlotIsReusedUntilPinned)
{
    OpenTabsNotifier& t = restoredTabs();
    t.openTab(fileTab("/p/a.ts"));
    // The returned index is 0: a.ts was only a preview, so b.ts takes its place.
    EXPECT_EQ(t.openTab(fileTab("/p/b.ts")), 0);
    EXPECT_EQ(namesOf(t.value()), QStringList({"b.ts"}));
    EXPECT_EQ(t.value().previewTabId, QStringLiteral("workbench.editor.text:/p/b.ts"));

    // Re-opening keeps the tab object already in the row, whatever session key is passed.
    const QString key = t.value().tabs[0].sessionKey;
    // Opening with `true` pins the tab, which empties the preview slot.
    EXPECT_EQ(t.openTab(fileTab("/p/b.ts"), true), 0);
    EXPECT_EQ(t.value().tabs[0].sessionKey, key);
    EXPECT_FALSE(t.value().previewTabId);

    t.openTab(fileTab("/p/c.ts"));
    // b.ts is pinned by now, so c.ts is appended and becomes the new preview.
    EXPECT_EQ(namesOf(t.value()), QStringList({"b.ts", "c.ts"}));
    EXPECT_EQ(t.value().activeIndex, 1);
    EXPECT_TRUE(t.value().isPreview(t.value().tabs[1]));

    // A dirty file is always pinned: it appends beside the preview instead of replacing it.
    t.openTab(fileTab("/p/d.ts", true), false);
    EXPECT_EQ(namesOf(t.value()), QStringList({"b.ts", "c.ts", "d.ts"}));
    EXPECT_EQ(t.value().previewTabId, QStringLiteral("workbench.editor.text:/p/c.ts"));

    // Marking the preview's file, even clean, pins it.
    t.markDirty(QStringLiteral("workbench.editor.text:/p/c.ts"), false);
    EXPECT_FALSE(t.value().previewTabId);
}

TEST_F(EditorGroupTest, WithPreviewOffEveryOpenAppendsAndTurningItOffPins)
{
    OpenTabsNotifier& t = restoredTabs();
    t.openTab(fileTab("/p/a.ts"));
    // a.ts has to be a preview here, or switching the setting off would have nothing to pin.
    ASSERT_TRUE(t.value().previewTabId);
    setPreview(false);
    EXPECT_FALSE(t.value().previewTabId);
    t.openTab(fileTab("/p/b.ts"));
    t.openTab(fileTab("/p/c.ts"));
    EXPECT_EQ(namesOf(t.value()), QStringList({"a.ts", "b.ts", "c.ts"}));
    EXPECT_FALSE(t.value().previewTabId);
}

TEST_F(EditorGroupTest, ClosingMovesTheFocusAsTheRowShifts)
{
    struct Case {
        int active;
        int close;
        QStringList left;
        int activeAfter;
    };
    const QList<Case> cases{
        {2, 2, {"a", "b"}, 1},      // the last tab: the new last one
        {1, 1, {"a", "c"}, 1},      // the right neighbour moves into its place
        {2, 0, {"b", "c"}, 1},      // left of the active one: the same tab stays active
        {0, 2, {"a", "b"}, 0},      // right of it: nothing moves
        {1, 5, {"a", "b", "c"}, 1}, // out of range
    };
    int n = 0;
    for (const Case& c : cases) {
        // Replacing the container ends the previous notifier, so the reference to it is fetched
        // again in each round.
        container = std::make_unique<StateContainer>();
        wire(*container);
        // A workspace of its own each time: nothing comes back from the case before.
        switchProject(QStringLiteral("close-%1").arg(++n), projectA.path());
        OpenTabsNotifier& t = row({"a", "b", "c"}, c.active);
        t.closeTab(c.close);
        EXPECT_EQ(namesOf(t.value()), c.left) << "close " << c.close << " with " << c.active << " active";
        EXPECT_EQ(t.value().activeIndex, c.activeAfter) << "close " << c.close << " with " << c.active << " active";
    }
    // The last case closed nothing, so this row still has three tabs to close one by one.
    OpenTabsNotifier& t = tabs();
    while (!t.value().tabs.isEmpty())
        t.closeTab(0);
    EXPECT_EQ(t.value().activeIndex, -1);
    EXPECT_FALSE(t.value().activeTab());
}

TEST_F(EditorGroupTest, DeletingAFolderFocusesTheNearestSurvivorOnTheLeft)
{
    OpenTabsNotifier& t = restoredTabs();
    for (const char* p : {"/p/a.ts", "/p/gone/b.ts", "/p/gone/c.ts", "/p/d.ts", "/p/gonex/e.ts"})
        t.openTab(fileTab(p), true);
    t.openTab(TabItem::web(QStringLiteral("browser_x"), QStringLiteral("https://example.test/p/gone"), "page", newTabSessionKey()), true);
    // The active tab is c.ts at index 2. Its left neighbour b.ts goes with the folder too, so the
    // focus falls to a.ts at index 0.
    t.switchToTab(2);
    t.closeTabByPath(QStringLiteral("/p/gone"));
    // A sibling folder whose name only starts the same, and a web tab, are not inside it.
    EXPECT_EQ(namesOf(t.value()), QStringList({"a.ts", "d.ts", "e.ts", "gone"}));
    EXPECT_EQ(t.value().activeIndex, 0);

    // A call that closes nothing must not count as a change.
    const int before = t.revision();
    t.closeTabByPath(QStringLiteral("/elsewhere"));
    EXPECT_EQ(t.revision(), before);

    // Takes the remaining file tabs, while the web tab stays although its URL contains "/p/".
    t.closeTabByPath(QStringLiteral("/p"));
    EXPECT_EQ(namesOf(t.value()), QStringList({"gone"}));
    t.closeTabById(QStringLiteral("browser_x"));
    t.openTab(fileTab("/q/x.ts"));
    t.closeTabByPath(QStringLiteral("/q"));
    EXPECT_TRUE(t.value().tabs.isEmpty());
    // Closing the last tab by path leaves the index at 0, whereas `closeTab` leaves it at -1.
    EXPECT_EQ(t.value().activeIndex, 0);
    EXPECT_FALSE(t.value().previewTabId);
}

TEST_F(EditorGroupTest, RenamingAFolderRebasesItsTabsInPlace)
{
    OpenTabsNotifier& t = restoredTabs();
    // lib.ts only starts like the new folder "/p/lib", so the move must not touch it.
    t.openTab(fileTab("/p/lib.ts"), true);
    t.openTab(fileTab("/p/src/x.ts", true), true);
    // A web tab whose URL contains the old path: it is not a file tab and keeps its URL.
    t.openTab(TabItem::web(QStringLiteral("w"), QStringLiteral("file:///p/src/x.ts"), "x", "skw"), true);
    t.openTab(fileTab("/p/src/y.ts"));
    // A copy, since the move replaces the state that holds this tab.
    const TabItem before = t.value().tabs[1];
    t.switchToTab(2);

    t.moveFile(QStringLiteral("/p/src"), QStringLiteral("/p/lib"));
    const OpenTabsState& s = t.value();
    EXPECT_EQ(s.tabs[1].id, QStringLiteral("workbench.editor.text:/p/lib/x.ts"));
    EXPECT_EQ(s.tabs[1].filePath, QStringLiteral("/p/lib/x.ts"));
    EXPECT_EQ(s.tabs[1].fileName, QStringLiteral("x.ts"));
    // The key survives although the id changed, so `widgetKey` still leads to the same content
    // view.
    EXPECT_EQ(s.tabs[1].sessionKey, before.sessionKey);
    EXPECT_TRUE(s.tabs[1].isDirty);
    EXPECT_EQ(s.tabs[0].filePath, QStringLiteral("/p/lib.ts"));
    EXPECT_EQ(s.tabs[2].url, QStringLiteral("file:///p/src/x.ts"));
    // The preview is stored by id and has to follow the rename, or y.ts would turn into a pinned
    // tab.
    EXPECT_EQ(s.previewTabId, QStringLiteral("workbench.editor.text:/p/lib/y.ts"));
    EXPECT_EQ(s.activeIndex, 2);

    // The same call renames a single file, and here the file name changes as well.
    t.moveFile(QStringLiteral("/p/lib/y.ts"), QStringLiteral("/p/lib/z.ts"));
    EXPECT_EQ(t.value().tabs[3].fileName, QStringLiteral("z.ts"));
}

TEST_F(EditorGroupTest, BulkClosesReplaceAndUpdate)
{
    OpenTabsNotifier& t = row({"a", "b", "c", "d"}, 3);
    // The active tab d is among those closed, so the focus moves to a, the one left.
    t.closeTabsToRight(0);
    EXPECT_EQ(namesOf(t.value()), QStringList({"a"}));
    EXPECT_EQ(t.value().activeIndex, 0);

    t.openTab(fileTab("/p/e"));
    t.openTab(fileTab("/p/f"), true);
    // The row is a, e, f with e as the preview, so index 1 keeps e and leaves its preview state
    // alone.
    t.closeOtherTabs(1);
    EXPECT_EQ(namesOf(t.value()), QStringList({"e"}));
    EXPECT_TRUE(t.value().previewTabId) << "the kept tab was the preview";

    // `byId` gives null for an unknown id, so this must be an id from the catalog.
    const TabItem md = EditorResolver::tabFor(*EditorCatalog::byId("workbench.editor.markdownPreview"), "e", "/p/e");
    t.replaceTab(t.value().tabs[0].id, md);
    EXPECT_EQ(t.value().tabs[0].kind, TabKind::markdown);
    // The slot held the id of the replaced text tab; the new tab does not inherit it and counts as
    // pinned.
    EXPECT_FALSE(t.value().previewTabId);

    TabItem renamed = TabItem::web(QStringLiteral("browser_1"), "https://a.test", "A", "sk1");
    t.openTab(renamed, true);
    renamed.title = QStringLiteral("B");
    // Only the title differs. The id and session key are unchanged, so the update lands on the tab
    // already at index 1.
    t.updateTab(renamed);
    EXPECT_EQ(t.value().tabs[1].title, QStringLiteral("B"));
    EXPECT_EQ(t.value().activeIndex, 1);
}

TEST_F(EditorGroupTest, ASecondOpenOfAFileShownElsewhereReusesThatTab)
{
    OpenTabsNotifier& t = restoredTabs();
    const TabItem preview = TabItem::viewer(TabKind::markdown, "workbench.editor.markdownPreview:/p/notes.md", "/p/notes.md", "notes.md", "s1");
    t.openTab(preview, true);
    t.openTab(fileTab("/p/other.ts"), true);
    // The text tab asked for and the open Markdown tab have different ids but the same path, and
    // the open tab is what comes back.
    EXPECT_EQ(t.reuseOpenedResource(fileTab("/p/notes.md")), preview);
    const TabItem web = TabItem::web("w", "https://x.test", "x", "s2");
    // With no open tab to reuse, the tab passed in is returned unchanged, for web and file tabs
    // alike.
    EXPECT_EQ(t.reuseOpenedResource(web), web);
    const TabItem fresh = fileTab("/p/new.ts");
    EXPECT_EQ(t.reuseOpenedResource(fresh), fresh);
}

TEST(TabItemTest, KeysAndDiagnosticText)
{
    const QString first = newTabSessionKey();
    const QString second = newTabSessionKey();
    EXPECT_TRUE(first.startsWith("sk"));
    EXPECT_NE(first, second);
    // Takes the number between "sk" and "_": from "sk7_…" it reads 7, and the next key must then
    // carry 8.
    EXPECT_EQ(second.section('_', 0, 0).mid(2).toLongLong(), first.section('_', 0, 0).mid(2).toLongLong() + 1);

    const TabItem t = TabItem::file("workbench.editor.text:/a", "/a", "a", "");
    // The session key is empty, so the id stands in for it.
    EXPECT_EQ(t.widgetKey(), t.id);
    EXPECT_EQ(t.debugText(), QStringLiteral("TabItem.file(id: workbench.editor.text:/a, filePath: /a, fileName: a, isDirty: false, sessionKey: )"));
    EXPECT_EQ(TabItem::findResults(), TabItem::findResults());
    EXPECT_EQ(qHash(TabItem::findResults()), qHash(TabItem::findResults()));
    // The two differ only in `agentShared`, which therefore counts for equality.
    EXPECT_NE(TabItem::web("w", "u", "t", "k"), TabItem::web("w", "u", "t", "k", true));
    EXPECT_EQ(TabItem::findResults().locationPath(), QString());
}

} // namespace
} // namespace tallisk
