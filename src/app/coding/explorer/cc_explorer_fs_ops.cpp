/*
 * Moves, copies, deletes and trashes entries of a project tree on disk, and works out names and
 * conflicts for such operations. Each Sync function does the work on the calling thread and
 * reports failure by throwing; its Task twin runs it on the blocking pool and rethrows the same
 * exception to whoever awaits it. Moves and copies share one path: name the destination, return
 * early when it is the source, check the target folder, then put any replaced entry in the trash.
 * A failed transfer tries to bring the replaced entry back from there. Trashing is itself a move
 * under a free name, and explorerFailureText turns the exceptions into translated text.
 */
#include "app/coding/explorer/cc_explorer_fs_ops.h"

#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/async/on_worker.h"
#include "utils/files/regular_file.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <exception>
#include <filesystem>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace tallisk {

namespace {

// Declared as never returning, so callers can throw in the middle of a branch and rely on what
// follows running only on success.
[[noreturn]] void throwExplorerFsError(const QString& what, const QString& path)
{
    throw std::runtime_error(QString(what + QStringLiteral(": ") + path).toStdString());
}

bool explorerEntryExists(const QString& path)
{
    return QFileInfo::exists(path);
}

// Steps through incrementName until a name is free: with a.txt and "a copy.txt" already in the
// trash, the next a.txt becomes "a copy 2.txt". The separate link test is needed because exists()
// follows links and calls a dangling one absent, though its name is taken.
QString explorerTrashFreeName(const QString& trash, QString name, bool isDir)
{
    while (explorerEntryExists(QDir(trash).filePath(name)) || QFileInfo(QDir(trash).filePath(name)).isSymLink())
        name = incrementName(name, isDir);
    return name;
}

// The trash folder, made when missing. A trash that is a link (planted in a cloned repository,
// say) would carry what is deleted out of the project: it is refused.
void explorerEnsureTrash(const QString& trash)
{
    const QFileInfo info(trash);
    // The link test comes first because a dangling link does not count as existing and would
    // otherwise pass.
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        throwExplorerFsError(QStringLiteral("The trash folder is not a folder of the project"), trash);
    if (!QDir().mkpath(trash))
        throwExplorerFsError(QStringLiteral("Cannot create the trash folder"), trash);
    // Looked at again because mkpath also succeeds on a link that leads to a folder, and one may
    // have appeared since the first check.
    if (QFileInfo(trash).isSymLink())
        throwExplorerFsError(QStringLiteral("The trash folder is not a folder of the project"), trash);
}

// Gives where the replaced entry went, if one was.
std::optional<QString> explorerClearDestination(const QString& destination, const ExplorerTransferOptions& options)
{
    // Both refusals below come before anything on disk changes, so a caller that gets either
    // exception still has its destination as it was.
    if (!explorerEntryExists(destination))
        return std::nullopt;
    if (!options.overwrite)
        throw DestinationExistsException(destination);
    // What is replaced stays recoverable from the trash.
    if (!options.trashFolder)
        throw std::runtime_error("There is no trash folder to keep the replaced entry");
    explorerEnsureTrash(*options.trashFolder);
    const QFileInfo info(destination);
    const QString name = explorerTrashFreeName(*options.trashFolder, info.fileName(), info.isDir());
    const QString kept = QDir(*options.trashFolder).filePath(name);
    // Renamed rather than deleted, so that moveEntrySync and copyEntrySync can rename it back from
    // the returned path when their own step fails.
    if (!QDir().rename(destination, kept))
        throwExplorerFsError(QStringLiteral("Cannot move the replaced entry to the trash"), destination);
    return kept;
}

// The folder itself counts as inside. The slash is added before the prefix test so that /p/src2 is
// not taken to lie in /p/src; a root such as "/" already ends in one and is used as it is.
bool explorerInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

// Judged on resolved paths: a target reached through a link or ".." is where it really is.
void explorerCheckTarget(const QString& source, const QString& targetFolder, const ExplorerTransferOptions& options)
{
    // canonicalFilePath is empty for a path that does not exist. With insideRoot set, a missing
    // target folder is therefore refused; without it, the test for a folder going into itself is
    // skipped.
    const QString target = QFileInfo(targetFolder).canonicalFilePath();
    if (options.insideRoot) {
        const QString root = QFileInfo(*options.insideRoot).canonicalFilePath();
        if (target.isEmpty() || root.isEmpty() || !explorerInside(target, root))
            throw OutsideTargetException(QStringLiteral("The target folder is outside the project: ") + targetFolder);
    }
    const QFileInfo from(source);
    // A link to a folder is exempt because it is moved or copied as a link, so its contents never
    // nest. For a real folder, /p/a into /p/a/b is refused, and so is /p/a into /p/a.
    if (!target.isEmpty() && from.isDir() && !from.isSymLink()) {
        const QString resolved = from.canonicalFilePath();
        if (!resolved.isEmpty() && explorerInside(target, resolved))
            throw OutsideTargetException(QStringLiteral("A folder cannot go into itself: ") + targetFolder);
    }
}

// Counts what a copy will write, links not followed, so that progress has a whole to show.
void explorerCount(const QString& source, ExplorerTransfer& transfer)
{
    const QFileInfo info(source);
    // Must agree with what explorerFileDone and explorerCopyFile report later: a link counts as
    // one file of zero bytes, and folders are not counted at all.
    if (info.isSymLink() || !info.isDir()) {
        transfer.addTotal(1, info.isSymLink() ? 0 : info.size());
        return;
    }
    qint64 files = 0, bytes = 0;
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Leaves the totals untouched; copyEntrySync checks for the cancel right after counting
        // and throws there.
        if (transfer.isCancelled())
            return;
        const QFileInfo entry = it.fileInfo();
        // A folder holding three files of 10 bytes and one link adds 4 files and 30 bytes. FIFOs,
        // devices and sockets are left out, since the copy stops with an error when it reaches
        // one.
        if (entry.isSymLink() || entry.isFile()) {
            ++files;
            bytes += entry.isSymLink() ? 0 : entry.size();
        }
    }
    transfer.addTotal(files, bytes);
}

