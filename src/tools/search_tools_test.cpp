/*
 * Runs Glob and Grep against real files in a fixture folder; the parameterised tests run once per
 * search engine, which holds ripgrep and the built-in search to the same expectations. SetUp picks
 * the engine from the parameter and registers both tools on it; a test then writes files, calls a
 * tool and checks the JSON fields and the output text. Where the engines differ, as in the order
 * of Glob results, rg() selects the expected value. Some tests call an engine or a tool directly,
 * one of them with a scripted engine that reports notes, and the last one checks text helpers
 * without files.
 */
#include "services/api/file_search_service.h"
#include "services/search/ripgrep_search_engine.h"
#include "tests/support/file_tools_fixture.h"
#include "tests/support/required_peer.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"

#include <QtCore/QDateTime>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>

#include <limits>

#include <sys/stat.h>

namespace tallisk::test {
namespace {

struct EngineCase {
    const char* name;
    bool ripgrep;
    // GoogleTest finds this by argument-dependent lookup and prints the engine's name in failures;
    // without it the parameter would appear as raw bytes.
    friend void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }
};

class SearchToolsTest : public FileToolsFixture, public ::testing::WithParamInterface<EngineCase> {
protected:
    void SetUp() override
    {
        if (GetParam().ripgrep) {
            // findExecutable gives an empty string when rg is not on the PATH, so the requirement
            // has to come before the engine is built with that path.
            TALLISK_REQUIRE_PEERS(test::missingPrograms({QStringLiteral("rg")}));
            const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
            engine = std::make_shared<RipgrepSearchEngine>(rg, 20000, 20971520);
        } else {
            engine = std::make_shared<FileSearchService>();
        }
        auto user = [] { return QStringLiteral("u1"); };
        // Both tools share the one engine, which the fixture also keeps so that a test can call it
        // without a tool in between.
        registry.registerTool(std::make_shared<GlobTool>(resolver, user, engine));
        registry.registerTool(std::make_shared<GrepTool>(resolver, user, engine));
    }

