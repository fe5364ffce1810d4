/*
 * Tests the suggestion ranking, the browse order, mid-message tokens, row texts and ids, the raw
 * bitap scores, and the skill usage store behind the ranking. Most tests build a Fixture, whose
 * settable clock and in-memory preferences make usage scores exact, and pass its store in so that
 * the application's own is not touched. The names helper reduces rows to their display texts,
 * which keeps the expectations about order short.
 */
#include "utils/suggestions/command_suggestions.h"

#include "commands.h"
#include "commands/local_command.h"
#include "skills/prompt_command.h"
#include "tests/support/interface_language.h"
#include "tests/support/recording_preferences.h"
#include "utils/suggestions/skill_usage_store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tallisk {
namespace {

// Sets loadedFrom but leaves source at its default, which the browse test expects to land ahead of
// the project group. Tests that need another group or suffix change the returned object.
std::shared_ptr<PromptCommand> skill(const QString& name, const QString& description = QStringLiteral("does things"))
{
    auto c = std::make_shared<PromptCommand>();
    c->name = name;
    c->description = description;
    c->loadedFrom = LoadedFrom::skills;
    return c;
}

QStringList names(const QList<SlashCommandSuggestion>& rows)
{
    QStringList out;
    for (const SlashCommandSuggestion& s : rows)
        out << s.displayText;
    return out;
}

// usage keeps a pointer to prefs and its clock captures this, so both members must be declared
// before it, and a Fixture must not be copied. A test moves time by changing now, which the clock
// reads on each call.
struct Fixture {
    qint64 now = 1'700'000'000'000;
    test::RecordingPreferences prefs;
    SkillUsageStore usage{&prefs, [this] { return now; }};
};

TEST(CommandSuggestionsTest, PrefixMatchesRankShorterFirstAndExactNamesLead)
{
    Fixture fx;
    const QList<CommandPtr> commands = builtInCommands();
    const QStringList re = names(generateCommandSuggestions("/re", commands, false, &fx.usage));
    // Stops the test before the slice below if fewer than three commands match.
    ASSERT_GE(re.size(), 3);
    EXPECT_EQ(re.mid(0, 3), (QStringList{"/review", "/release-notes", "/reload-plugins"}));

    EXPECT_EQ(names(generateCommandSuggestions("/commit", commands, false, &fx.usage)).value(0), "/commit");
    EXPECT_EQ(names(generateCommandSuggestions("/COST", commands, false, &fx.usage)).value(0), "/cost") << "names compare lower-cased";
    // 33 characters is one more than bitapSearch accepts, so nothing can match, whatever the
    // commands are.
    EXPECT_TRUE(generateCommandSuggestions("/" + QString(33, 'a'), commands, false, &fx.usage).isEmpty());
    EXPECT_TRUE(generateCommandSuggestions("/review 12", commands, false, &fx.usage).isEmpty()) << "arguments are being typed";
    EXPECT_TRUE(generateCommandSuggestions("review", commands, false, &fx.usage).isEmpty());
    EXPECT_TRUE(generateCommandSuggestions("/zzqxj", commands, false, &fx.usage).isEmpty());
}

// Checks relative positions rather than whole lists, so that new built-in commands do not break it
// as long as the groups keep their order.
TEST(CommandSuggestionsTest, BrowseListsRecentSkillsThenGroupsByName)
{
    Fixture fx;
    auto beta = skill("beta");
    auto alpha = skill("alpha");
    auto Zed = skill("Zed");
    auto project = skill("proj");
    project->source = CommandSource::projectSettings;
    auto hidden = skill("deploy");
    hidden->isHidden = true;
    auto bundled = skill("bundle");
    bundled->loadedFrom = LoadedFrom::bundled;
    bundled->source = CommandSource::bundled;
    QList<CommandPtr> commands = builtInCommands();
    commands << beta << alpha << Zed << project << hidden << bundled;
    // One use gives beta a score above zero, which lifts it out of its group; the count further
    // down checks that it is not listed there again.
    fx.usage.recordSkillUsage("beta");

    // The trailing space is trimmed away, so this takes the browse path just as "/" alone would.
    const QStringList rows = names(generateCommandSuggestions("/ ", commands, false, &fx.usage));
    EXPECT_EQ(rows.value(0), "/beta") << "the only used skill comes first";
    EXPECT_FALSE(rows.contains("/deploy"));
    const auto at = [&](const char* n) { return rows.indexOf(QString::fromLatin1(n)); };
    EXPECT_LT(at("/reload-plugins"), at("/Zed")) << "local built-ins before user skills";
    EXPECT_LT(at("/Zed"), at("/alpha")) << "upper case sorts first";
    EXPECT_LT(at("/alpha"), at("/proj"));
    EXPECT_LT(at("/proj"), at("/bundle"));
    EXPECT_LT(at("/bundle"), at("/commit")) << "bundled and built-in prompt commands share the last group";
    EXPECT_EQ(rows.count("/beta"), 1);

    // The hidden command was absent from the browse list above, but typing its whole name brings
    // it back as the first row.
    const QList<SlashCommandSuggestion> exactHidden = generateCommandSuggestions("/deploy", commands, false, &fx.usage);
    ASSERT_FALSE(exactHidden.isEmpty());
    EXPECT_EQ(exactHidden.first().displayText, "/deploy");
}

// Fuzzy scores within 0.1 of each other form chains that no pairwise rule can order
// consistently; the ranking must come out the same whatever order the commands arrive in.
TEST(CommandSuggestionsTest, RankingIsTheSameForEveryInputOrder)
{
    Fixture fx;
    QList<CommandPtr> base;
    // The names hold "test" at growing distances, so their scores rise in small steps, and the
    // last three add a transposition and separators. Each description contains the word "test", so
    // all nine commands match.
    for (const char* n : {"xtest", "xxtest", "xxxtest", "xxxxtest", "xxxxxtest", "xxxxxxtest", "tset", "atest-b", "a-b-test"})
        base << skill(QString::fromLatin1(n), QStringLiteral("test runner %1").arg(QLatin1String(n)));
    fx.usage.recordSkillUsage("xxxxtest");
    // Two minutes is more than the one-minute debounce, so the second use counts. xxxxtest ends
    // with a usage score of 2 and xxxxxxtest with 1, which puts usage into play between rows of
    // the same score step.
    fx.now += 120000;
    fx.usage.recordSkillUsage("xxxxtest");
    fx.usage.recordSkillUsage("xxxxxxtest");

    std::vector<int> order(base.size());
    // Starting from ascending order lets next_permutation walk the orders from the first one. The
    // loop stops at 2000 of the 362880 possible orders to keep the test short.
    std::iota(order.begin(), order.end(), 0);
    std::optional<QStringList> first;
    int permutations = 0;
    do {
        QList<CommandPtr> commands;
        for (int i : order)
            commands << base[i];
        const QStringList rows = names(generateCommandSuggestions("/test", commands, false, &fx.usage));
        if (!first)
            first = rows;
        ASSERT_EQ(rows, *first);
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()) && permutations < 2000);
    // Guards against a ranking that is stable only because rows are missing.
    EXPECT_EQ(first->size(), base.size());
}

