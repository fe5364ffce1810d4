#include "utils/files/file_history.h"

#include "bootstrap/state.h"
#include "platform/standard_folders.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/user_file_save.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace tallisk {
namespace {

class FileHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        processstate::resetForTests();
        project = QDir(root.path()).filePath(QStringLiteral("project"));
        QDir().mkpath(project);
        processstate::setProjectRoot(project);
    }
    void TearDown() override { processstate::resetForTests(); }

    QString path(const QString& name) const { return QDir(project).filePath(name); }
    QString accountFolder(const QString& user = QStringLiteral("a")) const { return QDir(root.path()).filePath(QStringLiteral("user_") + user); }
    void write(const QString& name, const QByteArray& bytes) { ASSERT_TRUE(writeFileAtomically(path(name), bytes, {.createParents = true})); }
    QByteArray read(const QString& name) const { return readFileBytes(path(name)).value_or("<missing>"); }

    // One agent turn: the snapshot of its message, then the tool's recorded edit.
    void turn(const std::shared_ptr<FileHistoryState>& h, const QString& message, const QString& name, const QByteArray& bytes)
    {
        test::runTask(fileHistoryMakeSnapshot(h, message));
        test::runTask(fileHistoryTrackEdit(h, path(name)));
        write(name, bytes);
    }

    test::TempAppRoot root;
    QString project;
};

TEST_F(FileHistoryTest, RewindRestoresEditsAndDeletesCreatedFiles)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-1"), accountFolder());
    write(QStringLiteral("a.txt"), "original\n");
    // Before any turn, an edit is not recorded.
    test::runTask(fileHistoryTrackEdit(h, path(QStringLiteral("a.txt"))));
    EXPECT_TRUE(h->trackedFiles.isEmpty());

    turn(h, QStringLiteral("m1"), QStringLiteral("a.txt"), "turn one\n");
    EXPECT_TRUE(h->snapshots.first().trackedFileBackups.size() == 1);
    turn(h, QStringLiteral("m2"), QStringLiteral("dir/new.txt"), "created\n");
    turn(h, QStringLiteral("m3"), QStringLiteral("a.txt"), "turn three\n");
    EXPECT_EQ(h->trackedFiles, (QStringList{QStringLiteral("a.txt"), QStringLiteral("dir/new.txt")}));
    EXPECT_EQ(h->snapshots[2].find(QStringLiteral("a.txt"))->version, 2);

    // Turn 3 keeps the created file; turn 2 deletes it; turn 1 holds the pre-edit content.
    auto touched = test::runTask(fileHistoryRewind(h, QStringLiteral("m3")));
    EXPECT_EQ(read(QStringLiteral("a.txt")), "turn one\n");
    EXPECT_EQ(read(QStringLiteral("dir/new.txt")), "created\n");
    test::runTask(fileHistoryRewind(h, QStringLiteral("m2")));
    EXPECT_EQ(read(QStringLiteral("dir/new.txt")), "<missing>");
    QDir(path(QStringLiteral("dir"))).removeRecursively(); // gone with its folder
    touched = test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    EXPECT_EQ(read(QStringLiteral("a.txt")), "original\n");
    EXPECT_EQ(touched, QStringList{path(QStringLiteral("a.txt"))});
    EXPECT_THROW(test::runTask(fileHistoryRewind(h, QStringLiteral("nope"))), std::logic_error);

    // Backups belong to the conversation, not to whatever session is current.
    processstate::setSessionId(QStringLiteral("another-session"));
    EXPECT_TRUE(QDir(fileHistoryBackupDir(accountFolder(), QStringLiteral("conv-1"))).exists());
    EXPECT_FALSE(QDir(fileHistoryBackupDir(accountFolder(), QStringLiteral("another-session"))).exists());
    EXPECT_THROW(fileHistoryBackupDir(accountFolder(), QStringLiteral("../x")), std::invalid_argument);
}

