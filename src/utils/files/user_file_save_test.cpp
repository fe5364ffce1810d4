#include "utils/files/user_file_save.h"

#include "platform/standard_folders.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tallisk {
namespace {

constexpr unsigned kOtherUid = 65534;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

struct stat statOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(native(path).constData(), &st), 0) << path.toStdString();
    return st;
}

// Bytes of a size the limits below cut through, different at every position.
QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + seed) % 26);
    return bytes;
}

enum ChildOutcome { savedInChild, conflictInChild, tooLargeInChild, deniedInChild, readOnlyInChild, otherInChild };

// Runs a save in a child process that first applies setup (a file-size limit, another user), so
// the limit or the identity never reaches this test process.
int saveInChild(const std::function<void()>& setup, const QString& path, const QByteArray& bytes,
                const std::optional<UserFileBasis>& basis)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        setup();
        const UserFileSaveResult r = saveUserFile(path, bytes, basis);
        int code = otherInChild;
        if (r.ok())
            code = savedInChild;
        else if (r.status == UserFileSaveResult::Status::conflict)
            code = conflictInChild;
        else if (r.reason.english().contains(QLatin1String("The file would be larger than the system allows")))
            code = tooLargeInChild;
        else if (r.reason.source == QLatin1String("Permission denied"))
            code = deniedInChild;
        else if (r.reason.source == QLatin1String("This file is read-only or belongs to another user, so it was not changed"))
            code = readOnlyInChild;
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A limit set before the application starts (a shell's ulimit), with the signal at the default
// a new process has; then the application's own start-up runs.
void limitFileSize(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_DFL);
    rlimit l{};
    ::getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
    letWritesPastTheFileSizeLimitFail();
}

// The application folder of the other user, theirs as every user's own is.
QString& otherUsersAppFolder()
{
    static QString folder;
    return folder;
}

// The other local user, when this test runs as root; else this user already is one that
// cannot write a folder it does not own.
void becomeOtherUser()
{
    if (::geteuid() == 0) {
        (void)::setgroups(0, nullptr);
        (void)::setgid(kOtherUid);
        (void)::setuid(kOtherUid);
        StandardFolders::redirectForTests(otherUsersAppFolder());
    }
}

class UserFileSaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Another user must reach the files below.
        ::chmod(native(dir.path()).constData(), 0755);
        otherUsersAppFolder() = path(QStringLiteral("other-users-app"));
        QDir().mkpath(otherUsersAppFolder());
        if (::geteuid() == 0)
            ASSERT_EQ(::chown(native(otherUsersAppFolder()).constData(), kOtherUid, kOtherUid), 0);
    }
    void TearDown() override { setUserFileSaveHookForTests({}); }
    QString path(const QString& name) const { return dir.filePath(name); }
    QStringList names() const { return QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden); }

    QTemporaryDir dir;
};

