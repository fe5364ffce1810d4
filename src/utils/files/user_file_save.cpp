#include "utils/files/user_file_save.h"

#include "utils/files/judged_write.h"
#include "utils/files/temporary_name.h"

#include "platform/standard_folders.h"
#include "utils/async/completer.h"
#include "utils/files/fs_paths.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSaveFile>
#include <QtCore/QSet>

#include <limits>
#include <mutex>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#endif

namespace tallisk {

namespace {

std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}
std::function<void(UserFileSaveStage, const QString&)>& hookSlot()
{
    static std::function<void(UserFileSaveStage, const QString&)> hook;
    return hook;
}
void runHook(UserFileSaveStage stage, const QString& path)
{
    std::function<void(UserFileSaveStage, const QString&)> hook;
    {
        std::lock_guard lock(hookMutex());
        hook = hookSlot();
    }
    if (hook)
        hook(stage, path);
}

// Savers on workers of this process, one at a time per file, beside the turn the UI side takes.
std::mutex& fileMutex(const QString& key)
{
    // Never destroyed, like the atomic writer's: a save still running on a worker at exit uses it.
    static auto* registry = new std::mutex;
    static auto* mutexes = new QHash<QString, std::shared_ptr<std::mutex>>;
    std::lock_guard lock(*registry);
    auto& m = (*mutexes)[key];
    if (!m)
        m = std::make_shared<std::mutex>();
    return *m;
}

UserFileSaveResult failed(ShownText reason)
{
    UserFileSaveResult r;
    r.status = UserFileSaveResult::Status::failed;
    r.reason = std::move(reason);
    return r;
}

UserFileSaveResult conflict()
{
    UserFileSaveResult r;
    r.status = UserFileSaveResult::Status::conflict;
    r.reason = ShownText{I18N_NOOP("The file has changed on disk since it was read"), {}};
    return r;
}

} // namespace

bool stillLeadsTo(const QString& path, const QString& target)
{
    return FsPaths::realpathBestEffort(QFileInfo(path).absoluteFilePath()) == target;
}

namespace {

// Through every link of a chain, a dangling one too: the file written is the one a permission
// decision judged, since both resolve the same way. None for a loop.
std::optional<QString> resolveTarget(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isSymLink())
        return path;
    return FsPaths::realpathBestEffort(info.absoluteFilePath());
}

#ifdef Q_OS_UNIX

ShownText reasonOf(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return {I18N_NOOP("The disk is full"), {}};
    case EROFS:
        return {I18N_NOOP("The disk or folder is read-only"), {}};
    case EACCES:
    case EPERM:
        return {I18N_NOOP("Permission denied"), {}};
    case EFBIG:
        return {I18N_NOOP("The file would be larger than the system allows"), {}};
    case EIO:
        return {I18N_NOOP("The disk reported an error"), {}};
    case ENOENT:
    case ENOTDIR:
        return {I18N_NOOP("The folder does not exist"), {}};
    case ENAMETOOLONG:
        return {I18N_NOOP("The name is longer than the system allows"), {}};
    case ELOOP:
        return {I18N_NOOP("The path runs through too many links"), {}};
    case EISDIR:
        return {I18N_NOOP("A folder stands at that name"), {}};
    case ETXTBSY:
        return {I18N_NOOP("The file is a program that is running"), {}};
    case EMLINK:
        return {I18N_NOOP("The folder cannot hold more entries"), {}};
    case EXDEV:
        return {I18N_NOOP("The save would cross from one disk to another, which the system does not allow"), {}};
    default:
        // The system's own words are English and of any length: only the number is passed on.
        return {I18N_NOOP("The system refused the save (error {code})"), {{QStringLiteral("code"), QString::number(error)}}};
    }
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// errno of the failed write, 0 when every byte went.
int writeAllAt(int fd, const char* data, qint64 size, qint64 offset, qint64* written)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *written = done;
            return errno;
        }
        done += n;
    }
    *written = done;
    return 0;
}

std::optional<QByteArray> readAllFd(int fd, qint64 limit)
{
    QByteArray bytes;
    char buffer[64 * 1024];
    qint64 offset = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, qsizetype(n));
        offset += n;
        if (offset > limit)
            return bytes; // longer than expected is enough to tell
    }
}

bool matchesBasis(int fd, const struct stat& st, const UserFileBasis& basis)
{
    if (basis.presence == UserFileBasis::Presence::missing)
        return false;
    if (qint64(st.st_size) != basis.size)
        return false;
    if (basis.inode && quint64(st.st_ino) != basis.inode)
        return false;
    if (basis.notModifiedAfter) {
        const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        if (ms > basis.notModifiedAfter->toMSecsSinceEpoch())
            return false;
    }
    const auto bytes = readAllFd(fd, basis.size);
    return bytes && QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256) == basis.sha256;
}

