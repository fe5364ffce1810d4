#include "utils/hooks/file_changed_watcher.h"

#include "utils/async/on_worker.h"
#include "utils/delay_timer.h"
#include "utils/files/folder_walk.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QTimer>

namespace tallisk {

namespace {
// As deep and as many as a large project holds; a tree past them is cut, not walked for good.
constexpr FolderWalkLimits kLimits{.maxDepth = 32, .maxEntries = 200000};

// One folder's entries by name, through the folder walk: a link out of it is no entry to watch.
QHash<QString, QDateTime> listing(const QString& dir)
{
    QHash<QString, QDateTime> out;
    FolderWalk::walk(
        dir,
        [&](const QFileInfo& e, int) {
            out.insert(e.fileName(), e.lastModified());
            return false;
        },
        FolderWalkLimits{.maxDepth = 0, .maxEntries = kLimits.maxEntries});
    return out;
}

// Watches taken up in one turn of the loop: each is a system call, and QFileSystemWatcher looks
// each up in the list of all it watches, so a share stays small.
constexpr qsizetype kWatchesPerTurn = 64;

// Blocking: on a worker. Through the folder walk: a link out of the watched folder or back up it
// is not followed, and a deep or crowded tree is cut, not walked for good.
FileChangedWatcher::Walk walkTree(const QString& root)
{
    FileChangedWatcher::Walk walk;
    walk.dirs.append({root, FileChangedWatcher::Dir{listing(root)}});
    FolderWalk::walk(root, [&](const QFileInfo& entry, int) {
        if (entry.isDir()) {
            walk.dirs.append({entry.filePath(), FileChangedWatcher::Dir{listing(entry.filePath())}});
            return true;
        }
        // Files inside are watched too, so that modifications are seen, not only creations.
        if (entry.isFile())
            walk.files << entry.filePath();
        return false;
    }, kLimits);
    return walk;
}
} // namespace

FileChangedWatcher& FileChangedWatcher::instance()
{
    static auto* watcher = new FileChangedWatcher();
    return *watcher;
}

void FileChangedWatcher::initialize(Callback callback)
{
    callback_ = std::move(callback);
    if (watcher_)
        return;
    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, &FileChangedWatcher::onFileChanged);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &FileChangedWatcher::onDirectoryChanged);
}

void FileChangedWatcher::registerPaths(const QStringList& paths)
{
    if (!callback_ || !watcher_)
        return;
    for (const QString& raw : paths)
        if (QStringList& requested = requested_[account_]; !raw.isEmpty() && !requested.contains(QDir::cleanPath(raw)))
            requested << QDir::cleanPath(raw);
    follow();
}

void FileChangedWatcher::registerPaths(const QStringList& paths, quint64 forGeneration)
{
    if (forGeneration == generation_)
        registerPaths(paths);
}

void FileChangedWatcher::useConfiguredPaths(const QString& account, const QString& conversation, const QStringList& paths)
{
    if (account != account_ || !callback_ || !watcher_)
        return;
    QStringList clean;
    for (const QString& raw : paths)
        if (!raw.isEmpty() && !clean.contains(QDir::cleanPath(raw)))
            clean << QDir::cleanPath(raw);
    if (clean.isEmpty())
        configured_.remove(conversation);
    else
        configured_.insert(conversation, clean);
    follow();
}

void FileChangedWatcher::forgetConfiguredPaths(const QString& conversation)
{
    if (configured_.remove(conversation))
        follow();
}

void FileChangedWatcher::follow()
{
    QStringList wanted = requested_.value(account_);
    for (const QStringList& paths : std::as_const(configured_))
        for (const QString& path : paths)
            if (!wanted.contains(path))
                wanted << path;
    const QStringList before = roots_;
    for (const QString& root : before)
        if (!wanted.contains(root))
            unwatch(root);
    for (const QString& path : std::as_const(wanted)) {
        if (roots_.contains(path))
            continue;
        roots_ << path;
        // A path that cannot be watched now is tried again at the next change of what is wanted.
        if (!watchTree(path))
            roots_.removeAll(path);
    }
}

bool FileChangedWatcher::covered(const QString& path) const
{
    for (const QString& root : roots_)
        if (path == root || path.startsWith(root + QLatin1Char('/')) || path.startsWith(root + QDir::separator()))
            return true;
    return false;
}

void FileChangedWatcher::unwatch(const QString& root)
{
    roots_.removeAll(root);
    takingUp_.removeIf([&](const TakingUp& t) { return t.root == root; });
    // What lay below it stays watched when another root still holds it.
    auto goes = [&](const QString& path) {
        return (path == root || path.startsWith(root + QLatin1Char('/'))) && !covered(path);
    };
    dirs_.removeIf([&](const auto& entry) { return goes(entry.key()); });
    pending_.removeIf(goes);
    QStringList gone;
    for (const QString& path : watcher_->files() + watcher_->directories())
        if (goes(path))
            gone << path;
    if (!gone.isEmpty())
        watcher_->removePaths(gone);
}