    // Files whose modification times rise with their index.
    void writeAged(const QString& pattern, int count, const QByteArray& content)
    {
        // The start lies 100000 seconds back, so even 251 files at 10 seconds apart, a span of
        // 2500 seconds, stay in the past and never look newer than the present.
        const QDateTime base = QDateTime::currentDateTimeUtc().addSecs(-100000);
        for (int i = 0; i < count; ++i) {
            // The index is padded to three digits, so 7 gives f007 and the names sort in the same
            // order as the times.
            const QString p = writeFile(pattern.arg(i, 3, 10, QChar(u'0')), content);
            QFile f(p);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // Ten seconds between neighbours keeps the order clear even where a file system stores
            // whole seconds. The time is set after the content is written, since writing would
            // renew it.
            ASSERT_TRUE(f.setFileTime(base.addSecs(i * 10), QFileDevice::FileModificationTime));
        }
    }
    bool rg() const { return GetParam().ripgrep; }
    // The GrepError a search ends with.
    template <typename T>
    static QString grepFailure(Task<T> search)
    {
        try {
            runTask(std::move(search));
        } catch (const GrepError& e) {
            // Only a GrepError becomes text; another exception passes through and fails the test
            // by itself. A search that ends normally gives the marker below, which cannot be
            // mistaken for an expected message.
            return e.message();
        }
        return QStringLiteral("<no error>");
    }
    std::shared_ptr<SearchEngine> engine;
};

TEST_P(SearchToolsTest, GlobCapsAtOneHundredInTheEnginesTimeOrder)
{
    // 150 matches against a limit of 100 leave 50 out, so the count, the flag and the closing
    // notice can be checked on one result.
    writeAged(QStringLiteral("many/f%1.txt"), 150, "x");
    const Json d = data("Glob", Json{{"pattern", "**/*.txt"}, {"path", "many"}});
    EXPECT_EQ(d["numFiles"], 100);
    EXPECT_TRUE(d["truncated"].get<bool>());
    const QStringList lines = jsonString(d, "output").split(u'\n');
    EXPECT_EQ(lines.last(), "(Results are truncated. Consider using a more specific path or pattern.)");
    // ripgrep lists the oldest first, the built-in search the newest first.
    EXPECT_EQ(lines.first(), rg() ? "many/f000.txt" : "many/f149.txt");
    const Json hit = d["search_files"][0];
    // The rel value is the path as displayed, and joining it to the fixture's folder must lead
    // back to abs.
    EXPECT_EQ(jsonString(hit, "abs"), path(jsonString(hit, "rel")));

    const Json none = data("Glob", Json{{"pattern", "*.nothing"}});
    EXPECT_EQ(jsonString(none, "output"), "No files found");
    EXPECT_EQ(none["numFiles"], 0);
    EXPECT_TRUE(none["filenames"].empty());
}

TEST_P(SearchToolsTest, GlobPathChecksAndAbsolutePatterns)
{
    writeFile("src/deep/a.ts", "a");
    writeFile("src/b.ts", "b");
    writeFile("other/c.ts", "c");
    writeFile("Docs/readme.md", "r");

    // A path that exists but is a file has its own error code, 2, apart from the 1 of a path that
    // does not exist.
    const Json notDir = call("Glob", Json{{"pattern", "*"}, {"path", "src/b.ts"}});
    EXPECT_EQ(notDir["errorCode"], 2);
    EXPECT_EQ(jsonString(notDir, "message"), "Path is not a directory: src/b.ts");
    // Only the case differs from the folder Docs, which yields the suggestion. This needs a
    // case-sensitive file system, since elsewhere docs would exist and the search would run.
    const Json missing = call("Glob", Json{{"pattern", "*"}, {"path", "docs"}});
    EXPECT_EQ(missing["errorCode"], 1);
    EXPECT_EQ(jsonString(missing, "message"), "Directory does not exist: docs. Did you mean Docs?");

    // An absolute pattern searches its own folder, whatever "path" says.
    const Json abs = data("Glob", Json{{"pattern", QString(path("src") + QStringLiteral("/**/*.ts"))}, {"path", "other"}});
    QStringList names = abs["filenames"].get<QStringList>();
    // Sorted because the engines list by time in opposite directions, and this test is about which
    // files are found.
    names.sort();
    EXPECT_EQ(names, (QStringList{"src/b.ts", "src/deep/a.ts"}));

    // That folder is checked like a path argument: another account's tree stays closed.
    const QString foreign = FileToolsSandbox::userRootPath("u2");
    QDir().mkpath(foreign);
    // The foreign folder exists and holds a file that fits the pattern, so the refusal cannot stem
    // from a missing folder or an empty result.
    QFile(QDir(foreign).filePath("secret.txt")).open(QIODevice::WriteOnly);
    const QString refused = message("Glob", Json{{"pattern", QString(foreign + QStringLiteral("/**/*.txt"))}});
    EXPECT_TRUE(refused.startsWith("path resolves into another account's data tree")) << refused.toStdString();
}

TEST_P(SearchToolsTest, GlobWithoutProjectSearchesTheConversationFolders)
{
    const auto bare = std::make_shared<ToolPathResolver>(QStringLiteral("u1"), std::nullopt, true);
    // Built and run by hand because the registered tool holds the fixture's resolver, while this
    // one must use the resolver without a project.
    GlobTool tool(bare, [] { return QStringLiteral("u1"); }, engine);
    const QStringList roots = FileToolsSandbox::userOwnedRoots("u1", "default-sandbox");
    ASSERT_EQ(roots.size(), 3);
    // filePath joins a relative root to the fixture's folder and would return an absolute one as
    // it is.
    const QString memory = QDir(root).filePath(roots[1]);
    QDir().mkpath(memory);
    QFile note(QDir(memory).filePath("note.md"));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    // The note stays empty, which is enough here because Glob matches names and not content.
    note.close();
    const Json d = runTask(tool.execute(Json{{"pattern", "*.md"}})).data;
    ASSERT_EQ(d["numFiles"], 1) << d.dump();
    const QString rel = d["filenames"][0].get<QString>();
    // Even without a project the displayed name is relative; the absolute location is carried by
    // search_files alone.
    EXPECT_FALSE(QFileInfo(rel).isAbsolute());
    EXPECT_EQ(jsonString(d["search_files"][0], "abs"), QDir::cleanPath(note.fileName()));
}

TEST_P(SearchToolsTest, GrepFilesModePaging)
{
    // One file more than the default page of 250, so the page is cut by exactly one, the oldest
    // file m000.
    writeAged(QStringLiteral("tree/m%1.txt"), 251, "needle\n");
    const Json page = data("Grep", Json{{"pattern", "needle"}, {"path", "tree"}});
    EXPECT_EQ(page["num_files"], 250);
    EXPECT_EQ(page["applied_limit"], 250);
    const QStringList lines = jsonString(page, "output").split(u'\n');
    EXPECT_EQ(lines[0], "Found 250 files limit: 250");
    EXPECT_EQ(lines[1], "tree/m250.txt");  // newest first
    EXPECT_EQ(page["search_files"].size(), 250u);
    // The page holds the inner fields only, so it is put back under "data" to form the result map
    // that isResultTruncated expects.
    EXPECT_TRUE(registry.lookup("Grep")->isResultTruncated(Json{{"ok", true}, {"data", page}}));

    // A head_limit of 0 means no limit: all 251 files come back and no applied_limit is reported.
    const Json all = data("Grep", Json{{"pattern", "needle"}, {"path", "tree"}, {"head_limit", 0}});
    EXPECT_EQ(all["num_files"], 251);
    EXPECT_FALSE(all.contains("applied_limit"));

    writeAged(QStringLiteral("five/n%1.txt"), 5, "needle\n");
    // Skipping 10 of 5 files leaves nothing, which is an ordinary empty result and not an error;
    // the offset is still reported, which tells the caller why.
    const Json past = data("Grep", Json{{"pattern", "needle"}, {"path", "five"}, {"offset", 10}});
    EXPECT_EQ(jsonString(past, "output"), "No files found");
    EXPECT_EQ(past["applied_offset"], 10);

    const Json negative = call("Grep", Json{{"pattern", "needle"}, {"offset", -1}});
    EXPECT_EQ(jsonString(negative, "error"), "ArgumentError");
}

// A number the model sends out of range is refused, never wrapped: 2^32 once became 0, which
// means "no limit", and 1e300 was cast unchecked.
TEST_P(SearchToolsTest, GrepRefusesNumbersOutOfRange)
{
    // All six files match, so a number that slipped through as a limit would give a successful
    // result and the test would notice.
    writeAged(QStringLiteral("six/n%1.txt"), 6, "needle\n");
    for (const char* key : {"head_limit", "offset", "-A", "-B", "-C", "context", "time_range_days"}) {
        // The list covers a value just past 32 bits, two far beyond any integer type, a negative
        // one, a fraction and infinity.
        for (const Json& hostile : {Json(qint64(4294967296)), Json(1e300), Json(-1e300), Json(-1), Json(1.5),
                                    Json(std::numeric_limits<double>::infinity())}) {
            Json input{{"pattern", "needle"}, {"path", "six"}, {"output_mode", "content"}};
            input[key] = hostile;
            const Json r = call("Grep", input);
            // The default of true makes a reply without "ok" count as a failure of the test.
            EXPECT_FALSE(r.value("ok", true)) << key << " " << hostile.dump() << " " << r.dump();
        }
    }
    // A double with a whole value is still accepted as an integer: 2.0 limits the six matches to
    // two files.
    const Json two = data("Grep", Json{{"pattern", "needle"}, {"path", "six"}, {"head_limit", 2.0}});
    EXPECT_EQ(two["num_files"], 2);
}

TEST_P(SearchToolsTest, GrepContentAndCountModes)
{
    QByteArray text;
    for (int i = 1; i <= 20; ++i)
        text += (i == 3 || i == 13 ? QByteArray("hit ünï\n") : "line " + QByteArray::number(i) + "\n");
    writeFile("c/a.txt", text);

    const Json context = data("Grep", Json{{"pattern", "hit"}, {"path", "c"}, {"output_mode", "content"},
                                           {"context", 2}, {"-A", 5}});
    const QStringList lines = jsonString(context, "output").split(u'\n');
    // two lines after each match, whatever -A says, and a separator between distant groups
    EXPECT_EQ(lines.mid(0, 5), (QStringList{"c/a.txt-1-line 1", "c/a.txt-2-line 2", "c/a.txt:3:hit ünï",
                                            "c/a.txt-4-line 4", "c/a.txt-5-line 5"}));
    EXPECT_EQ(lines[5], rg() ? "--" : "c/a.txt-11-line 11");
    // Content mode counts lines and leaves num_files at 0. The count equals the lines of the
    // output, so ripgrep's separator is included in it.
    EXPECT_EQ(context["num_files"], 0);
    EXPECT_EQ(context["num_lines"], lines.size());

    // With -n off the line number goes together with its colon, leaving path and text.
    const Json plain = data("Grep", Json{{"pattern", "hit"}, {"path", "c"}, {"output_mode", "content"}, {"-n", false}});
    EXPECT_EQ(jsonString(plain, "output").split(u'\n').first(), "c/a.txt:hit ünï");

    writeFile("one/x.txt", "solo\n");
    const Json count = data("Grep", Json{{"pattern", "solo"}, {"path", "one"}, {"output_mode", "count"}});
    // One match in one file checks the singular forms of both words in the closing sentence.
    EXPECT_EQ(jsonString(count, "output"), "one/x.txt:1\n\nFound 1 total occurrence across 1 file.");
    EXPECT_EQ(count["num_matches"], 1);

    // A pattern that looks like an option is still a pattern.
    writeFile("dash/d.txt", "a -v flag\n");
    // On a ripgrep command line a bare -v is the switch that inverts the match, so the pattern
    // must reach it marked as a pattern.
    const Json dash = data("Grep", Json{{"pattern", "-v"}, {"path", "dash"}});
    EXPECT_EQ(dash["num_files"], 1);
}

TEST_P(SearchToolsTest, GrepPathRefusals)
{
    writeFile("lib/util.ts", "x");
    // Here the extension is ignored in the comparison: util.js and util.ts share the stem util.
    // The suggestion is the bare sibling name, without its folder.
    const Json missing = call("Grep", Json{{"pattern", "x"}, {"path", "lib/util.js"}});
    EXPECT_EQ(missing["errorCode"], 1);
    EXPECT_EQ(jsonString(missing, "message"), "Path does not exist: lib/util.js. Did you mean util.ts?");

    const Json foreign = call("Grep", Json{{"pattern", "x"}, {"path", FileToolsSandbox::userRootPath("u2")}});
    EXPECT_EQ(foreign["errorCode"], 1);
    EXPECT_TRUE(jsonString(foreign, "message").startsWith("path resolves into another account's data tree"));

    const Json empty = call("Grep", Json{{"pattern", ""}});
    EXPECT_EQ(jsonString(empty, "message"), "pattern is required");
}

// The application's own files under the user's folder (MCP files of every scope, transcripts,
// settings) never come back from a search over a folder that holds them; the user's notes do.
TEST_P(SearchToolsTest, SearchesLeaveOutTheApplicationsOwnState)
{
    const QString user = FileToolsSandbox::userRootPath("u1");
    // The folders are created first because opening a file for writing does not create its
    // parents.
    const auto plant = [&user](const QString& rel) {
        const QString p = QDir(user).filePath(rel);
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("canary-needle\n");
    };
    // These five files and the note hold the same text, so a plain search would find six; only the
    // exclusion can bring the count down to one.
    for (const char* rel : {"mcp.json", "settings.json", "projects/p1/mcp.json", "projects/p1/mcp.local.json",
                            "projects/p2/sessions/c2.jsonl"})
        plant(QString::fromLatin1(rel));
    plant(QStringLiteral("projects/p1/memory/notes.md"));
    const Json grep = data("Grep", Json{{"pattern", "canary-needle"}, {"path", user}});
    EXPECT_EQ(grep["num_files"], 1) << grep.dump();
    EXPECT_TRUE(jsonString(grep, "output").contains("notes.md")) << grep.dump();
    // The trailing star makes the pattern fit .jsonl as well as .json, so it covers all five
    // planted state files and the expected 0 speaks for each of them.
    const Json glob = data("Glob", Json{{"pattern", "**/*.json*"}, {"path", user}});
    EXPECT_EQ(glob["numFiles"], 0) << glob.dump();
}

// A cloned repository may hold a tree hundreds of folders deep. Every path found is judged
// against the excluded globs, at a cost of its length, and off the loop.
TEST_P(SearchToolsTest, DeepTreesKeepTheLoopTurning)
{
    // One-letter folder names keep the path at about 1000 characters despite 500 levels; longer
    // names could run into the system's limit on path length.
    QString deep = QStringLiteral("deep");
    for (int i = 0; i < 500; ++i)
        deep += QStringLiteral("/a");
    for (int i = 0; i < 100; ++i)
        writeFile(deep + QStringLiteral("/f%1.txt").arg(i), "needle\n");
    // 100 files are just what Glob returns at most, so the full set is expected here too.
    EXPECT_EQ(data("Glob", Json{{"pattern", "**/*.txt"}, {"path", "deep"}})["numFiles"], 100);
    EXPECT_EQ(data("Grep", Json{{"pattern", "needle"}, {"path", "deep"}})["num_files"], 100);
}

// A FIFO waits for a writer and a device never ends. Named as the searched path, either is
// refused at once; standing as an ignore file of the tree, of a folder above it or below it, it
// is passed over and the tree searched, ripgrep's search saying that no ignore file was applied.
TEST_P(SearchToolsTest, FifosAndDevicesAreNeverRead)
{
    const struct {
        const char* what;
        // The makers are lambdas returning void because ASSERT macros leave with a plain return. A
        // failed assertion therefore ends only the maker, not the test.
        std::function<void(const QString&)> make;
    } kinds[] = {
        {"a FIFO", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }},
        {"a link to /dev/zero", [](const QString& p) { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), p)); }},
    };
    int n = 0;
    for (const auto& kind : kinds) {
        // The number keeps the two kinds apart, as the second cannot be created where the first
        // still stands.
        const QString target = QStringLiteral("target%1.txt").arg(++n);
        kind.make(path(target));
        const Json refused = call("Grep", Json{{"pattern", "needle"}, {"path", target}});
        EXPECT_EQ(refused["errorCode"], 1) << kind.what;
        EXPECT_TRUE(jsonString(refused, "message").contains("neither a regular file nor a folder")) << refused.dump();

        int place = 0;
        // In turn these are an ignore file in the tree's root, one in a subfolder, git's own
        // exclude file, and one in the folder above the tree.
        for (const char* at : {"/.gitignore", "/sub/.rgignore", "/.git/info/exclude", "/../.ignore"}) {
            // Each case gets a numbered parent of its own, so a file placed above one tree is not
            // above another: the fourth case of the first kind searches repo1/4/tree and puts its
            // special file at repo1/4/.ignore.
            const QString repo = QStringLiteral("repo%1/%2/tree").arg(n).arg(++place);
            SCOPED_TRACE(std::string(kind.what) + " as " + at);
            writeFile(repo + QStringLiteral("/sub/real.txt"), "needle\n");
            // ripgrep honours .gitignore files only inside a git repository, which it recognises
            // by the .git entry; the folder is also the parent that the exclude case needs.
            QDir().mkpath(path(repo + QStringLiteral("/.git/info")));
            // cleanPath resolves the ".." in the last case, so the file is created in the parent
            // folder by its plain path.
            kind.make(QDir::cleanPath(path(repo + QString::fromLatin1(at))));
            EXPECT_EQ(data("Glob", Json{{"pattern", "**/*.txt"}, {"path", repo}})["numFiles"], 1);
            const Json grep = data("Grep", Json{{"pattern", "needle"}, {"path", repo}});
            EXPECT_EQ(grep["num_files"], 1) << grep.dump();
            if (rg())
                EXPECT_TRUE(jsonString(grep, "output").contains("No ignore file was applied")) << grep.dump();
            // Removing a link deletes the link itself and leaves the device it points to alone.
            QFile::remove(QDir::cleanPath(path(repo + QString::fromLatin1(at))));
        }
    }
    // The rest concerns the note about ignore files, which is expected from ripgrep alone.
    if (!rg())
        return;
    // A tree whose ignore files are plain ones keeps them.
    writeFile("plain/.ignore", "skipped.txt\n");
    writeFile("plain/kept.txt", "needle\n");
    writeFile("plain/skipped.txt", "needle\n");
    // The counterpart to the cases above: the ignore file hides one of the two matching files, and
    // the note must be absent.
    const Json plain = data("Grep", Json{{"pattern", "needle"}, {"path", "plain"}});
    EXPECT_EQ(plain["num_files"], 1) << plain.dump();
    EXPECT_FALSE(jsonString(plain, "output").contains("No ignore file was applied")) << plain.dump();
}

