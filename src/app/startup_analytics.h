#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>

namespace tallisk {

// Where analytics events go; they are dropped until the analytics service is put here.
using AnalyticsEventSink = std::function<void(const QString& event, const Json& parameters)>;
void setAnalyticsEventSink(AnalyticsEventSink sink);
const AnalyticsEventSink& analyticsEventSink();

// The two events of a process's first admitted account: how the previous process's last
// session ended ("d_exit") and how long this start took ("d_startup_perf").
class StartupAnalytics {
public:
    StartupAnalytics() = delete;

    // Only the first call in the process reports; signedInUserId is the admitted account.
    static Task<void> reportOnce(QString signedInUserId);
    // Nothing without the last session's ids or its stored cost record, and nothing when that
    // session was another account's: its figures are never filed under this one.
    static Task<void> reportExit(QString signedInUserId);
    // A duration whose checkpoints were not both taken is left out.
    static void reportStartupPerf();
};

} // namespace tallisk
