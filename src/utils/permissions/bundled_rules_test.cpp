#include "utils/permissions/bundled_rules.h"

#include "utils/permissions/dangerous_paths.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(BundledRules, ShapeOfTheLayer)
{
    const PermissionRuleSet set = bundledDefaultRules();
    ASSERT_EQ(set.allow.size(), 136u);
    for (size_t i = 0; i < set.allow.size(); ++i) {
        if (i < 50) {
            EXPECT_FALSE(set.allow[i].ruleContent.has_value()) << set.allow[i].toolName;
        } else {
            EXPECT_EQ(set.allow[i].toolName, "WebFetch");
            EXPECT_TRUE(set.allow[i].ruleContent->starts_with("domain:"));
            EXPECT_EQ(set.allow[i].ruleContent->find('/'), std::string::npos);
        }
    }
    EXPECT_EQ(preapprovedWebHosts().size(), 88);
    EXPECT_EQ(preapprovedWebHosts().filter("/").size(), 2);
    QStringList hosts = preapprovedWebHosts();
    EXPECT_EQ(hosts.removeDuplicates(), 0);
    const auto globs = qvProtectedWriteGlobs();
    ASSERT_EQ(set.deny.size(), size_t(2 * globs.size() + readExcludeGlobs().size()));
    EXPECT_EQ(set.deny[0], (PermissionRule{"Write", globs[0].toStdString()}));
    EXPECT_EQ(set.deny[size_t(globs.size())], (PermissionRule{"Edit", globs[0].toStdString()}));
    EXPECT_EQ(set.deny.back(), (PermissionRule{"Read", "**/browser_cookies.json"}));
    EXPECT_EQ(set.ask.size(), size_t(3 * applicationStateGlobs().size()));
    const PermissionRuleSet again = bundledDefaultRules();
    EXPECT_EQ(again, set);
    EXPECT_NE(&again.allow.front(), &set.allow.front());
}

TEST(BundledRules, BundledDenyBeatsSessionAllow)
{
    PermissionRules rules;
    rules.bundled = bundledDefaultRules();
    rules.session.allow = {{"Write", std::nullopt}, {"Read", std::nullopt}};
    const struct {
        const char* tool;
        const char* path;
        std::optional<PermissionRuleMatch> expected;
    } cases[] = {
        {"Write", "C:\\qv_files\\user_u1\\projects\\p1\\sessions\\c1.jsonl", PermissionRuleMatch{"deny", "bundled"}},
        {"Write", "C:\\qv_files\\user_u1\\projects\\p1\\sessions", PermissionRuleMatch{"deny", "bundled"}},
        {"Write", "C:\\qv_files\\user_u1\\projects\\p1\\memory\\MEMORY.md", PermissionRuleMatch{"deny", "bundled"}},
        {"Read", "C:\\repo\\.env", PermissionRuleMatch{"deny", "bundled"}},
        {"Read", "C:\\Users\\Ann\\.ssh\\id_ed25519", PermissionRuleMatch{"deny", "bundled"}},
        {"Write", "C:\\qv_files\\user_u1\\projects\\p1\\scratchpad\\a.txt", PermissionRuleMatch{"allow", "session"}},
        {"Read", "C:\\repo\\README.md", PermissionRuleMatch{"allow", "session"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules.match(c.path, c.tool, std::nullopt, true, PathStyle::windows), c.expected) << c.path;
    EXPECT_EQ(rules.match("domain:docs.python.org", "WebFetch"), (PermissionRuleMatch{"allow", "bundled"}));
    EXPECT_EQ(rules.match("domain:evil.example", "WebFetch"), std::nullopt);
}

// The application's own configuration and state are asked for by every file tool even when the
// working folder (a conversation's project folder) holds them.
TEST(BundledRules, ApplicationStateIsAskedFor)
{
    PermissionRules rules;
    rules.bundled = bundledDefaultRules();
    const char* asked[] = {
        "/home/ann/Documents/qv_files/user_u1/projects/p1/mcp.json",
        "/home/ann/Documents/qv_files/user_u1/projects/p1/mcp.local.json",
        "/home/ann/Documents/qv_files/user_u1/mcp.json",
        "/home/ann/Documents/qv_files/user_u1/projects/p2/sessions/c9.jsonl",
        "/home/ann/Documents/qv_files/user_u1/settings.json",
        "/home/ann/Documents/qv_files/user_u1/history.jsonl",
    };
    for (const char* tool : {"Read", "Grep", "Glob"}) {
        for (const char* path : asked)
            EXPECT_EQ(rules.match(path, tool, std::nullopt, true, PathStyle::posix), (PermissionRuleMatch{"ask", "bundled"}))
                << tool << " " << path;
        EXPECT_EQ(rules.match("/home/ann/Documents/qv_files/user_u1/projects/p1/notes.md", tool, std::nullopt, true, PathStyle::posix),
                  std::nullopt);
    }
}

} // namespace
