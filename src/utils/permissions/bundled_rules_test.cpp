/*
 * Checks the bundled rules at three depths. The first test looks at the raw lists, their sizes and
 * order. The next two put the set into the bundled layer of PermissionRules and call match() on
 * single paths, where an empty result means that no rule spoke. The last two pass a whole case as
 * Json to decidePermissionCase(), which also takes the working folder, the mode and the
 * conversation's own kept places into account. Those two create a TempAppRoot before they ask for
 * appDataRoot(), and build their paths from the answer.
 */
#include "utils/permissions/bundled_rules.h"

#include "platform/app_data_layout.h"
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

// Pins the counts, so an edit to either table fails here until the numbers are changed with it.
// Glob lists are measured by their current size instead, and may grow freely.
TEST(BundledRules, ShapeOfTheLayer)
{
    const PermissionRuleSet set = bundledDefaultRules();
    // 50 tool rules plus 86 domain rules, the latter being 88 hosts less the 2 that carry a path.
    // It is an ASSERT because the loop below relies on the layout of the list.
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
    // A copy, because removeDuplicates() changes the list it is called on and the shared table is
    // const. It returns how many entries it removed, so 0 means that every host is listed once.
    QStringList hosts = preapprovedWebHosts();
    EXPECT_EQ(hosts.removeDuplicates(), 0);
    const auto globs = qvProtectedWriteGlobs();
    // Write and Edit each take the full list of protected globs, hence the factor 2, and the Read
    // globs follow once.
    ASSERT_EQ(set.deny.size(), size_t(2 * globs.size() + readExcludeGlobs().size()));
    EXPECT_EQ(set.deny[0], (PermissionRule{"Write", globs[0].toStdString()}));
    // The first Edit rule sits directly after the last Write rule, so its index equals the number
    // of protected globs.
    EXPECT_EQ(set.deny[size_t(globs.size())], (PermissionRule{"Edit", globs[0].toStdString()}));
    // Holds only while this glob is the last of readExcludeGlobs() and the Read rules are pushed
    // last.
    EXPECT_EQ(set.deny.back(), (PermissionRule{"Read", "**/browser_cookies.json"}));
    EXPECT_EQ(set.ask.size(), size_t(3 * applicationStateGlobs().size()));
    const PermissionRuleSet again = bundledDefaultRules();
    EXPECT_EQ(again, set);
    // Both sets are alive here, so different addresses show that the second call made its own
    // storage and did not hand out a shared one.
    EXPECT_NE(&again.allow.front(), &set.allow.front());
}

// The session layer allows Write and Read outright, so a path that comes back as denied shows that
// the bundled denial wins over a broader allow from another layer. The two allowed paths show the
// other side: the deny globs leave the scratchpad and ordinary repository files alone. The second
// case names the sessions folder itself, with nothing below it, and must be denied like a file
// inside it.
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
    // The session holds no WebFetch rule, so this answer can only come from the bundled layer. An
    // unlisted host gets no match at all rather than a denial.
    EXPECT_EQ(rules.match("domain:docs.python.org", "WebFetch"), (PermissionRuleMatch{"allow", "bundled"}));
    EXPECT_EQ(rules.match("domain:evil.example", "WebFetch"), std::nullopt);
}

