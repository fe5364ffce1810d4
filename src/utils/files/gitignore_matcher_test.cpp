/*
 * Tests the matcher from three sides: hand-written tables of expected answers, the npm "ignore"
 * package run under Node as a peer, and a slow reference that runs the compiled expressions one by
 * one. The rows of matchCases() serve two tests, first as plain expectations and then as input for
 * the peer, where kIgnorePeerDepartures lists the answers that must differ. The reference exists
 * because ignores() mostly decides by literal checks, which have to give the same answer as the
 * expression text. The last test covers relativeToCwd() alone, with the path style passed in so
 * that both styles run on one host.
 */
#include "utils/files/gitignore_matcher.h"

#include "bench/path_pattern_set.h"
#include "tests/support/node_json.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// One matcher's patterns, in order, with paths it must ignore and paths it must leave alone. Order
// counts, since a later match overrides an earlier one.
struct MatchCase {
    QStringList patterns;
    QStringList selected;
    QStringList notSelected;
};

// A row added here is also sent to the peer by AgreesWithIgnorePeer. If the two answer differently
// on one of its paths, that path needs an entry in kIgnorePeerDepartures or the peer test fails.
const QList<MatchCase>& matchCases()
{
    static const QList<MatchCase> cases = {
        {{"*.md"}, {"README.md", "docs/guide.md"}, {"docs", "README.mdx"}},
        {{"src/**", "!src/gen/**"}, {"src/a.c", "src/x/y.c"}, {"src/gen/b.c", "src", "lib/src/a.c"}},
        {{"/build"}, {"build", "build/x"}, {"app/build"}},
        {{"build/"}, {"build", "app/build", "app/build/x"}, {"builder"}},
        {{"**/test/*.c"}, {"test/a.c", "pkg/test/a.c"}, {"test/sub/a.c"}},
        {{"a/**/b"}, {"a/x/b", "a/x/y/b"}, {"a/b"}},
        {{"[!a]*.txt"}, {"b.txt"}, {"a.txt"}},
        {{"[^a]"}, {"^", "a"}, {"b"}},
        {{"[ab"}, {"[ab"}, {"a", "b"}},
        {{"\\!important"}, {"!important"}, {"important"}},
        {{"*", "!#notes"}, {"README.md"}, {"#notes"}},
        {{"#x"}, {}, {"#x", "x"}},
        {{"foo "}, {"foo "}, {"foo"}},
        {{"\\*x"}, {}, {"*x", "ax"}},
        {{"a?c"}, {"abc"}, {"a/c", "ac"}},
        {{"**"}, {"a", "a/b"}, {}},
        {{"doc/*.txt"}, {"doc/a.txt"}, {"doc/x/a.txt", "x/doc/a.txt"}},
        {{"*.log", "!keep.log"}, {"a.log", "d/b.log"}, {"keep.log", "d/keep.log"}},
        {{"logs/", "!logs/keep"}, {"logs/a", "x/logs/a"}, {"logs/keep"}},
        {{"[a-c]?.{x}", "f(1)+$"}, {"b1.{x}", "d/f(1)+$"}, {"d1.{x}", "f1+"}},
        // Patterns that cannot compile select nothing instead of failing.
        {{"[z-a]", "*.c"}, {"x.c"}, {"a", "z", "-"}},
        {{"[]x", "[!]"}, {"y", "x"}, {"]x", "xy"}},
    };
    return cases;
}

TEST(GitIgnoreMatcher, SelectsByLastMatchingPattern)
{
    for (const MatchCase& c : matchCases()) {
        const GitIgnoreMatcher m(c.patterns);
        for (const QString& p : c.selected)
            EXPECT_TRUE(m.ignores(p)) << c.patterns.join(" | ").toStdString() << " should select " << p.toStdString();
        for (const QString& p : c.notSelected)
            EXPECT_FALSE(m.ignores(p)) << c.patterns.join(" | ").toStdString() << " should not select " << p.toStdString();
    }
}

