#include "utils/files/file_lock.h"

#include <QtCore/QFile>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace detail {
// Implemented per platform: opens and locks path, or gives busy/error and an invalid handle.
FileLockResult lockFile(const QString& path, qintptr& handle, QString& error);
void unlockFile(qintptr handle);
} // namespace detail

FileLock::FileLock(QString path) : path_(std::move(path)) {}

FileLock::~FileLock()
{
    unlock();
}

FileLockResult FileLock::tryLock()
{
    if (isLocked())
        return FileLockResult::acquired;
    error_.clear();
    return detail::lockFile(path_, handle_, error_);
}

void FileLock::unlock()
{
    if (!isLocked())
        return;
    detail::unlockFile(handle_);
    handle_ = invalidHandle;
}

#ifndef Q_OS_WIN
namespace detail {

FileLockResult lockFile(const QString& path, qintptr& handle, QString& error)
{
    // Only this user may open the file: flock works on any descriptor, a read-only one too, so
    // a lock file that another user can open is a lock that user can take.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QStringLiteral("cannot open lock file %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return FileLockResult::error;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        error = QStringLiteral("refusing lock file %1: it is not a file of this user").arg(path);
        return FileLockResult::error;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        error = QStringLiteral("cannot make lock file %1 private: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return FileLockResult::error;
    }
    // flock belongs to the open file, so a second FileLock in this process is busy as well.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return FileLockResult::busy;
        error = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(code)));
        return FileLockResult::error;
    }
    handle = fd;
    return FileLockResult::acquired;
}

void unlockFile(qintptr handle)
{
    const int fd = static_cast<int>(handle);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace detail
#endif

} // namespace tallisk
