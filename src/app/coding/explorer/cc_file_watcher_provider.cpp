#include "app/coding/explorer/cc_file_watcher_provider.h"

#include "utils/files/path_style.h"
#include "utils/async/on_worker.h"
#include "utils/time.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>

#include <cstring>
#include <functional>
#include <mutex>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {

// Folders whose changes nobody is told about; a recursive watch does not enter them either.
bool isUnwatchedFolderName(const QString& name)
{
    return name.startsWith(u'.') || name == QLatin1String("build") || name == QLatin1String("node_modules");
}

bool isUnwatchedFolderName(const char* name)
{
    return name[0] == '.' || std::strcmp(name, "build") == 0 || std::strcmp(name, "node_modules") == 0;
}

} // namespace

// The operating system's change notifications for one folder, or a whole tree when recursive.
// Reports each event with the entry's path built from the watched folder's path as given.
// A tree's folders are walked and watched on a worker; the loop only reads events.
// With fileItself the path is one file, watched as its inode: a write through any of its names
// is reported under the path given.
class DirectoryWatch {
public:
    // found: the walk saw the entry changed since it started, before its folder was watched.
    using EventFn = std::function<void(const QString& path, RawFileEvent event, bool found)>;
    // Throws std::runtime_error when the system refuses the watch.
    DirectoryWatch(const QString& folder, bool recursive, EventFn onEvent, std::function<void()> onError, bool fileItself = false);
    ~DirectoryWatch();
    // Told when events were lost (the system's queue overflowed, or a folder changed in a way
    // the set-up walk could not name), once the tree is watched again.
    void setOnRescan(std::function<void()> f) { onRescan_ = std::move(f); }
    bool isSettingUp() const { return settingUp_; }

private:
#ifdef Q_OS_LINUX
    struct Shared;
    enum class Walk { setUp, newFolder, overflow };
    void startWalk(const QString& folder, Walk kind, std::optional<qint64> sinceNs);
    static void walk(const std::shared_ptr<Shared>& shared, const QString& top, Walk kind, std::optional<qint64> sinceNs);
    void walked(Walk kind, bool unnamed);
    int addOne(const QString& folder, bool follow = false);
    void dropTree(const QString& folder);
    void readEvents();
    std::shared_ptr<Shared> shared_;
    int rootWd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    // What the walks post to; going with the watch drops what they posted and did not deliver.
    std::unique_ptr<QObject> receiver_;
#endif
    bool recursive_;
    bool fileItself_;
    bool settingUp_ = false;
    EventFn onEvent_;
    std::function<void()> onError_;
    std::function<void()> onRescan_;
};

#ifdef Q_OS_LINUX
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM
                              | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF;

qint64 nsOf(const statx_timestamp& t)
{
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Now on the clock the file system stamps with: a change after this reads as this or later.
qint64 stampNowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

// The descriptor and the folder of each watch number, shared with the walks: a walk may outlive
// the watch, and the descriptor stays open until the last walk lets go, so a walk never adds to
// a number that was reused meanwhile.
struct DirectoryWatch::Shared {
    int fd = -1;
    bool fileItself = false;
    std::mutex mutex;
    QHash<int, QString> folders;  // guarded by mutex
    // Guarded by mutex; null once the watch went.
    DirectoryWatch* owner = nullptr;
    QObject* receiver = nullptr;
    ~Shared()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool gone()
    {
        std::lock_guard lock(mutex);
        return !owner;
    }
    // Runs fn(watch) on the loop, unless the watch went first. False when it went.
    template <typename Fn>
    bool post(Fn fn)
    {
        std::lock_guard lock(mutex);
        if (!owner)
            return false;
        QMetaObject::invokeMethod(receiver, [owner = owner, fn = std::move(fn)] { fn(*owner); }, Qt::QueuedConnection);
        return true;
    }
    // A watch is in folders before the loop can look up an event of it: the loop's look-up
    // waits for this lock.
    int add(const QString& folder, bool follow)
    {
        const QByteArray native = QFile::encodeName(folder);
        std::lock_guard lock(mutex);
        if (!owner)
            return -1;
        const int wd = inotify_add_watch(fd, native.constData(), (fileItself ? kFileWatchMask : kWatchMask) | (follow ? 0 : IN_DONT_FOLLOW));
        if (wd >= 0)
            folders.insert(wd, folder);
        return wd;
    }
};

DirectoryWatch::DirectoryWatch(const QString& folder, bool recursive, EventFn onEvent, std::function<void()> onError, bool fileItself)
    : recursive_(recursive && !fileItself), fileItself_(fileItself), onEvent_(std::move(onEvent)), onError_(std::move(onError))
{
    shared_ = std::make_shared<Shared>();
    shared_->fileItself = fileItself;
    shared_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (shared_->fd < 0)
        throw std::runtime_error("inotify is unavailable");
    receiver_ = std::make_unique<QObject>();
    shared_->owner = this;
    shared_->receiver = receiver_.get();
    // What changes in a folder before the walk watches it is found by its time stamps.
    const qint64 since = stampNowNs();
    // The folder the user opened may itself be a link: it is followed; links below it are not.
    rootWd_ = addOne(folder, true);
    if (rootWd_ < 0)
        throw std::runtime_error("cannot watch the folder");
    notifier_ = std::make_unique<QSocketNotifier>(shared_->fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    if (recursive_)
        startWalk(folder, Walk::setUp, since);
}

DirectoryWatch::~DirectoryWatch()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->owner = nullptr;
        shared_->receiver = nullptr;
    }
    notifier_.reset();
    receiver_.reset();
}

