#include "utils/hooks/file_changed_watcher.h"

#include "tests/support/async_test.h"
#include "utils/async/timeout.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::waitUntil;

void append(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(bytes);
}

TEST(FileChangedWatcherTest, FoldersAndFilesReportAddChangeAndUnlink)
{
    QTemporaryDir dir;
    FileChangedWatcher watcher;
    const QString folder = dir.filePath(QStringLiteral("watched"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/deep")));
    const QString file = dir.filePath(QStringLiteral("single.txt"));
    append(file, "");

    watcher.registerPaths({folder}); // before the watcher is initialised: nothing
    EXPECT_TRUE(watcher.watchRoots().isEmpty());

    QList<std::pair<QString, QString>> changes;
    watcher.initialize([&](const QString& p, const QString& kind) { changes.append({p, kind}); });
    QSignalSpy watched(&watcher, &FileChangedWatcher::treeWatched);
    watcher.registerPaths({folder, QString(), file, folder, dir.filePath(QStringLiteral("missing"))});
    EXPECT_EQ(watcher.watchRoots(), (QStringList{folder, file}));
    ASSERT_TRUE(waitUntil([&] { return watched.size() == 1; }));

    const QString added = folder + QStringLiteral("/deep/new 文件.md");
    append(added, "x");
    ASSERT_TRUE(waitUntil([&] { return changes.contains({added, QStringLiteral("add")}); })) << "folders are watched recursively";
    ASSERT_TRUE(QFile::remove(added));
    ASSERT_TRUE(waitUntil([&] { return changes.contains({added, QStringLiteral("unlink")}); }));
    append(file, "more");
    ASSERT_TRUE(waitUntil([&] { return changes.contains({file, QStringLiteral("change")}); }));
}

// A hook asks for a large project to be watched: the tree is walked off the loop, and a change
// deep inside is still reported once its watches are up.
TEST(FileChangedWatcherTest, ALargeTreeIsWatchedWithoutHoldingTheLoop)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("project"));
    for (int d = 0; d < 100; ++d) {
        const QString folder = tree + QStringLiteral("/src/m%1").arg(d);
        ASSERT_TRUE(QDir().mkpath(folder));
        for (int f = 0; f < 100; ++f)
            append(folder + QStringLiteral("/f%1.txt").arg(f), "");
    }
    FileChangedWatcher watcher;
    QList<std::pair<QString, QString>> changes;
    watcher.initialize([&](const QString& p, const QString& kind) { changes.append({p, kind}); });
    QSignalSpy watched(&watcher, &FileChangedWatcher::treeWatched);
    auto registering = [&]() -> Task<void> {
        co_await sleepFor(0);
        watcher.registerPaths({tree});
    };
    test::runTask(registering());
    EXPECT_EQ(watcher.watchRoots(), QStringList{tree});
    ASSERT_TRUE(waitUntil([&] { return watched.size() == 1; }, 60000));
    const QString deep = tree + QStringLiteral("/src/m99/f99.txt");
    append(deep, "edited");
    ASSERT_TRUE(waitUntil([&] { return changes.contains({deep, QStringLiteral("change")}); }));
}

// A link in a watched folder that leads out of it is not followed: what changes out there is
// not the hook's to hear of, however the link names it.
TEST(FileChangedWatcherTest, ALinkOutOfAWatchedFolderIsNotFollowed)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("watched"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(tree) && QDir().mkpath(outside));
    append(outside + QStringLiteral("/private.txt"), "");
    append(tree + QStringLiteral("/own.txt"), "");
    ASSERT_TRUE(QFile::link(outside, tree + QStringLiteral("/out")));
    ASSERT_TRUE(QFile::link(dir.path(), tree + QStringLiteral("/up")));
    FileChangedWatcher watcher;
    QList<std::pair<QString, QString>> changes;
    watcher.initialize([&](const QString& p, const QString& kind) { changes.append({p, kind}); });
    QSignalSpy watched(&watcher, &FileChangedWatcher::treeWatched);
    watcher.registerPaths({tree});
    ASSERT_TRUE(waitUntil([&] { return watched.size() == 1; }));
    // The outside change comes first: were it watched, its report would come first too.
    append(outside + QStringLiteral("/private.txt"), "secret");
    append(tree + QStringLiteral("/own.txt"), "edited");
    ASSERT_TRUE(waitUntil([&] { return changes.contains({tree + QStringLiteral("/own.txt"), QStringLiteral("change")}); }));
    for (const auto& [path, kind] : changes)
        EXPECT_FALSE(path.contains(QStringLiteral("private.txt"))) << path.toStdString();
}

