/*
 * Tests the patch builder at three levels: exact hunks for small texts, the fallback for a large
 * rewrite, and agreement with GNU diff and the npm diff package. The peer comparison uses texts
 * that line up in only one way, since tools may differ where several alignments are equally good.
 * It starts the diff program and Node, so both must be available when the tests run.
 */
#include "utils/structured_patch.h"

#include "tests/support/node_json.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace tallisk {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// the hunk type; failures then show JSON instead of raw bytes.
void PrintTo(const StructuredPatchHunk& h, std::ostream* os)
{
    *os << structuredPatchToJson({h}).dump();
}
} // namespace tallisk

namespace {

QString numbered(int from, int to, const QString& prefix = "line ")
{
    QStringList l;
    for (int i = from; i <= to; ++i)
        l << prefix + QString::number(i);
    return l.join(u'\n');
}

// lineNo counts from 1 and must name an existing line, as the list is indexed without a check.
QString withLine(QString text, int lineNo, const QString& replacement)
{
    QStringList l = text.split(u'\n');
    l[lineNo - 1] = replacement;
    return l.join(u'\n');
}

TEST(StructuredPatch, HunkShapes)
{
    const QString ten = numbered(1, 10);
    struct Case {
        const char* name;
        QString oldText;
        QString newText;
        QList<StructuredPatchHunk> expected;
    };
    const QList<Case> cases = {
        {"equal", ten, ten, {}},
        {"final newline only", "a\nb", "a\nb\n", {{1, 2, 1, 3, {" a", " b", "+"}}}},
        {"middle line", ten, withLine(ten, 5, "five"),
         {{2, 7, 2, 7, {" line 2", " line 3", " line 4", "-line 5", "+five", " line 6", " line 7", " line 8"}}}},
        {"first line", ten, withLine(ten, 1, "one"),
         {{1, 4, 1, 4, {"-line 1", "+one", " line 2", " line 3", " line 4"}}}},
        {"empty old text", "", "x\ny", {{1, 1, 1, 2, {"-", "+x", "+y"}}}},
        {"carriage return is part of the line", "a\r\nb", "a\nb", {{1, 2, 1, 2, {"-a\r", "+a", " b"}}}},
        {"six apart join", numbered(1, 20), withLine(withLine(numbered(1, 20), 5, "x"), 12, "y"),
         {{2, 14, 2, 14, {" line 2", " line 3", " line 4", "-line 5", "+x", " line 6", " line 7", " line 8",
                          " line 9", " line 10", " line 11", "-line 12", "+y", " line 13", " line 14", " line 15"}}}},
        {"seven apart split", numbered(1, 20), withLine(withLine(numbered(1, 20), 5, "x"), 13, "y"),
         {{2, 7, 2, 7, {" line 2", " line 3", " line 4", "-line 5", "+x", " line 6", " line 7", " line 8"}},
          {10, 7, 10, 7, {" line 10", " line 11", " line 12", "-line 13", "+y", " line 14", " line 15", " line 16"}}}},
        // Where both orders fit, removals come first.
        {"tie removes first", "a\nb\nc", "a\nc\nb",
         {{1, 3, 1, 3, {" a", "-b", " c", "+b"}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildStructuredPatch(c.oldText, c.newText), c.expected) << c.name;

    // Compares the dumped text, not the parsed values, so the order of the keys is checked too.
    EXPECT_EQ(structuredPatchToJson(buildStructuredPatch("a", "b")).dump(),
              R"([{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-a","+b"]}])");
}

TEST(StructuredPatch, LargeRewriteIsOneBlock)
{
    // The differing middle is 3000 by 3000 lines, too large for the alignment table, so all
    // removals must come before all additions.
    const QString oldText = "head\n" + numbered(1, 3000, "old ") + "\ntail";
    const QString newText = "head\n" + numbered(1, 3000, "new ") + "\ntail";
    const auto hunks = buildStructuredPatch(oldText, newText);
    ASSERT_EQ(hunks.size(), 1);
    const StructuredPatchHunk& h = hunks[0];
    EXPECT_EQ(h.oldStart, 1);
    EXPECT_EQ(h.oldLines, 3002);
    EXPECT_EQ(h.newLines, 3002);
    // Index 0 is the context line " head"; the removals then fill 1 to 3000, the additions 3001 to
    // 6000, and " tail" comes last.
    EXPECT_EQ(h.lines[1], "-old 1");
    EXPECT_EQ(h.lines[3000], "-old 3000");
    EXPECT_EQ(h.lines[3001], "+new 1");
    EXPECT_EQ(h.lines[6000], "+new 3000");
    EXPECT_EQ(h.lines.last(), " tail");
}

// Hunks of GNU diff -U3 for the texts, each written with a final newline unless told not to.
QList<StructuredPatchHunk> gnuDiff(const QString& oldText, const QString& newText, bool terminate = true)
{
    QTemporaryDir dir;
    // The file is closed, and so flushed, when f leaves the lambda, before diff is started on it.
    const auto write = [&](const QString& name, const QString& text) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write((terminate ? text + "\n" : text).toUtf8());
    };
    write("a", oldText);
    write("b", newText);
    QProcess p;
    p.start("diff", {"-U3", dir.filePath("a"), dir.filePath("b")});
    p.waitForFinished();
    // Unified headers leave out a count of one, as in "@@ -1 +1 @@", so a missing group is read as
    // 1 below.
    static const QRegularExpression header(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
    QList<StructuredPatchHunk> hunks;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        if (const auto m = header.match(line); m.hasMatch()) {
            hunks.push_back({m.captured(1).toInt(), m.hasCaptured(2) ? m.captured(2).toInt() : 1,
                             m.captured(3).toInt(), m.hasCaptured(4) ? m.captured(4).toInt() : 1, {}});
        } else if (!hunks.isEmpty() && !line.isEmpty() && QStringLiteral(" -+").contains(line[0])) {
            // The "---" and "+++" file lines would pass the prefix test too, but they come before
            // the first header, while hunks is still empty. The note about a missing final newline
            // starts with a backslash and is skipped.
            hunks.last().lines << line;
        }
    }
    return hunks;
}

