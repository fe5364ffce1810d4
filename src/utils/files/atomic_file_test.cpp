/*
 * Runs writeFileAtomically against real temporary folders and judges each write by its result, by
 * the bytes read back and by the folder's whole listing, so that a leftover temporary fails a test
 * just as wrong content does. Small helpers plant files without the writer, list hidden entries as
 * well, and lower the process's file size limit to make a write stop half-way. One test puts the
 * confined writer through the same name lengths, and the last lets several threads compete for one
 * file.
 */
#include "utils/files/atomic_file.h"
#include "utils/files/confined_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

using namespace tallisk;

namespace {

// ASSERT_TRUE returns from this helper only: a failed open is recorded as a failure, but the
// calling test runs on.
void writeRaw(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Hidden shows dot-named temporaries and System shows dangling links, both of which a plain
// listing would pass over. Sorting by name lets callers compare with a fixed list.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Lets writes beyond limit bytes fail with EFBIG instead of killing the process.
class FileSizeLimit {
public:
    // The limit and the signal's handling belong to the whole process, so keep this object's scope
    // down to the write that should fail.
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignored before the limit drops, so that no write can meet the new limit while the signal
        // still ends the process.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit moves. An unprivileged process cannot raise a lowered hard limit
        // again, and the destructor could then not restore it.
        rlimit l = saved_;
        l.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        // Undone in the opposite order: the limit goes up before the old handler returns.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

} // namespace

TEST(AtomicFile, WritesReplacesAndCreatesParents)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a/b/prefs.json");

    // Without createParents a missing folder is an error, and not even the first one, "a", may be
    // left behind.
    auto missing = writeFileAtomically(path, "x");
    EXPECT_FALSE(missing);
    EXPECT_FALSE(missing.error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("a")));

    ASSERT_TRUE(writeFileAtomically(path, "first", {.createParents = true}));
    EXPECT_EQ(readFileBytes(path), QByteArray("first"));
    // Empty bytes are content like any other: the file must end up empty. An empty value differs
    // from std::nullopt, which the last line expects for a file that does not exist.
    ASSERT_TRUE(writeFileAtomically(path, QByteArray()));
    EXPECT_EQ(readFileBytes(path), QByteArray());
    ASSERT_TRUE(writeFileAtomically(path, "second"));
    EXPECT_EQ(readFileBytes(path), QByteArray("second"));
    EXPECT_EQ(entries(dir.filePath("a/b")), QStringList{"prefs.json"});

    EXPECT_EQ(readFileBytes(dir.filePath("nothing")), std::nullopt);
}

// A name near the file system's 255-byte limit leaves no room for a temporary's suffix; both
// writers still create and replace such a file and leave nothing else behind.
TEST(AtomicFile, NamesUpToTheLengthLimitAreWrittenAndReplaced)
{
    // With a four-byte suffix such as ".tmp", 251 + 4 = 255 just fits and 252 + 4 = 256 does not.
    // The limit counts encoded bytes: 85 characters of three UTF-8 bytes each make 255. The last
    // name is hidden, 1 + 254 = 255.
    const QString names[] = {QString(251, u'n'), QString(252, u'n'), QString(255, u'n'), QString(85, QChar(0x6811)) /* 255 bytes */,
                             QStringLiteral(".") + QString(254, u'h')};
    // One signature for both writers; in a failure's trace, writer 0 is the atomic one and writer
    // 1 the confined one.
    const std::function<AtomicWriteResult(const QString&, const QString&, const QByteArray&)> writers[] = {
        [](const QString& folder, const QString& name, const QByteArray& bytes) { return writeFileAtomically(folder + u'/' + name, bytes); },
        [](const QString& folder, const QString& name, const QByteArray& bytes) { return writeConfinedFile(folder, name, bytes); },
    };
    for (const QString& name : names) {
        for (size_t w = 0; w < std::size(writers); ++w) {
            SCOPED_TRACE(std::to_string(QFile::encodeName(name).size()) + " bytes, writer " + std::to_string(w));
            // A fresh folder for each pair, so the listing below must hold exactly one name.
            QTemporaryDir dir;
            ASSERT_TRUE(writers[w](dir.path(), name, "first")) << "created";
            ASSERT_TRUE(writers[w](dir.path(), name, "second")) << "replaced";
            EXPECT_EQ(readFileBytes(dir.filePath(name)), QByteArray("second"));
            EXPECT_EQ(entries(dir.path()), QStringList{name});
        }
    }
}

