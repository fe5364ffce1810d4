/*
 * Writes files below a root without letting a link there redirect the bytes. The relative path is
 * split into plain steps, the folders are opened one from the other, and a temporary in the last
 * one is filled by write and renamed by commit; the destructor discards what was not committed.
 * The first error is kept and makes later calls fail. On Windows the steps are only checked, and
 * the bytes wait in memory until commit.
 */
#include "utils/files/confined_file.h"
#include "utils/files/temporary_name.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringList>

#include <mutex>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {

std::mutex& observerMutex()
{
    static std::mutex m;
    return m;
}

// Read or replace it only with observerMutex held.
std::function<void(const QString&)>& observer()
{
    static std::function<void(const QString&)> f;
    return f;
}

void tellObserver(const QString& path)
{
    // The observer runs with the lock held, so it must not start a confined write or set another
    // observer on this thread: the mutex is not recursive.
    const std::lock_guard lock(observerMutex());
    if (observer())
        observer()(path);
}

// Plain names only: ".." or an empty step would leave the root.
std::optional<QStringList> confinedSteps(const QString& relative)
{
    // Doubled and trailing separators vanish here: "a//b/" gives a, b. An absolute "/a/b" would
    // give the same harmless-looking steps, so it is refused by its own test.
    const QStringList steps = QDir::fromNativeSeparators(relative).split(u'/', Qt::SkipEmptyParts);
    if (steps.isEmpty() || QDir::isAbsolutePath(relative))
        return std::nullopt;
    // A zero character would end the name early once it is passed on as a C string.
    for (const QString& s : steps)
        if (s == QLatin1String(".") || s == QLatin1String("..") || s.contains(QChar(0)))
            return std::nullopt;
    return steps;
}

#ifndef Q_OS_WIN
// Call it before anything else can change errno; callers build their message before fail closes
// and unlinks.
QString confinedErrno() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The folder of the last step, open; -1 with errno set (ELOOP or ENOTDIR for a link).
int openFolderOf(const QString& root, const QStringList& steps, bool create)
{
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Stops before the last step, which is the file's name: "a/b/c.json" opens a, then b, and
    // returns b. A single step returns the root itself.
    for (qsizetype i = 0; fd >= 0 && i + 1 < steps.size(); ++i) {
        const QByteArray step = QFile::encodeName(steps[i]);
        int next = ::openat(fd, step.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // EEXIST means someone else made the entry in between. It is opened with O_NOFOLLOW like
        // the rest, so a link put there is still refused.
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, step.constData(), 0700) == 0 || errno == EEXIST)
                next = ::openat(fd, step.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // close may change errno, which the caller reports.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}
#else
// No openat here: each step is checked, then written by path.
bool stepsAreNoLinks(const QString& root, const QStringList& steps, bool create)
{
    if (QFileInfo(root).isSymLink() || QFileInfo(root).isJunction())
        return false;
    QString at = root;
    for (qsizetype i = 0; i + 1 < steps.size(); ++i) {
        at = QDir(at).filePath(steps[i]);
        // Links are tested before existence, because a dangling link counts as not existing and
        // would be taken for a missing folder.
        const QFileInfo info(at);
        if (info.isSymLink() || info.isJunction())
            return false;
        if (!info.exists() && (!create || !QDir().mkdir(at)))
            return false;
    }
    return true;
}
#endif

} // namespace

ConfinedFile::ConfinedFile(const QString& root, const QString& relative, const ConfinedWriteOptions& options)
    : path_(QDir(root).filePath(relative)), options_(options)
{
    // Told before the path is checked, so refused names are reported too.
    tellObserver(QDir::cleanPath(path_));
    const std::optional<QStringList> steps = confinedSteps(relative);
    if (!steps) {
        error_ = QStringLiteral("%1 is not below %2").arg(relative, QDir::toNativeSeparators(root));
        return;
    }
    name_ = QFile::encodeName(steps->last());
    // The random number gives each writer of the same name its own temporary, so they need no
    // lock; the last rename wins.
    temporary_ = temporaryNameFor("." + name_, ".tmp" + QByteArray::number(QRandomGenerator::system()->generate64(), 16));
#ifndef Q_OS_WIN
    folder_ = openFolderOf(root, *steps, options.createParents);
    if (folder_ < 0) {
        fail(QStringLiteral("cannot open the folder of %1: %2").arg(QDir::toNativeSeparators(path_), confinedErrno()));
        return;
    }
    const mode_t mode = options.executable ? 0700 : 0600;
    // O_EXCL fails if anything, even a link, already has the temporary's name, so the bytes never
    // go into an existing file.
    fd_ = ::openat(folder_, temporary_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ < 0)
        fail(QStringLiteral("cannot create %1: %2").arg(QDir::toNativeSeparators(path_), confinedErrno()));
    else
        ::fchmod(fd_, mode); // the umask must not widen or narrow it
#else
    if (!stepsAreNoLinks(root, *steps, options.createParents))
        fail(QStringLiteral("cannot open the folder of %1").arg(QDir::toNativeSeparators(path_)));
#endif
}

ConfinedFile::~ConfinedFile() { abandon(); }

bool ConfinedFile::fail(const QString& what)
{
    if (error_.isEmpty())
        error_ = what;
    abandon();
    return false;
}

// May be called repeatedly, since closed descriptors become -1. An open fd_ also means the
// temporary still has its name and must be removed, which needs folder_ to be open still.
void ConfinedFile::abandon()
{
#ifndef Q_OS_WIN
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlinkat(folder_, temporary_.constData(), 0);
    }
    if (folder_ >= 0) {
        ::close(folder_);
        folder_ = -1;
    }
#endif
}

