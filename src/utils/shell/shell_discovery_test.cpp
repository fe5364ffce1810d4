/*
 * Checks shell discovery and the unpacking of MinGit, using real files, real archives and a real
 * bash. Discovery keeps its outcome for the whole process, so the test that exercises it resets
 * that state before, between and after its steps. The MinGit tests build their zip archives in
 * memory and work in temporary folders. Several tests run or look for /bin/bash, so they need a
 * Unix-like host that has it.
 */
#include "utils/shell/shell_discovery.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/shell/mingit_binary_manager.h"
#include "utils/failures.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// A zip archive of (name, bytes) entries, written with libarchive.
QByteArray makeZip(const QList<std::pair<QByteArray, QByteArray>>& entries)
{
    // libarchive writes into this fixed buffer and does not enlarge it, so the entries of a test,
    // a copied bash included, must fit into 8 MiB.
    QByteArray out(8 << 20, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_memory(a, out.data(), size_t(out.size()), &used);
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.constData());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        // The size has to be set before the header is written, because libarchive accepts no more
        // data for an entry than its header announced.
        archive_entry_set_size(e, bytes.size());
        archive_write_header(a, e);
        archive_write_data(a, bytes.constData(), size_t(bytes.size()));
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, so used holds the full length only after this
    // call; truncating earlier would cut the archive short.
    archive_write_close(a);
    archive_write_free(a);
    out.truncate(qsizetype(used));
    return out;
}

// A missing file and an empty one both give an empty array, which is why the empty zip entry below
// is checked with QFile::exists.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ShellDiscovery, GitBashSitsBesideGitForWindows)
{
    EXPECT_EQ(gitBashBesideGit(QStringLiteral("C:\\Program Files\\Git\\cmd\\git.exe")),
              QStringLiteral("C:\\Program Files\\Git\\bin\\bash.exe"));
}

TEST(ShellDiscovery, AGitInTheWorkingFolderIsNeverTaken)
{
    // The lines cover a git directly in the folder, one below it in other letter case, a blank
    // line, and at last an acceptable one. The carriage returns also check that line ends do not
    // get into the result.
    const QString where = QStringLiteral("C:\\Work\\Repo\\git.exe\r\nc:\\work\\repo\\tools\\git.exe\r\n\r\n"
                                         "C:\\Program Files\\Git\\cmd\\git.exe\r\n");
    EXPECT_EQ(pickGitFromWhereOutput(where, QStringLiteral("C:\\work\\repo")), QStringLiteral("C:\\Program Files\\Git\\cmd\\git.exe"));
    // When the one candidate lies in the working folder, the answer is none and not a fallback to
    // it.
    EXPECT_EQ(pickGitFromWhereOutput(QStringLiteral("C:\\w\\git.exe"), QStringLiteral("C:\\w")), std::nullopt);
    // A folder that only shares the name's start is not below the working folder.
    EXPECT_EQ(pickGitFromWhereOutput(QStringLiteral("C:\\work2\\git.exe"), QStringLiteral("C:\\work")), QStringLiteral("C:\\work2\\git.exe"));
}

TEST(ShellDiscovery, TheConfiguredPathWinsAndAMissingOneIsReported)
{
    // Another test in the same process may have left an outcome, which would hide the variable set
    // next.
    resetShellDiscoveryForTests();
    qputenv("QV_GIT_BASH_PATH", "/nonexistent/bash");
    try {
        runTask(findSuitableShell(std::nullopt));
        // Reached when no exception came; without it, a lookup that wrongly succeeded would pass
        // unnoticed.
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The configured Git Bash path does not exist: \"/nonexistent/bash\""));
    }
    // The outcome is kept for the process...
    qunsetenv("QV_GIT_BASH_PATH");
    // The variable is gone, yet the call still throws: both calls pass no MinGit path, so there is
    // no reason to retry.
    EXPECT_THROW(runTask(findSuitableShell(std::nullopt)), StateError);
    // ...but a MinGit bash that was not there at the first lookup gets its turn.
    EXPECT_EQ(runTask(findSuitableShell(QStringLiteral("/bin/bash"))), QStringLiteral("/bin/bash"));
    resetShellDiscoveryForTests();
    // After the reset the same call searches anew and finds the system's bash, which shows that
    // the earlier failure came from the kept outcome.
    EXPECT_EQ(runTask(findSuitableShell(std::nullopt)), QStringLiteral("/bin/bash"));
    resetShellDiscoveryForTests();
}

