/*
 * Drives a find controller through whole searches and replaces with a real rg over files written
 * into the fixture's projects, then checks the state it publishes, the tab it opens and the bytes
 * left on disk. The controller tests share one fixture: a query is set, the task is run to its
 * end, and the published state is read afterwards. A replace works on the results of the search
 * before it, so the replace tests search first. The formatter tests need no fixture, as they call
 * functions on hand-built values and compare text, targets and decorations.
 */
#include "app/coding/find/cc_find_providers.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/find/cc_find_results_format.h"
#include "tests/support/required_peer.h"
#include "utils/files/user_file_save.h"

#include <QtCore/QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class FindControllerTest : public CodingFixture {
protected:
    void SetUp() override
    {
        CodingFixture::SetUp();
        TALLISK_REQUIRE_PEERS(missingPrograms({QStringLiteral("rg")}));
        restoredTabs();
        // findExecutable gives an empty string when the PATH has no rg, which is why the
        // requirement on the peer program stands before this call.
        find().setExecutableForTests(QStandardPaths::findExecutable(QStringLiteral("rg")));
    }
    FindController& find() { return container->read(findProvider); }
    // Sets both fields on each call, so leaving out where also clears the Where of an earlier
    // search. The task is run to its end before returning; the result is empty when no search was
    // run, for example for an empty query.
    std::optional<TextSearchSummary> search(const QString& query, const QString& where = {})
    {
        find().setQuery(query);
        find().setWhere(where);
        return runTask(find().search());
    }
    // Reads the results without checking that there are any, so a search or a published list must
    // come first. Names are sorted because rg searches in parallel and reports files in no fixed
    // order.
    QStringList shownPaths()
    {
        QStringList out;
        for (const FileMatches& f : find().value().results->files)
            out << QFileInfo(f.path).fileName();
        out.sort();
        return out;
    }
};

TEST_F(FindControllerTest, ASearchFillsTheResultsTabAndEndsWithItsSummary)
{
    // One match in a.txt and two on a single line of b.txt make 3 matches in 2 files: the count is
    // of occurrences, not of matching lines.
    writeFile(QStringLiteral("a.txt"), "one needle\ntwo\n");
    writeFile(QStringLiteral("src/b.txt"), "needle needle\n");
    writeFile(QStringLiteral("c.txt"), "nothing\n");
    const std::optional<TextSearchSummary> summary = search(QStringLiteral("needle"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->matchCount, 3);
    EXPECT_EQ(summary->fileCount, 2);
    const FindState& s = find().value();
    EXPECT_EQ(s.status, FindStatus::done);
    // Results are optional in the state; the assert ends the test before the lines below
    // dereference them.
    ASSERT_TRUE(s.results);
    EXPECT_EQ(s.results->header, QStringLiteral("Searching for \"needle\""));
    EXPECT_EQ(s.results->footer, QStringLiteral("3 matches across 2 files"));
    EXPECT_EQ(s.results->baseDir, projectA.path());
    EXPECT_EQ(shownPaths(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    // The results tab opened, pinned.
    const std::optional<TabItem> active = tabs().value().activeTab();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->kind, TabKind::findResults);
    EXPECT_FALSE(tabs().value().isPreview(*active));
    EXPECT_EQ(find().queryHistory(), QStringList{QStringLiteral("needle")});
}

TEST_F(FindControllerTest, ANewSearchCancelsTheRunningOneAndNoneOfItsResultsShow)
{
    for (int i = 0; i < 40; ++i)
        writeFile(QStringLiteral("alpha%1.txt").arg(i), "alpha\n");
    writeFile(QStringLiteral("beta.txt"), "beta\n");
    find().setQuery(QStringLiteral("alpha"));
    // The first task is held and not waited for, so the second search begins while the first has
    // not delivered its summary.
    Task<std::optional<TextSearchSummary>> first = find().search();
    find().setQuery(QStringLiteral("beta"));
    const std::optional<TextSearchSummary> second = runTask(find().search());
    // The replaced search must still finish when awaited: it yields a summary marked cancelled,
    // not an empty optional and not a task that hangs.
    const std::optional<TextSearchSummary> firstSummary = runTask(std::move(first));
    ASSERT_TRUE(firstSummary && second);
    EXPECT_TRUE(firstSummary->cancelled);
    EXPECT_EQ(second->matchCount, 1);
    // The forty alpha files would show up here if even one late batch of the first search reached
    // the state.
    EXPECT_EQ(shownPaths(), QStringList{QStringLiteral("beta.txt")});
    EXPECT_EQ(find().value().results->footer, QStringLiteral("1 match across 1 file"));
}

TEST_F(FindControllerTest, ReplaceSkipsDirtyOpenFilesHoweverTheirPathIsSpelled)
{
    // One, two and one matches: the file left free to change has two, so the counts in the report
    // tell it apart from the others.
    const QString a = writeFile(QStringLiteral("sub/a.txt"), "foo\n");
    const QString b = writeFile(QStringLiteral("b.txt"), "foo foo\n");
    const QString c = writeFile(QStringLiteral("c.txt"), "foo\n");
    // The same files reached through a link to the project and through "." and "..".
    const QString link = QDir(projectB.path()).filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(projectA.path(), link));
    tabs().openTab(fileTab(projectA.path() + QStringLiteral("/./sub/../sub/a.txt"), true), true);
    tabs().openTab(fileTab(link + QStringLiteral("/c.txt"), true), true);
    ASSERT_TRUE(search(QStringLiteral("foo")));
    const QStringList dirty = find().dirtyOpenFilesInResults();
    // Both odd spellings must be matched to files in the results; b.txt is in the results too but
    // is not open, so it is not counted.
    EXPECT_EQ(dirty.size(), 2);
    find().setReplace(QStringLiteral("bar"));
    // The set names the files to leave alone. It is passed exactly as the controller returned it,
    // so the spelling used there must be one the replace recognises.
    const std::optional<ReplaceReport> report = runTask(find().replaceInResults(QSet<QString>(dirty.begin(), dirty.end())));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->filesChanged, 1);
    EXPECT_EQ(report->matchesReplaced, 2);
    // The report is keyed by the clean path, although the tab was opened with "/./sub/../sub/" in
    // its path.
    EXPECT_EQ(report->skipped.value(QDir::cleanPath(a)), QStringLiteral("unsaved changes in editor"));
    EXPECT_EQ(report->skipped.size(), 2);
    // A file left alone on purpose counts as skipped, never as failed.
    EXPECT_TRUE(report->failed.isEmpty());
    QFile fa(a), fb(b), fc(c);
    ASSERT_TRUE(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly) && fc.open(QIODevice::ReadOnly));
    EXPECT_EQ(fa.readAll(), "foo\n");
    EXPECT_EQ(fb.readAll(), "bar bar\n");
    EXPECT_EQ(fc.readAll(), "foo\n");
    // The footer of the search is replaced by the outcome: b.txt gives 2 matches in 1 file, a.txt
    // and c.txt the 2 skipped.
    EXPECT_EQ(find().value().results->footer, QStringLiteral("Replaced 2 matches in 1 file (2 skipped)"));
}

