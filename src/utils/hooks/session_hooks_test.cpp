/*
 * Runs SessionHooks against real shell commands and real files in a temporary directory. The
 * fixture gives each test its own SessionHooks, so no snapshot, context or watch root carries over
 * from one test to the next. Hook tests capture a snapshot first, since that is where a run finds
 * its commands. A dispatch is driven to its end by runTask, while session start output and file
 * changes arrive later and are polled for with waitUntil.
 */
#include "utils/hooks/session_hooks.h"

#include "tests/support/async_test.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

TEST(HookMatcher, WordListsRegexAndWildcards)
{
    struct Case {
        const char* matcher;
        const char* query;
        bool accepts;
    } cases[] = {
        {"", "Write", true},
        {"*", "anything", true},
        {"Write|Edit", "Edit", true},
        {"Write|Edit", "EditX", false}, // a word list compares whole names
        {"startup", "resume", false},
        {"^notes.*\\.md$", "notes-1.md", true},
        {".*\\.json", "a.yaml", false},
        {"(unclosed", "(unclosed", false}, // a broken pattern matches nothing
    };
    // The rows have no names, so a failure prints the matcher and the query instead.
    for (const Case& c : cases)
        EXPECT_EQ(hookMatcherAccepts(QString::fromUtf8(c.matcher), QString::fromUtf8(c.query)), c.accepts)
            << c.matcher << " / " << c.query;
}

