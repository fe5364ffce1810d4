#include "utils/files/regular_file.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tallisk {

#ifndef Q_OS_WIN

bool isRegularFile(const QString& path)
{
    struct stat st {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

RegularFileRead readRegularFile(const QString& path, qint64 maxBytes)
{
    RegularFileRead out;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (path.isEmpty() || ::stat(native.constData(), &st) != 0) {
        out.status = errno == ENOENT || errno == ENOTDIR || path.isEmpty() ? RegularFileRead::Status::missing
                                                                            : RegularFileRead::Status::unreadable;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.status = RegularFileRead::Status::notRegular;
        return out;
    }
    if (st.st_size > maxBytes) {
        out.status = RegularFileRead::Status::tooLarge;
        return out;
    }
    // Non-blocking: should the path have become a FIFO since the stat, opening it returns at once.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.status = errno == ENOENT ? RegularFileRead::Status::missing : RegularFileRead::Status::unreadable;
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.status = RegularFileRead::Status::notRegular;
        return out;
    }
    // The size is read again as the file is read: one that grows meanwhile stops at the limit.
    QByteArray bytes;
    bytes.reserve(qsizetype(std::min<qint64>(st.st_size, maxBytes)) + 1);
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.status = RegularFileRead::Status::unreadable;
            return out;
        }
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

#else

bool isRegularFile(const QString& path)
{
    return QFileInfo(path).isFile();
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
    out.bytes = f.read(maxBytes + 1);
    out.status = out.bytes.size() > maxBytes ? RegularFileRead::Status::tooLarge : RegularFileRead::Status::ok;
    if (!out.ok())
        out.bytes.clear();
    return out;
}

#endif

} // namespace tallisk