// Covers a caret at the end of the word, inside it, and past it, a slash with no whitespace before
// it, and text that is itself a slash line. The last case passes a caret of 99, which is clamped
// to the length 6, and shows that a line break counts as whitespace.
TEST(CommandSuggestionsTest, MidInputCommands)
{
    EXPECT_EQ(findMidInputSlashCommand("fix /rev", 8), (MidInputSlashCommand{"/rev", 4}));
    EXPECT_EQ(findMidInputSlashCommand("fix /review now", 6), (MidInputSlashCommand{"/review", 4})) << "the word runs on past the caret";
    EXPECT_FALSE(findMidInputSlashCommand("a/rev", 5));
    EXPECT_FALSE(findMidInputSlashCommand("/rev", 4));
    EXPECT_FALSE(findMidInputSlashCommand("fix /rev now", 12));
    EXPECT_EQ(findMidInputSlashCommand(QString::fromUtf8("日本\n/co"), 99), (MidInputSlashCommand{"/co", 3}));
}

TEST(CommandSuggestionsTest, DescriptionsIdsAndSourceSuffixes)
{
    // The shipped catalogs, with the screen left in English: the caller names the language.
    (void)test::chineseUntilDone();
    auto plugin = skill("lint", "Lint it");
    plugin->loadedFrom = LoadedFrom::plugin;
    // Two @ signs tell the two uses apart: the description shows only "market", while the id keeps
    // the whole source.
    plugin->pluginInfo = Json{{"sourceId", "tools@market@x"}, {"manifest", {{"name", "Linter"}}}};
    plugin->argumentNames = {"path", "mode"};
    auto bare = skill("fmt", "Format");
    bare->loadedFrom = LoadedFrom::plugin;
    // A source without @ names no marketplace, so the suffix falls back to the plain plugin label.
    bare->pluginInfo = Json{{"sourceId", "local"}};
    auto zh = skill("z", "English");
    zh->descriptionZh = QString::fromUtf8("中文");
    zh->loadedFrom = LoadedFrom::bundled;
    const CommandPtr cost = findCommand("cost", builtInCommands());

    EXPECT_EQ(formatDescriptionWithSource(*plugin, false), "Lint it (Linter@market)");
    EXPECT_EQ(formatDescriptionWithSource(*bare, false), "Format (plugin)");
    // There is no Chinese description here, so the English one stays and only the suffix is
    // translated.
    EXPECT_EQ(formatDescriptionWithSource(*bare, true), QString::fromUtf8("Format (插件)"));
    EXPECT_EQ(formatDescriptionWithSource(*zh, true), QString::fromUtf8("中文 (内置)"));
    EXPECT_EQ(formatDescriptionWithSource(*cost, true), QString::fromUtf8("显示当前会话的总费用和耗时。"));
    EXPECT_EQ(formatDescriptionWithSource(*cost, false), QStringLiteral("Show the total cost and duration of the current session"));
    EXPECT_EQ(formatDescriptionWithSource(*findCommand("review", builtInCommands()), true), QString::fromUtf8("审查 Pull Request。"));
    EXPECT_EQ(getCommandId(*plugin), "lint:plugin:tools@market@x");
    EXPECT_EQ(getCommandId(*cost), "cost:local");
    // This command has no loadedFrom value, which the id reports as unknown.
    EXPECT_EQ(getCommandId(*findCommand("commit", builtInCommands())), "commit:unknown");
    EXPECT_EQ(getCommandId(*zh), "z:bundled");

    Fixture fx;
    const QList<SlashCommandSuggestion> rows = generateCommandSuggestions("/lint", {plugin}, false, &fx.usage);
    ASSERT_EQ(rows.size(), 1);
    // The argument list follows the source suffix, and only in rows: formatDescriptionWithSource
    // alone does not add it.
    EXPECT_EQ(rows[0].description, "Lint it (Linter@market) (arguments: path, mode)");
    EXPECT_EQ(generateCommandSuggestions("/lint", {plugin}, true, &fx.usage)[0].description,
              QString::fromUtf8("Lint it (Linter@market)（参数：path、mode）"));
}