class SessionHooksTest : public ::testing::Test {
protected:
    // Declared before hooks and so destroyed after it: the watcher is gone before the directory is
    // removed.
    QTemporaryDir dir;
    SessionHooks hooks;

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    static QString readAll(const QString& p)
    {
        // A file that cannot be opened reads as an empty string, just like an empty file.
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

TEST_F(SessionHooksTest, DispatchRunsTheMatchingCommandsOfTheSessionsSnapshot)
{
    const QString seen = path("seen.json");
    // The single quotes keep a space in the temporary path from splitting it in the shell.
    const std::string catCommand = QString(QStringLiteral("cat > '") + seen + QStringLiteral("'")).toStdString();
    Json config = Json::object();
    // The first matcher contains notes.txt, but its star makes it a regular expression, and one
    // that starts with a star is broken, so its command must not run. The other two groups accept
    // the query and give 2 + 1 = 3 outcomes.
    config["FileChanged"] = Json::array({
        Json{{"matcher", "*.md|notes.txt"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", "never"}}})}},
        Json{{"matcher", "notes.txt"},
             {"hooks", Json::array({Json{{"type", "command"}, {"command", catCommand}},
                                    Json{{"type", "command"}, {"command", "echo done; exit 3"}}})}},
        Json{{"matcher", "*"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", "sleep 5"}, {"timeout", 1}}})}},
    });
    hooks.markSnapshotPending(QStringLiteral("s1"));
    EXPECT_TRUE(hooks.snapshotPending(QStringLiteral("s1")));
    hooks.captureSnapshot(QStringLiteral("s1"), config);
    EXPECT_FALSE(hooks.snapshotPending(QStringLiteral("s1")));

    // The event name and session id select the hooks; the non-ASCII note shows whether the text
    // survives the trip through standard input.
    const Json input{{"hook_event_name", "FileChanged"}, {"session_id", "s1"}, {"file_path", "/w/notes.txt"},
                     {"change", "change"}, {"note", "ünïcode 注"}};
    const auto outcomes = runTask(hooks.dispatchOutsideLoop(input, QStringLiteral("notes.txt")), 15000);
    // Asserted, because the lines below index the list. Commands run one after another, so the
    // outcomes stand in the order of the configuration.
    ASSERT_EQ(outcomes.size(), 3);
    EXPECT_EQ(outcomes[0].exitCode, 0);
    EXPECT_EQ(parseJson(readAll(seen)), input) << "the input reaches the command on its standard input";
    // A failing command does not end the dispatch: the sleeping hook after it still runs.
    EXPECT_EQ(outcomes[1].exitCode, 3);
    EXPECT_EQ(outcomes[1].stdoutText.trimmed(), QStringLiteral("done"));
    EXPECT_TRUE(outcomes[2].timedOut) << "a hook over its time limit is stopped";

    // Another session, or one without a snapshot, runs nothing.
    Json other = input;
    other["session_id"] = "s2";
    EXPECT_TRUE(runTask(hooks.dispatchOutsideLoop(other, QStringLiteral("notes.txt"))).isEmpty());
}

TEST_F(SessionHooksTest, SessionStartOutputBecomesContextAndTranscriptsAreRemembered)
{
    Json config = Json::object();
    // The source "startup" selects the second group only. Its first command succeeds, and its
    // second prints "no" but exits with 1. These entries carry no "type" and are still run.
    config["SessionStart"] = Json::array({
        Json{{"matcher", "resume"}, {"hooks", Json::array({Json{{"command", "echo resumed"}}})}},
        Json{{"matcher", "startup"},
             {"hooks", Json::array({Json{{"command", "printf 'branch: main\\n'"}}, Json{{"command", "echo no; exit 1"}}})}},
    });
    hooks.captureSnapshot(QStringLiteral("s1"), config);
    hooks.registerTranscriptPath(QStringLiteral("s0"), QStringLiteral("/t/s0.jsonl"));
    hooks.registerTranscriptPath(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"));
    EXPECT_EQ(hooks.latestSessionId(), QStringLiteral("s1"));
    EXPECT_EQ(hooks.transcriptPathFor(QStringLiteral("s0")), QStringLiteral("/t/s0.jsonl"));
    EXPECT_EQ(hooks.transcriptPathFor(QStringLiteral("nope")), std::nullopt);

    hooks.runSessionStartHooksOutsideLoop(QStringLiteral("s1"), QStringLiteral("startup"));
    QStringList context;
    // The start hooks are not waited for, so the test polls. Lines are added to context, so an
    // earlier poll's result would not be lost.
    ASSERT_TRUE(waitUntil([&] {
        context += hooks.takeSessionStartContext(QStringLiteral("s1"));
        return !context.isEmpty();
    }));
    EXPECT_EQ(context, QStringList{QStringLiteral("branch: main")}) << "only the matching, successful hook counts";
}

TEST_F(SessionHooksTest, WatchedFoldersAndFilesReportAddChangeAndUnlink)
{
    const QString folder = path("watched");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = path("single.txt");
    // Created before it is watched, so that the later append is a change to a known file.
    QFile(file).open(QIODevice::WriteOnly);

    hooks.registerWatchPaths({folder}); // before the watcher: nothing
    EXPECT_TRUE(hooks.watchRoots().isEmpty());

    QList<std::pair<QString, QString>> changes;
    hooks.initializeFileChangedWatcher([&](const QString& p, const QString& kind) { changes.append({p, kind}); });
    // The blank path and the repeated folder add nothing, which leaves two roots in the order
    // given.
    hooks.registerWatchPaths({folder, QStringLiteral(" "), file, folder});
    EXPECT_EQ(hooks.watchRoots(), (QStringList{folder, file}));

    const QString added = QDir(folder).filePath(QStringLiteral("new 文件.md"));
    {
        QFile f(added);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // The file is removed only after its add was seen; otherwise both could fall between two looks
    // at the folder. The list is searched rather than compared whole, as a watcher may report one
    // write several times.
    ASSERT_TRUE(waitUntil([&] { return changes.contains({added, QStringLiteral("add")}); }));
    ASSERT_TRUE(QFile::remove(added));
    ASSERT_TRUE(waitUntil([&] { return changes.contains({added, QStringLiteral("unlink")}); }));
    {
        // The block closes the file, which flushes the write before the wait begins.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("more");
    }
    ASSERT_TRUE(waitUntil([&] { return changes.contains({file, QStringLiteral("change")}); }));
}

} // namespace
} // namespace tallisk
