/*
 * Exercises the explorer's file operations and their undo history on real files in temporary
 * folders. The first tests cover naming, links, replacing, cancelling and special files through
 * the copy, move, trash and delete calls. The later ones do an operation on disk, push its record
 * to a manager, let an outside change happen and then check both the reported failures and the
 * bytes left behind. The last test mixes such operations at random and searches the whole project
 * for lost contents after the steps.
 */
#include "app/coding/explorer/cc_explorer_fs_ops.h"
#include "app/coding/explorer/cc_explorer_undo.h"
#include "tests/support/async_test.h"
#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace tallisk {
namespace {

using test::failureOf;
using test::runTask;

// Gives each test its own empty folder, removed with the fixture. Paths passed to the helpers are
// relative to it.
class ExplorerOpsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString at(const QString& rel) const { return dir.filePath(rel); }
    // Creates missing parent folders and replaces earlier contents. The ASSERT ends just this
    // helper, not the test that called it.
    void write(const QString& rel, const QByteArray& bytes = "x")
    {
        QDir().mkpath(QFileInfo(at(rel)).absolutePath());
        QFile f(at(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // The "<missing>" marker tells a file that cannot be opened from one that is empty.
    QByteArray read(const QString& rel) const
    {
        QFile f(at(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Follows links, so a dangling link counts as absent; tests about links themselves ask
    // isSymLink() as well.
    bool exists(const QString& rel) const { return QFileInfo::exists(at(rel)); }
};

TEST(ExplorerNamesTest, CopyNamesConflictsAndParents)
{
    // A plain "copy" counts as number 1, so "copy" leads to "copy 2" and "copy 0" back to "copy".
    // The suffix goes before the last dot: "archive.tar.gz" gives "archive.tar copy.gz". Folders
    // have no extension, hence "v1.2 copy", and neither does ".env" with its leading dot. "x Copy"
    // has a capital, so it is not taken for an earlier copy.
    const QList<std::tuple<QString, bool, QString>> names{
        {"notes.txt", false, "notes copy.txt"},       {"notes copy.txt", false, "notes copy 2.txt"},
        {"notes copy 2.txt", false, "notes copy 3.txt"}, {"archive.tar.gz", false, "archive.tar copy.gz"},
        {"src", true, "src copy"},                    {"src copy", true, "src copy 2"},
        {"v1.2", true, "v1.2 copy"},                  {"report copy 0.txt", false, "report copy.txt"},
        {"x Copy.txt", false, "x Copy copy.txt"},     {".env", false, ".env copy"},
    };
    for (const auto& [name, isDir, next] : names)
        EXPECT_EQ(incrementName(name, isDir), next) << name.toStdString();

    // "C:/a/b" lies below "C:/a" and drops out, while "C:/ab" merely starts with the same letters
    // and stays.
    EXPECT_EQ(distinctParents({"C:/a/b", "C:/a", "C:/ab"}, PathStyle::posix), (QStringList{"C:/a", "C:/ab"}));
    // Windows style ignores case and the kind of slash, so both entries are related and the parent
    // is kept in the spelling it was given.
    EXPECT_EQ(distinctParents({"C:\\A\\b", "c:/a"}, PathStyle::windows), QStringList{"c:/a"});
    // In posix style "/p/A" and "/p/a" are different folders, so both paths stay, the parent-level
    // one first.
    EXPECT_EQ(distinctParents({"/p/A/b", "/p/a"}, PathStyle::posix), (QStringList{"/p/a", "/p/A/b"}));
    EXPECT_TRUE(explorerSamePath("C:\\Work\\x", "c:/work/./x", PathStyle::windows));
    EXPECT_FALSE(explorerSamePath("/work/X", "/work/x", PathStyle::posix));

    // Covers names that would climb, mean the folder itself, be empty, hold a separator or hold a
    // NUL. "..hidden" below merely begins with dots and is a normal name.
    for (const QString& bad : QStringList{"..", ".", "", "a/b", QString("a") + QChar(0)})
        EXPECT_THROW(checkEntryName(bad, PathStyle::posix), InvalidEntryNameException) << bad.toStdString();
    EXPECT_THROW(checkEntryName("..\\up", PathStyle::windows), InvalidEntryNameException);
    EXPECT_NO_THROW(checkEntryName("..hidden", PathStyle::posix));
}

TEST_F(ExplorerOpsTest, NewEntryNamesStayInsideTheFolder)
{
    QTemporaryDir outside;
    ASSERT_TRUE(QFile::link(outside.path(), at("elsewhere")));
    // The bad inputs are absolute paths in several notations, climbs through "..", ways through
    // the link, and inputs with no name in them. "elsewhere/deep/x" matters because "deep" does
    // not exist behind the link, so the refusal has to come from the link above it.
    for (const QString& bad : QStringList{outside.filePath("x.txt"), "/etc/x", "\\x", "C:/x", "../x", "a/../../x", "elsewhere/x.txt", "elsewhere/deep/x", "", "//"})
        EXPECT_THROW(newEntryPathInside(dir.path(), bad), InvalidEntryNameException) << bad.toStdString();
    // The "src" folder does not exist yet; a new entry may name folders still to be made.
    EXPECT_EQ(newEntryPathInside(dir.path(), "src/main.cpp"), at("src/main.cpp"));
    EXPECT_EQ(newEntryPathInside(dir.path(), "notes.txt"), at("notes.txt"));
}

TEST_F(ExplorerOpsTest, APlantedTrashLinkNeverCarriesFilesOutOfTheProject)
{
    QTemporaryDir outside;
    // The project's trash folder is itself a link to a folder outside, so anything moved "into the
    // trash" would leave the project.
    ASSERT_TRUE(QFile::link(outside.path(), at(".qv_trash")));
    write("secret.txt", "mine");
    EXPECT_THROW(moveToTrashSync(at("secret.txt"), dir.path()), std::runtime_error);
    write("b/secret.txt", "other");
    // Replacing a taken name first has to put the old entry into the trash, so this path meets the
    // planted link too.
    EXPECT_THROW(copyEntrySync(at("secret.txt"), at("b"), {std::nullopt, true, at(".qv_trash")}), std::runtime_error);
    EXPECT_EQ(read("secret.txt"), "mine");
    EXPECT_EQ(read("b/secret.txt"), "other");
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
}

TEST_F(ExplorerOpsTest, MovesCopiesAndRefusesToLeaveOrOverwrite)
{
    write("a/notes.txt", "n");
    write("b/README.md");
    // Moving an entry into the folder it is already in succeeds and gives back the same path.
    EXPECT_EQ(runTask(moveEntry(at("a/notes.txt"), at("a"))), at("a/notes.txt"));
    // "readme.md" clashes with the existing "README.md", so conflicts are found regardless of
    // case. The sources are not on disk; their names are enough.
    EXPECT_EQ(collectConflicts({at("x/readme.md"), at("x/other")}, at("b")), QStringList{at("x/readme.md")});

    EXPECT_EQ(runTask(copyEntry(at("a/notes.txt"), at("b"))), at("b/notes.txt"));
    const auto taken = failureOf<DestinationExistsException>(copyEntry(at("a/notes.txt"), at("b")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(QString::fromUtf8(taken->what()), "Destination already exists: " + at("b/notes.txt"));
    // The name in the options is checked as well as the target folder, and the refusal comes
    // before the source is touched.
    EXPECT_TRUE(failureOf<InvalidEntryNameException>(moveEntry(at("a/notes.txt"), at("a"), {"../../escaped.txt"})));
    EXPECT_TRUE(exists("a/notes.txt"));

    // Replacing keeps the old entry in the trash.
    write("b/notes.txt", "old");
    write("a/notes.txt", "new");
    runTask(copyEntry(at("a/notes.txt"), at("b"), {std::nullopt, true, at(".qv_trash")}));
    EXPECT_EQ(read("b/notes.txt"), "new");
    EXPECT_EQ(read(".qv_trash/notes.txt"), "old");
    // Asking to replace without giving a trash folder is refused, since the old entry would have
    // nowhere to go.
    EXPECT_TRUE(failureOf<std::runtime_error>(copyEntry(at("a/notes.txt"), at("b"), {std::nullopt, true, std::nullopt})));

    // Links are copied as links: one back into the folder, a ladder of links, one to a folder of
    // keys outside; nothing behind them is copied.
    write("tree/sub/f.txt");
    ASSERT_TRUE(QFile::link(at("tree"), at("tree/sub/loop")));
    for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("tree/ladder/d%1").arg(k))));
    // Each of the first 19 rungs holds two links to the next one. A copy that followed them would
    // reach the last rung by 2^19 = 524288 ways, so this would show up as a copy that does not
    // finish.
    for (int k = 0; k + 1 < 20; ++k)
        for (const char* rung : {"a", "b"})
            ASSERT_TRUE(QFile::link(at(QStringLiteral("tree/ladder/d%1").arg(k + 1)), at(QStringLiteral("tree/ladder/d%1/%2").arg(k).arg(QLatin1String(rung)))));
    QTemporaryDir home;
    QDir().mkpath(home.filePath(".ssh"));
    {
        QFile key(home.filePath(".ssh/id_ed25519"));
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.write("PRIVATE");
    }
    ASSERT_TRUE(QFile::link(home.filePath(".ssh"), at("tree/keys")));
    runTask(copyEntry(at("tree"), at("b")));
    EXPECT_EQ(read("b/tree/sub/f.txt"), "x");
    EXPECT_TRUE(QFileInfo(at("b/tree/sub/loop")).isSymLink());
    EXPECT_TRUE(QFileInfo(at("b/tree/keys")).isSymLink());
    // Lists plain files without going through links: anything besides sub/f.txt would mean that a
    // link's contents had been copied.
    QDirIterator copied(at("b/tree"), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    QStringList files;
    while (copied.hasNext())
        files << QDir(at("b/tree")).relativeFilePath(copied.next());
    EXPECT_EQ(files, QStringList{"sub/f.txt"});

    // Deleting a link never reaches what it points to.
    ASSERT_TRUE(QFile::link(at("tree"), at("b/tree-link")));
    runTask(deleteEntry(at("b/tree-link")));
    EXPECT_TRUE(exists("tree/sub/f.txt"));
    EXPECT_FALSE(QFileInfo(at("b/tree-link")).isSymLink());
    // Deleting a path that is not there is no error.
    runTask(deleteEntry(at("nothing-here")));

    write("ro.txt");
    QFile::setPermissions(at("ro.txt"), QFile::ReadOwner);
    EXPECT_TRUE(isReadonly(at("ro.txt")));
    EXPECT_FALSE(isReadonly(at("a/notes.txt")));
    // An absent path does not count as read-only.
    EXPECT_FALSE(isReadonly(at("absent")));
}

TEST_F(ExplorerOpsTest, DeleteRemovesEveryKindOfEntryItselfAndNothingItLeadsTo)
{
    write("target.txt");
    // "gone.txt" is not created, so this link dangles from the start; the two loop links point at
    // each other and resolve to nothing.
    ASSERT_TRUE(QFile::link(at("gone.txt"), at("dangling")));
    ASSERT_TRUE(QFile::link(at("target.txt"), at("file-link")));
    ASSERT_TRUE(QFile::link(at("loop-b"), at("loop-a")));
    ASSERT_TRUE(QFile::link(at("loop-a"), at("loop-b")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(at("pipe"), at("pipe-link")));
    // The pipe goes before "pipe-link", so that link has lost its target by the time its turn
    // comes.
    for (const char* name : {"dangling", "file-link", "loop-a", "pipe", "pipe-link"}) {
        SCOPED_TRACE(name);
        runTask(deleteEntry(at(name)));
        const QFileInfo after(at(name));
        // Both questions are needed: exists() is false for a dangling link that is still there.
        EXPECT_FALSE(after.exists() || after.isSymLink());
    }
    EXPECT_TRUE(exists("target.txt"));
}

TEST_F(ExplorerOpsTest, CopiesAndMovesStayWhereTheirTargetReallyIsAndACancelledCopyLeavesNothingHalfDone)
{
    QTemporaryDir outside;
    write("proj/tree/a.txt", "a");
    write("proj/tree/sub/b.txt", "b");
    write("proj/lib/keep.txt", "k");
    // The project root for this test is "proj", so "out" leads from inside the root to a folder
    // beyond it.
    ASSERT_TRUE(QFile::link(outside.path(), at("proj/out")));
    ASSERT_TRUE(QFile::link(at("proj/tree"), at("proj/tree/self")));
    // Lies outside the tree but leads into its subfolder, so comparing path texts would not reveal
    // that the tree is being copied into itself.
    ASSERT_TRUE(QFile::link(at("proj/tree/sub"), at("proj/lib/into-sub")));
    const QString root = at("proj");
    // Each case must be refused with nothing changed on either side. "proj/tree/../.." resolves to
    // the folder above "proj", although its text starts with the root's path.
    struct Case {
        const char* what;
        QString source, target;
        bool move;
    } refused[] = {
        {"into a link that leads out", at("proj/tree/a.txt"), at("proj/out"), false},
        {"a folder into a link that leads out", at("proj/tree"), at("proj/out"), false},
        {"up through ..", at("proj/tree/a.txt"), at("proj/tree/../.."), false},
        {"a move into a link that leads out", at("proj/tree/a.txt"), at("proj/out"), true},
        {"a folder into itself through its own link", at("proj/tree"), at("proj/tree/self"), false},
        {"a folder into itself through another link", at("proj/tree"), at("proj/lib/into-sub"), false},
        {"a folder moved into itself through a link", at("proj/tree"), at("proj/lib/into-sub"), true},
        {"into a folder that is not there", at("proj/tree/a.txt"), at("proj/missing/deeper"), false},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        ExplorerTransferOptions options;
        // The limit is given per call; the transfer has to resolve the target's links before
        // comparing it with this root.
        options.insideRoot = root;
        const bool threw = c.move ? bool(failureOf<std::runtime_error>(moveEntry(c.source, c.target, options)))
                                  : bool(failureOf<std::runtime_error>(copyEntry(c.source, c.target, options)));
        EXPECT_TRUE(threw);
        EXPECT_TRUE(QDir(outside.path()).isEmpty());
        EXPECT_TRUE(QFileInfo::exists(c.source));
        // A copy into its own subfolder would appear here, and one through the "self" link would
        // appear as proj/tree/tree.
        EXPECT_FALSE(exists("proj/tree/sub/tree")) << "nothing nests";
        EXPECT_FALSE(exists("proj/tree/tree"));
        EXPECT_FALSE(exists("proj/missing"));
    }
    // A link inside the project that stays inside is a target like any other.
    ASSERT_TRUE(QFile::link(at("proj/lib"), at("proj/tree/to-lib")));
    ExplorerTransferOptions inside;
    inside.insideRoot = root;
    // The returned path keeps the link's spelling, while the bytes land in the real folder,
    // proj/lib.
    EXPECT_EQ(runTask(copyEntry(at("proj/tree/sub/b.txt"), at("proj/tree/to-lib"), inside)), at("proj/tree/to-lib/b.txt"));
    EXPECT_EQ(read("proj/lib/b.txt"), "b");

    // Progress counts every file and byte; a cancel between files removes the half copy, and a
    // replaced entry comes back from the trash.
    write("big/one.bin", QByteArray(3 << 20, 'x'));
    for (int i = 0; i < 8; ++i)
        write(QStringLiteral("big/f%1.txt").arg(i), QByteArray(100 + i, 'y'));
    ASSERT_TRUE(QFile::link(at("big/one.bin"), at("big/link")));
    auto whole = std::make_shared<ExplorerTransfer>();
    runTask(copyEntry(at("big"), at("proj"), {std::nullopt, false, std::nullopt, root, whole}));
    // One large file, eight small ones and the link make 10 entries. The small files hold 100 to
    // 107 bytes, 8 * 100 + 28 = 828 together; the link adds to the file count but not to the
    // bytes.
    EXPECT_EQ(whole->filesTotal(), 10);
    EXPECT_EQ(whole->filesDone(), 10);
    EXPECT_EQ(whole->bytesTotal(), (3 << 20) + 8 * 100 + 28);
    EXPECT_EQ(whole->bytesDone(), whole->bytesTotal());
    EXPECT_TRUE(QFileInfo(at("proj/big/link")).isSymLink());

    // 0 cancels before the copy starts. The others cancel once that many of the 10 files are done,
    // so 9 stops with a single file still to go.
    for (int stopAfter : {0, 1, 5, 9}) {
        SCOPED_TRACE(stopAfter);
        auto transfer = std::make_shared<ExplorerTransfer>();
        if (stopAfter == 0)
            transfer->cancel();
        transfer->onFileDone = [stopAfter](const ExplorerTransfer& t) {
            // The callback gets the transfer as const, hence the cast to cancel it from inside.
            if (t.filesDone() >= stopAfter)
                const_cast<ExplorerTransfer&>(t).cancel();
        };
        // The target proj/big is the finished copy made above. A cancelled replacement has to put
        // it back, which also gives the next round the same starting state.
        EXPECT_TRUE(failureOf<CancelledError>(copyEntry(at("big"), at("proj"), {std::nullopt, true, at("proj/.qv_trash"), root, transfer})));
        EXPECT_EQ(read("proj/big/f3.txt"), QByteArray(103, 'y')) << "the copy it was to replace is back";
        QDirIterator left(at("proj/.qv_trash"), QDir::AllEntries | QDir::NoDotAndDotDot);
        // The replaced folder must have been moved back out of the trash, not copied from it.
        EXPECT_FALSE(left.hasNext());
        EXPECT_EQ(read("big/one.bin").size(), 3 << 20);
    }
    auto single = std::make_shared<ExplorerTransfer>();
    single->cancel();
    // A cancel also holds for a single file, where there is no gap between files to stop in.
    EXPECT_TRUE(failureOf<CancelledError>(copyEntry(at("big/one.bin"), at("proj/lib"), {std::nullopt, false, std::nullopt, root, single})));
    EXPECT_FALSE(exists("proj/lib/one.bin"));
}

#ifdef Q_OS_UNIX
// A FIFO's copy waited for a writer for good, and a device node was read until the disk was full.
TEST_F(ExplorerOpsTest, EveryCopyPathRefusesAFifoByNameAndKeepsADeviceLinkALink)
{
    write("proj/keep.txt", "k");
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);
    write("tree/a.txt", "a");
    // This FIFO sits next to an ordinary file, so the folder copy can begin well and must still
    // leave nothing behind.
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("tree/pipe")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link("/dev/zero", at("zero")));
    write("zeros/a.txt", "a");
    ASSERT_TRUE(QFile::link("/dev/zero", at("zeros/zero")));
    const QString root = at("proj");
    const QString trash = at("proj/.qv_trash");

    // The drop, the import and the paste copy through copyEntry; undo and redo replay steps.
    using Copy = std::function<Task<QString>(QString source, QString target)>;
    // Wraps the step runner so that it looks like copyEntry: it returns the target path and turns
    // reported failures back into an exception. That exception is a plain runtime_error, which is
    // why the loop below checks the message and not a more exact type.
    const Copy redo = [](QString source, QString target) -> Task<QString> {
        const QString to = QDir(target).filePath(QFileInfo(source).fileName());
        QList<UndoStep> steps;
        steps << UndoStep{FsAction::copy, source, to, false, std::nullopt};
        const UndoRunResult r = co_await runUndoSteps(std::move(steps));
        if (!r.failures.isEmpty())
            throw std::runtime_error(r.failures.join(u'\n').toStdString());
        co_return to;
    };
    const std::vector<std::pair<const char*, Copy>> paths{
        {"copy", [&](QString source, QString target) { return copyEntry(source, target, {std::nullopt, false, std::nullopt, root, std::make_shared<ExplorerTransfer>()}); }},
        {"replace", [&](QString source, QString target) { return copyEntry(source, target, {std::nullopt, true, trash, root, nullptr}); }},
        {"redo", redo},
    };
    for (const auto& [what, copy] : paths) {
        SCOPED_TRACE(what);
        // Starts each path with an empty target; the links copied by the one before would
        // otherwise occupy the names.
        QDir(at("proj/dst")).removeRecursively();
        QDir().mkpath(at("proj/dst"));
        for (const char* fifo : {"pipe", "tree"}) {
            SCOPED_TRACE(fifo);
            const auto failure = failureOf<std::runtime_error>(copy(at(fifo), at("proj/dst")));
            ASSERT_TRUE(failure);
            EXPECT_TRUE(QString::fromUtf8(failure->what()).contains("so it is not copied")) << failure->what();
            EXPECT_FALSE(QFileInfo(at(QStringLiteral("proj/dst/") + fifo)).exists()) << "no half copy";
        }
        for (const char* link : {"zero", "zeros"}) {
            SCOPED_TRACE(link);
            const QString to = runTask(copy(at(link), at("proj/dst")));
            // "zero" is the link itself, "zeros" a folder holding it, so the copied link is looked
            // for one level deeper in the second case.
            const QString copied = QString::fromLatin1(link) == "zero" ? to : QDir(to).filePath("zero");
            EXPECT_EQ(QFileInfo(copied).symLinkTarget(), "/dev/zero");
        }
    }
    // Called directly, copyEntry keeps the exact exception type and kind, from which the shown
    // text is worded.
    const auto special = failureOf<NotAFileOrFolderException>(copyEntry(at("pipe"), at("proj")));
    ASSERT_TRUE(special);
    EXPECT_EQ(special->kind(), NotAFileOrFolderException::Kind::fifo);
    EXPECT_EQ(explorerFailureText(std::make_exception_ptr(*special)), "pipe is a named pipe, not a file or folder, so it is not copied");

    // A move renames without reading, and the undo record of a copy into a folder holding a
    // FIFO is taken without opening it.
    EXPECT_EQ(runTask(moveEntry(at("pipe"), at("proj"))), at("proj/pipe"));
    // The pipe moved above now lies in "proj", so the fingerprint taken for this record covers a
    // folder that holds a FIFO.
    const ExplorerUndo record = ExplorerOps::copy(at("tree"), at("proj"), trash);
    EXPECT_EQ(record.undoSteps.size(), 1);
}
#endif

TEST_F(ExplorerOpsTest, UndoAndRedoReplayOperations)
{
    ExplorerUndoManager manager;
    int notified = 0;
    QObject::connect(&manager, &NotifierBase::changed, [&] { ++notified; });
    // Undo on an empty history gives no failures and sends no notification.
    EXPECT_TRUE(runTask(manager.undo()).isEmpty());
    EXPECT_EQ(notified, 0);

    // Delete into the trash, which already holds that name.
    write("notes.txt", "mine");
    write(".qv_trash/notes.txt", "older");
    const QString trashed = runTask(moveToTrash(at("notes.txt"), dir.path()));
    // The trash already has a "notes.txt", so the newcomer gets the next copy name and the older
    // one stays.
    EXPECT_EQ(trashed, at(".qv_trash/notes copy.txt"));
    // A delete into the trash is recorded as a move, so undoing it simply moves the entry back
    // from the name it got there.
    manager.push(ExplorerOps::move(at("notes.txt"), trashed));
    // Rename, create and copy.
    write("a.txt", "a");
    runTask(moveEntry(at("a.txt"), dir.path(), {"b.txt"}));
    manager.push(ExplorerOps::rename(at("a.txt"), at("b.txt")));
    QDir().mkpath(at("made"));
    // The folder is recorded while empty. The copy put into it next is undone first, so the folder
    // matches its fingerprint again when its own turn comes.
    manager.push(ExplorerOps::create(at("made"), true));
    runTask(copyEntry(at("b.txt"), at("made")));
    manager.push(ExplorerOps::copy(at("b.txt"), at("made/b.txt")));
    EXPECT_EQ(manager.undoStack().size(), 4);

    struct Step {
        bool redo;
        QStringList present;
        QStringList absent;
    };
    // Four undos walk back from the newest record to the oldest, then four redos walk forward
    // again. The older "notes.txt" in the trash must outlast the undo of the delete.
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
    // The last redo ran completely, so the steps reported are the record's full list.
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
    // The record's digest was taken while the copy held "s"; the new contents make it differ, so
    // the undo refuses.
    write("dst/src.txt", "edited after the copy");
    QFile f(at("dst/src.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
    f.close();
    const QStringList failures = runTask(manager.undo());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].startsWith("src.txt: ")) << failures[0].toStdString();
    EXPECT_EQ(read("dst/src.txt"), "edited after the copy");
    // Still to undo, and undone once the edited copy is out of the way.
    EXPECT_FALSE(manager.canRedo());
    // A refused record goes back on the undo stack and does not reach the redo stack.
    ASSERT_TRUE(manager.canUndo());
    // With nothing left at the copy's path the delete step has no work and counts as done, so the
    // record now moves to redo.
    ASSERT_TRUE(QFile::rename(at("dst/src.txt"), at("edited.txt")));
    EXPECT_TRUE(runTask(manager.undo()).isEmpty());
    EXPECT_TRUE(manager.canRedo());
    EXPECT_EQ(read("edited.txt"), "edited after the copy");

    // A copy removed by hand undoes silently; a redo into a taken place fails and keeps it.
    write("one.txt");
    runTask(copyEntry(at("one.txt"), at("dst"), {"two.txt"}));
    manager.push(ExplorerOps::copy(at("one.txt"), at("dst/two.txt")));
    QFile::remove(at("dst/two.txt"));
    EXPECT_TRUE(runTask(manager.undo()).isEmpty());
    write("dst/two.txt", "someone else's");
    const QStringList redo = runTask(manager.redo());
    ASSERT_EQ(redo.size(), 1);
    // The failure is named after the step's source, one.txt, though it is the target that is
    // taken.
    EXPECT_EQ(redo[0], "one.txt: Destination already exists: " + at("dst/two.txt"));
    EXPECT_EQ(read("dst/two.txt"), "someone else's");
}

TEST_F(ExplorerOpsTest, UndoOfACopyOrCreateRefusesWhatArrivedSinceAndTrashesTheRest)
{
    // Lies long before the copies are made, so a check of modification times alone would see
    // nothing new.
    const QDateTime longAgo = QDateTime::fromSecsSinceEpoch(1'000'000'000, Qt::UTC);
    // What another program does inside a copied folder after the copy; none may be removed.
    struct Case {
        QString name;
        std::function<void(const QString& copy)> outside;
    };
    // The first four cases alter the copied tree in ways a look at times would miss; the rewrite
    // even keeps the size, "x" becoming "y", so just the content digest shows it. The last changes
    // nothing and is the control case that must be undone.
    const QList<Case> cases{
        {"a file moved in with an old time", [&](const QString& copy) {
             QFile f(copy + "/old.txt");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("kept");
             f.setFileTime(longAgo, QFileDevice::FileModificationTime);
         }},
        {"an empty folder", [&](const QString& copy) { ASSERT_TRUE(QDir().mkpath(copy + "/made-later")); }},
        {"a link", [&](const QString& copy) { ASSERT_TRUE(QFile::link("/etc/hostname", copy + "/link")); }},
        {"a rewrite with the old time", [&](const QString& copy) {
             QFile f(copy + "/f.txt");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write("y");
             f.setFileTime(longAgo, QFileDevice::FileModificationTime);
         }},
        {"nothing", [](const QString&) {}},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name.toStdString());
        ExplorerUndoManager manager;
        const QString src = QStringLiteral("src%1").arg(i);
        write(src + "/f.txt", "x");
        const QString copy = runTask(copyEntry(at(src), dir.path(), {src + " copy"}));
        // The record is built before the outside change, so its fingerprint describes the
        // untouched copy. The project folder is passed as the trash root.
        manager.push(ExplorerOps::copy(at(src), copy, dir.path()));
        c.outside(copy);
        const QStringList failures = runTask(manager.undo());
        if (c.name == "nothing") {
            EXPECT_TRUE(failures.isEmpty());
            EXPECT_FALSE(QFileInfo::exists(copy));
            // Not removed: in the project's trash.
            EXPECT_EQ(read(".qv_trash/" + src + " copy/f.txt"), "x");
        } else {
            // The step is refused as a whole: the copy keeps its original file as well as what
            // arrived.
            ASSERT_EQ(failures.size(), 1);
            EXPECT_TRUE(failures[0].endsWith("Changed since, so it was kept")) << failures[0].toStdString();
            EXPECT_TRUE(QFileInfo::exists(copy + "/f.txt"));
        }
    }

    // A created folder that got an empty folder inside, and a created file that got bytes.
    ExplorerUndoManager manager;
    QDir().mkpath(at("new-folder"));
    manager.push(ExplorerOps::create(at("new-folder"), true, dir.path()));
    // An empty folder has no file whose time could be compared; the fingerprint covers it because
    // it lists folders too.
    QDir().mkpath(at("new-folder/inner"));
    EXPECT_EQ(runTask(manager.undo()).size(), 1);
    EXPECT_TRUE(exists("new-folder/inner"));
    write("new.txt", "");
    // Pushed on top of the refused folder record, which is still on the undo stack, so the next
    // undo runs this one.
    manager.push(ExplorerOps::create(at("new.txt"), false, dir.path()));
    write("new.txt", "typed");
    QFile f(at("new.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Sets the time back after the typing, leaving the contents as the evidence of a change.
    f.setFileTime(longAgo, QFileDevice::FileModificationTime);
    EXPECT_EQ(runTask(manager.undo()).size(), 1);
    EXPECT_EQ(read("new.txt"), "typed");
}

TEST_F(ExplorerOpsTest, TheFirstFailedStepStopsTheRestAndOnlyWhatRanIsReported)
{
    ExplorerUndoManager manager;
    write("one.txt", "1");
    write("two.txt", "2");
    runTask(moveEntry(at("one.txt"), dir.path(), {"uno.txt"}));
    runTask(moveEntry(at("two.txt"), dir.path(), {"dos.txt"}));
    ExplorerUndo record;
    // Joins two renames into one record. The undo list borrows the redo steps of the reversed
    // renames, so it runs uno to one first and dos to two second.
    record.redoSteps = ExplorerOps::rename(at("one.txt"), at("uno.txt")).redoSteps + ExplorerOps::rename(at("two.txt"), at("dos.txt")).redoSteps;
    record.undoSteps = ExplorerOps::rename(at("uno.txt"), at("one.txt")).redoSteps + ExplorerOps::rename(at("dos.txt"), at("two.txt")).redoSteps;
    manager.push(record);
    // Takes the place the first undo step needs, so that step fails and no step is done.
    write("one.txt", "someone else's");
    const QStringList failures = runTask(manager.undo());
    ASSERT_EQ(failures.size(), 1);
    // The run counts 0 finished steps, so the list is cut to nothing although the record has two.
    EXPECT_TRUE(manager.lastRunSteps().isEmpty());
    EXPECT_TRUE(exists("dos.txt")); // the second step did not run
    EXPECT_EQ(read("one.txt"), "someone else's");
    EXPECT_EQ(read("uno.txt"), "1");
}

// Random explorer operations and undos, interleaved with what other programs do; every byte
// anybody wrote must still be somewhere in the project (the trash counts), after every step.
TEST_F(ExplorerOpsTest, RandomOperationsUndosAndOutsideChangesLoseNobodysBytes)
{
    const QDateTime longAgo = QDateTime::fromSecsSinceEpoch(1'000'000'000, Qt::UTC);
    // Fixed seeds repeat the same choices, so a failing round can be run again.
    for (quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        QTemporaryDir project;
        const QString root = project.path();
        QRandomGenerator rng(seed);
        ExplorerUndoManager manager;
        QStringList tokens; // every text written, by the user or another program
        int counter = 0;
        // Lists the root first, then what lies below it, leaving out the trash and links.
        // Operations are thus aimed at ordinary entries, and the result has at least one element
        // for pick().
        auto entries = [&](bool foldersOnly) {
            QStringList out{root};
            QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString p = it.next();
                if (p.contains("/.qv_trash") || it.fileInfo().isSymLink() || (foldersOnly && !it.fileInfo().isDir()))
                    continue;
                out << p;
            }
            return out;
        };
        auto pick = [&](const QStringList& l) { return l[int(rng.bounded(quint32(l.size())))]; };
        // The text is unique by seed and counter, and is noted just when the file could be opened.
        // Its callers pass fresh paths, so a write does not replace an earlier token.
        auto writeToken = [&](const QString& path, bool oldTime) {
            const QString token = QStringLiteral("token-%1-%2").arg(seed).arg(++counter);
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return;
            f.write(token.toUtf8());
            if (oldTime)
                f.setFileTime(longAgo, QFileDevice::FileModificationTime);
            tokens << token;
        };
        for (int step = 0; step < 60; ++step) {
            // Two of the nine values undo and one redoes, so histories shrink about as well as
            // grow and redo lists are met too.
            const quint32 op = rng.bounded(9u);
            const QString folder = pick(entries(true));
            // Drops the root, which must not itself be copied, moved or trashed. While the project
            // is empty, choices 2 to 4 fall through to the last branch and act as another program.
            const QStringList all = entries(false).mid(1);
            try {
                if (op == 0) { // the user creates a file and types into it
                    const QString path = QDir(folder).filePath(QStringLiteral("new%1.txt").arg(++counter));
                    QFile made(path);
                    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
                    made.close();
                    // Recorded while the file is empty and typed into afterwards: a later undo of
                    // this create finds other contents and has to keep the file.
                    manager.push(ExplorerOps::create(path, false, root));
                    writeToken(path, false);
                } else if (op == 1) { // the user creates a folder
                    const QString path = QDir(folder).filePath(QStringLiteral("dir%1").arg(++counter));
                    QDir().mkpath(path);
                    manager.push(ExplorerOps::create(path, true, root));
                } else if (op == 2 && !all.isEmpty()) { // copy
                    const QString from = pick(all);
                    // Avoids putting an entry into itself. The prefix test also passes over a
                    // "dir12" when the source is "dir1"; that merely skips a step in which nothing
                    // has changed.
                    if (folder.startsWith(from))
                        continue;
                    const QString to = copyEntrySync(from, folder, {QStringLiteral("copy%1").arg(++counter), false, std::nullopt});
                    manager.push(ExplorerOps::copy(from, to, root));
                } else if (op == 3 && !all.isEmpty()) { // move or rename
                    const QString from = pick(all);
                    if (folder.startsWith(from))
                        continue;
                    const QString to = moveEntrySync(from, folder, {QStringLiteral("moved%1").arg(++counter), false, std::nullopt});
                    manager.push(ExplorerOps::move(from, to));
                } else if (op == 4 && !all.isEmpty()) { // delete into the trash
                    const QString from = pick(all);
                    // The inner call moves the entry first and returns the name it got in the
                    // trash, which the record needs as its target.
                    manager.push(ExplorerOps::move(from, moveToTrashSync(from, root)));
                } else if (op == 5 || op == 6) {
                    // The failures are ignored on purpose: a refusal is a valid outcome here, and
                    // the search below judges the result.
                    runTask(manager.undo());
                } else if (op == 7) {
                    runTask(manager.redo());
                } else { // another program: a file with an old time, an empty folder, or a link
                    // The link points at the project root, so a walk or copy that followed it
                    // would go round in circles.
                    const quint32 kind = rng.bounded(3u);
                    const QString path = QDir(folder).filePath(QStringLiteral("outside%1").arg(++counter));
                    if (kind == 0)
                        writeToken(path + ".txt", true);
                    else if (kind == 1)
                        QDir().mkpath(path);
                    else
                        QFile::link(root, path);
                }
            } catch (const std::exception&) {
                // A refused operation (a taken name) changes nothing.
            }
            QStringList found;
            // Hidden entries are included so that the trash is searched too; links are left out,
            // so a token counts only where its bytes really are.
            QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                if (f.open(QIODevice::ReadOnly))
                    found << QString::fromUtf8(f.readAll());
            }
            // Compares whole contents, so a token that was cut short or mixed with other text
            // counts as gone.
            for (const QString& token : tokens)
                ASSERT_TRUE(found.contains(token)) << "step " << step << ": " << token.toStdString() << " is gone";
        }
    }
}

} // namespace
} // namespace tallisk
