#include "utils/files/owner_only_files.h"

#include "utils/files/regular_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <memory>

#ifndef Q_OS_WIN
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {

#ifndef Q_OS_WIN
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Below the folder open at fd; the descriptor is closed here.
void tightenBelow(int fd, const QString& path, const std::function<bool(const QString&)>& skip)
{
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const QString child = path + u'/' + QFile::decodeName(name);
        if (S_ISDIR(st.st_mode)) {
            if (skip && skip(child))
                continue;
            const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            if ((st.st_mode & 077) != 0)
                ::fchmod(sub, st.st_mode & 0700);
            tightenBelow(sub, child, skip);
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
            // Opened without following, so a name swapped for a link meanwhile is not changed.
            const int f = ::openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (f >= 0) {
                ::fchmod(f, st.st_mode & 0700);
                ::close(f);
            }
        }
    }
    ::closedir(dir);
}
#endif

} // namespace

bool makeOwnerOnlyFolders(const QString& path)
{
#ifndef Q_OS_WIN
    // Parents made here are ours too; existing ones are someone's and keep their mode.
    QStringList made;
    for (QString at = QDir::cleanPath(QDir(path).absolutePath()); !QFileInfo::exists(at); at = QFileInfo(at).path()) {
        made.prepend(at);
        if (QFileInfo(at).path() == at)
            break;
    }
    for (const QString& folder : std::as_const(made))
        if (::mkdir(QFile::encodeName(folder).constData(), kFolderMode) != 0 && errno != EEXIST)
            return false;
    return QFileInfo(path).isDir();
#else
    return QDir().mkpath(path);
#endif
}

bool makeOwnerOnlyFolder(const QString& path)
{
    if (!makeOwnerOnlyFolders(path))
        return false;
#ifndef Q_OS_WIN
    return ::chmod(QFile::encodeName(path).constData(), kFolderMode) == 0;
#else
    return true;
#endif
}

bool makeOwnerOnlyFile(const QString& path)
{
#ifndef Q_OS_WIN
    // A link planted at the name, dangling or not, is refused: made new only where nothing is,
    // and what is there is opened without following and must be a plain file.
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno == EEXIST)
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, kFileMode) == 0;
    ::close(fd);
    return ok;
#else
    QFile f(path);
    return f.open(QIODevice::Append);
#endif
}

bool openOwnerOnly(QFile& file, QIODevice::OpenMode mode)
{
    if (!makeOwnerOnlyFolders(QFileInfo(file.fileName()).absolutePath()))
        return false;
#ifndef Q_OS_WIN
    // A link planted at the name would carry the write to whatever it names: it is not followed.
    const bool reads = mode.testFlag(QIODevice::ReadOnly);
    const bool writes = mode.testFlag(QIODevice::WriteOnly) || mode.testFlag(QIODevice::Append);
    int flags = O_CLOEXEC | O_NOFOLLOW | (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY);
    if (writes && !mode.testFlag(QIODevice::ExistingOnly))
        flags |= O_CREAT;
    if (mode.testFlag(QIODevice::NewOnly))
        flags |= O_CREAT | O_EXCL;
    if (mode.testFlag(QIODevice::Append))
        flags |= O_APPEND;
    // As QFile does: writing alone truncates unless it appends or makes a new file.
    if (mode.testFlag(QIODevice::Truncate)
        || (writes && !reads && !mode.testFlag(QIODevice::Append) && !mode.testFlag(QIODevice::NewOnly)))
        flags |= O_TRUNC;
    if (file.isOpen())
        return false;
    // A FIFO or a device at the name would hold the writer (or feed it without end): opened
    // without waiting and refused unless it is a plain file.
    flags |= O_NONBLOCK;
    int fd = -1;
    do
        fd = ::open(QFile::encodeName(file.fileName()).constData(), flags, kFileMode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    return file.open(fd, mode, QFileDevice::AutoCloseHandle);
#else
    return file.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
}

bool copyOwnerOnly(const QString& from, const QString& to)
{
    // The copy is made new, owner-only from its first byte and never through a link: a copy
    // that took the original's mode first would be open to others until it was tightened.
    const std::unique_ptr<QFile> source = openRegularFile(from);
    if (!source)
        return false;
    QFile target(to);
    if (!openOwnerOnly(target, QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    bool ok = true;
    QByteArray chunk;
    while (ok && !(chunk = source->read(qint64(1) << 20)).isEmpty())
        ok = target.write(chunk) == chunk.size();
    ok = ok && source->error() == QFileDevice::NoError && target.flush();
    const QFileDevice::Permissions owner = source->permissions() & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ok = ok && target.setPermissions(owner | QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    target.close();
    if (!ok)
        target.remove();
    return ok;
}

void tightenOwnerOnly(const QString& root, const std::function<bool(const QString& path)>& skip)
{
#ifndef Q_OS_WIN
    const QString top = QDir::cleanPath(QDir(root).absolutePath());
    const int fd = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    tightenBelow(fd, top, skip);
#else
    Q_UNUSED(root);
    Q_UNUSED(skip);
#endif
}

namespace {

struct ApplicationTrees {
    std::mutex lock;
    QStringList trees;
    std::function<bool(const QString&)> usersOwn;
};

ApplicationTrees& applicationTrees()
{
    static ApplicationTrees held;
    return held;
}

} // namespace

void setApplicationTrees(QStringList trees, std::function<bool(const QString& path)> usersOwn)
{
    ApplicationTrees& held = applicationTrees();
    const std::lock_guard<std::mutex> guard(held.lock);
    for (QString& tree : trees)
        tree = QDir::cleanPath(QDir::fromNativeSeparators(tree));
    trees.removeAll(QString());
    held.trees = std::move(trees);
    held.usersOwn = std::move(usersOwn);
}

bool isInApplicationTree(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    ApplicationTrees& held = applicationTrees();
    const std::lock_guard<std::mutex> guard(held.lock);
    const bool inside = std::any_of(held.trees.begin(), held.trees.end(), [&](const QString& tree) {
        return clean == tree || clean.startsWith(tree + u'/');
    });
    return inside && !(held.usersOwn && held.usersOwn(clean));
}

} // namespace tallisk