// What the replace writes is what the search showed, over the bytes it read: a file changed
// since the search, or written by another program while the replace saves it, is left as that
// program wrote it and named; a hard-linked file stays one file.
TEST_F(FindControllerTest, ReplaceChangesOnlyWhatTheSearchShowedAndNamesWhatChangedSince)
{
    // A file that can't be opened reads as "<missing>", so a file lost during the replace fails
    // the comparison instead of passing as an empty one.
    const auto bytesOf = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    // Truncates and writes in place, so the file stays the same one on disk. A failed assert
    // leaves only this lambda, not the test that called it.
    const auto overwrite = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const QString plain = writeFile(QStringLiteral("plain.txt"), "foo\n");
    // The added line will come after the shown ones, so the shown lines still read the same and
    // only the rest of the file gives the change away.
    const QString grown = writeFile(QStringLiteral("grown.txt"), "foo\nkeep\n");
    const QString edited = writeFile(QStringLiteral("edited.txt"), "x foo\n");
    const QString linked = writeFile(QStringLiteral("linked.txt"), "foo\n");
    const QString raced = writeFile(QStringLiteral("raced.txt"), "foo\n");
    // "keep" later becomes "kept": the size stays 9 bytes and the matching line is untouched, so
    // neither the size nor the matching line is enough to notice the change.
    const QString sameLength = writeFile(QStringLiteral("same-length.txt"), "foo\nkeep\n");
    // Lines the results cut: a match past the cut is not shown, so it is not replaced either,
    // there from the start or added after the search on a line that still reads as shown.
    const QByteArray filler(1000, 'x');
    // The second "foo" starts at offset 1003, beyond the part of the line the results hold. The
    // file itself does not change, and it must still be skipped as a whole instead of replacing
    // just the first match.
    const QString cut = writeFile(QStringLiteral("long.txt"), "foo" + filler + "foo\n");
    // Starts with a single match and gets its second one past the cut after the search, so the
    // visible part of the line is the same before and after.
    const QString cutGrown = writeFile(QStringLiteral("longer.txt"), "foo" + filler + "\n");
    const QString otherName = QDir(projectB.path()).filePath(QStringLiteral("other-name.txt"));
    // A hard link can't cross filesystems, so both project directories must lie on the same one;
    // otherwise the test stops here.
    ASSERT_EQ(::link(QFile::encodeName(linked).constData(), QFile::encodeName(otherName).constData()), 0);
    // Must run before the overwrites below: it fixes what counts as shown, and each later change
    // is judged against it.
    ASSERT_TRUE(search(QStringLiteral("foo")));

    // After the search: a match the user never saw, and a shown line that reads otherwise now.
    overwrite(grown, "foo\nkeep\nfoo unseen\n");
    overwrite(edited, "y foo\n");
    overwrite(cutGrown, "foo" + filler + "foo\n");
    // The same size, on a line without a match: the preview showed the older file.
    overwrite(sameLength, "foo\nkept\n");
    // While the replace saves: another program writes the file.
    setUserFileSaveHookForTests([&](UserFileSaveStage stage, const QString& target) {
        // Limited to one stage and one file name, so the other saves go through undisturbed. The
        // write lands after the replace has begun saving and before the save makes its check,
        // which is the moment a change is easiest to lose.
        if (stage == UserFileSaveStage::beforeCheck && QFileInfo(target).fileName() == QStringLiteral("raced.txt"))
            overwrite(target, "outside\n");
    });
    find().setReplace(QStringLiteral("bar"));
    // The empty set excludes nothing, so each skip below comes from the replace's own checks and
    // not from the caller.
    const std::optional<ReplaceReport> report = runTask(find().replaceInResults({}));
    // The hook holds references to locals of this test, so it is removed before the assert below
    // can return early and leave it behind with dangling references.
    setUserFileSaveHookForTests({});
    ASSERT_TRUE(report);

    EXPECT_EQ(bytesOf(plain), "bar\n");
    EXPECT_EQ(bytesOf(grown), "foo\nkeep\nfoo unseen\n");
    EXPECT_EQ(bytesOf(edited), "y foo\n");
    EXPECT_EQ(bytesOf(raced), "outside\n");
    EXPECT_EQ(bytesOf(sameLength), "foo\nkept\n");
    // Not even the first, visible match was replaced: a file is either changed for all its matches
    // or left alone.
    EXPECT_EQ(bytesOf(cut), "foo" + filler + "foo\n");
    EXPECT_EQ(bytesOf(cutGrown), "foo" + filler + "foo\n");
    // Both names must show the new text. Saving by moving a new file over linked.txt would leave
    // the other name with the old "foo".
    EXPECT_EQ(bytesOf(linked), "bar\n");
    EXPECT_EQ(bytesOf(otherName), "bar\n") << "the hard link was split";
    // Only plain.txt and linked.txt. The second name of the linked file lies in projectB, outside
    // the search, and adds nothing to the count.
    EXPECT_EQ(report->filesChanged, 2);
    EXPECT_TRUE(report->failed.isEmpty());
    // Reduces the paths to file names and sorts them, so the comparison depends neither on the
    // project's location nor on the order of the keys.
    const QStringList skipped = [&] { QStringList k = report->skipped.keys(); for (QString& p : k) p = QFileInfo(p).fileName(); k.sort(); return k; }();
    EXPECT_EQ(skipped, (QStringList{QStringLiteral("edited.txt"), QStringLiteral("grown.txt"), QStringLiteral("long.txt"), QStringLiteral("longer.txt"),
                                    QStringLiteral("raced.txt"), QStringLiteral("same-length.txt")}));
    const QString named = notReplacedText(*report, projectA.path());
    EXPECT_EQ(named, QStringLiteral("edited.txt: changed since the search\ngrown.txt: changed since the search\n"
                                    "long.txt: has matches the search did not show\nlonger.txt: has matches the search did not show\n"
                                    "raced.txt: changed since the search\nsame-length.txt: changed since the search"));
    // The limit caps the files named, not those counted: of 6 skipped files, 1 is named and the
    // last line sums up the other 5.
    EXPECT_EQ(notReplacedText(*report, projectA.path(), 1), QStringLiteral("edited.txt: changed since the search\nand 5 more"));
}

