#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <memory>
#include <optional>

class QFileSystemWatcher;

namespace tallisk {

class CcBrowserModel;

// The file path a file: URL names, without its query and fragment; none for other URLs.
std::optional<QString> browserFilePathOf(const QString& url);

// Reloads a tab that shows a local file once a burst of changes to that file has settled: at
// once while the tab is on screen, else when it is shown again.
class BrowserAutoReloadWatcher : public QObject {
    Q_OBJECT
public:
    // Quiet time after the last change before the reload.
    static constexpr int kDebounceMs = 300;

    BrowserAutoReloadWatcher(CcBrowserModel& model, bool enabled);
    ~BrowserAutoReloadWatcher() override;

    void setEnabled(bool enabled);
    void dispose();
    bool isWatching() const { return watchedPath_.has_value(); }

private:
    struct FileState {
        bool exists = false;
        qint64 size = -1;
        QDateTime modified;
        QDateTime changed;
        bool operator==(const FileState&) const = default;
    };
    static FileState stateOf(const QString& path);
    void updateWatcher();
    void clearWatcher();
    void onFolderOrFileEvent(bool fromFile);
    void reloadPendingChange();

    CcBrowserModel& model_;
    bool enabled_;
    bool pending_ = false;
    std::optional<QString> watchedPath_;
    FileState lastState_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
    QTimer debounce_;
    QMetaObject::Connection navigated_;
    QMetaObject::Connection visibility_;
};

} // namespace tallisk