// A null transfer means nobody can cancel. The throw unwinds through the cleanup in
// explorerCopyFile and copyEntrySync, so a cancel is undone the same way as a failure.
void explorerStopIfCancelled(ExplorerTransfer* transfer)
{
    if (transfer && transfer->isCancelled())
        throw CancelledError(QStringLiteral("Copy cancelled"));
}

// Adds no bytes, because explorerCopyFile has already added them chunk by chunk. The callback runs
// on the thread doing the copy, which for copyEntry is a pool worker, so it must not touch widgets
// directly.
void explorerFileDone(ExplorerTransfer* transfer)
{
    if (!transfer)
        return;
    transfer->addDone(1, 0);
    if (transfer->onFileDone)
        transfer->onFileDone(*transfer);
}

// In chunks, so that a stop asked for in the middle of a large file is heard; a file left
// unfinished is removed.
// The open itself judges the file (without waiting on a FIFO), so an entry swapped after the
// walk looked at it is still refused.
void explorerCopyFile(const QString& source, const QString& destination, ExplorerTransfer* transfer)
{
    const std::unique_ptr<QFile> opened = openRegularFile(source);
    if (!opened) {
#ifdef Q_OS_UNIX
        struct stat st{};
        // Asked only to word the error better: stat does not open the entry, so a FIFO cannot
        // block here. Regular files and folders fall through to the general message.
        if (::stat(QFile::encodeName(source).constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            using Kind = NotAFileOrFolderException::Kind;
            throw NotAFileOrFolderException(source, S_ISFIFO(st.st_mode)                          ? Kind::fifo
                                                    : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? Kind::device
                                                    : S_ISSOCK(st.st_mode)                       ? Kind::socket
                                                                                                 : Kind::other);
        }
#endif
        throwExplorerFsError(QStringLiteral("Cannot copy"), source);
    }
    QFile& in = *opened;
    QFile out(destination);
    // NewOnly fails when the destination already exists. This open stays outside the try below, so
    // the cleanup there can only remove a file created by this call.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throwExplorerFsError(QStringLiteral("Cannot copy"), source);
    try {
        // One chunk is 1 MiB. A file of 2.5 MiB is read as 1, 1 and 0.5 MiB, then an empty read
        // ends the loop, with the cancel looked at before each of the four reads.
        constexpr qint64 kChunk = 1 << 20;
        for (;;) {
            explorerStopIfCancelled(transfer);
            const QByteArray chunk = in.read(kChunk);
            // An empty read means either the end of the file or a failure; only error() tells them
            // apart, and without it a read error would pass for a complete copy.
            if (chunk.isEmpty()) {
                if (in.error() != QFileDevice::NoError)
                    throwExplorerFsError(QStringLiteral("Cannot read"), source);
                break;
            }
            if (out.write(chunk) != chunk.size())
                throwExplorerFsError(QStringLiteral("Cannot write"), destination);
            if (transfer)
                transfer->addDone(0, chunk.size());
        }
        // QFile buffers its writes, so a full disk may show only here. Flushing inside the try
        // lets that failure remove the file too.
        if (!out.flush())
            throwExplorerFsError(QStringLiteral("Cannot write"), destination);
        out.setPermissions(in.permissions());
        out.close();
    } catch (...) {
        out.close();
        QFile::remove(destination);
        throw;
    }
    explorerFileDone(transfer);
}

// The name is checked before it is joined, so a newName with a slash or ".." cannot leave the
// target folder. A source path ending in a slash has an empty file name and is refused unless
// newName is given.
QString explorerDestinationOf(const QString& source, const QString& targetFolder, const ExplorerTransferOptions& options)
{
    const QString name = options.newName.value_or(QFileInfo(source).fileName());
    checkEntryName(name);
    return QDir(targetFolder).filePath(name);
}

// A link is copied as the same link, never as what it leads to: a link into the copied folder
// would nest it, a ladder of links would fan out, and a link to ~/.ssh would copy keys.
void explorerCopyLink(const QString& source, const QString& destination)
{
    std::error_code ec;
    const std::filesystem::path from(QFile::encodeName(source).toStdString());
    // Reads the text stored in the link without resolving it, so a relative link stays relative
    // and is resolved from its new place.
    const std::filesystem::path target = std::filesystem::read_symlink(from, ec);
    if (!ec)
        std::filesystem::create_symlink(target, QFile::encodeName(destination).toStdString(), ec);
    if (ec)
        throwExplorerFsError(QStringLiteral("Cannot copy the link"), source);
}

void explorerCopyDirectory(const QString& source, const QString& destination, ExplorerTransfer* transfer)
{
    // mkdir fails on an existing folder, so a copy never merges into one. On any later failure the
    // half-made tree is left for copyEntrySync to remove, once, from the top.
    if (!QDir().mkdir(destination))
        throwExplorerFsError(QStringLiteral("Cannot create folder"), destination);
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        explorerStopIfCancelled(transfer);
        const QFileInfo info = it.fileInfo();
        const QString target = QDir(destination).filePath(info.fileName());
        // Links are tested before folders because isDir() follows links and would send a link to a
        // folder into the recursion.
        if (info.isSymLink()) {
            explorerCopyLink(info.filePath(), target);
            explorerFileDone(transfer);
        } else if (info.isDir()) {
            explorerCopyDirectory(info.filePath(), target, transfer);
        } else {
            // A FIFO, device or socket inside is refused by name, not left out unsaid.
            explorerCopyFile(info.filePath(), target, transfer);
        }
    }
}