// Two accounts on one machine: each one's copies of the files its agent changed lie in its own
// folder, never in the shared support folder, and one account's history of a conversation is
// no part of the other's.
TEST_F(FileHistoryTest, EachAccountKeepsItsBackupsInItsOwnFolder)
{
    const QString id = QStringLiteral("conv-shared-id");
    auto a = std::make_shared<FileHistoryState>(id, accountFolder(QStringLiteral("a")));
    auto b = std::make_shared<FileHistoryState>(id, accountFolder(QStringLiteral("b")));
    write(QStringLiteral("notes.txt"), "A's secret draft\n");
    turn(a, QStringLiteral("m1"), QStringLiteral("notes.txt"), "A's edit\n");
    const QString shared = QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("file-history"));
    EXPECT_FALSE(QFileInfo::exists(shared)) << "no account's copies in the folder every account shares";
    EXPECT_TRUE(QDir(fileHistoryBackupDir(*a)).entryList(QDir::Files).size() == 1);
    EXPECT_TRUE(fileHistoryBackupDir(*a).startsWith(accountFolder(QStringLiteral("a")) + u'/'));

    write(QStringLiteral("notes.txt"), "B's own text\n");
    turn(b, QStringLiteral("m1"), QStringLiteral("notes.txt"), "B's edit\n");
    test::runTask(fileHistoryRewind(b, QStringLiteral("m1")));
    EXPECT_EQ(read(QStringLiteral("notes.txt")), "B's own text\n");
    test::runTask(fileHistoryRewind(a, QStringLiteral("m1")));
    EXPECT_EQ(read(QStringLiteral("notes.txt")), "A's secret draft\n");

    // A history with no account keeps nothing anywhere.
    auto nobody = std::make_shared<FileHistoryState>(QStringLiteral("conv-nobody"));
    turn(nobody, QStringLiteral("m1"), QStringLiteral("notes.txt"), "x\n");
    EXPECT_TRUE(nobody->trackedFiles.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(shared));
}

TEST_F(FileHistoryTest, UserDeletedFileComesBackWithItsFolder)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-2"), accountFolder());
    write(QStringLiteral("deep/b.txt"), "keep me");
    turn(h, QStringLiteral("m1"), QStringLiteral("deep/b.txt"), "edited");
    QDir(path(QStringLiteral("deep"))).removeRecursively();
    test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    EXPECT_EQ(read(QStringLiteral("deep/b.txt")), "keep me");
}

// Backups are copies of the user's files in the app's folder: nobody else may read them. A link
// planted at a tracked path must not carry the rewind to what it names, and a hard-linked file
// keeps its links.
TEST_F(FileHistoryTest, RewindReplacesAPlantedLinkKeepsHardLinksAndBackupsArePrivate)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-5"), accountFolder());
    write(QStringLiteral("a.txt"), "original a\n");
    write(QStringLiteral("h.txt"), "original h\n");
    ASSERT_TRUE(QFile::setPermissions(path(QStringLiteral("a.txt")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                                        | QFileDevice::ReadOther));
    ASSERT_EQ(::link(QFile::encodeName(path(QStringLiteral("h.txt"))).constData(), QFile::encodeName(path(QStringLiteral("h2.txt"))).constData()), 0);
    test::runTask(fileHistoryMakeSnapshot(h, QStringLiteral("m1")));
    test::runTask(fileHistoryTrackEdit(h, path(QStringLiteral("a.txt"))));
    test::runTask(fileHistoryTrackEdit(h, path(QStringLiteral("h.txt"))));

    const QString dir = fileHistoryBackupDir(accountFolder(), QStringLiteral("conv-5"));
    const auto openToOthers = [](const QString& p) {
        struct stat st {};
        return ::lstat(QFile::encodeName(p).constData(), &st) != 0 || (st.st_mode & 077) != 0;
    };
    EXPECT_FALSE(openToOthers(dir));
    const QStringList backups = QDir(dir).entryList(QDir::Files);
    EXPECT_EQ(backups.size(), 2);
    for (const QString& b : backups)
        EXPECT_FALSE(openToOthers(QDir(dir).filePath(b))) << b.toStdString();

    const QString outside = QDir(root.path()).filePath(QStringLiteral("victim.txt"));
    ASSERT_TRUE(writeFileAtomically(outside, "victim\n"));
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("a.txt"))));
    ASSERT_TRUE(QFile::link(outside, path(QStringLiteral("a.txt"))));
    {
        QFile f(path(QStringLiteral("h.txt")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("edited h\n");
    }

    test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    EXPECT_EQ(readFileBytes(outside).value_or("<missing>"), "victim\n");
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("a.txt"))).isSymLink());
    EXPECT_EQ(read(QStringLiteral("a.txt")), "original a\n");
    EXPECT_EQ(read(QStringLiteral("h.txt")), "original h\n");
    EXPECT_EQ(read(QStringLiteral("h2.txt")), "original h\n");
}