TEST(FileChangedWatcherTest, ChangesAreDebouncedPerPathAndSiblingsDoNotCount)
{
    ManualTimers timers;
    QTemporaryDir dir;
    FileChangedWatcher watcher;
    QList<std::pair<QString, QString>> changes;
    watcher.initialize([&](const QString& p, const QString& kind) { changes.append({p, kind}); });
    const QString src = dir.filePath(QStringLiteral("src"));
    ASSERT_TRUE(QDir().mkpath(src));
    watcher.registerPaths({src});

    const QString a = src + QStringLiteral("/a.txt");
    watcher.onEvent(a, QStringLiteral("add"));
    for (int i = 0; i < 10; ++i)
        watcher.onEvent(a, QStringLiteral("change"));
    watcher.onEvent(dir.filePath(QStringLiteral("srcx/b.txt")), QStringLiteral("change"));
    watcher.onEvent(src + QStringLiteral("/x/y/c.txt"), QStringLiteral("change"));
    timers.advanceMs(FileChangedWatcher::kDebounceMs - 1);
    EXPECT_TRUE(changes.isEmpty()) << "reported before the debounce";
    timers.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return changes.size() >= 2; }));
    timers.advanceMs(FileChangedWatcher::kDebounceMs);
    EXPECT_EQ(changes, (QList<std::pair<QString, QString>>{{a, QStringLiteral("add")}, {src + QStringLiteral("/x/y/c.txt"), QStringLiteral("change")}}));
}

// A watcher on test time whose reports are recorded, over folders made for the test.
class FileChangedWatcherAccounts : public ::testing::Test {
protected:
    ManualTimers timers;
    QTemporaryDir dir;
    FileChangedWatcher watcher;
    QList<std::pair<QString, QString>> changes;

    FileChangedWatcherAccounts()
    {
        watcher.initialize([this](const QString& p, const QString& kind) { changes.append({p, kind}); });
    }
    QString folder(const char* name)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }
};

// Two accounts take turns: what A's hooks watch, and a change seen while A was signed in, never
// reach B's hooks, nor do paths an answer of A's hooks asks for once B is signed in.
TEST_F(FileChangedWatcherAccounts, AnAccountsWatchesEndWithIt)
{
    const QString ofA = folder("a-project");
    const QString ofB = folder("b-project");
    const QString askedByA = folder("a-asked");

    watcher.useAccount(QStringLiteral("account-a"));
    watcher.registerPaths({ofA});
    const quint64 aHookRan = watcher.accountGeneration();
    watcher.onEvent(ofA + QStringLiteral("/pending.txt"), QStringLiteral("change"));

    watcher.useAccount(QStringLiteral("account-b"));
    EXPECT_TRUE(watcher.watchRoots().isEmpty());
    watcher.registerPaths({askedByA}, aHookRan);
    EXPECT_TRUE(watcher.watchRoots().isEmpty()) << "an answer of A's hook watches nothing for B";
    watcher.registerPaths({ofB});
    timers.advanceMs(FileChangedWatcher::kDebounceMs);
    watcher.onEvent(ofA + QStringLiteral("/later.txt"), QStringLiteral("change"));
    watcher.onEvent(askedByA + QStringLiteral("/x.txt"), QStringLiteral("change"));
    watcher.onEvent(ofB + QStringLiteral("/b.txt"), QStringLiteral("change"));
    timers.advanceMs(FileChangedWatcher::kDebounceMs);
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); }));
    EXPECT_EQ(changes, (QList<std::pair<QString, QString>>{{ofB + QStringLiteral("/b.txt"), QStringLiteral("change")}}));
}