// The state of the file a check found: none when it is missing.
struct Present {
    struct stat st {};
    bool exists = false;
};

// Opens and checks the target; an error reason, a conflict, or the open file.
// The folder a save writes in, held open, and the file's name in it: every step of the save is
// taken from that folder, so a folder on the way swapped for a link meanwhile is never followed.
struct Place {
    int dir = -1;
    QByteArray name;
};

std::optional<UserFileSaveResult> checkTarget(const Place& at, const std::optional<UserFileBasis>& basis, Fd& readFd,
                                              Present& present)
{
    // The name was resolved through its links before: one standing there now was put there since.
    readFd.fd = ::openat(at.dir, at.name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (readFd.fd < 0) {
        if (errno != ENOENT)
            return failed(reasonOf(errno));
        present.exists = false;
        if (basis && basis->presence == UserFileBasis::Presence::present)
            return conflict();
        return std::nullopt;
    }
    present.exists = true;
    if (::fstat(readFd.fd, &present.st) != 0)
        return failed(reasonOf(errno));
    if (!S_ISREG(present.st.st_mode))
        return failed(ShownText{I18N_NOOP("Not a regular file"), {}});
    if (basis && !matchesBasis(readFd.fd, present.st, *basis))
        return conflict();
    return std::nullopt;
}

// "<name>.tmp.<random>", which watchers read as the file itself; a name too long for that
// suffix gets a short one of its own, so that it still has a temporary beside it.
QByteArray temporaryBeside(const Place& at)
{
    const QByteArray random = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const long nameMax = ::fpathconf(at.dir, _PC_NAME_MAX);
    return temporaryNameFor(at.name, ".tmp." + random, nameMax);
}

QString journalFolder();

// The notes of this process's temporaries still in use, which a sweep leaves alone.
struct LiveTemporaryNotes {
    std::mutex lock;
    QSet<QString> paths;
};
LiveTemporaryNotes& liveTemporaryNotes()
{
    static LiveTemporaryNotes notes;
    return notes;
}

// A temporary beside a user's file is named in a note in the application's own folder before it
// is made, and the note goes when the save ends, whatever became of the temporary: a save killed
// in between leaves the note, and the sweep at the next start removes that temporary, never a
// file of the user's that merely looks like one.
class TemporaryNote {
public:
    TemporaryNote(const Place& at, const QString& target, const QByteArray& temp)
    {
        struct stat folder {};
        if (::fstat(at.dir, &folder) != 0 || !makeOwnerOnlyFolder(journalFolder()))
            return;
        Json note = Json::object();
        note["folder"] = QFileInfo(target).absolutePath();
        note["device"] = quint64(folder.st_dev);
        note["inode"] = quint64(folder.st_ino);
        note["name"] = QString::fromLatin1(temp.toBase64());
        const QByteArray key = QByteArray::number(quint64(folder.st_dev)) + ':' + QByteArray::number(quint64(folder.st_ino)) + '/' + temp;
        path_ = QDir(journalFolder()).filePath(QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32))
                                               + QStringLiteral(".temporary"));
        {
            std::lock_guard guard(liveTemporaryNotes().lock);
            liveTemporaryNotes().paths.insert(path_);
        }
        // Not synced: a kill keeps what was written; a power cut may lose the note, which costs
        // no more than a temporary left over.
        const QByteArray bytes = toJsonBytes(note);
        Fd fd;
        fd.fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        qint64 written = 0;
        if (fd.fd < 0 || writeAllAt(fd.fd, bytes.constData(), bytes.size(), 0, &written) != 0)
            forget();
    }
    ~TemporaryNote() { forget(); }
    TemporaryNote(const TemporaryNote&) = delete;
    TemporaryNote& operator=(const TemporaryNote&) = delete;

private:
    void forget()
    {
        if (path_.isEmpty())
            return;
        ::unlink(QFile::encodeName(path_).constData());
        std::lock_guard guard(liveTemporaryNotes().lock);
        liveTemporaryNotes().paths.remove(path_);
        path_.clear();
    }
    QString path_;
};