TEST(GitIgnoreMatcher, NormalisesPathsAndCompilesExpectedExpressions)
{
    // The pattern holds a slash, so it is tied to the start of the path and any prefix left on the
    // path would make it miss. Backslashes are turned first: ".\docs\a.md" becomes "./docs/a.md",
    // and only then can the "./" be dropped.
    const GitIgnoreMatcher m({"docs/*.md"});
    for (const char* p : {"docs/a.md", "./docs/a.md", "././docs/a.md", "/docs/a.md", "docs\\a.md", ".\\docs\\a.md"})
        EXPECT_TRUE(m.ignores(p)) << p;
    // Only one leading slash is dropped. What remains is "/docs/a.md", which does not start with
    // "docs/".
    EXPECT_FALSE(m.ignores("//docs/a.md"));

    const QList<std::pair<QString, QString>> sources = {
        {"*.md", "^(?:.*/)?[^/]*\\.md$"},
        {"/a/**", "^a\\/.*$"},
        {"**/x/", "^(?:.*/)?x(/.*)?$"},
        {"a**b", "^(?:.*/)?a[^/]*b$"},
        {"[!a-c]", "^(?:.*/)?[^a-c]$"},
        {"# note", "^(?:.*/)?$"},
        {"", "^(?:.*/)?$"},
    };
    for (const auto& [pattern, regex] : sources)
        EXPECT_EQ(GitIgnoreMatcher::regexSource(pattern), regex) << pattern.toStdString();
    // Comments and empty patterns select only the empty path or one ending in a slash.
    EXPECT_TRUE(GitIgnoreMatcher({"#c"}).ignores(""));
    EXPECT_FALSE(GitIgnoreMatcher({"#c"}).ignores("c"));
    // The reversed range is copied into the expression unchanged and fails to compile there. The
    // pattern still keeps its place in patterns(), which ignores() relies on when it pairs each
    // pattern with its rule by index.
    EXPECT_FALSE(GitIgnoreMatcher({"[z-a]"}).patterns()[0].regex.isValid());
}

TEST(GitIgnoreMatcher, ExpressionsEndAtTheTrueEndAndReadCodeUnits)
{
    // A path with a line break or a surrogate is not plain, so those rows are decided by the
    // expressions and not by the literal checks. U+1F600 takes two UTF-16 units: one "?" cannot
    // cover it, two can.
    const QList<MatchCase> cases = {
        {{"*.md"}, {"a.md", "d/a.md"}, {"a.md\n", "d/a.md\n", "a.md\r\n"}},
        {{"a[bc]"}, {"ab"}, {"ab\n"}},
        {{"build/"}, {"build/x"}, {"build\n"}},
        {{"a?c"}, {"abc"}, {QStringLiteral(u"a\U0001F600c")}},
        {{"a??c"}, {QStringLiteral(u"a\U0001F600c")}, {"abc"}},
    };
    for (const MatchCase& c : cases) {
        const GitIgnoreMatcher m(c.patterns);
        for (const QString& p : c.selected)
            EXPECT_TRUE(m.ignores(p)) << c.patterns.join(" | ").toStdString() << " should select " << p.toStdString();
        for (const QString& p : c.notSelected)
            EXPECT_FALSE(m.ignores(p)) << c.patterns.join(" | ").toStdString() << " should not select " << p.toStdString();
    }
}

