/*
 * Tests finding and replacing text in files with ripgrep: parsing the typed scope into targets and
 * globs, building arguments, decoding JSON lines, and running on real temporary files. Pure
 * functions are checked with tables, while the fixture looks up rg and gives a test its own
 * folder. Its search helper starts a session, connects to the signal and only then awaits done, so
 * it sees files as they arrive. Replace tests compare whole files byte by byte. The run-limit test
 * puts a shell script in the place of rg and so needs no ripgrep.
 */
#include "services/search/find_where.h"
#include "services/search/ripgrep_text_replace.h"
#include "services/search/ripgrep_text_search.h"
#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/stat.h>

namespace tallisk::test {
namespace {

// Creates missing parent folders, so a name such as sub/b.md works. The file is closed on return,
// before a search or replace opens it.
QString write(const QString& dir, const QString& name, const QByteArray& bytes)
{
    const QString p = QDir(dir).filePath(name);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return p;
}

QByteArray read(const QString& p)
{
    QFile f(p);
    // A marker instead of an empty array, so that a file that cannot be opened does not pass for
    // an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(FindWhere, ParsesKeywordsPathsAndGlobs)
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    // src has to exist for the parser to turn it into a folder target. In the table below, the
    // word a names nothing on disk and stays a glob.
    QDir().mkpath(root + "/src");
    const QString other = root + "/b";
    QDir().mkpath(other);
    const QStringList roots{root, other};
    const auto dir = [](const QString& p) { return TextSearchTarget{p, false}; };

    struct Case {
        QString where;
        FindScope expected;
    };
    const std::vector<Case> cases{
        {"", {{dir(root), dir(other)}, {}, {}}},
        {"<Project>, -*.lock", {{dir(root), dir(other)}, {}, {"*.lock"}}},
        {"src, *.ts", {{dir(root + "/src")}, {"*.ts"}, {}}},
        {"src, src", {{dir(root + "/src")}, {}, {}}},
        {"lib\\*", {{dir(root), dir(other)}, {"lib/**"}, {}}},
        {"*/generated/*", {{dir(root), dir(other)}, {"**/generated/**"}, {}}},
        {"<open files>", {{dir(root), dir(other)}, {}, {}}},
        {"<current file>, <unknown>", {{dir(root), dir(other)}, {}, {}}},
        {"a,{b,c}", {{dir(root), dir(other)}, {"a", "{b", "c}"}, {}}},
        {"+ x/*.md, -", {{dir(root), dir(other)}, {"x/*.md"}, {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseFindWhere(c.where, std::nullopt, {}, roots), c.expected) << c.where.toStdString();

    // cur.ts is both open and current but is listed once, and the file targets take the place of
    // the roots.
    const FindScope open = parseFindWhere("<open files>, <current file>", QString("/x/cur.ts"), {"/x/a.ts", "/x/cur.ts"}, roots);
    EXPECT_EQ(open.targets, (QList<TextSearchTarget>{{"/x/a.ts", true}, {"/x/cur.ts", true}}));
    EXPECT_EQ(TextSearchTarget({"/x/a.ts", true}).toString(), "TextSearchTarget(file: /x/a.ts)");
}

TEST(FindWhere, TildeFollowsHome)
{
    QTemporaryDir home;
    QDir().mkpath(home.path() + "/docs");
    QTemporaryDir root;
    // The same folder name under home and root shows which base was used: with HOME set, ~ means
    // home; without it, ~/docs is resolved against the root.
    QDir().mkpath(root.path() + "/docs");
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    EXPECT_EQ(parseFindWhere("~/docs", std::nullopt, {}, {root.path()}).targets,
              (QList<TextSearchTarget>{{home.path() + "/docs", false}}));
    qunsetenv("HOME");
    EXPECT_EQ(parseFindWhere("~/docs", std::nullopt, {}, {root.path()}).targets,
              (QList<TextSearchTarget>{{root.path() + "/docs", false}}));
    qputenv("HOME", saved);
}

// GoogleTest builds a new fixture object for each test, so the temporary folder starts empty every
// time.
class RipgrepFindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path is empty when rg is not on PATH; the next line hands the missing program to the
        // peer check.
        rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
        TALLISK_REQUIRE_PEERS(test::missingPrograms({"rg"}));
    }
    struct Outcome {
        QList<FileMatches> files;
        TextSearchSummary summary;
    };
    Outcome search(TextSearchQuery q)
    {
        // The RipgrepTextSearch object is a temporary that is gone after this line, so the session
        // must not depend on it.
        auto session = RipgrepTextSearch(rg).start(std::move(q));
        Outcome out;
        // The slot captures a raw pointer: a shared one would be stored in the session's own
        // connection and keep the session alive for ever.
        TextSearchSession* s = session.get();
        QObject::connect(s, &TextSearchSession::fileMatches, [&out, s](const FileMatches& f) {
            // Files arrive while the search still runs.
            EXPECT_FALSE(s->done().isCompleted());
            out.files.append(f);
        });
        // The session is a parameter, not a capture, because parameters are copied into the
        // coroutine frame and so keep it alive while the task runs.
        out.summary = runTask([](std::shared_ptr<TextSearchSession> s) -> Task<TextSearchSummary> {
            co_return co_await s->done();
        }(session));
        return out;
    }
    QString rg;
    QTemporaryDir tmp;
};

TEST_F(RipgrepFindTest, ArgumentsKeepPatternsAwayFromOptions)
{
    // The pattern looks like a bundle of options. It must come right after -e, or rg would read it
    // as such.
    TextSearchQuery q{"-rf", {}, false, true, true, 1, {"*.ts"}, {"*.lock"}};
    const QStringList folder = RipgrepTextSearch::buildArgs(q, true);
    // --hidden makes rg enter dot folders, so the six version-control folders have to be excluded
    // by glob. Two arguments plus six pairs make the 14 checked here.
    EXPECT_EQ(folder.mid(0, 14), (QStringList{"--json", "--hidden", "--glob", "!.git", "--glob", "!.svn", "--glob",
                                              "!.hg", "--glob", "!.bzr", "--glob", "!.jj", "--glob", "!.sl"}));
    // Excludes follow includes because in rg a later glob wins over an earlier one. The closing --
    // keeps a path that starts with a dash from being read as an option.
    EXPECT_EQ(folder.mid(14), (QStringList{"--glob", "*.ts", "--glob", "!*.lock", "-s", "-w", "-F", "-C", "1", "-e",
                                           "-rf", "--"}));
    q.isRegex = true;
    q.caseSensitive = false;
    q.wholeWord = false;
    q.contextLines = 0;
    // With false as second argument no glob is passed at all, neither the query's own nor those
    // for version control. -F, -w and -C go away with their settings.
    EXPECT_EQ(RipgrepTextSearch::buildArgs(q, false), (QStringList{"--json", "--hidden", "-i", "-e", "-rf", "--"}));
}

TEST_F(RipgrepFindTest, ParsesLinesInUtf16Offsets)
{
    // 401 characters with x at 398, y at 399 and z at 400. Expected lines are cut after 400
    // characters, so z gives way to an ellipsis.
    const QString long401 = QString(398, u'a') + QStringLiteral("xyz");
    struct Case {
        Json data;
        bool isMatch;
        std::optional<ResultLine> expected;
    };
    // ripgrep counts bytes, while the results count UTF-16 units. In "héllo wörld" é and ö take
    // two bytes each, so bytes 7 to 13 become 6 to 11. Lines that are not valid UTF-8 arrive as
    // base64 under "bytes". A range across the cut is clipped, 398 to 405 becoming 398 to 400, and
    // one that starts at the cut is dropped. File offsets add absolute_offset: 100 + 0 to 100 + 2.
    // Context lines lose their submatches, and data without a line number or text gives no line.
    const std::vector<Case> cases{
        {Json::parse(R"({"line_number":4,"lines":{"text":"héllo wörld\r\n"},"submatches":[{"start":7,"end":13}]})"), true,
         ResultLine{4, QString::fromUtf8("héllo wörld"), true, {{6, 11}}}},
        {Json{{"line_number", 2}, {"lines", {{"bytes", QByteArray("caf\xC3\xA9 ok\n").toBase64().toStdString()}}},
              {"submatches", Json::array({{{"start", 6}, {"end", 8}}})}},
         true, ResultLine{2, QString::fromUtf8("café ok"), true, {{5, 7}}}},
        {Json{{"line_number", 1},
              {"lines", {{"text", long401}}},
              {"submatches", Json::array({{{"start", 398}, {"end", 405}}, {{"start", 400}, {"end", 401}}})}},
         true, ResultLine{1, QString(398, u'a') + "xy" + QString::fromUtf8("\u2026"), true, {{398, 400}}}},
        // Where each shown match lies in the file; one past the cut has no place, as it is not shown.
        {Json{{"line_number", 3},
              {"absolute_offset", 100},
              {"lines", {{"text", long401}}},
              {"submatches", Json::array({{{"start", 0}, {"end", 2}}, {{"start", 400}, {"end", 401}}})}},
         true, ResultLine{3, QString(398, u'a') + "xy" + QString::fromUtf8("\u2026"), true, {{0, 2}}, {{100, 102}}}},
        {Json::parse(R"({"line_number":9,"lines":{"text":"ctx"},"submatches":[{"start":0,"end":1}]})"), false,
         ResultLine{9, "ctx", false, {}}},
        {Json::parse(R"({"lines":{"text":"no number"}})"), true, std::nullopt},
        {Json::parse(R"({"line_number":1,"lines":{}})"), true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RipgrepTextSearch::parseLine(c.data, c.isMatch), c.expected) << c.data.dump();
    EXPECT_EQ(ResultRange({3, 5}).toString(), "[3,5)");
}

TEST_F(RipgrepFindTest, StreamsFilesAndSummarises)
{
    const QString root = tmp.path();
    write(root, "a.txt", "one Needle\ntwo\nneedle three\n");
    write(root, "sub/b.md", "needle\n");
    write(root, ".git/c.txt", "needle\n");
    write(root, "d.lock", "needle\n");
    // This file lies under root and is also a target of its own, so it is reported twice.
    const QString single = write(root, "single.txt", "a needle here\n");
    TextSearchQuery q{"needle", {{root, false}, {single, true}}, false, false, false, 1, {}, {"*.lock"}};
    const Outcome out = search(q);
    QStringList paths;
    for (const FileMatches& f : out.files)
        paths << f.path;
    // ripgrep searches in parallel and gives no fixed file order, so the paths are sorted before
    // comparing.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (QStringList{root + "/a.txt", single, single, root + "/sub/b.md"}));
    // Four file results with five matches: two in a.txt, as case is ignored, one in sub/b.md, and
    // one for each of the two reports of single.txt. The .git folder and d.lock add nothing.
    EXPECT_EQ(out.summary, (TextSearchSummary{4, 5, false, false, std::nullopt}));
    for (const FileMatches& f : out.files) {
        if (f.path == root + "/a.txt") {
            ASSERT_EQ(f.lines.size(), 3);  // context line "two" between two matches
            EXPECT_FALSE(f.lines[1].isMatch);
            EXPECT_EQ(f.lines[0].ranges, (QList<ResultRange>{{4, 10}}));
        }
    }

    // An unclosed group is an invalid pattern, and the words of ripgrep itself must reach the
    // summary.
    const Outcome bad = search({"(", {{root, false}}, true, false, false, 0, {}, {}});
    EXPECT_TRUE(bad.files.isEmpty());
    ASSERT_TRUE(bad.summary.error.has_value());
    EXPECT_TRUE(bad.summary.error->contains("unclosed group")) << bad.summary.error->toStdString();
}

TEST_F(RipgrepFindTest, LimitAndCancelStopTheRun)
{
    const QString first = tmp.path() + "/first";
    const QString second = tmp.path() + "/second";
    for (int i = 0; i < 5; ++i)
        write(first, QString("f%1.txt").arg(i), "x x x\n");
    write(second, "s.txt", "x\n");
    // The limit of 3 counts matches, not files. One file holds three, so the first file reported
    // uses it up and the second folder yields nothing. Reaching the limit is kept apart from being
    // cancelled.
    TextSearchQuery q{"x", {{first, false}, {second, false}}, false, false, false, 0, {}, {}, 3};
    const Outcome limited = search(q);
    EXPECT_TRUE(limited.summary.limitHit);
    EXPECT_FALSE(limited.summary.cancelled);
    EXPECT_EQ(limited.files.size(), 1);
    for (const FileMatches& f : limited.files)
        EXPECT_TRUE(f.path.startsWith(first));

    auto session = RipgrepTextSearch(rg).start({"x", {{first, false}, {second, false}}, false, false, false, 0, {}, {}});
    int emitted = 0;
    QObject::connect(session.get(), &TextSearchSession::fileMatches, [&emitted](const FileMatches&) { ++emitted; });
    // Cancelled before runTask starts to wait, so no file may be reported. done must still
    // complete, and a cancelled run carries no error.
    session->cancel();
    const TextSearchSummary cancelled = runTask([](std::shared_ptr<TextSearchSession> s) -> Task<TextSearchSummary> {
        co_return co_await s->done();
    }(session));
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(emitted, 0);
    EXPECT_FALSE(cancelled.error.has_value());

    TextSearchQuery missing{"x", {{first, false}}};
    // A program that cannot be started is reported through done like other outcomes; start itself
    // still returns a session.
    auto broken = RipgrepTextSearch(tmp.path() + "/no-such-rg").start(missing);
    const TextSearchSummary failed = runTask([](std::shared_ptr<TextSearchSession> s) -> Task<TextSearchSummary> {
        co_return co_await s->done();
    }(broken));
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_TRUE(failed.error->startsWith("Failed to start ripgrep: "));
}

// A ripgrep that never ends (a pattern that backtracks for ever, a mount that never answers)
// holds neither find in files nor replace past the run's limit, and the tree ends with it.
TEST(RipgrepRunLimit, ASearchAndAReplaceThatNeverEndStopAtTheLimit)
{
    QTemporaryDir tmp;
    const QString pidFile = tmp.path() + "/pid";
    const QString hung = tmp.path() + "/rg";
    QFile script(hung);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The shell writes its own process id, then exec turns that same process into sleep. The id in
    // the file is therefore that of the process that hangs.
    script.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 300\n").arg(pidFile).toUtf8());
    // Closed before it is run, since Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile target(tmp.path() + "/a.txt");
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("token\n");
    target.close();
    // Far below both the 300 seconds of the script and the 20000 given to runTask, so the run's
    // own limit is what ends the call.
    const std::chrono::milliseconds limit(300);
    const auto searchError = [&]() -> std::optional<QString> {
        auto session = RipgrepTextSearch(hung, limit).start({"token", {{tmp.path(), false}}, false, false, false, 0, {}, {}});
        return runTask([](std::shared_ptr<TextSearchSession> s) -> Task<TextSearchSummary> { co_return co_await s->done(); }(session), 20000).error;
    };
    const auto replaceError = [&]() -> std::optional<QString> {
        return runTask(RipgrepTextReplace(hung, limit).replaceFile(target.fileName(), true, false, "token", "T", false), 20000).message;
    };
    const struct {
        const char* name;
        std::function<std::optional<QString>()> run;
    } cases[] = {{"find in files", searchError}, {"replace", replaceError}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the id left by the case before, which would otherwise be checked again if this
        // run wrote none.
        QFile::remove(pidFile);
        const std::optional<QString> error = c.run();
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->contains("longer than")) << error->toStdString();
        QFile pid(pidFile);
        ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
        // Signal 0 is not delivered and only asks whether the process exists. A child that has
        // ended but was not waited for still counts as existing, so this also checks that it was
        // reaped.
        EXPECT_NE(::kill(pid_t(pid.readAll().trimmed().toLongLong()), 0), 0);
    }
    QFile after(target.fileName());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // A replace stopped by the limit must leave its target as it was.
    EXPECT_EQ(after.readAll(), "token\n");
}

TEST(RipgrepTextReplace, ExpandsReplacements)
{
    struct Case {
        QString typed;
        bool regex;
        QString expected;
    };
    // A typed \1 or $10 becomes ${1} or ${10}; the braces keep text that follows from being read
    // as part of the group name. A doubled backslash turns into one, while named groups and \n
    // stay as typed. Without regex a dollar is doubled, so that ripgrep writes it out instead of
    // looking for a group.
    const std::vector<Case> cases{
        {"\\1-\\2", true, "${1}-${2}"}, {"$10", true, "${10}"}, {"a\\\\b", true, "a\\b"},
        {"$name ${x} \\n", true, "$name ${x} \\n"}, {"$5", false, "$$5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RipgrepTextReplace::expandReplacement(c.typed, c.regex), c.expected) << c.typed.toStdString();
    EXPECT_EQ(toString(ReplaceStatus::skipped), "ReplaceStatus.skipped");
}

TEST_F(RipgrepFindTest, ReplaceKeepsBytesBomAndLastLine)
{
    const RipgrepTextReplace replace(rg);
    auto run = [&](const QString& p, const QString& pattern, const QString& with, bool regex = false) {
        return runTask(replace.replaceFile(p, true, regex, pattern, with, false));
    };
    struct Case {
        const char* name;
        QByteArray before;
        QString pattern;
        QString with;
        bool regex;
        ReplaceStatus status;
        QByteArray after;
    };
    // Line ends, a missing last newline and a UTF-8 BOM must survive. "same-text" does match, but
    // the bytes come out equal, so it counts as unchanged. "latin1" is not valid UTF-8, yet an
    // ASCII replacement goes through and E9 stays as it is. "one-byte" is shorter than any byte
    // order mark. The BOM literals are split in two because the a or b after them would be read as
    // more hex digits.
    const std::vector<Case> cases{
        {"no-final-newline", "foo bar\nfoo", "foo", "baz", false, ReplaceStatus::replaced, "baz bar\nbaz"},
        {"final-newline", "foo\r\nfoo\n", "foo", "qux", false, ReplaceStatus::replaced, "qux\r\nqux\n"},
        {"bom", "\xEF\xBB\xBF" "alpha\n", "alpha", "beta", false, ReplaceStatus::replaced, "\xEF\xBB\xBF" "beta\n"},
        {"groups", "k=v\n", "(\\w)=(\\w)", "\\2=\\1", true, ReplaceStatus::replaced, "v=k\n"},
        {"literal-dollar", "price\n", "price", "$5", false, ReplaceStatus::replaced, "$5\n"},
        {"no-match", "abc\n", "zzz", "y", false, ReplaceStatus::unchanged, "abc\n"},
        {"same-text", "abc\n", "b", "b", false, ReplaceStatus::unchanged, "abc\n"},
        {"latin1", "caf\xE9 foo\n", "foo", "bar", false, ReplaceStatus::replaced, "caf\xE9 bar\n"},
        {"utf16", "\xFF\xFE", "x", "y", false, ReplaceStatus::skipped, "\xFF\xFE"},
        {"one-byte", "x", "x", "y", false, ReplaceStatus::replaced, "y"},
        {"dash-pattern", "a -v b\n", "-v", "-w", false, ReplaceStatus::replaced, "a -w b\n"},
        // GBK 中文 then foo: UTF-8 text would land in it; and 丁 (81 41) ends in the byte of "A".
        {"gbk-utf8-replacement", "\xD6\xD0\xCE\xC4 foo\r\n", "foo", QString::fromUtf8("中"), false, ReplaceStatus::skipped, "\xD6\xD0\xCE\xC4 foo\r\n"},
        {"gbk-ascii-trail", "\x81\x41\n", "A", "B", false, ReplaceStatus::skipped, "\x81\x41\n"},
    };
    for (const Case& c : cases) {
        const QString p = write(tmp.path(), QString::fromLatin1(c.name), c.before);
        const ReplaceFileResult r = run(p, c.pattern, c.with, c.regex);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.message.value_or("").toStdString();
        EXPECT_EQ(read(p), c.after) << c.name;
    }
    // Runs again on the file that the utf16 row left in the folder, this time for the message.
    const ReplaceFileResult skipped = run(QDir(tmp.path()).filePath("utf16"), "x", "y");
    EXPECT_EQ(skipped.message, "UTF-16 file");

    // A missing file is reported as a failed result with a message, not as an exception.
    const ReplaceFileResult missing = run(tmp.path() + "/missing.txt", "a", "b");
    EXPECT_EQ(missing.status, ReplaceStatus::failed);
    EXPECT_TRUE(missing.message.has_value());
    // A FIFO is refused without waiting for a writer.
    const QString fifo = tmp.path() + "/fifo.txt";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const ReplaceFileResult pipe = run(fifo, "a", "b");
    EXPECT_EQ(pipe.status, ReplaceStatus::failed);
    EXPECT_EQ(pipe.message, "Not a regular file: " + fifo);

    // A bad pattern fails with ripgrep's message and leaves the file untouched.
    const QString p = write(tmp.path(), "keep.txt", "keep\n");
    const ReplaceFileResult bad = run(p, "(", "x", true);
    EXPECT_EQ(bad.status, ReplaceStatus::failed);
    EXPECT_TRUE(bad.message->contains("regex parse error")) << bad.message->toStdString();
    EXPECT_EQ(read(p), "keep\n");
}

// A file holding a NUL byte is binary: a replace over its folder leaves it byte for byte and
// rewrites the others.
TEST_F(RipgrepFindTest, ReplaceOverAFolderSkipsBinaryFiles)
{
    // The length is given because the literal holds a NUL, where a plain character pointer would
    // end: 10 + 1 + 1 + 10 = 22. A token stands on each side of the NUL, so a partial rewrite
    // would show.
    const QByteArray binary("token one\n\0\x01token two\n", 22);
    const struct {
        const char* name;
        QByteArray before;
        ReplaceStatus status;
        QByteArray after;
    } files[] = {
        {"a.txt", "token\n", ReplaceStatus::replaced, "T\n"},
        {"bin.dat", binary, ReplaceStatus::skipped, binary},
        {"sub/c.txt", "x token\r\nend", ReplaceStatus::replaced, "x T\r\nend"},
    };
    const QString folder = QDir(tmp.path()).filePath("tree");
    for (const auto& f : files)
        write(folder, QString::fromLatin1(f.name), f.before);

    const RipgrepTextReplace replace(rg);
    QMap<QString, ReplaceFileResult> results;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const ReplaceFileResult r = runTask(replace.replaceFile(p, true, false, "token", "T", false));
        // Keyed by the path relative to the folder, which is how the table names its files.
        results.insert(QDir(folder).relativeFilePath(p), r);
    }
    // Exactly three also means that the walk met no extra file made by a replace.
    ASSERT_EQ(results.size(), 3);
    for (const auto& f : files) {
        const ReplaceFileResult& r = results[QString::fromLatin1(f.name)];
        EXPECT_EQ(r.status, f.status) << f.name << " " << r.message.value_or("").toStdString();
        EXPECT_EQ(read(QDir(folder).filePath(f.name)), f.after) << f.name;
    }
    EXPECT_EQ(results["bin.dat"].message, "binary file");
}

TEST_F(RipgrepFindTest, ReplaceHandlesFilesLargerThanAPipeBuffer)
{
    // About 3.5 MB, far more than the 64 KiB a Linux pipe holds by default. If the output were
    // read only after rg had ended, rg would block on a full pipe and both sides would wait for
    // each other.
    QByteArray big;
    for (int i = 0; i < 200000; ++i)
        big += "line " + QByteArray::number(i) + " token\n";
    const QString p = write(tmp.path(), "big.txt", big);
    const ReplaceFileResult r = runTask(RipgrepTextReplace(rg).replaceFile(p, true, false, "token", "T", false));
    ASSERT_EQ(r.status, ReplaceStatus::replaced);
    QByteArray expected = big;
    expected.replace("token", "T");
    EXPECT_EQ(read(p), expected);
}

} // namespace
} // namespace tallisk::test