// Removes the temporary a note names when it is still this user's regular file in the very
// folder the note was made for; the note goes unless that folder is out of reach now (a drive
// not mounted), for a later start.
void sweepTemporaryNote(const QString& notePath)
{
    const RegularFileRead read = readRegularFile(notePath, 64 * 1024);
    const std::optional<Json> note = read.ok() ? tryParseJson(read.bytes) : std::nullopt;
    const QString folder = note ? jsonString(*note, "folder") : QString();
    const QByteArray name = note ? QByteArray::fromBase64(jsonString(*note, "name").toLatin1()) : QByteArray();
    if (!folder.isEmpty() && !name.isEmpty() && !name.contains('/') && name != "." && name != "..") {
        Fd dir;
        dir.fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir.fd < 0 && errno != ENOENT && errno != ENOTDIR)
            return;
        struct stat held {}, st {};
        if (dir.fd >= 0 && ::fstat(dir.fd, &held) == 0 && quint64(held.st_dev) == quint64(jsonInt(*note, "device"))
            && quint64(held.st_ino) == quint64(jsonInt(*note, "inode")) && ::fstatat(dir.fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlinkat(dir.fd, name.constData(), 0);
    }
    ::unlink(QFile::encodeName(notePath).constData());
}

void copyOwnerAndAttributes(int from, int to, const struct stat& st)
{
    // Only root may give a file away; the group is kept where the user belongs to it.
    if (::fchown(to, st.st_uid, st.st_gid) != 0)
        (void)::fchown(to, uid_t(-1), st.st_gid);
    // The mode last, after the access lists: until then the temporary stays owner-only.
    struct FinalMode {
        int fd;
        mode_t mode;
        ~FinalMode() { (void)::fchmod(fd, mode); }
    } finalMode{to, st.st_mode & 07777};
    const ssize_t listSize = ::flistxattr(from, nullptr, 0);
    if (listSize <= 0)
        return;
    QByteArray names(listSize, '\0');
    const ssize_t got = ::flistxattr(from, names.data(), size_t(names.size()));
    for (qsizetype at = 0; at < got;) {
        const char* name = names.constData() + at;
        at += qsizetype(std::strlen(name)) + 1;
        const ssize_t valueSize = ::fgetxattr(from, name, nullptr, 0);
        if (valueSize < 0)
            continue;
        QByteArray value(valueSize, '\0');
        const ssize_t n = ::fgetxattr(from, name, value.data(), size_t(value.size()));
        if (n >= 0)
            (void)::fsetxattr(to, name, value.constData(), size_t(n), 0);
    }
}

UserFileSaveResult finished(int fd)
{
    UserFileSaveResult r;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        r.mtime = QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
        r.inode = quint64(st.st_ino);
    }
    return r;
}

// An in-place save cannot swap the whole file in at once: until its new bytes are whole and on
// the disk, the old ones wait in the application's own folder beside a note of the file, so a
// save killed midway (between the write and the cut of an old tail, say) is undone on the next
// start or the next save of that file.
QString journalFolder()
{
    return QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("interrupted-saves"));
}

QString journalStem(const QString& target)
{
    return QDir(journalFolder()).filePath(QString::fromLatin1(QCryptographicHash::hash(target.toUtf8(), QCryptographicHash::Sha256).toHex().left(32)));
}

constexpr qint64 kMaxJournalNoteBytes = 64 * 1024;

void dropJournal(const QString& stem)
{
    // The note goes first: old bytes without a note are never used.
    for (const char* part : {".json", ".old", ".new"}) {
        QFile::remove(stem + QLatin1String(part));
        QFile::remove(stem + QLatin1String(part) + QStringLiteral(".tmp")); // left by a kill while it was written
    }
}

// What a save killed while writing over the file leaves: the new bytes up to some point, the
// old ones after it. Anything else was written by someone after the kill and is theirs.
bool isTornBetween(const QByteArray& now, const QByteArray& old, const QByteArray& next)
{
    qsizetype prefix = 0;
    while (prefix < now.size() && prefix < next.size() && now[prefix] == next[prefix])
        ++prefix;
    if (now.size() > old.size())
        return now.size() <= next.size() && prefix == now.size();
    if (now.size() != old.size())
        return false;
    // The old tail: from the first index on which now and old agree to the end.
    qsizetype tail = now.size();
    while (tail > 0 && now[tail - 1] == old[tail - 1])
        --tail;
    return tail <= prefix;
}

// One file of the note, owner-only in the owner-only folder: the errno of a failure, 0 once it
// is whole on the disk.
int writeJournalFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temp = target + ".tmp";
    Fd fd;
    fd.fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd.fd < 0)
        return errno;
    qint64 written = 0;
    int error = writeAllAt(fd.fd, bytes.constData(), bytes.size(), 0, &written);
    if (!error && ::fsync(fd.fd) != 0 && errno != EINVAL)
        error = errno;
    if (!error && ::rename(temp.constData(), target.constData()) != 0)
        error = errno;
    if (error)
        ::unlink(temp.constData());
    return error;
}

