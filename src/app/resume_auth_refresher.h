#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>

namespace tallisk {

class BackendAuth;

// Whether a session that ends at expiresAt (seconds; 0 = unknown) needs a refresh on resume.
bool sessionNeedsRefreshOnResume(qint64 expiresAt, qint64 nowSecs);

// When the application comes back to the front, refreshes a session that is about to end
// (within 60 s) so that the first request after a long sleep does not fail.
class ResumeAuthRefresher : public QObject {
    Q_OBJECT
public:
    explicit ResumeAuthRefresher(BackendAuth* auth, QObject* parent = nullptr);
    void onResumed();
    bool refreshing() const { return refreshing_; }

private:
    Task<void> refresh();

    BackendAuth* auth_;
    bool refreshing_ = false;
    TaskScope scope_;
};

} // namespace tallisk
