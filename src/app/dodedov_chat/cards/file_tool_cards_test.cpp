/*
 * Builds the write, read and search cards from hand-made tool calls and results and compares the
 * text each one draws. The header is the first drawn line, so body checks cut it off with
 * section('\n', 1). Folding is driven by simulated hovers and clicks on the widgets that the cards
 * expose. The rejection test also completes a future after the card exists, to see the body change
 * in place.
 */
#include "app/dodedov_chat/cards/file_tool_cards.h"

#include "tests/support/chat_view_helpers.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>

using namespace tallisk;
using test::hover;
using test::shown;
using test::toolCall;

namespace {


// The path has directories, and the write and read cases also pass "src/main.cpp" as the header
// detail, yet the headers are expected to name just main.cpp.
const Json kFile = {{"file_path", "/w/src/main.cpp"}};

} // namespace

TEST(WriteToolCard, HeaderStatesAndBody)
{
    ToolCardResult update = ToolCardResult::withSummary("Updated /w/src/main.cpp");
    // Two added and none removed must read "+2": a zero count is left out of the header instead of
    // being drawn as "-0".
    update.linesAdded = 2;
    update.linesRemoved = 0;
    update.maxBodyHeight = 600;
    update.diffLines = QList<DiffLine>{{DiffLineKind::context, 1, "int main() {"}, {DiffLineKind::addition, 2, "  return 0;"}};
    ToolCardResult created = ToolCardResult::withSummary("Wrote 1 line");
    // Zero additions on a created file leave the header at "(Create)" with no "+0" after it.
    created.linesAdded = 0;
    ToolCardResult failed = ToolCardResult::withSummary("Error: denied", true);
    // In the unfolded body the detail follows the summary on a line of its own.
    failed.detail = "EACCES";
    ToolCardResult rejected = ToolCardResult::withSummary("User rejected write to main.cpp", false, true);
    const struct {
        const char* name;
        std::optional<ToolCardResult> result;
        bool running;
        const char* header;
        const char* body; // when unfolded
    } cases[] = {
        {"running", std::nullopt, true, "main.cpp", ""},
        {"no result", std::nullopt, false, "main.cpp", "No result"},
        {"update", update, false, "main.cpp  (Update)  +2", "1   int main() {\n2 +   return 0;"},
        {"create without additions", created, false, "main.cpp  (Create)", "Wrote 1 line"},
        {"failed", failed, false, "main.cpp  · Failed", "Error: denied\nEACCES"},
        {"rejected", rejected, false, "main.cpp  · Rejected", "User rejected write to main.cpp"},
    };
    // Each case is built folded, where the header must be all that is drawn, and then unfolded for
    // the body. A running call draws nothing below the header even when unfolded, while a finished
    // call without a result says so.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteToolCardView folded(toolCall("Write", kFile, c.running), "src/main.cpp", c.result, false, {});
        EXPECT_EQ(shown(&folded).simplified(), QString::fromUtf8(c.header).simplified());
        WriteToolCardView open(toolCall("Write", kFile, c.running), "src/main.cpp", c.result, true, {});
        const QString drawn = shown(&open);
        // simplified() turns line breaks and runs of spaces into single spaces on both sides, so
        // this compares the words and their order, not the column gaps of the diff.
        EXPECT_EQ(drawn.section('\n', 1).simplified(), QString::fromUtf8(c.body).simplified()) << drawn.toStdString();
    }
    // The limit of 600 is not used as the height itself: having one picks 250, and having none
    // picks 150.
    EXPECT_EQ(WriteToolCardView::bodyHeight(update), 250);
    EXPECT_EQ(WriteToolCardView::bodyHeight(created), 150);

    // Only the chevron folds the body.
    WriteToolCardView card(toolCall("Edit", kFile), "src/main.cpp", update, false, {});
    shown(&card);
    hover(card.header(), true);
    // The point (40, 5) lies on the header's text, away from the chevron, so the click must leave
    // the card folded.
    QTest::mouseClick(card.header(), Qt::LeftButton, {}, QPoint(40, 5));
    EXPECT_FALSE(card.expanded());
    QTest::mouseClick(card.chevron(), Qt::LeftButton);
    EXPECT_TRUE(card.expanded());
}

