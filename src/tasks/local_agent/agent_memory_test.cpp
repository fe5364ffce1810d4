/*
 * Pins down where agent notes live, which paths count as notes, how the index gets into the prompt
 * and how a project snapshot seeds an empty memory. The fixture gives each test a temporary app
 * root and the folder of user "42", and the tests build real files, links and FIFOs below it.
 * Expected paths are spelled out by hand instead of being taken from the code under test, so a
 * change of folder layout shows up here. The snapshot tests run the coroutines to their end before
 * they look at the disk.
 */
#include "tasks/local_agent/agent_memory.h"

#include "tasks/local_agent/agent_memory_snapshot.h"
#include "tests/support/async_test.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace tallisk {
namespace {

class AgentMemoryTest : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    QString userRoot;

    // The sandbox is reset before it is warmed, so that nothing an earlier test left in its static
    // state is carried over, and userRoot is asked for last. TearDown resets it again for whatever
    // test comes next.
    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        userRoot = FileToolsSandbox::userRootPath(QStringLiteral("42"));
    }
    void TearDown() override { FileToolsSandbox::resetForTests(); }
};

// User scope works with an empty project id, while project and local scope need one because it is
// part of their path. The ':' of a plugin agent becomes "%3A" in the folder name, so
// "garden:pruner" is stored as "garden%3Apruner".
TEST_F(AgentMemoryTest, FoldersPerScope)
{
    EXPECT_EQ(getAgentMemoryDir(QStringLiteral("garden:pruner"), AgentMemoryScope::user, QString(), QStringLiteral("42")),
              userRoot + QStringLiteral("/agent-memory/garden%3Apruner"));
    EXPECT_EQ(getAgentMemoryDir(QStringLiteral("x"), AgentMemoryScope::local, QStringLiteral("p1"), QStringLiteral("42")),
              userRoot + QStringLiteral("/projects/p1/agent-memory-local/x"));
    // Caught by hand because the message matters as well as the type; ADD_FAILURE covers the case
    // where nothing is thrown.
    try {
        getAgentMemoryDir(QStringLiteral("x"), AgentMemoryScope::project, QString(), QStringLiteral("42"));
        ADD_FAILURE();
    } catch (const AgentMemoryArgumentError& e) {
        EXPECT_STREQ(e.what(), "projectId is required for project scope");
    }
    EXPECT_THROW(getAgentMemoryDir(QStringLiteral("x"), AgentMemoryScope::local, QString(), QStringLiteral("42")),
                 AgentMemoryArgumentError);
}

// Plugin agents are "<plugin>:<name>" (a nested one "<plugin>:<folder>:<name>"), the user's own
// and the project's any plain name: no two of them share a folder, and a name without ':' keeps
// the folder it always had.
TEST_F(AgentMemoryTest, NoTwoAgentTypesShareAFolder)
{
    // The list pairs each type with look-alikes that a careless encoding would fold together.
    // Replacing ':' by '-' would merge "p:a:b" with "p-a-b", and leaving '%' alone would put both
    // "p:a" and "p%3Aa" into the folder "p%3Aa".
    const QStringList types = {"code:reviewer", "code-reviewer", "p:a:b", "p-a-b", "p:a-b", "p-a:b", "p%3Aa",
                               "p:a", "p%253Aa", "p%3Aa-b", "x:", "x-", ":x", "-x"};
    // Maps each folder to the type that took it first, so that a clash can name both types.
    QHash<QString, QString> owner;
    for (const QString& type : types) {
        const QString folder = agentMemoryFolderName(type);
        EXPECT_FALSE(owner.contains(folder)) << type.toStdString() << " and " << owner.value(folder).toStdString();
        owner.insert(folder, type);
        // Types with a '%' are left out of this check, as only names free of both characters are
        // required to stay as they are.
        if (!type.contains(':') && !type.contains('%'))
            EXPECT_EQ(folder, type);
    }
}