void FileChangedWatcher::useAccount(const QString& userId)
{
    if (userId == account_)
        return;
    account_ = userId;
    ++generation_;
    roots_.clear();
    configured_.clear();
    // What hook answers asked for stays the account's: it is watched again when the account
    // signs back in (after an expiry, say), and never for anyone else.
    dirs_.clear();
    pending_.clear();
    takingUp_.clear();
    if (!watcher_)
        return;
    const QStringList watched = watcher_->files() + watcher_->directories();
    if (!watched.isEmpty())
        watcher_->removePaths(watched);
    follow();
}

bool FileChangedWatcher::watchTree(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    if (!info.isDir())
        return watcher_->addPath(path);
    scope_.spawn([this, path, generation = generation_] { return walk(path, generation); }, "hook watch walk");
    return true;
}

Task<void> FileChangedWatcher::walk(QString path, quint64 generation)
{
    co_await scope_.enter(); // a walk that ends after this watcher is gone lands nowhere
    std::function<Walk()> walking = [path] { return walkTree(path); };
    Walk found = co_await onWorker<Walk>(std::move(walking));
    takeUp(path, std::move(found), generation);
}

void FileChangedWatcher::takeUp(const QString& root, Walk walk, quint64 generation)
{
    if (generation != generation_ || !watcher_ || !covered(root))
        return; // another account's, or no longer wanted
    takingUp_.append(TakingUp{root, std::move(walk)});
    scheduleShare();
}

void FileChangedWatcher::scheduleShare()
{
    if (shareScheduled_)
        return;
    shareScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        shareScheduled_ = false;
        takeUpShare();
    });
}

void FileChangedWatcher::takeUpShare()
{
    if (takingUp_.isEmpty())
        return;
    TakingUp& now = takingUp_.first();
    QStringList paths;
    while (paths.size() < kWatchesPerTurn && now.dirsDone < now.walk.dirs.size()) {
        auto& [dir, entry] = now.walk.dirs[now.dirsDone++];
        if (dirs_.contains(dir))
            continue;
        dirs_.insert(dir, std::move(entry));
        paths << dir;
    }
    while (paths.size() < kWatchesPerTurn && now.filesDone < now.walk.files.size())
        paths << now.walk.files[now.filesDone++];
    if (!paths.isEmpty())
        (void)watcher_->addPaths(paths); // what cannot be watched (gone meanwhile) is left out
    if (now.dirsDone == now.walk.dirs.size() && now.filesDone == now.walk.files.size()) {
        const QString root = now.root;
        freeOnWorker(std::move(now.walk));
        takingUp_.removeFirst();
        Q_EMIT treeWatched(root);
    }
    if (!takingUp_.isEmpty())
        scheduleShare();
}

void FileChangedWatcher::onFileChanged(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        onEvent(path, QStringLiteral("unlink"));
        return;
    }
    // Editors that save by rename drop the watch; take it up again.
    if (!watcher_->files().contains(path))
        watcher_->addPath(path);
    onEvent(path, QStringLiteral("change"));
}

void FileChangedWatcher::onDirectoryChanged(const QString& path)
{
    auto it = dirs_.find(path);
    if (it == dirs_.end())
        return;
    const QHash<QString, QDateTime> now = listing(path);
    const QHash<QString, QDateTime> before = it->children;
    it->children = now;
    const QDir dir(path);
    for (auto n = now.cbegin(); n != now.cend(); ++n) {
        const QString child = dir.filePath(n.key());
        const auto b = before.constFind(n.key());
        if (b == before.cend()) {
            if (QFileInfo(child).isDir())
                watchTree(child);
            else
                watcher_->addPath(child);
            onEvent(child, QStringLiteral("add"));
        } else if (*b != n.value() && !QFileInfo(child).isDir()) {
            onEvent(child, QStringLiteral("change"));
        }
    }
    for (auto b = before.cbegin(); b != before.cend(); ++b) {
        if (!now.contains(b.key())) {
            dirs_.remove(dir.filePath(b.key()));
            onEvent(dir.filePath(b.key()), QStringLiteral("unlink"));
        }
    }
}

void FileChangedWatcher::onEvent(const QString& path, const QString& kind)
{
    if (!covered(path) || pending_.contains(path))
        return;
    pending_.insert(path);
    DelayTimer::singleShot(kDebounceMs, this, [this, path, kind, generation = generation_] {
        // Unwatched meanwhile: the account left, or the path was taken out of the hooks.
        if (generation != generation_ || !pending_.remove(path))
            return;
        if (callback_)
            callback_(path, kind);
    });
}

void initializeFileChangedWatcher(FileChangedWatcher::Callback callback)
{
    FileChangedWatcher::instance().initialize(std::move(callback));
}

void registerHookWatchPaths(const QString& account, const QString& conversation, const QStringList& paths)
{
    FileChangedWatcher::instance().useConfiguredPaths(account, conversation, paths);
}

} // namespace tallisk
