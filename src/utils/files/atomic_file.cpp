#include "utils/files/atomic_file.h"

#include "utils/files/owner_only_files.h"
#include "utils/files/temporary_name.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <condition_variable>
#include <mutex>
#include <set>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {

// Writers of one target share its ".tmp" name, so two threads writing the same file at once
// would interleave in it; each file is written by one thread at a time. The key is the file as
// the kernel finds it (its folder's device and inode, and its name), so two spellings of one
// file (a linked folder, "..") wait for each other.
class PathGuard {
public:
    explicit PathGuard(QString path) : path_(std::move(path))
    {
        std::unique_lock lock(mutex());
        cv().wait(lock, [&] { return !busy().contains(path_); });
        busy().insert(path_);
    }
    ~PathGuard()
    {
        {
            std::lock_guard lock(mutex());
            busy().erase(path_);
        }
        cv().notify_all();
    }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    // Never destroyed: a store that outlives main (a static one, flushing from its pool at exit)
    // still writes through here after the other statics are gone.
    static std::mutex& mutex()
    {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::condition_variable& cv()
    {
        static auto* c = new std::condition_variable;
        return *c;
    }
    static std::set<QString>& busy()
    {
        static auto* s = new std::set<QString>;
        return *s;
    }
    QString path_;
};

AtomicWriteResult failure(QString text)
{
    return {false, std::move(text)};
}

QString lastSystemError()
{
#ifdef Q_OS_WIN
    return QStringLiteral("error %1").arg(GetLastError());
#else
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

bool syncToDisk(QFile& file)
{
#ifdef Q_OS_WIN
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

bool replaceFile(const QString& from, const QString& to)
{
#ifdef Q_OS_WIN
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

// Makes the rename itself durable; a failure here leaves a complete file either way.
void syncFolder(const QString& folder)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

// The folder's identity and the name; the spelling where the folder cannot be read.
QString fileKey(const QString& folder, const QString& name, const QString& absolute)
{
#ifndef Q_OS_WIN
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) == 0)
        return QStringLiteral("%1:%2/").arg(quint64(st.st_dev)).arg(quint64(st.st_ino)) + name;
#else
    Q_UNUSED(folder);
    Q_UNUSED(name);
#endif
    return absolute;
}

} // namespace

AtomicWriteResult writeFileAtomically(const QString& path, const QByteArray& bytes,
                                      const AtomicWriteOptions& options)
{
    if (path.isEmpty())
        return failure(QStringLiteral("cannot write a file without a name"));
    QFileInfo target(path);
    if (options.secret && target.isSymLink()) {
        // Renaming over the link would put a plain file in its place.
        const QString real = target.canonicalFilePath();
        target = QFileInfo(real.isEmpty() ? target.symLinkTarget() : real);
        if (target.filePath().isEmpty())
            return failure(QStringLiteral("cannot resolve the link %1").arg(QDir::toNativeSeparators(path)));
    }
    const QString absolute = target.absoluteFilePath();
    const QString folder = target.absolutePath();
    const QString temporary =
        folder + QLatin1Char('/') + QFile::decodeName(temporaryNameFor(QFile::encodeName(target.fileName()), QByteArrayLiteral(".tmp")));

    if (options.createParents && !makeOwnerOnlyFolders(folder))
        return failure(QStringLiteral("cannot create folder %1").arg(QDir::toNativeSeparators(folder)));

    PathGuard guard(fileKey(folder, target.fileName(), absolute));

    // A temporary left by a crash (or anything else under that name) is replaced, never followed.
    QFile::remove(temporary);
    QFile file(temporary);
    // Every file written here is the application's own: a new one is this user's alone.
    const auto permissions = target.exists() && target.isFile() ? target.permissions()
                                                                : QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions))
        return failure(QStringLiteral("cannot create %1: %2")
                           .arg(QDir::toNativeSeparators(temporary), file.errorString()));

    auto abandon = [&](const QString& what) {
        const QString reason = what;
        file.close();
        QFile::remove(temporary);
        return failure(reason);
    };

    if (file.write(bytes) != bytes.size() || !file.flush())
        return abandon(QStringLiteral("cannot write %1: %2")
                           .arg(QDir::toNativeSeparators(temporary), file.errorString()));
    if (options.durable && !syncToDisk(file))
        return abandon(QStringLiteral("cannot flush %1 to disk: %2")
                           .arg(QDir::toNativeSeparators(temporary), lastSystemError()));
    file.close();
    if (file.error() != QFileDevice::NoError)
        return abandon(QStringLiteral("cannot write %1: %2")
                           .arg(QDir::toNativeSeparators(temporary), file.errorString()));

    if (!replaceFile(temporary, absolute)) {
        const QString reason = QStringLiteral("cannot replace %1: %2")
                                   .arg(QDir::toNativeSeparators(absolute), lastSystemError());
        QFile::remove(temporary);
        return failure(reason);
    }
    if (options.durable)
        syncFolder(folder);
    return {true, {}};
}

bool syncFileToDisk(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const bool synced = syncToDisk(file);
    file.close();
    syncFolder(QFileInfo(path).absolutePath());
    return synced;
}

std::optional<QByteArray> readFileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

} // namespace tallisk
