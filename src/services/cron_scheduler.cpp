/*
 * Delivers scheduled prompts through a callback and updates the store afterwards. Starting sets up
 * the timer and begins a shared load, which reports missed one-shot tasks grouped by conversation.
 * Each timer tick then collects the due tasks and fires them one after another. The load and the
 * ticks can overlap at their awaits, so the set of reported ids keeps a tick from firing a task
 * whose notice is pending. Cancellation is passed on; other failures of a delivery or store update
 * are swallowed so that the remaining tasks get their turn.
 */
#include "services/cron_scheduler.h"

#include "services/cron_store.h"
#include "utils/cron.h"
#include "utils/error.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <algorithm>

namespace tallisk {

// Looks at the schedule alone; the caller has already picked the durable one-shot tasks. A "0 9 *
// * *" task created at 08:00 has its next run at 09:00, so it is missed at 10:00 but not at
// exactly 09:00. An expression without a next run is never missed.
QList<CronTask> findMissedTasks(const QList<CronTask>& tasks, qint64 nowMs)
{
    QList<CronTask> missed;
    for (const CronTask& t : tasks) {
        const auto next = nextCronRunMs(t.cron, t.createdAt);
        if (next && *next < nowMs)
            missed.append(t);
    }
    return missed;
}

namespace {
// The text between fences no line of it can close: longer than any run of backticks it holds,
// so a prompt cannot end its block and speak as the notice.
QString fencedBlock(const QString& text)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        // Any other character ends the run. A text whose longest run is 3 gets a fence of 4, and a
        // text without backticks gets the minimum of 3.
        run = c == u'`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const QString fence(std::max<qsizetype>(3, longest + 1), u'`');
    return fence + u'\n' + text + u'\n' + fence;
}
} // namespace

// Expects at least one task; the wording turns plural from two on.
QString buildMissedTaskNotification(const QList<CronTask>& missed)
{
    const bool plural = missed.size() > 1;
    QStringList entries;
    for (const CronTask& t : missed) {
        const QString created =
            QDateTime::fromMSecsSinceEpoch(t.createdAt).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        entries << QStringLiteral("[") + cronToHuman(t.cron) + QStringLiteral(", created ") + created
                + QStringLiteral("]\n") + fencedBlock(t.prompt);
    }
    const QString header = plural
        ? QStringLiteral("The following one-shot scheduled tasks were missed while the app was not running. They have "
                         "already been removed from the schedule.\n\n")
        : QStringLiteral("The following one-shot scheduled task was missed while the app was not running. It has "
                         "already been removed from the schedule.\n\n");
    const QString instruction = plural
        ? QStringLiteral("Do NOT execute these prompts yet. First use the AskUserChoice tool to ask whether to run each "
                         "one now. Only execute if the user confirms.")
        : QStringLiteral("Do NOT execute this prompt yet. First use the AskUserChoice tool to ask whether to run it now. "
                         "Only execute if the user confirms.");
    return header + instruction + QStringLiteral("\n\n") + entries.join(QStringLiteral("\n\n"));
}

CronScheduler::CronScheduler(CronStore* store, FireFn onFire, int tickIntervalMs, qint64 maxRecurringAgeMs, NowFn nowMs,
                             QObject* parent)
    : QObject(parent), store_(store), onFire_(std::move(onFire)), tickIntervalMs_(tickIntervalMs),
      maxRecurringAgeMs_(maxRecurringAgeMs), nowMs_(std::move(nowMs))
{
    // An empty clock function means the system time; passing one lets a caller set the time.
    if (!nowMs_)
        nowMs_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

CronScheduler::~CronScheduler() = default;

// A second call while running changes nothing. The load is started but not awaited, and the first
// tick comes one full interval later.
void CronScheduler::start()
{
    if (timer_)
        return;
    timer_ = new QTimer(this);
    timer_->setInterval(tickIntervalMs_);
    connect(timer_, &QTimer::timeout, this, [this] { scope_.spawn([this] { return safeTick(); }, "cron.tick"); });
    timer_->start();
    (void)ensureLoaded();
}

// Ends future ticks but does not interrupt one in progress. The finished load is kept, so a
// restart does not scan for missed tasks again.
void CronScheduler::stop()
{
    if (!timer_)
        return;
    timer_->stop();
    // Deferred deletion allows a stop from inside the timer's own signal.
    timer_->deleteLater();
    timer_ = nullptr;
}

bool CronScheduler::isRunning() const
{
    return timer_ != nullptr;
}

SharedFuture<void> CronScheduler::ensureLoaded()
{
    // The future is kept for good, so the scan runs once per scheduler and later callers share its
    // outcome.
    if (!load_)
        load_ = shareTask(scope_.run([this] { return loadAndScanMissed(); }));
    return *load_;
}

Task<void> CronScheduler::loadAndScanMissed()
{
    co_await scope_.enter();
    try {
        co_await store_->load();
    } catch (...) {
        // Other load failures are dropped, and the scan continues with whatever the store holds.
        if (isCancellation(std::current_exception()))
            throw;
    }
    const qint64 now = nowMs_();
    QList<CronTask> candidates;
    // Recurring tasks are left to the ticks, which catch up with a single firing.
    for (const CronTask& t : store_->list())
        if (!t.recurring && t.durable)
            candidates.append(t);
    const QList<CronTask> missed = findMissedTasks(candidates, now);
    if (missed.isEmpty())
        co_return;
    // Reported, not fired: the ticks leave them alone while their notice waits for a conversation.
    for (const CronTask& t : missed)
        reportedMissed_.insert(t.id);
    // One notice per conversation that scheduled the missed tasks. A conversation's tasks leave
    // the schedule once its notice was taken: a notice that never reached one (the application
    // quit first) is given again at the next start, not lost with its tasks.
    QList<std::optional<QString>> sessions;
    // Conversations keep the order of their first missed task; tasks without one form a group of
    // their own.
    for (const CronTask& t : missed)
        if (!sessions.contains(t.sessionId))
            sessions.append(t.sessionId);
    for (const std::optional<QString>& session : sessions) {
        QList<CronTask> theirs;
        for (const CronTask& t : missed)
            if (t.sessionId == session)
                theirs.append(t);
        try {
            co_await onFire_(buildMissedTaskNotification(theirs), session);
        } catch (...) {
            // Leaving here on cancellation skips the removals, so the tasks stay stored for the
            // next start.
            if (isCancellation(std::current_exception()))
                throw;
        }
        for (const CronTask& t : theirs) {
            try {
                co_await store_->remove(t.id);
            } catch (...) {
                if (isCancellation(std::current_exception()))
                    throw;
            }
            // Unmarked after the removal, since a tick in between would find the task still listed
            // and due.
            reportedMissed_.remove(t.id);
        }
    }
}

Task<void> CronScheduler::safeTick()
{
    co_await scope_.enter();
    if (ticking_)
        co_return;
    ticking_ = true;
    try {
        co_await doTick();
    } catch (...) {
        // Without this reset a failed tick would block every later one.
        ticking_ = false;
        throw;
    }
    ticking_ = false;
}

Task<void> CronScheduler::doTick()
{
    // One time serves the whole tick, however long its deliveries take.
    const qint64 now = nowMs_();
    QList<CronTask> due;
    for (const CronTask& t : store_->list()) {
        if (reportedMissed_.contains(t.id))
            continue;
        // Counting from the last firing folds all passed runs into one: a task of every minute
        // fired at 09:00 and seen again at 12:00 is due once.
        const qint64 anchor = t.lastFiredAt.value_or(t.createdAt);
        const auto next = nextCronRunMs(t.cron, anchor);
        if (next && *next <= now)
            due.append(t);
    }
    // Works on copies, because the store changes during the awaits.
    for (const CronTask& t : due) {
        // A delivery can wait long; a task removed meanwhile (its conversation deleted) is not fired.
        if (!store_->get(t.id))
            continue;
        // An expired task still fires this last time and is removed afterwards.
        const bool expired = t.recurring && now - t.createdAt >= maxRecurringAgeMs_;
        try {
            co_await onFire_(t.prompt, t.sessionId);
        } catch (...) {
            if (isCancellation(std::current_exception()))
                throw;
        }
        try {
            // Runs after a failed delivery too, so a failing prompt is not repeated on each tick.
            // Storing the tick's start time keeps runs that fall due during a slow delivery: from
            // 09:00 to 09:05, the 09:01 run is still ahead of the mark.
            if (!t.recurring || expired)
                co_await store_->remove(t.id);
            else
                co_await store_->markFired(t.id, now);
        } catch (...) {
            if (isCancellation(std::current_exception()))
                throw;
        }
    }
}

} // namespace tallisk
