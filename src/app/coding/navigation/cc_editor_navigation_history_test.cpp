/*
 * Exercises the navigation history without any editor, feeding it made-up paths and caret
 * positions. Each test builds its own stacks, records through add or addOrReplace, and compares
 * the resulting entries and cursor. Together they cover when a move replaces or appends, which
 * stack a reason reaches, stepping and trimming, and path renames along with the navigating flag.
 * The checks within a test build on each other, so their order matters.
 */
#include "app/coding/navigation/cc_editor_navigation_history.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

// The path doubles as the editor id. Without a line the entry has no selection; with one it is a
// caret in column 1.
EditorNavigationEntry at(const QString& path, std::optional<int> line = std::nullopt)
{
    return {path, path, line ? std::optional(EditorNavSelection::caret(*line, 1)) : std::nullopt};
}

QStringList texts(const EditorNavigationStack& s)
{
    QStringList out;
    for (const EditorNavigationEntry& e : s.entries())
        out << e.filePath.section('/', -1) + (e.selection ? QStringLiteral(":%1").arg(e.selection->startLineNumber) : QString());
    return out;
}

TEST(NavigationStacksTest, CaretMovesReplaceOrPushByDistanceAndReason)
{
    struct Case {
        int from;
        int to;
        NavigationReason reason;
        QStringList entries;
    };
    // Each row records two carets in one file with the same reason. A distance of 9 lines replaces
    // and 10 appends; at 5 lines the reason decides, so navigation and jump append while edit
    // replaces. An identical position is never appended, whatever the reason.
    const QList<Case> cases{
        {10, 19, NavigationReason::user, {"a:19"}},
        {10, 20, NavigationReason::user, {"a:10", "a:20"}},
        {10, 15, NavigationReason::navigation, {"a:10", "a:15"}},
        {10, 15, NavigationReason::jump, {"a:10", "a:15"}},
        {10, 15, NavigationReason::edit, {"a:15"}},
        {10, 10, NavigationReason::navigation, {"a:10"}},
        {10, 1, NavigationReason::user, {"a:1"}}, // 9 lines: still similar
    };
    for (const Case& c : cases) {
        EditorNavigationStacks stacks;
        stacks.add(at("/p/a", c.from), c.reason);
        stacks.add(at("/p/a", c.to), c.reason);
        // The stream text names the failing row, as all rows share this one expectation.
        EXPECT_EQ(texts(stacks.stack(GoFilter::none)), c.entries) << c.from << " -> " << c.to << " " << navigationReasonName(c.reason).toStdString();
    }
    EXPECT_EQ(EditorNavSelection({3, 4, 5, 6}).text(), QStringLiteral("3:4-5:6"));
    EXPECT_EQ(at("/p/a", 12).text(), QStringLiteral("Entry(/p/a 12:1-12:1)"));
    // The space after the path remains when there is no selection.
    EXPECT_EQ(at("/p/a").text(), QStringLiteral("Entry(/p/a )"));
}

TEST(NavigationStacksTest, ReasonsRouteToTheirStacks)
{
    EditorNavigationStacks stacks;
    stacks.add(at("/p/u", 1), NavigationReason::user);
    stacks.add(at("/p/e", 1), NavigationReason::edit);
    stacks.add(at("/p/j", 1), NavigationReason::jump);
    stacks.add(at("/p/n", 1), NavigationReason::navigation);
    // Four different files, so nothing is replaced and the all stack keeps every entry in
    // recording order.
    EXPECT_EQ(texts(stacks.stack(GoFilter::none)), QStringList({"u:1", "e:1", "j:1", "n:1"}));
    EXPECT_EQ(texts(stacks.stack(GoFilter::edits)), QStringList({"e:1"}));
    EXPECT_EQ(texts(stacks.stack(GoFilter::navigation)), QStringList({"j:1", "n:1"}));

    // Re-activating the current file without a selection records nothing anywhere.
    stacks.add(at("/p/n"), NavigationReason::navigation);
    EXPECT_EQ(stacks.stack(GoFilter::none).entries().size(), 4);
    EXPECT_EQ(stacks.stack(GoFilter::navigation).entries().size(), 2);

    // Nothing is recorded on the all stack while it steps.
    stacks.stack(GoFilter::none).navigate([&] { stacks.add(at("/p/x", 1), NavigationReason::user); });
    // add returns before routing, so the new path leaves the count at 4 although it differs from
    // the current file.
    EXPECT_EQ(stacks.stack(GoFilter::none).entries().size(), 4);
}

