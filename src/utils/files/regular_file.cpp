/*
 * Reads, opens and removes files only when they are regular ones. On Unix the three read functions
 * share readFile(), which looks at the name, opens it without waiting and then judges the open
 * descriptor, since the name may change between two calls. Removal moves the entry to a private
 * name, compares it there, and then deletes it or puts it back. The Windows branch offers the same
 * functions through Qt's path-based classes. Outcomes are returned as a status, with errno beside
 * it on Unix, and no state is kept between calls.
 */
#include "utils/files/regular_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>

#include <algorithm>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace tallisk {

#ifndef Q_OS_WIN

// Any failure of stat gives false, so a dangling link and a folder that may not be searched look
// the same as a missing file. Use hasNoEntry() to learn that nothing is there.
bool isRegularFile(const QString& path)
{
    struct stat st {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the entry itself, so a dangling link counts as present. Only ENOENT proves
// absence: a path that runs through a plain file fails with ENOTDIR and gives false.
bool hasNoEntry(const QString& path)
{
    struct stat st {};
    return path.isEmpty() || (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT);
}

namespace {
// The common body of the three Unix readers. `followLinks` picks both the kind of stat and the
// open flag, which must agree, and a null `expected` accepts any regular file. `bytes` is filled
// only when the status is ok, so a caller never gets part of a file.
RegularFileRead readFile(const QString& path, qint64 maxBytes, bool followLinks, const FileIdentity* expected = nullptr)
{
    RegularFileRead out;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (path.isEmpty() || (followLinks ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st)) != 0) {
        out.error = errno;
        out.status = errno == ENOENT || errno == ENOTDIR || path.isEmpty() ? RegularFileRead::Status::missing
                                                                            : RegularFileRead::Status::unreadable;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        // Can be true only after lstat, as stat reports what a link leads to.
        out.link = S_ISLNK(st.st_mode);
        out.status = RegularFileRead::Status::notRegular;
        return out;
    }
    // Spares reading a file already known to be too large. It cannot be the only limit: files
    // under /proc report size 0 and still have content, so the loop below counts too.
    if (st.st_size > maxBytes) {
        out.status = RegularFileRead::Status::tooLarge;
        return out;
    }
    // Non-blocking: should the path have become a FIFO since the stat, opening it returns at once.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        out.error = errno;
        // On Linux, O_NOFOLLOW makes the open fail with ELOOP when the last name is a link. One
        // put there after the lstat is thus reported just like one the lstat saw.
        if (!followLinks && errno == ELOOP) {
            out.link = true;
            out.status = RegularFileRead::Status::notRegular;
            return out;
        }
        out.status = errno == ENOENT ? RegularFileRead::Status::missing : RegularFileRead::Status::unreadable;
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // This describes the opened file and not the name, so a rename from here on cannot change what
    // is read. It also refreshes st_size for the reservation below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.status = RegularFileRead::Status::notRegular;
        return out;
    }
    // An inode number is unique only within its device, so the two are compared together.
    out.identity = {quint64(st.st_dev), quint64(st.st_ino)};
    if (expected && out.identity != *expected) {
        out.swapped = true;
        out.status = RegularFileRead::Status::notRegular;
        return out;
    }
    // The size is read again as the file is read: one that grows meanwhile stops at the limit.
    QByteArray bytes;
    // The file opened may be larger than the one first looked at, so the limit also caps the
    // memory reserved.
    bytes.reserve(qsizetype(std::min<qint64>(st.st_size, maxBytes)) + 1);
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.error = errno;
            out.status = RegularFileRead::Status::unreadable;
            return out;
        }
        // Checked before appending, so `bytes` never passes the limit. With a limit of 100000, a
        // read of 65536 and one of 34464 fit exactly; one byte more gives tooLarge.
        if (bytes.size() + n > maxBytes) {
            out.status = RegularFileRead::Status::tooLarge;
            return out;
        }
        bytes.append(buffer, qsizetype(n));
    }
    out.bytes = std::move(bytes);
    out.status = RegularFileRead::Status::ok;
    return out;
}
} // namespace

RegularFileRead readRegularFile(const QString& path, qint64 maxBytes)
{
    return readFile(path, maxBytes, true);
}

// Only a link at the last name is refused; links among the folders above it are still followed.
RegularFileRead readOwnRegularFile(const QString& path, qint64 maxBytes)
{
    return readFile(path, maxBytes, false);
}

RegularFileRead readSameRegularFile(const QString& path, const FileIdentity& expected, qint64 maxBytes)
{
    return readFile(path, maxBytes, false, &expected);
}