int DirectoryWatch::addOne(const QString& folder, bool follow)
{
    return shared_->add(folder, follow);
}

void DirectoryWatch::startWalk(const QString& folder, Walk kind, std::optional<qint64> sinceNs)
{
    if (kind == Walk::setUp)
        settingUp_ = true;
    blockingWorkPool()->start([shared = shared_, folder, kind, sinceNs] { walk(shared, folder, kind, sinceNs); });
}

// Watches every folder below top (top itself is watched), each before it is read, so an entry
// made later is told by the system. With sinceNs, an entry changed since then is reported as
// found, posted at once so that an event of it after the look stays the newer record; a folder
// whose entries changed since then may have lost one that cannot be named (a delete), which a
// set-up walk reports as unnamed.
void DirectoryWatch::walk(const std::shared_ptr<Shared>& shared, const QString& top, Walk kind, std::optional<qint64> sinceNs)
{
    bool unnamed = false;
    std::vector<QString> folders{top};
    while (!folders.empty()) {
        const QString folder = std::move(folders.back());
        folders.pop_back();
        // The process's pool waits for its work as the application goes: a long walk stops.
        if (shared->gone() || QCoreApplication::closingDown())
            return;
        if (folder != top && shared->add(folder, false) < 0)
            continue;
        const QByteArray native = QFile::encodeName(folder);
        const int dirFd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder == top ? 0 : O_NOFOLLOW));
        if (dirFd < 0)
            continue;
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            continue;
        }
        // The root's own entries were heard from the start.
        const bool look = sinceNs && !(kind == Walk::setUp && folder == top);
        struct statx st {};
        const bool folderChanged = look && ::statx(dirFd, "", AT_EMPTY_PATH, STATX_MTIME, &st) == 0 && nsOf(st.stx_mtime) >= *sinceNs;
        unnamed = unnamed || folderChanged;
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            bool isDir = entry->d_type == DT_DIR;
            const bool statted = (look || entry->d_type == DT_UNKNOWN)
                              && ::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &st) == 0;
            if (statted)
                isDir = S_ISDIR(st.stx_mode);
            if (look && statted && (nsOf(st.stx_ctime) >= *sinceNs || nsOf(st.stx_mtime) >= *sinceNs)) {
                // Made, written, or (only its change time moved, and the folder's entries
                // changed) renamed into the folder.
                const bool born = (st.stx_mask & STATX_BTIME) && nsOf(st.stx_btime) >= *sinceNs;
                const RawFileEvent event = born                                 ? RawFileEvent::created
                                         : nsOf(st.stx_mtime) >= *sinceNs || !folderChanged ? RawFileEvent::modified
                                                                                           : RawFileEvent::movedTo;
                const QString path = folder + u'/' + QFile::decodeName(name);
                if (!shared->post([path, event](DirectoryWatch& w) { w.onEvent_(path, event, true); }))
                    break;
            }
            if (isDir && !isUnwatchedFolderName(name))
                folders.push_back(folder + u'/' + QFile::decodeName(name));
        }
        ::closedir(dir);
    }
    shared->post([kind, unnamed](DirectoryWatch& w) { w.walked(kind, unnamed); });
}

