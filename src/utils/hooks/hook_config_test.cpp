/*
 * Tests reading, writing, comparing and tagging hook configurations, and the matching of tool
 * names and other queries against hook matchers. The configuration tests feed small JSON texts
 * through the real parser and look at the resulting objects, their rewritten JSON or the
 * exception. Where many inputs share one rule, a table is looped over and the input is streamed
 * into the assertion, so that a failure names its row. The matcher tests need no configuration and
 * call the matcher functions directly.
 */
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_errors.h"
#include "utils/hooks/hook_matcher.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Lets exceptions from HookConfig::fromJson through, which the tests for bad input depend on.
HookConfigPtr read(const char* json)
{
    return HookConfig::fromJson(parseJson(QByteArray(json)));
}

TEST(HookConfigTest, GroupMatcherGoesToHooksWithoutOne)
{
    const HookMatcherGroup g = HookMatcherGroup::fromJson(parseJson(QByteArray(
        R"j({"matcher":"Bash","hooks":[{"type":"command","command":"a"},{"type":"command","command":"b","matcher":"Edit"},{"type":"command","command":"c","matcher":null}]})j")));
    // Fatal on purpose: the lines below index three elements.
    ASSERT_EQ(g.hooks.size(), 3);
    EXPECT_EQ(g.hooks[0]->matcher, QStringLiteral("Bash"));
    EXPECT_EQ(g.hooks[1]->matcher, QStringLiteral("Edit"));
    // An explicit null is treated like a missing matcher and takes the group's.
    EXPECT_EQ(g.hooks[2]->matcher, QStringLiteral("Bash"));
    const HookMatcherGroup none = HookMatcherGroup::fromJson(parseJson(QByteArray(R"j({"hooks":[{"type":"command","command":"a"}]})j")));
    // With no matcher on either level the hook's stays unset; it is not filled with a default.
    EXPECT_FALSE(none.hooks[0]->matcher);
    EXPECT_TRUE(HookMatcherGroup::fromJson(Json::object()).hooks.isEmpty());
}