// A link put where the tracked file stands while the rewind writes it, at each step of the write
// (plain and hard-linked files take different roads): what the link names keeps its bytes.
TEST_F(FileHistoryTest, ALinkPutInPlaceOfTheFileDuringTheRestoreCarriesNothingToItsTarget)
{
    const UserFileSaveStage stages[] = {UserFileSaveStage::beforeCheck, UserFileSaveStage::beforeReplace, UserFileSaveStage::afterLastCheck};
    int n = 0;
    for (const bool hardLinked : {false, true}) {
        for (const UserFileSaveStage stage : stages) {
            SCOPED_TRACE(testing::Message() << "stage " << int(stage) << (hardLinked ? ", hard-linked" : ""));
            const QString name = QStringLiteral("raced%1.txt").arg(++n);
            write(name, "original\n");
            if (hardLinked)
                ASSERT_EQ(::link(QFile::encodeName(path(name)).constData(), QFile::encodeName(path(name + QStringLiteral(".2"))).constData()), 0);
            auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-raced%1").arg(n), accountFolder());
            turn(h, QStringLiteral("m1"), name, "edited\n");
            const QString victim = QDir(root.path()).filePath(QStringLiteral("victim%1.txt").arg(n));
            ASSERT_TRUE(writeFileAtomically(victim, "victim\n"));
            bool planted = false;
            setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString&) {
                if (at != stage || std::exchange(planted, true))
                    return;
                QFile::remove(path(name));
                QFile::link(victim, path(name));
            });
            try {
                test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
            } catch (const std::exception&) {
                // Refusing is sound too; writing through the link is not.
            }
            setUserFileSaveHookForTests({});
            EXPECT_TRUE(planted);
            EXPECT_EQ(readFileBytes(victim).value_or("<missing>"), "victim\n");
        }
    }
}

// A folder on the way to a tracked file swapped for a link to somewhere else: the rewind neither
// restores nor deletes through it. Every folder above every tracked file is tried in turn.
TEST_F(FileHistoryTest, RewindRefusesAFolderOnTheWaySwappedForALink)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-link"), accountFolder());
    write(QStringLiteral("a/edited.txt"), "original\n");
    turn(h, QStringLiteral("m1"), QStringLiteral("a/edited.txt"), "edited\n");
    turn(h, QStringLiteral("m2"), QStringLiteral("b/created.txt"), "created\n");
    turn(h, QStringLiteral("m3"), QStringLiteral("c/d/deep.txt"), "deep\n");

    QStringList folders;
    for (const QString& key : h->trackedFiles)
        for (qsizetype slash = key.indexOf(u'/'); slash > 0; slash = key.indexOf(u'/', slash + 1))
            if (!folders.contains(key.left(slash)))
                folders << key.left(slash);
    ASSERT_EQ(folders.size(), 4);
    for (const QString& swapped : folders) {
        SCOPED_TRACE(swapped.toStdString());
        const QString tag = QString(swapped).replace(u'/', u'-');
        const QString elsewhere = QDir(root.path()).filePath(QStringLiteral("elsewhere-") + tag);
        const QString real = QDir(root.path()).filePath(QStringLiteral("real-") + tag);
        ASSERT_TRUE(QDir().rename(path(swapped), real));
        // Behind the link lie files of the same names with bytes of their own.
        QStringList twins;
        for (const QString& key : h->trackedFiles)
            if (key.startsWith(swapped + u'/')) {
                twins << QDir(elsewhere).filePath(key.mid(swapped.size() + 1));
                ASSERT_TRUE(writeFileAtomically(twins.last(), "outside\n", {.createParents = true}));
            }
        ASSERT_TRUE(QFile::link(elsewhere, path(swapped)));

        EXPECT_THROW(test::runTask(fileHistoryRewind(h, QStringLiteral("m1"))), Error);
        for (const QString& twin : twins)
            EXPECT_EQ(readFileBytes(twin).value_or("<missing>"), "outside\n") << twin.toStdString();
        ASSERT_TRUE(QFile::remove(path(swapped)));
        ASSERT_TRUE(QDir().rename(real, path(swapped)));
    }
    // With the folders real again, the rewind goes through.
    test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    EXPECT_EQ(read(QStringLiteral("a/edited.txt")), "original\n");
    EXPECT_EQ(read(QStringLiteral("b/created.txt")), "<missing>");
    EXPECT_EQ(read(QStringLiteral("c/d/deep.txt")), "<missing>");
}

