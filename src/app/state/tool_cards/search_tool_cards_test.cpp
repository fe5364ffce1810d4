/*
 * Checks the rows of the search, fetch and LSP cards against result maps written by hand, without
 * running a tool. A table covers the summaries, with singular, plural and missing counts, and a
 * second test covers file lists and error rows.
 */
#include "app/state/tool_cards/search_tool_cards.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

QString summaryOf(const ToolCardBuilder& card, const Json& data)
{
    return card.buildToolResultCard(Json{{"ok", true}, {"data", data}}, false)->summary.value_or("<none>");
}

TEST(SearchToolCards, Summaries)
{
    struct Case {
        const ToolCardBuilder* card;
        Json data;
        QString summary;
    };
    const GlobToolCard glob;
    const GrepToolCard grep;
    const WebFetchToolCard fetch;
    const LspToolCard lsp;
    // Rows with fields left out pin the fallbacks: no numFiles reads as 0, no mode counts as
    // lines, and a hover without counts shows its own text.
    const std::vector<Case> cases{
        {&glob, Json{{"numFiles", 1}}, "Found 1 file"},
        {&glob, Json::object(), "Found 0 files"},
        {&grep, Json{{"mode", "files_with_matches"}, {"num_files", 3}}, "Found 3 files"},
        {&grep, Json{{"mode", "count"}, {"num_matches", 1}, {"num_files", 1}}, "Found 1 match across 1 file"},
        {&grep, Json{{"mode", "content"}, {"num_lines", 7}}, "Found 7 lines"},
        {&grep, Json{{"num_matches", 2}}, "Found 2 lines"},
        {&fetch, Json{{"code", 200}, {"bytes", 2048}}, "Fetched HTTP 200, 2.0 KB"},
        {&fetch, Json{{"code", 200}, {"bytes", 512}, {"cached", true}}, "Fetched HTTP 200, 512 B (cached)"},
        {&fetch, Json{{"bytes", 3145728}}, "Fetched 3.0 MB"},
        {&lsp, Json{{"operation", "incomingCalls"}, {"result", "r"}, {"resultCount", 0}, {"fileCount", 0}}, "Found 0 callers"},
        {&lsp, Json{{"operation", "hover"}, {"result", "r"}, {"resultCount", 1}, {"fileCount", 1}}, "Hover info available"},
        {&lsp, Json{{"operation", "findReferences"}, {"result", "r"}, {"resultCount", 3}, {"fileCount", 2}},
         "Found 3 references across 2 files"},
        {&lsp, Json{{"operation", "hover"}, {"result", "No LSP server available for file type: .x"}},
         "No LSP server available for file type: .x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summaryOf(*c.card, c.data), c.summary) << c.data.dump();
}

TEST(SearchToolCards, FileListsAndErrors)
{
    // Only the first entry has both abs and rel; the number and the entry without rel must be
    // skipped.
    const Json files = Json::array({{{"abs", "/w/a.ts"}, {"rel", "a.ts"}}, 5, {{"abs", "/w/b.ts"}}});
    // This map has no data object, so the builder has to read the top level.
    const auto card = GlobToolCard().buildToolResultCard(Json{{"numFiles", 1}, {"filenames", {"a.ts"}}, {"search_files", files}}, false);
    EXPECT_EQ(card->searchFiles, QStringList{"/w/a.ts"});
    EXPECT_EQ(card->detail, "a.ts");
    const Json missing = {{"ok", false}, {"message", "Directory does not exist: x."}};
    EXPECT_EQ(GlobToolCard().buildToolUseErrorMessage(missing, false)->summary, "File not found");
    // Grep looks for "Path does not exist", so the same message is a general error here.
    EXPECT_EQ(GrepToolCard().buildToolUseErrorMessage(missing, false)->summary, "Error searching files");
    EXPECT_FALSE(GrepToolCard().buildToolUseErrorMessage(missing, true).has_value());
    EXPECT_TRUE(LspToolCard().buildToolUseErrorMessage(missing, false)->isError);
}

} // namespace
} // namespace tallisk