QList<StructuredPatchHunk> fromJson(const Json& list)
{
    QList<StructuredPatchHunk> out;
    for (const Json& h : list)
        out.push_back({h["oldStart"].get<int>(), h["oldLines"].get<int>(), h["newStart"].get<int>(),
                       h["newLines"].get<int>(), h["lines"].get<QStringList>()});
    return out;
}

TEST(StructuredPatch, AgreesWithPeersWhereOneAlignmentExists)
{
    // Distinct lines, so only one alignment is possible.
    const QString base = numbered(1, 30);
    const QList<std::pair<QString, QString>> cases = {
        {base, withLine(base, 15, "changed")},
        {base, withLine(base, 1, "first")},
        {base, withLine(base, 30, "last")},
        {base, withLine(withLine(base, 5, "x"), 12, "y")},
        {base, withLine(withLine(base, 5, "x"), 13, "y")},
        {base, numbered(1, 10) + "\n" + numbered(14, 30)},
        {base, numbered(1, 10) + "\nnew a\nnew b\n" + numbered(11, 30)},
        {base, numbered(3, 28)},
        {base, "top\n" + numbered(1, 8) + "\n" + numbered(10, 20) + "\nmid\n" + numbered(21, 30) + "\nend"},
        {numbered(1, 4), "zero\n" + numbered(1, 4)},
        {"only", "other"},
        {base, numbered(1, 12) + "\n" + numbered(1, 5, "fresh ") + "\n" + numbered(20, 30)},
    };
    Json input = Json::array();
    // The peers treat a newline as the end of a line, while the builder splits at it. With a
    // newline added here, "a\nb" is two lines on both sides; giving it to the builder as well
    // would add an empty third line.
    for (const auto& [a, b] : cases)
        input.push_back(Json::array({QString(a + "\n").toStdString(), QString(b + "\n").toStdString()}));
    const Json peer = test::runNodeJson(R"(
        const { structuredPatch } = require('diff');
        const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        console.log(JSON.stringify(cases.map(([a, b]) =>
            structuredPatch('a', 'b', a, b, '', '', { context: 3 }).hunks.map(h => ({
                oldStart: h.oldStart, oldLines: h.oldLines, newStart: h.newStart, newLines: h.newLines,
                lines: h.lines.filter(l => !l.startsWith('\\')) })))));)",
                                          input);
    // Stops the test here if the sizes differ, since the loop indexes peer by case number.
    ASSERT_EQ(peer.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const auto ours = buildStructuredPatch(cases[i].first, cases[i].second);
        EXPECT_EQ(ours, gnuDiff(cases[i].first, cases[i].second)) << "GNU diff, case " << i;
        EXPECT_EQ(ours, fromJson(peer[i])) << "npm diff, case " << i;
    }
}

TEST(StructuredPatch, DepartsFromPeersOnEmptyText)
{
    // The empty text is one empty line here; the peers see an empty file as no lines at all.
    const auto ours = buildStructuredPatch("", "x\n");
    // "" splits into one empty line and "x\n" into "x" and an empty line. The empty lines match as
    // a common suffix, so x is added before an unchanged line.
    EXPECT_EQ(ours, (QList<StructuredPatchHunk>{{1, 1, 1, 2, {"+x", " "}}}));
    // No newline is added here, so the old file is really empty and GNU diff reports start 0 and
    // count 0 for it.
    EXPECT_EQ(gnuDiff("", "x\n", false), (QList<StructuredPatchHunk>{{0, 0, 1, 1, {"+x"}}}));
}

} // namespace