// A stopped search says it was stopped, never that nothing matched.
TEST_P(SearchToolsTest, AStoppedSearchSaysSo)
{
    writeFile("s/a.txt", "needle\n");
    AbortSignal stop;
    // The signal is raised before the search starts, so the outcome does not depend on how fast
    // the engine is.
    stop.abort();
    GrepRequest grep;
    grep.path = path("s");
    grep.pattern = QStringLiteral("needle");
    grep.signal = stop;
    GlobRequest glob;
    glob.path = path("s");
    glob.pattern = QStringLiteral("*.txt");
    glob.signal = stop;
    // The file fits both requests, so an engine that ignored the signal would return normally and
    // give the "<no error>" marker. Glob reports its stop with the same exception type as Grep.
    EXPECT_EQ(grepFailure(engine->grep(grep)), searchStoppedMessage());
    EXPECT_EQ(grepFailure(engine->glob(glob)), searchStoppedMessage());
}

// An engine whose searches were cut short (a time limit, a stop, entries it could not read):
// what it found, with the lines that say what it could not cover.
class CutShortEngine final : public SearchEngine {
public:
    explicit CutShortEngine(QStringList files) : files_(std::move(files)) {}
    // The test that uses this engine runs Glob only, so an empty result is enough here.
    Task<GrepResult> grep(GrepRequest) override { co_return GrepResult{}; }
    // It finishes at once with the given files and both notes, whatever the request asks for.
    Task<GlobResult> glob(GlobRequest) override { co_return GlobResult{files_, false, {incompleteNote(), skippedNote()}}; }
    const char* name() const override { return "cut short"; }
    // The notes are static functions so that the test can compare against the same text without
    // holding the engine.
    static QString incompleteNote() { return QStringLiteral("[Search timed out before it finished]"); }
    static QString skippedNote() { return QStringLiteral("[Skipped 1 entry that could not be read]"); }

private:
    QStringList files_;
};

