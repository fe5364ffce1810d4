/*
 * Checks the text helpers of tool cards and the widgets that show results. The helpers run through
 * tables of inputs and expected outputs. The widgets are shown at a given width and compared by
 * the text they draw, with resultShownAt doing the sizing. Some results also fill a field that has
 * to lose, so the expected text proves the order of choice as well as the layout.
 */
#include "app/dodedov_chat/cards/tool_result_views.h"

#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/render/file_path_link.h"
#include "app/dodedov_chat/cards/tool_card_text.h"
#include "utils/files/fs_paths.h"
#include "tests/support/outside_text_sinks_check.h"

#include <QtCore/QDir>
#include <QtTest/QTest>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Sizes the widget twice. The first pass sets the width and lets the layouts settle; only then is
// the height for that width known, and the second pass applies it before the text is read.
QString resultShownAt(QWidget* w, int width)
{
    w->resize(width, 50);
    w->show();
    QCoreApplication::processEvents();
    w->resize(width, w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height());
    QCoreApplication::processEvents();
    return test::drawnText(w);
}

} // namespace

TEST(ToolCardText, FormatsJsonLinesOnlyWhenFaithful)
{
    const struct {
        QString in, out;
    } cases[] = {
        {R"({"a":1,"b":[true]})", "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}"},
        {R"(ok {"a":1})", R"(ok {"a":1})"},
        {R"({"u":"a\/b"})", "{\n  \"u\": \"a/b\"\n}"},
        {R"({"n":1e2})", R"({"n":1e2})"},
        {R"({"s":"\u00e9"})", R"({"s":"\u00e9"})"},
        {"[1,2", "[1,2"},
        {"{", "{"},
        {"plain\n[]\n  {}  ", "plain\n[]\n{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatTerminalContent(c.in), c.out) << c.in.toStdString();
    // Each repeat is 8 characters, 10400 in all. A short text of such lines would be indented, but
    // one this long comes back untouched.
    const QString big = QStringLiteral("{\"a\":1}\n").repeated(1300);
    EXPECT_EQ(formatTerminalContent(big), big);
}

TEST(ToolCardText, FileArgumentsAndNames)
{
    // The home folder is looked up at run time, so the "~/x" row does not depend on the machine.
    const QString home = FsPaths::homeFolder().value_or(QDir::homePath());
    // A null file_path gives way to path, but a blank one does not: it yields an empty result even
    // with path set. Spaces around a path are dropped.
    const struct {
        Json args;
        QString path;
    } args[] = {
        {{{"file_path", "  /a/b.txt "}}, "/a/b.txt"},
        {{{"file_path", nullptr}, {"path", "/p"}}, "/p"},
        {{{"file_path", "   "}, {"path", "/p"}}, ""},
        {{{"file_path", 3}}, ""},
        {{{"path", "~/x"}}, home + "/x"},
        {Json::array(), ""},
    };
    for (const auto& c : args)
        EXPECT_EQ(resolveFileArg(c.args), c.path) << c.args.dump();

    // Backslashes separate folders as slashes do, and a path that ends in a separator has an empty
    // base name.
    EXPECT_EQ(fileBaseName(QStringLiteral("C:\\w\\a.cpp")), "a.cpp");
    EXPECT_EQ(fileBaseName(QStringLiteral("/a/b/")), "");
    EXPECT_EQ(fileBaseName(QStringLiteral("plain")), "plain");

    // The second path is shown when it is a plain relative one; "../a.h" gives the first path
    // instead. With no first path, the second is used as it stands.
    EXPECT_EQ(filePathTooltip("/abs/a.h", ""), "/abs/a.h");
    EXPECT_EQ(filePathTooltip("/abs/src/a.h", "src/a.h"), "src/a.h");
    EXPECT_EQ(filePathTooltip("/abs/a.h", "../a.h"), "/abs/a.h");
    EXPECT_EQ(filePathTooltip("", "~/a.h"), "~/a.h");
    EXPECT_EQ(filePathTooltip("/abs/a.h", "/abs/a.h"), "/abs/a.h");
}

TEST(ToolResultViews, ResultLinesShowTitlesBodiesAndFileLinks)
{
    QStringList opened;
    ChatLinkHandlers handlers{.openFileInEditor = [&](const QString& p, auto, auto) { opened << p; }};
    // One line of each form: a title, a body with a path, markdown, and a body whose path is empty
    // and has to be drawn as plain text.
    const QList<ToolResultLine> lines{
        {"Found 2 files", ToolResultLineKind::title, std::nullopt, false},
        {"changed ", ToolResultLineKind::body, QStringLiteral("/w/src/main.cpp"), false},
        {"**bold** note", ToolResultLineKind::body, std::nullopt, true},
        {"plain", ToolResultLineKind::body, QStringLiteral(""), false},
    };
    ToolCardResult result;
    result.lines = lines;
    result.summary = QStringLiteral("never shown: lines win");
    ToolCardResultRow row(result, handlers);
    EXPECT_EQ(resultShownAt(&row, 500), QStringLiteral("Found 2 files\n⎿ changed main.cpp\nbold note\nplain"));

    auto links = row.findChildren<FilePathLink*>();
    // Two lines carry a path, but the empty one must not become a link.
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0]->toolTip(), "/w/src/main.cpp");
    // The click has to hand over the full path, although only the base name is drawn.
    QTest::mouseClick(links[0], Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{"/w/src/main.cpp"});

    // A link without a path must not call the handler, so the count stays at the one click made
    // above.
    FilePathLink empty(QString(), QStringLiteral("x"), {}, handlers);
    resultShownAt(&empty, 100);
    QTest::mouseClick(&empty, Qt::LeftButton);
    EXPECT_EQ(opened.size(), 1);
}

