/*
 * Checks prompt building at three levels: whole prompts compared with stored texts for each
 * registered persona, single section builders called directly, and the cache seen through both
 * SectionEvaluator and SystemPromptBuilder. Feature flags and the memory guidelines source are
 * shared by the process, so the fixture resets them around each test. Tests that change a flag or
 * a source rely on that instead of cleaning up themselves.
 */
#include "query_engine/system_prompt.h"

#include "feature_flags.h"
#include "query_engine/personas.h"
#include "test_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Compares with the checked-in text; a mismatch leaves the actual text in the build folder.
void expectGolden(const QString& name, const QString& actual)
{
    QFile file((tallisk::test::sourceDir() + QStringLiteral("/src/query_engine/testdata/prompts/")) + name + ".txt");
    // A file that cannot be opened reads as empty text, so a new persona without a stored prompt
    // fails here and gets its actual text written out. The file is opened without text
    // translation, so line endings count as differences.
    const QString expected = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    if (expected == actual)
        return;
    const QString dir = (tallisk::test::binaryDir() + QStringLiteral("/golden-actual/prompts"));
    // QFile does not create missing folders, so the path has to exist before the open below.
    QDir().mkpath(dir);
    QFile out(dir + u'/' + name + ".txt");
    if (out.open(QIODevice::WriteOnly))
        out.write(actual.toUtf8());
    // A non-fatal failure, so the loop over personas goes on and one run reports all the texts
    // that differ.
    ADD_FAILURE() << "system prompt " << name.toStdString() << " differs; actual text in " << out.fileName().toStdString();
}

// Holds the tools that switch on the browser, plan mode, question, agent, skill and episode rules,
// so the full prompts contain each of them.
const QStringList kFullTools = {"Read", "Edit", "Write", "Bash", "Agent", "Skill", "AskUserQuestion",
                                "EnterPlanMode", "ExitPlanMode", "browser_snapshot", "g_episode_save"};

class SystemPrompt : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFeatureFlagsForTests();
        PersonaRegistry::registerBuiltIns();
        // A null source leaves the memory section out, even in a context with memory enabled.
        setMemoryGuidelinesSource(nullptr);
    }
    // The source must not outlive a test: SectionCacheLivesUntilTheKeyChanges installs a lambda
    // that refers to a local string, which is gone once the test body returns.
    void TearDown() override
    {
        resetFeatureFlagsForTests();
        setMemoryGuidelinesSource(nullptr);
    }
};

// Each persona is compared twice, as "<id>-bare" with no tools and an otherwise empty context, and
// as "<id>-full" with everything set.
TEST_F(SystemPrompt, GoldenTextsPerPersonaAndToolSet)
{
    // Set for both variants, but the bare context keeps memoryEnabled false, so
    // standardDynamicSections lists this text for the full one only.
    setMemoryGuidelinesSource([] { return QStringLiteral("# Memory\nKeep notes short."); });
    for (const PersonaPtr& persona : PersonaRegistry::all()) {
        for (const bool full : {false, true}) {
            // A new builder for each combination starts with an empty cache, so no text carries
            // over from the previous one.
            SystemPromptBuilder builder({
                [&] { return std::optional<QString>(persona->id()); },
                [full](const QStringList& tools) {
                    PromptContext c;
                    c.toolNames = QSet<QString>(tools.begin(), tools.end());
                    if (full) {
                        c.language = QStringLiteral("中文");
                        c.platform = QStringLiteral("windows");
                        c.memoryEnabled = true;
                        c.skillsAvailable = true;
                    }
                    return c;
                },
                {},
            });
            expectGolden(persona->id() + (full ? "-full" : "-bare"), builder.build(full ? kFullTools : QStringList{}));
        }
    }
}