TEST(WriteToolCard, RejectedWriteSwitchesToTheDiffWhenReady)
{
    // An outcome of nullopt stands for a future that ends in an exception. It must read the same
    // as a default RejectionDiffError, "(No changes)".
    for (const auto& [outcome, body] : std::initializer_list<std::pair<std::optional<RejectionDiff>, const char*>>{
             {RejectionDiff{RejectionDiffUpdate{{{DiffLineKind::deletion, 1, "old"}, {DiffLineKind::addition, 1, "new"}}}}, "1 - old\n1 + new"},
             {RejectionDiff{RejectionDiffCreate{}}, "fresh content"},
             {RejectionDiff{RejectionDiffError{}}, "(No changes)"},
             {RejectionDiff{RejectionDiffError{RejectionDiffError::Why::notRegular}}, "Not a regular file, so there is nothing to compare"},
             {RejectionDiff{RejectionDiffError{RejectionDiffError::Why::tooLarge}}, "The file on disk is too large to compare"},
             {std::nullopt, "(No changes)"}}) {
        // The future is still pending when the card is built, so the card has to start with the
        // rejected content and replace it later.
        Completer<RejectionDiff> diff;
        ToolCardResult r = ToolCardResult::withSummary("User rejected write to a.txt", false, true);
        r.detail = "fresh content";
        r.rejectionDiff = diff.future();
        WriteToolCardView card(toolCall("Write", kFile), "a.txt", r, true, {});
        EXPECT_EQ(shown(&card).section('\n', 1).simplified(), "User rejected write to a.txt fresh content");
        if (outcome)
            diff.complete(*outcome);
        else
            diff.completeError(std::make_exception_ptr(std::runtime_error("unreadable")));
        // qWait processes events for 20 ms, which gives the card the chance to take up the
        // completed diff.
        QTest::qWait(20);
        // Section 2 onwards skips the header and the summary line; just the part below them is
        // replaced.
        EXPECT_EQ(shown(&card).section('\n', 2).simplified(), QString(body).simplified());
    }
}

TEST(ReadToolCard, SuffixAndResultLine)
{
    using J = Json;
    // The last line is offset + limit - 1, so 5 and 10 give L5-14. A missing offset counts as 1, a
    // limit of 0 counts as no limit, and an offset of 1 alone covers the whole file and gives no
    // suffix. Pages win over an offset, and an offset given as a string is ignored.
    const struct {
        Json args;
        std::optional<QString> suffix;
    } suffixes[] = {
        {J{{"offset", 5}, {"limit", 10}}, "L5-14"},
        {J{{"limit", 10}}, "L1-10"},
        {J{{"offset", 1}}, std::nullopt},
        {J{{"offset", 7}}, "L7-"},
        {J{{"offset", 3}, {"limit", 0}}, "L3-"},
        {J{{"pages", "2-4"}, {"offset", 3}}, QString::fromUtf8("· pages 2-4")},
        {J{{"offset", "5"}}, std::nullopt},
    };
    for (const auto& s : suffixes)
        EXPECT_EQ(ReadToolCardView::headerSuffix(s.args), s.suffix) << s.args.dump();

    Json args = kFile;
    args["offset"] = 5;
    args["limit"] = 10;
    ReadToolCardView done(toolCall("Read", args), "src/main.cpp", ToolCardResult::withSummary("Read 10 lines"), {});
    EXPECT_EQ(shown(&done), QString::fromUtf8("Read (main.cpp) L5-14\n⎿ Read 10 lines"));
    // A plain-text answer is only a detail, which is never shown.
    ToolCardResult text;
    // With no summary there is no result line, and with an empty header detail there are no
    // parentheses, so the title stands alone.
    text.detail = "secret contents";
    ReadToolCardView plain(toolCall("Read", kFile), "", text, {});
    EXPECT_EQ(shown(&plain), "Read");
}

TEST(SearchToolCard, FilesOrDetailUnderTheSummary)
{
    ToolCardResult found = ToolCardResult::withSummary("Found 2 files");
    found.searchFiles = QStringList{"/w/a.ts", "/w/b.ts"};
    // The detail differs from the file list on purpose: when searchFiles is set, the unfolded part
    // must come from it.
    found.detail = "a.ts\nb.ts (never shown)";
    SearchToolCardView card(toolCall("Glob", {}), {"Glob", QString("*.ts")}, found, false, {});
    EXPECT_EQ(shown(&card), QString::fromUtf8("Glob (*.ts)\n⎿ Found 2 files"));
    // A folded card shows its chevron only while the pointer is over the header, so the hover has
    // to come before the click.
    hover(card.header(), true);
    QTest::mouseClick(card.chevron(), Qt::LeftButton);
    EXPECT_EQ(shown(&card), QString::fromUtf8("Glob (*.ts)\n⎿ Found 2 files\n/w/a.ts\n/w/b.ts"));

    ToolCardResult failed = ToolCardResult::withSummary("File not found", true);
    // A summary without files or detail leaves nothing to fold, so there is no chevron even though
    // the card is asked to start unfolded.
    SearchToolCardView nothing(toolCall("Grep", {}), {"Grep", std::nullopt}, failed, true, {});
    EXPECT_FALSE(nothing.chevron());
    EXPECT_EQ(shown(&nothing), QString::fromUtf8("Grep\n⎿ File not found"));
}
