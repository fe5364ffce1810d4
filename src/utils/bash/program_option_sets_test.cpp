// A deny rule that names options holds for every spelling its program reads as those options:
// the rows are made from the option tables themselves, so an option or alias added there is
// tried here unasked.

#include "tests/support/permission_stand_in_tools.h"
#include "utils/bash/program_option_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>

using namespace tallisk;

namespace {

// One expectation: `rule` is the text between the parentheses of a Bash(...) deny rule, `line` the
// whole command as typed, and `denied` whether that rule alone must stop it.
struct OptionRuleRow {
    std::string rule;
    std::string line;
    bool denied;
};

class RuleOptionSpellings : public ::testing::Test {
public:
    // Each row decided in every mode; where a row is not denied, bypass mode lets it run.
    void expectRows(const std::vector<OptionRuleRow>& rows, std::initializer_list<const char*> modes)
    {
        for (const OptionRuleRow& r : rows)
            for (const char* mode : modes) {
                // The row's rule is the sole deny rule and the ask list is empty. Rule "rm -rf:*"
                // goes in as "Bash(rm -rf:*)", and the command stays unsplit so that quoting and
                // clusters are read by the code under test.
                const Json in = {{"mode", mode},
                                 {"allow", Json::array({"Bash(git log:*)", "Bash(ls:*)"})},
                                 {"deny", Json::array({"Bash(" + r.rule + ")"})},
                                 {"ask", Json::array()},
                                 {"cwd", project.cwd.toStdString()},
                                 {"home", project.home.toStdString()},
                                 {"tool", "Bash"},
                                 {"input", Json{{"command", r.line}}}};
                const Json out = test::decidePermissionCase(in);
                // The line is dumped as JSON so that its quotes stay visible in a failure message,
                // next to the complete decision.
                const std::string where = std::string(mode) + " rule " + r.rule + " line " + Json(r.line).dump() + " -> " + out.dump();
                // A row that is not denied accepts any other decision, since the same line may be
                // asked about in one mode and allowed in another.
                if (r.denied)
                    EXPECT_EQ(out.value("decision", ""), "deny") << where;
                else
                    EXPECT_NE(out.value("decision", ""), "deny") << where;
            }
    }