TEST_F(SystemPrompt, SessionGuidanceItemsFollowTheToolsAndFlags)
{
    // Calls buildSessionGuidance directly, past any cache, so a flag changed between two calls
    // shows at once. None becomes an empty string for easier comparison.
    const auto guidance = [](const QStringList& tools, bool skills = false) {
        PromptContext c;
        c.toolNames = QSet<QString>(tools.begin(), tools.end());
        c.skillsAvailable = skills;
        return buildSessionGuidance(c).value_or(QString());
    };
    // Half of the plan mode pair matches no rule, and Read has none, so the whole section is
    // missing.
    EXPECT_EQ(guidance({"EnterPlanMode", "Read"}), "");
    EXPECT_TRUE(guidance({"EnterPlanMode", "ExitPlanMode"}).contains("use EnterPlanMode before writing code"));
    EXPECT_EQ(guidance({"Skill"}), ""); // no skill registered
    // The first bullet follows the heading's line break and so counts too: two matches mean
    // exactly the two skill rules.
    EXPECT_EQ(guidance({"Skill"}, true).count("\n- "), 2);
    EXPECT_TRUE(guidance({"browser_clipboard"}).startsWith("# Session-specific guidance\n- Browser:"));

    const QString delegation = guidance({"Agent"});
    EXPECT_TRUE(delegation.contains("Glob or Grep directly"));
    EXPECT_FALSE(delegation.contains("If you ARE the fork"));
    // Both flags are off until here. The fork flag swaps the delegation advice, while the
    // verification flag adds its rule next to either version.
    setFeatureFlagLocalOverride("fork_subagent", true);
    setFeatureFlagLocalOverride("verification_agent", true);
    const QString fork = guidance({"Agent"});
    EXPECT_TRUE(fork.contains("**If you ARE the fork** — execute directly; do not re-delegate."));
    EXPECT_FALSE(fork.contains("Glob or Grep directly"));
    EXPECT_TRUE(fork.contains("subagent_type=\"verification\""));
}

TEST_F(SystemPrompt, SmallSectionsAndLanguages)
{
    PromptContext c;
    EXPECT_EQ(buildLanguageSection(c), std::nullopt);
    // A language that is set but empty must behave like an unset one.
    c.language = QString();
    EXPECT_EQ(buildLanguageSection(c), std::nullopt);
    c.language = QStringLiteral("日本語");
    EXPECT_EQ(buildLanguageSection(c),
              "# Language\nAlways respond in 日本語. Use 日本語 for all explanations, comments, and communications with "
              "the user. Technical terms and code identifiers should remain in their original form.");
    EXPECT_EQ(buildMcpPlatform(c), std::nullopt);
    c.platform = QStringLiteral("windows");
    EXPECT_TRUE(buildMcpPlatform(c)->contains("MCP Server Instructions block"));
    // Matches none of the three desktop names and so gets the mobile text.
    c.platform = QStringLiteral("ios");
    EXPECT_TRUE(buildMcpPlatform(c)->contains("desktop-only"));

    EXPECT_EQ(languageNameForCode("zh"), "中文");
    EXPECT_EQ(languageNameForCode("es"), "Español");
    EXPECT_EQ(languageNameForCode("pt"), std::nullopt);
}

// Two sections in the static list and one in the dynamic list show that a custom prompt removes
// both kinds, while an appended text comes last either way.
TEST_F(SystemPrompt, OverridesReplaceOrAppend)
{
    const ResolvedSystemPrompt resolved{{"S1", "S2"}, {"D1"}};
    struct Case {
        std::optional<QString> custom, append;
        QString joined;
    };
    const QList<Case> cases = {
        {std::nullopt, std::nullopt, "S1\n\nS2\n\nD1"},
        {"", "", "S1\n\nS2\n\nD1"},
        {std::nullopt, "A", "S1\n\nS2\n\nD1\n\nA"},
        {"C", std::nullopt, "C"},
        {"C", "A", "C\n\nA"},
        {"   ", std::nullopt, "   "}, // blanks still replace the persona prompt
    };
    // The message names the custom and appended texts, with "-" for unset, since a failure inside
    // the loop would not show which case it was.
    for (const Case& c : cases)
        EXPECT_EQ(joinSystemPrompt(buildEffectiveSystemPrompt(resolved, {c.custom, c.append})), c.joined)
            << c.custom.value_or("-").toStdString() << "/" << c.append.value_or("-").toStdString();
}