// The errno of why the old bytes could not be kept, 0 once they are: without them a kill
// midway would leave the file torn, so the save does not go ahead.
int journalInPlace(const QString& target, const struct stat& st, const QByteArray& old, const QByteArray& next)
{
    errno = 0;
    if (!makeOwnerOnlyFolder(journalFolder()))
        return errno ? errno : EACCES;
    const QString stem = journalStem(target);
    // Both texts: the mend at the next start tells a torn save from a later edit by them.
    Json note = Json::object();
    note["target"] = target;
    note["device"] = quint64(st.st_dev);
    note["inode"] = quint64(st.st_ino);
    note["oldSize"] = old.size();
    note["oldSha256"] = QString::fromLatin1(QCryptographicHash::hash(old, QCryptographicHash::Sha256).toHex());
    note["newSize"] = next.size();
    note["newSha256"] = QString::fromLatin1(QCryptographicHash::hash(next, QCryptographicHash::Sha256).toHex());
    int error = writeJournalFile(stem + QStringLiteral(".old"), old);
    if (!error)
        error = writeJournalFile(stem + QStringLiteral(".new"), next);
    if (!error)
        error = writeJournalFile(stem + QStringLiteral(".json"), toJsonBytes(note));
    if (error)
        dropJournal(stem);
    return error;
}

ShownText setAsideFailure(int error)
{
    const ShownText why = reasonOf(error);
    const bool catalogued = why.args.empty();
    return ShownText{I18N_NOOP("its old text could not be set aside first ({reason})"),
                     {{QStringLiteral("reason"), catalogued ? why.source : why.english(), catalogued}}};
}

// Puts back the old bytes of a save that never finished, unless the file is whole in either form.
// The note stays when the file cannot be reached now, for the next try.
void finishJournal(const QString& stem)
{
    const RegularFileRead noteRead = readRegularFile(stem + QStringLiteral(".json"), kMaxJournalNoteBytes);
    const std::optional<Json> note = noteRead.ok() ? tryParseJson(noteRead.bytes) : std::nullopt;
    if (!note || !note->is_object()) {
        dropJournal(stem);
        return;
    }
    const QString target = jsonString(*note, "target");
    const qint64 oldSize = jsonInt(*note, "oldSize", -1);
    const qint64 newSize = jsonInt(*note, "newSize", -1);
    const QByteArray oldSha = jsonString(*note, "oldSha256").toLatin1();
    const QByteArray newSha = jsonString(*note, "newSha256").toLatin1();
    Fd fd;
    fd.fd = ::open(QFile::encodeName(target).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd.fd < 0) {
        // Removed from a folder that is there, or replaced by a link: nothing of ours to mend.
        // A folder out of reach (a drive not mounted now) keeps the note for a later start.
        if (errno == ELOOP || (errno == ENOENT && QFileInfo(QFileInfo(target).absolutePath()).isDir()))
            dropJournal(stem);
        return;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_dev) != quint64(jsonInt(*note, "device"))
        || quint64(st.st_ino) != quint64(jsonInt(*note, "inode"))) {
        dropJournal(stem);
        return;
    }
    const auto now = readAllFd(fd.fd, std::max(oldSize, newSize));
    if (!now)
        return;
    const QByteArray nowSha = QCryptographicHash::hash(*now, QCryptographicHash::Sha256).toHex();
    if ((now->size() == newSize && nowSha == newSha) || (now->size() == oldSize && nowSha == oldSha)) {
        dropJournal(stem);
        return;
    }
    const RegularFileRead old = readRegularFile(stem + QStringLiteral(".old"), oldSize);
    const RegularFileRead next = readRegularFile(stem + QStringLiteral(".new"), newSize);
    if (!old.ok() || old.bytes.size() != oldSize || QCryptographicHash::hash(old.bytes, QCryptographicHash::Sha256).toHex() != oldSha
        || !next.ok() || next.bytes.size() != newSize || QCryptographicHash::hash(next.bytes, QCryptographicHash::Sha256).toHex() != newSha)
        return; // not what the note says: left for a person to look at
    if (!isTornBetween(*now, old.bytes, next.bytes)) {
        // Changed since by someone else (an editor saving in place, an append): theirs stands.
        dropJournal(stem);
        return;
    }
    qint64 written = 0;
    if (writeAllAt(fd.fd, old.bytes.constData(), old.bytes.size(), 0, &written) != 0 || ::ftruncate(fd.fd, off_t(oldSize)) != 0
        || (::fsync(fd.fd) != 0 && errno != EINVAL))
        return;
    dropJournal(stem);
}

// Over the file itself: room is reserved first, and a write that fails midway puts the old
// bytes back, so the file is never shorter than either version.
UserFileSaveResult overwrite(int fd, const QByteArray& bytes, const QByteArray& old, const QString& target)
{
#ifdef Q_OS_LINUX
    if (bytes.size() > old.size() && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes.size())) != 0 && errno != EOPNOTSUPP
        && errno != ENOSYS)
        return failed(reasonOf(errno));
