/*
 * Checks the text formatters against exact strings, so a change in spacing, rounding or wording
 * shows up as a failure. Numbers are tested in tables of input and expected text, with values on
 * both sides of each switch in format. The two reports are built from hand-filled usage data, and
 * the release notes reader gets real files in a temporary directory that is removed when the test
 * ends.
 */
#include "commands/builtin_text.h"

#include "services/compact/context_usage.h"
#include "services/state/session_cost_accumulator.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace tallisk {
namespace {

TEST(BuiltinTextTest, NumbersDurationsAndMoney)
{
    // 999 and 1000 stand on either side of the first comma; 1234567 needs the insertion loop
    // twice.
    const std::pair<qint64, const char*> tokens[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"}};
    for (const auto& [n, text] : tokens)
        EXPECT_EQ(formatTokens(n), text) << n;

    // 59999 shows rounding down below a minute, while 3599500, which is 3599.5 seconds, shows the
    // shared formatter rounding up to the full hour. 0.4 and -1500 reach the last branch with its
    // one decimal.
    const std::pair<double, const char*> durations[] = {{0, "0s"},        {500, "0s"},          {59999, "59s"},
                                                        {61000, "1m 1s"}, {3600000, "1h 0m 0s"}, {3599500, "1h 0m 0s"},
                                                        {90000000, "1d 1h 0m"}, {0.4, "0.0s"},   {-1500, "-1.5s"}};
    for (const auto& [ms, text] : durations)
        EXPECT_EQ(formatDurationText(ms), text) << ms;

    EXPECT_EQ(formatCostText(0.0123), "$0.0123");
    EXPECT_EQ(formatCostText(1.5), "$1.50");
    // The boundary itself belongs to the four-digit side, since the test in the formatter is
    // strictly greater.
    EXPECT_EQ(formatCostText(0.5), "$0.5000");

    // 999960 is the case where rounding carries into the next unit: it must not read "1000.0k".
    const std::pair<qint64, const char*> compact[] = {{56, "56"}, {999, "999"}, {1000, "1.0k"}, {1234, "1.2k"}, {1500000, "1.5m"},
                                                      {999960, "1.0m"}, {2500000000, "2.5b"}};
    for (const auto& [n, text] : compact)
        EXPECT_EQ(formatCompactCount(n), text) << n;
}

TEST(BuiltinTextTest, CostReportWithAndWithoutModels)
{
    // No usage and no totals: the report must end in the single all-zero usage line, without a
    // list of models.
    SessionCostAccumulator empty;
    EXPECT_EQ(formatCostReport(empty), "Total cost:            $0.0000\n"
                                       "Total duration (API):  0s\n"
                                       "Total duration (wall): 0s\n"
                                       "Total code changes:    0 lines added, 0 lines removed\n"
                                       "Usage:                 0 input, 0 output, 0 cache read, 0 cache write");

    SessionCostAccumulator used;
    ModelUsage a;
    a.inputTokens = 1234;
    a.outputTokens = 56;
    a.costUSD = 0.012;
    ModelUsage b;
    b.inputTokens = 10;
    b.webSearchRequests = 2;
    b.costUSD = 0.75;
    // The totals are set separately from the per-model figures; 0.762 is the sum of 0.012 and 0.75
    // and prints as "$0.76".
    SessionCostAccumulator::Totals totals;
    totals.totalCostUSD = 0.762;
    totals.totalAPIDuration = 61000;
    totals.totalLinesAdded = 1;
    totals.totalLinesRemoved = 2;
    used.restore({{QStringLiteral("glm-4"), a}, {QStringLiteral("a-very-long-model-name-x"), b}}, totals, 61000);
    const QString report = formatCostReport(used);
    EXPECT_TRUE(report.contains("Total cost:            $0.76\n")) << report.toStdString();
    EXPECT_TRUE(report.contains("Total duration (API):  1m 1s\n"));
    EXPECT_TRUE(report.contains("Total duration (wall): 1m 1s\n"));
    EXPECT_TRUE(report.contains("Total code changes:    1 line added, 2 lines removed\nUsage by model:\n"));
    // The name with its colon takes 21 columns. The line also shows that web search is left out at
    // zero and that 0.012 dollars keeps four digits.
    EXPECT_TRUE(report.contains("\n               glm-4:1.2k input, 56 output, 0 cache read, 0 cache write ($0.0120)"))
        << report.toStdString();
    // With its colon this name has 25 characters, more than the column, so it must appear whole
    // and without padding.
    EXPECT_TRUE(report.endsWith("\na-very-long-model-name-x:10 input, 0 output, 0 cache read, 0 cache write, 2 web search ($0.75)"))
        << report.toStdString();
}

TEST(BuiltinTextTest, ContextMarkdown)
{
    // A window of 0 must give "0.0%" instead of a division by zero, and the text must end without
    // trailing line breaks.
    ContextUsageData none;
    none.model = QStringLiteral("m");
    EXPECT_EQ(formatContextAsMarkdown(none), "## Context Usage\n\n**Model:** m\n**Tokens:** 0 / 0 (0.0%)");

    ContextUsageData d;
    d.model = QStringLiteral("glm");
    d.contextWindow = 200000;
    d.totalTokens = 12345;
    // The order is mixed on purpose of the check: free space comes first here but must be printed
    // after the ordinary rows, followed by the buffer, and the entry with 0 tokens must vanish.
    d.categories = {{"Free space", 150000}, {"System prompt", 2000}, {"Empty", 0}, {"Autocompact buffer", 40000}, {"Messages", 10345}};
    d.mcpTools = {{"search", "web", 120}};
    d.skills = {{"deploy", "project", 30}};
    // Agents and memory files are left empty in d, so their headings must be absent between the
    // tools and the skills.
    EXPECT_EQ(formatContextAsMarkdown(d), "## Context Usage\n\n"
                                          "**Model:** glm\n"
                                          "**Tokens:** 12,345 / 200,000 (6.2%)\n\n"
                                          "### Estimated usage by category\n\n"
                                          "| Category | Tokens | Percentage |\n"
                                          "|----------|--------|------------|\n"
                                          "| System prompt | 2,000 | 1.0% |\n"
                                          "| Messages | 10,345 | 5.2% |\n"
                                          "| Free space | 150,000 | 75.0% |\n"
                                          "| Autocompact buffer | 40,000 | 20.0% |\n\n"
                                          "### MCP Tools\n\n"
                                          "| Tool | Server | Tokens |\n"
                                          "|------|--------|--------|\n"
                                          "| search | web | 120 |\n\n"
                                          "### Skills\n\n"
                                          "| Skill | Source | Tokens |\n"
                                          "|-------|--------|--------|\n"
                                          "| deploy | project | 30 |");

    // Starts from a copy of d and clears the other tables, so the name could only come from the
    // category table.
    ContextUsageData onlyFree = d;
    onlyFree.categories = {{"Free space", 150000}};
    onlyFree.mcpTools.clear();
    onlyFree.skills.clear();
    EXPECT_FALSE(formatContextAsMarkdown(onlyFree).contains("Free space")) << "the table needs one ordinary category";
}

TEST(BuiltinTextTest, ReleaseNotesAndEveryWayTheyCanBeUnreadable)
{
    QTemporaryDir dir;
    // Returns the path for direct use in the calls below. The file object closes at the end of the
    // lambda, so the content is on disk before the reader opens it. EXPECT is needed here because
    // a fatal ASSERT cannot be used in a function that returns a value.
    const auto write = [&](const char* name, const QByteArray& body) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        return path;
    };
    // The newer version comes first in the file and must stay first in the text; the accented word
    // checks that UTF-8 survives.
    EXPECT_EQ(releaseNotesText(write("ok.json", R"({"1.2.0": ["Fix A", "Add B"], "1.1.0": ["Première"]})")),
              QString::fromUtf8("Version 1.2.0:\n· Fix A\n· Add B\n\nVersion 1.1.0:\n· Première"));
    const QString none = QStringLiteral("No release notes available.");
    // From here on each case fails at a different point: opening, parsing, an empty object, a
    // wrong top-level type, then bad entries.
    EXPECT_EQ(releaseNotesText(dir.filePath("missing.json")), none);
    EXPECT_EQ(releaseNotesText(write("bad.json", "{not json")), none);
    EXPECT_EQ(releaseNotesText(write("empty.json", "{}")), none);
    EXPECT_EQ(releaseNotesText(write("list.json", "[]")), none);
    // The valid "a" before the number must not be returned as a partial result.
    EXPECT_EQ(releaseNotesText(write("mixed.json", R"({"1.0": ["a", 2]})")), none);
    EXPECT_EQ(releaseNotesText(write("text.json", R"({"1.0": "a"})")), none);
}

} // namespace
} // namespace tallisk