// A folder that was a link already when its file was first edited is that file's own path: the
// rewind restores it there, and a link retargeted since carries nothing elsewhere. A folder that
// became a link later stops only its own file; the others are still rewound.
TEST_F(FileHistoryTest, ALinkStandingAtTheFirstEditIsTheFilesPathAndEachFileIsRewoundOnItsOwn)
{
    const QString shared = QDir(root.path()).filePath(QStringLiteral("shared-docs"));
    const QString other = QDir(root.path()).filePath(QStringLiteral("other-docs"));
    ASSERT_TRUE(writeFileAtomically(QDir(shared).filePath(QStringLiteral("guide.md")), "original guide\n", {.createParents = true}));
    ASSERT_TRUE(writeFileAtomically(QDir(other).filePath(QStringLiteral("guide.md")), "other guide\n", {.createParents = true}));
    ASSERT_TRUE(QFile::link(shared, path(QStringLiteral("docs"))));
    write(QStringLiteral("a/plain.txt"), "original plain\n");
    write(QStringLiteral("z/later.txt"), "original later\n");
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-linked-first"), accountFolder());
    turn(h, QStringLiteral("m1"), QStringLiteral("docs/guide.md"), "edited guide\n");
    test::runTask(fileHistoryTrackEdit(h, path(QStringLiteral("a/plain.txt"))));
    write(QStringLiteral("a/plain.txt"), "edited plain\n");
    test::runTask(fileHistoryTrackEdit(h, path(QStringLiteral("z/later.txt"))));
    write(QStringLiteral("z/later.txt"), "edited later\n");

    test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    EXPECT_EQ(read(QStringLiteral("docs/guide.md")), "original guide\n");
    EXPECT_EQ(read(QStringLiteral("a/plain.txt")), "original plain\n");

    // The link now leads elsewhere and a/ has become a link: the guide goes back to its own
    // folder, the other folder's file and a/ stay as they are, z/ is rewound all the same.
    ASSERT_TRUE(writeFileAtomically(QDir(shared).filePath(QStringLiteral("guide.md")), "edited guide\n"));
    write(QStringLiteral("a/plain.txt"), "edited plain\n");
    write(QStringLiteral("z/later.txt"), "edited later\n");
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("docs"))));
    ASSERT_TRUE(QFile::link(other, path(QStringLiteral("docs"))));
    const QString realA = QDir(root.path()).filePath(QStringLiteral("real-a"));
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("a")), realA));
    ASSERT_TRUE(QFile::link(other, path(QStringLiteral("a"))));
    try {
        test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
        ADD_FAILURE() << "the linked folder was not reported";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(path(QStringLiteral("a/plain.txt")))) << e.message().toStdString();
        EXPECT_FALSE(e.message().contains(QStringLiteral("guide.md"))) << e.message().toStdString();
    }
    EXPECT_EQ(readFileBytes(QDir(shared).filePath(QStringLiteral("guide.md"))).value_or("<missing>"), "original guide\n");
    EXPECT_EQ(readFileBytes(QDir(other).filePath(QStringLiteral("guide.md"))).value_or("<missing>"), "other guide\n");
    EXPECT_EQ(readFileBytes(QDir(realA).filePath(QStringLiteral("plain.txt"))).value_or("<missing>"), "edited plain\n");
    EXPECT_EQ(read(QStringLiteral("z/later.txt")), "original later\n");
}

