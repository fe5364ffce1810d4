#include "utils/files/file_history.h"

#include "bootstrap/state.h"
#include "platform/standard_folders.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/async/on_worker.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/files/user_file_save.h"
#include "utils/i18n/i18n.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <filesystem>
#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace tallisk {

namespace fs = std::filesystem;

namespace {

// The same bound as the structured patch's alignment.
constexpr qint64 kMaxLcsCells = 2048LL * 2048LL;

fs::path toFs(const QString& p)
{
    return fs::path(p.toStdU16String());
}

bool isMissing(const std::error_code& ec)
{
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

struct Stat {
    fs::file_type type;
    fs::perms perms;
    std::uintmax_t size;
    fs::file_time_type mtime;
};

std::optional<Stat> statOrNull(const QString& path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(toFs(path), ec);
    if (ec || !fs::exists(st))
        return std::nullopt;
    Stat s{st.type(), st.permissions(), 0, {}};
    if (st.type() == fs::file_type::regular) {
        s.size = fs::file_size(toFs(path), ec);
        if (ec)
            return std::nullopt;
    }
    s.mtime = fs::last_write_time(toFs(path), ec);
    if (ec)
        return std::nullopt;
    return s;
}

// A FIFO would hold the worker until a writer comes and /dev/zero never ends: only a regular
// file of at most the size Edit changes is read.
std::optional<QByteArray> readOrNull(const QString& path)
{
    RegularFileRead r = readRegularFile(path, kMaxFileHistoryBytes);
    if (!r.ok())
        return std::nullopt;
    return std::move(r.bytes);
}

QString skipReason(RegularFileRead::Status status)
{
    switch (status) {
    case RegularFileRead::Status::notRegular:
        return QStringLiteral("not a regular file");
    case RegularFileRead::Status::tooLarge:
        return QStringLiteral("larger than ") + QString::number(kMaxFileHistoryBytes) + QStringLiteral(" bytes");
    default:
        return QStringLiteral("unreadable");
    }
}

// A folder on the way to a tracked file that is now a link; the rewind refuses to go through it.
struct LinkedFolder {
    QString path;
};

// A tracked file saved by someone else between the rewind's look at it and its restore.
struct ChangedDuringRewind {
    QString path;
};

#ifndef Q_OS_WIN
// The folder that holds a file of the project, opened from the project root one step at a time
// without following a link: a folder swapped for a link since the backup would carry the
// restore or the delete to wherever it points. Missing folders are made when create is set.
struct HeldFolder {
    int fd = -1;
    QByteArray name; // the file's own name in it
    bool missing = false;
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// None for an empty or absolute key.
std::unique_ptr<HeldFolder> holdFolderBelowRoot(const QString& root, const QString& key, bool create)
{
    if (key.isEmpty() || QDir::isAbsolutePath(key))
        return nullptr;
    const QStringList parts = key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    auto held = std::make_unique<HeldFolder>();
    // The root is the folder the user chose to work in, a link or not.
    held->fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held->fd < 0)
        throw Error(ErrorKind::file, QStringLiteral("Cannot open ") + root, QStringLiteral("file_history"));
    QString walked = root;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QByteArray part = QFile::encodeName(parts[i]);
        walked = QDir(walked).filePath(parts[i]);
        if (parts[i] == QLatin1String(".."))
            throw LinkedFolder{walked};
        int next = ::openat(held->fd, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create && ::mkdirat(held->fd, part.constData(), 0755) == 0)
            next = ::openat(held->fd, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) {
                held->missing = true;
                return held;
            }
            struct stat st {};
            if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(held->fd, part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode))
                    throw LinkedFolder{walked};
                throw Error(ErrorKind::file, walked + QStringLiteral(" is not a folder"), QStringLiteral("file_history"));
            }
            throw Error(ErrorKind::file, QStringLiteral("Cannot open ") + walked, QStringLiteral("file_history"));
        }
        ::close(held->fd);
        held->fd = next;
    }
    held->name = QFile::encodeName(parts.isEmpty() ? QString() : parts.last());
    return held;
}
#endif