// "code-reviewer/" may be the user's own agent, or where an older build folded "code:reviewer":
// which one cannot be told. An agent that turns up as "code:reviewer" (a plugin's, a cloned
// project's) starts with a folder of its own, and the plain name keeps its notes where they are.
TEST_F(AgentMemoryTest, ANewColonAgentBesideAFoldedFolderReadsNoneOfItsNotes)
{
    const auto scopes = {std::pair{AgentMemoryScope::user, QStringLiteral("/agent-memory")},
                         std::pair{AgentMemoryScope::project, QStringLiteral("/projects/p1/agent-memory")},
                         std::pair{AgentMemoryScope::local, QStringLiteral("/projects/p1/agent-memory-local")}};
    // The same outcome is required in every scope, each with a root of its own.
    for (const auto& [scope, folder] : scopes) {
        SCOPED_TRACE(folder.toStdString());
        const QString root = userRoot + folder;
        test::writeSkillFile(root + "/code-reviewer/MEMORY.md", "- [People](people.md) — the user's own index\n");
        test::writeSkillFile(root + "/code-reviewer/people.md", "the user's own note\n");
        // The first run meets no folder for "code:reviewer" and the second meets the one the first
        // left behind; both must report an empty index.
        for (int run = 0; run < 2; ++run) {
            const QString prompt = loadAgentMemoryPrompt("code:reviewer", scope, "p1", "42");
            EXPECT_FALSE(prompt.contains("the user's own")) << run;
            EXPECT_TRUE(prompt.contains("Your MEMORY.md is currently empty.")) << run;
        }
        // Hidden entries are listed too, so a note or a marker copied over under a dotted name
        // would also be noticed.
        EXPECT_EQ(QDir(root + "/code%3Areviewer").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        EXPECT_TRUE(loadAgentMemoryPrompt("code-reviewer", scope, "p1", "42").contains("the user's own index"));
        // Exactly these two folders may exist. QDir sorts by name, and '%' comes before '-', which
        // gives the expected order.
        EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  (QStringList{"code%3Areviewer", "code-reviewer"}));
    }
}

// A type is used as a single path component, so parent references, either kind of slash, absolute
// paths, the empty string and control characters must throw instead of being cleaned up. The
// snapshot folder has to refuse the same types as the three memory scopes.
TEST_F(AgentMemoryTest, AnAgentTypeNeverLeavesTheAgentMemoryRoot)
{
    const QString outside = appRoot.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    const QString root = userRoot + QStringLiteral("/agent-memory");
    ASSERT_TRUE(QDir().mkpath(root));
    // "linked" is a harmless name by itself; it must be refused for what stands on disk, a link
    // that leads out of the root.
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/linked")));
    const QString bad[] = {QStringLiteral(".."), QStringLiteral("../../projects/p2"), QStringLiteral("a/b"),
                           QStringLiteral("a\\b"), outside, QStringLiteral("."), QString(),
                           QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("a\nb")};
    for (const QString& type : bad) {
        for (const AgentMemoryScope scope : {AgentMemoryScope::user, AgentMemoryScope::project, AgentMemoryScope::local})
            EXPECT_THROW(getAgentMemoryDir(type, scope, QStringLiteral("p1"), QStringLiteral("42")), AgentMemoryArgumentError)
                << type.toStdString();
        EXPECT_THROW(getSnapshotDirForAgent(QStringLiteral("42"), QStringLiteral("p1"), type), AgentMemoryArgumentError)
            << type.toStdString();
    }
    EXPECT_THROW(getAgentMemoryDir(QStringLiteral("linked"), AgentMemoryScope::user, QString(), QStringLiteral("42")),
                 AgentMemoryArgumentError);
    // "~" is a plain name here: it stays a folder of the root.
    EXPECT_EQ(getAgentMemoryDir(QStringLiteral("~"), AgentMemoryScope::user, QString(), QStringLiteral("42")), root + QStringLiteral("/~"));
}