// Runs the work on the blocking pool and resumes the awaiting coroutine with its result. The
// exception travels inside the outcome as an exception_ptr, so it keeps its exact type, which
// explorerFailureText needs to choose a message.
template <typename F>
auto explorerOnWorker(F work) -> Task<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    struct Outcome {
        // An optional cannot hold void, so work without a result stores a bool in its place.
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> running = QtConcurrent::run(blockingWorkPool(), [work = std::move(work)]() mutable {
        Outcome out;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                out.value = true;
            } else {
                out.value = work();
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
    Outcome o = co_await awaitFuture(std::move(running));
    if (o.error)
        std::rethrow_exception(o.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*o.value);
}

} // namespace

// Keeps the path beside the fixed English what(), so that explorerFailureText can build a
// translated message from it.
DestinationExistsException::DestinationExistsException(const QString& path)
    : std::runtime_error(QString(QStringLiteral("Destination already exists: ") + path).toStdString()), path_(path)
{
}

NotAFileOrFolderException::NotAFileOrFolderException(const QString& path, Kind kind)
    : std::runtime_error(QString(path + QStringLiteral(" is not a file, a folder or a link, so it is not copied")).toStdString()),
      path_(path), kind_(kind)
{
}

// The kinds have whole sentences of their own instead of a shared one with the noun filled in, so
// each can be translated as a unit. Only the file name is shown, not the full path.
QString NotAFileOrFolderException::text() const
{
    const QString name = QFileInfo(path_).fileName();
    switch (kind_) {
    case Kind::fifo: return I(QStringLiteral("{name} is a named pipe, not a file or folder, so it is not copied"), {{"name", name}});
    case Kind::device: return I(QStringLiteral("{name} is a device, not a file or folder, so it is not copied"), {{"name", name}});
    case Kind::socket: return I(QStringLiteral("{name} is a socket, not a file or folder, so it is not copied"), {{"name", name}});
    case Kind::other: break;
    }
    return I(QStringLiteral("{name} is not a file or folder, so it is not copied"), {{"name", name}});
}

// Throws the error again to sort it by type. A type without a handler here, and a null error, both
// end at shownFailureText.
QString explorerFailureText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const NotAFileOrFolderException& e) {
        return e.text();
    } catch (const DestinationExistsException& e) {
        return I(QStringLiteral("Destination already exists: {path}"), {{QStringLiteral("path"), e.path()}});
    } catch (const InvalidEntryNameException& e) {
        return I(QStringLiteral("Invalid name: {name}"), {{QStringLiteral("name"), e.name()}});
    } catch (...) {
    }
    return shownFailureText(error);
}

