/*
 * Pins down the exact results of the search helpers: paging, the text made from grep results,
 * parsing of file hits, glob matching and rewriting, and path exclusion. Most tests walk a table
 * of cases, and the glob and path tables print the failing row. The path style is passed in as an
 * argument, so Windows and POSIX rows are checked in the same run. The tests share no state and
 * can run in any order.
 */
#include "services/search/glob_matcher.h"
#include "services/search/path_exclusion.h"
#include "services/search/search_engine.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace tallisk;

TEST(SearchContract, HeadLimitPaging)
{
    // Each value equals its index, so the first item of a page shows the offset it was cut at.
    std::vector<int> items(300);
    std::iota(items.begin(), items.end(), 0);
    struct Case {
        size_t size;
        std::optional<int> limit;
        int offset;
        size_t expectCount;
        // -1 marks an empty page, where front() must not be called.
        int expectFirst;
        std::optional<int> expectApplied;
    };
    // Without a limit 250 items are returned, and a limit of 0 means no limit: 300 items from
    // offset 10 leave 290. The applied limit is reported only when it cut something off, so 300
    // items report 250 but exactly 250 items report none.
    const Case cases[] = {
        {300, std::nullopt, 0, 250, 0, 250},
        {250, std::nullopt, 0, 250, 0, std::nullopt},
        {300, 0, 10, 290, 10, std::nullopt},
        {300, std::nullopt, 400, 0, -1, std::nullopt},
        {300, 100, 20, 100, 20, 100},
    };
    for (const Case& c : cases) {
        std::vector<int> v(items.begin(), items.begin() + qsizetype(c.size));
        auto page = applyHeadLimit(v, c.limit, c.offset);
        EXPECT_EQ(page.items.size(), c.expectCount);
        if (c.expectFirst >= 0) {
            EXPECT_EQ(page.items.front(), c.expectFirst);
        }
        EXPECT_EQ(page.appliedLimit, c.expectApplied);
    }
    // Negative values are refused, not taken as 0.
    EXPECT_THROW(applyHeadLimit(items, -1, 0), std::out_of_range);
    EXPECT_THROW(applyHeadLimit(items, 5, -1), std::out_of_range);
}

TEST(SearchContract, ModelText)
{
    // The two counts pick singular or plural: 3 occurrences in 2 files here, 1 in 1 file below.
    GrepResult count{GrepOutputMode::count, QString("a.txt:2\nb.txt:1"), {}, 2, {}, 3};
    EXPECT_EQ(formatGrepResult(count), "a.txt:2\nb.txt:1\n\nFound 3 total occurrences across 2 files.");
    GrepResult one{GrepOutputMode::count, QString("a.txt:1"), {}, 1, {}, 1};
    EXPECT_EQ(formatGrepResult(one), "a.txt:1\n\nFound 1 total occurrence across 1 file.");
    // The limit is mentioned even when there is no content to show.
    GrepResult content{GrepOutputMode::content, QString(), {}, 0, 0, {}, 250};
    EXPECT_EQ(formatGrepResult(content), "No matches found\n\n[Showing results with pagination = limit: 250]");
    // An offset of 400 past all results adds no paging text in this mode.
    GrepResult none{GrepOutputMode::filesWithMatches, {}, {}, 0, {}, {}, {}, 400};
    EXPECT_EQ(formatGrepResult(none), "No files found");
    // The heading takes its 100 from the count field, not from the two names listed.
    GrepResult files{GrepOutputMode::filesWithMatches, {}, {"a", "b"}, 100, {}, {}, 100, 20};
    EXPECT_EQ(formatGrepResult(files), "Found 100 files limit: 100, offset: 20\na\nb");
    // An offset of 0 is left out of the heading, as if it were unset.
    GrepResult zeroOffset{GrepOutputMode::filesWithMatches, {}, {"a"}, 1, {}, {}, {}, 0};
    EXPECT_EQ(formatGrepResult(zeroOffset), "Found 1 file\na");
    zeroOffset.notes << "[note]";
    EXPECT_EQ(formatGrepResult(zeroOffset), "Found 1 file\na\n\n[note]");
}

TEST(SearchContract, SearchFileHitsSkipMalformedElements)
{
    // Only the third element has both fields as strings. The others have a number as "abs", are no
    // object, or lack "rel"; each is skipped without failing the list.
    const Json list = Json::parse(R"([{"abs":1,"rel":"x"},"str",{"abs":"/a/b","rel":"b"},{"abs":"/c"}])");
    const auto hits = parseSearchFileHits(list);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (SearchFileHit{"/a/b", "b"}));
    EXPECT_TRUE(parseSearchFileHits(Json()).empty());
}