// The folder of an absolute path as the kernel resolves it now: the nearest folder that exists,
// links resolved, and the names below it that do not exist yet.
QString resolvedFolderOf(const QString& path)
{
    QString folder = QFileInfo(path).absolutePath();
    QStringList below;
    for (;;) {
        const QString real = QFileInfo(folder).canonicalFilePath();
        if (!real.isEmpty()) {
            below.prepend(real);
            return QDir::cleanPath(below.join(u'/'));
        }
        const QString up = QFileInfo(folder).absolutePath();
        if (up == folder)
            return QFileInfo(path).absolutePath();
        below.prepend(QFileInfo(folder).fileName());
        folder = up;
    }
}

// For a key below the root: the folder it lies in as the kernel resolves it, when a link stands
// on the way there now (at its first edit that link is the file's own path); empty when none does.
QString linkedFolderBelow(const QString& root, const QString& key, const QString& path)
{
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    if (realRoot.isEmpty())
        return {};
    const QString plain = QDir::cleanPath(QFileInfo(QDir(realRoot).filePath(key)).absolutePath());
    const QString resolved = resolvedFolderOf(path);
    return resolved == plain ? QString() : resolved;
}

bool isPlainComponent(const QString& s)
{
    return !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..") && !s.contains(QLatin1Char('/'))
        && !s.contains(QLatin1Char('\\')) && !s.contains(QChar(0)) && !s.contains(QLatin1Char(':'));
}

QString cwd()
{
    return processstate::projectRoot().value_or(QDir::currentPath());
}

QString shortenPath(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return path;
    const QString base = QDir::cleanPath(cwd());
    const QString clean = QDir::cleanPath(path);
    if (clean.startsWith(base + QLatin1Char('/')))
        return clean.mid(base.size() + 1);
    return path;
}

QString expandPath(const QString& key)
{
    return QDir::isAbsolutePath(key) ? key : QDir(cwd()).filePath(key);
}

// All file work runs on a worker; the history itself is only touched on the caller's thread.
// What the work throws is thrown again here, as it was.
template <typename F>
auto onWorker(F fn) -> Task<decltype(fn())>
{
    using T = decltype(fn());
    return ::tallisk::onWorker<T>(std::function<T()>(std::move(fn)));
}

[[noreturn]] void throwFs(const std::error_code& ec, const QString& path)
{
    throw Error(ErrorKind::file, QString::fromStdString(ec.message()) + QStringLiteral(": ") + path,
                QStringLiteral("file_history"));
}

