/*
 * Runs the controller against real files under a temporary app root and checks its three views of
 * the state: value(), the JSON on disk and ProjectPathStore. Each test drives the coroutines to
 * their end with runTask. Since updates only start a write, a test waits for writesDone() before
 * it looks at a file. The cases cover order, bursts of changes, damaged or blank files, work
 * before any account is set, and switches between accounts.
 */
#include "services/settings_sync/local_project_states_controller.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/project/project_path_store.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Supplies the test user "u1", file helpers and a path store that is emptied around each test,
// because that store is one instance for the whole process.
class LocalProjectStatesTest : public ::testing::Test {
protected:
    test::TempAppRoot root;
    const QString user = QStringLiteral("u1");

    void SetUp() override
    {
        // The member root is constructed before SetUp runs, so the sandbox is reset and warmed
        // with the temporary root already in place.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        ProjectPathStore::instance().clear();
    }
    void TearDown() override { ProjectPathStore::instance().clear(); }

    QString file() const { return FileToolsSandbox::projectStatePath(user); }

    // The folder is made first because QFile does not create parents. A failed ASSERT here returns
    // from this helper only; the calling test goes on.
    void writeFile(const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(file()).path());
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // A file that cannot be opened reads as empty, so a missing file and an empty one look alike
    // to the caller.
    QByteArray readFile(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static LocalProjectState at(const QString& rootPath, QStringList extra = {})
    {
        LocalProjectState s;
        s.rootPath = rootPath;
        s.additionalWorkingDirectories = std::move(extra);
        return s;
    }

    static QStringList ids(const LocalProjectStates& states)
    {
        QStringList out;
        for (const auto& e : states.entries)
            out << e.first;
        return out;
    }
};

TEST_F(LocalProjectStatesTest, ChangesAreWrittenInOrderAndMirroredForTheTools)
{
    LocalProjectStatesController states;
    runTask(states.setUserId(user));
    EXPECT_TRUE(states.isLoaded());
    states.updateProject(QStringLiteral("a"), at(QStringLiteral("/w/a")));
    states.updateProject(QStringLiteral("b"), at(QStringLiteral("/w/b"), {QStringLiteral("/w/extra")}));
    // Replacing keeps the place; a new entry goes last.
    states.updateProject(QStringLiteral("a"), at(QStringLiteral("/w/a2")));
    states.updateProject(QStringLiteral("c"), at(QStringLiteral("/w/c")));
    states.removeProject(QStringLiteral("c"));
    // Updates return before their bytes reach the disk, so the file may be read only after this.
    runTask(states.writesDone());

    EXPECT_EQ(ids(states.value()), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    const Json written = parseJson(readFile(file()));
    ASSERT_TRUE(written.is_object());
    // "c" was added and then removed, so the last write holds just "a" and "b".
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written.begin().key(), "a");
    EXPECT_EQ(written["a"]["root_path"], "/w/a2");
    EXPECT_EQ(written["b"]["additional_working_directories"], Json::array({"/w/extra"}));
    EXPECT_FALSE(QFileInfo::exists(file() + QStringLiteral(".tmp")));

    // The expected value lists the additional directories first, then the root path.
    EXPECT_EQ(ProjectPathStore::instance().lookup(QStringLiteral("b")), (ProjectPaths{{QStringLiteral("/w/extra")}, QStringLiteral("/w/b")}));
    EXPECT_EQ(ProjectPathStore::instance().lookup(QStringLiteral("c")), std::nullopt);

    // The next account's container reads the same file back in the same order.
    LocalProjectStatesController again;
    runTask(again.setUserId(user));
    // The comparison covers the vector of pairs, so a difference in order alone would fail it.
    EXPECT_EQ(again.value(), states.value());
}

TEST_F(LocalProjectStatesTest, ManyQuickChangesEndWithTheNewestOnDisk)
{
    LocalProjectStatesController states;
    runTask(states.setUserId(user));
    // The values run from "/w/0" to "/w/49". Writes in between may be skipped, so only the last
    // value is checked.
    for (int i = 0; i < 50; ++i)
        states.updateProject(QStringLiteral("p"), at(QStringLiteral("/w/") + QString::number(i)));
    runTask(states.writesDone());
    EXPECT_EQ(parseJson(readFile(file()))["p"]["root_path"], "/w/49");
}

TEST_F(LocalProjectStatesTest, AnUnreadableEntryIsSetAsideAndTheOthersKept)
{
    // Only "bad" is rejected, for its numeric root_path; "also" leaves out the directory list and
    // still loads.
    writeFile(R"({"good":{"root_path":"/w/good","additional_working_directories":[]},"bad":{"root_path":7},"also":{"root_path":"/w/also"}})");
    const QByteArray original = readFile(file());
    LocalProjectStatesController states;
    runTask(states.setUserId(user));
    // Loading a file with a rejected entry starts a rewrite that setUserId() does not wait for.
    runTask(states.writesDone());

    EXPECT_EQ(ids(states.value()), (QStringList{QStringLiteral("good"), QStringLiteral("also")}));
    // The file as it was is kept beside for a person to recover.
    EXPECT_EQ(readFile(file() + QStringLiteral(".corrupt")), original);
    const Json now = parseJson(readFile(file()));
    EXPECT_TRUE(now.contains("good") && now.contains("also") && !now.contains("bad"));
    EXPECT_EQ(ProjectPathStore::instance().lookup(QStringLiteral("also"))->rootPath, QStringLiteral("/w/also"));
}

TEST_F(LocalProjectStatesTest, AFileThatIsNoObjectIsSetAsideNotOverwritten)
{
    writeFile("[1,2,");
    LocalProjectStatesController states;
    // No user is set yet, so this goes to the anonymous file and leaves the broken one of "u1"
    // alone.
    states.updateProject(QStringLiteral("kept"), at(QStringLiteral("/w/kept")));
    runTask(states.writesDone());
    runTask(states.setUserId(user));
    EXPECT_TRUE(states.isLoaded());
    // The entry survives because there was no earlier account to clear, and a file that fails to
    // parse never replaces value().
    EXPECT_EQ(ids(states.value()), QStringList{QStringLiteral("kept")});
    EXPECT_EQ(readFile(file() + QStringLiteral(".corrupt")), QByteArray("[1,2,"));
}

TEST_F(LocalProjectStatesTest, BlankOrMissingFilesLeaveTheStateAndTheSameUserIsReadOnce)
{
    for (const QByteArray& text : {QByteArray(), QByteArray(" \n\t ")}) {
        writeFile(text);
        // A new controller per pass makes setUserId() really read the file; a loaded one would
        // return early for the same user.
        LocalProjectStatesController states;
        runTask(states.setUserId(user));
        EXPECT_TRUE(states.isLoaded());
        EXPECT_TRUE(states.value().entries.empty());
        EXPECT_FALSE(QFileInfo::exists(file() + QStringLiteral(".corrupt")));
    }

    LocalProjectStatesController states;
    runTask(states.setUserId(user));
    // Written behind the controller's back: the repeated setUserId() must not pick it up. Only
    // after the detour through "u2" does "u1" count as a change and get read again.
    writeFile(R"({"late":{"root_path":"/w/late"}})");
    runTask(states.setUserId(user));
    EXPECT_TRUE(states.value().entries.empty());
    runTask(states.setUserId(QStringLiteral("u2")));
    EXPECT_TRUE(states.value().entries.empty());
    runTask(states.setUserId(user));
    EXPECT_EQ(ids(states.value()), QStringList{QStringLiteral("late")});
}

TEST_F(LocalProjectStatesTest, ChangesBeforeAnyUserGoToTheAnonymousFile)
{
    LocalProjectStatesController states;
    states.updateProject(QStringLiteral("x"), at(QStringLiteral("/w/x")));
    runTask(states.writesDone());
    // "anon" is spelled out here so that a changed fallback name in the controller fails the test.
    EXPECT_TRUE(parseJson(readFile(FileToolsSandbox::projectStatePath(QStringLiteral("anon")))).contains("x"));
}

} // namespace

