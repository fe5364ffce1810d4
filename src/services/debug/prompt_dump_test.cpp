/*
 * Tests prompt dumps end to end in a temporary app-data root. The fixture installs a flag reader
 * tied to its own switch, and the tests run the tasks to completion and then inspect the folders
 * on disk. Because dump() reports failures only in the log, a refused dump is recognised by files
 * or folders that are absent. File names and modification times are set by hand, so that the count
 * and age rules can be tested separately.
 */
#include "services/debug/prompt_dump.h"

#include "tools/file_tools_sandbox.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

class PromptDumpTest : public ::testing::Test {
protected:
    PromptDumpTest()
    {
        root = FileToolsSandbox::warmAppDataRoot();
        // The reader looks at the member on at each call, so a test can flip the switch without
        // installing a new reader. One user stays off whatever the switch says.
        PromptDump::setFlagReader([this](const QString& user) { return on && user != QLatin1String("flag-off-user"); });
    }
    ~PromptDumpTest() override
    {
        // The installed reader holds a pointer to this fixture, so it must be cleared before the
        // fixture is gone.
        PromptDump::setFlagReader({});
        FileToolsSandbox::resetForTests();
    }

    QString logs() const { return QDir(root).filePath(QStringLiteral("qv_prompt_logs")); }
    QString userFolder(const QString& user) const { return QDir(logs()).filePath(QStringLiteral("user_") + user); }
    QStringList dumps(const QString& user) const
    {
        return QDir(userFolder(user)).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    }
    // Every dump file below a folder, links not followed, relative to it.
    static QStringList dumpsUnder(const QString& folder)
    {
        QStringList found;
        QDirIterator it(folder, {QStringLiteral("prompt_*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(folder).relativeFilePath(it.next());
        return found;
    }
    static void touch(const QString& path, const QDateTime& modified)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
        // Flushed before the time is set, since a later write of buffered data would move the
        // modification time to the present.
        f.flush();
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    // Declared before root and therefore constructed first; the constructor body needs the
    // temporary root in place when it warms the sandbox.
    test::TempAppRoot appRoot;
    QString root;
    bool on = true;
};

// Holds non-ASCII text and something shaped like a key, so that comparing the parsed file with it
// shows both encoding damage and redaction.
const Json record = {{"timestamp", "2026-01-01T00:00:00"}, {"model_id", "m"}, {"client", "openai"},
                     {"messages", Json::array({Json{{"role", "user"}, {"content", "héllo 世界 api_key=sk-secret-123"}}})}};

} // namespace

TEST_F(PromptDumpTest, NothingIsWrittenWhileTheFlagIsOff)
{
    on = false;
    runTask(PromptDump::dump(record, QStringLiteral("u1")));
    // With the switch on again, only the user's own answer keeps this dump from being written; the
    // last case removes the reader altogether.
    on = true;
    runTask(PromptDump::dump(record, QStringLiteral("flag-off-user")));
    PromptDump::setFlagReader({});
    runTask(PromptDump::dump(record, QStringLiteral("u1")));
    // Checks the logs folder itself, because a dump that is off must not even create folders.
    EXPECT_FALSE(QFileInfo::exists(logs()));
}

TEST_F(PromptDumpTest, WritesTheRecordUnredactedAndIndented)
{
    runTask(PromptDump::dump(record, QStringLiteral("u1")));
    runTask(PromptDump::dump(record, QString()));
    const QStringList files = dumps(QStringLiteral("u1"));
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files.first().startsWith(QLatin1String("prompt_")));
    EXPECT_FALSE(files.first().contains(u':'));
    QFile f(QDir(userFolder(QStringLiteral("u1"))).filePath(files.first()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_EQ(parseJson(bytes), record);
    // Shows the two-space indent and also the key order: timestamp was inserted first, while
    // sorted keys would begin with client.
    EXPECT_TRUE(bytes.startsWith("{\n  \"timestamp\""));
    EXPECT_EQ(dumps(QStringLiteral("anon")).size(), 1) << "an empty user id writes to user_anon";
}

TEST_F(PromptDumpTest, KeepsTheNewest200AndNoneOlderThanTheRetention)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString folder = userFolder(QStringLiteral("u1"));
    // Makes names numbered 000 to 199 with a current modification time, so the age rule spares
    // them. The real dump is then number 201 and its later stamp sorts last, so exactly one file,
    // number 000, has to go.
    for (int i = 0; i < 200; ++i)
        touch(QDir(folder).filePath(QStringLiteral("prompt_2000-01-01T00-00-%1.000.json").arg(i, 3, 10, QLatin1Char('0'))), now);
    touch(QDir(folder).filePath(QStringLiteral("notes.txt")), now);
    // As fresh as the others, so its removal shows that leftovers go regardless of age; notes.txt
    // shows that foreign files stay.
    touch(QDir(folder).filePath(QStringLiteral("prompt_2001-01-01T00-00-00.000.json.tmp")), now);
    runTask(PromptDump::dump(record, QStringLiteral("u1")));
    QStringList files = dumps(QStringLiteral("u1"));
    EXPECT_EQ(files.size(), 200);
    EXPECT_FALSE(files.contains(QStringLiteral("prompt_2000-01-01T00-00-000.000.json"))) << "the smallest name goes";
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("notes.txt"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("prompt_2001-01-01T00-00-00.000.json.tmp"))));

    // Dumps older than the retention go even when the flag is off, once start-up prunes.
    for (const QString& name : files)
        touch(QDir(folder).filePath(name), now.addDays(-8));
    touch(QDir(userFolder(QStringLiteral("u2"))).filePath(QStringLiteral("prompt_old.json")), now.addDays(-8));
    // Six days is inside the seven-day retention and eight is outside, so the two files of u2 fall
    // on either side of the limit.
    touch(QDir(userFolder(QStringLiteral("u2"))).filePath(QStringLiteral("prompt_new.json")), now.addDays(-6));
    on = false;
    runTask(PromptDump::pruneAll());
    EXPECT_TRUE(dumps(QStringLiteral("u1")).isEmpty());
    EXPECT_EQ(dumps(QStringLiteral("u2")), QStringList{QStringLiteral("prompt_new.json")});
}

TEST_F(PromptDumpTest, RefusesUnsafeFoldersAndIdsAndAnUnknownRoot)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir().mkpath(logs()));
    // The user's folder is itself a link to another place. The dump has to be refused before
    // anything is written through it.
    ASSERT_TRUE(QFile::link(elsewhere.path(), userFolder(QStringLiteral("linked"))));
    runTask(PromptDump::dump(record, QStringLiteral("linked")));
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());

    runTask(PromptDump::dump(record, QStringLiteral("../escape")));
    // Searches the whole root and not just the expected folder, so a dump that landed anywhere
    // below it is found.
    const QStringList strays = dumpsUnder(root);
    EXPECT_TRUE(strays.isEmpty()) << "dumps outside any user's folder: " << strays.join(u' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(QDir(logs()).filePath(QStringLiteral("user_../escape"))));

    // The member root keeps the old path after the reset, so the test can still look where the
    // dump would have gone.
    FileToolsSandbox::resetForTests();
    runTask(PromptDump::dump(record, QStringLiteral("u1")));
    EXPECT_FALSE(QFileInfo::exists(userFolder(QStringLiteral("u1"))));
}
