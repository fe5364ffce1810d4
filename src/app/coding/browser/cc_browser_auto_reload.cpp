/*
 * Turns file system events on the local file a tab shows into at most one page reload per quiet
 * period. Each navigation points the watch at the file of the model's new URL. Events on that file
 * or its folder pass a state comparison and restart the debounce timer; its timeout sets pending_,
 * which survives until a visible tab can use it up or a navigation or switch clears it.
 */
#include "app/coding/browser/cc_browser_auto_reload.h"

#include "app/coding/browser/cc_browser_model.h"
#include "utils/async/task.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QUrl>

namespace tallisk {

std::optional<QString> browserFilePathOf(const QString& url)
{
    QUrl parsed(url);
    if (!parsed.isValid() || parsed.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    parsed.setQuery(QString());
    parsed.setFragment(QString());
    const QString path = parsed.toLocalFile();
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

BrowserAutoReloadWatcher::BrowserAutoReloadWatcher(CcBrowserModel& model, bool enabled) : model_(model), enabled_(enabled)
{
    debounce_.setSingleShot(true);
    debounce_.setInterval(kDebounceMs);
    connect(&debounce_, &QTimer::timeout, this, [this] {
        pending_ = true;
        reloadPendingChange();
    });
    // A navigation loads content afresh, so a reload still owed to the previous page is dropped.
    navigated_ = connect(&model_, &CcBrowserModel::didNavigate, this, [this] {
        pending_ = false;
        updateWatcher();
    });
    visibility_ = connect(&model_, &CcBrowserModel::visibilityChanged, this, [this] { reloadPendingChange(); });
    updateWatcher();
}

BrowserAutoReloadWatcher::~BrowserAutoReloadWatcher()
{
    dispose();
}

void BrowserAutoReloadWatcher::setEnabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    pending_ = false;
    updateWatcher();
}

void BrowserAutoReloadWatcher::dispose()
{
    clearWatcher();
    disconnect(navigated_);
    disconnect(visibility_);
}

BrowserAutoReloadWatcher::FileState BrowserAutoReloadWatcher::stateOf(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    // The metadata change time tells apart two writes that leave the same size and modification
    // time.
    return {true, info.size(), info.lastModified(), info.metadataChangeTime()};
}

void BrowserAutoReloadWatcher::updateWatcher()
{
    clearWatcher();
    if (!enabled_)
        return;
    const std::optional<QString> path = browserFilePathOf(model_.url());
    if (!path)
        return;
    const QFileInfo info(*path);
    const QString folder = info.absolutePath();
    if (!QFileInfo(folder).isDir())
        return;
    // The folder tells of files renamed over the shown one; the file itself of writes in place.
    auto watcher = std::make_unique<QFileSystemWatcher>();
    if (!watcher->addPath(folder))
        return;
    const QString normalized = QDir::cleanPath(info.absoluteFilePath());
    watcher->addPath(normalized);
    connect(watcher.get(), &QFileSystemWatcher::directoryChanged, this, [this] { onFolderOrFileEvent(false); });
    connect(watcher.get(), &QFileSystemWatcher::fileChanged, this, [this] { onFolderOrFileEvent(true); });
    watchedPath_ = normalized;
    // The baseline for later comparisons; without it the first event about a neighbouring file
    // would count as a change.
    lastState_ = stateOf(normalized);
    watcher_ = std::move(watcher);
}

void BrowserAutoReloadWatcher::clearWatcher()
{
    // Also drops a change whose quiet time is still running, so a timeout never fires for a file
    // no longer shown.
    debounce_.stop();
    watcher_.reset();
    watchedPath_.reset();
}

void BrowserAutoReloadWatcher::onFolderOrFileEvent(bool fromFile)
{
    if (!watchedPath_ || !watcher_)
        return;
    const FileState now = stateOf(*watchedPath_);
    // A file replaced by a rename is a new file to the system's watch: watch it again.
    if (now.exists && !watcher_->files().contains(*watchedPath_))
        watcher_->addPath(*watchedPath_);
    // A folder event may concern another file; the file's own event is a write even when its
    // size and time look the same.
    if (now == lastState_ && !fromFile)
        return;
    lastState_ = now;
    if (!now.exists)
        return; // a deletion reloads nothing
    // Starting a running timer restarts it: events at 0, 100 and 250 ms give one timeout at 550
    // ms.
    debounce_.start();
}

void BrowserAutoReloadWatcher::reloadPendingChange()
{
    if (!enabled_ || !pending_)
        return;
    if (!model_.visible())
        return;
    // Cleared before the reload starts, so a further visibility change does not start a second
    // one.
    pending_ = false;
    spawnDetached(model_.reload(), "browser auto reload");
}

} // namespace tallisk