namespace {
// A rename that never replaces what stands at the new name, where the system has one.
int renameNoReplace(int dir, const char* from, const char* to)
{
#ifdef Q_OS_LINUX
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL means the file system lacks the flag and ENOSYS that the kernel lacks the call. Any
    // other error, EEXIST included, is the answer.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // Checked, then renamed: only where the file system lacks the flag.
    struct stat st {};
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Set by hand so that callers see the same errno as from the flag.
        errno = EEXIST;
        return -1;
    }
    return ::renameat(dir, from, dir, to);
}
// The entry is a regular file, no link, the judged one, with the judged bytes.
bool holdsJudged(int dir, const QByteArray& name, const FileIdentity& judged, const QByteArray& judgedBytes)
{
    const int fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || FileIdentity{quint64(st.st_dev), quint64(st.st_ino)} != judged
        || qint64(st.st_size) != judgedBytes.size())
        return false;
    // One byte more than expected, so growth since the fstat shows: for 10 judged bytes, a longer
    // file fills all 11 and the lengths differ.
    QByteArray bytes(judgedBytes.size() + 1, Qt::Uninitialized);
    qint64 got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += n;
    }
    return got == judgedBytes.size() && QByteArrayView(bytes).first(got) == QByteArrayView(judgedBytes);
}
} // namespace

// Each step after the open names the entry relative to the held folder, so replacing a folder on
// the path midway cannot lead the removal elsewhere.
JudgedRemoval removeJudgedFile(const QString& path, const FileIdentity& judged, const QByteArray& judgedBytes)
{
    JudgedRemoval out;
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        out.status = errno == ENOENT || errno == ENOTDIR ? JudgedRemoval::Status::missing : JudgedRemoval::Status::failed;
        out.error = errno;
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{dir};
    const QByteArray random = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    QByteArray aside = "." + name + ".removing." + random;
    // The random part has up to 16 hex digits. A name of 240 bytes would give 1 + 240 + 10 + 16 =
    // 267, so it is left out; one of 228 gives 255 and still fits.
    if (aside.size() > 255)
        aside = ".removing." + random;
    // Moved before it is compared, so that the entry examined and the entry deleted are the same
    // one, whatever appears at the old name meanwhile.
    if (renameNoReplace(dir, name.constData(), aside.constData()) != 0) {
        out.status = errno == ENOENT ? JudgedRemoval::Status::missing : JudgedRemoval::Status::failed;
        out.error = errno;
        return out;
    }
    const bool same = holdsJudged(dir, aside, judged, judgedBytes);
    if (!same) {
        // Whatever stood there goes back; should a new file have taken the name meanwhile, both stay.
        (void)renameNoReplace(dir, aside.constData(), name.constData());
        out.status = JudgedRemoval::Status::changed;
        return out;
    }
    if (::unlinkat(dir, aside.constData(), 0) != 0) {
        // Saved before the rename back can overwrite errno; the status keeps its initial value,
        // failed.
        out.error = errno;
        (void)renameNoReplace(dir, aside.constData(), name.constData());
        return out;
    }
    ::fsync(dir);
    out.status = JudgedRemoval::Status::removed;
    return out;
}

std::unique_ptr<QFile> openRegularFile(const QString& path)
{
    // Non-blocking, so a FIFO at the name returns at once; judged on the opened file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto file = std::make_unique<QFile>();
    struct stat st {};
    // Once this open succeeds, AutoCloseHandle makes the QFile own the descriptor, which closes
    // with it. O_NONBLOCK has no effect on reads of a regular file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

#else

bool isRegularFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

std::unique_ptr<QFile> openRegularFile(const QString& path)
{
    if (!isRegularFile(path))
        return nullptr;
    auto file = std::make_unique<QFile>(path);
    return file->open(QIODevice::ReadOnly) ? std::move(file) : nullptr;
}

bool hasNoEntry(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, hence the second test.
    return path.isEmpty() || (!info.exists() && !info.isSymLink());
}

RegularFileRead readRegularFile(const QString& path, qint64 maxBytes)
{
    RegularFileRead out;
    const QFileInfo info(path);
    if (!info.exists()) {
        out.status = RegularFileRead::Status::missing;
        return out;
    }
    if (!info.isFile()) {
        out.status = RegularFileRead::Status::notRegular;
        return out;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out.status = RegularFileRead::Status::unreadable;
        return out;
    }
    // Asking for one byte over the limit tells a file of exactly that size from a larger one
    // without reading the rest.
    out.bytes = f.read(maxBytes + 1);
    out.status = out.bytes.size() > maxBytes ? RegularFileRead::Status::tooLarge : RegularFileRead::Status::ok;
    if (!out.ok())
        out.bytes.clear();
    return out;
}

RegularFileRead readSameRegularFile(const QString& path, const FileIdentity&, qint64 maxBytes)
{
    return readOwnRegularFile(path, maxBytes);
}

RegularFileRead readOwnRegularFile(const QString& path, qint64 maxBytes)
{
    // Tested first, because readRegularFile() would follow the link.
    if (QFileInfo(path).isSymLink()) {
        RegularFileRead out;
        out.status = RegularFileRead::Status::notRegular;
        out.link = true;
        return out;
    }
    return readRegularFile(path, maxBytes);
}

JudgedRemoval removeJudgedFile(const QString& path, const FileIdentity&, const QByteArray& judgedBytes)
{
    JudgedRemoval out;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        out.status = JudgedRemoval::Status::missing;
        return out;
    }
    if (info.isSymLink() || !info.isFile()) {
        out.status = JudgedRemoval::Status::changed;
        return out;
    }
    out.status = QFile::remove(path) ? JudgedRemoval::Status::removed : JudgedRemoval::Status::failed;
    return out;
}

#endif

} // namespace tallisk
