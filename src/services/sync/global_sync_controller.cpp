/*
 * Schedules cloud sync for the signed-in account and publishes a status per domain in the
 * controller's state. Sign-in, resume, a periodic timer and lazy readiness checks call
 * requestDomainPull, which files requests in pending_; one drainQueue loop runs them one at a time
 * by priority and hands each result to its waiters. Single-table pulls and the outbox drain run
 * beside that queue with their own guards. Sign-in, sign-out and disposal call resetRuntime to
 * drop state tied to the old account, so code that resumes after a pull compares the user id
 * before it records success.
 */
#include "services/sync/global_sync_controller.h"

#include <QtCore/QPointer>

#include "services/diagnostics/diagnostics.h"
#include "services/sync/dictionary_sync_service.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_db_handle.h"
#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/time.h"

#include <QtCore/QTimer>

#include <algorithm>

namespace tallisk {

std::map<SyncDomain, DomainSyncStatus> GlobalSyncState::defaultStatuses()
{
    std::map<SyncDomain, DomainSyncStatus> m;
    for (SyncDomain d : kAllSyncDomains)
        m[d] = DomainSyncStatus{};
    return m;
}

// A domain without an entry reads as a default status, so callers need no presence check.
DomainSyncStatus GlobalSyncState::statusOf(SyncDomain domain) const
{
    const auto it = statuses.find(domain);
    return it == statuses.end() ? DomainSyncStatus{} : it->second;
}

// A null clock selects the system clock.
GlobalSyncController::GlobalSyncController(Services services, Clock* clock, Timings timings)
    : services_(std::move(services)), clock_(clock ? clock : &Clock::system()), timings_(timings)
{
}

GlobalSyncController::~GlobalSyncController()
{
    // Set before the reset, because completing the queued requests can wake code that must already
    // see a disposed controller.
    disposed_ = true;
    resetRuntime();
}

qint64 GlobalSyncController::nowMs() const { return clock_->monotonicMs(); }

void GlobalSyncController::dispose()
{
    disposed_ = true;
    // The services read the container being disposed; a task still running finds none.
    services_ = {};
    resetRuntime();
}

void GlobalSyncController::setStatus(SyncDomain domain, const std::function<void(DomainSyncStatus&)>& change)
{
    // A run that finishes after disposal publishes nothing.
    if (disposed_)
        return;
    // The change is applied to a copy and published as one new state.
    GlobalSyncState next = value();
    DomainSyncStatus s = next.statusOf(domain);
    change(s);
    next.statuses[domain] = s;
    set(std::move(next));
}

// Overlapping requests for a domain share one run and one result. The result is a skipped one when
// nobody is signed in, the controller is disposed, or a low-priority request falls inside the
// domain's backoff window.
Task<DomainSyncResult> GlobalSyncController::requestDomainPull(SyncDomain domain, QString reason, SyncPriority priority)
{
    co_await scope_.enter();
    // Requests made in one stretch of code register afterwards, in call order.
    co_await sleepFor(0);
    // Tested after the yield above, since a sign-out can happen during it.
    if (disposed_ || !value().userId)
        co_return DomainSyncResult::skippedResult();
    // Only low priority waits out a backoff; normal and high requests run even right after a
    // failure.
    if (priority == SyncPriority::low) {
        const auto it = backoffUntilMs_.find(domain);
        if (it != backoffUntilMs_.end() && it->second > nowMs())
            co_return DomainSyncResult::skippedResult();
    }
    if (auto it = pending_.find(domain); it != pending_.end()) {
        std::shared_ptr<Request> r = it->second;
        // Joining can raise the priority but not lower it: a queued low request joined by a high
        // one becomes high. Its enqueue time and order stay, so it keeps its age among equals.
        // This relies on the enum values rising from low to high.
        r->priority = std::max(r->priority, priority);
        r->reason = reason;
        SharedFuture<DomainSyncResult> f = r->done.future();
        co_return co_await f;
    }
    // A request that arrives during a run gets that run's result; no second run is queued, and its
    // priority and reason are not used.
    if (auto it = inFlight_.find(domain); it != inFlight_.end()) {
        SharedFuture<DomainSyncResult> f = it->second->done.future();
        co_return co_await f;
    }
    // The running order number separates requests made in the same millisecond.
    auto r = std::make_shared<Request>(Request{domain, priority, reason, nowMs(), order_++, {}});
    pending_[domain] = r;
    setStatus(domain, [](DomainSyncStatus& s) { s.queued = true; });
    // Spawned for each new request. If a drain is already running, the extra one returns at once
    // and the running loop picks the request up.
    scope_.spawn([this] { return drainQueue(); }, "sync drain");
    SharedFuture<DomainSyncResult> f = r->done.future();
    co_return co_await f;
}

// Highest priority wins, then the earliest enqueue time, then the lowest order. A high request
// from 200 ms beats a low one from 100 ms; two normal ones from 100 ms with orders 4 and 7 give 4.
// Returns null for an empty queue, so drainQueue tests for that first.
std::shared_ptr<GlobalSyncController::Request> GlobalSyncController::pickNext() const
{
    std::shared_ptr<Request> best;
    for (const auto& [d, r] : pending_)
        if (!best || r->priority > best->priority ||
            (r->priority == best->priority && (r->enqueuedMs < best->enqueuedMs || (r->enqueuedMs == best->enqueuedMs && r->order < best->order))))
            best = r;
    return best;
}

Task<DomainSyncResult> GlobalSyncController::runAdapter(SyncDomain domain)
{
    // Adapters are built afresh for each run and held in this coroutine's frame until the run
    // ends. After dispose() the factory is empty, so the run counts as skipped.
    SyncDomainAdapters adapters = services_.buildAdapters ? services_.buildAdapters() : SyncDomainAdapters{};
    const auto it = adapters.find(domain);
    if (it == adapters.end() || !it->second)
        co_return SyncDomainAdapter::skipped();
    co_return co_await it->second->run();
}

Task<void> GlobalSyncController::drainQueue()
{
    // There is no suspension between this test and setting the flag, so two drains cannot both
    // enter the loop.
    if (draining_)
        co_return;
    draining_ = true;
    try {
        while (!pending_.empty() && !disposed_) {
            std::shared_ptr<Request> r = pickNext();
            const SyncDomain d = r->domain;
            // The request moves from pending_ to inFlight_ without a suspension between, so a
            // caller asking meanwhile finds it in one of the two and joins it.
            pending_.erase(d);
            inFlight_[d] = r;
            setStatus(d, [](DomainSyncStatus& s) {
                s.queued = false;
                s.inFlight = true;
                s.lastError.reset();
            });
            // Remembered so that the outcome can be matched to the account that started the run.
            const std::optional<QString> runUser = value().userId;
            const DiagnosticOperation op = Diagnostics::startOperation(
                QStringLiteral("sync.domain"), Json{{"phase", syncDomainName(d)}, {"user_id", runUser.value_or(QString())},
                                                    {"queue_length", int(pending_.size())}, {"timeout_ms", timings_.runTimeoutMs}});
            DomainSyncResult result;
            try {
                // The time limit cancels the run it gives up on, so an abandoned run never
                // overlaps (or writes after) the next run of its domain.
                auto makeRun = [this, d] { return runAdapter(d); };
                auto timed = withTimeoutOrThrow(std::move(makeRun), timings_.runTimeoutMs);
                result = co_await std::move(timed);
            } catch (const CancelledError&) {
                // The controller itself may be gone: ask this task's context, not a member.
                if (detail::scopeGone(AsyncContext::current()))
                    throw;
                // Here only the run was cancelled while the scope lives on, so it becomes a failed
                // result: waiters get an answer and the queue continues.
                result = DomainSyncResult{false, false, QStringLiteral("operation cancelled")};
                op.finish(QStringLiteral("failure"), Json::object(), std::current_exception());
            } catch (const std::exception& e) {
                result = DomainSyncResult{false, false, exceptionText(std::current_exception())};
                op.finish(QStringLiteral("failure"), Json::object(), std::current_exception());
            }
            op.finish(result.skipped ? QStringLiteral("skipped") : result.ok ? QStringLiteral("success") : QStringLiteral("failure"));
            // Waiters are answered even if the account has changed; only the bookkeeping below is
            // withheld.
            r->done.complete(result);
            // A reset may have cleared the map during the run, so the entry is removed only if it
            // is still this request's own.
            if (auto it = inFlight_.find(d); it != inFlight_.end() && it->second == r)
                inFlight_.erase(it);
            // A run that outlived a sign-out or an account switch says nothing about the
            // account signed in now.
            if (disposed_ || value().userId != runUser)
                continue;
            const QDateTime now = clock_->nowUtc().toLocalTime();
            // A skipped run clears the backoff and the last error like a success, but does not set
            // syncedOnce or lastSuccessAt.
            if (result.ok || result.skipped) {
                failures_.erase(d);
                backoffUntilMs_.erase(d);
                setStatus(d, [&](DomainSyncStatus& s) {
                    s.inFlight = false;
                    s.syncedOnce = s.syncedOnce || result.ok;
                    s.runCount += 1;
                    if (result.ok)
                        s.lastSuccessAt = now;
                    s.lastError.reset();
                });
            } else {
                // The wait doubles per consecutive failure and stops growing at 16 times the base.
                // With a base of 1000 ms, successive failures wait 1000, 2000, 4000, 8000, 16000
                // and then 16000 again.
                const int n = failures_[d];
                failures_[d] = n + 1;
                backoffUntilMs_[d] = nowMs() + qint64(timings_.backoffBaseMs) * (qint64(1) << std::min(n, 4));
                setStatus(d, [&](DomainSyncStatus& s) {
                    s.inFlight = false;
                    s.runCount += 1;
                    // A failure always leaves a non-empty lastError, even when the adapter gave no
                    // text.
                    s.lastError = result.error && !result.error->isEmpty() ? *result.error : QStringLiteral("unknown_error");
                });
            }
        }
    } catch (...) {
        // With the scope gone the controller may be destroyed, so the member must not be touched.
        if (!detail::scopeGone(AsyncContext::current()))
            draining_ = false;
        throw;
    }
    draining_ = false;
}

// One earlier success is enough, however old. Otherwise the pull goes out at high priority, which
// ignores any backoff.
Task<DomainSyncResult> GlobalSyncController::ensureDomainReady(SyncDomain domain)
{
    if (value().statusOf(domain).syncedOnce)
        co_return DomainSyncResult::alreadyReady();
    co_return co_await requestDomainPull(domain, QStringLiteral("lazy_ensure_ready"), SyncPriority::high);
}

// Generic tables are tested first; a table in neither group yields nullopt, and callers then pull
// nothing.
std::optional<SyncDomain> GlobalSyncController::domainOfTable(const QString& table) const
{
    if (GenericSyncService::allTables().contains(table))
        return SyncDomain::generic;
    if (DictionarySyncService::isDictionaryTable(table))
        return SyncDomain::dictionary;
    return std::nullopt;
}

// Concurrent callers for one table await the same completer, so they share one pull, including its
// exception. Normal completion does not prove that the table was synced: see the early returns in
// readiness().
Task<void> GlobalSyncController::ensureTableReady(QString table)
{
    co_await scope_.enter();
    if (ready_.contains(table))
        co_return;
    std::shared_ptr<Completer<void>> c = readiness_.value(table);
    if (!c) {
        c = std::make_shared<Completer<void>>();
        // Registered before the task is spawned, so the next caller joins instead of starting
        // another pull.
        readiness_.insert(table, c);
        scope_.spawn(
            [this, table, c]() -> Task<void> {
                try {
                    co_await readiness(table);
                    c->complete();
                } catch (...) {
                    c->completeError(std::current_exception());
                }
                // After a reset a newer call may have stored another completer under this table;
                // that one must stay.
                if (readiness_.value(table) == c)
                    readiness_.remove(table);
            },
            "table readiness");
    }
    SharedFuture<void> f = c->future();
    co_await f;
}

Task<void> GlobalSyncController::readiness(QString table)
{
    const std::optional<QString> user = value().userId;
    const auto domain = domainOfTable(table);
    if (domain == SyncDomain::generic) {
        auto service = services_.genericService ? services_.genericService() : nullptr;
        if (!service)
            co_return;
        co_await service->pullTable(table);
    } else if (domain == SyncDomain::dictionary) {
        // A failed or timed-out pull leaves the table unready, so the next read tries again.
        const DomainSyncResult result = co_await ensureDomainReady(SyncDomain::dictionary);
        if (!result.ok)
            co_return;
    } else {
        co_return;
    }
    // The pull may have spanned an account switch, and data fetched for the old account must not
    // mark the table ready for the new one.
    if (value().userId == user)
        ready_.insert(table);
}

// Arms a single-shot timer per table, replacing one still waiting. The map is captured by
// reference, so it must be a member that lives as long as this controller.
void GlobalSyncController::startTimer(QHash<QString, QTimer*>& timers, const QString& table, int ms, std::function<void()> fire)
{
    delete timers.take(table);
    auto* t = new QTimer(this);
    t->setSingleShot(true);
    timers.insert(table, t);
    QObject::connect(t, &QTimer::timeout, this, [&timers, table, t, fire = std::move(fire)] {
        // The timer leaves the map before fire() runs, so fire() can arm a new one for the table
        // and a reset cannot delete this one twice.
        if (timers.value(table) == t)
            timers.remove(table);
        // Deleting a timer directly inside its own signal is unsafe, so deletion waits for the
        // event loop.
        t->deleteLater();
        fire();
    });
    t->start(ms);
}

// Each call restarts the wait, so a burst becomes one pull. With a 300 ms debounce, calls at 0,
// 100 and 200 ms give one pull at 500 ms.
void GlobalSyncController::requestTablePull(const QString& table)
{
    startTimer(debounce_, table, timings_.tableDebounceMs,
               [this, table] { scope_.spawn([this, table] { return runTablePull(table, false); }, "table pull"); });
}

// Pulls one table outside the domain queue. A thrown failure is retried once after a delay; if the
// retry throws too, the whole domain is requested at low priority, where backoff applies.
Task<void> GlobalSyncController::runTablePull(QString table, bool retry)
{
    // A second pull of a table already being pulled is dropped, not queued.
    if (!value().userId || pulling_.contains(table))
        co_return;
    pulling_.insert(table);
    const std::optional<QString> user = value().userId;
    const auto domain = domainOfTable(table);
    // A pull finishes on the backend's schedule, perhaps after this controller is gone.
    QPointer<GlobalSyncController> self(this);
    std::exception_ptr failure;
    try {
        if (domain == SyncDomain::generic) {
            if (auto service = services_.genericService ? services_.genericService() : nullptr)
                co_await service->pullTable(table);
            if (self && value().userId == user)
                ready_.insert(table);
        } else if (domain == SyncDomain::dictionary) {
            bool pulled = false;
            // An error returned in the result leaves the table unready but is not a thrown
            // failure, so it does not reach the retry steps below.
            if (auto service = services_.dictionaryService ? services_.dictionaryService() : nullptr)
                pulled = !(co_await service->pull()).error;
            if (self && pulled && value().userId == user)
                ready_.insert(table);
        }
    } catch (const CancelledError&) {
        // Cancellation is passed on without a diagnostic or a retry; only the mark is cleared.
        if (self)
            pulling_.remove(table);
        throw;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    pulling_.remove(table);
    if (!failure)
        co_return;
    Diagnostics::record(QStringLiteral("sync.table_failure"),
                        Json{{"phase", domain ? Json(syncDomainName(*domain)) : Json()}, {"retry_count", retry ? 1 : 0}, {"table", table}},
                        failure);
    if (disposed_)
        co_return;
    if (!retry)
        startTimer(retry_, table, timings_.tableRetryMs,
                   [this, table] { scope_.spawn([this, table] { return runTablePull(table, true); }, "table pull retry"); });
    else if (domain)
        scope_.spawn([this, d = *domain] { return requestDomainPull(d, QStringLiteral("table_pull_retry_fallback"), SyncPriority::low); },
                     "table pull fallback");
}

Task<void> GlobalSyncController::onSignedIn(QString userId)
{
    co_await scope_.enter();
    // A repeated sign-in of the same user keeps the queue, timers and statuses as they are.
    if (disposed_ || value().userId == userId)
        co_return;
    // Runs before the new state is set, so requests still queued for the previous account end as
    // skipped.
    resetRuntime();
    set(GlobalSyncState{GlobalSyncState::defaultStatuses(), userId});
    // The generic and dictionary domains are absent: they are first pulled when something asks for
    // them.
    const std::pair<SyncDomain, SyncPriority> pulls[] = {{SyncDomain::friendChat, SyncPriority::high},
                                                         {SyncDomain::dodedovChat, SyncPriority::high},
                                                         {SyncDomain::memory, SyncPriority::normal},
                                                         {SyncDomain::agentMemory, SyncPriority::low},
                                                         {SyncDomain::projectFiles, SyncPriority::low}};
    for (const auto& [d, p] : pulls)
        scope_.spawn([this, d = d, p = p] { return requestDomainPull(d, QStringLiteral("signed_in"), p); }, "sign-in pull");
    // The reset above deleted any earlier timer, so only one periodic pull is active. Its requests
    // are low priority and therefore respect the chat domain's backoff.
    chatTimer_ = new QTimer(this);
    QObject::connect(chatTimer_, &QTimer::timeout, this, [this] {
        scope_.spawn([this] { return requestDomainPull(SyncDomain::dodedovChat, QStringLiteral("periodic"), SyncPriority::low); }, "periodic pull");
    });
    chatTimer_->start(timings_.chatPeriodMs);
    drainOutbox(QStringLiteral("signed_in"));
}

void GlobalSyncController::onSignedOut()
{
    resetRuntime();
    if (!disposed_)
        set(GlobalSyncState{GlobalSyncState::defaultStatuses(), std::nullopt});
}

void GlobalSyncController::onResumed()
{
    if (disposed_ || !value().userId)
        return;
    const qint64 now = nowMs();
    // Resumes close together count once, and an ignored one does not move the mark. With a 60000
    // ms window, after a resume at 100000 one at 150000 is ignored and one at 160000 passes. A
    // reset clears the mark.
    if (lastResumeMs_ && now - *lastResumeMs_ < timings_.resumeWindowMs)
        return;
    lastResumeMs_ = now;
    std::vector<std::tuple<SyncDomain, const char*, SyncPriority>> pulls = {
        {SyncDomain::friendChat, "resume_friend_compensation", SyncPriority::high},
        {SyncDomain::dodedovChat, "resume_chat_compensation", SyncPriority::normal},
        {SyncDomain::memory, "resume_memory_compensation", SyncPriority::low},
        {SyncDomain::agentMemory, "resume_agent_memory_compensation", SyncPriority::low},
        {SyncDomain::projectFiles, "resume_project_files_compensation", SyncPriority::low},
    };
    // Domains pulled on demand are refreshed only after a first success, so a resume does not
    // activate unused ones.
    for (SyncDomain d : {SyncDomain::generic, SyncDomain::dictionary})
        if (value().statusOf(d).syncedOnce)
            pulls.emplace_back(d, "resume_activated_compensation", SyncPriority::low);
    // The init-captures copy the loop values, because the task can start after the loop has moved
    // on.
    for (const auto& [d, reason, p] : pulls)
        scope_.spawn([this, d = d, reason = QString::fromLatin1(reason), p = p] { return requestDomainPull(d, reason, p); }, "resume pull");
    drainOutbox(QStringLiteral("resumed"));
}

void GlobalSyncController::onBackendReachable()
{
    drainOutbox(QStringLiteral("backend_reachable"));
}

void GlobalSyncController::drainOutbox(QString reason)
{
    if (disposed_ || !value().userId)
        return;
    // One drain at a time; a reason that comes while one runs gets one more pass after it.
    if (outboxDraining_) {
        // Only the flag is kept; diagnostics for the extra pass still carry the first caller's
        // reason.
        outboxAgain_ = true;
        return;
    }
    // Set before spawning, so calls made before the task starts are folded into it.
    outboxDraining_ = true;
    scope_.spawn(
        [this, reason = std::move(reason)]() -> Task<void> {
            // Triggers raised in one stretch of code (a sign-in builds the services) settle first.
            co_await sleepFor(0);
            do {
                // Cleared before the pass: triggers up to here are covered by it, and later ones
                // cause another.
                outboxAgain_ = false;
                // A disposed controller's services read a container that is gone.
                if (disposed_)
                    break;
                std::shared_ptr<GenericSyncService> service = services_.genericService ? services_.genericService() : nullptr;
                // Queued rows are sent only while the service's own account is the one signed in.
                if (!service || value().userId != service->userId())
                    break;
                std::exception_ptr failure;
                try {
                    co_await service->drainPending();
                } catch (const CancelledError&) {
                    if (detail::scopeGone(AsyncContext::current()))
                        throw;
                    failure = std::current_exception();
                } catch (const std::exception& e) {
                    // The account's database closing under the drain (sign-out, quit) leaves the rows queued.
                    if (!isLocalDatabaseClosedError(e))
                        failure = std::current_exception();
                }
                // A failure is recorded but does not end the loop, so a requested extra pass still
                // runs.
                if (failure)
                    Diagnostics::record(QStringLiteral("sync.outbox_drain_failure"), Json{{"reason", reason}}, failure);
            } while (outboxAgain_ && !disposed_);
            outboxDraining_ = false;
        },
        "outbox drain");
}

void GlobalSyncController::resetRuntime()
{
    delete chatTimer_;
    chatTimer_ = nullptr;
    lastResumeMs_.reset();
    ready_.clear();
    qDeleteAll(debounce_);
    debounce_.clear();
    qDeleteAll(retry_);
    retry_.clear();
    pulling_.clear();
    outboxAgain_ = false;
    // Running readiness tasks hold their own completer, so callers already waiting still get an
    // answer.
    readiness_.clear();
    failures_.clear();
    backoffUntilMs_.clear();
    // The map is emptied before any waiter is completed, so a waiter that reacts with a new
    // request cannot disturb this loop.
    const auto pending = std::exchange(pending_, {});
    for (const auto& [d, r] : pending)
        r->done.complete(DomainSyncResult::skippedResult());
    // Running requests are only forgotten here; drainQueue holds its own pointer and completes
    // them later. draining_ is left alone for the same reason: that loop may still be active and
    // must stay the only one.
    inFlight_.clear();
}

} // namespace tallisk