OutsideTargetException::OutsideTargetException(const QString& message) : std::runtime_error(message.toStdString()) {}

// Adds to the totals instead of setting them, so one transfer can follow several copies in a row.
void ExplorerTransfer::addTotal(qint64 files, qint64 bytes) noexcept
{
    filesTotal_ += files;
    bytesTotal_ += bytes;
}

void ExplorerTransfer::addDone(qint64 files, qint64 bytes) noexcept
{
    filesDone_ += files;
    bytesDone_ += bytes;
}

InvalidEntryNameException::InvalidEntryNameException(const QString& name)
    : std::runtime_error(QString(QStringLiteral("Invalid name: ") + name).toStdString()), name_(name)
{
}

// Backslash and colon are refused only for the windows style: "a:b" passes elsewhere. The slash,
// the null character, "." and ".." are refused in both, since none of them can name a plain entry.
void checkEntryName(const QString& name, PathStyle style)
{
    const bool bad = name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0))
        || name.contains(u'/') || (style == PathStyle::windows && (name.contains(u'\\') || name.contains(u':')));
    if (bad)
        throw InvalidEntryNameException(name);
}

// Only builds the path and creates nothing. For the folder /p, "src/ui/main.cpp" gives
// /p/src/ui/main.cpp.
QString newEntryPathInside(const QString& folder, const QString& typed)
{
    // Separators make nested folders, but every part stays a plain name under the folder: an
    // absolute name, "..", or a folder on the way that is a link would land elsewhere.
    if (typed.startsWith(u'/') || typed.startsWith(u'\\') || (typed.size() > 1 && typed[1] == u':'))
        throw InvalidEntryNameException(typed);
    // Both separators split on every platform, and empty parts are dropped, so "a//b/" means a/b.
    // An empty text leaves no parts and is refused.
    const QStringList parts = typed.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        throw InvalidEntryNameException(typed);
    QString path = QDir::cleanPath(folder);
    for (const QString& part : parts) {
        checkEntryName(part);
        path = QDir(path).filePath(part);
        const QFileInfo step(path);
        if (step.isSymLink() && part != parts.last())
            throw InvalidEntryNameException(typed);
    }
    return path;
}

bool explorerSamePath(const QString& a, const QString& b, PathStyle style)
{
    return pathsEqual(a, b, style);
}