TEST(MinGit, ZipEntriesThatEscapeTheirFolderAreRefused)
{
    const QString root = QStringLiteral("/t/mingit");
    struct Case {
        const char* name;
        std::optional<QString> dest;
    };
    // "a/../b.txt" climbs but stays inside, so it is accepted in its collapsed form.
    // "../mingit2/x" would land in /t/mingit2, which begins with the root's text, so a prefix
    // comparison without a separator would let it through. Backslashes and drive letters must be
    // refused on every host.
    const Case cases[] = {
        {"usr/bin/bash.exe", QStringLiteral("/t/mingit/usr/bin/bash.exe")},
        {"a/../b.txt", QStringLiteral("/t/mingit/b.txt")},
        {"../../evil.txt", std::nullopt},
        {"..\\..\\evil.txt", std::nullopt},
        {"a/../../evil.txt", std::nullopt},
        {"/etc/evil", std::nullopt},
        {"C:\\Windows\\evil.dll", std::nullopt},
        {"../mingit2/x", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zipEntryDestination(root, QString::fromLatin1(c.name)), c.dest) << c.name;
}

TEST(MinGit, UnpackingWritesOnlyInsideTheFolder)
{
    QTemporaryDir dir;
    // The target lies two levels down, so "../../evil.txt" would land in the temporary folder
    // itself and "..\evil2.txt" in "inside", where the checks below can look for them.
    const QString target = QDir(dir.path()).filePath(QStringLiteral("inside/mingit"));
    // The bytes C3 A9 are é in UTF-8, so this entry checks that names are decoded as UTF-8.
    const QByteArray zip = makeZip({{"cmd/git.exe", "git"}, {"../../evil.txt", "evil"}, {"..\\evil2.txt", "evil"},
                                    {"etc/empty", ""}, {"docs/\xC3\xA9t\xC3\xA9.txt", "unicode"}});
    // Entries that escape are left out without an exception, and the remaining ones are still
    // written; bytes that are no archive at all do throw, as the last check shows.
    extractZip(zip, target);
    EXPECT_EQ(fileBytes(QDir(target).filePath(QStringLiteral("cmd/git.exe"))), "git");
    EXPECT_TRUE(QFile::exists(QDir(target).filePath(QStringLiteral("etc/empty"))));
    EXPECT_EQ(fileBytes(QDir(target).filePath(QStringLiteral("docs/\u00E9t\u00E9.txt"))), "unicode");
    EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("evil.txt"))));
    EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("inside/evil2.txt"))));
    EXPECT_THROW(extractZip(QByteArray("not a zip"), target), std::exception);
}

TEST(MinGit, ResolvesFromTheCheckedAssetOnceAndReusesTheFolder)
{
    test::TempAppRoot appRoot;
    QTemporaryDir dir;
    // A bash that runs here stands in for MinGit's sh.exe; the manager copies it to bash.exe.
    const QByteArray zip = makeZip({{"usr/bin/sh.exe", fileBytes(QStringLiteral("/bin/bash"))}, {"mingw64/bin/git.exe", "g"}});
    const QString asset = QDir(dir.path()).filePath(QStringLiteral("mingit.zip"));
    QFile f(asset);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(zip);
    // Closed before the manager runs, so that buffered bytes have reached the asset and its digest
    // can match.
    f.close();
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex());
    const QString support = QDir(dir.path()).filePath(QStringLiteral("support"));

    MinGitBinaryManager manager({asset, digest, support});
    auto first = manager.ensureReady();
    auto second = manager.ensureReady(); // arrives while the first runs, and waits for it
    // The second task is awaited first: when it returns, the bash path must already be set,
    // although the first call began the work.
    runTask(std::move(second), 30000);
    EXPECT_EQ(manager.bashPath(), manager.bashExecutable());
    runTask(std::move(first), 30000);
    EXPECT_EQ(manager.gitPath(), QDir(manager.folder()).filePath(QStringLiteral("mingw64/bin/git.exe")));
    // Runs the unpacked program, so a copy that exists but cannot be executed fails here.
    EXPECT_TRUE(runTask(verifyBash(*manager.bashPath()), 10000));

    // A later start finds the checked folder and never needs the asset.
    QFile::remove(asset);
    MinGitBinaryManager again({asset, digest, support});
    // With the asset deleted, this can succeed only from the folder that the first manager left.
    runTask(again.ensureReady(), 30000);
    EXPECT_EQ(again.bashPath(), again.bashExecutable());
}

TEST(MinGit, AWrongDigestLeavesNoFolder)
{
    QTemporaryDir dir;
    const QString asset = QDir(dir.path()).filePath(QStringLiteral("mingit.zip"));
    QFile f(asset);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(makeZip({{"usr/bin/bash.exe", "x"}}));
    f.close();
    MinGitBinaryManager manager({asset, QString(64, QLatin1Char('0')), QDir(dir.path()).filePath(QStringLiteral("support"))});
    // A wrong digest does not surface as an exception; the missing bash path and folder are the
    // signs of failure.
    runTask(manager.ensureReady(), 30000);
    EXPECT_EQ(manager.bashPath(), std::nullopt);
    EXPECT_FALSE(QDir(manager.folder()).exists());
}

TEST(MinGit, TheVersionCheckWantsGnuBash)
{
    // The exit code and the text must both fit: the second case has the right text with code 1,
    // the third code 0 with another shell.
    EXPECT_TRUE(isGnuBashVersionOutput(0, QStringLiteral("GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)")));
    EXPECT_FALSE(isGnuBashVersionOutput(1, QStringLiteral("GNU bash, version 5.2")));
    EXPECT_FALSE(isGnuBashVersionOutput(0, QStringLiteral("zsh 5.9")));
}

} // namespace
} // namespace tallisk
