/*
 * Checks the explorer's naming and path rules, its file operations and its undo history against
 * real files. The fixture gives each test its own temporary folder, and at() turns short relative
 * names into paths in it. The undo tests first carry out an operation, then push its record, as
 * the manager expects, and compare the files on disk and the reported failures after each undo or
 * redo.
 */
#include "app/coding/cc_explorer_fs_ops.h"
#include "app/coding/cc_explorer_undo.h"
#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::failureOf;
using test::runTask;

class ExplorerOpsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString at(const QString& rel) const { return dir.filePath(rel); }
    // Creates missing parent folders and replaces old content. A failed ASSERT ends only this
    // helper, not the test that called it.
    void write(const QString& rel, const QByteArray& bytes = "x")
    {
        QDir().mkpath(QFileInfo(at(rel)).absolutePath());
        QFile f(at(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray read(const QString& rel) const
    {
        QFile f(at(rel));
        // The marker tells a missing file from an empty one, so a single content check covers
        // existence too.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    bool exists(const QString& rel) const { return QFileInfo::exists(at(rel)); }
};

TEST(ExplorerNamesTest, CopyNamesConflictsAndParents)
{
    // The suffix goes before the last extension, so archive.tar.gz becomes archive.tar copy.gz,
    // while a dot in a folder's name is no extension. Numbers count on from 2, a 0 falls back to
    // the bare suffix, and "x Copy" gets a new suffix because the match is case-sensitive.
    const QList<std::tuple<QString, bool, QString>> names{
        {"notes.txt", false, "notes copy.txt"},       {"notes copy.txt", false, "notes copy 2.txt"},
        {"notes copy 2.txt", false, "notes copy 3.txt"}, {"archive.tar.gz", false, "archive.tar copy.gz"},
        {"src", true, "src copy"},                    {"src copy", true, "src copy 2"},
        {"v1.2", true, "v1.2 copy"},                  {"report copy 0.txt", false, "report copy.txt"},
        {"x Copy.txt", false, "x Copy copy.txt"},     {".env", false, ".env copy"},
    };
    for (const auto& [name, isDir, next] : names)
        EXPECT_EQ(incrementName(name, isDir), next) << name.toStdString();

    // C:/ab begins with the same letters as C:/a but is not below it, so it stays. The Windows
    // style ignores case and the kind of slash, whereas posix keeps /p/a and /p/A/b apart.
    EXPECT_EQ(distinctParents({"C:/a/b", "C:/a", "C:/ab"}, PathStyle::posix), (QStringList{"C:/a", "C:/ab"}));
    EXPECT_EQ(distinctParents({"C:\\A\\b", "c:/a"}, PathStyle::windows), QStringList{"c:/a"});
    EXPECT_EQ(distinctParents({"/p/A/b", "/p/a"}, PathStyle::posix), (QStringList{"/p/a", "/p/A/b"}));
    EXPECT_TRUE(explorerSamePath("C:\\Work\\x", "c:/work/./x", PathStyle::windows));
    EXPECT_FALSE(explorerSamePath("/work/X", "/work/x", PathStyle::posix));

    for (const QString& bad : QStringList{"..", ".", "", "a/b", QString("a") + QChar(0)})
        EXPECT_THROW(checkEntryName(bad, PathStyle::posix), InvalidEntryNameException) << bad.toStdString();
    // In the Windows style a backslash counts as a separator. Two leading dots are accepted when
    // more of a name follows, as in ..hidden.
    EXPECT_THROW(checkEntryName("..\\up", PathStyle::windows), InvalidEntryNameException);
    EXPECT_NO_THROW(checkEntryName("..hidden", PathStyle::posix));
}

TEST_F(ExplorerOpsTest, MovesCopiesAndRefusesToLeaveOrOverwrite)
{
    write("a/notes.txt", "n");
    write("b/README.md");
    // Moving an entry into the folder it is already in returns its path and is no conflict.
    EXPECT_EQ(runTask(moveEntry(at("a/notes.txt"), at("a"))), at("a/notes.txt"));
    // Names are compared without case, so readme.md collides with README.md. The sources under x
    // need not exist.
    EXPECT_EQ(collectConflicts({at("x/readme.md"), at("x/other")}, at("b")), QStringList{at("x/readme.md")});

    EXPECT_EQ(runTask(copyEntry(at("a/notes.txt"), at("b"))), at("b/notes.txt"));
    const auto taken = failureOf<DestinationExistsException>(copyEntry(at("a/notes.txt"), at("b")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(QString::fromUtf8(taken->what()), "Destination already exists: " + at("b/notes.txt"));
    EXPECT_TRUE(failureOf<InvalidEntryNameException>(moveEntry(at("a/notes.txt"), at("a"), {"../../escaped.txt"})));
    EXPECT_TRUE(exists("a/notes.txt"));

    // Replacing keeps the old entry in the trash.
    write("b/notes.txt", "old");
    write("a/notes.txt", "new");
    runTask(copyEntry(at("a/notes.txt"), at("b"), {std::nullopt, true, at(".qv_trash")}));
    EXPECT_EQ(read("b/notes.txt"), "new");
    EXPECT_EQ(read(".qv_trash/notes.txt"), "old");
    // Replacing needs a trash folder: with none given, the copy fails.
    EXPECT_TRUE(failureOf<std::runtime_error>(copyEntry(at("a/notes.txt"), at("b"), {std::nullopt, true, std::nullopt})));

    // A folder with a link back to itself copies once.
    write("tree/sub/f.txt");
    ASSERT_TRUE(QFile::link(at("tree"), at("tree/sub/loop")));
    runTask(copyEntry(at("tree"), at("b")));
    EXPECT_EQ(read("b/tree/sub/f.txt"), "x");
    EXPECT_FALSE(QFileInfo::exists(at("b/tree/sub/loop/sub/loop")));

    // Deleting a link never reaches what it points to.
    ASSERT_TRUE(QFile::link(at("tree"), at("b/tree-link")));
    runTask(deleteEntry(at("b/tree-link")));
    EXPECT_TRUE(exists("tree/sub/f.txt"));
    // isSymLink() looks at the link itself, while exists() would follow it.
    EXPECT_FALSE(QFileInfo(at("b/tree-link")).isSymLink());
    // Deleting what is not there is no error, and undoing a copy relies on that.
    runTask(deleteEntry(at("nothing-here")));

    write("ro.txt");
    QFile::setPermissions(at("ro.txt"), QFile::ReadOwner);
    EXPECT_TRUE(isReadonly(at("ro.txt")));
    EXPECT_FALSE(isReadonly(at("a/notes.txt")));
    EXPECT_FALSE(isReadonly(at("absent")));
}

TEST_F(ExplorerOpsTest, UndoAndRedoReplayOperations)
{
    ExplorerUndoManager manager;
    int notified = 0;
    QObject::connect(&manager, &NotifierBase::changed, [&] { ++notified; });
    EXPECT_TRUE(runTask(manager.undo()).isEmpty());
    EXPECT_EQ(notified, 0);

    // Delete into the trash, which already holds that name.
    write("notes.txt", "mine");
    write(".qv_trash/notes.txt", "older");
    const QString trashed = runTask(moveToTrash(at("notes.txt"), dir.path()));
    EXPECT_EQ(trashed, at(".qv_trash/notes copy.txt"));
    // The record needs the returned path: the trash already held notes.txt, so the file landed
    // there as notes copy.txt.
    manager.push(ExplorerOps::move(at("notes.txt"), trashed));
    // Rename, create and copy.
    write("a.txt", "a");
    runTask(moveEntry(at("a.txt"), dir.path(), {"b.txt"}));
    manager.push(ExplorerOps::rename(at("a.txt"), at("b.txt")));
    QDir().mkpath(at("made"));
    manager.push(ExplorerOps::create(at("made"), true));
    runTask(copyEntry(at("b.txt"), at("made")));
    manager.push(ExplorerOps::copy(at("b.txt"), at("made/b.txt")));
    EXPECT_EQ(manager.undoStack().size(), 4);

    struct Step {
        bool redo;
        QStringList present;
        QStringList absent;
    };
    // Each row is one undo or redo with the paths that must and must not exist after it. The undos
    // go back from the newest record (copy, create, rename, trash) and the redos run the other
    // way. Undoing the create works although the folder's own time moved when b.txt came and went,
    // because the folder holds no file by then.
    const QList<Step> steps{
        {false, {"b.txt", "made"}, {"made/b.txt"}},
        {false, {"b.txt"}, {"made"}},
        {false, {"a.txt"}, {"b.txt"}},
        {false, {"notes.txt", ".qv_trash/notes.txt"}, {".qv_trash/notes copy.txt"}},
        {true, {".qv_trash/notes copy.txt"}, {"notes.txt"}},
        {true, {"b.txt"}, {"a.txt"}},
        {true, {"made"}, {}},
        {true, {"made/b.txt"}, {}},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(runTask(s.redo ? manager.redo() : manager.undo()).isEmpty());
        for (const QString& p : s.present)
            EXPECT_TRUE(exists(p)) << p.toStdString();
        for (const QString& p : s.absent)
            EXPECT_FALSE(exists(p)) << p.toStdString();
        EXPECT_EQ(manager.lastWasRedo(), s.redo);
    }
    EXPECT_EQ(read("notes.txt"), "<missing>");
    EXPECT_EQ(read(".qv_trash/notes copy.txt"), "mine");
    EXPECT_FALSE(manager.canRedo());
    EXPECT_EQ(manager.lastRunSteps(), manager.lastRun()->redoSteps);

    manager.clear();
    EXPECT_FALSE(manager.canUndo());
}

TEST_F(ExplorerOpsTest, UndoKeepsWhatWasEditedOrAppearedSince)
{
    ExplorerUndoManager manager;
    write("src.txt", "s");
    QDir().mkpath(at("dst"));
    runTask(copyEntry(at("src.txt"), at("dst")));
    manager.push(ExplorerOps::copy(at("src.txt"), at("dst/src.txt")));
    write("dst/src.txt", "edited after the copy");
    QFile f(at("dst/src.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Setting the time ahead puts the edit clearly after the record's moment, even on a file
    // system with coarse times.
    f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
    f.close();
    const QStringList failures = runTask(manager.undo());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].startsWith("src.txt: ")) << failures[0].toStdString();
    EXPECT_EQ(read("dst/src.txt"), "edited after the copy");
    EXPECT_TRUE(manager.canRedo()); // the record moved anyway

    // A copy removed by hand undoes silently; a redo into a taken place fails and keeps it.
    write("one.txt");
    runTask(copyEntry(at("one.txt"), at("dst"), {"two.txt"}));
    // This push empties the redo stack, so the redo below replays this copy and not the record
    // left over from the refused undo.
    manager.push(ExplorerOps::copy(at("one.txt"), at("dst/two.txt")));
    QFile::remove(at("dst/two.txt"));
    EXPECT_TRUE(runTask(manager.undo()).isEmpty());
    write("dst/two.txt", "someone else's");
    const QStringList redo = runTask(manager.redo());
    ASSERT_EQ(redo.size(), 1);
    // The prefix is the source's name, one.txt, while the message itself names the taken target.
    EXPECT_EQ(redo[0], "one.txt: Destination already exists: " + at("dst/two.txt"));
    EXPECT_EQ(read("dst/two.txt"), "someone else's");
}

} // namespace
} // namespace tallisk