// Each row is judged for user 42. The accepted ones lie below an agent's folder in one of the
// three scope roots; the refused ones differ from them in one respect, such as the user, the scope
// root or a missing note name.
TEST_F(AgentMemoryTest, OnlyNotesUnderTheUsersOwnFolderCountAsMemory)
{
    // Paths below this root have the right shape but belong to user 7, so they must not count for
    // user 42.
    const QString other = FileToolsSandbox::userRootPath(QStringLiteral("7"));
    struct Case {
        QString path;
        bool memory;
    } cases[] = {
        {userRoot + QStringLiteral("/agent-memory/Explore/notes.md"), true},
        {userRoot + QStringLiteral("/projects/p1/agent-memory/Plan/a/b.md"), true},
        {userRoot + QStringLiteral("/projects/p1/agent-memory-local/Plan/x.md"), true},
        {QDir::toNativeSeparators(userRoot + QStringLiteral("/agent-memory/Explore/w.md")), true},
        {other + QStringLiteral("/agent-memory/Explore/notes.md"), false},
        {other + QStringLiteral("/projects/p1/agent-memory-local/Plan/x.md"), false},
        {userRoot + QStringLiteral("/agent-memory-local/Plan/x.md"), false},
        {userRoot + QStringLiteral("/agent-memory"), false},
        // Relative paths, look-alikes elsewhere and escapes through ".." are not memory.
        {QStringLiteral("agent-memory/Explore/notes.md"), false},
        {QStringLiteral("/tmp/projects/p1/agent-memory/Plan/x.md"), false},
        {userRoot + QStringLiteral("/agent-memory/Explore/../../../../etc/cron.d/job"), false},
        {userRoot + QStringLiteral("/sandbox/projects/p/agent-memory/a/b.md"), false},
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
        {userRoot.toUpper() + QStringLiteral("/agent-memory/Explore/notes.md"), false},
#endif
    };
    // The row with ".." climbs four levels from Explore and ends two above the user root, so a
    // test of the prefix alone would wrongly accept it. The upper-case row is built only where
    // file systems usually tell case apart.
    for (const Case& c : cases)
        EXPECT_EQ(isAgentMemoryPath(c.path, QStringLiteral("42")), c.memory) << qPrintable(c.path);
    // Without a user id there is no folder to compare with, so even a genuine note is not memory.
    EXPECT_FALSE(isAgentMemoryPath(userRoot + QStringLiteral("/agent-memory/Explore/notes.md"), QString()));
}