TEST(AtomicFile, KeepsPermissionsOfTheFileItReplaces)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("secret.json");
    writeRaw(path, "old");
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // 0600 is narrower than the 0644 a new file gets under the common umask 022, so a replacement
    // with default permissions would show.
    ASSERT_TRUE(QFile::setPermissions(path, ownerOnly));
    ASSERT_TRUE(writeFileAtomically(path, "new"));
    const auto groupAndOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Masked because Qt also reports the current user's own rights as separate flags, which would
    // spoil a plain comparison.
    EXPECT_EQ(QFile::permissions(path) & (ownerOnly | groupAndOthers), ownerOnly);
}

TEST(AtomicFile, ReplacesAStaleTemporaryWithoutFollowingIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("state.json");
    const QString victim = dir.filePath("victim");
    writeRaw(victim, "untouched");
    // The link stands at the temporary's name. A writer that simply opened and truncated that name
    // would put "fresh" into victim.
    ASSERT_TRUE(QFile::link(victim, path + ".tmp"));

    ASSERT_TRUE(writeFileAtomically(path, "fresh"));
    EXPECT_EQ(readFileBytes(path), QByteArray("fresh"));
    EXPECT_EQ(readFileBytes(victim), QByteArray("untouched"));
    EXPECT_FALSE(QFileInfo(path + ".tmp").isSymLink());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(entries(dir.path()), (QStringList{"state.json", "victim"}));
}

TEST(AtomicFile, FailureLeavesOldContentAndNoTemporary)
{
    struct Case {
        const char* name;
        // Arranges the failure below dir; returns the file to write.
        std::function<QString(const QString& dir)> arrange;
        // RLIM_INFINITY means that no limit is installed for the case.
        rlim_t fileSizeLimit = RLIM_INFINITY;
        // False where the failure rests on folder permissions; such a case is skipped for root.
        bool bindsRoot = true;
    };
    const auto existing = [](const QString& dir) {
        writeRaw(dir + "/target", "old content");
        return dir + "/target";
    };
    const std::vector<Case> cases = {
        {"target is a folder",
         [](const QString& dir) {
             QDir().mkpath(dir + "/target/inner");
             return dir + "/target";
         }},
        {"write fails part-way", existing, 4096},
        {"folder is read-only",
         [&](const QString& dir) {
             const QString path = existing(dir);
             QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
             return path;
         },
         RLIM_INFINITY, false},
    };
    // 65536 bytes against a limit of 4096: the first part can be stored before the write fails, so
    // there is a partial temporary to clean up.
    const QByteArray big(64 * 1024, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bindsRoot && geteuid() == 0)
            continue; // folder permissions do not stop root
        QTemporaryDir root;
        // The case works in a subfolder, so making it read-only leaves the temporary root itself
        // writable.
        const QString dir = root.filePath("d");
        QDir().mkpath(dir);
        const QString path = c.arrange(dir);
        // Taken after arrange, so the checks compare with the state the write actually met.
        const auto before = readFileBytes(path);
        const QStringList entriesBefore = entries(dir);

        AtomicWriteResult result;
        {
            // Held in an optional so that only some cases set a limit, and in a block so that it
            // is lifted before the checks run.
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit != RLIM_INFINITY)
                limit.emplace(c.fileSizeLimit);
            result = writeFileAtomically(path, big);
        }

        EXPECT_FALSE(result);
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_EQ(readFileBytes(path), before);
        EXPECT_EQ(entries(dir), entriesBefore);
        // Without write permission the cleanup of root could not delete what is in the folder. The
        // checks above are EXPECT, not ASSERT, so none of them returns before this.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

// Writers of one file that spell it differently (through a linked folder, through "..") share
// its temporary, so they must take turns: each write succeeds and the file is always one whole.
TEST(AtomicFile, TwoSpellingsOfOneFileTakeTurns)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("real"));
    ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("linked")));
    // The ".." spelling can be tidied as text, but the linked one is recognised as the same file
    // only by asking the file system.
    const QStringList spellings{dir.filePath("real/state.json"), dir.filePath("linked/state.json"),
                                dir.filePath("real/../real/state.json")};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // w is captured by value because the loop changes it while the threads run. Each writer fills
    // its bytes with its own letter, 'a', 'b' or 'c', and together they make 3 × 300 = 900 writes.
    for (int w = 0; w < spellings.size(); ++w)
        writers.emplace_back([&, w] {
            const QByteArray bytes = QByteArray(4096, char('a' + w));
            for (int i = 0; i < 300; ++i)
                if (!writeFileAtomically(spellings[w], bytes, {.durable = false}))
                    ++failures;
        });
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::optional<QByteArray> last = readFileBytes(spellings[0]);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 4096);
    // Which writer comes last is open, but all 4096 bytes must be the same letter; a file mixed
    // from two writers would count fewer.
    EXPECT_EQ(last->count(last->front()), 4096);
    EXPECT_EQ(entries(dir.filePath("real")), QStringList{"state.json"});
}