// Cases where the ignore-file peer reads a pattern differently, on purpose.
struct IgnoreDeparture {
    const char* patterns; // joined by " | "
    const char* path;
    const char* why;
};
// A row applies only when both texts equal the tested case exactly, with the patterns joined by "
// | ". The texts are read as Latin-1, so rows should stay ASCII to compare equal.
const IgnoreDeparture kIgnorePeerDepartures[] = {
    {"src/** | !src/gen/**", "src/gen/b.c", "a negated pattern takes a path back out even under a selected folder"},
    {"logs/ | !logs/keep", "logs/keep", "a negated pattern takes a path back out even under a selected folder"},
    {"build/", "build", "a folder pattern does not check that the path is a folder"},
    {"build/", "app/build", "a folder pattern does not check that the path is a folder"},
    {"a/**/b", "a/b", "two stars between slashes need at least one folder"},
    {"[^a]", "a", "a leading caret in a class is literal"},
    {"[^a]", "b", "a leading caret in a class is literal"},
    {"[ab", "[ab", "an unclosed bracket is literal"},
    {"foo ", "foo ", "trailing spaces are part of the pattern"},
    {"foo ", "foo", "trailing spaces are part of the pattern"},
    {"\\*x", "*x", "a backslash is an ordinary character"},
    {"[z-a] | *.c", "z", "a class that cannot compile selects nothing"},
    {"[]x | [!]", "y", "an empty negated class stands for any character"},
    {"[]x | [!]", "x", "an empty negated class stands for any character"},
};

TEST(GitIgnoreMatcher, AgreesWithIgnorePeer)
{
    Json input = Json::array();
    // Selected paths go first, then the others. The loop below joins them in the same order, which
    // is what lets peer[i][j] stand for paths[j].
    for (const MatchCase& c : matchCases())
        input.push_back({{"patterns", c.patterns}, {"paths", c.selected + c.notSelected}});
    // The script reads the cases from standard input and prints one array of answers per case. A
    // path the peer throws on becomes null, so one refused path does not lose the rest.
    const Json peer = test::runNodeJson(R"(
        const ignore = require('ignore');
        const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        console.log(JSON.stringify(cases.map(c => {
            const ig = ignore().add(c.patterns);
            return c.paths.map(p => { try { return ig.ignores(p); } catch (e) { return null; } });
        })));)",
                                          input);
    ASSERT_EQ(peer.size(), input.size());
    // Keyed by patterns and path together, because the same path can be tested under several
    // pattern lists.
    QSet<QString> departuresSeen;
    for (size_t i = 0; i < input.size(); ++i) {
        const MatchCase& c = matchCases()[qsizetype(i)];
        const GitIgnoreMatcher m(c.patterns);
        const QStringList paths = c.selected + c.notSelected;
        const QString joined = c.patterns.join(" | ");
        for (qsizetype j = 0; j < paths.size(); ++j) {
            if (peer[i][j].is_null())
                continue; // the peer refuses some path forms
            const bool theirs = peer[i][j].get<bool>();
            const bool ours = m.ignores(paths[j]);
            const bool departs = std::any_of(std::begin(kIgnorePeerDepartures), std::end(kIgnorePeerDepartures), [&](const IgnoreDeparture& d) {
                return joined == QLatin1String(d.patterns) && paths[j] == QLatin1String(d.path);
            });
            if (departs) {
                // A listed departure must really differ. If the peer comes to agree, this fails,
                // and the outdated row has to go.
                EXPECT_NE(ours, theirs) << joined.toStdString() << " on " << paths[j].toStdString() << " now agrees";
                departuresSeen << joined + u'\n' + paths[j];
            } else {
                EXPECT_EQ(ours, theirs) << joined.toStdString() << " on " << paths[j].toStdString();
            }
        }
    }
    // Catches rows that were never reached: a misspelled pattern, a path no case tests, a path the
    // peer refused, or the same row entered twice, since the set counts it once.
    EXPECT_EQ(departuresSeen.size(), qsizetype(std::size(kIgnorePeerDepartures))) << "a departure names no tested case";
}