// What a hook answer asked A's watcher to watch is A's: gone over the sign-in page and while B is
// signed in, and watched again, changes reported, once A signs back in.
TEST_F(FileChangedWatcherAccounts, AnAnswersPathsComeBackWithTheirAccount)
{
    const QString asked = folder("a-asked");
    watcher.useAccount(QStringLiteral("account-a"));
    watcher.registerPaths({asked}, watcher.accountGeneration());
    EXPECT_EQ(watcher.watchRoots(), QStringList{asked});

    for (const char* between : {"", "account-b"}) {
        SCOPED_TRACE(between);
        watcher.useAccount(QString::fromLatin1(between));
        EXPECT_TRUE(watcher.watchRoots().isEmpty());
        watcher.useAccount(QStringLiteral("account-a"));
        EXPECT_EQ(watcher.watchRoots(), QStringList{asked}) << "the answer's path is watched again for A";
    }
    watcher.onEvent(asked + QStringLiteral("/x.txt"), QStringLiteral("change"));
    timers.advanceMs(FileChangedWatcher::kDebounceMs);
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); }));
    EXPECT_EQ(changes, (QList<std::pair<QString, QString>>{{asked + QStringLiteral("/x.txt"), QStringLiteral("change")}}));
    watcher.useAccount(QString());
}

// What conversations' hooks name is replaced whenever their hooks are: a folder taken out of them
// is unwatched at once, a change seen in it before is never reported, and what another
// conversation's hooks or a hook answer still name stays watched.
TEST_F(FileChangedWatcherAccounts, APathTakenOutOfTheHooksIsNoLongerWatched)
{
    const QString kept = folder("kept");
    const QString dropped = folder("dropped");
    const QString shared = folder("shared");
    const QString asked = folder("asked");
    auto roots = [&] {
        QStringList r = watcher.watchRoots();
        r.sort();
        return r;
    };
    watcher.useAccount(QStringLiteral("account-a"));
    watcher.useConfiguredPaths(QStringLiteral("account-a"), QStringLiteral("c1"), {dropped, shared});
    watcher.useConfiguredPaths(QStringLiteral("account-a"), QStringLiteral("c2"), {shared + u'/'});
    watcher.registerPaths({asked}, watcher.accountGeneration());
    watcher.useConfiguredPaths(QStringLiteral("account-b"), QStringLiteral("c3"), {kept});
    EXPECT_EQ(roots(), (QStringList{asked, dropped, shared})) << "another account's hooks watch nothing";
    watcher.onEvent(dropped + QStringLiteral("/before.txt"), QStringLiteral("change"));

    watcher.useConfiguredPaths(QStringLiteral("account-a"), QStringLiteral("c1"), {kept});
    EXPECT_EQ(roots(), (QStringList{asked, kept, shared}));
    watcher.onEvent(dropped + QStringLiteral("/after.txt"), QStringLiteral("change"));
    watcher.onEvent(shared + QStringLiteral("/s.txt"), QStringLiteral("change"));
    timers.advanceMs(FileChangedWatcher::kDebounceMs);
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); }));
    EXPECT_EQ(changes, (QList<std::pair<QString, QString>>{{shared + QStringLiteral("/s.txt"), QStringLiteral("change")}}));

    // The conversation whose hooks named it ended; an empty set is a set too.
    watcher.forgetConfiguredPaths(QStringLiteral("c2"));
    EXPECT_EQ(roots(), (QStringList{asked, kept}));
    watcher.useConfiguredPaths(QStringLiteral("account-a"), QStringLiteral("c1"), {});
    EXPECT_EQ(roots(), QStringList{asked}) << "a hook answer's path stays for the account";
    watcher.useAccount(QString());
}

} // namespace
} // namespace tallisk