TEST(ToolResultViews, SegmentsSummaryDiffAndDetail)
{
    ToolCardResult segments;
    // The JSON follows other text on its line, so it is not indented, and the colour codes must
    // not appear in the drawn text.
    segments.segments = QList<ToolResultSegment>{{ToolResultSegment::Kind::output, QString::fromUtf8("\x1b[31mred\x1b[0m {\"a\":1}")},
                                                 {ToolResultSegment::Kind::warning, "Shell cwd was reset to /p"}};
    ToolCardResultRow segmentRow(segments, {});
    EXPECT_EQ(resultShownAt(&segmentRow, 500), QStringLiteral("red {\"a\":1}\nShell cwd was reset to /p"));

    ToolCardResult diff = ToolCardResult::withSummary(QStringLiteral("Updated /a.txt"));
    // Numbers 9 and 10 show that the gutter is padded to a common width, and the truncation row
    // that it stays blank without a number.
    diff.diffLines = QList<DiffLine>{{DiffLineKind::context, 9, "keep"},
                                     {DiffLineKind::deletion, 10, "old"},
                                     {DiffLineKind::addition, 10, "new"},
                                     {DiffLineKind::truncation, std::nullopt, "+3 lines"}};
    diff.detail = QStringLiteral("never shown: the diff wins");
    ToolCardResultRow diffRow(diff, {});
    EXPECT_EQ(resultShownAt(&diffRow, 500), QStringLiteral("⎿ Updated /a.txt\n   9   keep\n  10 - old\n  10 + new\n     ... +3 lines"));

    // A long detail scrolls inside its 200-pixel box.
    ToolCardResult detail = ToolCardResult::withSummary(QStringLiteral("failed"), true);
    // A hundred lines are far higher than the box, and no limit is set here, so the default for
    // details applies.
    detail.detail = QStringLiteral("line of detail\n").repeated(100);
    ToolCardResultRow detailRow(detail, {});
    resultShownAt(&detailRow, 400);
    auto* body = detailRow.findChild<ScrollableResultBody*>();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->height(), 200);
}

TEST(ToolResultViews, HeaderRowKeepsToTwoLines)
{
    ToolCardHeaderRow plain(QStringLiteral("Bash"), std::nullopt);
    EXPECT_EQ(resultShownAt(&plain, 300), "Bash");
    // An empty detail must not leave empty brackets behind the title.
    ToolCardHeaderRow empty(QStringLiteral("Bash"), QString());
    EXPECT_EQ(empty.text(), "Bash");

    // The detail is 400 characters long, too much for two lines of 300 pixels, so the second line
    // has to end in an ellipsis.
    ToolCardHeaderRow long_(QStringLiteral("Fetch"), QStringLiteral("word ").repeated(80));
    const QString text = resultShownAt(&long_, 300);
    EXPECT_EQ(text.count(u'\n'), 1) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Fetch (word")));
    EXPECT_TRUE(text.endsWith(QString(QChar(0x2026))));
    // 26 is the line box height of the secondary style; the row must be exactly two of them high.
    EXPECT_EQ(long_.height(), 2 * 26);
}

// The painted texts of a card that carry what the model wrote: the header's detail and a file
// path link draw hidden characters as markers, on one line, and stay light with a megabyte.
TEST(ToolResultViews, PaintedModelTextsShowHiddenCharactersAsMarkers)
{
    test::HostileTexts hostile;
    // Without the prepared texts the checks below would have nothing to work on, so the test stops
    // here.
    ASSERT_TRUE(hostile.ready());
    const std::vector<OutsideTextSink> sinks{
        {"tool card header", [](const OutsideText& t) { return new ToolCardHeaderRow(QStringLiteral("Read"), t.unshownText()); }},
        {"file path link", [](const OutsideText& t) {
             return new FilePathLink(t.unshownText(), t.unshownText(), FilePathLink::Options{.singleLine = true}, {});
         }},
    };
    test::expectSinksShowPlainCharacters(sinks, hostile.names());
}