// What each kind of target keeps through a save, and what a save refuses.
TEST_F(UserFileSaveTest, HostileTargetsKeepTheirBytesLinksAndModes)
{
    const QByteArray oldText = pattern(98'897, 1);
    const QByteArray newText = pattern(120'000, 2);
    struct Case {
        const char* name;
        std::function<QString()> make; // the path saved
        std::function<int(const QString&)> save; // a ChildOutcome
        int outcome;
        QByteArray expected; // the bytes at the path afterwards
        std::function<void(const QString&)> check;
    };
    const auto here = [&](const QString& p) {
        const UserFileSaveResult r = saveUserFile(p, newText, UserFileBasis::ofBytes(oldText));
        return r.ok() ? savedInChild
               : r.status == UserFileSaveResult::Status::conflict ? conflictInChild
               : r.reason.source == QLatin1String("Not a regular file") ? otherInChild
                                                                        : -1;
    };
    const Case cases[] = {
        {"a hard link is written in place",
         [&] {
             writeBytes(path("hard.txt"), oldText);
             EXPECT_EQ(::link(native(path("hard.txt")).constData(), native(path("other-name.txt")).constData()), 0);
             return path("hard.txt");
         },
         here, savedInChild, newText,
         [&](const QString& p) {
             EXPECT_EQ(statOf(p).st_nlink, 2u);
             EXPECT_EQ(statOf(p).st_ino, statOf(path("other-name.txt")).st_ino);
             EXPECT_EQ(readBytes(path("other-name.txt")), newText);
         }},
        {"a private file stays private and keeps its owner and group",
         [&] {
             writeBytes(path("private.txt"), oldText);
             ::chmod(native(path("private.txt")).constData(), 0640);
             if (::geteuid() == 0)
                 EXPECT_EQ(::chown(native(path("private.txt")).constData(), kOtherUid, kOtherUid), 0);
             return path("private.txt");
         },
         here, savedInChild, newText,
         [&](const QString& p) {
             const struct stat st = statOf(p);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             if (::geteuid() == 0) {
                 EXPECT_EQ(st.st_uid, kOtherUid);
                 EXPECT_EQ(st.st_gid, kOtherUid);
             }
         }},
        {"a writable file in a folder its user cannot write",
         [&] {
             QDir().mkpath(path("locked"));
             writeBytes(path("locked/mine.txt"), oldText);
             if (::geteuid() == 0)
                 EXPECT_EQ(::chown(native(path("locked/mine.txt")).constData(), kOtherUid, kOtherUid), 0);
             ::chmod(native(path("locked/mine.txt")).constData(), 0664);
             ::chmod(native(path("locked")).constData(), 0555);
             return path("locked/mine.txt");
         },
         [&](const QString& p) { return saveInChild(becomeOtherUser, p, newText, UserFileBasis::ofBytes(oldText)); },
         savedInChild, newText,
         [&](const QString& p) { EXPECT_EQ(QDir(QFileInfo(p).absolutePath()).entryList(QDir::Files), QStringList{"mine.txt"}); }},
        {"a read-only file in a read-only folder is refused by name",
         [&] {
             QDir().mkpath(path("sealed"));
             writeBytes(path("sealed/theirs.txt"), oldText);
             ::chmod(native(path("sealed/theirs.txt")).constData(), 0444);
             ::chmod(native(path("sealed")).constData(), 0555);
             return path("sealed/theirs.txt");
         },
         [&](const QString& p) { return saveInChild(becomeOtherUser, p, newText, UserFileBasis::ofBytes(oldText)); },
         readOnlyInChild, oldText, {}},
        {"a read-only file in a folder anyone may write is refused by name",
         [&] {
             QDir().mkpath(path("shared-ro"));
             writeBytes(path("shared-ro/theirs.txt"), oldText);
             ::chmod(native(path("shared-ro/theirs.txt")).constData(), 0444);
             ::chmod(native(path("shared-ro")).constData(), 0777);
             return path("shared-ro/theirs.txt");
         },
         [&](const QString& p) { return saveInChild(becomeOtherUser, p, newText, UserFileBasis::ofBytes(oldText)); },
         readOnlyInChild, oldText, [&](const QString& p) { EXPECT_EQ(statOf(p).st_mode & 07777, 0444u); }},
        {"another user's writable file in a folder anyone may write keeps its owner",
         [&] {
             QDir().mkpath(path("shared-rw"));
             writeBytes(path("shared-rw/theirs.txt"), oldText);
             ::chmod(native(path("shared-rw/theirs.txt")).constData(), 0666);
             ::chmod(native(path("shared-rw")).constData(), 0777);
             return path("shared-rw/theirs.txt");
         },
         [&](const QString& p) { return saveInChild(becomeOtherUser, p, newText, UserFileBasis::ofBytes(oldText)); },
         savedInChild, newText, [&](const QString& p) { EXPECT_EQ(statOf(p).st_uid, ::geteuid()); }},
        {"a name at the system's limit saves",
         [&] {
             const QString p = path(QString(255 - 3, u'n') + QStringLiteral(".md"));
             writeBytes(p, oldText);
             return p;
         },
         here, savedInChild, newText, {}},
        {"a chain of links that leads nowhere yet writes where it ends",
         [&] {
             QDir().mkpath(path("ends"));
             EXPECT_TRUE(QFile::link(QStringLiteral("ends/new.md"), path("middle.md")));
             EXPECT_TRUE(QFile::link(QStringLiteral("middle.md"), path("chain.md")));
             return path("chain.md");
         },
         [&](const QString& p) { return int(saveUserFile(p, newText, UserFileBasis::absent()).ok() ? savedInChild : otherInChild); },
         savedInChild, newText,
         [&](const QString&) {
             EXPECT_TRUE(QFileInfo(path("middle.md")).isSymLink());
             EXPECT_EQ(readBytes(path("ends/new.md")), newText);
         }},
        {"a write cut by a file-size limit leaves a renamed file whole",
         [&] {
             writeBytes(path("limited.txt"), oldText);
             return path("limited.txt");
         },
         [&](const QString& p) { return saveInChild([] { limitFileSize(65'536); }, p, newText, UserFileBasis::ofBytes(oldText)); },
         tooLargeInChild, oldText,
         [&](const QString&) { EXPECT_FALSE(names().join(' ').contains(".tmp")) << names().join(' ').toStdString(); }},
        {"a file-size limit stops an in-place save before it writes",
         [&] {
             writeBytes(path("limited-hard.txt"), oldText);
             EXPECT_EQ(::link(native(path("limited-hard.txt")).constData(), native(path("limited-other.txt")).constData()), 0);
             return path("limited-hard.txt");
         },
         [&](const QString& p) { return saveInChild([] { limitFileSize(65'536); }, p, newText, UserFileBasis::ofBytes(oldText)); },
         tooLargeInChild, oldText,
         [&](const QString&) { EXPECT_EQ(readBytes(path("limited-other.txt")), oldText); }},
        {"a FIFO is refused without waiting for a writer",
         [&] {
             EXPECT_EQ(::mkfifo(native(path("fifo")).constData(), 0600), 0);
             return path("fifo");
         },
         [&](const QString& p) { return int(saveUserFile(p, newText, std::nullopt).ok() ? savedInChild : otherInChild); },
         otherInChild, QByteArray(), {}},
        {"a link to a device is refused",
         [&] {
             EXPECT_TRUE(QFile::link(QStringLiteral("/dev/null"), path("notes.md")));
             return path("notes.md");
         },
         [&](const QString& p) { return int(saveUserFile(p, newText, std::nullopt).ok() ? savedInChild : otherInChild); },
         otherInChild, QByteArray(), [&](const QString& p) { EXPECT_TRUE(QFileInfo(p).isSymLink()); }},
        {"a change that kept the size and the time is a conflict",
         [&] {
             writeBytes(path("copied.txt"), pattern(oldText.size(), 9));
             return path("copied.txt");
         },
         here, conflictInChild, pattern(oldText.size(), 9), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = c.make();
        EXPECT_EQ(c.save(p), c.outcome);
        if (QFileInfo(p).isFile())
            EXPECT_EQ(readBytes(p), c.expected);
        if (c.check)
            c.check(p);
    }
    ::chmod(native(path("locked")).constData(), 0755);
    ::chmod(native(path("sealed")).constData(), 0755);
    ::chmod(native(path("shared-ro")).constData(), 0755);
    ::chmod(native(path("shared-rw")).constData(), 0755);
}

// A file's temporary is the owner's alone until it carries the file's owner, group and mode, and
// it has them all before any of the text is in it: a group-private file's text is never in the
// user's own group, even for a moment.
// A save judged for the file a link led to writes only while the link still leads there.
TEST_F(UserFileSaveTest, ASaveJudgedForALinksTargetRefusesOnceTheLinkLeadsElsewhere)
{
    const QString shown = path(QStringLiteral("shown.txt"));
    const QString other = path(QStringLiteral("other.txt"));
    const QString at = path(QStringLiteral("at.txt"));
    ASSERT_TRUE(QFile::link(other, at));
    const UserFileSaveResult refused = saveUserFile(at, "payload", std::nullopt, shown);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.reason.english().contains(shown)) << refused.reason.english().toStdString();
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_FALSE(QFileInfo::exists(shown));

    ASSERT_TRUE(QFile::remove(at));
    ASSERT_TRUE(QFile::link(shown, at));
    EXPECT_TRUE(saveUserFile(at, "payload", std::nullopt, shown).ok());
    EXPECT_EQ(readBytes(shown), "payload");
}

TEST_F(UserFileSaveTest, TemporaryHasTheTargetsModeAndAttributesBeforeItHoldsTheText)
{
    for (const mode_t fileMode : {mode_t(0600), mode_t(0640)}) {
        SCOPED_TRACE(testing::Message() << std::oct << fileMode);
        const QString p = path(QStringLiteral("secret-%1.txt").arg(fileMode, 0, 8));
        writeBytes(p, "old");
        ::chmod(native(p).constData(), fileMode);
        // Another group where the user may give it (root, or a group of theirs), else their own.
        gid_t groups[64];
        const int count = ::getgroups(64, groups);
        const gid_t team = ::geteuid() == 0 ? gid_t(kOtherUid) : count > 1 ? groups[count - 1] : ::getegid();
        ASSERT_EQ(::chown(native(p).constData(), uid_t(-1), team), 0);
        const bool xattrs = ::setxattr(native(p).constData(), "user.origin", "mine", 4, 0) == 0;
        std::optional<struct stat> made, filled;
        setUserFileSaveHookForTests([&](UserFileSaveStage stage, const QString&) {
            for (const QString& name : names()) {
                if (!name.startsWith(QFileInfo(p).fileName() + QStringLiteral(".tmp.")))
                    continue;
                if (stage == UserFileSaveStage::temporaryMade)
                    made = statOf(path(name));
                if (stage == UserFileSaveStage::beforeReplace)
                    filled = statOf(path(name));
            }
        });
        ASSERT_TRUE(saveUserFile(p, "new text", UserFileBasis::ofBytes("old")).ok());
        setUserFileSaveHookForTests({});
        ASSERT_TRUE(made && filled);
        EXPECT_EQ(made->st_mode & 07777, 0600u);
        EXPECT_EQ(filled->st_mode & 07777, fileMode);
        EXPECT_EQ(filled->st_gid, team);
        EXPECT_EQ(statOf(p).st_mode & 07777, fileMode);
        EXPECT_EQ(statOf(p).st_gid, team);
        if (xattrs) {
            char value[16] = {};
            EXPECT_EQ(::getxattr(native(p).constData(), "user.origin", value, sizeof value), 4);
            EXPECT_STREQ(value, "mine");
        }
    }
}

// A file shared with another user through an access list stays shared after a rename.
TEST_F(UserFileSaveTest, AccessListsAreKept)
{
    writeBytes(path("shared.txt"), "old");
    // user::rw- user:65534:r-- group::r-- mask::r-- other::---, in the kernel's xattr form.
    QByteArray acl;
    const auto le16 = [&](quint16 v) { acl.append(char(v & 0xff)).append(char(v >> 8)); };
    const auto le32 = [&](quint32 v) { le16(quint16(v & 0xffff)); le16(quint16(v >> 16)); };
    le32(2);
    for (const auto& [tag, perm, id] : {std::tuple{0x01, 6, ~0u}, {0x02, 4, kOtherUid}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}}) {
        le16(quint16(tag));
        le16(quint16(perm));
        le32(id);
    }
    if (::setxattr(native(path("shared.txt")).constData(), "system.posix_acl_access", acl.constData(), size_t(acl.size()), 0) != 0)
        GTEST_SKIP() << "this file system keeps no access lists";
    ASSERT_TRUE(saveUserFile(path("shared.txt"), "new", UserFileBasis::ofBytes("old")).ok());
    QByteArray kept(256, '\0');
    const ssize_t n = ::getxattr(native(path("shared.txt")).constData(), "system.posix_acl_access", kept.data(), size_t(kept.size()));
    ASSERT_GT(n, 0);
    EXPECT_EQ(kept.left(n), acl);
    EXPECT_EQ(readBytes(path("shared.txt")), "new");
}

// Another program writes at each moment of a save, on the rename path and in place: its write
// is never lost, and the save says it met a conflict.
TEST_F(UserFileSaveTest, AnOutsideWriteAtAnyMomentOfASaveIsKept)
{
    for (const UserFileSaveStage stage : {UserFileSaveStage::beforeCheck, UserFileSaveStage::beforeReplace}) {
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(testing::Message() << "stage " << int(stage) << (linked ? " in place" : " renamed"));
            const QString p = path(QStringLiteral("race-%1-%2.txt").arg(int(stage)).arg(linked));
            writeBytes(p, "as read\n");
            if (linked)
                ASSERT_EQ(::link(native(p).constData(), native(p + ".link").constData()), 0);
            setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString& target) {
                if (at == stage)
                    writeBytes(target, "outside!\n"); // the same size, within the same second
            });
            const UserFileSaveResult r = saveUserFile(p, "the save\n", UserFileBasis::ofBytes("as read\n"));
            setUserFileSaveHookForTests({});
            EXPECT_EQ(r.status, UserFileSaveResult::Status::conflict);
            EXPECT_EQ(readBytes(p), "outside!\n");
        }
    }
    // A save in place sets the old text aside before it writes; another program's write while
    // it does (an append to a hard-linked file) is met by a check right before the write.
    {
        const QString p = path(QStringLiteral("aside.txt"));
        writeBytes(p, "as read\n");
        ASSERT_EQ(::link(native(p).constData(), native(p + ".link").constData()), 0);
        setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString& target) {
            if (at != UserFileSaveStage::inPlaceSetAside)
                return;
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("appended\n");
        });
        const UserFileSaveResult r = saveUserFile(p, "the save\n", UserFileBasis::ofBytes("as read\n"));
        setUserFileSaveHookForTests({});
        EXPECT_EQ(r.status, UserFileSaveResult::Status::conflict);
        EXPECT_EQ(readBytes(p), "as read\nappended\n");
        // Nothing is left to be put back at the next start over their text.
        finishInterruptedUserFileSaves();
        EXPECT_EQ(readBytes(p), "as read\nappended\n");
    }
    // Between the last check and the swap, another program saves as editors do (a temporary
    // renamed over the file) or writes the file where it is.
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed over" : "written in place");
        const QString p = path(QStringLiteral("late-%1.txt").arg(renamed));
        writeBytes(p, "as read\n");
        setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString& target) {
            if (at != UserFileSaveStage::afterLastCheck)
                return;
            if (!renamed) {
                writeBytes(target, "outside!\n");
                return;
            }
            writeBytes(target + ".theirs", "outside!\n");
            ASSERT_EQ(::rename(native(target + ".theirs").constData(), native(target).constData()), 0);
        });
        const UserFileSaveResult r = saveUserFile(p, "the save\n", UserFileBasis::ofBytes("as read\n"));
        setUserFileSaveHookForTests({});
        EXPECT_EQ(r.status, UserFileSaveResult::Status::conflict);
        EXPECT_EQ(readBytes(p), "outside!\n");
        EXPECT_EQ(names().filter(QStringLiteral("late-%1.txt.tmp.").arg(renamed)), QStringList()) << "a temporary was left";
    }
    // A new file finds another created meanwhile, before the last check or after it.
    for (const UserFileSaveStage stage : {UserFileSaveStage::beforeReplace, UserFileSaveStage::afterLastCheck}) {
        const QString p = path(QStringLiteral("new-%1.txt").arg(int(stage)));
        setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString& target) {
            if (at == stage)
                writeBytes(target, "first\n");
        });
        EXPECT_EQ(saveUserFile(p, "second\n", UserFileBasis::absent()).status, UserFileSaveResult::Status::conflict) << int(stage);
        setUserFileSaveHookForTests({});
        EXPECT_EQ(readBytes(p), "first\n") << int(stage);
        EXPECT_EQ(names().filter(QStringLiteral("new-%1.txt.tmp.").arg(int(stage))), QStringList()) << "a temporary was left";
    }
}