QString moveEntrySync(const QString& source, const QString& targetFolder, const ExplorerTransferOptions& options)
{
    const QString destination = explorerDestinationOf(source, targetFolder, options);
    // Must come before explorerClearDestination, which would otherwise find the source at its own
    // destination and refuse it or carry it to the trash as the replaced entry.
    if (explorerSamePath(destination, source)) {
        // Where names ignore case, a change of case alone is still a rename.
        if (destination != source && !QDir().rename(source, destination))
            throwExplorerFsError(QStringLiteral("Cannot move"), source);
        return destination;
    }
    // Checked before the destination is cleared, so a refused target costs the user nothing.
    explorerCheckTarget(source, targetFolder, options);
    const std::optional<QString> replaced = explorerClearDestination(destination, options);
    if (!QDir().rename(source, destination)) {
        if (replaced)
            QDir().rename(*replaced, destination);
        throwExplorerFsError(QStringLiteral("Cannot move"), source);
    }
    return destination;
}

QString copyEntrySync(const QString& source, const QString& targetFolder, const ExplorerTransferOptions& options)
{
    const QString destination = explorerDestinationOf(source, targetFolder, options);
    // Copying an entry onto itself does nothing and returns its path. A duplicate in the same
    // folder needs a newName, such as one from incrementName.
    if (explorerSamePath(destination, source))
        return destination;
    explorerCheckTarget(source, targetFolder, options);
    ExplorerTransfer* transfer = options.transfer.get();
    if (transfer)
        explorerCount(source, *transfer);
    // The last stop before the disk changes: a cancel during counting ends here, with the entry to
    // be replaced still in place.
    explorerStopIfCancelled(transfer);
    const std::optional<QString> replaced = explorerClearDestination(destination, options);
    const QFileInfo info(source);
    // Cleanup runs from the inside out: a partial file or folder is removed first, which frees the
    // destination for the replaced entry. The outer handler renames it back only when nothing, not
    // even a dangling link, holds that name.
    try {
        if (info.isSymLink()) {
            explorerCopyLink(source, destination);
            explorerFileDone(transfer);
        } else if (info.isDir()) {
            try {
                explorerCopyDirectory(source, destination, transfer);
            } catch (...) {
                // Half a copy is nobody's: it goes, and the error says what stopped it.
                QDir(destination).removeRecursively();
                throw;
            }
        } else {
            explorerCopyFile(source, destination, transfer);
        }
    } catch (...) {
        // What the copy was to replace comes back from the trash.
        if (replaced && !QFileInfo(destination).exists() && !QFileInfo(destination).isSymLink())
            QDir().rename(*replaced, destination);
        throw;
    }
    return destination;
}

// A path that does not exist is not an error. When a folder cannot be removed completely, part of
// its contents may already be gone by the time this throws.
void deleteEntrySync(const QString& path)
{
    const QFileInfo info(path);
    // A link goes as a link, never what it leads to, a dangling one too; a FIFO, a socket or a
    // device goes as its entry, never opened.
    if (!info.isSymLink() && info.isDir()) {
        if (!QDir(path).removeRecursively())
            throwExplorerFsError(QStringLiteral("Cannot delete"), path);
        return;
    }
    // The link test is needed beside exists(), which is false for a dangling link and would leave
    // it behind without a word.
    if ((info.isSymLink() || info.exists()) && !QFile::remove(path))
        throwExplorerFsError(QStringLiteral("Cannot delete"), path);
}

// Gives the path inside the trash, which may carry a changed name. The trash folder itself, or a
// folder that holds it, is refused by the check in moveEntrySync that a folder cannot go into
// itself.
QString moveToTrashSync(const QString& path, const QString& projectRoot)
{
    const QString trash = QDir(projectRoot).filePath(QLatin1String(kTrashFolderName));
    explorerEnsureTrash(trash);
    const QFileInfo info(path);
    const QString name = explorerTrashFreeName(trash, info.fileName(), info.isDir());
    // Overwrite is off, so if another entry takes the chosen name in the meantime, the move throws
    // DestinationExistsException instead of replacing it.
    return moveEntrySync(path, trash, {name, false, std::nullopt});
}