// Glob tells what a search could not cover with what it found, as Grep does, also when it found
// nothing: "No files found" alone would claim the whole tree was searched.
TEST_F(FileToolsFixture, GlobCarriesTheSearchsNotes)
{
    // The first round has one match and the second none; the notes have to follow the output in
    // both.
    for (const QStringList& found : {QStringList{QStringLiteral("a.txt")}, QStringList()}) {
        GlobTool tool(resolver, [] { return QStringLiteral("u1"); }, std::make_shared<CutShortEngine>(found));
        const Json d = runTask(tool.execute(Json{{"pattern", "*.txt"}})).data;
        const QString output = jsonString(d, "output");
        EXPECT_TRUE(output.startsWith(found.isEmpty() ? QStringLiteral("No files found") : QStringLiteral("a.txt"))) << d.dump();
        EXPECT_TRUE(output.contains(CutShortEngine::incompleteNote()) && output.contains(CutShortEngine::skippedNote())) << d.dump();
        // Falling back to a null value turns a missing "notes" key into a failed comparison. The
        // array must also keep the engine's order of notes.
        EXPECT_EQ(d.value("notes", Json()), Json::array({CutShortEngine::incompleteNote(), CutShortEngine::skippedNote()}));
    }
}

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores and wants each to be unique.
INSTANTIATE_TEST_SUITE_P(Engines, SearchToolsTest,
                         ::testing::Values(EngineCase{"ripgrep", true}, EngineCase{"builtin", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SearchToolTexts, SummariesAndModes)
{
    const QString p51 = QString(51, u'a');
    // 51 letters are one too many: 49 stay and the ellipsis takes the fiftieth place. Exactly 50
    // stay as they are.
    EXPECT_EQ(search_tool::shortenSummary(p51), QString(49, u'a') + QString::fromUtf8("\u2026"));
    EXPECT_EQ(search_tool::shortenSummary(QString(50, u'a')), QString(50, u'a'));
    const QString surrogate = QString(50, u'a') + QString::fromUtf8("\U0001F600");
    EXPECT_EQ(search_tool::shortenSummary(surrogate), QString(48, u'a') + QString::fromUtf8("\u2026"));
    // A missing mode falls back to listing files, while an unknown word is refused with an
    // exception and not replaced by that default.
    EXPECT_EQ(parseGrepOutputMode(std::nullopt), GrepOutputMode::filesWithMatches);
    EXPECT_THROW(parseGrepOutputMode(QStringLiteral("lines")), GrepError);
}

} // namespace
} // namespace tallisk::test