void DirectoryWatch::walked(Walk kind, bool unnamed)
{
    if (kind == Walk::setUp)
        settingUp_ = false;
    if ((kind == Walk::overflow || (kind == Walk::setUp && unnamed)) && onRescan_)
        onRescan_();
}

void DirectoryWatch::dropTree(const QString& folder)
{
    const QString prefix = folder + u'/';
    std::lock_guard lock(shared_->mutex);
    for (auto it = shared_->folders.begin(); it != shared_->folders.end();) {
        if (it.key() != rootWd_ && (it.value() == folder || it.value().startsWith(prefix))) {
            inotify_rm_watch(shared_->fd, it.key());
            it = shared_->folders.erase(it);
        } else {
            ++it;
        }
    }
}

void DirectoryWatch::readEvents()
{
    // A full queue is read a slice per turn of the loop: the notifier fires again while
    // events are left, and the loop turns in between.
    constexpr int kReadsPerTurn = 4;
    alignas(inotify_event) char buffer[16384];
    const int fd = shared_->fd;
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            off += ssize_t(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: folders made meanwhile get their watches, and then the files
                // shown are looked at again.
                if (recursive_) {
                    std::unique_lock lock(shared_->mutex);
                    const QString root = shared_->folders.value(rootWd_);
                    lock.unlock();
                    if (!root.isEmpty()) {
                        startWalk(root, Walk::overflow, std::nullopt);
                        continue;
                    }
                }
                if (onRescan_)
                    onRescan_();
                continue;
            }
            std::unique_lock lock(shared_->mutex);
            if (ev->mask & IN_IGNORED) {
                shared_->folders.remove(ev->wd);
                continue;
            }
            const auto found = shared_->folders.constFind(ev->wd);
            if (found == shared_->folders.constEnd())
                continue;
            const QString folder = *found;
            lock.unlock();
            if (ev->mask & IN_DELETE_SELF) {
                // The watched folder itself went; its parent's watch reports the delete.
                if (ev->wd == rootWd_) {
                    std::function<void()> onError = onError_;
                    if (onError)
                        onError(); // may destroy this watch
                    return;
                }
                continue;
            }
            if (ev->len == 0) {
                if (fileItself_ && (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)))
                    onEvent_(folder, RawFileEvent::modified, false);
                continue;
            }
            const QString name = QFile::decodeName(ev->name);
            const QString path = folder + u'/' + name;
            const bool isDir = ev->mask & IN_ISDIR;
            RawFileEvent kind = RawFileEvent::other;
            if (ev->mask & IN_CREATE)
                kind = RawFileEvent::created;
            else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB))
                kind = RawFileEvent::modified;
            else if (ev->mask & IN_DELETE)
                kind = RawFileEvent::deleted;
            else if (ev->mask & IN_MOVED_FROM)
                kind = RawFileEvent::movedFrom;
            else if (ev->mask & IN_MOVED_TO)
                kind = RawFileEvent::movedTo;
            if (recursive_ && isDir && (kind == RawFileEvent::created || kind == RawFileEvent::movedTo)
                && !isUnwatchedFolderName(name) && addOne(path) >= 0) {
                // What was made in a new folder before its watch came is new too; a folder moved
                // in is reported as itself, as before.
                std::optional<qint64> since;
                struct statx st {};
                if (kind == RawFileEvent::created)
                    since = ::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) == 0
                                    && (st.stx_mask & STATX_BTIME)
                                ? nsOf(st.stx_btime)
                                : stampNowNs();
                startWalk(path, Walk::newFolder, since);
            }
            // A folder moved away keeps its watches under its old name otherwise.
            if (isDir && kind == RawFileEvent::movedFrom)
                dropTree(path);
            onEvent_(path, kind, false);
        }
    }
}
#else
DirectoryWatch::DirectoryWatch(const QString&, bool recursive, EventFn onEvent, std::function<void()> onError, bool fileItself)
    : recursive_(recursive), fileItself_(fileItself), onEvent_(std::move(onEvent)), onError_(std::move(onError))
{
    throw std::runtime_error("no directory watch on this platform");
}
DirectoryWatch::~DirectoryWatch() = default;
#endif

