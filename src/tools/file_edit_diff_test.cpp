/*
 * Checks the diff helpers on small hand-made patches and texts, mostly at the edges where a line
 * is skipped, cut or not counted, and the mapping of tool names to their canonical spelling.
 */
#include "tools/file_edit_diff.h"
#include "tools/tool_names.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(EditDiffTest, PatchLinesAreNumberedPerSide)
{
    const Json hunks = Json::array({Json{{"oldStart", 5}, {"newStart", 5}, {"lines", Json::array({" a", "-b", "+c", "", "\\ x", 7, " d"})}}, "junk"});
    const QList<DiffLine> expected = {{DiffLineKind::context, 5, "a"},
                                      {DiffLineKind::deletion, 6, "b"},
                                      {DiffLineKind::addition, 6, "c"},
                                      {DiffLineKind::context, 7, "d"}};
    EXPECT_EQ(patchToDiffLines(hunks), expected);
    EXPECT_EQ(countPatchChanges(hunks), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(diffLineKindName(DiffLineKind::truncation), "DiffLineKind.truncation");
}

TEST(EditDiffTest, NewFilePreviewsAndLineCounts)
{
    EXPECT_FALSE(createDiffLines("", false));
    EXPECT_EQ(*createDiffLines("x\n", false), (QList<DiffLine>{{DiffLineKind::addition, 1, "x"}}));
    // Eleven lines is the smallest text that is cut. Ten additions and the marker make 11 entries,
    // as many as the expanded list has, so the size alone does not prove the cut and the last
    // entry is compared too.
    QString eleven;
    for (int i = 1; i <= 11; ++i)
        eleven += QStringLiteral("l%1\n").arg(i);
    const auto cut = *createDiffLines(eleven, false);
    ASSERT_EQ(cut.size(), 11);
    EXPECT_EQ(cut.last(), (DiffLine{DiffLineKind::truncation, std::nullopt, "+1 lines"}));
    EXPECT_EQ(createDiffLines(eleven, true)->size(), 11);
    // Without "l11" exactly 10 lines remain, which fit without a marker.
    EXPECT_EQ(createDiffLines(eleven.left(eleven.lastIndexOf("l11")), false)->size(), 10);
    const struct {
        const char* text;
        int lines;
    } counts[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}};
    for (const auto& c : counts)
        EXPECT_EQ(countLines(c.text), c.lines) << c.text;
}

TEST(ToolNamesTest, AliasesMapInAnyCaseAndNothingElse)
{
    for (const char* n : {"READ", "Read", "read"})
        EXPECT_EQ(ToolNames::ccToolNameToQv(n), "Read");
    EXPECT_EQ(ToolNames::ccToolNameToQv("webfetch"), "WebFetch");
    EXPECT_EQ(ToolNames::ccToolNameToQv("LSP"), "LSP");
    EXPECT_EQ(ToolNames::ccToolNameToQv("senduserfile"), "SendUserFile");
    EXPECT_EQ(ToolNames::ccToolNameToQv("CRONLIST"), "CronList");
    // Only letter case is forgiven; a leading space or an added separator makes a name unknown.
    for (const char* n : {" read", "web_fetch", "ask-user-question", "snip_tool", "mcp__x__y", "orchard_query_trees", ""})
        EXPECT_FALSE(ToolNames::ccToolNameToQv(n)) << n;
    EXPECT_EQ(ToolNames::canonicalToolNames({"Bash", "grep", "foo"}), (QSet<QString>{"Bash", "Grep"}));
}

} // namespace