#endif
    qint64 written = 0;
    if (const int error = writeAllAt(fd, bytes.constData(), bytes.size(), 0, &written)) {
        qint64 restored = 0;
        (void)writeAllAt(fd, old.constData(), std::min<qint64>(written, old.size()), 0, &restored);
        (void)::ftruncate(fd, off_t(old.size()));
        ::fsync(fd);
        return failed(reasonOf(error));
    }
    runHook(UserFileSaveStage::inPlaceWritten, target);
    if (bytes.size() < old.size() && ::ftruncate(fd, off_t(bytes.size())) != 0) {
        const int error = errno;
        qint64 restored = 0;
        (void)writeAllAt(fd, old.constData(), old.size(), 0, &restored);
        return failed(reasonOf(error));
    }
    if (::fsync(fd) != 0 && errno != EINVAL)
        return failed(reasonOf(errno));
    return finished(fd);
}

bool sameTimes(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
           && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The open file still holds what was read from it and was not written since it was looked at.
bool stillAsRead(int fd, const struct stat& seen, const QByteArray& old)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !sameTimes(now, seen))
        return false;
    const auto bytes = readAllFd(fd, old.size());
    if (!bytes || *bytes != old)
        return false;
    return ::fstat(fd, &now) == 0 && sameTimes(now, seen);
}