TEST(GlobMatching, CompiledGlobs)
{
    struct Case {
        const char* glob;
        const char* path;
        bool match;
    };
    const Case cases[] = {
        {"*.ts", "lib/src/a.ts", true},     {"lib/*.ts", "lib/src/a.ts", false},
        {"lib/**/*.ts", "lib/a.ts", true},  {"lib/**/*.ts", "lib/src/a.ts", true},
        {"**", "any/path/at/all", true},    {"src/a?c", "src/a/c", true},
        {"*.{js,jsx}", "x.jsx", true},      {"*.{js,jsx}", "x.ts", false},
        {"[ab].txt", "[ab].txt", true},     {"[ab].txt", "a.txt", false},
        {"/src/*.ts", "src/a.ts", true},    {"*.ts", "C:\\proj\\a.ts", true},
        {"a+b(c)", "a+b(c)", true},         {"**/x", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GlobMatcher(c.glob).matches(c.path), c.match) << c.glob << " vs " << c.path;
    EXPECT_FALSE(GlobMatcher("/src/*.ts").basenameOnly());
    try {
        // The constructor itself must throw; the 0 in the message is the position of the open
        // brace.
        GlobMatcher("{a,b");
        FAIL();
    } catch (const GlobFormatError& e) {
        EXPECT_STREQ(e.what(), "unterminated glob brace at 0");
    }
}

TEST(GlobMatching, FieldsNormalisationAndBaseFolders)
{
    // Commas and spaces separate globs only outside braces; a space inside braces is removed.
    EXPECT_EQ(splitGlobPatterns("*.{ts, tsx} src/**,*.md"), (QStringList{"*.{ts,tsx}", "src/**", "*.md"}));
    // A closing brace with no opening one does not stop the next comma from splitting.
    EXPECT_EQ(splitGlobPatterns("a}b, c"), (QStringList{"a}b", "c"}));

    // Outer spaces and the leading ".\" go, backslashes become slashes, and the "!" stays in
    // front.
    EXPECT_EQ(normalizeSearchGlob("  !.\\src\\*.ts ", "", "/p"), QStringList{"!src/*.ts"});
    // An absolute glob is made relative when it lies under the folder in the third argument, and
    // is otherwise kept as it is.
    EXPECT_EQ(normalizeSearchGlob("/work/proj/src/**/*.ts", "", "/work/proj"), QStringList{"src/**/*.ts"});
    EXPECT_EQ(normalizeSearchGlob("/work/proj/src/**/*.ts", "", "/other"), QStringList{"/work/proj/src/**/*.ts"});
    // The search folder lies inside the base folder here, so the glob is also given with "src/"
    // removed, to match from there.
    EXPECT_EQ(normalizeSearchGlob("src/**/*.ts", "/work/proj", "/work/proj/src"),
              (QStringList{"src/**/*.ts", "**/*.ts"}));
    // Nothing remains after "./", and the result is an empty list, not an empty glob.
    EXPECT_TRUE(normalizeSearchGlob("./", "", "/p").isEmpty());
}

TEST(GlobMatching, BaseFolderAndSearchStart)
{
    constexpr PathStyle P = PathStyle::posix;
    constexpr PathStyle W = PathStyle::windows;
    struct Row {
        PathStyle style;
        QString glob;
        QString base;
        QString rest;
    };
    // The base ends at the last separator before the first wildcard, or at the last separator when
    // there is none: "/work/a[bc]/x" gives "/work". A leading "!" moves to the rest. Backslashes
    // separate only in the Windows rows, where a drive root keeps its separator and "C:*.txt",
    // relative to the drive's current folder, has no base.
    const Row rows[] = {
        {P, "/work/src/**/*.h", "/work/src", "**/*.h"},
        {P, "/work/src/**", "/work/src", "**"},
        {P, "/*.ts", "/", "*.ts"},
        {P, "*.ts", "", "*.ts"},
        {P, "src/?.c", "src", "?.c"},
        {P, "/work/{a,b}/*.ts", "/work", "{a,b}/*.ts"},
        {P, "/work/src/*.{ts,tsx}", "/work/src", "*.{ts,tsx}"},
        {P, "/work/a[bc]/x", "/work", "a[bc]/x"},
        {P, "/work/proj/README.md", "/work/proj", "README.md"},
        {P, "!/work/gen/**", "/work/gen", "!**"},
        {P, "C:\\work\\*.ts", "", "C:\\work\\*.ts"},
        {W, "C:/*.txt", "C:\\", "*.txt"},
        {W, "C:\\a.txt", "C:\\", "a.txt"},
        {W, "/*.ts", "\\", "*.ts"},
        {W, "C:/proj/a.txt", "C:/proj", "a.txt"},
        {W, "C:\\proj\\src\\*.cpp", "C:\\proj\\src", "*.cpp"},
        {W, "C:\\proj/src\\**", "C:\\proj/src", "**"},
        {W, "\\\\srv\\share\\docs\\*.md", "\\\\srv\\share\\docs", "*.md"},
        {W, "!C:\\work\\*.log", "C:\\work", "!*.log"},
        {W, "C:*.txt", "", "C:*.txt"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(extractGlobBaseDirectory(r.glob, r.style), std::make_pair(r.base, r.rest))
            << (r.style == W ? "windows " : "posix ") << r.glob.toStdString();

    struct Start {
        PathStyle style;
        QString path;
        QString pattern;
        QString startPath;
        QString startPattern;
    };
    // An absolute pattern replaces the start path with its own base folder. Relative and negated
    // patterns leave both values alone, as does a drive path under POSIX rules or "C:work", which
    // has no separator after the drive.
    const Start starts[] = {
        {P, "/p", "/work/src/**/*.ts", "/work/src", "**/*.ts"},
        {P, "/p", "/work/a.txt", "/work", "a.txt"},
        {P, "/p", "/*", "/", "*"},
        {P, "/p", "src/*.ts", "/p", "src/*.ts"},
        {P, "/p", "!/work/*.ts", "/p", "!/work/*.ts"},
        {P, "/p", "C:/work/*.ts", "/p", "C:/work/*.ts"},
        {W, "C:\\p", "C:/work/*.ts", "C:/work", "*.ts"},
        {W, "C:\\p", "\\work\\*.ts", "\\work", "*.ts"},
        {W, "C:\\p", "C:work\\*.ts", "C:\\p", "C:work\\*.ts"},
        {W, "C:\\p", "**\\*.ts", "C:\\p", "**\\*.ts"},
    };
    for (const Start& s : starts)
        EXPECT_EQ(globSearchStart(s.path, s.pattern, s.style), std::make_pair(s.startPath, s.startPattern))
            << (s.style == W ? "windows " : "posix ") << s.pattern.toStdString();
}

TEST(PathExclusion, MatchesThePathOrAnAncestor)
{
    const PathExclusion build({"build"});
    // The file is excluded through its ancestor "/p/build"; "builder" shows that a name must match
    // in full.
    EXPECT_TRUE(build.isExcluded("/p/build/x/y.txt"));
    EXPECT_FALSE(build.isExcluded("/p/builder/y.txt"));
    // The empty glob must exclude nothing, or the second check would fail.
    const PathExclusion nested({"src/gen/**", ""});
    EXPECT_TRUE(nested.isExcluded("/src/gen/a/b.cpp"));
    EXPECT_FALSE(nested.isExcluded("/src/main.cpp"));
    EXPECT_FALSE(PathExclusion().isExcluded("/anything"));
    EXPECT_TRUE(PathExclusion({"*.log"}).isExcluded("C:\\logs\\a.log"));

    // A glob without "/" is matched against one folder name at a time, never across a "/".
    const struct {
        const char* glob;
        const char* path;
        bool excluded;
    } cases[] = {
        {"a?b", "/x/a/b/c", false},       {"a?b", "/x/acb/c", true},     {"a**b", "/x/a/b", false},
        {"node_modules", "/node_modules", true}, {"*", "/", true},        {"/top/*", "/top/x/y", true},
        {"top/x", "/top/xy", false},      {"**/qv_files/*.db", "/h/qv_files/a.db/z", true},
        {"**/qv_files/*.db", "/h/qv_files/sub/a.db", false},
    };
    // An ancestor is enough: "/h/qv_files/a.db/z" is excluded because "/h/qv_files/a.db" matches,
    // but "sub/a.db" is not, since "*" stops at a slash.
    for (const auto& c : cases)
        EXPECT_EQ(PathExclusion({c.glob}).isExcluded(c.path), c.excluded) << c.glob << " " << c.path;
}