TEST_F(FindControllerTest, NothingToSearchAndAMissingExecutableAreShownInTheTab)
{
    // An empty query starts nothing; spaces are searched as they are.
    EXPECT_FALSE(search(QString()));
    EXPECT_EQ(find().value().status, FindStatus::idle);
    // The two spaces between the letters are one match of the two-space query; a trimmed query
    // would be empty and start nothing.
    writeFile(QStringLiteral("s.txt"), "a  b\n");
    const std::optional<TextSearchSummary> spaces = search(QStringLiteral("  "));
    ASSERT_TRUE(spaces);
    EXPECT_EQ(spaces->matchCount, 1);

    // The new project has no directory and Where is empty, so there is no place left to search.
    switchProject(QStringLiteral("none"), QString());
    EXPECT_FALSE(search(QStringLiteral("x")));
    EXPECT_EQ(find().value().results->footer, QStringLiteral("Nothing to search: open a project or fill in Where"));
    EXPECT_EQ(find().value().results->header, QStringLiteral("Find in Files"));

    find().setExecutableForTests(std::nullopt);
    // Where is filled in here so that the search gets past the check for a place to search and
    // reaches the missing executable.
    EXPECT_FALSE(search(QStringLiteral("x"), projectA.path()));
    // The call returns no summary, yet the state holds one that carries the error for the tab to
    // show.
    EXPECT_EQ(find().value().summary->error, QStringLiteral("ripgrep is not available on this platform"));
    EXPECT_EQ(tabs().value().activeTab()->kind, TabKind::findResults);
}