// Runs on a worker.
FileHistoryBackup createBackup(const QString& backupDir, const QString& path, int version)
{
    const QString name = fileHistoryBackupFileName(path, version);
    const QString target = QDir(backupDir).filePath(name);
    std::error_code ec;
    const fs::file_status st = fs::status(toFs(path), ec);
    if ((ec && isMissing(ec)) || (!ec && !fs::exists(st)))
        return {std::nullopt, version};
    if (ec)
        throwFs(ec, path);
    // A backup is a copy of the user's file kept in the app's own folder: owner-only from its
    // first byte, whatever the source's mode. It keeps the owner's bits, so that a file made
    // executable since still counts as changed.
    if (!makeOwnerOnlyFolder(backupDir))
        throw Error(ErrorKind::file, QStringLiteral("Cannot make ") + backupDir, QStringLiteral("file_history"));
    const RegularFileRead read = readRegularFile(path, kMaxFileHistoryBytes);
    if (!read.ok()) {
        qWarning("file history keeps no copy of %s: %s", qUtf8Printable(path), qUtf8Printable(skipReason(read.status)));
        throw Error(ErrorKind::file, QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + skipReason(read.status),
                    QStringLiteral("file_history"));
    }
    // The old copy stays until the new one takes its name.
    if (const AtomicWriteResult w = writeFileAtomically(target, read.bytes); !w)
        throw Error(ErrorKind::file, w.error, QStringLiteral("file_history"));
    fs::permissions(toFs(target), (st.permissions() & fs::perms::owner_all) | fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    return {name, version};
}

bool originChanged(const QString& path, const QString& backupPath)
{
    const auto a = statOrNull(path);
    const auto b = statOrNull(backupPath);
    if (!a && !b)
        return false;
    if (!a || !b)
        return true;
    constexpr fs::perms kOwnerExec = fs::perms::owner_exec;
    if (a->type != b->type || (a->perms & kOwnerExec) != (b->perms & kOwnerExec) || a->size != b->size)
        return true;
    const auto x = readOrNull(path);
    const auto y = readOrNull(backupPath);
    if (!x || !y)
        return true;
    return *x != *y;
}

// What stands at path now, so that a restore replaces only that: a save by the user or
// another agent after the comparison is theirs and stays. None where no check can be made.
std::optional<UserFileBasis> basisNow(const QString& path)
{
    const RegularFileRead r = readRegularFile(path, kMaxFileHistoryBytes);
    if (r.ok())
        return UserFileBasis::ofBytes(r.bytes);
    if (r.status == RegularFileRead::Status::missing)
        return UserFileBasis::absent();
    return std::nullopt;
}

void throwUnlessRestored(const UserFileSaveResult& saved, const QString& path)
{
    if (saved.status == UserFileSaveResult::Status::conflict)
        throw ChangedDuringRewind{path};
    if (!saved.ok())
        throw Error(ErrorKind::file, saved.reason.english() + QStringLiteral(": ") + path, QStringLiteral("file_history"));
}

#ifndef Q_OS_WIN
// What stands at the name in the held folder, the one place the restore writes: through the
// tracked path a link swapped in since may lead to another file altogether.
struct HeldFile {
    bool exists = false;
    bool regular = false;
    bool ownerExec = false;
    std::optional<QByteArray> bytes; // of a regular file within the bound
};

HeldFile lookAtHeld(const HeldFolder& held)
{
    HeldFile f;
    struct stat st {};
    if (::fstatat(held.fd, held.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return f;
    f.exists = true;
    f.regular = S_ISREG(st.st_mode);
    f.ownerExec = (st.st_mode & S_IXUSR) != 0;
    if (!f.regular || st.st_size > kMaxFileHistoryBytes)
        return f;
    const int fd = ::openat(held.fd, held.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return f;
    QByteArray bytes;
    char buffer[64 * 1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= kMaxFileHistoryBytes)
        bytes.append(buffer, qsizetype(n));
    ::close(fd);
    if (n == 0)
        f.bytes = std::move(bytes);
    return f;
}

bool heldChanged(const HeldFile& now, const QString& backupPath)
{
    const auto b = statOrNull(backupPath);
    if (!now.exists || !b)
        return now.exists || b;
    if (!now.regular || !now.bytes || b->type != fs::file_type::regular
        || now.ownerExec != ((b->perms & fs::perms::owner_exec) != fs::perms::none))
        return true;
    const auto y = readOrNull(backupPath);
    return !y || *y != *now.bytes;
}

std::optional<UserFileBasis> basisOf(const HeldFile& now)
{
    if (!now.exists)
        return UserFileBasis::absent();
    if (now.bytes)
        return UserFileBasis::ofBytes(*now.bytes);
    return std::nullopt;
}
#endif

struct HeldFolder;

void restoreBackup(const QString& path, const QString& backupPath, const HeldFolder* held,
                   const std::optional<UserFileBasis>& basis)
{
    std::error_code ec;
    const fs::file_status st = fs::status(toFs(backupPath), ec);
    if ((ec && isMissing(ec)) || (!ec && !fs::exists(st)))
        return;
    if (ec)
        throwFs(ec, backupPath);
    const std::optional<QByteArray> bytes = readFileBytes(backupPath);
    if (!bytes)
        throw Error(ErrorKind::file, QStringLiteral("Cannot read ") + backupPath, QStringLiteral("file_history"));
#ifndef Q_OS_WIN
    if (held) {
        // Written from the folder the walk holds, so a folder on the way swapped for a link
        // since the walk carries nothing elsewhere; a link at the name itself is replaced.
        struct stat at {};
        const bool wasLink = ::fstatat(held->fd, held->name.constData(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode);
        throwUnlessRestored(saveUserFileInFolder(held->fd, QFile::decodeName(held->name), path, *bytes, basis), path);
        if (wasLink) {
            const bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
            const int fd = ::openat(held->fd, held->name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, exec ? 0755 : 0644);
                ::close(fd);
            }
        }
        return;
    }
#endif
    if (QFileInfo(path).isSymLink()) {
        // A link now at the tracked path would carry the old bytes to whatever it names: the
        // link itself is replaced by the file it stood for at the snapshot, and what it named is
        // left as it is.
        if (const AtomicWriteResult w = writeFileAtomically(path, *bytes); !w)
            throw Error(ErrorKind::file, w.error, QStringLiteral("file_history"));
#ifndef Q_OS_WIN
        // A new user file's usual mode, not the backup's owner-only one.
        const bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, exec ? 0755 : 0644);
            ::close(fd);
        }
#endif
        return;
    }
    fs::create_directories(toFs(path).parent_path(), ec);
    // The user's file is replaced whole or not at all, keeping its mode and hard links.
    throwUnlessRestored(saveUserFile(path, *bytes, basis), path);
}

// The state of a key at a snapshot: its entry, else the file's first backup, else missing.
// Runs on a worker. Not a file a copy can be kept of (a FIFO, a device, too large): the state
// says so, so that a rewind neither restores an older copy over it nor takes it for deleted.
FileHistoryBackup backupOrUncopied(const QString& backupDir, const QString& path, int version)
{
    try {
        return createBackup(backupDir, path, version);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::cancelled)
            throw;
        return FileHistoryBackup{std::nullopt, version, true};
    }
}

std::optional<FileHistoryBackup> stateAt(const FileHistoryState& h, const FileHistorySnapshot& snap, const QString& key)
{
    if (const FileHistoryBackup* b = snap.find(key))
        return *b;
    for (const FileHistorySnapshot& s : h.snapshots)
        if (const FileHistoryBackup* b = s.find(key); b && b->version == 1)
            return *b;
    return std::nullopt;
}

const FileHistorySnapshot* findNewest(const FileHistoryState& h, const QString& messageId)
{
    for (qsizetype i = h.snapshots.size() - 1; i >= 0; --i)
        if (h.snapshots[i].messageId == messageId)
            return &h.snapshots[i];
    return nullptr;
}

} // namespace