TEST(CommandSuggestionsTest, BitapScores)
{
    const auto score = [](const QString& text, const QString& pattern) {
        return bitapSearch(text, pattern, createPatternAlphabet(pattern));
    };
    EXPECT_TRUE(score("review", "review").isMatch);
    // An exact match at index 0 computes to 0, which is raised to 0.001 so that the weighted
    // product in scoreItem cannot collapse to zero.
    EXPECT_DOUBLE_EQ(score("review", "review").score, 0.001);
    // One error in five characters costs 0.2, under the limit of 0.3.
    EXPECT_TRUE(score("review", "reviw").isMatch) << "one error is within the threshold";
    EXPECT_FALSE(score("cost", "review").isMatch);
    EXPECT_FALSE(score(QString(40, 'a'), QString(33, 'a')).isMatch);
    // "re" starts the first text and scores 0.001. The second does not contain it, and one error
    // in two characters would cost 0.5, so it keeps the no-match score of 1.0.
    EXPECT_LT(score("release-notes", "re").score, score("pr-comments", "re").score) << "a match further away scores worse";
}

TEST(SkillUsageStoreTest, CountsDecayDebounceAndSurviveARestart)
{
    Fixture fx;
    fx.usage.recordSkillUsage("deploy");
    fx.usage.recordSkillUsage("deploy");
    EXPECT_EQ(fx.usage.entries().value("deploy").usageCount, 1) << "a second use within a minute counts once";
    // Each step of 61 seconds clears the debounce, so three more uses bring the count to 4. The
    // last use is at the current time, so nothing has decayed yet.
    for (int i = 0; i < 3; ++i) {
        fx.now += 61000;
        fx.usage.recordSkillUsage("deploy");
    }
    EXPECT_DOUBLE_EQ(fx.usage.getSkillUsageScore("deploy"), 4.0);
    fx.now += 7 * 86400000LL;
    EXPECT_NEAR(fx.usage.getSkillUsageScore("deploy"), 2.0, 1e-9);
    // After 67 days the halving alone would leave about 0.005, but the factor stops at 0.1, which
    // gives 4 × 0.1.
    fx.now += 60 * 86400000LL;
    EXPECT_NEAR(fx.usage.getSkillUsageScore("deploy"), 0.4, 1e-9) << "never below a tenth";
    EXPECT_EQ(fx.usage.getSkillUsageScore("never"), 0.0);

    // A second store over the same preferences stands for the next start of the application; only
    // what was written can come back.
    SkillUsageStore restarted(&fx.prefs, [&] { return fx.now; });
    restarted.load();
    EXPECT_EQ(restarted.entries().value("deploy").usageCount, 4);
    restarted.recordSkillUsage("deploy");
    EXPECT_EQ(restarted.entries().value("deploy").usageCount, 5) << "the debounce is not stored";

    fx.prefs.refuse = true;
    restarted.recordSkillUsage("other");
    EXPECT_EQ(restarted.entries().value("other").usageCount, 1) << "a failed write keeps the count in memory";

    test::RecordingPreferences damaged;
    // 2.9 is truncated to 2. The text count in "b" ends the reading, and "a", read before it, is
    // kept.
    damaged.setString("skillUsage", R"({"a": {"usageCount": 2.9, "lastUsedAt": 5}, "b": {"usageCount": "x"}, "c": {}})");
    SkillUsageStore partial(&damaged, [] { return qint64(10); });
    partial.load();
    EXPECT_EQ(partial.entries().value("a"), (SkillUsageEntry{2, 5}));
    EXPECT_FALSE(partial.entries().contains("b"));
}

} // namespace
} // namespace tallisk