TEST_F(FindControllerTest, HistoriesKeepTwelveNewestFirstWithoutDuplicates)
{
    // None of the queries occurs in this file, so the history is seen to record searches whether
    // or not they match.
    writeFile(QStringLiteral("h.txt"), "x\n");
    for (int i = 1; i <= 13; ++i)
        search(QStringLiteral("q%1").arg(i));
    // Thirteen queries went in, so q1 has dropped off the end and q2 is now the oldest. The assert
    // also keeps first() and last() from being called on an empty list.
    ASSERT_EQ(find().queryHistory().size(), 12);
    EXPECT_EQ(find().queryHistory().first(), QStringLiteral("q13"));
    EXPECT_EQ(find().queryHistory().last(), QStringLiteral("q2"));
    // q5 is already in the list: repeating it moves it to the front, and the size stays 12 instead
    // of pushing q2 out.
    search(QStringLiteral("q5"));
    EXPECT_EQ(find().queryHistory().size(), 12);
    EXPECT_EQ(find().queryHistory().first(), QStringLiteral("q5"));
    EXPECT_EQ(find().queryHistory().count(QStringLiteral("q5")), 1);
}

TEST_F(FindControllerTest, PublishedListsReplaceARunningSearch)
{
    for (int i = 0; i < 20; ++i)
        writeFile(QStringLiteral("f%1.txt").arg(i), "hit\n");
    find().setQuery(QStringLiteral("hit"));
    Task<std::optional<TextSearchSummary>> running = find().search();
    // The range 0 to 3 covers "use". The last value is the file's match count, which the summary
    // is expected to repeat below.
    FileMatches ref{QStringLiteral("/elsewhere/r.cpp"), {ResultLine{4, QStringLiteral("use(x);"), true, {ResultRange{0, 3}}}}, 1};
    find().publishExternal({ref}, QStringLiteral("References of x"));
    // The search is run out after the list was published, so results or a footer it delivered late
    // would overwrite the list and fail the checks below.
    runTask(std::move(running));
    const FindState& s = find().value();
    EXPECT_EQ(s.results->header, QStringLiteral("References of x"));
    EXPECT_EQ(s.results->files, QList<FileMatches>{ref});
    EXPECT_FALSE(s.results->footer);
    EXPECT_EQ(s.summary->matchCount, 1);
}

// One row of the formatter table; the name is printed with a failed check to tell which row it
// was.
struct FormatCase {
    const char* name;
    std::optional<QString> baseDir;
    QList<FileMatches> files;
    std::optional<QString> footer;
    std::optional<QString> whereLine;
    QString text;
};