const FileHistoryBackup* FileHistorySnapshot::find(const QString& key) const
{
    for (const auto& [k, b] : trackedFileBackups)
        if (k == key)
            return &b;
    return nullptr;
}

QString fileHistoryBackupFileName(const QString& path, int version)
{
    const QByteArray digest = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(16)) + QStringLiteral("@v") + QString::number(version);
}

QString fileHistoryBackupDir(const QString& accountFolder, const QString& conversationId)
{
    if (!isPlainComponent(conversationId))
        throw std::invalid_argument("a conversation id must be one plain name");
    // Earlier versions kept backups in the shared support folder; start-up removes them, since a
    // rewind goes back only to snapshots of the running process.
    if (accountFolder.isEmpty())
        return {};
    return QDir(accountFolder).filePath(QStringLiteral("file-history/") + conversationId);
}

QString fileHistoryBackupDir(const FileHistoryState& history) { return fileHistoryBackupDir(history.accountFolder, history.conversationId); }

Task<void> fileHistoryTrackEdit(std::shared_ptr<FileHistoryState> h, QString path)
{
    // The newest snapshot is the one the running turn made on send: an edit belongs to it,
    // and so does what the memory agents rewrite after the turn.
    const QString key = shortenPath(path);
    if (h->snapshots.isEmpty() || h->snapshots.last().find(key))
        co_return;
    FileHistoryBackup backup;
    try {
        const QString dir = fileHistoryBackupDir(*h);
        if (dir.isEmpty())
            co_return;
        auto work = [dir, path, key, root = cwd()] {
            const QString folder = QDir::isAbsolutePath(key) ? resolvedFolderOf(path) : linkedFolderBelow(root, key, path);
            return std::pair(backupOrUncopied(dir, path, 1), folder);
        };
        auto [made, folder] = co_await onWorker(std::move(work));
        backup = made;
        if (!folder.isEmpty() && !h->resolvedFolders.contains(key))
            h->resolvedFolders.insert(key, folder);
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        co_return; // the edit goes ahead untracked
    }
    // Another call may have recorded it meanwhile.
    if (h->snapshots.isEmpty() || h->snapshots.last().find(key))
        co_return;
    h->snapshots.last().trackedFileBackups.emplace_back(key, backup);
    if (!h->trackedFiles.contains(key))
        h->trackedFiles.append(key);
}