    // gtest builds the fixture anew for each test, so the rows of one test share this project's
    // directories and separate tests do not.
    test::PermissionProject project;
};

// Joins program and subcommand, as in "git push". With an empty subcommand no trailing space is
// left, which matters because optionTableRows cuts the command off a rule by its length plus one
// space.
std::string tableCommand(const CommandOptionTable& t)
{
    return std::string(t.program) + (t.subcommand.empty() ? "" : " " + std::string(t.subcommand));
}

// The shortest start of `name` no other long name of the table shares.
std::string uniqueLongStart(const CommandOptionTable& t, std::string_view name)
{
    // `name` is itself in the table, so every start is shared by at least one name and a count of
    // 1 means it is unique. With "force" and "force-with-lease" in one table, the latter gets
    // "force-" unless a third name shares that too.
    for (std::size_t n = 1; n < name.size(); ++n) {
        const std::string_view start = name.substr(0, n);
        std::size_t sharing = 0;
        for (const OptionSpelling& o : t.options)
            sharing += std::count_if(o.longNames.begin(), o.longNames.end(), [&](std::string_view l) { return l.starts_with(start); });
        if (sharing == 1)
            return std::string(start);
    }
    // Reached when another name continues this one: each shorter start of "force" also begins
    // "force-with-lease", so the full name is the shortest usable spelling.
    return std::string(name);
}

// A letter of the table that takes no value and means something else than `o`.
std::optional<char> otherFlagLetterOf(const CommandOptionTable& t, const OptionSpelling& o)
{
    // The letter is meant to stand first in a cluster, so it must take no value, or it would
    // swallow the letter after it. `o` has to be an element of t.options, because it is told apart
    // by address. Options sharing any meaning with `o` are passed over too.
    for (const OptionSpelling& other : t.options)
        if (&other != &o && other.value == OptionValue::none && !other.letters.empty() &&
            std::none_of(other.means.begin(), other.means.end(),
                         [&](std::string_view m) { return std::find(o.means.begin(), o.means.end(), m) != o.means.end(); }))
            return other.letters.front();
    return std::nullopt;
}

std::vector<OptionRuleRow> optionTableRows()
{
    std::vector<OptionRuleRow> rows;
    for (const CommandOptionTable& t : commandOptionTables()) {
        const std::string cmd = tableCommand(t);
        std::vector<std::string> aliases;
        // Aliases are collected as full commands ready to have options appended: program "npm"
        // with the word "i" becomes "npm i".
        for (const SubcommandAlias& a : subcommandAliases())
            if (a.program == t.program && a.subcommand == t.subcommand) {
                std::string words(a.program);
                for (std::string_view w : a.words)
                    words += " " + std::string(w);
                aliases.push_back(words);
            }
        for (const OptionSpelling& o : t.options) {
            // Only a required value is written out; an option whose value is optional is spelled
            // bare, like one that takes none.
            const bool valued = o.value == OptionValue::required;
            const std::string value = valued ? " v1" : "";
            // The rule uses the first long name, or the first letter when there is none, so a
            // table entry must have at least one of the two. The other spellings are then tried
            // against this one rule.
            const std::string rule = !o.longNames.empty() ? cmd + " --" + std::string(o.longNames.front())
                                                          : cmd + " -" + std::string(1, o.letters.front());
            const auto add = [&](const std::string& spelled) { rows.push_back({rule + ":*", cmd + " " + spelled, true}); };
            for (std::string_view l : o.longNames) {
                const std::string full = "--" + std::string(l);
                // Where options may follow operands, the harder order is tried, as in "git push x
                // --force". Elsewhere the operand would end the options, so it goes last.
                add(t.optionsAfterOperands ? "x " + full + value : full + value + " x");
                // The shell removes the single quotes, so the program receives the same word as
                // without them.
                add("'" + full + "'" + value + " x");
                if (valued)
                    add(full + "=v1 x");
                // A start shared by two names would be ambiguous to the program, so only the
                // unique one is tried.
                if (t.abbreviatesLong)
                    add("--" + uniqueLongStart(t, l) + value + " x");
            }
            for (char letter : o.letters) {
                const std::string alone = std::string("-") + letter;
                if (t.optionsAfterOperands)
                    add("x " + alone + value);
                add(alone + value + " x");
                // A short option may carry its value in the same word: "-m v1" and "-mv1" are the
                // same.
                if (valued)
                    add(alone + "v1 x");
                // The other flag comes first and the tested letter last, so that a value still
                // follows its own option, as in "-am v1". Tables offering no suitable flag get no
                // cluster row.
                if (const auto other = otherFlagLetterOf(t, o)) {
                    add(std::string("-") + *other + letter + value + " x");
                }
            }
            // The option part is the rule without its command: for "git push --force" the substr
            // drops 8 + 1 characters and leaves "--force", which is then put behind the alias.
            for (const std::string& alias : aliases)
                rows.push_back({rule + ":*", alias + " " + rule.substr(cmd.size() + 1) + value + " x", true});
            // Without the option the rule does not hold.
            rows.push_back({rule + ":*", cmd + " x", false});
        }
    }
    return rows;
}

TEST_F(RuleOptionSpellings, everyTableOptionInEverySpellingIsDenied)
{
    const std::vector<OptionRuleRow> rows = optionTableRows();
    // The tables decide how many rows there are, so the count is printed for the log.
    std::cout << rows.size() << " rows from the option tables\n";
    expectRows(rows, {"bypassPermissions"});
}

// The word after an option that takes a value is that value, in a cluster or apart, even when it
// looks like an option the rule names ("git commit -m -n").
TEST(RuleOptionSets, aValueIsNoOption)
{
    // Splits at single spaces with no regard for quotes, which is enough for the lines built here.
    // For the last word find gives npos, which min turns into the text's length, and `at` then
    // passes the end and stops the loop.
    const auto words = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find(' ', at), text.size());
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    // Counts the lines tried, so that the final check fails if the tables yield no pair and the
    // loops compare nothing.
    std::size_t tried = 0;
    for (const CommandOptionTable& t : commandOptionTables())
        for (const OptionSpelling& valued : t.options) {
            if (valued.value != OptionValue::required || valued.letters.empty())
                continue;
            const std::string cmd = tableCommand(t);
            for (const OptionSpelling& flag : t.options) {
                // When the two options share a meaning, the valued one could hold the rule by
                // itself, and the expected false would not apply.
                const bool overlaps = std::any_of(flag.means.begin(), flag.means.end(), [&](std::string_view m) {
                    return std::find(valued.means.begin(), valued.means.end(), m) != valued.means.end();
                });
                if (flag.value != OptionValue::none || flag.letters.empty() || overlaps)
                    continue;
                const std::string letter(1, flag.letters.front());
                const std::string rule = cmd + " -" + letter;
                // For -m with a value and the flag -n, the lines are "git commit -m -n" and "git
                // commit -mn x". In both, n is the message and not the flag.
                for (const std::string& line : {cmd + " -" + valued.letters.front() + " -" + letter,
                                                cmd + " -" + valued.letters.front() + letter + " x"}) {
                    EXPECT_FALSE(optionSetHeldBy(words(rule), words(line))) << rule << " | " << line;
                    // The counterpart puts the flag in front, where it is an option: "git commit
                    // -n -m -n" must hold the rule. This shows that the false above comes from the
                    // flag's position and not from a line that cannot be read.
                    const std::string held = rule + line.substr(cmd.size());
                    EXPECT_TRUE(optionSetHeldBy(words(rule), words(held))) << rule << " | " << held;
                    ++tried;
                }
            }
        }
    EXPECT_GT(tried, 0u);
}