// The matcher as plain expressions: every pattern's expression on the path and on each parent
// folder, the last pattern that matches deciding. The literal fast paths must agree with it.
bool ignoredByExpressions(const GitIgnoreMatcher& m, QString path)
{
    // Repeats the clean-up in ignores() step by step. A change to one has to be made in the other,
    // or the comparison reports differences that are not about matching.
    path.replace(u'\\', u'/');
    while (path.startsWith(QStringLiteral("./")))
        path.remove(0, 2);
    if (path.startsWith(u'/'))
        path.remove(0, 1);
    QStringList candidates{path};
    // "a/b/c" yields "a/b/c", "a/b" and "a". Stopping at index 0 leaves out the empty prefix, and
    // also avoids a search from -1, which would start again at the last character and never end.
    for (qsizetype cut = path.lastIndexOf(u'/'); cut > 0; cut = path.lastIndexOf(u'/', cut - 1))
        candidates << path.left(cut);
    bool result = false;
    // Walks forward and lets each later match overwrite the result, while ignores() walks backward
    // and stops at its first match. Both leave the last matching pattern in charge.
    for (const GitIgnoreMatcher::Pattern& p : m.patterns()) {
        if (p.regex.isValid() && std::any_of(candidates.begin(), candidates.end(),
                                             [&](const QString& c) { return p.regex.matchFrom(c, 0).has_value(); }))
            result = !p.negated;
    }
    return result;
}

TEST(GitIgnoreMatcher, LiteralFastPathsAgreeWithTheExpressions)
{
    const QStringList patterns = {
        "*.md", "*", "**", "/**", "**/", "***", "foo", "foo/", "/foo", "/foo/", "a/b", "a/b/", "**/a/b", "**/b/",
        "src/**", "src/**/", "/src/**", "a/**/b", "a**b", "*.d/", "x/*", "*/x", "f?o", "?", "/?", "[!a]*", "[^a]",
        "[ab", "[]x", "[!]", "[z-a]", "\\!x", "!foo", "#c", "", "/", "//", "é", "日本/*.txt", "*.txt ", "a.b",
        "a+b(c)", "$x", "a\\b", "lib?8", "docs/**/6.md", "out5/", "😀", "*😀.md", "src/gen/keep",
    };
    QStringList paths = {
        "", "foo", "a/foo", "foo/x", "a/foo/x", "foox", "xfoo", "foo.md", "a/b.md", "a/b", "x/a/b", "a/b/c",
        "a/x/b", "a//b", "a/b/", "/foo", "./foo", "././a/b", "foo/", "a/", "/", "//x", ".\\a\\b", "a\\foo",
        "src", "src/x", "src/gen/keep/z", "x/src/y", "srcx", "d", "a.d/x", "x/y", "y/x", "x", "fo", "fao",
        "f/o", " ", "a.b", "axb", "a+b(c)", "$x", "!x", "#c", "c", "é", "a/é", "日本/a.txt", "日本/x/a.txt",
        "😀", "a/😀.md", "f😀o", "libx8", "lib/8", "docs/6.md", "docs/x/6.md", "out5", "a/out5/b", "out55",
        "foo.txt ", "aab", "a/xb",
    };
    // Line breaks and surrogates, which the expressions read their own way.
    for (const QString& tail : {QString(u'\n'), QString(u'\r'), QString(QChar(0x2028)), QString(QChar(0xd800))})
        paths << "foo" + tail << "a/foo" + tail << "foo" + tail + "/x" << "x" + tail + ".md" << tail;
    // U+0085 and a lone low surrogate also fail isPlain(), so these paths take the expression
    // route as well.
    paths << QString(u'\n') + "/foo" << "a/b" + QString(QChar(0x85)) << QString(QChar(0xdc00)) + ".md";

    QList<QStringList> lists;
    // Alone in its list, a pattern that disagrees is named directly by the failure message and
    // cannot be hidden by a later match.
    for (const QString& p : patterns)
        lists << QStringList{p};
    lists << patterns;
    // Reversing changes which pattern has the last word, so other rules get to decide the same
    // paths.
    QStringList reversed(patterns.rbegin(), patterns.rend());
    lists << reversed;
    QStringList alternating = patterns;
    // Every second pattern becomes a negation. "#c" is among them, and as "!#c" it is no longer a
    // comment but takes the literal name "#c" back out.
    for (qsizetype i = 1; i < alternating.size(); i += 2)
        alternating[i].prepend(u'!');
    lists << alternating;

    for (const QStringList& list : lists) {
        const GitIgnoreMatcher m(list);
        for (const QString& path : paths)
            EXPECT_EQ(m.ignores(path), ignoredByExpressions(m, path))
                << list.join(" | ").toStdString() << " on " << path.toStdString();
    }
}

