/*
 * Checks the app-data layout against real folders and permission bits: which user ids may name a
 * folder, when the root is settled and created, and how old and newly saved files are closed to
 * other users. The tests that touch the disk work inside a temporary application root, and those
 * that warm the layout reset its process-wide state before and after, so a root cached by one test
 * does not reach the next. File modes are read back through stat, so these checks rest on POSIX
 * permissions.
 */
#include "platform/app_data_layout.h"

#include "platform/standard_folders.h"

#include "tests/support/temp_app_root.h"
#include "utils/files/user_file_save.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;

namespace {

TEST(AppDataLayout, UserFolderNamesRefuseIdsThatReachOutside)
{
    // Only the exact names "." and ".." are refused, so "..." and ".hidden" are valid, as is a
    // single space. The id with a NUL is joined from parts because a plain C string would end at
    // the NUL and arrive as "x".
    const struct {
        QString id;
        bool valid;
    } cases[] = {
        {"abc-123", true}, {QString::fromUtf8("用户 ü"), true}, {" ", true}, {"...", true}, {".hidden", true},
        {"", false},       {".", false},  {"..", false},   {"a/b", false},  {"../etc", false},
        {"a\\b", false},   {QString(QStringLiteral("x") + QChar(0) + QStringLiteral("y")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(AppDataLayout::isValidUserId(c.id), c.valid);
        if (c.valid) {
            EXPECT_EQ(AppDataLayout::userDirName(c.id), "user_" + c.id);
            EXPECT_TRUE(AppDataLayout::isUserDirName(AppDataLayout::userDirName(c.id)));
        } else {
            EXPECT_THROW(AppDataLayout::userDirName(c.id), std::invalid_argument);
        }
    }
    // The prefix is matched whole and by case: "users" lacks the underscore and "User_x" has a
    // capital, so neither passes for a user's folder.
    for (const char* name : {"users", "User_x", "diagnostics", "qv_prompt_logs"})
        EXPECT_FALSE(AppDataLayout::isUserDirName(name)) << name;
}

TEST(AppDataLayout, RootIsSettledOnceByWarming)
{
    test::TempAppRoot root;
    AppDataLayout::resetForTests();
    const QString expected = QDir::toNativeSeparators(StandardFolders::appDataRoot());
    EXPECT_EQ(AppDataLayout::root(), expected);
    EXPECT_FALSE(AppDataLayout::isWarmed());
    EXPECT_THROW(AppDataLayout::warmedRoot(), SandboxNotWarmedError);
    // Neither root() nor the failed warmedRoot() above may create the folder; it appears only with
    // warmRoot below.
    EXPECT_FALSE(QFileInfo::exists(expected));

    EXPECT_EQ(AppDataLayout::warmRoot(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    {
        // A later redirect does not move a warmed root.
        test::TempAppRoot other;
        EXPECT_EQ(AppDataLayout::warmedRoot(), expected);
        EXPECT_EQ(AppDataLayout::root(), expected);
    }
    // The cached root outlives this test's temporary folder unless it is dropped here.
    AppDataLayout::resetForTests();
    EXPECT_FALSE(AppDataLayout::isWarmed());
}

} // namespace

// Files an older build left open to the machine's other users are closed at start: everything
// of the application under its three folders, but not the user's default project folders nor
// what a link in them names.
TEST(AppDataLayout, StartUpClosesTheApplicationsOldFilesAndLeavesTheUsersOwn)
{
    test::TempAppRoot root;
    AppDataLayout::resetForTests();
    const QString data = AppDataLayout::warmRoot();
    const QString outside = root.path() + QStringLiteral("/documents/report.txt");
    // Tightening clears the group and other bits and keeps the owner's, so 0664 becomes 0600 and
    // the executable goes from 0755 to 0700. The last three rows are the user's own files and must
    // come out as they went in.
    const struct {
        QString path;
        int before;
        int after;
    } files[] = {
        {data + QStringLiteral("/user_u1/local.db"), 0644, 0600},
        {data + QStringLiteral("/user_u1/projects/p/sessions/s.jsonl"), 0644, 0600},
        {data + QStringLiteral("/user_u1/shell_history"), 0664, 0600},
        {StandardFolders::applicationSupport() + QStringLiteral("/logs/journal.jsonl"), 0644, 0600},
        {StandardFolders::applicationSupport() + QStringLiteral("/bin/rg"), 0755, 0700},
        {data + QStringLiteral("/user_u1/sandbox/notes.txt"), 0644, 0644},
        {data + QStringLiteral("/sandbox/todo.md"), 0664, 0664},
        {outside, 0644, 0644},
    };
    // Modes are set by chmod after creation, since those given at creation depend on the umask of
    // whoever runs the test. The parent folder is opened to 0755 as well, which the folder checks
    // at the end rely on.
    for (const auto& f : files) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(f.path).path()));
        QFile file(f.path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(::chmod(QFile::encodeName(f.path).constData(), mode_t(f.before)), 0);
        ::chmod(QFile::encodeName(QFileInfo(f.path).path()).constData(), 0755);
    }
    // A walk that followed this link out of the user's folder would turn report.txt from 0644 into
    // 0600.
    ASSERT_TRUE(QFile::link(outside, data + QStringLiteral("/user_u1/linked.txt")));

    AppDataLayout::tightenOwnFolders();

    // Gives -1 when stat fails, which equals no expected mode, so a file that vanished fails the
    // check too.
    auto modeOf = [](const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    for (const auto& f : files)
        EXPECT_EQ(modeOf(f.path), f.after) << f.path.toStdString();
    // Folders are closed as files are but keep the owner's search bit, without which the
    // application could not enter them.
    EXPECT_EQ(modeOf(data + QStringLiteral("/user_u1/projects/p/sessions")), 0700);
    EXPECT_EQ(modeOf(data + QStringLiteral("/user_u1/sandbox")), 0755);
    AppDataLayout::resetForTests();
}

// Rewind copies an earlier version kept of any account's files in the shared support folder go at
// start; a link in that folder's place goes as a link, and what it leads to stays.
TEST(AppDataLayout, StartUpRemovesTheEarlierSharedRewindCopies)
{
    test::TempAppRoot root;
    const QString shared = StandardFolders::applicationSupport() + QStringLiteral("/file-history");
    const QString outside = root.path() + QStringLiteral("/documents/keep.txt");
    for (const QString& file : QStringList{shared + QStringLiteral("/conv-a/0123abcd@v1"), outside}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A recursive removal that followed this link would empty the documents folder and take
    // keep.txt with it.
    ASSERT_TRUE(QFile::link(QFileInfo(outside).path(), shared + QStringLiteral("/conv-a/inside")));
    AppDataLayout::removeEarlierSharedFileHistory();
    EXPECT_FALSE(QFileInfo::exists(shared));
    EXPECT_TRUE(QFileInfo(outside).isFile());

    // The first removal freed the name, so the link can now stand where the folder was.
    ASSERT_TRUE(QFile::link(QFileInfo(outside).path(), shared));
    AppDataLayout::removeEarlierSharedFileHistory();
    // Asks about the link itself, because exists() looks at the target and would also report false
    // for a link left dangling.
    EXPECT_FALSE(QFileInfo(shared).isSymLink());
    EXPECT_TRUE(QFileInfo(outside).isFile());
}

// What the editor and the agent's Write and Edit create inside the application's trees is
// owner-only, as the application's own files are; the user's default project folders and every
// folder outside keep the user's umask, and a file that was there keeps its mode.
TEST(AppDataLayout, AFileSavedNewInTheApplicationsTreesIsOwnerOnly)
{
    test::TempAppRoot root;
    AppDataLayout::resetForTests();
    const QString data = AppDataLayout::warmRoot();
    // The umask belongs to the whole process; 022 is fixed here so that an ordinary new file gets
    // 0666 less 022, which is 0644, and the earlier value is kept to be put back.
    const mode_t previous = ::umask(022);
    const struct {
        QString path;
        int mode;
    } cases[] = {
        {data + QStringLiteral("/user_u1/projects/p/notes.md"), 0600},
        {data + QStringLiteral("/user_u1/plans.md"), 0600},
        {StandardFolders::applicationSupport() + QStringLiteral("/x.txt"), 0600},
        {data + QStringLiteral("/user_u1/sandbox/work/notes.md"), 0644},
        {data + QStringLiteral("/sandbox/todo.md"), 0644},
        {root.path() + QStringLiteral("/documents/report.txt"), 0644},
    };
    auto modeOf = [](const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(c.path).path()));
        ASSERT_TRUE(saveUserFile(c.path, "text", UserFileBasis::absent()).ok()) << c.path.toStdString();
        EXPECT_EQ(modeOf(c.path), c.mode) << c.path.toStdString();
    }
    const QString kept = data + QStringLiteral("/user_u1/projects/p/shared.txt");
    ASSERT_TRUE(saveUserFile(kept, "a", UserFileBasis::absent()).ok());
    // 0640 is neither the 0600 of the application's trees nor the 0644 the umask gives, so finding
    // it after the second save shows that the mode was carried over and not set afresh.
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0640), 0);
    ASSERT_TRUE(saveUserFile(kept, "b", std::nullopt).ok());
    EXPECT_EQ(modeOf(kept), 0640);
    ::umask(previous);
    AppDataLayout::resetForTests();
}
