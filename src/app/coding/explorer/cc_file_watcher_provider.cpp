#include "app/coding/explorer/cc_file_watcher_provider.h"

#include "utils/files/path_style.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <functional>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace tallisk {

// The operating system's change notifications for one folder, or a whole tree when recursive.
// Reports each event with the entry's path built from the watched folder's path as given.
class DirectoryWatch {
public:
    using EventFn = std::function<void(const QString& path, RawFileEvent event)>;
    // Throws std::runtime_error when the system refuses the watch.
    DirectoryWatch(const QString& folder, bool recursive, EventFn onEvent, std::function<void()> onError);
    ~DirectoryWatch();
    // Told when the system's queue overflowed and events were lost.
    void setOnOverflow(std::function<void()> f) { onOverflow_ = std::move(f); }

private:
#ifdef Q_OS_LINUX
    void addTree(const QString& folder);
    bool addOne(const QString& folder, bool follow = false);
    void dropTree(const QString& folder);
    void readEvents();
    int fd_ = -1;
    int rootWd_ = -1;
    QHash<int, QString> folders_;
    std::unique_ptr<QSocketNotifier> notifier_;
#endif
    bool recursive_;
    EventFn onEvent_;
    std::function<void()> onError_;
    std::function<void()> onOverflow_;
};

namespace {

// Folders whose changes nobody is told about; a recursive watch does not enter them either.
bool isUnwatchedFolderName(const QString& name)
{
    return name.startsWith(u'.') || name == QLatin1String("build") || name == QLatin1String("node_modules");
}

} // namespace

#ifdef Q_OS_LINUX
DirectoryWatch::DirectoryWatch(const QString& folder, bool recursive, EventFn onEvent, std::function<void()> onError)
    : recursive_(recursive), onEvent_(std::move(onEvent)), onError_(std::move(onError))
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("inotify is unavailable");
    // The folder the user opened may itself be a link: it is followed; links below it are not.
    if (!addOne(folder, true)) {
        ::close(fd_);
        throw std::runtime_error("cannot watch the folder");
    }
    rootWd_ = folders_.constBegin().key();
    if (recursive_)
        addTree(folder);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
}

DirectoryWatch::~DirectoryWatch()
{
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

bool DirectoryWatch::addOne(const QString& folder, bool follow)
{
    const QByteArray native = QFile::encodeName(folder);
    const int wd = inotify_add_watch(fd_, native.constData(),
                                     IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
                                         | IN_DELETE_SELF | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0)
        return false;
    folders_.insert(wd, folder);
    return true;
}

void DirectoryWatch::addTree(const QString& folder)
{
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    while (it.hasNext()) {
        const QString child = it.next();
        if (isUnwatchedFolderName(it.fileName()))
            continue;
        if (addOne(child))
            addTree(child);
    }
}

void DirectoryWatch::dropTree(const QString& folder)
{
    const QString prefix = folder + u'/';
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (it.key() != rootWd_ && (it.value() == folder || it.value().startsWith(prefix))) {
            inotify_rm_watch(fd_, it.key());
            it = folders_.erase(it);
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
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            off += ssize_t(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: folders made meanwhile get their watches, and the files
                // shown are looked at again.
                if (recursive_ && !folders_.isEmpty())
                    addTree(folders_.value(rootWd_));
                if (onOverflow_)
                    onOverflow_();
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                folders_.remove(ev->wd);
                continue;
            }
            const auto folder = folders_.constFind(ev->wd);
            if (folder == folders_.constEnd())
                continue;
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
            if (ev->len == 0)
                continue;
            const QString name = QFile::decodeName(ev->name);
            const QString path = *folder + u'/' + name;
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
                && !isUnwatchedFolderName(name) && addOne(path))
                addTree(path);
            // A folder moved away keeps its watches under its old name otherwise.
            if (isDir && kind == RawFileEvent::movedFrom)
                dropTree(path);
            onEvent_(path, kind);
        }
    }
}
#else
DirectoryWatch::DirectoryWatch(const QString&, bool recursive, EventFn onEvent, std::function<void()> onError)
    : recursive_(recursive), onEvent_(std::move(onEvent)), onError_(std::move(onError))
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