QString fileChangeTypeText(FileChangeType type)
{
    switch (type) {
    case FileChangeType::modified:
        return QStringLiteral("FileChangeType.modified");
    case FileChangeType::added:
        return QStringLiteral("FileChangeType.added");
    case FileChangeType::deleted:
        return QStringLiteral("FileChangeType.deleted");
    }
    return {};
}

QStringList fileWatcherRecordPaths(const QString& rawPath, PathStyle style, const QString& base)
{
    static const QRegularExpression tmpSuffix(QStringLiteral("\\.tmp\\.[^/\\\\]*$"));
    static const QRegularExpression tmpSuffixPosix(QStringLiteral("\\.tmp\\.[^/]*$"));
    QString probe = style == PathStyle::windows ? QString(rawPath).replace(u'\\', u'/') : rawPath;
    if (!base.isEmpty()) {
        const QString top = style == PathStyle::windows ? QString(base).replace(u'\\', u'/') : base;
        if (pathStartsWith(probe, top, style))
            probe = probe.mid(top.size());
    }
    for (const char* part : {"/build/", "/node_modules/"}) {
        if (probe.contains(QLatin1String(part)))
            return {};
    }
    // What lies inside a hidden folder (.git, .dart_tool) is churn; a hidden file itself (.env,
    // .gitignore) is a file the user may have open.
    for (qsizetype at = probe.indexOf(QLatin1String("/.")); at >= 0; at = probe.indexOf(QLatin1String("/."), at + 1)) {
        if (probe.indexOf(u'/', at + 1) >= 0)
            return {};
    }
    QStringList paths{rawPath};
    // Every event of a flood passes here: the expression runs only where it can match.
    if (rawPath.contains(QLatin1String(".tmp."))) {
        const QRegularExpressionMatch m = (style == PathStyle::windows ? tmpSuffix : tmpSuffixPosix).match(rawPath);
        if (m.hasMatch() && m.capturedStart() > 0 && rawPath[m.capturedStart() - 1] != u'/' && rawPath[m.capturedStart() - 1] != u'\\')
            paths << QString(rawPath).remove(m.capturedStart(), m.capturedLength());
    }
    return paths;
}

std::optional<FileChangeType> fileChangeTypeOf(RawFileEvent event)
{
    switch (event) {
    case RawFileEvent::created:
    case RawFileEvent::movedTo:
        return FileChangeType::added;
    case RawFileEvent::modified:
        return FileChangeType::modified;
    case RawFileEvent::deleted:
    case RawFileEvent::movedFrom:
        return FileChangeType::deleted;
    case RawFileEvent::other:
        break;
    }
    return std::nullopt;
}

FileWatcherService& FileWatcherService::instance()
{
    static FileWatcherService* service = new FileWatcherService(); // lives to the end of the process
    return *service;
}

FileWatcherService::FileWatcherService() : flushTimer_(new QTimer(this))
{
    flushTimer_->setSingleShot(true);
    connect(flushTimer_, &QTimer::timeout, this, &FileWatcherService::flushDue);
}

FileWatcherService::~FileWatcherService() = default;

void FileWatcherService::cancelPending()
{
    flushTimer_->stop();
    pending_.clear();
    due_.clear();
}

void FileWatcherService::startWatching(const QString& root)
{
    if (watchedRoot_ == root)
        return;
    rootWatch_.reset();
    cancelPending();
    watchedRoot_ = root;
    if (!QFileInfo(root).isDir()) {
        followOpenFiles();
        return;
    }
    try {
        rootWatch_ = std::make_unique<DirectoryWatch>(
            root, true, [this, root](const QString& p, RawFileEvent e, bool found) { record(p, e, root, found); },
            [this] { QTimer::singleShot(0, this, [this] { stopWatching(); }); });
        rootWatch_->setOnRescan([this] { QTimer::singleShot(0, this, [this] { Q_EMIT rescanNeeded(); }); });
    } catch (const std::runtime_error&) {
        // No watch: the workspace hears only the open files' folders.
    }
    followOpenFiles();
}