Task<QString> moveEntry(QString source, QString targetFolder, ExplorerTransferOptions options)
{
    // Captured by value because the work runs on another thread and the parameters end when this
    // function returns.
    return explorerOnWorker([=] { return moveEntrySync(source, targetFolder, options); });
}

Task<QString> copyEntry(QString source, QString targetFolder, ExplorerTransferOptions options)
{
    return explorerOnWorker([=] { return copyEntrySync(source, targetFolder, options); });
}

Task<void> deleteEntry(QString path)
{
    return explorerOnWorker([=] { deleteEntrySync(path); });
}

Task<QString> moveToTrash(QString path, QString projectRoot)
{
    return explorerOnWorker([=] { return moveToTrashSync(path, projectRoot); });
}

// Gives the next name in the series: a.txt, "a copy.txt", "a copy 2.txt", "a copy 3.txt". It does
// not look at the disk, so callers loop until the name is free, as explorerTrashFreeName does.
QString incrementName(const QString& name, bool isDir)
{
    QString stem = name;
    QString extension;
    if (!isDir) {
        const qsizetype dot = name.lastIndexOf(u'.');
        // A dot in first place starts a hidden name, not an extension: .gitignore becomes
        // ".gitignore copy". Only the last dot splits, so archive.tar.gz becomes "archive.tar
        // copy.gz", while a folder v1.2 is kept whole and becomes "v1.2 copy".
        if (dot > 0) {
            stem = name.left(dot);
            extension = name.mid(dot);
        }
    }
    // Something must stand before " copy": the stem "copy" alone does not match and becomes "copy
    // copy".
    static const QRegularExpression copied(QStringLiteral("^(.+ copy)( \\d+)?$"));
    const QRegularExpressionMatch m = copied.match(stem);
    if (!m.hasMatch())
        return stem + QStringLiteral(" copy") + extension;
    // A stem ending in " copy" without a number counts as the first copy, so the next is 2. Digits
    // too large for an int are treated the same way.
    int n = 1;
    if (m.hasCaptured(2)) {
        bool ok = false;
        n = m.captured(2).trimmed().toInt(&ok);
        if (!ok)
            n = 1;
    }
    // "a copy 0.txt" steps to "a copy.txt", the unnumbered first copy, instead of "a copy 1.txt".
    if (n == 0)
        return m.captured(1) + extension;
    return m.captured(1) + u' ' + QString::number(n + 1) + extension;
}

// Gives back the source paths whose names are already taken in the target folder, in their given
// order. A missing folder has no conflicts.
QStringList collectConflicts(const QStringList& sources, const QString& targetFolder)
{
    QStringList out;
    const QDir dir(targetFolder);
    if (!dir.exists())
        return out;
    QSet<QString> taken;
    // Hidden and System are needed to list dot files and dangling links, which hold their names
    // too. Names are compared in lower case on every platform, so Readme.md is reported against
    // README.md even where both could exist.
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        taken.insert(name.toLower());
    for (const QString& s : sources) {
        if (taken.contains(QFileInfo(s).fileName().toLower()))
            out << s;
    }
    return out;
}

// Drops paths that lie under another path in the list, so a batch over the result does not meet an
// entry whose folder it has already handled. From /p/a/b, /p/c and /p/a it keeps /p/c and /p/a.
QStringList distinctParents(const QStringList& paths, PathStyle style)
{
    QStringList sorted = paths;
    // A folder's path is shorter than the paths below it, so sorting by length puts it in the kept
    // list before its contents are tested. The stable sort keeps the given order among paths of
    // equal length.
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.size() < b.size(); });
    QStringList kept;
    for (const QString& p : sorted) {
        bool covered = false;
        for (const QString& k : kept) {
            if (pathStartsWith(p, k, style) || pathStartsWith(k, p, style)) {
                covered = true;
                break;
            }
        }
        if (!covered)
            kept << p;
    }
    return kept;
}

// Looks at the permission bits, not at whether this user may write: mode 0444 is read-only, while
// 0644 is not, even for someone who does not own the file. A missing path is not read-only.
bool isReadonly(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    const QFile::Permissions p = info.permissions();
    if (p == QFile::Permissions())
        return true; // no status
    return !(p & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
}

} // namespace tallisk
