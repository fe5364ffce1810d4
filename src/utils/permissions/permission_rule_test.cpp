/*
 * Checks the rule layer on its own with literal tables: turning rule text into values and back,
 * matching one rule's content against a command, and letting six layers of deny, ask and allow
 * lists settle a call. The later tests build a PermissionRules value by filling individual lists,
 * then compare the behavior and the layer name that match returns. An empty result means that no
 * rule decided, which is different from a deny. Each test builds its own values, so none depends
 * on another having run.
 */
#include "utils/permissions/permission_rule.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(PermissionRuleText, ParsesPrintsAndRoundTrips)
{
    // Text splits into tool and content only when a name comes before the parenthesis and an
    // unescaped ")" ends it. "(x)" lacks the name, "Bash(ls\)" ends in an escaped parenthesis and
    // "Bash(a)b" has text after it, so each stays whole as a tool name.
    const struct {
        const char* text;
        const char* tool;
        std::optional<std::string> content;
        // Differs from the input only for "Bash(*)" and "Bash()", which both collapse to the
        // whole-tool rule "Bash".
        const char* printed;
    } cases[] = {
        {"Bash(git status:*)", "Bash", "git status:*", "Bash(git status:*)"},
        {"Bash(echo \\(hi\\))", "Bash", "echo (hi)", "Bash(echo \\(hi\\))"},
        {"Bash(*)", "Bash", std::nullopt, "Bash"},
        {"Bash()", "Bash", std::nullopt, "Bash"},
        {"Read", "Read", std::nullopt, "Read"},
        {"(x)", "(x)", std::nullopt, "(x)"},
        {"Bash(ls\\)", "Bash(ls\\)", std::nullopt, "Bash(ls\\)"},
        {"Bash(ls", "Bash(ls", std::nullopt, "Bash(ls"},
        {"Bash(a)b", "Bash(a)b", std::nullopt, "Bash(a)b"},
        {"Read(C:\\\\Work\\\\*)", "Read", "C:\\Work\\*", "Read(C:\\\\Work\\\\*)"},
        {"WebFetch(domain:例え.jp)", "WebFetch", "domain:例え.jp", "WebFetch(domain:例え.jp)"},
    };
    for (const auto& c : cases) {
        const PermissionRule rule = permissionRuleValueFromString(c.text);
        EXPECT_EQ(rule.toolName, c.tool) << c.text;
        EXPECT_EQ(rule.ruleContent, c.content) << c.text;
        EXPECT_EQ(permissionRuleValueToString(rule), c.printed) << c.text;
        // The round trip is promised for the value, not for the text: "Bash(*)" prints as "Bash",
        // and that parses to the same rule without content.
        EXPECT_EQ(permissionRuleValueFromString(permissionRuleValueToString(rule)), rule) << c.text;
    }
    // Rules built in code can carry "*" or "" as content, which parsing "Bash(*)" or "Bash()" does
    // not produce. The identity drops both, so they compare equal to the whole-tool rule.
    EXPECT_EQ(normalizeRuleIdentity({"Bash", "*"}), "Bash");
    EXPECT_EQ(normalizeRuleIdentity({"Bash", ""}), "Bash");
    // A rule without content and one with empty content are different values.
    const std::hash<PermissionRule> hash;
    EXPECT_EQ(hash({"Bash", "ls"}), hash(permissionRuleValueFromString("Bash(ls)")));
    // Unequal values may share a hash in general; this pins that absent content is mixed in as its
    // own constant instead of as the hash of "".
    EXPECT_NE(hash({"Bash", std::nullopt}), hash({"Bash", ""}));
}

