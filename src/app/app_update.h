#pragma once

#include "utils/async/task.h"
#include "utils/state/provider.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tallisk {

// An update the user can install.
struct AppUpdateNotice {
    QString version;
    QString notes;
    bool operator==(const AppUpdateNotice&) const = default;
};

// Where updates come from: the release feed's check, the record of an installation that was
// interrupted, and the installer. Start-up sets it; without one no update is ever found.
struct AppUpdateSource {
    std::function<Task<std::optional<AppUpdateNotice>>(bool startup)> check;
    std::function<Task<std::optional<AppUpdateNotice>>()> pendingRetry;
    std::function<Task<void>(AppUpdateNotice notice)> install;
};

class AppUpdateService {
public:
    static void setSource(AppUpdateSource source);
    static const AppUpdateSource& source();
    // An interrupted update to retry; none on every error.
    static Task<std::optional<AppUpdateNotice>> pendingRetry();
};

// The update notice other screens show, and whether an update is running.
class AppUpdateCoordinator : public QObject {
    Q_OBJECT
public:
    // None while a check or an update is under way; the check's errors reach the caller.
    Task<std::optional<AppUpdateNotice>> check(bool startup);
    void setNotice(AppUpdateNotice notice);
    void clearNotice();
    void setUpdating(bool updating);

    const std::optional<AppUpdateNotice>& notice() const { return notice_; }
    bool updating() const { return updating_; }

Q_SIGNALS:
    void changed();

private:
    bool checking_ = false;
    bool updating_ = false;
    std::optional<AppUpdateNotice> notice_;
};

extern const Provider<std::shared_ptr<AppUpdateCoordinator>> appUpdateCoordinatorProvider;

struct AppUpdateDialogOptions {
    bool allowIgnore = true;
    bool autoStart = false;
};
// The update dialog, closed only by its buttons. While one is open, another call waits for
// that one. "Ignore this version" clears the notice; an update marks itself running.
Task<void> showAppUpdateDialog(QWidget* context, AppUpdateNotice notice, std::function<void()> onClear,
                               std::function<void(bool)> onUpdating, AppUpdateDialogOptions options);

} // namespace tallisk
