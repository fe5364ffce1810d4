#include "utils/permissions/bundled_rules.h"

#include "platform/standard_folders.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tests/support/temp_app_root.h"
#include "utils/permissions/dangerous_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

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

namespace {

// A Bash line that reads a whole folder holding the application's state asks, as Read asks for
// each of those files: the app's project folder is a conversation's working folder, where
// `grep -r` once handed over its MCP files and the other conversations unasked.
TEST(BundledRules, ARecursiveReadOverTheApplicationsStateAsks)
{
    test::TempAppRoot appRoot;
    const QString root = QDir::fromNativeSeparators(StandardFolders::appDataRoot());
    const QString project = root + QStringLiteral("/user_u1/projects/p1");
    const QString userFiles = root + QStringLiteral("/user_u1/sandbox/work");
    for (const QString& file : {project + QStringLiteral("/mcp.json"), project + QStringLiteral("/sessions/c9.jsonl"),
                                project + QStringLiteral("/notes.md"), userFiles + QStringLiteral("/a.txt")}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const auto decide = [](const QString& cwd, const char* mode, const char* line) {
        const Json c = {{"mode", mode},         {"allow", Json::array()}, {"deny", Json::array()}, {"ask", Json::array()},
                        {"cwd", cwd.toStdString()}, {"tool", "Bash"},     {"input", Json{{"command", line}}}};
        const Json out = test::decidePermissionCase(c);
        return out.value("decision", "") + " " + out.value("message", "");
    };
    const std::string asked = "ask ";
    const std::string why = "which holds the application's own settings";
    test::PermissionProject plain;
    const char* wholeReads[] = {"grep -r key .", "grep -rn key", "rg -uu key", "rg key .", "git grep key",
                                "find . -type f -exec cat {} +", "tar -cf /tmp/o.tar .", "zip -r /tmp/o.zip ."};
    for (const char* mode : {"default", "acceptEdits", "bypassPermissions"})
        for (const char* line : wholeReads) {
            const std::string inProject = decide(project, mode, line);
            EXPECT_TRUE(inProject.starts_with(asked) && inProject.find(why) != std::string::npos) << mode << " " << line << ": " << inProject;
            // From above the data root, the read reaches it all the same.
            const std::string above = decide(root + QStringLiteral("/.."), mode, line);
            EXPECT_TRUE(above.starts_with(asked) && above.find(why) != std::string::npos) << mode << " above: " << line << ": " << above;
            // The user's own files in the default project are judged as any other folder.
            EXPECT_EQ(decide(userFiles, mode, line), decide(plain.cwd, mode, line)) << mode << " user files: " << line;
        }
    // Naming the files keeps the read as it was.
    EXPECT_EQ(decide(project, "default", "grep key notes.md"), "allow ");
}

} // namespace