// A save written where the file is (for its other names) and killed part way, between the write
// and the cut of the old tail or as it writes: the next start, or the next save of the file, finds
// the file whole again, in its old text, and a later save goes through.
TEST_F(UserFileSaveTest, AnInPlaceSaveKilledPartWayLeavesTheFileWhole)
{
    const QByteArray old = pattern(200'000, 'o');
    const struct {
        const char* what;
        QByteArray next;
        UserFileSaveStage killedAt;
        bool mendAtStart; // else the next save mends it
    } cases[] = {
        {"shorter text, killed before the old tail is cut", pattern(1'000, 'n'), UserFileSaveStage::inPlaceWritten, true},
        {"shorter text, the next save mends it", pattern(1'000, 'n'), UserFileSaveStage::inPlaceWritten, false},
        {"longer text, killed before it is synced", pattern(300'000, 'l'), UserFileSaveStage::inPlaceWritten, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = path(QStringLiteral("killed-%1.txt").arg(n++));
        writeBytes(p, old);
        ASSERT_EQ(::link(native(p).constData(), native(p + ".other-name").constData()), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            setUserFileSaveHookForTests([&](UserFileSaveStage at, const QString&) {
                if (at == c.killedAt)
                    ::raise(SIGKILL);
            });
            (void)saveUserFile(p, c.next, UserFileBasis::ofBytes(old));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not killed";
        if (c.next.size() < old.size())
            ASSERT_EQ(readBytes(p), c.next + old.mid(c.next.size())) << "the kill came before the tail was cut";
        if (c.mendAtStart) {
            finishInterruptedUserFileSaves();
            const QByteArray now = readBytes(p);
            EXPECT_TRUE(now == old || now == c.next) << "neither text whole, " << now.size() << " bytes";
        }
        const QByteArray later = pattern(5'000, 'z');
        EXPECT_TRUE(saveUserFile(p, later, UserFileBasis::ofBytes(readBytes(p) == c.next ? c.next : old)).ok());
        EXPECT_EQ(readBytes(p), later);
        EXPECT_EQ(readBytes(p + ".other-name"), later);
    }
}

// A save killed between making its temporary and swapping it in leaves the temporary beside the
// user's file; the next start removes it, and only it: a file of the user's named like one stays.
TEST_F(UserFileSaveTest, ATemporaryLeftByAKilledSaveIsRemovedAtTheNextStart)
{
    const struct {
        const char* what;
        bool exists;
        bool link; // a link at the name, replaced through the folder-held save
    } cases[] = {
        {"an existing file", true, false},
        {"a new file", false, false},
        {"a link replaced by the file", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir().mkpath(path(QString::number(n)));
        const QString folder = path(QString::number(n++));
        const QString p = folder + QStringLiteral("/notes.md");
        if (c.link) {
            writeBytes(folder + QStringLiteral("/real.md"), "old");
            ASSERT_TRUE(QFile::link(folder + QStringLiteral("/real.md"), p));
        } else if (c.exists) {
            writeBytes(p, "old");
        }
        // The user's own files that look like the application's temporaries.
        writeBytes(p + QStringLiteral(".tmp.1a2b3c4d"), "mine");
        writeBytes(p + QStringLiteral(".tmp"), "mine too");
        const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        const pid_t pid = ::fork();
        if (pid == 0) {
            setUserFileSaveHookForTests([](UserFileSaveStage at, const QString&) {
                if (at == UserFileSaveStage::beforeReplace)
                    ::raise(SIGKILL);
            });
            if (c.link) {
                const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY);
                (void)saveUserFileInFolder(fd, QStringLiteral("notes.md"), p, "new", std::nullopt);
            } else {
                (void)saveUserFile(p, "new", std::nullopt);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not killed";
        EXPECT_GT(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), before.size()) << "the kill left nothing behind";

        finishInterruptedUserFileSaves();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), before);
        EXPECT_EQ(readBytes(p + QStringLiteral(".tmp.1a2b3c4d")), "mine");
        if (c.exists)
            EXPECT_EQ(readBytes(p), "old");
    }
}

// Without a place to set the old text aside, a kill midway would leave the file torn with
// nothing to mend it from: the in-place save does not start, and says why.
TEST_F(UserFileSaveTest, AnInPlaceSaveWithNowhereToSetTheOldTextAsideChangesNothing)
{
    const QString folder = QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("interrupted-saves"));
    const QString aside = folder + QStringLiteral(".moved");
    const bool existed = QFileInfo(folder).isDir();
    if (existed)
        ASSERT_TRUE(QDir().rename(folder, aside));
    QDir().mkpath(QFileInfo(folder).absolutePath());
    writeBytes(folder, "a file where the folder would be");
    const QByteArray old = pattern(20'000, 'o');
    const QString p = path(QStringLiteral("linked.txt"));
    writeBytes(p, old);
    ASSERT_EQ(::link(native(p).constData(), native(p + ".other-name").constData()), 0);
    const UserFileSaveResult r = saveUserFile(p, pattern(30'000, 'n'), UserFileBasis::ofBytes(old));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.reason.english().contains(QLatin1String("could not be set aside"))) << r.reason.english().toStdString();
    EXPECT_EQ(readBytes(p), old);
    EXPECT_EQ(readBytes(p + ".other-name"), old);
    ASSERT_TRUE(QFile::remove(folder));
    if (existed)
        ASSERT_TRUE(QDir().rename(aside, folder));
    EXPECT_TRUE(saveUserFile(p, pattern(30'000, 'n'), UserFileBasis::ofBytes(old)).ok());
}

// The mend at the next start puts back only what the killed save tore: a file someone changed
// in place after the kill (an editor keeping hard links, an append) is theirs, and a file whose
// folder is out of reach now is mended once it is back.
TEST_F(UserFileSaveTest, TheMendAfterAKillTouchesOnlyWhatTheSaveTore)
{
    const QByteArray old = pattern(200'000, 'o');
    const QByteArray next = pattern(1'000, 'n');
    const struct {
        const char* what;
        std::function<void(const QString& file, const QString& folder)> after;
        bool mended; // else the file stays as `after` left it
    } cases[] = {
        {"nothing happened since", [](const QString&, const QString&) {}, true},
        {"rewritten in place by another editor",
         [](const QString& file, const QString&) {
             const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "MY HAND-WRITTEN FIX", 19), 19);
             ::close(fd);
         },
         false},
        {"appended to", [](const QString& file, const QString&) {
             QFile f(file);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("\nappended line");
         },
         false},
        {"its folder out of reach at the first start",
         [](const QString&, const QString& folder) {
             ASSERT_TRUE(QDir().rename(folder, folder + ".away"));
             finishInterruptedUserFileSaves();
             ASSERT_TRUE(QDir().rename(folder + ".away", folder));
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = path(QStringLiteral("mend-%1").arg(n++));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString p = folder + QStringLiteral("/notes.txt");
        writeBytes(p, old);
        ASSERT_EQ(::link(native(p).constData(), native(p + ".other-name").constData()), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            setUserFileSaveHookForTests([](UserFileSaveStage at, const QString&) {
                if (at == UserFileSaveStage::inPlaceWritten)
                    ::raise(SIGKILL);
            });
            (void)saveUserFile(p, next, UserFileBasis::ofBytes(old));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        c.after(p, folder);
        const QByteArray before = readBytes(p);
        finishInterruptedUserFileSaves();
        if (c.mended)
            EXPECT_EQ(readBytes(p), old);
        else
            EXPECT_EQ(readBytes(p), before);
    }
}

// A file system of its own, filled up: a save that finds no room says so and leaves the file as
// it was, whole, whether it goes through a temporary or is written in place for its links. Runs
// in a child with a mount namespace (and a user namespace of its own unless root).
TEST_F(UserFileSaveTest, AFullFileSystemLeavesEveryFileWhole)
{
    enum : int { whole = 0, noNamespace = 90, noMount = 91, savedWithoutRoom = 92, shortened = 93, noReason = 94, notFull = 95 };
    const QString root = path(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(root));
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto put = [](const char* file, const QByteArray& text) {
            const int fd = ::open(file, O_WRONLY);
            const bool ok = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
            if (fd >= 0)
                ::close(fd);
            return ok;
        };
        if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0)
            ::_exit(noNamespace);
        if (uid != 0 && (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1")
                         || !put("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1")))
            ::_exit(noNamespace);
        (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount("tmpfs", native(root).constData(), "tmpfs", 0, "size=256k") != 0)
            ::_exit(noMount);
        const QByteArray oldText = pattern(64 * 1024, 'o'), newText = pattern(96 * 1024, 'n');
        for (const bool linked : {false, true}) {
            const QString file = root + (linked ? QStringLiteral("/linked.txt") : QStringLiteral("/plain.txt"));
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly) || f.write(oldText) != oldText.size())
                ::_exit(noMount);
            f.close();
            if (linked && ::link(native(file).constData(), native(file + ".link").constData()) != 0)
                ::_exit(noMount);
            // Every block left is taken.
            const int filler = ::open(native(root + "/filler").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const QByteArray block(4096, 'f');
            while (::write(filler, block.constData(), size_t(block.size())) > 0) {
            }
            const bool full = errno == ENOSPC;
            ::close(filler);
            if (!full)
                ::_exit(notFull);
            const UserFileSaveResult r = saveUserFile(file, newText, UserFileBasis::ofBytes(oldText));
            if (r.ok())
                ::_exit(savedWithoutRoom);
            if (readBytes(file) != oldText || (linked && readBytes(file + ".link") != oldText))
                ::_exit(shortened);
            if (r.reason.english() != QLatin1String("The disk is full"))
                ::_exit(noReason);
            ::unlink(native(root + "/filler").constData());
        }
        ::_exit(whole);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == noNamespace || code == noMount)
        GTEST_SKIP() << "the kernel refuses this test a file system of its own (" << (code == noNamespace ? "unshare" : "mount tmpfs") << ")";
    EXPECT_EQ(code, int(whole)) << "92: saved without room, 93: a file changed or was cut short, 94: the reason was not named, 95: the file system never filled";
}

// Another program saves once at a moment of its own during each save: whatever the moment, its
// file is what is left, and the save says whether it wrote first or met a conflict.
TEST_F(UserFileSaveTest, AnOutsideSaveAtARandomMomentIsNeverLost)
{
    std::mt19937 random(20261219);
    int conflicts = 0, saved = 0;
    for (int round = 0; round < 200; ++round) {
        const bool linked = round % 2 == 1;
        const QString p = path(QStringLiteral("random-%1.txt").arg(round));
        writeBytes(p, pattern(4096, 'r'));
        if (linked)
            ASSERT_EQ(::link(native(p).constData(), native(p + ".link").constData()), 0);
        const QByteArray theirs = "outside " + QByteArray::number(round) + "\n";
        const unsigned spin = random() % 200000;
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go.load())
                std::this_thread::yield();
            for (volatile unsigned i = 0; i < spin; i = i + 1) {
            }
            const QByteArray temp = native(p + ".theirs");
            const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            (void)!::write(fd, theirs.constData(), size_t(theirs.size()));
            ::close(fd);
            ::rename(temp.constData(), native(p).constData());
        });
        go = true;
        const UserFileSaveResult r = saveUserFile(p, pattern(8192, 's'), UserFileBasis::ofBytes(pattern(4096, 'r')));
        other.join();
        ASSERT_NE(r.status, UserFileSaveResult::Status::failed) << r.reason.english().toStdString();
        (r.ok() ? saved : conflicts)++;
        ASSERT_EQ(readBytes(p), theirs) << "round " << round << (r.ok() ? ", saved over the other program's file" : ", conflict");
    }
    // Both orders were met; neither lost a write.
    RecordProperty("conflicts", conflicts);
    RecordProperty("saved", saved);
}

} // namespace
} // namespace tallisk
