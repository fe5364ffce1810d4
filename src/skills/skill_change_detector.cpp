#include "skills/skill_change_detector.h"

#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/files/folder_walk.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QSet>
#include <QtCore/QTimer>

namespace tallisk {

SkillChangeDetector::SkillChangeDetector(std::function<void()> onChange, QObject* parent)
    : QObject(parent), onChange_(std::move(onChange)), timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    timer_->setInterval(kQuietMs);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (!disposed_ && onChange_)
            onChange_();
    });
}

SkillChangeDetector::~SkillChangeDetector() { dispose(); }

QStringList SkillChangeDetector::watchedRoots() const
{
    QStringList out;
    for (const auto& [root, w] : watches_)
        out << root;
    return out;
}

void SkillChangeDetector::watch(const QStringList& roots)
{
    if (disposed_)
        return;
    QSet<QString> next;
    for (const QString& r : roots)
        if (!r.isEmpty())
            next.insert(r);
    const QStringList current = watchedRoots();
    if (next != QSet<QString>(current.cbegin(), current.cend()))
        timer_->stop();
    for (const QString& r : current)
        if (!next.contains(r))
            unwatch(r);
    for (const QString& r : roots)
        if (!r.isEmpty())
            watchOne(r);
}

namespace {

// What a watch of folder covers below it, by the one walker: links only where they lead inside
// root, each real folder once, bounded in depth and entries. On a worker.
QStringList treeOf(const QString& folder, const QString& root)
{
    QStringList paths;
    FolderWalk::walk(folder, root, [&](const QFileInfo& entry, int) {
        paths << entry.filePath();
        return true;
    });
    return paths;
}

} // namespace

void SkillChangeDetector::addTree(const QString& root, const QString& folder)
{
    ++walking_;
    scope_.spawn([this, root, folder] { return watchTree(root, folder); }, "skills watch walk");
}

Task<void> SkillChangeDetector::watchTree(QString root, QString folder)
{
    co_await scope_.enter();
    const auto it = watches_.find(root);
    const std::weak_ptr<int> token = it != watches_.end() ? it->second.token : nullptr;
    QStringList paths;
    std::function<QStringList()> walk = [folder, root] { return treeOf(folder, root); };
    try {
        if (it != watches_.end())
            paths = co_await onWorker<QStringList>(std::move(walk));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // An unreadable tree is watched at its root only.
    }
    --walking_;
    const auto at = watches_.find(root);
    // The root was dropped (or watched anew) while the walk ran.
    if (disposed_ || at == watches_.end() || at->second.token != token.lock() || !at->second.watcher)
        co_return;
    QFileSystemWatcher& watcher = *at->second.watcher;
    const QStringList watched = watcher.directories() + watcher.files();
    const QSet<QString> known(watched.cbegin(), watched.cend());
    QStringList fresh;
    for (const QString& p : std::as_const(paths))
        if (!known.contains(p))
            fresh << p;
    if (!fresh.isEmpty())
        watcher.addPaths(fresh);
}

void SkillChangeDetector::watchOne(const QString& root)
{
    if (disposed_ || watches_.count(root))
        return;
    Watch& w = watches_[root];
    w.token = std::make_shared<int>(0);
    if (!QFileInfo(root).isDir()) {
        unwatch(root);
        return;
    }
    w.watcher = std::make_unique<QFileSystemWatcher>();
    const std::weak_ptr<int> token = w.token;
    QFileSystemWatcher* watcher = w.watcher.get();
    const auto current = [this, token, root] {
        if (disposed_)
            return false;
        const auto it = watches_.find(root);
        return it != watches_.end() && it->second.token == token.lock();
    };
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this, current, root](const QString& dir) {
        if (!current())
            return;
        if (dir == root && !QFileInfo(root).isDir()) {
            unwatch(root); // the root went away: watched again only when listed again
            return;
        }
        if (QFileInfo(dir).isDir())
            addTree(root, dir); // new subfolders and files are watched too
        onEvent();
    });
    connect(watcher, &QFileSystemWatcher::fileChanged, this, [this, current](const QString&) {
        if (current())
            onEvent();
    });
    // The root at once, what lies below it once a worker has walked it.
    watcher->addPath(root);
    addTree(root, root);
}

void SkillChangeDetector::unwatch(const QString& root)
{
    auto it = watches_.find(root);
    if (it == watches_.end())
        return;
    // The watcher may be the sender of the event being handled.
    if (it->second.watcher)
        it->second.watcher.release()->deleteLater();
    watches_.erase(it);
}

void SkillChangeDetector::onEvent()
{
    timer_->start();
}

void SkillChangeDetector::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    timer_->stop();
    for (const QString& r : watchedRoots())
        unwatch(r);
}

} // namespace tallisk
