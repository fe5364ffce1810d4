#pragma once

#include "app/app_update.h"
#include "utils/state/provider.h"

#include <QtCore/QObject>

#include <memory>
#include <optional>

namespace tallisk {

enum class AppUpdateActivity { idle, checking, updating };

// The update activity and notice every screen and command reads; checks run one at a time.
class AppUpdateCoordinator : public QObject {
    Q_OBJECT
public:
    // None at once while not idle; a manual check's errors reach the caller.
    Task<std::optional<AppUpdateInfo>> check(bool startup = false);
    void setNotice(AppUpdateInfo notice);
    void clearNotice();
    void setUpdating(bool updating);
    bool isBusy() const { return activity_ != AppUpdateActivity::idle; }

    AppUpdateActivity activity() const { return activity_; }
    const std::optional<AppUpdateInfo>& notice() const { return notice_; }
    // Its container is gone: later writes are skipped.
    void dispose() { alive_ = false; }

Q_SIGNALS:
    void changed();

private:
    void setActivity(AppUpdateActivity activity);
    bool alive_ = true;
    int running_ = 0;
    AppUpdateActivity activity_ = AppUpdateActivity::idle;
    std::optional<AppUpdateInfo> notice_;
};

extern const Provider<std::shared_ptr<AppUpdateCoordinator>> appUpdateCoordinatorProvider;

} // namespace tallisk
