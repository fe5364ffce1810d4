/*
 * Reacts to the application becoming active by refreshing a session close to its end. onResumed()
 * decides and starts the work; refresh() awaits the backend and passes the outcome to the network
 * status.
 */
#include "app/resume_auth_refresher.h"

#include "app/network/network_status.h"
#include "platform/backend/backend_auth.h"
#include "utils/error.h"

#include <QtCore/QDateTime>
#include <QtGui/QGuiApplication>

namespace tallisk {

bool sessionNeedsRefreshOnResume(qint64 expiresAt, qint64 nowSecs)
{
    return expiresAt == 0 || expiresAt <= nowSecs + 60;
}

ResumeAuthRefresher::ResumeAuthRefresher(BackendAuth* auth, QObject* parent) : QObject(parent), auth_(auth)
{
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
            if (s == Qt::ApplicationActive)
                onResumed();
        });
    }
}

void ResumeAuthRefresher::onResumed()
{
    if (refreshing_ || !auth_->session())
        return;
    if (!sessionNeedsRefreshOnResume(auth_->session()->expiresAt, QDateTime::currentSecsSinceEpoch()))
        return;
    // Set before the task starts, so a second resume meanwhile does not start another.
    refreshing_ = true;
    scope_.spawn([this] { return refresh(); }, "session refresh on resume");
}

Task<void> ResumeAuthRefresher::refresh()
{
    co_await scope_.enter();
    BackendAuth* auth = auth_;
    std::exception_ptr failure;
    try {
        co_await auth->refreshSession();
    } catch (const CancelledError&) {
        // A cancelled refresh leaves before the code below touches a member.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared after a failure too, so the next resume can try again. A failure that is no
    // transient network error reports neither way.
    refreshing_ = false;
    if (!failure)
        reportNetworkSuccess();
    else if (isTransientNetworkError(failure))
        reportNetworkFailure();
}

} // namespace tallisk
