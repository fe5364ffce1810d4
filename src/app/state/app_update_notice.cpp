/*
 * Holds the state of the app update and tells its listeners about it. check() asks the update
 * service and stores the answer, setUpdating() marks the update itself, and each accepted write
 * emits changed(). The provider ties the coordinator to its container: disposal clears alive_,
 * after which an answer still on its way changes neither notice nor activity.
 */
#include "app/state/app_update_notice.h"

#include "utils/state/state_container.h"

namespace tallisk {

Task<std::optional<AppUpdateInfo>> AppUpdateCoordinator::check(bool startup)
{
    if (activity_ != AppUpdateActivity::idle)
        co_return std::nullopt;
    ++running_;
    setActivity(AppUpdateActivity::checking);
    std::optional<AppUpdateInfo> found;
    std::exception_ptr failed;
    try {
        if (startup)
            found = co_await AppUpdateService::checkOnStartup();
        else
            found = co_await AppUpdateService::checkForUpdate();
        if (alive_) {
            // A check that finds nothing also clears an earlier notice; one that throws leaves it.
            notice_ = found;
            Q_EMIT changed();
        }
    } catch (...) {
        // Held back so that the counter and activity are restored first; otherwise activity would
        // stay at checking and turn away later checks.
        failed = std::current_exception();
    }
    const bool last = running_ == 1;
    --running_;
    // If setUpdating(true) came during the wait, activity is updating and must stay so.
    if (alive_ && activity_ == AppUpdateActivity::checking && last)
        setActivity(AppUpdateActivity::idle);
    if (failed)
        std::rethrow_exception(failed);
    co_return found;
}

void AppUpdateCoordinator::setNotice(AppUpdateInfo notice)
{
    if (!alive_)
        return;
    notice_ = std::move(notice);
    Q_EMIT changed();
}

void AppUpdateCoordinator::clearNotice()
{
    if (!alive_)
        return;
    notice_.reset();
    Q_EMIT changed();
}

void AppUpdateCoordinator::setUpdating(bool updating)
{
    // Ending an update while a check still waits (running_ is 1) goes back to checking, so a
    // second check cannot start beside it.
    setActivity(updating ? AppUpdateActivity::updating : running_ > 0 ? AppUpdateActivity::checking : AppUpdateActivity::idle);
}

void AppUpdateCoordinator::setActivity(AppUpdateActivity activity)
{
    if (!alive_)
        return;
    activity_ = activity;
    Q_EMIT changed();
}

const Provider<std::shared_ptr<AppUpdateCoordinator>> appUpdateCoordinatorProvider(
    QStringLiteral("appUpdateCoordinatorProvider"), [](StateContainer& c) {
        auto coordinator = std::make_shared<AppUpdateCoordinator>();
        std::weak_ptr<AppUpdateCoordinator> weak = coordinator;
        c.onDispose([weak] {
            if (auto held = weak.lock())
                held->dispose();
        });
        return coordinator;
    });

} // namespace tallisk
