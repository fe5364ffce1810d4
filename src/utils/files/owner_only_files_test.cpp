#include "utils/files/owner_only_files.h"

#include "platform/sqlite/sql_connection.h"
#include "utils/files/atomic_file.h"
#include "utils/files/confined_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace tallisk;

namespace {

int modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

void setMode(const QString& path, int mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0) << path.toStdString(); }

// The machine's usual umask, which makes 0644 files and 0755 folders of anything made plainly.
class UsualUmask : public ::testing::Test {
protected:
    void SetUp() override { saved_ = ::umask(022); }
    void TearDown() override { ::umask(saved_); }
    QTemporaryDir tmp;

private:
    mode_t saved_ = 022;
};

} // namespace

using OwnerOnlyFiles = UsualUmask;

// Each way the application makes its files gives 0600 files in 0700 folders, the folders it
// had to make on the way included, and leaves the folder it was given as it was.
TEST_F(OwnerOnlyFiles, EveryWayOfMakingAFileMakesItOwnerOnlyWithItsFolders)
{
    const QString base = tmp.path();
    setMode(base, 0755);
    const struct {
        const char* what;
        std::function<bool(const QString& path)> make;
        int fileMode;
    } cases[] = {
        {"atomic write", [](const QString& p) { return bool(writeFileAtomically(p, "x", {.createParents = true})); }, 0600},
        {"append", [](const QString& p) { QFile f(p); return openOwnerOnly(f, QIODevice::Append) && f.write("line\n") == 5; }, 0600},
        {"read-write", [](const QString& p) { QFile f(p); return openOwnerOnly(f, QIODevice::ReadWrite); }, 0600},
        {"empty file", [](const QString& p) { return makeOwnerOnlyFolders(QFileInfo(p).path()) && makeOwnerOnlyFile(p); }, 0600},
        {"copy of a program",
         [&](const QString& p) {
             const QString program = base + QStringLiteral("/program");
             QFile f(program);
             f.open(QIODevice::WriteOnly);
             f.close();
             setMode(program, 0755);
             return copyOwnerOnly(program, p);
         },
         0700},
        {"confined write", [&](const QString& p) { return bool(writeConfinedFile(base, p.mid(base.size() + 1), "x")); }, 0600},
    };
    for (const auto& c : cases) {
        const QString top = base + QLatin1Char('/') + QString::fromLatin1(c.what).section(u' ', 0, 0);
        const QString path = top + QStringLiteral("/a/b/file");
        ASSERT_TRUE(c.make(path)) << c.what;
        EXPECT_EQ(modeOf(path), c.fileMode) << c.what;
        EXPECT_EQ(modeOf(top + QStringLiteral("/a/b")), 0700) << c.what;
        EXPECT_EQ(modeOf(top), 0700) << c.what;
    }
    EXPECT_EQ(modeOf(base), 0755) << "a folder that was there keeps its mode";

    // A file that was there keeps its mode (the start-up pass is what tightens it).
    const QString kept = base + QStringLiteral("/kept");
    ASSERT_TRUE(writeFileAtomically(kept, "old"));
    setMode(kept, 0640);
    ASSERT_TRUE(writeFileAtomically(kept, "new"));
    EXPECT_EQ(modeOf(kept), 0640);
}

