/*
 * Keeps a folder tree readable by its owner alone, by making folders and files with narrow modes
 * and by narrowing the modes of what is already there.
 */
#include "localbackend/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallisk::localbackend {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool chmodTo(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

bool makeOwnerOnlyFolder(const QString& path)
{
    // Parents made here are the backend's own too; existing ones are the caller's and keep their mode.
    QStringList made;
    // Walks up to the nearest folder that exists, so made lists the missing ones outermost first,
    // the order mkdir needs. The root is its own parent, which ends the walk there.
    for (QString at = QDir::cleanPath(QDir(path).absolutePath()); !QFileInfo::exists(at); at = QFileInfo(at).path()) {
        made.prepend(at);
        if (QFileInfo(at).path() == at)
            break;
    }
    for (const QString& folder : std::as_const(made))
        if (::mkdir(QFile::encodeName(folder).constData(), kFolderMode) != 0 && errno != EEXIST)
            return false;
    // The last folder may have existed with a wider mode, which mkdir leaves alone.
    return chmodTo(path, kFolderMode);
}

bool makeOwnerOnlyFile(const QString& path)
{
    // There is no O_TRUNC, so an existing file keeps its content.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return false;
    // The mode given to open counts only for a new file.
    const bool ok = ::fchmod(fd, kFileMode) == 0;
    ::close(fd);
    return ok;
}

void tightenOwnerOnly(const QString& root)
{
    chmodTo(root, kFolderMode);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // A link's target may be anyone's: it is left as it is.
        if (info.isSymLink())
            continue;
        chmodTo(info.filePath(), info.isDir() ? kFolderMode : kFileMode);
    }
}

} // namespace tallisk::localbackend