Task<void> fileHistoryMakeSnapshot(std::shared_ptr<FileHistoryState> h, QString messageId)
{
    FileHistorySnapshot next{messageId, {}};
    if (!h->snapshots.isEmpty() && !fileHistoryBackupDir(*h).isEmpty()) {
        const QString dir = fileHistoryBackupDir(*h);
        const QStringList keys = h->trackedFiles;
        // A copy: the list may grow or drop its oldest while the files are looked at.
        const FileHistorySnapshot previous = h->snapshots.last();
        for (const QString& key : keys) {
            const QString path = expandPath(key);
            const FileHistoryBackup* prev = previous.find(key);
            const int version = prev ? prev->version + 1 : 1;
            const std::optional<FileHistoryBackup> prevCopy = prev ? std::optional(*prev) : std::nullopt;
            auto work = [dir, path, version, prevCopy]() -> std::optional<FileHistoryBackup> {
                if (!statOrNull(path))
                    return FileHistoryBackup{std::nullopt, version};
                if (prevCopy && prevCopy->backupFileName
                    && !originChanged(path, QDir(dir).filePath(*prevCopy->backupFileName)))
                    return *prevCopy;
                return backupOrUncopied(dir, path, version);
            };
            if (std::optional<FileHistoryBackup> b = co_await onWorker(std::move(work)))
                next.trackedFileBackups.emplace_back(key, *b);
        }
        for (const QString& key : h->trackedFiles) {
            if (next.find(key))
                continue;
            if (const FileHistoryBackup* b = previous.find(key))
                next.trackedFileBackups.emplace_back(key, *b);
        }
    }
    h->snapshots.append(std::move(next));
    while (h->snapshots.size() > FileHistoryState::kMaxSnapshots)
        h->snapshots.removeFirst();
    ++h->snapshotCount;
}

Task<QStringList> fileHistoryRewind(std::shared_ptr<FileHistoryState> h, QString messageId)
{
    const FileHistorySnapshot* found = findNewest(*h, messageId);
    if (!found)
        throw std::logic_error("The selected snapshot was not found");
    const FileHistorySnapshot snap = *found;
    const QString dir = fileHistoryBackupDir(*h);
    QStringList touched;
    QStringList notRewound;
    const QStringList keys = h->trackedFiles;
    for (const QString& key : keys) {
        const QString path = expandPath(key);
        const auto state = stateAt(*h, snap, key);
        if (state && state->uncopied) {
            notRewound << I("{file} could not be copied when that message was sent, so it cannot be restored", {{"file", path}});
            continue;
        }
        const std::optional<QString> name = state ? state->backupFileName : std::nullopt;
        auto work = [dir, path, name, key, root = cwd(), recorded = h->resolvedFolders.value(key)]() -> bool {
#ifndef Q_OS_WIN
            // Every folder below the project root is passed without following a link; a file
            // outside it, or one a link led to at its first edit, is reached from "/" through
            // the folder it was first changed in.
            const bool outside = QDir::isAbsolutePath(key) || !recorded.isEmpty();
            const QString folder = outside ? (recorded.isEmpty() ? resolvedFolderOf(path) : recorded) : QString();
            const std::unique_ptr<HeldFolder> held = outside
                ? holdFolderBelowRoot(QStringLiteral("/"), QDir(folder).filePath(QFileInfo(path).fileName()).mid(1), name.has_value())
                : holdFolderBelowRoot(root, key, name.has_value());
#endif
            if (name) {
                const QString backupPath = QDir(dir).filePath(*name);
#ifndef Q_OS_WIN
                if (held && !held->missing) {
                    // Compared where it is written, and written only over what was compared.
                    const HeldFile now = lookAtHeld(*held);
                    if (!heldChanged(now, backupPath))
                        return false;
                    restoreBackup(path, backupPath, held.get(), basisOf(now));
                    return true;
                }
#endif
                const std::optional<UserFileBasis> basis = basisNow(path);
                if (!originChanged(path, backupPath))
                    return false;
#ifndef Q_OS_WIN
                restoreBackup(path, backupPath, held.get(), basis);
#else
                restoreBackup(path, backupPath, nullptr, basis);
#endif
                return true;
            }
#ifndef Q_OS_WIN
            if (held) {
                if (held->missing)
                    return false;
                if (::unlinkat(held->fd, held->name.constData(), 0) == 0)
                    return true;
                if (errno == ENOENT)
                    return false;
                throwFs(std::error_code(errno, std::generic_category()), path);
            }
#endif
            std::error_code ec;
            const bool removed = fs::remove(toFs(path), ec);
            if (ec && !isMissing(ec))
                throwFs(ec, path);
            return removed;
        };
        // Each file is rewound or reported on its own: one that cannot be leaves the others.
        bool changed = false;
        try {
            changed = co_await onWorker(std::move(work));
        } catch (const ChangedDuringRewind& changed) {
            notRewound << I("{file} changed while it was being rewound, so it was left as it is", {{"file", changed.path}});
        } catch (const LinkedFolder& linked) {
            notRewound << I("{folder} is no longer a plain folder (a link stands there now), so {file} was not rewound", {{"folder", linked.path}, {"file", path}});
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::cancelled)
                throw;
            notRewound << e.message();
        }
        if (changed)
            touched << path;
    }
    if (!notRewound.isEmpty())
        throw Error(ErrorKind::file, notRewound.join(u'\n'), QStringLiteral("file_history"));
    co_return touched;
}