TEST(HookConfigTest, TimeoutsAndFlagsReadAsSpecified)
{
    // No seconds means that the hook must end up without a timeout, which is different from the
    // row that expects 0. The limit 2147483 is INT_MAX / 1000, rounded down.
    struct Case {
        const char* timeout;
        std::optional<qint64> seconds;
    } cases[] = {{"2.9", 2}, {"\"30\"", std::nullopt}, {"0", 0}, {"true", std::nullopt}, {"null", std::nullopt}, {"-3.5", -3},
                 // Past what the runners can count: the longest limit they can wait, never a wrapped one.
                 {"3000000", 2147483}, {"1e300", 2147483}, {"-1e300", -2147483}, {"9223372036854775807", 2147483},
                 {"18446744073709551615", 2147483}};
    for (const Case& c : cases) {
        // The timeout is pasted in as raw JSON, so 2.9 arrives as a number and the row with
        // escaped quotes as a string.
        const QByteArray json = QByteArray(R"j({"type":"command","command":"x","timeout":)j") + c.timeout + "}";
        const HookConfigPtr h = HookConfig::fromJson(parseJson(json));
        // Asks whether a value is expected, not whether it is nonzero, so the 0 row is compared as
        // a real timeout of zero seconds.
        if (c.seconds)
            EXPECT_EQ(h->timeout, std::chrono::seconds(*c.seconds)) << c.timeout;
        else
            EXPECT_FALSE(h->timeout) << c.timeout;
    }
    // On prompt and http hooks the key is ignored: no error, and the flag stays false.
    EXPECT_FALSE(read(R"j({"type":"prompt","prompt":"p","async":true})j")->async);
    EXPECT_FALSE(read(R"j({"type":"http","url":"http://h/","async":true})j")->async);
    EXPECT_TRUE(read(R"j({"type":"command","command":"x","asyncRewake":true})j")->asyncRewake);
    // Goes through toJson as well, because a flag that is read but not written would be lost when
    // the settings are saved again. The false passed to value() is what a missing key would yield.
    const Json interactive = read(R"j({"type":"command","command":"x","interactive":true})j")->toJson();
    EXPECT_EQ(interactive.value("interactive", false), true) << "the question channel survives a rewrite";
    EXPECT_THROW(read(R"j({"type":"command","command":"x","interactive":"yes"})j"), HookTypeError);
    // No JSON key sets the source, so a hook that was just read has the default.
    EXPECT_EQ(read(R"j({"type":"agent","prompt":"p"})j")->source, HookSource::user);
}

TEST(HookConfigTest, BadShapesFailTheRead)
{
    // Caught by hand instead of with EXPECT_THROW because the message is checked too. FAIL() is
    // reached only if the read did not throw.
    try {
        read(R"j({"command":"x"})j");
        FAIL();
    } catch (const HookFormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown hook type: null"));
    }
    // The unknown name itself must appear in the message; the valid command beside it does not
    // help.
    try {
        read(R"j({"type":"shell","command":"x"})j");
        FAIL();
    } catch (const HookFormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown hook type: shell"));
    }
    // One fault per row: a required text missing or of the wrong type, a flag given as text,
    // headers as a list, allowedEnvVars as text, and a model that is a number.
    for (const char* bad : {R"j({"type":"command"})j", R"j({"type":"command","command":1})j", R"j({"type":"command","command":"x","once":"yes"})j",
                            R"j({"type":"http","url":"u","headers":[]})j", R"j({"type":"http","url":"u","allowedEnvVars":"A"})j",
                            R"j({"type":"prompt","prompt":"p","model":3})j"})
        EXPECT_THROW(read(bad), HookTypeError) << bad;
}

TEST(HookConfigTest, WritesOnlyWhatIsSetAndRepeatsTheGroupMatcher)
{
    // An explicit false is dropped on writing, since it means the same as no key.
    EXPECT_EQ(read(R"j({"type":"command","command":"x","once":false})j")->toJson(), parseJson(QByteArray(R"j({"type":"command","command":"x"})j")));
    // Sets nearly every key of an http hook at once. The timeout of 5.7 comes back as 5 because
    // reading keeps whole seconds only.
    const Json full = read(R"j({"type":"http","url":"u","headers":{"A":"1"},"allowedEnvVars":["T"],"if":"Bash(x)","timeout":5.7,"once":true,"statusMessage":"s"})j")->toJson();
    EXPECT_EQ(full, parseJson(QByteArray(R"j({"type":"http","url":"u","headers":{"A":"1"},"allowedEnvVars":["T"],"if":"Bash(x)","timeout":5,"statusMessage":"s","once":true})j")));
    const Json config = parseJson(QByteArray(R"j({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a"}]}]})j"));
    // The round trip is not literal: the group's matcher now also stands on the hook that
    // inherited it.
    EXPECT_EQ(hooksSettingsToJson(hooksSettingsFromJson(config)),
              parseJson(QByteArray(R"j({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a","matcher":"Bash"}]}]})j")));
}

TEST(HookConfigTest, DedupKeysIgnoreWhatDoesNotMakeAnotherHook)
{
    const QString plain = hookDedupKey(*read(R"j({"type":"command","command":"lint"})j"));
    // Three rows change something the key leaves out; the last spells out the shell that is
    // assumed anyway.
    for (const char* same : {R"j({"type":"command","command":"lint","statusMessage":"Linting"})j", R"j({"type":"command","command":"lint","timeout":3})j",
                             R"j({"type":"command","command":"lint","matcher":"Edit"})j", R"j({"type":"command","command":"lint","shell":"bash"})j"})
        EXPECT_EQ(hookDedupKey(*read(same)), plain) << same;
    // Another shell, an added condition or another hook type each make a different hook, even with
    // the same text "lint".
    for (const char* other : {R"j({"type":"command","command":"lint","shell":"powershell"})j", R"j({"type":"command","command":"lint","if":"Bash(x)"})j",
                              R"j({"type":"prompt","prompt":"lint"})j"})
        EXPECT_NE(hookDedupKey(*read(other)), plain) << other;
    // read() returns a pointer to const, and the plugin root has no JSON key, so it can only be
    // set on a clone.
    std::shared_ptr<HookConfig> plugin = read(R"j({"type":"command","command":"lint"})j")->clone();
    plugin->pluginRoot = QStringLiteral("/plugins/p");
    EXPECT_NE(hookDedupKey(*plugin), plain);
    // Spells out the whole key. The NUL at the end is there because the missing condition still
    // adds an empty last part.
    EXPECT_EQ(hookDedupKey(*plugin), QStringLiteral("/plugins/p") + QChar(0) + "command" + QChar(0) + "bash" + QChar(0) + "lint" + QChar(0));

    const HooksConfig tagged = tagHooksWithSource(hooksSettingsFromJson(parseJson(QByteArray(R"j({"Stop":[{"hooks":[{"type":"command","command":"a"}]}]})j"))),
                                                  HookSource::policy);
    // The tag has to reach the hook itself, two levels below the event entry.
    EXPECT_EQ(tagged[0].groups[0].hooks[0]->source, HookSource::policy);
    EXPECT_EQ(hookSourceText(HookSource::policy), QStringLiteral("HookSource.policy"));
}

