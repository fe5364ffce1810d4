/*
 * Feeds result maps to the read, send, edit and write card builders and checks the summaries, line
 * counts and rejection diffs that come back. Most maps are written by hand, but the edit test
 * takes its map from a real Read and Edit of a file the fixture writes. A rejected write hands its
 * diff over as a shared task, so the tests run that task to its end before they compare the
 * outcome. The last test calls loadRejectionDiff directly, with targets it has to turn down.
 */
#include "app/state/tool_cards/file_tool_cards.h"

#include "tests/support/file_tools_fixture.h"
#include "utils/async/shared_task.h"

#include <sys/stat.h>

using namespace tallisk;

namespace {

class FileToolCardsTest : public test::FileToolsFixture {};

TEST_F(FileToolCardsTest, ResultSummaries)
{
    const ReadToolCard read;
    const SendUserFileCard send;
    // The first row nests its fields under data and the others keep them at the top level, so both
    // shapes must be read. For the image, 262144 / 1024 gives the 256.0 KB of the summary.
    const struct {
        const ToolCardBuilder* card;
        Json result;
        std::optional<QString> summary;
    } cases[] = {
        {&read, Json{{"ok", true}, {"data", {{"lines_returned", 1}}}}, "Read 1 line"},
        {&read, Json{{"lines_returned", 12}}, "Read 12 lines"},
        {&read, Json{{"kind", "file_unchanged"}}, "Read 0 lines"},
        {&read, Json{{"kind", "notebook"}, {"cell_count", 1}}, "Read 1 cell"},
        {&read, Json{{"kind", "image"}, {"bytes", 262144}}, "Read image (256.0 KB)"},
        {&send, Json{{"files", Json::array({Json::object()})}}, "1 file delivered to user"},
        {&send, Json{{"files", Json::array({Json::object(), Json::object()})}}, "2 files delivered to user"},
        {&send, Json{{"files", Json::array()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto card = c.card->buildToolResultCard(c.result, false);
        // No card and a card without a summary both become std::nullopt here, so the empty files
        // list passes either way.
        EXPECT_EQ(card ? card->summary : std::nullopt, c.summary) << c.result.dump();
    }
    EXPECT_EQ(read.buildToolUseErrorMessage(Json{{"message", "file does not exist: a"}}, false)->summary, "File not found");
    EXPECT_FALSE(read.buildToolUseErrorMessage(Json{{"message", "file does not exist: a"}}, true));
}

// The card of a real edit shows the diff lines of its patch.
TEST_F(FileToolCardsTest, EditCardsShowDiffLines)
{
    writeFile("e.txt", "a\nb\n");
    data("Read", Json{{"file_path", "e.txt"}});
    const Json r = call("Edit", Json{{"file_path", "e.txt"}, {"old_string", "b"}, {"new_string", "c"}});
    const EditToolCard card;
    const auto c = card.buildToolResultCard(r, false);
    ASSERT_TRUE(c && c->diffLines);
    EXPECT_EQ(c->summary, "Updated e.txt");
    EXPECT_EQ(c->linesAdded, 1);
    EXPECT_EQ(c->linesRemoved, 1);
    EXPECT_EQ(c->maxBodyHeight, 600);
    // The trailing newline of "a\nb\n" leaves an empty third line, which the diff keeps as
    // context. The deletion carries its old line number and the addition its new one, so both are
    // 2.
    const QList<DiffLine> expected = {{DiffLineKind::context, 1, "a"}, {DiffLineKind::deletion, 2, "b"},
                                      {DiffLineKind::addition, 2, "c"}, {DiffLineKind::context, 3, ""}};
    EXPECT_EQ(*c->diffLines, expected);

    // An empty oldString is shown as a newly written file. "x\ny\n" counts as 2 lines because the
    // final newline starts no third one, and there is no removed count at all, not a zero.
    const auto created = card.buildToolResultCard(Json{{"oldString", ""}, {"newString", "x\ny\n"}}, false);
    EXPECT_EQ(created->summary, "Wrote **2** lines");
    EXPECT_FALSE(created->linesRemoved);
    EXPECT_EQ(card.buildToolUseErrorMessage(Json{{"message", "File has not been read yet. Read it first"}}, false)->summary,
              "File must be read first");
    EXPECT_EQ(card.buildToolUseErrorMessage(Json{{"message", "boom"}}, false)->summary, "Error editing file");
}

TEST_F(FileToolCardsTest, WriteCardsAndRejections)
{
    const WriteToolCard card(resolver);
    EXPECT_EQ(card.buildToolResultCard(Json{{"type", "create"}, {"content", "x"}}, false)->summary, "Wrote 1 line");
    EXPECT_EQ(card.buildToolResultCard(Json{{"content", ""}}, false)->summary, "Wrote empty file");
    EXPECT_EQ(card.buildToolResultCard(Json{{"type", "update"}, {"filePath", "f"}, {"content", "a\nb"}}, false)->summary,
              "Updated f (2 lines)");

    QString fifteen;
    for (int i = 1; i <= 15; ++i)
        fifteen += QStringLiteral("%1\n").arg(i);
    const auto missing = card.buildToolUseRejectedMessage(Json{{"file_path", path("nope.txt")}, {"content", fifteen}}, false);
    EXPECT_EQ(missing->summary, "User rejected write to nope.txt");
    EXPECT_TRUE(missing->isRejected);
    // Nine newlines out of fifteen show that the preview is cut when not verbose; the verbose card
    // below keeps the whole content.
    EXPECT_EQ(missing->detail->count(u'\n'), 9);
    EXPECT_EQ(card.buildToolUseRejectedMessage(Json{{"file_path", "v.txt"}, {"content", fifteen}}, true)->detail, fifteen);
    EXPECT_EQ(test::runTask(awaitShared(*missing->rejectionDiff)), RejectionDiff(RejectionDiffCreate{}));

    writeFile("have.txt", "1\n2\n");
    const auto update = card.buildToolUseRejectedMessage(Json{{"file_path", "have.txt"}, {"content", "1\n3\n"}}, false);
    const RejectionDiff diff = test::runTask(awaitShared(*update->rejectionDiff));
    ASSERT_TRUE(std::holds_alternative<RejectionDiffUpdate>(diff));
    // The four lines are 1 as context, 2 removed, 3 added and the empty line after the last
    // newline.
    EXPECT_EQ(std::get<RejectionDiffUpdate>(diff).lines.size(), 4);
    // The bytes E9 E8 are not valid UTF-8, so the old text cannot be compared and the outcome is
    // an error, not an update.
    writeFile("latin1.txt", QByteArray("\xe9\xe8", 2));
    EXPECT_EQ(test::runTask(loadRejectionDiff(path("latin1.txt"), "x")), RejectionDiff(RejectionDiffError{}));
}

// A rejected write names any path the model chose: what is there is judged before it is
// opened, and read on a worker within a bound.
TEST_F(FileToolCardsTest, ARejectionNeverOpensWhatIsNotARegularFileNorReadsPastItsBound)
{
    using Why = RejectionDiffError::Why;
    const QString fifo = path("pipe");
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that opened it
    // first would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path("notes.md")));
    // One byte more than 10 MiB, as 10 * 1048576 = 10485760.
    QByteArray big(10485761, 'a');
    writeFile("big.txt", big);
    const struct {
        const char* name;
        QString target;
        RejectionDiff expected;
    } cases[] = {
        {"a FIFO no one writes to", fifo, RejectionDiffError{Why::notRegular}},
        {"an endless device", QStringLiteral("/dev/zero"), RejectionDiffError{Why::notRegular}},
        {"a link to an endless device", path("notes.md"), RejectionDiffError{Why::notRegular}},
        {"a folder", work, RejectionDiffError{Why::notRegular}},
        {"more text than the comparison takes", path("big.txt"), RejectionDiffError{Why::tooLarge}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::runTask(loadRejectionDiff(c.target, "x")), c.expected) << c.name;
}

} // namespace