// The sandbox has one project id for every account: the next account must never resolve into the
// last one's folder, whether its own file is missing, unreadable or empty.
TEST_F(LocalProjectStatesTest, TheNextAccountKeepsNoneOfTheLastAccountsFolders)
{
    const QString sandbox = QStringLiteral("sandbox-project");
    // The empty value stands for no file at all, "not json" for one that fails to parse, and "{}"
    // for one that parses to no entries.
    for (const QByteArray& second : {QByteArray(), QByteArray("not json"), QByteArray("{}")}) {
        LocalProjectStatesController states;
        runTask(states.setUserId(user));
        states.updateProject(sandbox, at(FileToolsSandbox::sandboxPath(user)));
        runTask(states.writesDone());
        // Makes sure the folder was mirrored first; otherwise the later check for its absence
        // would prove nothing.
        ASSERT_TRUE(ProjectPathStore::instance().lookup(sandbox));

        const QString other = FileToolsSandbox::projectStatePath(QStringLiteral("u2"));
        // Clears what an earlier pass may have left, so that the empty case really runs without a
        // file.
        QFile::remove(other);
        if (!second.isEmpty()) {
            QDir().mkpath(QFileInfo(other).path());
            QFile f(other);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(second);
        }
        runTask(states.setUserId(QStringLiteral("u2")));
        EXPECT_FALSE(ProjectPathStore::instance().lookup(sandbox)) << second.constData();
        EXPECT_TRUE(states.value().entries.empty()) << second.constData();
    }
    // A controller that is gone keeps nothing current.
    {
        LocalProjectStatesController states;
        runTask(states.setUserId(user));
        // The entry comes from the file of "u1" that the loop wrote, with no update in this block.
        ASSERT_TRUE(ProjectPathStore::instance().lookup(sandbox));
    }
    // The inner block has ended, so the destructor has emptied the store.
    EXPECT_FALSE(ProjectPathStore::instance().lookup(sandbox));
}