UserFileSaveResult writeInPlace(const Place& at, const QByteArray& bytes, const std::optional<UserFileBasis>& basis,
                                const QString& target)
{
    Fd fd;
    fd.fd = ::openat(at.dir, at.name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd.fd < 0)
        return failed(reasonOf(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        return failed(reasonOf(errno));
    if (!S_ISREG(st.st_mode))
        return failed(ShownText{I18N_NOOP("Not a regular file"), {}});
    runHook(UserFileSaveStage::beforeReplace, target);
    if (basis && !matchesBasis(fd.fd, st, *basis))
        return conflict();
    const auto old = readAllFd(fd.fd, std::numeric_limits<qint64>::max());
    if (!old)
        return failed(reasonOf(errno));
    if (const int error = journalInPlace(target, st, *old, bytes))
        return failed(setAsideFailure(error));
    runHook(UserFileSaveStage::inPlaceSetAside, target);
    // Setting the old text aside took a while: checked again right before the write, the bytes
    // first and the file's times last, so a write during the reading is seen too.
    if (!stillAsRead(fd.fd, st, *old)) {
        dropJournal(journalStem(target));
        return conflict();
    }
    const UserFileSaveResult r = overwrite(fd.fd, bytes, *old, target);
    // Ended either way, every old byte back on a failure: the note is done. A kill before this
    // line leaves it for the next start.
    dropJournal(journalStem(target));
    return r;
}

UserFileSaveResult saveAt(const Place& at, const QString& target, const QByteArray& bytes, const std::optional<UserFileBasis>& basis)
{
    Fd readFd;
    Present present;
    if (auto refused = checkTarget(at, basis, readFd, present))
        return *refused;

    // A writable folder lets a rename replace any file in it; the file's own mode says whether
    // it may change.
    if (present.exists && ::faccessat(at.dir, at.name.constData(), W_OK, AT_EACCESS) != 0)
        return failed(errno == EACCES || errno == EPERM || errno == EROFS
                          ? ShownText{I18N_NOOP("This file is read-only or belongs to another user, so it was not changed"), {}}
                          : reasonOf(errno));
    // Other names of the file stay its names only when it is written where it is; so does
    // another user's ownership, which a new file could not take over.
    const bool linked = present.exists && present.st.st_nlink > 1;
    const bool othersFile = present.exists && present.st.st_uid != ::geteuid() && ::geteuid() != 0;
    const bool folderRefuses = ::faccessat(at.dir, ".", W_OK | X_OK, 0) != 0;
    if (folderRefuses && !present.exists)
        return failed(reasonOf(errno == EACCES ? EACCES : errno));
    if (linked || othersFile || folderRefuses) {
        readFd = {};
        return writeInPlace(at, bytes, basis, target);
    }

    const QByteArray temp = temporaryBeside(at);
    const TemporaryNote note(at, target, temp);
    // Made with the file's own mode before any byte is in it: a private file's text is never
    // readable by others, even for a moment.
    // A new file in a tree the application owns is the application's, so owner-only; elsewhere
    // the user's umask decides.
    // An existing file's temporary starts owner-only and takes the file's group and mode only
    // once its owner and group are the file's: a group-private file's text never sits in the
    // user's primary group.
    const mode_t mode = present.exists || isInApplicationTree(target) ? 0600 : 0666;
    Fd out;
    out.fd = ::openat(at.dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (out.fd >= 0)
        runHook(UserFileSaveStage::temporaryMade, target);
    if (out.fd < 0) {
        const int error = errno;
        if (present.exists && (error == EACCES || error == EPERM)) {
            readFd = {};
            return writeInPlace(at, bytes, basis, target);
        }
        return failed(reasonOf(error));
    }
    struct Unlinker {
        int dir;
        const QByteArray& name;
        bool keep = false;
        ~Unlinker()
        {
            if (!keep)
                ::unlinkat(dir, name.constData(), 0);
        }
    } unlinker{at.dir, temp};
    if (present.exists)
        copyOwnerAndAttributes(readFd.fd, out.fd, present.st);
    qint64 written = 0;
    if (const int error = writeAllAt(out.fd, bytes.constData(), bytes.size(), 0, &written))
        return failed(reasonOf(error));
    if (::fsync(out.fd) != 0)
        return failed(reasonOf(errno));
    runHook(UserFileSaveStage::beforeReplace, target);
    // Checked again last: writing and syncing the temporary may have taken long.
    Fd recheckFd;
    Present now;
    if (auto refused = checkTarget(at, basis, recheckFd, now))
        return *refused;
    if (present.exists != now.exists || (now.exists && now.st.st_ino != present.st.st_ino))
        return conflict();
    runHook(UserFileSaveStage::afterLastCheck, target);
#ifdef Q_OS_LINUX
    // Swapped in rather than renamed over, where the file system can: what comes out must be
    // the file just checked, still as checked, or another program saved between the check and
    // the swap, and its file goes back.
    if (now.exists && ::renameat2(at.dir, temp.constData(), at.dir, at.name.constData(), RENAME_EXCHANGE) == 0) {
        struct stat out {}, held {};
        const bool same = ::fstatat(at.dir, temp.constData(), &out, AT_SYMLINK_NOFOLLOW) == 0 && out.st_ino == now.st.st_ino
                          && out.st_dev == now.st.st_dev
                          && (!basis || (::fstat(recheckFd.fd, &held) == 0 && matchesBasis(recheckFd.fd, held, *basis)));
        if (!same) {
            if (::renameat2(at.dir, temp.constData(), at.dir, at.name.constData(), RENAME_EXCHANGE) != 0)
                unlinker.keep = true; // neither name may go: one of them is the other program's
            return conflict();
        }
        // The old file is left under the temporary's name; it goes with it.
    } else if (now.exists && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno == ENOENT ? conflict() : failed(reasonOf(errno));
    } else if (!now.exists) {
        // Nothing stood there at the check: a file another program creates after it stays.
        if (::renameat2(at.dir, temp.constData(), at.dir, at.name.constData(), RENAME_NOREPLACE) == 0) {
            unlinker.keep = true;
        } else if (errno == EEXIST) {
            return conflict();
        } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return failed(reasonOf(errno));
        } else if (::linkat(at.dir, temp.constData(), at.dir, at.name.constData(), 0) != 0) {
            // A file system without the flag: a hard link refuses a taken name just the same
            // (the temporary goes with the unlinker).
            return errno == EEXIST ? conflict() : failed(reasonOf(errno));
        }
    } else if (::renameat(at.dir, temp.constData(), at.dir, at.name.constData()) != 0) {
        return failed(reasonOf(errno));
    } else {
        unlinker.keep = true;
    }
#else
    if (::renameat(at.dir, temp.constData(), at.dir, at.name.constData()) != 0)
        return failed(reasonOf(errno));
    unlinker.keep = true;
#endif
    ::fsync(at.dir);
    return finished(out.fd);
}

// A link at the name is replaced by the file, never written through: the file comes in by an
// exchange, and goes back out should what it displaced be no link any more.
UserFileSaveResult replaceLinkAt(const Place& at, const QString& target, const QByteArray& bytes)
{
    const QByteArray temp = temporaryBeside(at);
    const TemporaryNote note(at, target, temp);
    Fd out;
    out.fd = ::openat(at.dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out.fd < 0)
        return failed(reasonOf(errno));
    struct Unlinker {
        int dir;
        const QByteArray& name;
        ~Unlinker() { ::unlinkat(dir, name.constData(), 0); }
    } unlinker{at.dir, temp};
    qint64 written = 0;
    if (const int error = writeAllAt(out.fd, bytes.constData(), bytes.size(), 0, &written))
        return failed(reasonOf(error));
    if (::fsync(out.fd) != 0)
        return failed(reasonOf(errno));
    runHook(UserFileSaveStage::beforeReplace, target);
#ifdef Q_OS_LINUX
    if (::renameat2(at.dir, temp.constData(), at.dir, at.name.constData(), RENAME_EXCHANGE) != 0)
        return errno == ENOENT ? conflict() : failed(reasonOf(errno));
    struct stat displaced {};
    if (::fstatat(at.dir, temp.constData(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(displaced.st_mode)) {
        (void)::renameat2(at.dir, temp.constData(), at.dir, at.name.constData(), RENAME_EXCHANGE);
        return conflict();
    }
#else
    struct stat displaced {};
    if (::fstatat(at.dir, at.name.constData(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(displaced.st_mode))
        return conflict();
    if (::renameat(at.dir, temp.constData(), at.dir, at.name.constData()) != 0)
        return failed(reasonOf(errno));
#endif
    ::fsync(at.dir);
    return finished(out.fd);
}

UserFileSaveResult saveLocked(const QString& target, const QByteArray& bytes, const std::optional<UserFileBasis>& basis)
{
    runHook(UserFileSaveStage::beforeCheck, target);
    const QFileInfo info(target);
    Fd dir;
    dir.fd = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) {
        if ((errno == ENOENT || errno == ENOTDIR) && basis && basis->presence == UserFileBasis::Presence::present)
            return conflict();
        return failed(reasonOf(errno));
    }
    return saveAt(Place{dir.fd, QFile::encodeName(info.fileName())}, target, bytes, basis);
}

#else

UserFileSaveResult saveLocked(const QString& target, const QByteArray& bytes, const std::optional<UserFileBasis>& basis)
{
    runHook(UserFileSaveStage::beforeCheck, target);
    QFile current(target);
    if (current.exists()) {
        if (basis && (basis->presence == UserFileBasis::Presence::missing || !current.open(QIODevice::ReadOnly)
                      || QCryptographicHash::hash(current.readAll(), QCryptographicHash::Sha256) != basis->sha256))
            return conflict();
    } else if (basis && basis->presence == UserFileBasis::Presence::present) {
        return conflict();
    }
    current.close();
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return failed({QStringLiteral("{error}"), {{QStringLiteral("error"), file.errorString()}}});
    runHook(UserFileSaveStage::beforeReplace, target);
    if (!file.commit())
        return failed({QStringLiteral("{error}"), {{QStringLiteral("error"), file.errorString()}}});
    UserFileSaveResult r;
    r.mtime = QFileInfo(target).lastModified();
    return r;
}

#endif

} // namespace

#ifdef Q_OS_UNIX
ShownText fileErrorReason(int error)
{
    return reasonOf(error);
}
#endif

UserFileBasis UserFileBasis::ofBytes(const QByteArray& bytes)
{
    UserFileBasis b;
    b.size = bytes.size();
    b.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return b;
}

UserFileBasis UserFileBasis::absent()
{
    UserFileBasis b;
    b.presence = Presence::missing;
    return b;
}

UserFileSaveResult saveUserFile(const QString& path, const QByteArray& bytes, const std::optional<UserFileBasis>& basis,
                                const std::optional<QString>& judgedTarget)
{
    const std::optional<QString> target = resolveTarget(path);
    if (!target)
        return failed(ShownText{I18N_NOOP("The file is a chain of links that never ends"), {}});
    std::lock_guard lock(fileMutex(userFileKey(*target)));
    if (judgedTarget && !stillLeadsTo(path, *judgedTarget))
        return failed(ShownText{I18N_NOOP("The path now leads to another file than the one approved ({approved}); nothing was written"),
                                {{QStringLiteral("approved"), *judgedTarget}}});
#ifdef Q_OS_UNIX
    // A save of this file that was cut short is finished first: its basis is the old text.
    if (const QString stem = journalStem(*target); QFileInfo::exists(stem + QStringLiteral(".json")))
        finishJournal(stem);
#endif
    UserFileSaveResult out = saveLocked(*target, bytes, basis);
    if (out.ok())
        runHook(UserFileSaveStage::saved, *target);
    return out;
}

#ifdef Q_OS_UNIX
UserFileSaveResult removeUserFile(const QString& path, const UserFileBasis& basis)
{
    const QFileInfo info(path);
    std::lock_guard lock(fileMutex(userFileKey(path)));
    runHook(UserFileSaveStage::beforeCheck, path);
    Fd dir;
    dir.fd = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UserFileSaveResult{} : failed(reasonOf(errno));
    const QByteArray name = QFile::encodeName(info.fileName());
    struct stat entry {};
    if (::fstatat(dir.fd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? UserFileSaveResult{} : failed(reasonOf(errno));
    // The bytes compared are the ones a read of the path saw, through a link at the name.
    Fd read;
    read.fd = ::openat(dir.fd, name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (read.fd < 0 || ::fstat(read.fd, &st) != 0)
        return failed(reasonOf(errno));
    if (!S_ISREG(st.st_mode))
        return failed(ShownText{I18N_NOOP("Not a regular file"), {}});
    if (!matchesBasis(read.fd, st, basis))
        return conflict();
    runHook(UserFileSaveStage::afterLastCheck, path);
    // The name must still be what was compared: a save that replaced the file since keeps it.
    struct stat now {}, held {};
    if (::fstatat(dir.fd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? UserFileSaveResult{} : failed(reasonOf(errno));
    if (now.st_ino != entry.st_ino || now.st_dev != entry.st_dev || ::fstat(read.fd, &held) != 0 || !sameTimes(held, st))
        return conflict();
    if (::unlinkat(dir.fd, name.constData(), 0) != 0)
        return errno == ENOENT ? UserFileSaveResult{} : failed(reasonOf(errno));
    ::fsync(dir.fd);
    return {};
}
#else
UserFileSaveResult removeUserFile(const QString& path, const UserFileBasis& basis)
{
    std::lock_guard lock(fileMutex(userFileKey(path)));
    QFile current(path);
    if (!current.exists())
        return {};
    if (!current.open(QIODevice::ReadOnly) || current.size() != basis.size
        || QCryptographicHash::hash(current.readAll(), QCryptographicHash::Sha256) != basis.sha256)
        return conflict();
    current.close();
    if (!QFile::remove(path))
        return failed({QStringLiteral("{error}"), {{QStringLiteral("error"), current.errorString()}}});
    return {};
}
#endif

#ifdef Q_OS_UNIX
void letWritesPastTheFileSizeLimitFail()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void finishInterruptedUserFileSaves()
{
    const QStringList temporaries = QDir(journalFolder()).entryList({QStringLiteral("*.temporary")}, QDir::Files | QDir::Hidden);
    for (const QString& name : temporaries) {
        const QString note = QDir(journalFolder()).filePath(name);
        {
            std::lock_guard guard(liveTemporaryNotes().lock);
            if (liveTemporaryNotes().paths.contains(note))
                continue;
        }
        sweepTemporaryNote(note);
    }
    const QStringList notes = QDir(journalFolder()).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QString& name : notes) {
        const QString stem = QDir(journalFolder()).filePath(name.chopped(5));
        const RegularFileRead note = readRegularFile(stem + QStringLiteral(".json"), kMaxJournalNoteBytes);
        const std::optional<Json> parsed = note.ok() ? tryParseJson(note.bytes) : std::nullopt;
        const QString target = parsed ? jsonString(*parsed, "target") : QString();
        if (target.isEmpty()) {
            dropJournal(stem);
            continue;
        }
        std::lock_guard lock(fileMutex(userFileKey(target)));
        finishJournal(stem);
    }
}

UserFileSaveResult saveUserFileInFolder(int folderFd, const QString& name, const QString& shownPath, const QByteArray& bytes,
                                        const std::optional<UserFileBasis>& basis)
{
    std::lock_guard lock(fileMutex(userFileKey(shownPath)));
    runHook(UserFileSaveStage::beforeCheck, shownPath);
    const Place at{folderFd, QFile::encodeName(name)};
    struct stat st {};
    if (::fstatat(folderFd, at.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return replaceLinkAt(at, shownPath, bytes);
    return saveAt(at, shownPath, bytes, basis);
}
#endif

QString userFileKey(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
#ifdef Q_OS_UNIX
    // The names of a hard-linked file are one file, written in place whichever is named, so it
    // keeps its inode and that is its key.
    struct stat st {};
    if (!canonical.isEmpty() && ::stat(QFile::encodeName(canonical).constData(), &st) == 0 && S_ISREG(st.st_mode)
        && st.st_nlink > 1)
        return QStringLiteral("inode:%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
#endif
    return canonical.isEmpty() ? resolveTarget(info.absoluteFilePath()).value_or(info.absoluteFilePath()) : canonical;
}

namespace {

class HeldTurn final : public UserFileTurn {
public:
    explicit HeldTurn(Completer<void> done) : done_(std::move(done)) {}
    ~HeldTurn() override { done_.complete(); }

private:
    Completer<void> done_;
};

QHash<QString, SharedFuture<void>>& turnTails()
{
    static QHash<QString, SharedFuture<void>> tails;
    return tails;
}

} // namespace

Task<std::unique_ptr<UserFileTurn>> awaitUserFileTurn(QString path)
{
    const QString key = userFileKey(path);
    Completer<void> done;
    auto& tails = turnTails();
    auto it = tails.find(key);
    std::optional<SharedFuture<void>> previous;
    if (it != tails.end()) {
        previous = std::exchange(it.value(), done.future());
    } else {
        tails.insert(key, done.future());
    }
    std::unique_ptr<UserFileTurn> turn = std::make_unique<HeldTurn>(done);
    if (previous)
        co_await *previous;
    co_return turn;
}

void setUserFileSaveHookForTests(std::function<void(UserFileSaveStage, const QString& path)> hook)
{
    std::lock_guard lock(hookMutex());
    hookSlot() = std::move(hook);
}

} // namespace tallisk