TEST_F(SystemPrompt, SectionCacheLivesUntilTheKeyChanges)
{
    int computed = 0;
    std::optional<QString> value;
    SectionEvaluator evaluator;
    // The first section reads value through a reference, so a recomputation after the change below
    // would be visible. The second gives an empty text, which must not appear in the result.
    const QList<PromptSection> sections = {{"x", [&] { ++computed; return value; }}, {"y", [] { return std::optional<QString>(""); }}};
    EXPECT_TRUE(evaluator.resolve(sections).isEmpty());
    value = "now set";
    EXPECT_TRUE(evaluator.resolve(sections).isEmpty()); // none is cached too
    EXPECT_EQ(computed, 1);
    evaluator.invalidate();
    EXPECT_EQ(evaluator.resolve(sections), QStringList({"now set"}));

    // Through the builder: same tools keep the texts, one tool more recomputes them all.
    QString guidelines = "GUIDE-ONE";
    // The builder reads the string through this lambda, so changing guidelines alters what a
    // recomputation would give without changing the cache key.
    setMemoryGuidelinesSource([&] { return guidelines; });
    QString persona = "dev";
    SystemPromptBuilder builder({[&] { return std::optional<QString>(persona); },
                                 [](const QStringList& tools) {
                                     PromptContext c;
                                     c.toolNames = QSet<QString>(tools.begin(), tools.end());
                                     c.memoryEnabled = true;
                                     return c;
                                 },
                                 {}});
    const QString a = builder.build({"Read", "Bash"});
    guidelines = "GUIDE-TWO";
    EXPECT_EQ(builder.build({"Bash", "Read"}), a); // the cache key of a stable turn does not move
    // The added tool changes the key, which clears the whole cache, so the memory text is
    // refreshed although it does not depend on the tools.
    const QString b = builder.build({"Bash", "Read", "Edit"});
    EXPECT_TRUE(b.contains("GUIDE-TWO"));
    EXPECT_FALSE(b.contains("GUIDE-ONE"));
    // This is the end of the scratchpad rule, which shows that the "dev" persona asks for it and
    // that nothing follows it.
    EXPECT_TRUE(b.endsWith("Never write temporary files into the project tree."));

    // An id that is not registered falls back to the general persona, whose prompt has the shared
    // sections but no scratchpad rule.
    persona = "unknown";
    const QString general = builder.build({"Bash", "Read", "Edit"});
    EXPECT_TRUE(general.startsWith("You are an interactive agent that helps users with a wide range of tasks."));
    EXPECT_FALSE(general.contains("# Scratchpad"));
    EXPECT_TRUE(general.contains("# Context pruning protocol"));

    setFeatureFlagLocalOverride("token_budget", false);
    builder.invalidate();
    EXPECT_FALSE(builder.build({"Read"}).contains("token target"));
}

TEST_F(SystemPrompt, ContextKeyAndSubagentBlock)
{
    PromptContext c;
    c.toolNames = {"b", "a"};
    // The tools were given as b, a and come out sorted. Unset optionals print as "null", and the
    // fork part is false because SetUp reset the flags.
    EXPECT_EQ(SystemPromptBuilder::contextKey("dev", c), "dev|null|false|false|null|a,b|fork:false");
    c.language = "English";
    c.platform = "windows";
    c.memoryEnabled = true;
    EXPECT_EQ(SystemPromptBuilder::contextKey("dev", c), "dev|windows|true|false|English|a,b|fork:false");

    const QStringList parts = PromptComposer::enhanceWithEnvDetails({"You are a reviewer."}, "m-1");
    // Stops the test on a wrong size, since the lines below index all three parts.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0], "You are a reviewer.");
    EXPECT_TRUE(parts[1].startsWith("Notes:\n- "));
    // The notes have four bullets, and the first one counts because it follows the line break
    // after "Notes:".
    EXPECT_EQ(parts[1].count("\n- "), 4);
    EXPECT_EQ(parts[2], "# Environment\n- Model: m-1\n- Today's date: " + QDate::currentDate().toString("yyyy-MM-dd"));
}

} // namespace
