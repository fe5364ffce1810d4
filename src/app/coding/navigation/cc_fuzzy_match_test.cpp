/*
 * Checks quick open's query parsing and fuzzy ranking against tables of inputs with exact expected
 * results. The scores are compared as exact numbers, so a change to the weights shows up here even
 * when the order of results stays the same. The parser test also changes HOME for the whole
 * process while it runs.
 */
#include "app/coding/navigation/cc_fuzzy_match.h"
#include "app/coding/navigation/cc_quick_open_query.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(QuickOpenQueryTest, PrefixesChooseTheMode)
{
    // Tilde expansion depends on HOME, so the test sets a fixed value and puts the saved one back
    // before the suffix cases.
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/home/u");
    struct Case {
        QString input;
        QuickOpenQuery query;
    };
    const QList<Case> cases{
        {"", {}},
        {"   ", {}},
        {":12", {QuickOpenMode::line, "12", 12, 1, {}}},
        {": 12 , 4", {QuickOpenMode::line, "12 , 4", 12, 4, {}}},
        {":12:0", {QuickOpenMode::line, "12:0", 12, 1, {}}},
        {":0", {QuickOpenMode::line, "0", std::nullopt, 1, {}}},
        {":", {QuickOpenMode::line, "", std::nullopt, 1, {}}},
        {"@ foo ", {QuickOpenMode::symbols, "foo", {}, {}, {}}},
        {"#Foo", {QuickOpenMode::workspaceSymbols, "Foo", {}, {}, {}}},
        {"~/src/a.txt", {QuickOpenMode::files, "~/src/a.txt", {}, {}, "/home/u/src/a.txt"}},
        {"~", {QuickOpenMode::files, "~", {}, {}, "~"}},
        {"/etc/hosts", {QuickOpenMode::files, "/etc/hosts", {}, {}, "/etc/hosts"}},
        {"C:\\x", {QuickOpenMode::files, "C:\\x", {}, {}, {}}},
        {" main.ts ", {QuickOpenMode::files, "main.ts", {}, {}, {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseQuickOpenQuery(c.input), c.query) << c.input.toStdString();
    qunsetenv("HOME");
    // With HOME unset there is nothing to expand, so the typed path comes back unchanged.
    EXPECT_EQ(parseQuickOpenQuery("~/src/a.txt").path, "~/src/a.txt");
    qputenv("HOME", savedHome);

    // A suffix counts only as a positive number after the last colon with a name before it;
    // otherwise the text stays whole.
    const QList<std::pair<QString, std::pair<std::optional<int>, QString>>> suffixes{
        {"main.ts:42", {42, "main.ts"}}, {"main.ts:", {std::nullopt, "main.ts:"}}, {":42", {std::nullopt, ":42"}},
        {"a:0", {std::nullopt, "a:0"}},  {"a:x", {std::nullopt, "a:x"}},           {"a:b:7", {7, "a:b"}},
    };
    for (const auto& [text, expected] : suffixes)
        EXPECT_EQ(fileLineSuffix(text), expected) << text.toStdString();
}

TEST(FuzzyMatchTest, ScoresAndPlacesLeftmost)
{
    struct Case {
        QString query;
        QString target;
        std::optional<FuzzyMatch> match;
    };
    // Case affects the score but not the match: "mt" and "MT" land on the same positions with 19
    // and 17. In "a_ab" the leftmost rule gives 0 and 3, not the adjacent 2 and 3.
    const QList<Case> cases{
        {"fb", "FooBar", FuzzyMatch{19, {0, 3}}},
        {"main", "main.ts", FuzzyMatch{43, {0, 1, 2, 3}}},
        {"mt", "main.ts", FuzzyMatch{19, {0, 5}}},
        {"MT", "main.ts", FuzzyMatch{17, {0, 5}}},
        {"ab", "xaxb", FuzzyMatch{11, {1, 3}}},
        {"ab", "a_ab", FuzzyMatch{16, {0, 3}}},
        {"", "anything", FuzzyMatch{0, {}}},
        {"a", "", std::nullopt},
        {"abz", "abc", std::nullopt},
        {"abcd", "abc", std::nullopt},
        {"ba", "ab", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fuzzyMatch(c.query, c.target), c.match) << c.query.toStdString() << " / " << c.target.toStdString();
}

TEST(FuzzyMatchTest, SplitsIntoHitAndMissRuns)
{
    EXPECT_EQ(splitByMatches("FooBar", {0, 3}),
              (QList<HighlightSegment>{{true, "F"}, {false, "oo"}, {true, "B"}, {false, "ar"}}));
    EXPECT_EQ(splitByMatches("abc", {}), (QList<HighlightSegment>{{false, "abc"}}));
    EXPECT_EQ(splitByMatches("abc", {0, 1, 2}), (QList<HighlightSegment>{{true, "abc"}}));
    // A position beyond an empty target yields no segment.
    EXPECT_TRUE(splitByMatches("", {0}).isEmpty());
}

} // namespace
} // namespace tallisk
