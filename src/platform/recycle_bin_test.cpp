/*
 * Moves real folders to the trash and then looks at the disk. The fixture points XDG_DATA_HOME
 * into a temporary folder before each test and puts it back afterwards, so what the trash receives
 * can be listed under data/Trash/files, apart from the user's own.
 */
#include "platform/recycle_bin.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// The desktop's trash of this test: the user's data folder points into a temporary folder.
class RecycleBinTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    // Read while the fixture is constructed, which is before SetUp replaces the variable.
    QByteArray previous = qgetenv("XDG_DATA_HOME");

    void SetUp() override
    {
        const QString data = QDir(home.path()).filePath(QStringLiteral("data"));
        QDir().mkpath(data);
        qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    }
    void TearDown() override
    {
        // An unset and an empty variable both read as empty here; either way it ends up unset.
        if (previous.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previous);
    }

    QStringList trashed() const
    {
        QStringList names;
        QDir files(QDir(home.path()).filePath(QStringLiteral("data/Trash/files")));
        for (const QString& n : files.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            names << n;
        return names;
    }
};

TEST_F(RecycleBinTest, AFolderWhoseNameReadsLikeACommandGoesToTheTrashWhole)
{
    // A name that would run something if it ever reached a shell.
    const QString name = QStringLiteral("it's $(touch pwned) `id`; rm -rf x & '项目'");
    const QString folder = QDir(home.path()).filePath(name);
    ASSERT_TRUE(QDir().mkpath(QDir(folder).filePath(QStringLiteral("src"))));
    QFile f(QDir(folder).filePath(QStringLiteral("src/main.cpp")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("int main() {}\n");
    f.close();

    EXPECT_EQ(runTask(moveToRecycleBin(folder)), QString());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Comparing the whole list shows that the name arrived unchanged and that nothing else came
    // along.
    ASSERT_EQ(trashed(), QStringList{name});
    EXPECT_TRUE(QFileInfo::exists(QDir(home.path()).filePath(QStringLiteral("data/Trash/files/") + name + QStringLiteral("/src/main.cpp"))));
    // A shell would have created pwned in its working folder, so both likely places are checked.
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(home.path()).filePath(QStringLiteral("pwned"))));
}

TEST_F(RecycleBinTest, AMissingFolderIsReportedNotThrown)
{
    EXPECT_FALSE(runTask(moveToRecycleBin(QDir(home.path()).filePath(QStringLiteral("nothing here")))).isEmpty());
    // A trash folder that was never created also lists as empty.
    EXPECT_TRUE(trashed().isEmpty());
}

} // namespace