// The application's own configuration and state are asked for by every file tool even when the
// working folder (a conversation's project folder) holds them.
TEST(BundledRules, ApplicationStateIsAskedFor)
{
    // No session rules are set here, so the ask must come from the bundled globs alone, whichever
    // of the three tools is used.
    PermissionRules rules;
    rules.bundled = bundledDefaultRules();
    const char* asked[] = {
        "/home/ann/Documents/qv_files/user_u1/projects/p1/mcp.json",
        "/home/ann/Documents/qv_files/user_u1/projects/p1/mcp.local.json",
        "/home/ann/Documents/qv_files/user_u1/mcp.json",
        "/home/ann/Documents/qv_files/user_u1/projects/p2/sessions/c9.jsonl",
        "/home/ann/Documents/qv_files/user_u1/settings.json",
        "/home/ann/Documents/qv_files/user_u1/history.jsonl",
        // Another conversation's spilled tool output and summary, a project's hooks, the prompt log.
        "/home/ann/Documents/qv_files/user_u1/projects/p1/tool-results/c9/out.txt",
        "/home/ann/Documents/qv_files/user_u1/projects/p1/scratchpad/_session_memory/c9_memory.md",
        "/home/ann/Documents/qv_files/user_u1/projects/p1/scratchpad/_tool_results/c9/Bash-toolu_1.txt",
        "/home/ann/Documents/qv_files/user_u1/projects/p1/scratchpad/_tool_results/mcp-s-t-1-a.png",
        "/home/ann/Documents/qv_files/user_u1/projects/p1/hooks.json",
        "/home/ann/Documents/qv_files/qv_prompt_logs/user_u1/turn.json",
        "/home/ann/Documents/qv_files/user_u1/local.db",
    };
    for (const char* tool : {"Read", "Grep", "Glob"}) {
        for (const char* path : asked)
            EXPECT_EQ(rules.match(path, tool, std::nullopt, true, PathStyle::posix), (PermissionRuleMatch{"ask", "bundled"}))
                << tool << " " << path;
        // An ordinary file in the same project folder matches nothing, which shows that the globs
        // pick out the application's files and do not cover the folder as a whole.
        EXPECT_EQ(rules.match("/home/ann/Documents/qv_files/user_u1/projects/p1/notes.md", tool, std::nullopt, true, PathStyle::posix),
                  std::nullopt);
    }
    // Every kind the data root keeps, whatever its name: one file of each below its folder.
    static const char* const bases[] = {"/home/ann/Documents/qv_files/", "/home/ann/Documents/qv_files/user_u1/",
                                        "/home/ann/Documents/qv_files/user_u1/projects/p1/"};
    // Walks the application's own list of kept files, so a kind added there without a matching ask
    // glob fails here with no change to this test.
    for (const KeptFiles& kind : AppDataLayout::keptFiles()) {
        QString sample = QString::fromLatin1(kind.glob);
        sample.replace(QStringLiteral("**"), QStringLiteral("a/b")).replace(u'*', u'x');
        // The numeric value of kind.base picks the folder, so the entries of bases must stay in
        // the order of that enumeration, and a further base needs a further entry.
        const std::string path = QString(QLatin1String(bases[int(kind.base)]) + sample).toStdString();
        for (const char* tool : {"Read", "Grep", "Glob"})
            EXPECT_EQ(rules.match(path, tool, std::nullopt, true, PathStyle::posix), (PermissionRuleMatch{"ask", "bundled"})) << tool << " " << path;
    }
}