TEST(NavigationStacksTest, StepsTruncationAndTheBound)
{
    EditorNavigationStacks stacks;
    // A reference into stacks, so later calls to stacks.add show up in s.
    EditorNavigationStack& s = stacks.stack(GoFilter::none);
    EXPECT_FALSE(s.goBack());
    EXPECT_FALSE(s.goForward());
    EXPECT_FALSE(s.goLast());
    EXPECT_FALSE(stacks.canGoBack());
    EXPECT_FALSE(stacks.canGoForward());
    // -1 marks an empty stack, and the failed steps above have not moved it.
    EXPECT_EQ(s.index(), -1);

    stacks.add(at("/p/a", 1), NavigationReason::user);
    EXPECT_EQ(s.index(), 0);
    EXPECT_FALSE(stacks.canGoBack());
    EXPECT_FALSE(stacks.canGoForward());

    for (const char* p : {"/p/b", "/p/c", "/p/d"})
        stacks.add(at(p, 1), NavigationReason::user);
    // The cursor stands on d at index 3; two steps back reach b at index 1.
    EXPECT_EQ(s.goBack()->filePath, QStringLiteral("/p/c"));
    EXPECT_EQ(s.goBack()->filePath, QStringLiteral("/p/b"));
    EXPECT_TRUE(stacks.canGoForward());
    EXPECT_EQ(s.goForward()->filePath, QStringLiteral("/p/c"));
    EXPECT_EQ(s.goBack()->filePath, QStringLiteral("/p/b"));
    // With the cursor on b at index 1, recording e drops c and d and leaves e last at index 2.
    stacks.add(at("/p/e", 1), NavigationReason::user);
    EXPECT_EQ(texts(s), QStringList({"a:1", "b:1", "e:1"}));
    EXPECT_FALSE(stacks.canGoForward());
    s.goBack();
    EXPECT_EQ(s.goLast()->filePath, QStringLiteral("/p/e"));
    EXPECT_EQ(s.entries().size(), 3) << "goLast does not truncate";

    // An identical record replaces in place and keeps what lies forward.
    s.goBack();
    // Back on b with e ahead: the same caret is identical, so it overwrites b instead of
    // truncating.
    stacks.add(at("/p/b", 1), NavigationReason::user);
    EXPECT_EQ(texts(s), QStringList({"a:1", "b:1", "e:1"}));
    EXPECT_EQ(s.index(), 1);

    EditorNavigationStack bounded;
    // 51 distinct files exceed the limit by one: f0 falls out, f1 becomes the oldest and the
    // cursor ends at 49.
    for (int i = 0; i < 51; ++i)
        bounded.addOrReplace(at(QStringLiteral("/p/f%1").arg(i), 1));
    EXPECT_EQ(bounded.entries().size(), 50);
    EXPECT_EQ(bounded.entries().front().filePath, QStringLiteral("/p/f1"));
    EXPECT_EQ(bounded.index(), 49);
}

TEST(NavigationStacksTest, MovesRewriteExactPathsAndAFailedStepRestoresTheFlag)
{
    EditorNavigationStacks stacks;
    // The editor id differs from the path here, so the check after the move can show that the id
    // and the caret survive it.
    stacks.add({"tab-a", "/p/a.txt", EditorNavSelection::caret(3, 2)}, NavigationReason::edit);
    // This path merely begins with the moved one, which proves that the match is on the whole path
    // and not on a prefix.
    stacks.add(at("/p/a.txt.bak", 1), NavigationReason::jump);
    stacks.add({"tab-a", "/p/a.txt", EditorNavSelection::caret(40, 1)}, NavigationReason::navigation);
    stacks.movePath("/p/a.txt", "/p/b.txt");
    // Checks all three stacks, since the edit and the navigation entry for the moved file sit in
    // different ones besides the all stack.
    for (GoFilter f : {GoFilter::none, GoFilter::edits, GoFilter::navigation})
        for (const EditorNavigationEntry& e : stacks.stack(f).entries())
            EXPECT_NE(e.filePath, QStringLiteral("/p/a.txt"));
    EXPECT_EQ(stacks.stack(GoFilter::edits).entries()[0], (EditorNavigationEntry{"tab-a", "/p/b.txt", EditorNavSelection::caret(3, 2)}));
    EXPECT_EQ(stacks.stack(GoFilter::none).entries()[1].filePath, QStringLiteral("/p/a.txt.bak"));

    EditorNavigationStack& s = stacks.stack(GoFilter::none);
    EXPECT_THROW(s.navigate([] { throw std::runtime_error("step failed"); }), std::runtime_error);
    // The flag must be down again after the exception, or add would ignore every later location.
    EXPECT_FALSE(s.navigating());
    s.navigate([&] {
        s.navigate([] {});
        EXPECT_TRUE(s.navigating()) << "a nested step restores the outer value";
    });

    // Clearing empties each stack and puts its cursor back to -1, the state of a new one.
    stacks.clear();
    for (GoFilter f : {GoFilter::none, GoFilter::edits, GoFilter::navigation}) {
        EXPECT_FALSE(stacks.stack(f).isNotEmpty());
        EXPECT_EQ(stacks.stack(f).index(), -1);
    }
}

} // namespace
} // namespace tallisk