TEST_F(RuleOptionSpellings, rulesAsUsersWriteThemHoldInEveryMode)
{
    // Handwritten rows cover what the generated ones do not: rules naming two options at once,
    // where "rm -r x" lacks one and stays undenied; "--", after which "-rf" is an operand; a git
    // option before the subcommand; and a push forced by the "+" of "+main" with no option at all.
    expectRows(
        {
            {"rm -rf:*", "rm -fr x", true},
            {"rm -rf:*", "rm -r -f x", true},
            {"rm -rf:*", "rm -Rf x", true},
            {"rm -rf:*", "rm --rec --for x", true},
            {"rm -rf:*", "rm -r x", false},
            {"rm -rf:*", "rm -- -rf", false},
            {"git push --force:*", "git push origin main --force", true},
            {"git push --force:*", "git -C . push -fu origin main", true},
            {"git push --force:*", "git push origin +main", true},
            {"git push --force:*", "git push --force-with-lease", true},
            {"git push --force:*", "git push origin main", false},
            {"git reset --hard:*", "git reset HEAD --har", true},
            {"git reset --hard:*", "git reset --soft HEAD~1", false},
            {"git commit --no-verify:*", "git commit -am x --no-verify", true},
            {"git commit --no-verify:*", "git commit -nm x", true},
            {"git commit --no-verify:*", "git commit -m -n", false},
            {"git branch -D:*", "git branch --delete --force x", true},
            {"git branch -D:*", "git branch -df x", true},
            {"git branch -D:*", "git branch -d x", false},
            {"npm install:*", "npm i x", true},
            {"npm install:*", "npm add x", true},
            {"npm uninstall:*", "npm rm x", true},
            {"docker rmi:*", "docker image rm x", true},
            {"pip install:*", "python3 -mpip install x", true},
            // An option the table does not know may be any other the table does not know.
            {"git push --frob:*", "git push --zz", true},
            {"git push --frob:*", "git push -f", false},
        },
        {"default", "acceptEdits", "bypassPermissions"});
}

} // namespace
