#pragma once

#include "services/cron_persistence.h"
#include "utils/async/shared_task.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QSet>

#include <functional>
#include <optional>

class QTimer;

namespace tallisk {

class CronStore;

// Durable one-shot tasks whose fire time after their creation lies before now.
QList<CronTask> findMissedTasks(const QList<CronTask>& tasks, qint64 nowMs);
// The notice that tells the conversation which one-shot tasks were missed and removed.
QString buildMissedTaskNotification(const QList<CronTask>& missed);

// Fires the store's due prompts on a periodic tick, expires recurring tasks after their
// maximum age, and once at start reports the one-shot tasks missed while the application
// was closed.
class CronScheduler : public QObject {
    Q_OBJECT
public:
    // sessionId: the conversation the prompt belongs to; none for tasks made outside one.
    using FireFn = std::function<Task<void>(QString text, std::optional<QString> sessionId)>;
    using NowFn = std::function<qint64()>;
    static constexpr int kTickIntervalMs = 30000;
    static constexpr qint64 kMaxRecurringAgeMs = 7LL * 24 * 60 * 60 * 1000;

    CronScheduler(CronStore* store, FireFn onFire, int tickIntervalMs = kTickIntervalMs,
                  qint64 maxRecurringAgeMs = kMaxRecurringAgeMs, NowFn nowMs = {}, QObject* parent = nullptr);
    ~CronScheduler() override;

    void start();
    void stop();
    bool isRunning() const;
    SharedFuture<void> ensureLoaded();
    // One tick now; skipped when a tick is still running.
    Task<void> safeTick();

private:
    Task<void> loadAndScanMissed();
    Task<void> doTick();

    CronStore* store_;
    FireFn onFire_;
    int tickIntervalMs_;
    qint64 maxRecurringAgeMs_;
    NowFn nowMs_;
    QTimer* timer_ = nullptr;
    bool ticking_ = false;
    std::optional<SharedFuture<void>> load_;
    QSet<QString> reportedMissed_;
    TaskScope scope_;
};

} // namespace tallisk