TEST(ShellRuleContent, ExactPrefixAndWildcard)
{
    // A ":*" prefix must be followed by the end, a space or a colon: "git:*" takes "git" and
    // "git:foo" but not "gitk". A final " *" that is the only wildcard also matches without its
    // argument, so "npm run *" takes "npm run"; with a second wildcard that leniency is gone, and
    // "a * b *" refuses "a x b". A star also spans line breaks.
    const struct {
        const char* content;
        const char* command;
        bool matches;
    } cases[] = {
        {"git status:*", "git status", true},       {"git status:*", "git status --short", true},
        {"git status:*", "git stash", false},       {"git:*", "git", true},
        {"git:*", "git:foo", true},                 {"git:*", "gitk", false},
        {"npm run build", "npm run build", true},   {"npm run build", "npm run build --watch", false},
        {"npm run *", "npm run", true},             {"npm run *", "npm run build", true},
        {"npm run *", "npm runner", false},         {"git * --force", "git push --force", true},
        {"git * --force", "git push", false},       {"rm \\*", "rm *", true},
        {"rm \\*", "rm x", false},                  {"a * b *", "a x b", false},
        {"a * b *", "a x b y", true},               {"echo (*)", "echo (x)", true},
        {"echo $*", "echo $HOME", true},            {"echo *", "echo a\nrm -rf /", true},
        {"ls *", "LS", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shellRuleMatches(c.content, c.command), c.matches) << c.content << " / " << c.command;
    EXPECT_TRUE(matchWildcardPattern("Get-ChildItem *", "get-childitem C:\\", true));
    EXPECT_EQ(parsePermissionRule("git:*"), ShellPermissionRule(PrefixCommandRule{"git"}));
    // Parsing keeps the backslash in the stored command; it is matching that reads "\*" as a
    // literal star, as the "rm \*" rows show.
    EXPECT_EQ(parsePermissionRule("a\\*"), ShellPermissionRule(ExactCommandRule{"a\\*"}));
    // The star of a final ":*" belongs to the prefix form and does not count as a wildcard.
    EXPECT_FALSE(hasWildcards("x:*"));
}

// The case-insensitive match still runs the compiled expression; over characters without case
// it must agree with the plain match on every pattern and text of a small alphabet that has the
// characters the pattern syntax treats specially.
TEST(ShellRuleContent, PlainMatchAgreesWithTheExpressionOnEveryShortPattern)
{
    const std::string alphabet = "1 *\\";
    // Builds the strings breadth first: from and to bound those of the previous length, and each
    // gets every letter appended. Lengths 0 to 5 give 1 + 4 + 16 + 64 + 256 + 1024 = 1365
    // patterns, and 0 to 4 give 341 texts, so about 465,000 pairs are compared.
    const auto all = [&](size_t maxLength) {
        std::vector<std::string> out{""};
        for (size_t from = 0; out.back().size() < maxLength;) {
            const size_t to = out.size();
            for (size_t i = from; i < to; ++i)
                for (char c : alphabet)
                    out.push_back(out[i] + c);
            from = to;
        }
        return out;
    };
    const std::vector<std::string> patterns = all(5);
    const std::vector<std::string> texts = all(4);
    for (const std::string& t : texts)
        for (const std::string& p : patterns)
            ASSERT_EQ(matchWildcardPattern(p, t, false), matchWildcardPattern(p, t, true)) << "pattern [" << p << "] text [" << t << "]";
}

TEST(PermissionRules, DenyBeforeAskBeforeAllowAcrossLayers)
{
    PermissionRules rules;
    rules.session.allow = {{"Bash", "rm -rf build"}, {"Read", std::nullopt}};
    // The kind of list outranks the layer: a prefix deny in the bundled set beats an exact allow
    // in the session set.
    rules.bundled.deny = {{"Bash", "rm:*"}};
    EXPECT_EQ(rules.match("rm -rf build", "Bash"), (PermissionRuleMatch{"deny", "bundled"}));

    PermissionRules asks;
    asks.session.allow = {{"Bash", std::nullopt}};
    asks.policy.ask = {{"Bash", "git push:*"}};
    EXPECT_EQ(asks.match("git push origin", "Bash"), (PermissionRuleMatch{"ask", "policy"}));
    EXPECT_EQ(asks.match("git pull", "Bash"), (PermissionRuleMatch{"allow", "session"}));

    // Allow tries policy before platform; deny tries platform before policy.
    PermissionRules order;
    order.platform.allow = {{"Bash", std::nullopt}};
    order.policy.allow = {{"Bash", std::nullopt}};
    order.platform.deny = {{"Web", std::nullopt}};
    order.policy.deny = {{"Web", std::nullopt}};
    EXPECT_EQ(order.match("ls", "Bash"), (PermissionRuleMatch{"allow", "policy"}));
    EXPECT_EQ(order.match(std::nullopt, "Web"), (PermissionRuleMatch{"deny", "platform"}));
    // Without content only whole-tool rules can match.
    EXPECT_EQ(rules.match(std::nullopt, "Bash"), std::nullopt);
    EXPECT_EQ(rules.match(std::nullopt, "Read"), (PermissionRuleMatch{"allow", "session"}));
    // Tool names are compared with their letter case, so the whole-tool rule for "Read" does not
    // reach "read".
    EXPECT_EQ(rules.match("x", "read"), std::nullopt);
}

TEST(PermissionRules, StarDeniesEveryToolAndIsBlanket)
{
    PermissionRules rules;
    rules.user.deny = {{"*", std::nullopt}, {"Bash", "rm:*"}};
    rules.project.deny = {{"WebFetch", std::nullopt}};
    EXPECT_EQ(rules.match("anything", "Edit"), (PermissionRuleMatch{"deny", "user"}));
    // Names are gathered across layers, but "Bash" is left out because its deny rule has content
    // and blocks only some calls.
    EXPECT_EQ(rules.blanketDeniedTools(), (std::set<std::string>{"*", "WebFetch"}));
}

TEST(PermissionRules, PathRulesCompareCanonicalForms)
{
    PermissionRules rules;
    // Windows style ignores letter case and slash direction and resolves "..", so
    // "C:\Users\Ann\..\x.txt" meets the first rule. The star in the second crosses folders and
    // takes "C:\WORK\a\b.txt".
    rules.user.allow = {{"Read", "c:/users/x.txt"}, {"Read", "C:\\Work\\*"}};
    rules.user.deny = {{"Edit", "**/secret/**"}};
    for (const char* path : {"C:\\Users\\Ann\\..\\x.txt", "c:/work/notes.txt", "C:\\WORK\\a\\b.txt"})
        EXPECT_EQ(rules.match(path, "Read", std::nullopt, true, PathStyle::windows), (PermissionRuleMatch{"allow", "user"}))
            << path;
    // The separator before the star is part of the pattern, so a sibling folder that merely starts
    // with "Work" stays outside.
    EXPECT_EQ(rules.match("C:\\Workshop\\a.txt", "Read", std::nullopt, true, PathStyle::windows), std::nullopt);
    // A protected tree covers its folder too.
    for (const char* path : {"C:\\repo\\secret", "C:\\repo\\Secret\\a", "/repo/secret"})
        EXPECT_EQ(rules.match(path, "Edit", std::nullopt, true, PathStyle::windows), (PermissionRuleMatch{"deny", "user"}))
            << path;
    // "secret" must be a whole path component; "secrets" is another folder.
    EXPECT_EQ(rules.match("C:\\repo\\secrets", "Edit", std::nullopt, true, PathStyle::windows), std::nullopt);
    // POSIX paths keep their letter case.
    EXPECT_EQ(rules.match("/repo/Secret/a", "Edit", std::nullopt, true, PathStyle::posix), std::nullopt);
    EXPECT_EQ(rules.match("/repo/secret/a", "Edit", std::nullopt, true, PathStyle::posix), (PermissionRuleMatch{"deny", "user"}));
}

// An Edit rule speaks for every change to a file, by whichever tool: its deny and its ask hold
// for Write and Delete; its allow allows only Edit.
TEST(PermissionRules, EditDeniesAndAsksHoldForTheToolsThatWriteOrDelete)
{
    PermissionRules rules;
    rules.user.deny = {{"Edit", "/repo/secret/**"}};
    rules.project.ask = {{"Edit", "/repo/conf/**"}};
    rules.session.allow = {{"Edit", "/repo/src/**"}};
    const struct {
        const char* tool;
        const char* path;
        std::optional<PermissionRuleMatch> match;
    } rows[] = {
        {"Write", "/repo/secret/k", PermissionRuleMatch{"deny", "user"}},
        {"Delete", "/repo/secret/k", PermissionRuleMatch{"deny", "user"}},
        {"Write", "/repo/conf/a", PermissionRuleMatch{"ask", "project"}},
        {"Delete", "/repo/conf/a", PermissionRuleMatch{"ask", "project"}},
        {"Edit", "/repo/src/a", PermissionRuleMatch{"allow", "session"}},
        {"Write", "/repo/src/a", std::nullopt},
        {"Delete", "/repo/src/a", std::nullopt},
        {"Read", "/repo/secret/k", std::nullopt},
    };
    // The Read row shows the limit of an Edit deny: it covers changes to the file, not reading it.
    for (const auto& r : rows)
        EXPECT_EQ(rules.match(r.path, r.tool, std::nullopt, true, PathStyle::posix), r.match) << r.tool << " " << r.path;
}

TEST(PermissionRuleSet, AppendKeepsOtherListsAndOrder)
{
    const PermissionRuleSet empty;
    EXPECT_TRUE(empty.isEmpty());
    // Each append returns a new set and leaves its source alone, so calls can be chained from a
    // const value and the result must be kept.
    const PermissionRuleSet one = empty.appendAllow({"Read", std::nullopt}).appendDeny({"Bash", "rm:*"});
    const PermissionRuleSet two = one.appendAllow({"Edit", std::nullopt});
    EXPECT_EQ(one.allow.size(), 1u);
    EXPECT_EQ(two.allow.back().toolName, "Edit");
    EXPECT_EQ(two.deny, one.deny);
    EXPECT_FALSE(one == two);
    EXPECT_TRUE(empty.isEmpty());
}

} // namespace