TEST(HookMatcherTest, NamesListsAndExpressions)
{
    // A pattern of nullopt stands for a hook without a matcher, which matches any query just as
    // "*" does. The rows also fix that names are case-sensitive, that a plain name must match in
    // full ("Bas" does not match "Bash"), and that a regular expression may match anywhere in the
    // query.
    struct Case {
        const char* query;
        std::optional<const char*> pattern;
        bool matches;
    } cases[] = {
        {"Bash", "Bash", true},
        {"Bash", "Bash|Edit", true},
        {"Bash", "*", true},
        {"Bash", "", true},
        {"Bash", std::nullopt, true},
        {"Bash", "bash", false},
        {"Bash", "Bas", false},
        {"Bash", "Edit|Write", false},
        {"mcp__github__create_issue", "mcp__github__.*", true},
        {"mcp__github__create_issue", "mcp__github__create_issue", true},
        {"Write", "Edit|Write", true},
        {"Write", "Edit | Write", false}, // blanks make it a regular expression
        {"NotebookEdit", "Edit.*", true},  // not anchored
        {"NotebookEdit", "^Edit.*$", false},
        {"Bash", "Bash(", false}, // does not compile
        {"configXjson", "config.json", true},
        {"", "a||b", true}, // an empty part matches only the empty query
        {"x", "a||b", false},
        {"注释.md", "\\.md$", true},
    };
    for (const Case& c : cases) {
        // Decoded as UTF-8, which the query with Chinese characters in the last row needs.
        const std::optional<QString> pattern = c.pattern ? std::optional<QString>(QString::fromUtf8(*c.pattern)) : std::nullopt;
        EXPECT_EQ(matchesHookPattern(QString::fromUtf8(c.query), pattern), c.matches) << c.query << " / " << c.pattern.value_or("(none)");
    }
}

TEST(HookMatcherTest, AMatcherThatCanNeverMatchAsWrittenIsNamed)
{
    // The two results are separate: blanks around a name are reported as a problem, yet only a
    // pattern that does not compile counts as invalid.
    struct Case {
        std::optional<const char*> pattern;
        const char* problemStart; // empty: no problem
        bool invalid;
    } cases[] = {
        {std::nullopt, "", false},
        {"", "", false},
        {"Bash|Edit", "", false},
        {"mcp__github__.*", "", false},
        {"^(Edit|Write)$", "", false},
        {"Bash(", "The matcher Bash( is not a valid regular expression (", true},
        {"Edit | Write", "The matcher Edit | Write has blanks around \"|\"", false},
        {" Edit|Write ", "The matcher  Edit|Write  has blanks", false},
        {"Ed it", "", false}, // a regular expression with a blank, and no list
    };
    for (const Case& c : cases) {
        const std::optional<QString> pattern = c.pattern ? std::optional<QString>(QString::fromUtf8(*c.pattern)) : std::nullopt;
        const std::optional<QString> problem = hookMatcherProblem(pattern);
        const std::string name = c.pattern.value_or("(none)");
        EXPECT_EQ(hookMatcherIsInvalid(pattern), c.invalid) << name;
        // Looks at the first character, so an empty text marks a row without a problem. The
        // continue keeps such rows away from the dereference below.
        if (!*c.problemStart) {
            EXPECT_FALSE(problem) << name << ": " << problem.value_or(QString()).toStdString();
            continue;
        }
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(problem) << name;
        // Only the beginning is compared, which leaves the rest of the message free to change.
        EXPECT_TRUE(problem->startsWith(QString::fromUtf8(c.problemStart))) << problem->toStdString();
    }
    // The message must end with a usable correction: the same list with its blanks removed.
    EXPECT_TRUE(hookMatcherProblem(QStringLiteral("Edit | Write"))->endsWith(QStringLiteral("Write it as Edit|Write.")));
}

} // namespace
} // namespace tallisk