bool ConfinedFile::write(const char* data, qint64 size)
{
    if (!isOpen())
        return false;
#ifndef Q_OS_WIN
    // A write may take only part: if 4 of 10 bytes go out, the next round starts 4 further on with
    // 6 left. A result of 0 counts as failure, or the loop might never end.
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path_), confinedErrno()));
        data += n;
        size -= n;
    }
#else
    pending_.append(data, size);
#endif
    return true;
}

// Call it at most once, after the last write: both descriptors are given up here.
AtomicWriteResult ConfinedFile::commit()
{
    if (!isOpen())
        return {false, error_};
#ifndef Q_OS_WIN
    // Flushed before the rename, so that after a crash the name does not stand for bytes that
    // never reached the disk.
    if (options_.durable && ::fsync(fd_) != 0) {
        fail(QStringLiteral("cannot flush %1 to disk: %2").arg(QDir::toNativeSeparators(path_), confinedErrno()));
        return {false, error_};
    }
    // Stamped after the last write, which would set the time anew; the access time is left alone.
    // 1500 ms becomes 1 s and 500000000 ns.
    if (options_.modified) {
        const qint64 ms = options_.modified->toMSecsSinceEpoch();
        const timespec times[2] = {{0, UTIME_OMIT}, {time_t(ms / 1000), long(ms % 1000) * 1000000L}};
        ::futimens(fd_, times);
    }
    ::close(fd_);
    fd_ = -1;
    // Renaming over a link replaces the link itself, never what it names.
    if (::renameat(folder_, temporary_.constData(), folder_, name_.constData()) != 0) {
        // The reason is read before unlinkat can change errno. The temporary is removed here
        // because abandon skips it once fd_ is -1.
        const QString reason = QStringLiteral("cannot replace %1: %2").arg(QDir::toNativeSeparators(path_), confinedErrno());
        ::unlinkat(folder_, temporary_.constData(), 0);
        error_ = reason;
        abandon();
        return {false, error_};
    }
    // Makes the rename itself last. The file already has its name, so a failure here is not
    // reported.
    if (options_.durable)
        ::fsync(folder_);
    abandon();
    return {true, {}};
#else
    const QFileInfo at(path_);
    if (at.isSymLink() || at.isJunction())
        QFile::remove(path_);
    AtomicWriteResult written = writeFileAtomically(path_, pending_, {.durable = options_.durable});
    if (written && options_.modified) {
        QFile f(path_);
        if (f.open(QIODevice::Append))
            f.setFileTime(*options_.modified, QFileDevice::FileModificationTime);
    }
    return written;
#endif
}

AtomicWriteResult writeConfinedFile(const QString& root, const QString& relative, const QByteArray& bytes,
                                    const ConfinedWriteOptions& options)
{
    ConfinedFile file(root, relative, options);
    // A constructor that failed shows here as well, even for empty bytes, since write first asks
    // isOpen.
    if (!file.write(bytes))
        return {false, file.error()};
    return file.commit();
}

bool makeConfinedFolders(const QString& root, const QString& relative)
{
    std::optional<QStringList> steps = confinedSteps(relative);
    if (!steps)
        return false;
    // "a/b" becomes a, b, x, and the walk, which leaves out the last step, then makes and opens b.
    steps->append(QStringLiteral("x")); // the last step is a folder here, not a file
#ifndef Q_OS_WIN
    const int fd = openFolderOf(root, *steps, true);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
#else
    return stepsAreNoLinks(root, *steps, true);
#endif
}

void setConfinedWriteObserver(std::function<void(const QString& path)> f)
{
    const std::lock_guard lock(observerMutex());
    observer() = std::move(f);
}

// Compares text only, so links are not resolved. Below "/data/app", "/data/app/x/../b.json" gives
// "b.json", while "/data/apple/b.json" gives none because a separator must follow the root.
std::optional<QString> pathBelow(const QString& root, const QString& path)
{
    const QString base = QDir::cleanPath(QDir::fromNativeSeparators(root));
    const QString full = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (!full.startsWith(base + u'/') || full.size() == base.size() + 1)
        return std::nullopt;
    return full.mid(base.size() + 1);
}

} // namespace tallisk