// The same swap made after the walk has passed the folders, as the restore writes: the write
// goes into the folder the walk holds, never through the link now standing at its name.
TEST_F(FileHistoryTest, AFolderSwappedForALinkDuringTheRestoreCarriesNothingOutside)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-late-link"), accountFolder());
    write(QStringLiteral("a/edited.txt"), "original\n");
    turn(h, QStringLiteral("m1"), QStringLiteral("a/edited.txt"), "edited\n");
    const QString real = QDir(root.path()).filePath(QStringLiteral("real-a"));
    const QString twin = QDir(root.path()).filePath(QStringLiteral("elsewhere-a/edited.txt"));
    ASSERT_TRUE(writeFileAtomically(twin, "outside\n", {.createParents = true}));
    bool swapped = false;
    setUserFileSaveHookForTests([&](UserFileSaveStage stage, const QString&) {
        if (stage != UserFileSaveStage::beforeCheck || std::exchange(swapped, true))
            return;
        ASSERT_TRUE(QDir().rename(path(QStringLiteral("a")), real));
        ASSERT_TRUE(QFile::link(QFileInfo(twin).absolutePath(), path(QStringLiteral("a"))));
    });
    test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    setUserFileSaveHookForTests({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(readFileBytes(twin).value_or("<missing>"), "outside\n");
    EXPECT_EQ(readFileBytes(QDir(real).filePath(QStringLiteral("edited.txt"))).value_or("<missing>"), "original\n");
}

// A save by the user's editor or another agent between the rewind's look at a file and its
// restore is theirs: the rewind leaves it and says so, and rewinds the other files.
TEST_F(FileHistoryTest, ASaveMadeWhileTheRewindRunsIsKept)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-late-save"), accountFolder());
    write(QStringLiteral("a.txt"), "original a\n");
    write(QStringLiteral("b.txt"), "original b\n");
    test::runTask(fileHistoryMakeSnapshot(h, QStringLiteral("m1")));
    test::runTask(fileHistoryTrackEdit(h, path(QStringLiteral("a.txt"))));
    test::runTask(fileHistoryTrackEdit(h, path(QStringLiteral("b.txt"))));
    write(QStringLiteral("a.txt"), "edited a\n");
    write(QStringLiteral("b.txt"), "edited b\n");
    setUserFileSaveHookForTests([&](UserFileSaveStage stage, const QString& target) {
        if (stage == UserFileSaveStage::beforeCheck && target.endsWith(QLatin1String("a.txt")))
            write(QStringLiteral("a.txt"), "saved meanwhile\n");
    });
    try {
        test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
        ADD_FAILURE() << "the rewind reported nothing";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(QLatin1String("a.txt changed while it was being rewound"))) << e.message().toStdString();
    }
    setUserFileSaveHookForTests({});
    EXPECT_EQ(read(QStringLiteral("a.txt")), "saved meanwhile\n");
    EXPECT_EQ(read(QStringLiteral("b.txt")), "original b\n");
}

// The file compared is the one written: a link on the tracked path that leads elsewhere now, to a
// file that happens to hold the old text, does not make the rewind skip the file it restores.
TEST_F(FileHistoryTest, TheRewindComparesTheFileItWrites)
{
    const QString shared = QDir(root.path()).filePath(QStringLiteral("shared-notes"));
    const QString other = QDir(root.path()).filePath(QStringLiteral("other-notes"));
    ASSERT_TRUE(writeFileAtomically(QDir(shared).filePath(QStringLiteral("n.md")), "original\n", {.createParents = true}));
    ASSERT_TRUE(writeFileAtomically(QDir(other).filePath(QStringLiteral("n.md")), "original\n", {.createParents = true}));
    ASSERT_TRUE(QFile::link(shared, path(QStringLiteral("notes"))));
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-compare-held"), accountFolder());
    turn(h, QStringLiteral("m1"), QStringLiteral("notes/n.md"), "edited\n");
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("notes"))));
    ASSERT_TRUE(QFile::link(other, path(QStringLiteral("notes"))));
    EXPECT_EQ(test::runTask(fileHistoryRewind(h, QStringLiteral("m1"))), QStringList{path(QStringLiteral("notes/n.md"))});
    EXPECT_EQ(readFileBytes(QDir(shared).filePath(QStringLiteral("n.md"))).value_or("<missing>"), "original\n");
    EXPECT_EQ(readFileBytes(QDir(other).filePath(QStringLiteral("n.md"))).value_or("<missing>"), "original\n");
}

