#include "skills/skill_change_detector.h"

#include "tests/support/async_test.h"
#include "tests/support/skill_test_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {


void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

TEST(SkillChangeDetector, BurstsOfChangesCallOnce)
{
    QTemporaryDir dir;
    const QString root = dir.filePath("skills");
    QDir().mkpath(root + "/existing");
    int calls = 0;
    SkillChangeDetector detector([&] { ++calls; });
    detector.watch({root, ""});
    EXPECT_EQ(detector.watchedRoots(), QStringList({root}));
    ASSERT_TRUE(waitUntil([&] { return detector.settled(); }, 3000));

    // A new skill folder with its file, then edits inside it: one call after the quiet time.
    for (int i = 0; i < 10; ++i)
        test::writeSkillFile(QStringLiteral("%1/new/SKILL.md").arg(root), QByteArray("v") + QByteArray::number(i));
    test::writeSkillFile(root + "/existing/SKILL.md", "x");
    spin(150);
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }, 3000));
    spin(500);
    EXPECT_EQ(calls, 1);

    // A file in a folder created after the watch started is seen too.
    ASSERT_TRUE(waitUntil([&] { return detector.settled(); }, 3000));
    test::writeSkillFile(root + "/new/SKILL.md", "edited");
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }, 3000));
}

TEST(SkillChangeDetector, RootsComeAndGo)
{
    QTemporaryDir dir;
    const QString a = dir.filePath("a"), missing = dir.filePath("missing");
    QDir().mkpath(a);
    int calls = 0;
    SkillChangeDetector detector([&] { ++calls; });
    detector.watch({a, missing});
    EXPECT_EQ(detector.watchedRoots(), QStringList({a}));
    QDir().mkpath(missing);
    test::writeSkillFile(missing + "/SKILL.md", "x");
    spin(500);
    EXPECT_EQ(calls, 0); // not watched until listed again
    detector.watch({a, missing});
    ASSERT_TRUE(waitUntil([&] { return detector.settled(); }, 3000));
    test::writeSkillFile(missing + "/SKILL.md", "y");
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }, 3000));

    // The same set keeps a pending call; another set cancels it.
    test::writeSkillFile(a + "/f.md", "1");
    spin(100);
    detector.watch({a, missing});
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }, 3000));
    test::writeSkillFile(a + "/f.md", "2");
    spin(100);
    detector.watch({a});
    spin(600);
    EXPECT_EQ(calls, 2);

    test::writeSkillFile(a + "/f.md", "3");
    detector.dispose();
    spin(600);
    EXPECT_EQ(calls, 2);
    detector.watch({a});
    EXPECT_TRUE(detector.watchedRoots().isEmpty());
}

// What lies below a root is walked as any outside content is: a link out of the root brings no
// folder of elsewhere into the watch, and a link back up is entered once, not for ever.
TEST(SkillChangeDetector, LinksOutOfTheRootAndLoopsAreNotWatched)
{
    QTemporaryDir dir;
    const QString root = dir.filePath("skills");
    const QString elsewhere = dir.filePath("elsewhere");
    QDir().mkpath(root + "/mine");
    test::writeSkillFile(elsewhere + "/notes.md", "not a skill");
    ASSERT_TRUE(QFile::link(elsewhere, root + "/linked-out"));
    ASSERT_TRUE(QFile::link(elsewhere + "/notes.md", root + "/mine/linked-file.md"));
    ASSERT_TRUE(QFile::link(root, root + "/mine/loop"));
    int calls = 0;
    SkillChangeDetector detector([&] { ++calls; });
    detector.watch({root});
    ASSERT_TRUE(waitUntil([&] { return detector.settled(); }, 10000));

    // Changes elsewhere, through either link, are not the skills' changes.
    test::writeSkillFile(elsewhere + "/notes.md", "changed");
    test::writeSkillFile(elsewhere + "/added.md", "new");
    spin(600);
    EXPECT_EQ(calls, 0);
    // A skill of its own still is.
    test::writeSkillFile(root + "/mine/SKILL.md", "x");
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }, 3000));
}