Task<std::optional<DiffStats>> fileHistoryGetDiffStats(std::shared_ptr<FileHistoryState> h, QString messageId)
{
    const FileHistorySnapshot* found = findNewest(*h, messageId);
    if (!found)
        co_return std::nullopt;
    const FileHistorySnapshot snap = *found;
    const QString dir = fileHistoryBackupDir(*h);
    DiffStats stats;
    const QStringList keys = h->trackedFiles;
    for (const QString& key : keys) {
        const QString path = expandPath(key);
        const auto state = stateAt(*h, snap, key);
        // A rewind leaves it as it is.
        if (state && state->uncopied)
            continue;
        const std::optional<QString> name = state ? state->backupFileName : std::nullopt;
        struct Count {
            qint64 ins = 0;
            qint64 del = 0;
            bool existsNow = false;
        };
        auto work = [dir, path, name]() -> Count {
            const auto current = readOrNull(path);
            const auto backup = name ? readOrNull(QDir(dir).filePath(*name)) : std::nullopt;
            Count c;
            c.existsNow = QFileInfo::exists(path);
            if (!current && !backup)
                return c;
            const auto [ins, del] = fileHistoryDiffLineCounts(QString::fromUtf8(current.value_or(QByteArray())),
                                                              QString::fromUtf8(backup.value_or(QByteArray())));
            c.ins = ins;
            c.del = del;
            return c;
        };
        const Count c = co_await onWorker(std::move(work));
        if (c.ins > 0 || c.del > 0) {
            stats.filesChanged << path;
            stats.insertions += c.ins;
            stats.deletions += c.del;
        } else if (!name && c.existsNow) {
            stats.filesChanged << path;
        }
    }
    co_return stats;
}

std::pair<qint64, qint64> fileHistoryDiffLineCounts(const QString& current, const QString& backup)
{
    const QStringList a = current.split(QLatin1Char('\n'));
    const QStringList b = backup.split(QLatin1Char('\n'));
    qsizetype head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
        ++head;
    qsizetype tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    const qsizetype n = a.size() - head - tail;
    const qsizetype m = b.size() - head - tail;
    qint64 common = 0;
    if (n > 0 && m > 0 && qint64(n) * qint64(m) <= kMaxLcsCells) {
        // Two rows of the classic table, filled from the ends backwards.
        std::vector<int> below(size_t(m) + 1, 0), row(size_t(m) + 1, 0);
        for (qsizetype i = n - 1; i >= 0; --i) {
            for (qsizetype j = m - 1; j >= 0; --j)
                row[j] = a[head + i] == b[head + j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
            std::swap(row, below);
        }
        common = below[0];
    }
    return {qint64(m) - common, qint64(n) - common};
}

} // namespace tallisk
