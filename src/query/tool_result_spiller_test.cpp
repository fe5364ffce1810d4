/*
 * Runs ToolResultSpiller against a real temporary folder and checks its decision, the text it
 * hands back and the file it leaves. The fixture points the standard folders at its own directory,
 * and spill() drives the coroutine to its end with a fixed project and user. dir() then names the
 * folder where the tests look for the written files.
 */
#include "query/tool_result_spiller.h"

#include "platform/standard_folders.h"
#include "tests/support/async_test.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

class ToolResultSpill : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The redirect comes first, so that the sandbox works out its root under tmp_.
        StandardFolders::redirectForTests(tmp_.path());
        FileToolsSandbox::warmAppDataRoot();
    }
    void TearDown() override
    {
        FileToolsSandbox::resetForTests();
        StandardFolders::redirectForTests({});
    }

    ToolResultSpillDecision spill(const QString& content, int limit, const QString& id = "call_1", const QString& tool = "Read")
    {
        return runTask(ToolResultSpiller::instance().maybeSpill(content, limit, "proj", id, tool, "u1"));
    }
    QString dir() const { return FileToolsSandbox::toolResultsPath("u1", "proj"); }

    // gtest builds a new fixture for every test, so ids used by several tests do not meet.
    QTemporaryDir tmp_;
};

// The marker keeps a file that cannot be opened apart from an empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST_F(ToolResultSpill, LimitIsCappedAndNegativeNeverSpills)
{
    // A limit above 50000 acts as 50000, and a result exactly at its limit stays: 200 at 200 is
    // kept, 300 at 200 is spilled.
    struct Case {
        int length;
        int limit;
        bool spilled;
    } cases[] = {{50000, 100000, false}, {50001, 100000, true}, {300, 200, true}, {200, 200, false}, {90000, -1, false}};
    for (const auto& c : cases) {
        const auto d = spill(QString(c.length, u'x'), c.limit, QStringLiteral("c%1_%2").arg(c.length).arg(c.limit));
        EXPECT_EQ(d.spilled, c.spilled) << c.length << " " << c.limit;
        EXPECT_EQ(d.message.has_value(), c.spilled);
    }
}

TEST_F(ToolResultSpill, WritesTheFileAndThePreview)
{
    // Only line break before 1000: the preview keeps 2000 characters.
    const QString content = QString(500, u'a') + u'\n' + QString(59499, u'b');
    const auto d = spill(content, 100000, "toolu/01:x");
    // The slash and the colon of the id each turn into an underscore.
    const QString path = dir() + "/Read-toolu_01_x.txt";
    ASSERT_TRUE(d.spilled);
    // The content is 500 + 1 + 59499 = 60000 characters, and 60000 / 1024 gives 58.6.
    EXPECT_EQ(*d.message, "<persisted-output>\nOutput too large (58.6KB). Full output saved to: " + path +
                              "\n\nPreview (first 2KB):\n" + content.left(2000) + "\n...\n</persisted-output>");
    EXPECT_EQ(readFile(path), content.toUtf8());

    // The same call again leaves the first file alone.
    EXPECT_TRUE(spill(QString(70000, u'z'), 100000, "toolu/01:x").spilled);
    EXPECT_EQ(readFile(path), content.toUtf8());

    // A name from the model cannot leave the folder.
    const auto outside = spill(QString(60000, u'q'), 100000, "../../x", "../Evil");
    ASSERT_TRUE(outside.spilled);
    // One underscore per replaced character: "../Evil" has three before the name, "../../x" six
    // before the x.
    EXPECT_TRUE(QFile::exists(dir() + "/___Evil-______x.txt"));
}

// A conversation's results go to its own folder, which it reads back unasked and another
// conversation is asked for; an id that could leave the folder keeps the shared one.
TEST_F(ToolResultSpill, AConversationsResultsGoToItsOwnFolder)
{
    const auto d = runTask(ToolResultSpiller::instance().maybeSpill(QString(600, u'a'), 100, "proj", "call_9", "Bash", "u1", "c1"));
    ASSERT_TRUE(d.spilled);
    EXPECT_EQ(readFile(dir() + "/c1/Bash-call_9.txt"), QByteArray(600, 'a'));
    for (const char* id : {"", "../c2", "c1/x", "."})
        EXPECT_EQ(ToolResultSpiller::folderFor("u1", "proj", QString::fromLatin1(id)), dir()) << id;
}

TEST_F(ToolResultSpill, PreviewCutsAtALateLineBreak)
{
    const QString content = QString(1500, u'a') + u'\n' + QString(60000, u'b');
    const auto d = spill(content, 1000);
    ASSERT_TRUE(d.spilled);
    // The break at 1500 lies within the 2000 characters of the preview, so the text ends there.
    // The limit of 1000 does not shorten the preview.
    EXPECT_TRUE(d.message->endsWith(u'\n' + QString(1500, u'a') + "\n...\n</persisted-output>"));
}

TEST_F(ToolResultSpill, UnwritableFolderLeavesTheResult)
{
    // A plain file where the project's folder belongs keeps any folder from being made below it.
    QFile blocker(FileToolsSandbox::projectDirPathSync("u1", "proj"));
    QDir().mkpath(QFileInfo(blocker.fileName()).path());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(spill(QString(60000, u'x'), 100000).spilled);
}

TEST(ToolResultSpillSize, FormatsLikeTheReplacementText)
{
    // 2000 / 1024 is 1.95, which rounds to 2.0 and loses its zero.
    const std::pair<qint64, const char*> cases[] = {
        {900, "900 bytes"}, {1536, "1.5KB"}, {2000, "2KB"}, {60000, "58.6KB"}, {1048576, "1MB"}, {1073741824, "1GB"}};
    for (const auto& [n, text] : cases)
        EXPECT_EQ(ToolResultSpiller::formatFileSize(n), text);
}

} // namespace