std::optional<QString> fileWatcherRecordPath(const QString& rawPath, PathStyle style, const QString& base)
{
    static const QRegularExpression tmpSuffix(QStringLiteral("\\.tmp\\.[^/\\\\]*$"));
    static const QRegularExpression tmpSuffixPosix(QStringLiteral("\\.tmp\\.[^/]*$"));
    QString path = rawPath;
    const QRegularExpressionMatch m = (style == PathStyle::windows ? tmpSuffix : tmpSuffixPosix).match(path);
    if (m.hasMatch())
        path.remove(m.capturedStart(), m.capturedLength());
    QString probe = style == PathStyle::windows ? QString(path).replace(u'\\', u'/') : path;
    if (!base.isEmpty()) {
        const QString top = style == PathStyle::windows ? QString(base).replace(u'\\', u'/') : base;
        if (pathStartsWith(probe, top, style))
            probe = probe.mid(top.size());
    }
    for (const char* part : {"/.", "/build/", "/.dart_tool/", "/node_modules/"}) {
        if (probe.contains(QLatin1String(part)))
            return std::nullopt;
    }
    return path;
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

FileWatcherService::FileWatcherService() = default;
FileWatcherService::~FileWatcherService() = default;

void FileWatcherService::cancelPending()
{
    for (const Pending& p : std::as_const(pending_))
        delete p.timer;
    pending_.clear();
}

void FileWatcherService::startWatching(const QString& root)
{
    if (watchedRoot_ == root)
        return;
    rootWatch_.reset();
    cancelPending();
    watchedRoot_ = root;
    if (!QFileInfo(root).isDir())
        return;
    try {
        rootWatch_ = std::make_unique<DirectoryWatch>(
            root, true, [this, root](const QString& p, RawFileEvent e) { handleRawEvent(p, e, root); },
            [this] { QTimer::singleShot(0, this, [this] { stopWatching(); }); });
        rootWatch_->setOnOverflow([this] { QTimer::singleShot(0, this, [this] { Q_EMIT rescanNeeded(); }); });
    } catch (const std::runtime_error&) {
        // No watch: the workspace simply hears of no changes.
    }
}

void FileWatcherService::stopWatching()
{
    rootWatch_.reset();
    watchedRoot_.reset();
    cancelPending();
}

void FileWatcherService::watchDirectory(const QString& folder)
{
    if (folder.isEmpty() || watchedRoot_ == folder || !QFileInfo(folder).isDir())
        return;
    for (const auto& [path, watch] : extraWatches_) {
        if (path == folder)
            return;
    }
    if (int(extraWatches_.size()) >= kMaxExtraWatches)
        extraWatches_.erase(extraWatches_.begin());
    try {
        auto watch = std::make_unique<DirectoryWatch>(
            folder, false, [this, folder](const QString& p, RawFileEvent e) { handleRawEvent(p, e, folder); },
            [this, folder] { QTimer::singleShot(0, this, [this, folder] { removeExtra(folder); }); });
        extraWatches_.emplace_back(folder, std::move(watch));
    } catch (const std::runtime_error&) {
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

void FileWatcherService::handleRawEvent(const QString& rawPath, RawFileEvent event, const QString& base)
{
    const std::optional<QString> path = fileWatcherRecordPath(rawPath, hostPathStyle(), base);
    if (!path)
        return;
    const std::optional<FileChangeType> type = fileChangeTypeOf(event);
    if (!type)
        return;
    auto it = pending_.find(*path);
    if (it != pending_.end()) {
        // A file made and then written is still new: it must not read as a change of a file
        // that was deleted before.
        if (!(it->type == FileChangeType::added && *type == FileChangeType::modified))
            it->type = *type;
        it->timer->start(kDebounceMs);
        return;
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    const QString key = *path;
    connect(timer, &QTimer::timeout, this, [this, key] {
        auto found = pending_.find(key);
        if (found == pending_.end())
            return;
        const FileChange change{key, found->type, QDateTime::currentDateTime()};
        found->timer->deleteLater();
        pending_.erase(found);
        Q_EMIT changes({change});
    });
    pending_.insert(key, Pending{timer, *type});
    timer->start(kDebounceMs);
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
    for (const FileChange& c : batch) {
        auto it = std::find_if(next.begin(), next.end(), [&](const FileChange& e) { return e.path == c.path; });
        if (it != next.end())
            *it = c;
        else
            next.append(c);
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
