/*
 * Plants links, files and folders with wrong modes or owners where the private folder or a new
 * file should go, and checks that they are tightened or refused. Paths come from StandardFolders
 * after a test::TempAppRoot is in place. The victim folder lies behind the planted links, so
 * whatever appears or changes there shows that a link was followed.
 */
#include "platform/private_temp_folder.h"

#include "platform/standard_folders.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace tallisk {
namespace {

// lstat reads a link itself and not its target. A path that cannot be read gives 0, which matches
// neither 0700 nor 0600, so the comparison fails.
mode_t privateModeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class PrivateTempFolderTest : public ::testing::Test {
protected:
    // Declared first so that it is built before the initializers below ask StandardFolders for the
    // temporary folder.
    test::TempAppRoot appRoot;
    QString temp = StandardFolders::temporary();
    QString expected = QDir(temp).filePath(QStringLiteral("tallisk-") + QString::number(::geteuid()));
    // A folder that someone else would like our files to land in.
    QString victim = QDir(appRoot.path()).filePath(QStringLiteral("victim"));

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(temp));
        ASSERT_TRUE(QDir().mkpath(victim));
    }
};

TEST_F(PrivateTempFolderTest, IsCreatedPrivateAndLooseModesOfOurOwnAreTightened)
{
    EXPECT_EQ(privateTemporaryFolder(), expected);
    EXPECT_EQ(privateModeOf(expected), mode_t(0700));
    ::chmod(QFile::encodeName(expected).constData(), 0777);
    // Our own folder is repaired in place: the path must stay the same, with no fallback made.
    EXPECT_EQ(privateTemporaryFolder(), expected);
    EXPECT_EQ(privateModeOf(expected), mode_t(0700));
}

TEST_F(PrivateTempFolderTest, AnUntrustedFolderAtThePathIsRefusedAndAFreshOneUsed)
{
    // plant puts something at the path and returns whether that worked; error is a piece of the
    // expected refusal text. The dangling link matters because mkdir reports EEXIST for it, as for
    // a real folder, and it takes lstat to tell them apart.
    struct Case {
        const char* name;
        std::function<bool(const QString& at, const QString& victim)> plant;
        const char* error;
        bool needsRoot;
    };
    const Case cases[] = {
        {"link to a folder", [](const QString& at, const QString& v) { return QFile::link(v, at); }, "symbolic link", false},
        {"dangling link", [](const QString& at, const QString& v) { return QFile::link(v + "/gone", at); }, "symbolic link", false},
        {"plain file", [](const QString& at, const QString&) { QFile f(at); return f.open(QIODevice::WriteOnly); }, "not a folder", false},
        {"another user's folder",
         [](const QString& at, const QString&) {
             return QDir().mkdir(at) && ::chown(QFile::encodeName(at).constData(), 65534, 65534) == 0;
         },
         "another user owns it", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue; // only root can hand a folder to another user
        // Fallbacks are remembered by refused path for the whole process. A new root per case
        // gives a new path, so no case is answered with the folder of the one before.
        test::TempAppRoot root;
        const QString tmp = StandardFolders::temporary();
        ASSERT_TRUE(QDir().mkpath(tmp));
        const QString at = QDir(tmp).filePath(QStringLiteral("tallisk-") + QString::number(::geteuid()));
        ASSERT_TRUE(c.plant(at, victim));
        try {
            // Called directly because privateTemporaryFolder catches this error and only logs it.
            ensurePrivateFolder(at);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QLatin1String(c.error)), -1) << e.what();
            EXPECT_NE(QString::fromUtf8(e.what()).indexOf(at), -1) << "names the folder";
        }
        // What was planted stays in place, so the fallback lies beside it, named as the refused
        // path plus a dash and a suffix.
        const QString used = privateTemporaryFolder();
        EXPECT_NE(used, at);
        EXPECT_TRUE(used.startsWith(at + QLatin1Char('-'))) << used.toStdString();
        EXPECT_EQ(privateModeOf(used), mode_t(0700));
        EXPECT_FALSE(QFileInfo(used).isSymLink());
        EXPECT_EQ(privateTemporaryFolder(), used) << "the same fallback for the rest of the run";
        const int fd = createPrivateFile(QDir(used).filePath(QStringLiteral("out")));
        EXPECT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(QDir(victim).isEmpty()) << "nothing lands behind the link";
    }
}

TEST_F(PrivateTempFolderTest, NewFilesAreOwnerOnlyAndNothingThereIsOpened)
{
    const QString folder = privateTemporaryFolder();
    const QString fresh = QDir(folder).filePath(QStringLiteral("fresh.out"));
    const int fd = createPrivateFile(fresh);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(privateModeOf(fresh), mode_t(0600));

    // A link planted at the name, to a file and to a name that does not exist yet.
    const QString target = QDir(victim).filePath(QStringLiteral("precious"));
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    const QString toFile = QDir(folder).filePath(QStringLiteral("link.out"));
    const QString toNothing = QDir(folder).filePath(QStringLiteral("dangling.out"));
    ASSERT_TRUE(QFile::link(target, toFile));
    ASSERT_TRUE(QFile::link(QDir(victim).filePath(QStringLiteral("new")), toNothing));
    // For the dangling link, an open with plain O_CREAT would follow it and create the file inside
    // victim, which the exists check below would find.
    for (const QString& path : {toFile, toNothing, fresh}) {
        SCOPED_TRACE(path.toStdString());
        QString error;
        EXPECT_EQ(createPrivateFile(path, &error), -1);
        EXPECT_NE(error.indexOf(path), -1) << error.toStdString();
    }
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
    EXPECT_FALSE(QFile::exists(QDir(victim).filePath(QStringLiteral("new"))));
    QFile again(fresh);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray("x")) << "an existing file is not truncated";
}

} // namespace
} // namespace tallisk