// A tracked file outside the project has no root to walk from: the folder holding it is the one
// the kernel resolved when it was first changed, and a link swapped in above it since, before the
// walk or while the restore writes, carries nothing to the files behind the link.
TEST_F(FileHistoryTest, AFileOutsideTheProjectIsRewoundOnlyIntoItsOwnFolder)
{
    const QString outside = QDir(root.path()).filePath(QStringLiteral("outside/x/notes.txt"));
    ASSERT_TRUE(writeFileAtomically(outside, "original\n", {.createParents = true}));
    const auto twinOf = [this](const QString& swapped) {
        return QDir(root.path()).filePath(QStringLiteral("twin-") + QString(swapped).replace(u'/', u'-'));
    };
    const auto swap = [&](const QString& swapped) {
        const QString at = QDir(root.path()).filePath(swapped);
        const QString twin = twinOf(swapped) + QStringLiteral("/") + QDir(at).relativeFilePath(outside);
        ASSERT_TRUE(writeFileAtomically(twin, "twin\n", {.createParents = true}));
        ASSERT_TRUE(QDir().rename(at, at + QStringLiteral(".real")));
        ASSERT_TRUE(QFile::link(twinOf(swapped), at));
    };
    const auto unswap = [&](const QString& swapped) {
        const QString at = QDir(root.path()).filePath(swapped);
        ASSERT_TRUE(QFile::remove(at));
        ASSERT_TRUE(QDir().rename(at + QStringLiteral(".real"), at));
    };
    const auto twinBytes = [&](const QString& swapped) {
        const QString at = QDir(root.path()).filePath(swapped);
        return readFileBytes(twinOf(swapped) + QStringLiteral("/") + QDir(at).relativeFilePath(outside)).value_or("<missing>");
    };
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-outside"), accountFolder());
    test::runTask(fileHistoryMakeSnapshot(h, QStringLiteral("m1")));
    test::runTask(fileHistoryTrackEdit(h, outside));
    ASSERT_TRUE(writeFileAtomically(outside, "edited\n"));

    for (const QString& swapped : {QStringLiteral("outside"), QStringLiteral("outside/x")}) {
        SCOPED_TRACE(swapped.toStdString());
        swap(swapped);
        EXPECT_THROW(test::runTask(fileHistoryRewind(h, QStringLiteral("m1"))), Error);
        EXPECT_EQ(twinBytes(swapped), "twin\n");
        unswap(swapped);
    }
    bool swapped = false;
    setUserFileSaveHookForTests([&](UserFileSaveStage stage, const QString&) {
        if (stage == UserFileSaveStage::beforeCheck && !std::exchange(swapped, true))
            swap(QStringLiteral("outside/x"));
    });
    test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    setUserFileSaveHookForTests({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(twinBytes(QStringLiteral("outside/x")), "twin\n");
    unswap(QStringLiteral("outside/x"));
    EXPECT_EQ(readFileBytes(outside).value_or("<missing>"), "original\n");
}

// A tracked file that became a FIFO or a link to a device that never ends: the next snapshot
// and the diff finish; a rewind to that snapshot says it cannot restore the file and leaves it,
// never putting the copy of an earlier turn in its place; the earlier turn's rewind still has it.
TEST_F(FileHistoryTest, ATrackedFileTurnedFifoOrEndlessDeviceIsSkipped)
{
    const struct {
        const char* name;
        std::function<bool(const QString&)> plant;
    } cases[] = {
        {"fifo", [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"link to /dev/zero", [](const QString& p) { return QFile::link(QStringLiteral("/dev/zero"), p); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-dev-") + QString::number(++n), accountFolder());
        const QString name = QStringLiteral("f%1.txt").arg(n);
        write(name, "kept\n");
        turn(h, QStringLiteral("m1"), name, "edited\n");
        ASSERT_TRUE(QFile::remove(path(name)));
        ASSERT_TRUE(c.plant(path(name)));
        test::runTask(fileHistoryMakeSnapshot(h, QStringLiteral("m2")));
        ASSERT_EQ(h->snapshots.size(), 2);
        ASSERT_NE(h->snapshots[1].find(name), nullptr);
        EXPECT_TRUE(h->snapshots[1].find(name)->uncopied);
        EXPECT_TRUE(test::runTask(fileHistoryGetDiffStats(h, QStringLiteral("m1"))).has_value());
        ASSERT_TRUE(QFile::remove(path(name)));
        write(name, "later\n");
        try {
            test::runTask(fileHistoryRewind(h, QStringLiteral("m2")));
            ADD_FAILURE() << "a rewind over an uncopied state went through";
        } catch (const Error& e) {
            EXPECT_TRUE(e.message().contains(path(name))) << e.message().toStdString();
        }
        EXPECT_EQ(read(name), "later\n");
        const std::optional<DiffStats> stats = test::runTask(fileHistoryGetDiffStats(h, QStringLiteral("m2")));
        ASSERT_TRUE(stats);
        EXPECT_FALSE(stats->filesChanged.contains(path(name)));
        test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
        EXPECT_EQ(read(name), "kept\n");
    }
}

// tar x, cp -p, rsync -a and unzip leave a change of the same size with an older time; it is
// still a change, both for the backup of the next turn and for the rewind.
TEST_F(FileHistoryTest, ASameSizeChangeWithAnOlderTimeIsAChange)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-4"), accountFolder());
    const QString name = QStringLiteral("c.txt");
    write(name, "version A\n");
    turn(h, QStringLiteral("m1"), name, "version B\n");
    const auto backdate = [&] {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC), QFileDevice::FileModificationTime));
    };
    backdate();
    turn(h, QStringLiteral("m2"), name, "version C\n");
    backdate();
    test::runTask(fileHistoryRewind(h, QStringLiteral("m2")));
    EXPECT_EQ(read(name), "version B\n");
    write(name, "version C\n");
    backdate();
    test::runTask(fileHistoryRewind(h, QStringLiteral("m1")));
    EXPECT_EQ(read(name), "version A\n");
}

TEST_F(FileHistoryTest, SnapshotsAreCappedAndTheNewestOfAnIdWins)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-3"), accountFolder());
    for (int i = 0; i < 101; ++i)
        test::runTask(fileHistoryMakeSnapshot(h, QStringLiteral("m%1").arg(i)));
    EXPECT_EQ(h->snapshots.size(), 100);
    EXPECT_EQ(h->snapshotCount, 101);
    EXPECT_THROW(test::runTask(fileHistoryRewind(h, QStringLiteral("m0"))), std::logic_error);
    EXPECT_FALSE(test::runTask(fileHistoryGetDiffStats(h, QStringLiteral("m0"))));
}