TEST(FindResultsFormat, TextTargetsAndDecorations)
{
    // Ranges count from 0 with the end exclusive: the "x" of "abc x" is 4 to 5, which opens at
    // column 5 of the file and is coloured in columns 12 to 13 of the results text.
    const ResultLine l3{3, QStringLiteral("abc x"), true, {ResultRange{4, 5}}};
    const ResultLine l4{4, QStringLiteral("def"), false, {}};
    const FormattedResults f = formatFindResults(QStringLiteral("/p"), {FileMatches{QStringLiteral("/p/a.txt"), {l3, l4}, 1}},
                                                 QStringLiteral("1 match across 1 file"), QStringLiteral("Searching for \"x\""), std::nullopt);
    EXPECT_EQ(f.text, QStringLiteral("Searching for \"x\"\n\na.txt:\n    3: abc x\n    4  def\n\n1 match across 1 file"));
    // One entry for each of the 7 lines of text. Header, blank lines and footer open nothing, the
    // file heading opens at 1:1, and a context line without ranges opens at column 1.
    const QList<std::optional<ResultTarget>> targets{std::nullopt, std::nullopt, ResultTarget{QStringLiteral("/p/a.txt"), 1, 1},
                                                     ResultTarget{QStringLiteral("/p/a.txt"), 3, 5}, ResultTarget{QStringLiteral("/p/a.txt"), 4, 1},
                                                     std::nullopt, std::nullopt};
    EXPECT_EQ(f.targets, targets);
    using K = FindDecorationKind;
    const QList<FindDecoration> decorations{{K::summary, 1, {}, {}}, {K::file, 3, {}, {}},       {K::lineNumber, 4, 1, 8},
                                            {K::match, 4, 12, 13},   {K::lineNumber, 5, 1, 8}, {K::context, 5, {}, {}},
                                            {K::summary, 7, {}, {}}};
    EXPECT_EQ(f.decorations, decorations);

    const FileMatches gaps{QStringLiteral("/q/z.txt"),
                           {ResultLine{10, QStringLiteral("a"), true, {ResultRange{0, 0}}}, ResultLine{11, QStringLiteral("b"), false, {}},
                            ResultLine{13, QStringLiteral("c"), true, {}}, ResultLine{123456, QStringLiteral("d"), true, {}}},
                           2};
    // The rows cover an empty file list, a path outside the base printed whole, a six-digit number
    // that outgrows the padding, and an empty footer and where line treated like absent ones.
    const FormatCase cases[] = {
        {"no files", QStringLiteral("/p"), {}, QStringLiteral("No matches"), std::nullopt, QStringLiteral("H\n\nNo matches")},
        {"outside the base and a where line", QStringLiteral("/p"), {gaps}, std::nullopt, QStringLiteral("Where: src"),
         QStringLiteral("H\nWhere: src\n\n/q/z.txt:\n   10: a\n   11  b\n    ...\n   13: c\n    ...\n123456: d")},
        {"no base", std::nullopt, {FileMatches{QStringLiteral("/p/a.txt"), {l4}, 0}}, QString(), QString(),
         QStringLiteral("H\n\n/p/a.txt:\n    4  def")},
    };
    for (const FormatCase& c : cases) {
        const FormattedResults r = formatFindResults(c.baseDir, c.files, c.footer, QStringLiteral("H"), c.whereLine);
        EXPECT_EQ(r.text, c.text) << c.name;
        // Holds the rule that a line of text can be looked up in targets by its index: n line
        // breaks make n + 1 lines.
        EXPECT_EQ(r.targets.size(), r.text.count(QLatin1Char('\n')) + 1) << c.name;
    }
    // A range of no width gives no match colour, but the line still opens at its column.
    const FormattedResults r = formatFindResults(std::nullopt, {gaps}, std::nullopt, QStringLiteral("H"), std::nullopt);
    // Index 3 is the fourth line, after header, blank line and file heading. The column comes from
    // the range's start, 0 + 1.
    EXPECT_EQ(r.targets[3], (ResultTarget{QStringLiteral("/q/z.txt"), 10, 1}));
    for (const FindDecoration& d : r.decorations)
        EXPECT_NE(d.kind, FindDecorationKind::match);
}

TEST(FindResultsFormat, FlagsAndSummaries)
{
    // With no flag set the text is empty, without even the leading space, so it can be appended to
    // a heading as it is.
    EXPECT_EQ(describeFindFlags(false, false, false), QString());
    EXPECT_EQ(describeFindFlags(false, true, true), QStringLiteral(" (regex, whole word)"));
    EXPECT_EQ(describeFindFlags(true, true, true), QStringLiteral(" (regex, case sensitive, whole word)"));
    // The counts stand in the order files, then matches: {2, 5, ...} reads "5 matches across 2
    // files". An error takes the place of the counts, so zero matches with an error is not
    // reported as "No matches".
    struct Case {
        TextSearchSummary summary;
        const char* text;
    } const cases[] = {
        {{1, 1, false, false, std::nullopt}, "1 match across 1 file"},
        {{2, 5, false, true, std::nullopt}, "5 matches across 2 files (cancelled)"},
        {{0, 0, false, false, std::nullopt}, "No matches"},
        {{9, 20000, true, false, std::nullopt}, "20000 matches across 9 files (stopped at 20000, refine the search)"},
        {{0, 0, false, false, QStringLiteral("regex parse error")}, "The search failed: regex parse error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeSummary(c.summary), QString::fromUtf8(c.text));
}

} // namespace