void FileWatcherService::stopWatching()
{
    rootWatch_.reset();
    watchedRoot_.reset();
    cancelPending();
    followOpenFiles();
}

void FileWatcherService::watchOpenFiles(const QStringList& filePaths)
{
    openFiles_ = filePaths;
    followOpenFiles();
}

bool FileWatcherService::rootHears(const QString& folder) const
{
    if (!rootWatch_ || !watchedRoot_)
        return false;
    const PathStyle style = hostPathStyle();
    const QString root = *watchedRoot_;
    if (folder != root && !pathStartsWith(folder, root, style))
        return false;
    // A name in the folder, judged as the root's events are.
    return !fileWatcherRecordPaths(folder + QStringLiteral("/f"), style, root).isEmpty();
}

bool FileWatcherService::hears(const QString& filePath) const
{
    // What the file really is: a link's target, in the folder it lies in.
    const QString real = QFileInfo(filePath).canonicalFilePath();
    const QString folder = pathDirname(real.isEmpty() ? filePath : real, hostPathStyle());
    if (rootHears(folder))
        return true;
    return std::any_of(extraWatches_.begin(), extraWatches_.end(), [&](const auto& e) { return e.first == folder; });
}

void FileWatcherService::followOpenFiles()
{
    const PathStyle style = hostPathStyle();
    QStringList needed;
    QStringList linked; // files with other names elsewhere: their inode is watched
    aliases_.clear();
    const auto need = [&](const QString& file) {
        const QString folder = file.isEmpty() ? QString() : pathDirname(file, style);
        if (!folder.isEmpty() && !needed.contains(folder) && !rootHears(folder))
            needed << folder;
    };
    for (const QString& file : std::as_const(openFiles_)) {
        // The tab's own name (the link itself may be replaced or removed) and what it resolves
        // to, whose changes are reported under the tab's name.
        need(file);
        const QString real = file.isEmpty() ? QString() : QFileInfo(file).canonicalFilePath();
        if (!real.isEmpty() && real != file) {
            need(real);
            if (!aliases_[real].contains(file))
                aliases_[real] << file;
        }
#ifdef Q_OS_LINUX
        // A hard link is written through a name in another folder, which no folder watch hears.
        struct stat st {};
        if (!real.isEmpty() && ::stat(QFile::encodeName(real).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1
            && !linked.contains(real))
            linked << real;
#endif
    }
    std::erase_if(fileWatches_, [&](const auto& e) { return !linked.contains(e.first); });
    for (const QString& file : std::as_const(linked)) {
        if (std::any_of(fileWatches_.begin(), fileWatches_.end(), [&](const auto& e) { return e.first == file; }))
            continue;
        const QString folder = pathDirname(file, style);
        try {
            auto watch = std::make_unique<DirectoryWatch>(
                file, false, [this, folder](const QString& p, RawFileEvent e, bool) { record(p, e, folder, false); },
                [this, file] { QTimer::singleShot(0, this, [this, file] { std::erase_if(fileWatches_, [&](const auto& e) { return e.first == file; }); }); },
                true);
            fileWatches_.emplace_back(file, std::move(watch));
        } catch (const std::runtime_error&) {
        }
    }
    std::erase_if(extraWatches_, [&](const auto& e) { return !needed.contains(e.first); });
    for (const QString& folder : std::as_const(needed)) {
        if (std::any_of(extraWatches_.begin(), extraWatches_.end(), [&](const auto& e) { return e.first == folder; })
            || !QFileInfo(folder).isDir())
            continue;
        try {
            auto watch = std::make_unique<DirectoryWatch>(
                folder, false, [this, folder](const QString& p, RawFileEvent e, bool) { record(p, e, folder, false); },
                [this, folder] { QTimer::singleShot(0, this, [this, folder] { removeExtra(folder); }); });
            extraWatches_.emplace_back(folder, std::move(watch));
        } catch (const std::runtime_error&) {
        }
    }
}

void FileWatcherService::removeExtra(const QString& folder)
{
    std::erase_if(extraWatches_, [&](const auto& e) { return e.first == folder; });
}

QStringList FileWatcherService::extraFolders() const
{
    QStringList out;
    for (const auto& [path, watch] : extraWatches_)
        out << path;
    return out;
}

bool FileWatcherService::isSettingUp() const
{
    return rootWatch_ && rootWatch_->isSettingUp();
}

void FileWatcherService::handleRawEvent(const QString& rawPath, RawFileEvent event, const QString& base)
{
    record(rawPath, event, base, false);
}

void FileWatcherService::record(const QString& rawPath, RawFileEvent event, const QString& base, bool found)
{
    const std::optional<FileChangeType> type = fileChangeTypeOf(event);
    if (!type)
        return;
    for (const QString& path : fileWatcherRecordPaths(rawPath, hostPathStyle(), base)) {
        recordOne(path, *type, found);
        // Open through a link: the tab hears it under the name it opened.
        if (const auto alias = aliases_.constFind(path); alias != aliases_.cend())
            for (const QString& name : *alias)
                recordOne(name, *type, found);
    }
}

void FileWatcherService::recordOne(const QString& path, FileChangeType type, bool found)
{
    auto it = pending_.find(path);
    if (it != pending_.end()) {
        if (found) {
            // What the walk saw came before what the system told since: only a file it saw
            // made stays new.
            if (it->type == FileChangeType::modified && type == FileChangeType::added)
                it->type = FileChangeType::added;
            return;
        }
        // A file made and then written is still new: it must not read as a change of a file
        // that was deleted before.
        if (!(it->type == FileChangeType::added && type == FileChangeType::modified))
            it->type = type;
        it->stamp = ++lastStamp_;
    } else {
        it = pending_.insert(path, Pending{type, ++lastStamp_});
    }
    due_.push_back(Due{Clock::system().monotonicMs() + kDebounceMs, it->stamp, path});
    // The timer runs for the oldest quiet time, which a new event never comes before.
    if (!flushTimer_->isActive())
        flushTimer_->start(kDebounceMs);
}

void FileWatcherService::flushDue()
{
    const qint64 now = Clock::system().monotonicMs();
    QList<FileChange> batch;
    const QDateTime at = QDateTime::currentDateTime();
    while (!due_.empty() && batch.size() < kMaxBatch) {
        const Due& next = due_.front();
        const auto it = pending_.constFind(next.path);
        if (it != pending_.cend() && it->stamp == next.stamp) {
            if (next.atMs > now)
                break;
            batch.append(FileChange{next.path, it->type, at});
            pending_.erase(it);
        }
        due_.pop_front();
    }
    if (!due_.empty())
        flushTimer_->start(batch.size() < kMaxBatch ? int(std::max<qint64>(due_.front().atMs - now, 0)) : 0);
    if (!batch.isEmpty())
        Q_EMIT changes(batch);
}

const FileChange* findFileChange(const FileChangeMap& map, const QString& path)
{
    for (const FileChange& c : map) {
        if (c.path == path)
            return &c;
    }
    return nullptr;
}

FileChangeMap foldFileChanges(const FileChangeMap& state, const QList<FileChange>& batch)
{
    FileChangeMap next = state;
    QHash<QString, qsizetype> at;
    at.reserve(next.size() + batch.size());
    for (qsizetype i = 0; i < next.size(); ++i)
        at.insert(next[i].path, i);
    for (const FileChange& c : batch) {
        const auto known = at.constFind(c.path);
        if (known != at.cend()) {
            next[*known] = c;
        } else {
            at.insert(c.path, next.size());
            next.append(c);
        }
    }
    const int limit = FileWatcherChangesNotifier::kMaxEntries;
    if (next.size() > limit) {
        const qsizetype keep = limit - batch.size() / 2;
        const qsizetype drop = std::clamp<qsizetype>(next.size() - keep, 0, next.size());
        next.remove(0, drop);
    }
    return next;
}

FileWatcherChangesNotifier::FileWatcherChangesNotifier()
{
    connect(&FileWatcherService::instance(), &FileWatcherService::changes, this,
            [this](const QList<FileChange>& batch) { set(foldFileChanges(value(), batch)); });
}

const Provider<FileWatcherChangesNotifier> fileWatcherProvider(QStringLiteral("fileWatcherProvider"),
                                                               [](StateContainer&) { return FileWatcherChangesNotifier(); });

} // namespace tallisk
