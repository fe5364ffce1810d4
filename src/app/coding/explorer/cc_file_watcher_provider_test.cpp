/*
 * Drives the watcher service from two ends: raw events on made-up paths, which need no disk, and
 * real writes under temporary directories. Both come back after the debounce as batches on the
 * changes signal, which the tests collect while waitUntil lets the event loop run. Apart from the
 * path rules, the tests share the one process-wide service, so what a test leaves watched or
 * pending is still there for the next. Those that work on a real root wait for isSettingUp to turn
 * false before they act, except the large-tree test, which makes its changes during the walk.
 */
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "tests/support/async_test.h"
#include "tests/support/event_loop_checker.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

namespace tallisk {
namespace {

using test::waitUntil;

// A temporary's events are heard as the file it stands for, and every path as itself: a file
// whose own name holds ".tmp." is not mistaken for another.
TEST(FileWatcherTest, RecordPathsNameTemporariesTargetsAndDropUnwatchedFolders)
{
    struct Case {
        QString raw;
        PathStyle style;
        QStringList recorded;
    };
    // The second recorded path is the name cut before ".tmp.", so a.txt.tmp.4711 also gives a.txt.
    // The rows fix its limits: the match is case-sensitive (a.TMP.1 stays alone) and looks at the
    // last component, not at a folder such as a.tmp.x. A left-out folder drops what lies below it
    // but not its own entry: /p/build is recorded, /p/build/out.o is not.
    const QList<Case> cases{
        {"/p/src/a.txt.tmp.4711", PathStyle::posix, {"/p/src/a.txt.tmp.4711", "/p/src/a.txt"}},
        {"/p/data.tmp.csv", PathStyle::posix, {"/p/data.tmp.csv", "/p/data"}},
        {"/p/.tmp.x", PathStyle::posix, {"/p/.tmp.x"}}, // never the folder itself
        {"/p/src/a.txt", PathStyle::posix, {"/p/src/a.txt"}},
        {"/p/.git/index", PathStyle::posix, {}},
        {"/p/.env", PathStyle::posix, {"/p/.env"}}, // an open dotfile is heard
        {"/p/src/.gitignore", PathStyle::posix, {"/p/src/.gitignore"}},
        {"/p/.dart_tool/x", PathStyle::posix, {}},
        {"C:\\p\\.env", PathStyle::windows, {"C:\\p\\.env"}},
        {"/p/node_modules/x/y.js", PathStyle::posix, {}},
        {"/p/build/out.o", PathStyle::posix, {}},
        {"/p/build", PathStyle::posix, {"/p/build"}},
        {"/p/a.TMP.1", PathStyle::posix, {"/p/a.TMP.1"}},
        {"/p/a.tmp.x/b.txt", PathStyle::posix, {"/p/a.tmp.x/b.txt"}},
        {"C:\\p\\.git\\index", PathStyle::windows, {}},
        {"C:\\p\\node_modules\\x.js", PathStyle::windows, {}},
        {"C:\\p\\src\\a.txt.tmp.12", PathStyle::windows, {"C:\\p\\src\\a.txt.tmp.12", "C:\\p\\src\\a.txt"}},
        {"C:\\p\\src\\a.txt", PathStyle::windows, {"C:\\p\\src\\a.txt"}},
        {"/p/odd\\.name", PathStyle::posix, {"/p/odd\\.name"}}, // a backslash is a name character here
    };
    // The raw path is streamed into the message because a failed EXPECT goes on to the next row
    // and would not say which one it was.
    for (const Case& c : cases)
        EXPECT_EQ(fileWatcherRecordPaths(c.raw, c.style), c.recorded) << c.raw.toStdString();
    // Only what lies below the watched folder is judged: a project inside a dot or build folder.
    EXPECT_EQ(fileWatcherRecordPaths("/home/u/.config/build/p/src/a.txt", PathStyle::posix, "/home/u/.config/build/p"),
              QStringList{"/home/u/.config/build/p/src/a.txt"});
    // With this base the judged part is .git/HEAD, so .git still drops it; the .config above the
    // base has no say.
    EXPECT_EQ(fileWatcherRecordPaths("/home/u/.config/p/.git/HEAD", PathStyle::posix, "/home/u/.config/p"), QStringList());
    EXPECT_EQ(fileChangeTypeText(FileChangeType::deleted), "FileChangeType.deleted");
}

// Six raw events on four paths leave two records: a.txt is created then modified, b.txt modified
// then deleted, while the "other" event on c.txt and the path below .git leave nothing pending.
TEST(FileWatcherTest, BurstsOnOnePathBecomeOneRecordOfTheLastKindAndANewFileStaysNew)
{
    FileWatcherService& w = FileWatcherService::instance();
    QList<FileChange> seen;
    // The service outlives the test, so the connection is tied to ctx, whose destruction cuts it.
    // Declared after seen, ctx is destroyed first, so the lambda cannot write to a list that is
    // gone.
    QObject ctx;
    QObject::connect(&w, &FileWatcherService::changes, &ctx, [&](const QList<FileChange>& b) { seen += b; });
    w.handleRawEvent("/x/a.txt", RawFileEvent::created);
    w.handleRawEvent("/x/a.txt", RawFileEvent::modified);
    w.handleRawEvent("/x/b.txt", RawFileEvent::modified);
    w.handleRawEvent("/x/b.txt", RawFileEvent::deleted);
    w.handleRawEvent("/x/c.txt", RawFileEvent::other);
    w.handleRawEvent("/x/.git/HEAD", RawFileEvent::modified);
    // Counts paths, not events. It is read before the loop turns again, so no quiet time can have
    // ended yet.
    EXPECT_EQ(w.pendingCount(), 2);
    // The indexes below rely on order: the last event of a.txt came before the last one of b.txt,
    // so its quiet time ends first.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].path, "/x/a.txt");
    EXPECT_EQ(seen[0].type, FileChangeType::added); // made and then written: still new
    EXPECT_EQ(seen[1].type, FileChangeType::deleted);
    EXPECT_EQ(w.pendingCount(), 0);
}

TEST(FileWatcherTest, RealChangesUnderTheRootArriveIncludingRenamesAndNewFolders)
{
    QTemporaryDir dir;
    FileWatcherService& w = FileWatcherService::instance();
    QList<FileChange> seen;
    QObject ctx;
    QObject::connect(&w, &FileWatcherService::changes, &ctx, [&](const QList<FileChange>& b) { seen += b; });
    // The nested folder and old.txt exist before the watch starts, so the renames further down
    // happen in a folder the initial walk had to find.
    QDir(dir.path()).mkpath("src/deep");
    QFile(dir.filePath("src/deep/old.txt")).open(QIODevice::WriteOnly);
    w.startWatching(dir.path());
    ASSERT_TRUE(w.isRootWatchActive());
    // What was made in the moment before may be reported too.
    ASSERT_TRUE(waitUntil([&] { return !w.isSettingUp() && w.pendingCount() == 0; }));
    // Drops whatever the walk reported, so that the checks below can be met just by changes made
    // from here on.
    seen.clear();
    w.handleRawEvent(dir.filePath("pending.txt"), RawFileEvent::modified);
    w.startWatching(dir.path()); // the same root keeps the pending timers
    EXPECT_EQ(w.pendingCount(), 1);

    // Made now but filled only after the wait below, so the loop turns in between and the new
    // folder can be noticed first.
    QDir(dir.path()).mkpath("fresh");
    {
        // The inner block closes the file, and so flushes its byte, before the rename.
        QFile f(dir.filePath("src/deep/a.txt.tmp.99"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // An atomic write as editors do it. The temporary's own events are recorded under a.txt too,
    // and the half of the rename that names a.txt leaves it as added.
    ASSERT_TRUE(QFile::rename(dir.filePath("src/deep/a.txt.tmp.99"), dir.filePath("src/deep/a.txt")));
    ASSERT_TRUE(QFile::rename(dir.filePath("src/deep/old.txt"), dir.filePath("src/deep/new.txt")));
    QDir(dir.path()).mkpath(".git");
    QFile(dir.filePath(".git/HEAD")).open(QIODevice::WriteOnly);
    // seen is the batches joined end to end, not a folded map; findFileChange takes it because
    // FileChangeMap is the same list type.
    const auto has = [&](const QString& rel, FileChangeType t) {
        const FileChange* c = findFileChange(seen, dir.filePath(rel));
        return c && c->type == t;
    };
    ASSERT_TRUE(waitUntil([&] {
        return has("src/deep/a.txt", FileChangeType::added) && has("src/deep/old.txt", FileChangeType::deleted)
            && has("src/deep/new.txt", FileChangeType::added) && has("pending.txt", FileChangeType::modified);
    }));
    // A folder made after the watch started is watched too.
    {
        QFile f(dir.filePath("fresh/n.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(waitUntil([&] { return findFileChange(seen, dir.filePath("fresh/n.txt")) != nullptr; }));
    // Absence is tested after fresh/n.txt has arrived: HEAD was written earlier, so a report of it
    // would have come by now.
    EXPECT_EQ(findFileChange(seen, dir.filePath(".git/HEAD")), nullptr);

    w.handleRawEvent(dir.filePath("late.txt"), RawFileEvent::modified);
    QTemporaryDir other;
    w.startWatching(other.path()); // another root cancels them
    EXPECT_EQ(w.pendingCount(), 0);
    w.stopWatching();
    EXPECT_FALSE(w.watchedRoot());
}

// The set-up walks a large tree on a worker while the loop turns; what changes meanwhile, in a
// folder the walk has watched or one it has not reached yet, is reported all the same.
TEST(FileWatcherTest, ChangesMadeWhileALargeTreeIsBeingWatchedAreAllReported)
{
    QTemporaryDir dir;
    const auto in = [&](const QString& rel) { return dir.filePath(rel); };
    // Numbers are padded with zeros: folder(5, 3) is "t05/s03" and file(5, 3, 0) is
    // "t05/s03/f000.txt".
    const auto folder = [](int top, int sub) -> QString { return QStringLiteral("t%1/s%2").arg(top, 2, 10, QLatin1Char('0')).arg(sub, 2, 10, QLatin1Char('0')); };
    const auto file = [&](int top, int sub, int i) -> QString { return folder(top, sub) + QStringLiteral("/f%1.txt").arg(i, 3, 10, QLatin1Char('0')); };
    // Append mode creates a missing file and keeps the content of an existing one. A failed ASSERT
    // in here leaves the lambda, not the test.
    const auto write = [&](const QString& rel, const QByteArray& bytes = {}) {
        QFile f(in(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append)) << rel.toStdString();
        f.write(bytes);
    };
    // 20 × 10 folders of 200 files make 40,000 files, enough for the walk to be still under way
    // while the changes below are made.
    constexpr int kTops = 20, kSubs = 10, kFiles = 200;
    for (int t = 0; t < kTops; ++t)
        for (int s = 0; s < kSubs; ++s) {
            ASSERT_TRUE(QDir().mkpath(in(folder(t, s))));
            for (int i = 0; i < kFiles; ++i)
                write(file(t, s, i));
        }
    const QString deep = folder(0, 0) + QStringLiteral("/d1/d2/d3/d4/d5/d6/d7/d8");
    ASSERT_TRUE(QDir().mkpath(in(deep)));

    FileWatcherService& w = FileWatcherService::instance();
    // A later change of a path overwrites the earlier one, so this holds the final type told for
    // it.
    QHash<QString, FileChangeType> latest;
    int rescans = 0;
    QObject ctx;
    QObject::connect(&w, &FileWatcherService::changes, &ctx, [&](const QList<FileChange>& b) {
        for (const FileChange& c : b)
            latest.insert(c.path, c.type);
    });
    QObject::connect(&w, &FileWatcherService::rescanNeeded, &ctx, [&] { ++rescans; });

    // Started before the watch and read at the end, so that it spans the call to startWatching as
    // well as the walk.
    test::EventLoopChecker checker;
    w.startWatching(dir.path());
    // All made before the loop turns again, so before the walk reports itself done.
    const QList<std::pair<QString, FileChangeType>> told{
        {"made.txt", FileChangeType::added},
        {folder(0, 0) + "/made.txt", FileChangeType::added},
        {folder(10, 5) + "/made.txt", FileChangeType::added},
        {folder(19, 9) + "/made.txt", FileChangeType::added},
        {deep + "/made.txt", FileChangeType::added},
        {file(5, 3, 0), FileChangeType::modified},
        {file(18, 9, 199), FileChangeType::modified},
        {folder(3, 1) + "/renamed.txt", FileChangeType::added},
        {folder(15, 8) + "/moved-in.txt", FileChangeType::added},
        {folder(9, 4) + "/fresh", FileChangeType::added},
        {folder(9, 4) + "/fresh/inner.txt", FileChangeType::added},
        {"t16/s06-renamed", FileChangeType::added},
    };
    // Gone: named when the walk had watched the folder, else the system is said to have lost
    // what it cannot name.
    const QStringList gone{file(7, 7, 50), file(12, 0, 60), file(3, 1, 10), file(4, 2, 11), folder(16, 6)};
    write("made.txt");
    write(folder(0, 0) + "/made.txt");
    write(folder(10, 5) + "/made.txt");
    write(folder(19, 9) + "/made.txt");
    write(deep + "/made.txt");
    write(file(5, 3, 0), "changed");
    write(file(18, 9, 199), "changed");
    // A rename counts twice: the new name is expected among the told paths, the old one among the
    // gone.
    ASSERT_TRUE(QFile::rename(in(file(3, 1, 10)), in(folder(3, 1) + "/renamed.txt")));
    // Moves between two folders which the walk may reach at different times, so the two halves
    // need not both be seen as events.
    ASSERT_TRUE(QFile::rename(in(file(4, 2, 11)), in(folder(15, 8) + "/moved-in.txt")));
    ASSERT_TRUE(QFile::remove(in(file(7, 7, 50))));
    ASSERT_TRUE(QFile::remove(in(file(12, 0, 60))));
    ASSERT_TRUE(QDir().mkpath(in(folder(9, 4) + "/fresh")));
    write(folder(9, 4) + "/fresh/inner.txt");
    // Renames a folder with its 200 files. The folder's new name is expected as added and its old
    // one as gone; the files in it are not checked one by one.
    ASSERT_TRUE(QDir().rename(in(folder(16, 6)), in("t16/s06-renamed")));
    // A precondition of the test: had the walk already finished, the changes above would prove
    // nothing about those made during it.
    ASSERT_TRUE(w.isSettingUp());

    ASSERT_TRUE(waitUntil([&] { return !w.isSettingUp(); }, 30000));
    const auto allTold = [&] {
        // The default is a value no enumerator has. Without it a path that was not reported would
        // read as modified, the zero value, and pass for the two files expected to be modified.
        for (const auto& [rel, type] : told)
            if (latest.value(in(rel), FileChangeType(-1)) != type)
                return false;
        return true;
    };
    // Waiting for nothing pending as well keeps a type from changing after it was checked. The
    // lambda after the stream is called on the spot and lists the paths still missing or of the
    // wrong type.
    ASSERT_TRUE(waitUntil([&] { return allTold() && w.pendingCount() == 0; }, 10000)) << [&] {
        std::string missing;
        for (const auto& [rel, type] : told)
            if (latest.value(in(rel), FileChangeType(-1)) != type)
                missing += rel.toStdString() + " ";
        return missing;
    }();
    // Here the default is added, so an unreported path does not pass as deleted. rescanNeeded
    // names no path, so a single one satisfies the check for the whole list.
    for (const QString& rel : gone)
        EXPECT_TRUE(latest.value(in(rel), FileChangeType::added) == FileChangeType::deleted || rescans > 0) << rel.toStdString();

    // Every folder is watched now, the new and the renamed ones too, and the old name is not.
    const QStringList after{deep + "/after.txt", folder(19, 9) + "/after.txt", folder(9, 4) + "/fresh/after.txt", "t16/s06-renamed/after.txt"};
    for (const QString& rel : after)
        write(rel);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(after.begin(), after.end(), [&](const QString& rel) { return latest.value(in(rel), FileChangeType::deleted) == FileChangeType::added; });
    }));
    // The file was written into the renamed folder; a watch still tied to the old name would have
    // reported it as t16/s06/after.txt.
    EXPECT_FALSE(latest.contains(in(folder(16, 6) + "/after.txt")));
    checker.verify("setting up the watch of a large tree");
    w.stopWatching();
}

// Every open file is heard: those the root's watch hears through it, the rest (outside the
// project, in folders it leaves out, however many) through their folders' own watches, which
// go once no open file needs them.
TEST(FileWatcherTest, EveryOpenFileIsHeardWhereverItIs)
{
    FileWatcherService& w = FileWatcherService::instance();
    QTemporaryDir root;
    std::vector<std::unique_ptr<QTemporaryDir>> outside;
    QStringList open;
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a lambda that
    // returns the path.
    const auto file = [](const QString& folder, const QString& name) {
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString p = QDir(folder).filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return p;
    };
    // One temporary directory per file, so that the 20 files share no folder and one watch cannot
    // serve two of them.
    for (int i = 0; i < 20; ++i) {
        outside.push_back(std::make_unique<QTemporaryDir>());
        open << file(outside.back()->path(), QStringLiteral("f%1.txt").arg(i));
    }
    // One file below each kind of folder the root leaves out: a dot folder, build output and a
    // package folder.
    const QStringList leftOut{file(root.filePath(".github/workflows"), "ci.yml"), file(root.filePath("web/build"), "index.html"),
                              file(root.filePath("node_modules/x"), "patch.js")};
    // data.tmp.csv looks like a temporary of "data", yet as an open file it must be reported under
    // its own name.
    const QStringList inside{file(root.filePath("src"), "main.cpp"), file(root.path(), "data.tmp.csv")};
    open << leftOut << inside;
    w.startWatching(root.path());
    ASSERT_TRUE(waitUntil([&] { return !w.isSettingUp(); }));
    w.watchOpenFiles(open);
    for (const QString& p : open)
        EXPECT_TRUE(w.hears(p)) << p.toStdString();
    // The root hears its own: no folder of its is watched twice.
    for (const QString& p : inside)
        EXPECT_FALSE(w.extraFolders().contains(QFileInfo(p).absolutePath())) << p.toStdString();

    QHash<QString, FileChangeType> latest;
    QObject ctx;
    QObject::connect(&w, &FileWatcherService::changes, &ctx, [&](const QList<FileChange>& b) {
        for (const FileChange& c : b)
            latest.insert(c.path, c.type);
    });
    for (const QString& p : open) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    }
    ASSERT_TRUE(waitUntil([&] { return std::all_of(open.begin(), open.end(), [&](const QString& p) { return latest.contains(p); }); }))
        << [&] {
               std::string missing;
               for (const QString& p : open)
                   if (!latest.contains(p))
                       missing += p.toStdString() + " ";
               return missing;
           }();

    // Closed, its folder's watch goes; with no root, the project's files need their own.
    w.watchOpenFiles(inside);
    // watchOpenFiles replaces the whole list, so the 23 files not passed again (20 outside, 3 left
    // out) no longer hold their folders.
    EXPECT_EQ(w.extraFolders(), QStringList());
    // watchOpenFiles is not called again before the checks below: when the root's watch goes, the
    // service must turn to the folders of the files still open by itself.
    w.stopWatching();
    for (const QString& p : inside)
        EXPECT_TRUE(w.hears(p)) << p.toStdString();
    w.watchOpenFiles({});
    EXPECT_EQ(w.extraFolders(), QStringList());
}

// An open file that is another name for a file elsewhere hears a change made through that
// other name, reported under the name the tab opened.
TEST(FileWatcherTest, AnOpenFileReachedThroughALinkHearsItsTarget)
{
    QTemporaryDir project, elsewhere;
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        f.write(bytes);
    };
    const QString out = elsewhere.path();
    ASSERT_TRUE(QDir().mkpath(out + "/dotfiles") && QDir().mkpath(out + "/conf") && QDir().mkpath(out + "/other"));
    write(out + "/dotfiles/bashrc", "a\n");
    write(out + "/conf/app.ini", "a\n");
    write(out + "/other/shared.txt", "a\n");
    ASSERT_TRUE(QFile::link(out + "/dotfiles/bashrc", project.filePath(".bashrc")));
    ASSERT_TRUE(QFile::link(out + "/conf", project.filePath("conf")));
    // QFile::link makes a symbolic link, so the hard link needs the system call, which takes paths
    // in the file system's encoding and returns 0 on success.
    ASSERT_EQ(::link(QFile::encodeName(out + "/other/shared.txt").constData(), QFile::encodeName(project.filePath("shared.txt")).constData()), 0);
    struct Case {
        const char* name;
        QString open;    // the tab's path
        QString through; // the name another program writes by
        bool replace;    // written as a temporary renamed over it
    };
    // The hard link is appended to and not replaced: a rename over shared.txt would put a new file
    // under that name and leave the project's name on the old one.
    const Case cases[] = {
        {"a link to a file", project.filePath(".bashrc"), out + "/dotfiles/bashrc", false},
        {"a link to a file, replaced at its target", project.filePath(".bashrc"), out + "/dotfiles/bashrc", true},
        {"a file in a linked folder", project.filePath("conf/app.ini"), out + "/conf/app.ini", false},
        {"a hard link", project.filePath("shared.txt"), out + "/other/shared.txt", false},
    };
    FileWatcherService& w = FileWatcherService::instance();
    w.startWatching(project.path());
    ASSERT_TRUE(waitUntil([&] { return !w.isSettingUp(); }));
    QList<FileChange> seen;
    QObject ctx;
    QObject::connect(&w, &FileWatcherService::changes, &ctx, [&](const QList<FileChange>& b) { seen += b; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list holds one file per round, so the file opened in the round before is dropped
        // here.
        w.watchOpenFiles({c.open});
        EXPECT_TRUE(w.hears(c.open));
        // The first two cases open the same path; an entry left over from one would let the other
        // pass unheard.
        seen.clear();
        if (c.replace) {
            // The suffix is .new rather than .tmp., so this file's events do not stand for the
            // target; the rename has to be heard.
            write(c.through + ".new", "b\n");
            // The system call replaces an existing target, which QFile::rename refuses to do.
            ASSERT_EQ(::rename(QFile::encodeName(c.through + ".new").constData(), QFile::encodeName(c.through).constData()), 0);
        } else {
            QFile f(c.through);
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("b\n");
        }
        // Looks for the tab's path, not the one written through. EXPECT lets the remaining cases
        // run after a failure.
        EXPECT_TRUE(waitUntil([&] { return findFileChange(seen, c.open) != nullptr; }, 5000));
    }
    w.watchOpenFiles({});
    w.stopWatching();
}

// Folding 121 paths, /p/0 to /p/120, pushes out the oldest and leaves /p/1 in front. That puts
// /p/5 at index 4, and a new change of it must alter the type there without moving it to the end.
TEST(FileWatcherTest, TheChangeMapKeepsTheLatest120InOrder)
{
    FileChangeMap map;
    for (int i = 0; i < 121; ++i)
        map = foldFileChanges(map, {{QStringLiteral("/p/%1").arg(i), FileChangeType::modified, {}}});
    ASSERT_EQ(map.size(), 120);
    EXPECT_EQ(map.first().path, "/p/1");
    map = foldFileChanges(map, {{"/p/5", FileChangeType::deleted, {}}});
    EXPECT_EQ(map[4].path, "/p/5");
    EXPECT_EQ(map[4].type, FileChangeType::deleted);
    EXPECT_EQ(map.size(), 120);

    FileWatcherChangesNotifier notifier;
    int notified = 0;
    QObject::connect(&notifier, &NotifierBase::changed, [&] { ++notified; });
    FileWatcherService::instance().handleRawEvent("/q/a.txt", RawFileEvent::modified);
    // One raw event makes one batch, and one batch one notification.
    ASSERT_TRUE(waitUntil([&] { return notified == 1; }));
    EXPECT_NE(findFileChange(notifier.value(), "/q/a.txt"), nullptr);
}

// A build writes thousands of files at once: their changes reach the map together, a batch per
// turn of the loop, and none is trimmed away before its observers saw it.
TEST(FileWatcherTest, AFloodOfChangesReachesTheMapInBatchesWithoutBlockingTheLoop)
{
    constexpr int kFiles = 20000;
    FileWatcherService& w = FileWatcherService::instance();
    FileWatcherChangesNotifier notifier;
    QHash<QString, FileChangeType> seen;
    int notified = 0;
    // Reads the whole map, up to 120 entries, at each notification. A batch brings at most 80, so
    // its paths are still there to be gathered.
    QObject::connect(&notifier, &NotifierBase::changed, [&] {
        ++notified;
        for (const FileChange& c : notifier.value())
            seen.insert(c.path, c.type);
    });
    const auto file = [](int i) { return QStringLiteral("/flood/out/f%1.o").arg(i); };
    for (int i = 0; i < kFiles; ++i)
        w.handleRawEvent(file(i), RawFileEvent::created);
    // A second event for every seventh file, sent before the loop turns, restarts its quiet time.
    // Its earlier place in the queue is then out of date and must not yield a second record.
    for (int i = 0; i < kFiles; i += 7)
        w.handleRawEvent(file(i), RawFileEvent::modified);
    ASSERT_TRUE(waitUntil([&] { return w.pendingCount() == 0 && seen.size() == kFiles; }, 30000))
        << seen.size() << " of " << kFiles << " seen";
    // File 7 is among those written again, so it had both a created and a modified event.
    EXPECT_EQ(seen.value(file(7)), FileChangeType::added) << "made and then written: still new";
    // At 80 per batch, 20,000 changes need at least 250 batches; the limit of 2,000 leaves room
    // for partly filled ones but not for a notification per file.
    EXPECT_LT(notified, kFiles / 10) << "changes whose quiet time ended together go out together";
}

TEST(FileWatcherTest, ARootInADotFolderOrBehindALinkIsHeardAndAFolderMovedOutIsNot)
{
    QTemporaryDir dir;
    // Both .cache and build lie above the root, names that would silence the files if the whole
    // path were judged.
    const QString hidden = dir.filePath(".cache/build/project");
    ASSERT_TRUE(QDir().mkpath(hidden + "/src"));
    ASSERT_TRUE(QFile::link(hidden, dir.filePath("linked")));
    FileWatcherService& w = FileWatcherService::instance();
    QList<FileChange> seen;
    QObject ctx;
    QObject::connect(&w, &FileWatcherService::changes, &ctx, [&](const QList<FileChange>& b) { seen += b; });
    // The second root is a link to the first. The change must be reported under the root as it was
    // given, not under the folder the link leads to.
    for (const QString& root : {hidden, dir.filePath("linked")}) {
        SCOPED_TRACE(root.toStdString());
        seen.clear();
        w.startWatching(root);
        ASSERT_TRUE(w.isRootWatchActive());
        ASSERT_TRUE(waitUntil([&] { return !w.isSettingUp(); }));
        const QString file = root + "/src/a.txt";
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("x");
        f.close();
        ASSERT_TRUE(waitUntil([&] { return findFileChange(seen, file) != nullptr; }));
    }
    // Moved out of the project: what happens in it later is not reported under its old name.
    QTemporaryDir away;
    w.startWatching(hidden);
    ASSERT_TRUE(waitUntil([&] { return !w.isSettingUp(); }));
    seen.clear();
    ASSERT_TRUE(QDir().rename(hidden + "/src", away.filePath("src")));
    // Waiting for the folder's own change lets the service learn of the move before anything is
    // written at the new place.
    ASSERT_TRUE(waitUntil([&] { return findFileChange(seen, hidden + "/src") != nullptr; }));
    {
        QFile f(away.filePath("src/later.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Written after later.txt, so its quiet time ends later: once the marker is seen, a report of
    // later.txt would be there too, and its absence means something.
    QFile marker(hidden + "/marker.txt");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    ASSERT_TRUE(waitUntil([&] { return findFileChange(seen, hidden + "/marker.txt") != nullptr; }));
    EXPECT_EQ(findFileChange(seen, hidden + "/src/later.txt"), nullptr);
    w.stopWatching();
}

} // namespace
} // namespace tallisk