// Every answer on the benchmark's patterns and paths against the peer.
TEST(GitIgnoreMatcher, AgreesWithIgnorePeerOnTheBenchmarkSet)
{
    const QStringList patterns = bench::pathPatternSetPatterns();
    const QStringList paths = bench::pathPatternSetPaths();
    // One character per path keeps the answer compact. Nothing is caught here, so a path the peer
    // throws on ends the script.
    const Json peer = test::runNodeJson(R"(
        const ignore = require('ignore');
        const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        const ig = ignore().add(input.patterns);
        console.log(JSON.stringify(input.paths.map(p => ig.ignores(p) ? '1' : '0').join('')));)",
                                        Json{{"patterns", patterns}, {"paths", paths}});
    ASSERT_TRUE(peer.is_string());
    const std::string answers = peer.get<std::string>();
    // The answers are matched to paths by position alone, so the lengths must agree before any is
    // read.
    ASSERT_EQ(answers.size(), size_t(paths.size()));
    const GitIgnoreMatcher m(patterns);
    int selected = 0;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const bool ours = m.ignores(paths[i]);
        selected += ours;
        ASSERT_EQ(ours, answers[size_t(i)] == '1') << paths[i].toStdString();
    }
    EXPECT_GT(selected, 0); // the set selects something, so agreement is not vacuous
}

TEST(GitIgnoreMatcher, RelativeToCwd)
{
    struct Case {
        PathStyle style;
        QString path;
        QString cwd;
        // Empty when the path cannot be expressed below cwd.
        std::optional<QString> expected;
    };
    // The folder itself gives "." and is kept, while an empty path gives nothing. "/w" seen from
    // "/w/p" would be "..", which lies outside. On Windows "\x" and "C:x" carry a root, so they
    // are not taken as relative as they stand, and letter case does not keep "c:/W/P" from lying
    // under "C:\w\p".
    const QList<Case> cases = {
        {PathStyle::posix, "/w/p/src/a.md", "/w/p", "src/a.md"},
        {PathStyle::posix, "/w/p/src/a.md", "/w/p/", "src/a.md"},
        {PathStyle::posix, "/w/p", "/w/p", "."},
        {PathStyle::posix, "/w", "/w/p", std::nullopt},
        {PathStyle::posix, "/w/other/a", "/w/p", std::nullopt},
        {PathStyle::posix, "src/a.md", "/w/p", "src/a.md"},
        {PathStyle::posix, "../a.md", "/w/p", std::nullopt},
        {PathStyle::posix, "", "/w/p", std::nullopt},
        {PathStyle::windows, "C:\\w\\p\\src\\a.md", "C:\\w\\p\\", "src\\a.md"},
        {PathStyle::windows, "c:/W/P/src/a.md", "C:\\w\\p", "src\\a.md"},
        {PathStyle::windows, "D:\\w\\p\\a.md", "C:\\w\\p", std::nullopt},
        {PathStyle::windows, "C:\\w", "C:\\w\\p", std::nullopt},
        {PathStyle::windows, "C:\\w\\p", "C:\\w\\p", "."},
        {PathStyle::windows, "..\\x", "C:\\w\\p", std::nullopt},
        {PathStyle::windows, "\\x", "C:\\w\\p", std::nullopt},
        {PathStyle::windows, "C:x", "C:\\w\\p", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GitIgnoreMatcher::relativeToCwd(c.path, c.cwd, c.style), c.expected)
            << c.path.toStdString() << " from " << c.cwd.toStdString();
}

} // namespace