TEST_F(FileHistoryTest, DiffStatsCountLinesARewindWouldChange)
{
    auto h = std::make_shared<FileHistoryState>(QStringLiteral("conv-4"), accountFolder());
    write(QStringLiteral("c.txt"), "a\nb");
    turn(h, QStringLiteral("m1"), QStringLiteral("c.txt"), "a\nc\nd");
    turn(h, QStringLiteral("m2"), QStringLiteral("empty.txt"), "");
    const auto stats = test::runTask(fileHistoryGetDiffStats(h, QStringLiteral("m1")));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->insertions, 1);
    EXPECT_EQ(stats->deletions, 2);
    EXPECT_EQ(stats->filesChanged, (QStringList{path(QStringLiteral("c.txt")), path(QStringLiteral("empty.txt"))}));
}

TEST(FileHistoryLineCountTest, BoundedTable)
{
    struct Case {
        QString current, backup;
        qint64 ins, del;
    };
    QStringList big, bigOther;
    for (int i = 0; i < 3000; ++i) {
        big << QStringLiteral("line %1").arg(i);
        bigOther << QStringLiteral("other %1").arg(i);
    }
    const Case cases[] = {
        {QStringLiteral("a\nc\nd"), QStringLiteral("a\nb"), 1, 2},
        {QStringLiteral("x\r\n"), QStringLiteral("x\n"), 1, 1},
        {QString(), QString(), 0, 0},
        {QStringLiteral("同\n"), QStringLiteral("同\n"), 0, 0},
        // 3,000 × 3,000 changed lines are counted as replaced, without the table.
        {QStringLiteral("head\n") + big.join('\n') + QStringLiteral("\ntail"),
         QStringLiteral("head\n") + bigOther.join('\n') + QStringLiteral("\ntail"), 3000, 3000},
    };
    for (const Case& c : cases) {
        const auto [ins, del] = fileHistoryDiffLineCounts(c.current, c.backup);
        EXPECT_EQ(ins, c.ins) << c.current.left(20).toStdString();
        EXPECT_EQ(del, c.del) << c.current.left(20).toStdString();
    }
    EXPECT_EQ(fileHistoryBackupFileName(QStringLiteral("/p/a.txt"), 3).size(), 16 + 3);
    EXPECT_TRUE(fileHistoryBackupFileName(QStringLiteral("/p/a.txt"), 3).endsWith(QStringLiteral("@v3")));
}

} // namespace
} // namespace tallisk