// The conversation reads back what the application keeps for it; the same kind of file of
// another conversation is asked for.
TEST(BundledRules, AConversationReadsItsOwnKeptFilesUnasked)
{
    test::TempAppRoot appRoot;
    const QString project = QDir::fromNativeSeparators(StandardFolders::appDataRoot()) + QStringLiteral("/user_u1/projects/p1");
    // The neighbour c1x used at the end begins with this same text, so a plain prefix comparison
    // would wrongly count it as the conversation's own. The match has to stop at a folder
    // boundary.
    const QString own = project + QStringLiteral("/tool-results/c1");
    const QString notes = project + QStringLiteral("/scratchpad/_session_memory/c1_memory.md");
    const QString spills = project + QStringLiteral("/scratchpad/_tool_results/c1");
    // The case brings no rules of its own, so an ask is not caused by anything listed here. Read
    // takes its path as file_path and the other tools as path. A result without a decision gives
    // an empty string, which fails the comparison.
    const auto decide = [&](const char* tool, const QString& path) {
        const Json input = QLatin1String(tool) == QLatin1String("Read") ? Json{{"file_path", path.toStdString()}} : Json{{"path", path.toStdString()}};
        const Json c = {{"allow", Json::array()}, {"deny", Json::array()}, {"ask", Json::array()}, {"cwd", project.toStdString()},
                        {"ownKeptPlaces", Json::array({own.toStdString(), notes.toStdString(), spills.toStdString()})}, {"tool", tool}, {"input", input}};
        return test::decidePermissionCase(c).value("decision", "");
    };
    EXPECT_EQ(decide("Read", own + QStringLiteral("/out.txt")), "allow");
    // Here the search target is the kept folder itself, not a file below it, and it has to count
    // as the conversation's own as well.
    EXPECT_EQ(decide("Grep", own), "allow");
    EXPECT_EQ(decide("Read", notes), "allow");
    EXPECT_EQ(decide("Read", project + QStringLiteral("/tool-results/c2/out.txt")), "ask");
    EXPECT_EQ(decide("Read", project + QStringLiteral("/scratchpad/_session_memory/c2_memory.md")), "ask");
    EXPECT_EQ(decide("Read", spills + QStringLiteral("/Bash-toolu_1.txt")), "allow");
    EXPECT_EQ(decide("Read", project + QStringLiteral("/scratchpad/_tool_results/c2/Bash-toolu_2.txt")), "ask");
    // A name that starts like the conversation's own is another's.
    EXPECT_EQ(decide("Read", project + QStringLiteral("/tool-results/c1x/out.txt")), "ask");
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
    // Opening for writing creates each file empty, and the QFile closes it when it goes out of
    // scope. The state files and notes.md share the project folder, while a.txt lies under the
    // same user but outside any project.
    for (const QString& file : QStringList{project + QStringLiteral("/mcp.json"), project + QStringLiteral("/sessions/c9.jsonl"),
                                project + QStringLiteral("/notes.md"), userFiles + QStringLiteral("/a.txt")}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Joins decision and message with a space, so one string carries both. An allow without a
    // message reads "allow ", and the trailing space in the expected values is intended.
    const auto decide = [](const QString& cwd, const char* mode, const char* line) {
        const Json c = {{"mode", mode},         {"allow", Json::array()}, {"deny", Json::array()}, {"ask", Json::array()},
                        {"cwd", cwd.toStdString()}, {"tool", "Bash"},     {"input", Json{{"command", line}}}};
        const Json out = test::decidePermissionCase(c);
        return out.value("decision", "") + " " + out.value("message", "");
    };
    const std::string asked = "ask ";
    // Some commands could be asked about for other reasons. Looking for this part of the message
    // proves that the question was raised because of the application's state.
    const std::string why = "which holds the application's own settings";
    // An unrelated folder that serves as the yardstick. The right answer for the user's files
    // differs with mode and command, so it is compared with the answer given here, message
    // included, instead of a fixed value.
    test::PermissionProject plain;
    const char* wholeReads[] = {"grep -r key .", "grep -rn key", "rg -uu key", "rg key .", "git grep key",
                                "find . -type f -exec cat {} +", "tar -cf /tmp/o.tar .", "zip -r /tmp/o.zip .",
                                "fgrep -r key .", "egrep -R key", "rgrep key", "ack key", "ag key", "diff -r . other",
                                "pax -w -f /tmp/o.pax .", "grep -r key \"$PWD\"", "env grep -r key .", "ugrep key", "pt key"};
    // bypassPermissions is in the list on purpose: even the mode that otherwise skips questions
    // must ask before such a read.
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
    // A transcript read by name, by any program, and the names a list feeds an archiver, ask
    // in every mode.
    for (const char* mode : {"default", "acceptEdits", "bypassPermissions"})
        for (const char* line : {"cat sessions/c9.jsonl", "sort sessions/c9.jsonl", "tail -n 5 sessions/c9.jsonl", "cat sessions/*.jsonl",
                                 "od -c ./sessions/../sessions/c9.jsonl", "cat \"$PWD/mcp.json\"", "foo sessions/c9.jsonl",
                                 "find . | cpio -o > /tmp/o.cpio", "base32 mcp.json"})
            EXPECT_TRUE(decide(project, mode, line).starts_with(asked)) << mode << " " << line << ": " << decide(project, mode, line);
    // Listing the names in the folder is not reading the transcripts, so it passes in the same
    // mode in which cat on one of those files still asks.
    EXPECT_EQ(decide(project, "bypassPermissions", "ls sessions"), "allow ");
}

} // namespace
