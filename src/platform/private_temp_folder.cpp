/*
 * Makes a temporary folder that belongs to this user alone and creates files with the same
 * privacy. privateTemporaryFolder derives a per-user path and has ensurePrivateFolder make or
 * check it; a refusal arrives as an exception, is logged, and leads to a fresh folder remembered
 * for the process. Files are created new or not at all, and their failures come back as text or -1
 * instead of an exception.
 */
#include "platform/private_temp_folder.h"

#include "platform/standard_folders.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <io.h>
#endif

namespace tallisk {

namespace {
[[noreturn]] void refuseFolder(const QString& path, const char* why)
{
    throw std::runtime_error(QString(QStringLiteral("refusing the temporary folder ") + path + QStringLiteral(": ")
                                     + QLatin1String(why))
                                 .toStdString());
}

QString tempUserSuffix()
{
#ifdef Q_OS_UNIX
    return QString::number(::geteuid());
#else
    return qEnvironmentVariable("USERNAME", QStringLiteral("user"));
#endif
}

// Fallback folders already made, by the path that was refused.
QHash<QString, QString>& privateFolderFallbacks()
{
    static QHash<QString, QString> made;
    return made;
}
} // namespace

void ensurePrivateFolder(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        // ENOENT means a parent is missing, so the parents are made and mkdir is tried once more.
        // EEXIST is accepted both times, as the checks below judge whatever is there.
        if (errno != ENOENT || !makeOwnerOnlyFolders(QFileInfo(path).absolutePath()) || (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST))
            throw std::runtime_error(QString(QStringLiteral("cannot create folder ") + path + QStringLiteral(": ")
                                             + QString::fromLocal8Bit(std::strerror(errno)))
                                         .toStdString());
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        refuseFolder(path, "it cannot be read");
    if (S_ISLNK(st.st_mode))
        refuseFolder(path, "it is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        refuseFolder(path, "it is not a folder");
    // Needed even for mode 0700: such a folder skips the chmod below, so nothing else would refuse
    // a foreign one.
    if (st.st_uid != ::geteuid())
        refuseFolder(path, "another user owns it");
    // 07777 also covers the set-id and sticky bits, so 01777 is reset to 0700 too. chmod follows
    // links, hence its place after the link check.
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        refuseFolder(path, "its mode cannot be made private");
#else
    if (!makeOwnerOnlyFolders(path))
        throw std::runtime_error(QString(QStringLiteral("cannot create folder ") + path).toStdString());
#endif
}

QString privateTemporaryFolder()
{
    const QString temp = StandardFolders::temporary();
    const QString path = QDir(temp).filePath(QStringLiteral("tallisk-") + tempUserSuffix());
    if (const auto it = privateFolderFallbacks().constFind(path); it != privateFolderFallbacks().constEnd())
        return *it;
    try {
        ensurePrivateFolder(path);
        return path;
    } catch (const std::runtime_error& refused) {
        qWarning("%s; using a fresh folder instead", refused.what());
    }
#ifdef Q_OS_UNIX
    // mkdtemp writes the chosen name over the six X in this buffer, which is why the path is read
    // back from templ.
    QByteArray templ = QFile::encodeName(path + QStringLiteral("-XXXXXX"));
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error(QString(QStringLiteral("cannot create a private temporary folder in ") + temp).toStdString());
    const QString fresh = QFile::decodeName(templ);
#else
    const QString fresh = path + QStringLiteral("-") + QString::number(QCoreApplication::applicationPid());
    ensurePrivateFolder(fresh);
#endif
    // Stored once the folder exists, so a failed attempt is not remembered and the next call
    // starts over.
    privateFolderFallbacks().insert(path, fresh);
    return fresh;
}

int createPrivateFile(const QString& path, QString* error)
{
#ifdef Q_OS_UNIX
    // O_EXCL makes open fail when the name is taken, even by a dangling link. The mode is given at
    // creation, so no later chmod is needed to close the file to others.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && error)
        *error = QStringLiteral("cannot create ") + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return fd;
#else
    QFile f(path);
    if (f.exists() || !openOwnerOnly(f, QIODevice::ReadWrite | QIODevice::NewOnly)) {
        if (error)
            *error = QStringLiteral("cannot create ") + path;
        return -1;
    }
    return ::_dup(f.handle());
#endif
}

QString writePrivateFile(const QString& path, const QByteArray& bytes)
{
    QString error;
    const int fd = createPrivateFile(path, &error);
    if (fd < 0)
        return error;
    QFile f;
    if (!f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
#ifdef Q_OS_UNIX
        ::close(fd);
#else
        ::_close(fd);
#endif
        QFile::remove(path);
        return QStringLiteral("cannot write ") + path;
    }
    // QFile buffers, so a full disk may show up only at flush(). The error text is taken before
    // close(), which clears it.
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        error = QStringLiteral("cannot write ") + path + QStringLiteral(": ") + f.errorString();
        f.close();
        QFile::remove(path);
        return error;
    }
    f.close();
    return {};
}

} // namespace tallisk