// Each way of opening keeps QFile's meaning for the file that is there, and a link or a FIFO
// planted at the name is refused, whatever it names, without waiting.
TEST_F(OwnerOnlyFiles, OpeningWritesTheFileAsQFileWouldAndNeverThroughALink)
{
    const QString base = tmp.path();
    const struct {
        const char* what;
        QIODevice::OpenMode mode;
        QByteArray after; // of "old" once "new" is written
    } cases[] = {
        {"append", QIODevice::Append, "oldnew"},
        {"read-write append", QIODevice::ReadWrite | QIODevice::Append, "oldnew"},
        {"read-write", QIODevice::ReadWrite, "new"},
        {"write", QIODevice::WriteOnly, "new"},
        {"truncate", QIODevice::WriteOnly | QIODevice::Truncate, "new"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString plain = base + QStringLiteral("/plain%1").arg(++n);
        ASSERT_TRUE(writeFileAtomically(plain, "old"));
        {
            QFile f(plain);
            ASSERT_TRUE(openOwnerOnly(f, c.mode));
            ASSERT_EQ(f.write("new"), 3);
        }
        EXPECT_EQ(readFileBytes(plain).value_or("<missing>"), c.after);

        const QString victim = base + QStringLiteral("/victim%1").arg(n);
        ASSERT_TRUE(writeFileAtomically(victim, "victim"));
        const QString planted = base + QStringLiteral("/planted%1").arg(n);
        ASSERT_TRUE(QFile::link(victim, planted));
        QFile f(planted);
        EXPECT_FALSE(openOwnerOnly(f, c.mode));
        EXPECT_EQ(readFileBytes(victim).value_or("<missing>"), "victim");
        const QString dangling = base + QStringLiteral("/dangling%1").arg(n);
        ASSERT_TRUE(QFile::link(base + QStringLiteral("/made-through-link%1").arg(n), dangling));
        QFile g(dangling);
        EXPECT_FALSE(openOwnerOnly(g, c.mode));
        EXPECT_FALSE(QFile::exists(base + QStringLiteral("/made-through-link%1").arg(n)));
        // A FIFO at the name is refused at once, whether or not anyone reads it.
        const QString fifo = base + QStringLiteral("/fifo%1").arg(n);
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QFile h(fifo);
        EXPECT_FALSE(openOwnerOnly(h, c.mode));
    }
    // A new file only where there is none.
    QFile fresh(base + QStringLiteral("/plain1"));
    EXPECT_FALSE(openOwnerOnly(fresh, QIODevice::WriteOnly | QIODevice::NewOnly));
}

// SQLite makes a new database 0644, and its -wal and -shm after it; they take the main file's
// mode, so one new owner-only file keeps all three so.
TEST_F(OwnerOnlyFiles, ANewDatabaseAndItsWalAndSharedMemoryAreOwnerOnly)
{
    const QString path = tmp.filePath(QStringLiteral("local.db"));
    {
        auto db = SqlConnection::open(path, {.wal = true});
        db->execute(QStringLiteral("CREATE TABLE t (x TEXT)"));
        db->execute(QStringLiteral("INSERT INTO t VALUES ('private')"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            ASSERT_TRUE(QFileInfo::exists(path + QLatin1String(suffix))) << suffix;
            EXPECT_EQ(modeOf(path + QLatin1String(suffix)), 0600) << suffix;
        }
    }
    // An in-memory database makes no file at all.
    auto memory = SqlConnection::open(QStringLiteral(":memory:"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral(":memory:")));
}

// An empty file, a copy or a new database made where a link was planted, dangling or naming a
// file, is refused: nothing is made where the link points and what it names keeps its mode.
TEST_F(OwnerOnlyFiles, AnEmptyFileOrADatabaseIsNeverMadeThroughALink)
{
    const QString base = tmp.path();
    const QString source = base + QStringLiteral("/source");
    ASSERT_TRUE(writeFileAtomically(source, "#!/bin/sh\n"));
    setMode(source, 0644);
    const struct {
        const char* what;
        std::function<bool(const QString& path)> make;
    } makers[] = {
        {"empty file", [](const QString& p) { return makeOwnerOnlyFile(p); }},
        {"copy", [&](const QString& p) { return copyOwnerOnly(source, p); }},
        {"database",
         [](const QString& p) {
             try {
                 SqlConnection::open(p)->execute(QStringLiteral("CREATE TABLE t (x TEXT)"));
                 return true;
             } catch (const SqlError&) {
                 return false;
             }
         }},
    };
    int n = 0;
    for (const auto& m : makers) {
        SCOPED_TRACE(m.what);
        const QString target = base + QStringLiteral("/elsewhere%1").arg(++n);
        const QString dangling = base + QStringLiteral("/dangling%1").arg(n);
        ASSERT_TRUE(QFile::link(target, dangling));
        EXPECT_FALSE(m.make(dangling));
        EXPECT_FALSE(QFileInfo::exists(target));

        const QString victim = base + QStringLiteral("/victim%1").arg(n);
        ASSERT_TRUE(writeFileAtomically(victim, ""));
        setMode(victim, 0644);
        const QString planted = base + QStringLiteral("/planted%1").arg(n);
        ASSERT_TRUE(QFile::link(victim, planted));
        EXPECT_FALSE(m.make(planted));
        EXPECT_EQ(modeOf(victim), 0644);

        const QString plain = base + QStringLiteral("/plain%1").arg(n);
        EXPECT_TRUE(m.make(plain));
        EXPECT_EQ(modeOf(plain), 0600);
    }
    // A FIFO to copy is refused at once, and leaves no copy.
    const QString fifo = base + QStringLiteral("/fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(copyOwnerOnly(fifo, base + QStringLiteral("/fifo-copy")));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/fifo-copy")));
}

// Files from before are closed to others; links are not followed out of the tree, another
// owner's entries and a skipped folder stay as they were.
TEST_F(OwnerOnlyFiles, TighteningClosesWhatWasOpenAndFollowsNoLink)
{
    const QString root = tmp.filePath(QStringLiteral("root"));
    const QString outside = tmp.filePath(QStringLiteral("outside.txt"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/logs/old")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/keep/inner")));
    for (const QString& f : QStringList{root + QStringLiteral("/logs/journal.jsonl"), root + QStringLiteral("/logs/old/tool"), outside,
                             root + QStringLiteral("/keep/inner/mine.txt")}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    setMode(root + QStringLiteral("/logs/old/tool"), 0755);
    setMode(outside, 0644);
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/logs/link.txt")));
    const QString outsideFolder = tmp.filePath(QStringLiteral("outside-folder"));
    ASSERT_TRUE(QDir().mkpath(outsideFolder));
    setMode(outsideFolder, 0755);
    ASSERT_TRUE(QFile::link(outsideFolder, root + QStringLiteral("/logs/up")));
    for (const QString& d : QStringList{root, root + QStringLiteral("/logs"), root + QStringLiteral("/logs/old"), root + QStringLiteral("/keep")})
        setMode(d, 0755);

    tightenOwnerOnly(root, [&](const QString& p) { return p == root + QStringLiteral("/keep"); });

    EXPECT_EQ(modeOf(root), 0700);
    EXPECT_EQ(modeOf(root + QStringLiteral("/logs")), 0700);
    EXPECT_EQ(modeOf(root + QStringLiteral("/logs/old")), 0700);
    EXPECT_EQ(modeOf(root + QStringLiteral("/logs/journal.jsonl")), 0600);
    EXPECT_EQ(modeOf(root + QStringLiteral("/logs/old/tool")), 0700) << "the owner may still run it";
    EXPECT_EQ(modeOf(outside), 0644) << "a link's target outside the tree is the user's";
    EXPECT_EQ(modeOf(outsideFolder), 0755) << "a folder reached only through a link is not walked";
    EXPECT_EQ(modeOf(root + QStringLiteral("/keep")), 0755);
    EXPECT_EQ(modeOf(root + QStringLiteral("/keep/inner/mine.txt")), 0644);
}
