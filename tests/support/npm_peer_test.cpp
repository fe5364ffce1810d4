#include "tests/support/npm_peer.h"
#include "tests/support/temp_app_root.h"

#include "platform/standard_folders.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

TEST(NpmPeer, RunsScriptsWithTheProjectPackages)
{
    ASSERT_TRUE(npmPeerAvailable("ignore"));
    EXPECT_FALSE(npmPeerAvailable("no-such-package-here"));

    NodeRun run = runNodeScript(R"(
        const ignore = require('ignore');
        const input = require('fs').readFileSync(0, 'utf8').split('\n').filter(Boolean);
        const ig = ignore().add(['*.log', '!keep.log', 'build/']);
        process.stdout.write(input.filter(p => ig.ignores(p)).join(','));
        process.stderr.write('done');
    )",
                                "a.log\nkeep.log\nbuild/x.o\nsrc/main.cpp\n");
    EXPECT_EQ(run.exitCode, 0) << run.stderrBytes.constData();
    EXPECT_EQ(run.stdoutBytes, "a.log,build/x.o");
    EXPECT_EQ(run.stderrBytes, "done");
    EXPECT_FALSE(run.timedOut);

    NodeRun failing = runNodeScript("process.exit(3)");
    EXPECT_EQ(failing.exitCode, 3);

    NodeRun hanging = runNodeScript("setInterval(() => {}, 1000)", {}, 300);
    EXPECT_TRUE(hanging.timedOut);
    EXPECT_EQ(hanging.exitCode, -1);
}

TEST(TempAppRoot, RedirectsStandardFoldersAndRestores)
{
    const QString before = StandardFolders::documents();
    {
        TempAppRoot outer;
        EXPECT_TRUE(StandardFolders::documents().startsWith(outer.path()));
        EXPECT_TRUE(QDir(StandardFolders::applicationSupport()).exists());
        {
            TempAppRoot inner;
            EXPECT_TRUE(StandardFolders::appDataRoot().startsWith(inner.path()));
        }
        EXPECT_TRUE(StandardFolders::temporary().startsWith(outer.path()));
    }
    EXPECT_EQ(StandardFolders::documents(), before);
}