TEST_F(AgentMemoryTest, ParsesWhereAMemoryFileBelongs)
{
    // The agent is the first component below the scope root and the file name is the last one;
    // "sub/dir" between them is dropped from the result.
    const auto project = parseAgentMemoryPath(userRoot + QStringLiteral("/projects/p1/agent-memory/Plan/sub/dir/n.md"),
                                              QStringLiteral("42"));
    ASSERT_TRUE(project);
    EXPECT_EQ(*project, (AgentMemoryPathInfo{AgentMemoryScope::project, QStringLiteral("Plan"), QStringLiteral("p1"),
                                             QStringLiteral("n.md")}));
    // A path that stops at the agent's folder names no file, so it gives no result.
    EXPECT_FALSE(parseAgentMemoryPath(userRoot + QStringLiteral("/projects/p1/agent-memory/Plan"), QStringLiteral("42")));
    // The parser also takes a path relative to the folder that holds the users, starting with
    // "user_42". The id in that component must match, which is why the "user_7" path below fails.
    const auto user = parseAgentMemoryPath(QStringLiteral("user_42/agent-memory/Explore/n.md"), QStringLiteral("42"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->scope, AgentMemoryScope::user);
    EXPECT_FALSE(user->projectId.has_value());
    EXPECT_FALSE(parseAgentMemoryPath(QStringLiteral("user_7/agent-memory/Explore/n.md"), QStringLiteral("42")));
    // The local folder exists only below a project, so it is not recognised directly below the
    // user.
    EXPECT_FALSE(parseAgentMemoryPath(QStringLiteral("user_42/agent-memory-local/Explore/n.md"), QStringLiteral("42")));
}

TEST(AgentMemoryIndex, IsCutToItsLimitsWithAWarning)
{
    // These 250 short lines come to well under 25,000 bytes, so only the limit of 200 lines can
    // apply.
    QStringList lines;
    for (int i = 0; i < 250; ++i)
        lines << QStringLiteral("- [n%1](n%1.md) — 笔记").arg(i);
    const QString manyLines = truncateAgentMemoryIndex(lines.join(u'\n'));
    EXPECT_TRUE(manyLines.startsWith(lines.mid(0, 200).join(u'\n') + QStringLiteral("\n\n> WARNING: MEMORY.md is 250 lines (limit: 200).")));

    // Ten lines stay far below the line limit, so only the size limit can apply here. Their length
    // is 10 * 2999 characters plus 9 line ends, which is 29,999; the added "x" makes it 30,000
    // once the outer white space is trimmed.
    QStringList longLines;
    for (int i = 0; i < 10; ++i)
        longLines << QString(2999, QChar(u'a' + i));
    const QString longText = longLines.join(u'\n');
    ASSERT_EQ(longText.size(), 29999);
    const QString cut = truncateAgentMemoryIndex(QStringLiteral("  ") + longText + QStringLiteral("x\n"));
    // Each full line takes 3,000 characters with its line end, so the eighth ends at index 23,999
    // and the ninth at 26,999, past the limit. Eight lines stay, and the warning starts where the
    // eighth line end was.
    const qsizetype warning = cut.indexOf(QStringLiteral("\n\n> WARNING"));
    EXPECT_EQ(warning, 8 * 3000 - 1) << "cut at the last line end at or before 25,000";
    EXPECT_TRUE(cut.mid(warning).contains(QStringLiteral("is 30000 bytes (limit: 25000) — index entries are too long")));

    // Text within both limits is only trimmed and gets no warning.
    EXPECT_EQ(truncateAgentMemoryIndex(QStringLiteral("\n short \n")), QStringLiteral("short"));
}

TEST_F(AgentMemoryTest, ThePromptCreatesTheFolderAndShowsTheIndex)
{
    // Nothing has been written yet: loading the prompt has to create the folder by itself and
    // report the index as empty.
    const QString empty = loadAgentMemoryPrompt(QStringLiteral("Explore"), AgentMemoryScope::user, QString(), QStringLiteral("42"));
    const QString dir = userRoot + QStringLiteral("/agent-memory/Explore");
    EXPECT_TRUE(QDir(dir).exists());
    EXPECT_TRUE(empty.startsWith(QStringLiteral("# Persistent Agent Memory\n\nYou have a persistent, file-based memory system at `") + dir));
    EXPECT_TRUE(empty.endsWith(QStringLiteral("## MEMORY.md\n\nYour MEMORY.md is currently empty. When you save new memories, they will appear here.")));
    EXPECT_TRUE(empty.contains(QStringLiteral("keep learnings general since they apply across all projects")));

    test::writeSkillFile(dir + QStringLiteral("/MEMORY.md"), "  - [Soil](soil.md) — pH 6.5\n\n");
    // The index closes the prompt, and the blanks around the stored text are gone, which is why
    // endsWith can compare it exactly.
    const QString filled = loadAgentMemoryPrompt(QStringLiteral("Explore"), AgentMemoryScope::user, QString(), QStringLiteral("42"));
    EXPECT_TRUE(filled.endsWith(QStringLiteral("## MEMORY.md\n\n- [Soil](soil.md) — pH 6.5")));
}

// The index is the folder's own file: a link to a file elsewhere puts nothing of it into the
// prompt, and a FIFO at its name is passed over instead of holding the caller.
TEST_F(AgentMemoryTest, AnIndexThatIsALinkOutOrAFifoIsLeftOut)
{
    const QString dir = userRoot + QStringLiteral("/agent-memory/Explore");
    // The target lies beside the user root, still inside the temporary app root, so the test
    // touches nothing of the machine's own.
    const QString outside = QDir::cleanPath(userRoot + QStringLiteral("/../elsewhere/private.md"));
    test::writeSkillFile(outside, "PRIVATE TEXT");
    QDir().mkpath(dir);
    ASSERT_TRUE(QFile::link(outside, dir + QStringLiteral("/MEMORY.md")));
    const QString linked = loadAgentMemoryPrompt(QStringLiteral("Explore"), AgentMemoryScope::user, QString(), QStringLiteral("42"));
    EXPECT_FALSE(linked.contains(QStringLiteral("PRIVATE TEXT")));
    EXPECT_TRUE(linked.endsWith(QStringLiteral("Your MEMORY.md is currently empty. When you save new memories, they will appear here.")));

    // Removing the link leaves its target alone and frees the name for the FIFO.
    ASSERT_TRUE(QFile::remove(dir + QStringLiteral("/MEMORY.md")));
    // No process opens this FIFO for writing, so a plain blocking open for reading would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir + QStringLiteral("/MEMORY.md")).constData(), 0600), 0);
    EXPECT_TRUE(loadAgentMemoryPrompt(QStringLiteral("Explore"), AgentMemoryScope::user, QString(), QStringLiteral("42"))
                    .endsWith(QStringLiteral("Your MEMORY.md is currently empty. When you save new memories, they will appear here.")));
}

// Follows one memory through its states: no snapshot, a seedable one, a finished copy, and then a
// snapshot.json that is valid JSON of the wrong kind.
TEST_F(AgentMemoryTest, ASnapshotSeedsOnlyAMemoryWithoutNotes)
{
    const QString snapshot = getSnapshotDirForAgent(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b"));
    const QString memory = userRoot + QStringLiteral("/agent-memory/a%3Ab");
    EXPECT_EQ(checkAgentMemorySnapshot(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b")).action,
              QStringLiteral("none"));
    test::writeSkillFile(snapshot + QStringLiteral("/snapshot.json"), R"({"updatedAt": "2026-03-01T10:00:00Z"})");
    test::writeSkillFile(snapshot + QStringLiteral("/MEMORY.md"), "- [a](a.md)");
    test::writeSkillFile(snapshot + QStringLiteral("/a.md"), "note");
    // This file is already in memory but is no Markdown note, so it must not prevent the seed.
    test::writeSkillFile(memory + QStringLiteral("/readme.txt"), "not a note");

    const auto check = checkAgentMemorySnapshot(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b"));
    EXPECT_EQ(check, (AgentMemorySnapshotCheck{QStringLiteral("initialize"), QStringLiteral("2026-03-01T10:00:00Z")}));
    test::runTask(initializeFromSnapshot(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b"), *check.updatedAt));
    EXPECT_TRUE(QFile::exists(memory + QStringLiteral("/a.md")));
    // snapshot.json describes the snapshot and is not a note, so the copy leaves it out; its time
    // lives on in the marker.
    EXPECT_FALSE(QFile::exists(memory + QStringLiteral("/snapshot.json")));
    QFile marker(memory + QStringLiteral("/.snapshot-synced.json"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(parseJson(marker.readAll()), (Json{{"syncedFrom", "2026-03-01T10:00:00Z"}}));
    // The copied notes themselves now answer the check: memory holds .md files, so a second seed
    // is not offered.
    EXPECT_EQ(checkAgentMemorySnapshot(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b")).action,
              QStringLiteral("none"));

    test::writeSkillFile(snapshot + QStringLiteral("/snapshot.json"), R"(["not an object"])");
    // With both notes gone, memory would allow a seed again, so the "none" below can only come
    // from the array in snapshot.json.
    QFile::remove(memory + QStringLiteral("/a.md"));
    QFile::remove(memory + QStringLiteral("/MEMORY.md"));
    EXPECT_EQ(checkAgentMemorySnapshot(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b")).action,
              QStringLiteral("none"));
}

// A project's snapshot was read whole on the calling thread: a FIFO held it, a device never ended.
// A snapshot folder that is a link leads anywhere; a copy that left a note behind is not marked done.
TEST_F(AgentMemoryTest, AHostileSnapshotEndsTheSeedQuietlyOffTheLoop)
{
    const QString snapshot = getSnapshotDirForAgent(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b"));
    const QString memory = userRoot + QStringLiteral("/agent-memory/a%3Ab");
    const QString elsewhere = appRoot.path() + QStringLiteral("/elsewhere");
    // Trailing blanks keep this JSON valid, so the oversized case can fail only for its size: 5 <<
    // 20 is 5,242,880 bytes, over the limit of 4,194,304.
    const QByteArray stamp = R"({"updatedAt": "2026-03-01T10:00:00Z"})";
    // Each plant prepares the snapshot folder, and copied says whether a.md must reach memory. An
    // ASSERT that fails inside a plant ends only that plant, not the loop.
    const struct {
        const char* what;
        std::function<void()> plant;
        bool copied;
    } cases[] = {
        {"a FIFO for its time", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(snapshot + "/snapshot.json").constData(), 0600), 0); }, false},
        {"a link to /dev/zero for its time", [&] { ASSERT_TRUE(QFile::link("/dev/zero", snapshot + "/snapshot.json")); }, false},
        {"an oversized time", [&] { test::writeSkillFile(snapshot + "/snapshot.json", stamp + QByteArray(5 << 20, ' ')); }, false},
        {"an oversized note", [&] {
             test::writeSkillFile(snapshot + "/snapshot.json", stamp);
             test::writeSkillFile(snapshot + "/a.md", QByteArray(5 << 20, 'n'));
         }, false},
        {"a note beside one too large", [&] {
             // The copy stops at its first failure, so a.md can arrive only if the walk reaches it
             // before z.md. The note stays in memory, but the marker must be missing.
             test::writeSkillFile(snapshot + "/snapshot.json", stamp);
             test::writeSkillFile(snapshot + "/a.md", "note");
             test::writeSkillFile(snapshot + "/z.md", QByteArray(5 << 20, 'n'));
         }, true},
        {"a note beside a FIFO", [&] {
             test::writeSkillFile(snapshot + "/snapshot.json", stamp);
             test::writeSkillFile(snapshot + "/a.md", "note");
             ASSERT_EQ(::mkfifo(QFile::encodeName(snapshot + "/z.md").constData(), 0600), 0);
         }, true},
        {"a snapshot folder that is a link", [&] {
             // The folder behind the link holds a complete snapshot that would seed memory if the
             // link were followed, so copying nothing shows that it was not.
             test::writeSkillFile(elsewhere + "/snapshot.json", stamp);
             test::writeSkillFile(elsewhere + "/a.md", "note");
             // The real folder has to go first, since a link cannot be made under a name that is
             // taken.
             ASSERT_TRUE(QDir(snapshot).removeRecursively());
             ASSERT_TRUE(QFile::link(elsewhere, snapshot));
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Unlinking comes first: when the snapshot is a link, removeRecursively would work through
        // it and empty the folder behind. On a real folder this call just fails and the next one
        // clears it.
        QFile::remove(snapshot);
        QDir(snapshot).removeRecursively();
        QDir(memory).removeRecursively();
        QDir().mkpath(snapshot);
        c.plant();
        // A case that blocks on its FIFO or device would not come back from here, so returning at
        // all is part of what is tested.
        test::runTask(seedAgentMemoryFromSnapshot(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b")));
        EXPECT_EQ(QFile::exists(memory + QStringLiteral("/a.md")), c.copied);
        EXPECT_FALSE(QFile::exists(memory + QStringLiteral("/.snapshot-synced.json")));
    }
    // The last case left a link in place of the folder, so the same clean-up is needed once more.
    QFile::remove(snapshot);
    QDir(snapshot).removeRecursively();
    QDir(memory).removeRecursively();
    // The counterpart to the cases above: the same stamp and note in an ordinary folder are copied
    // and marked, so the missing markers in the loop come from what was planted.
    test::writeSkillFile(snapshot + "/snapshot.json", stamp);
    test::writeSkillFile(snapshot + "/a.md", "note");
    test::runTask(seedAgentMemoryFromSnapshot(QStringLiteral("42"), QStringLiteral("p1"), QStringLiteral("a:b")));
    EXPECT_TRUE(QFile::exists(memory + QStringLiteral("/a.md")));
    EXPECT_TRUE(QFile::exists(memory + QStringLiteral("/.snapshot-synced.json")));
}

} // namespace
} // namespace tallisk
