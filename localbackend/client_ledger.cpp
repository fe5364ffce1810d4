/*
 * Keeps a leaking debt of thread time per client and turns what is left into deadlines for costly
 * steps. A Work puts its client's allowance in thread-local state, costlyDue() and expired() use
 * that state while it lives, and its destructor charges the elapsed time. Works on one thread must
 * end in reverse order, since each restores the state it found.
 */
#include "localbackend/client_ledger.h"

#include <algorithm>

namespace tallisk::localbackend {

namespace {

// The allowance of the request running on this thread; forever outside one.
thread_local QDeadlineTimer currentAllowance{QDeadlineTimer::Forever};
// The request running on this thread started a costly step.
thread_local bool currentCostly = false;
// Its client had its whole burst when it started.
thread_local bool currentWhole = true;
// One of its costly steps ended at the client's partial allowance.
thread_local bool currentCut = false;

} // namespace

ClientLedger::Debt& ClientLedger::settle(const QString& client)
{
    auto it = debts_.find(client);
    if (it == debts_.end()) {
        if (debts_.size() >= kKeptClients)
            for (auto d = debts_.begin(); d != debts_.end();)
                d = (d->usecs - qint64(double(d->since.nsecsElapsed() / 1000) * kShare) <= 0) ? debts_.erase(d) : std::next(d);
        it = debts_.insert(client, Debt{});
        it->since.start();
        return *it;
    }
    // A quarter of the time passed is forgiven: 2,000,000 microseconds owed become 1,000,000 after
    // four seconds. Restarting the clock keeps that time from counting twice.
    const qint64 leaked = qint64(double(it->since.nsecsElapsed() / 1000) * kShare);
    it->usecs = std::max<qint64>(0, it->usecs - leaked);
    it->since.start();
    return *it;
}

qint64 ClientLedger::allowanceMs(const QString& client)
{
    return kBurstMs - settle(client).usecs / 1000;
}

qint64 ClientLedger::retryAfterMs(const QString& client)
{
    // A debt of 2,000,000 microseconds is 500,000 over what still admits a request, which takes
    // 2000 ms to leak; the added 1 covers rounding down.
    const qint64 over = settle(client).usecs - (kBurstMs - kLeastMs) * 1000;
    return std::max<qint64>(1, qint64(double(std::max<qint64>(over, 0)) / kShare / 1000) + 1);
}

qint64 ClientLedger::wholeBurstAfterMs(const QString& client)
{
    return std::max<qint64>(1, qint64(double(settle(client).usecs) / kShare / 1000) + 1);
}

void ClientLedger::charge(const QString& client, qint64 usecs)
{
    settle(client).usecs += std::max<qint64>(usecs, 0);
}

ClientLedger::Work::Work(ClientLedger& ledger, QString client)
    : ledger_(ledger), client_(std::move(client)), outer_(currentAllowance), outerCostly_(currentCostly), outerWhole_(currentWhole), outerCut_(currentCut)
{
    clock_.start();
    const qint64 allowance = ledger_.allowanceMs(client_);
    currentAllowance = QDeadlineTimer(std::max<qint64>(allowance, 0));
    currentWhole = allowance >= kBurstMs;
    currentCostly = false;
    currentCut = false;
}

ClientLedger::Work::~Work()
{
    // Read before the outer flags are put back, or this request's own costly step would be
    // forgotten.
    const bool costly = currentCostly;
    currentAllowance = outer_;
    currentCostly = outerCostly_;
    currentWhole = outerWhole_;
    currentCut = outerCut_;
    if (costly || always_)
        ledger_.charge(client_, std::max(clock_.nsecsElapsed() / 1000, atLeast_));
}

bool ClientLedger::Work::cutAtAllowance() const
{
    return currentCut;
}

ClientLedger::CostlyClock ClientLedger::costlyDue(int capMs)
{
    currentCostly = true;
    CostlyClock clock;
    const QDeadlineTimer cap(capMs);
    // With 700 ms of a partial allowance left, a 1000 ms cap ends at 700 and can mark a cut;
    // outside a Work the cap decides.
    const bool capFirst = currentAllowance.isForever() || cap.deadlineNSecs() < currentAllowance.deadlineNSecs();
    clock.due_ = capFirst ? cap : currentAllowance;
    // With its whole burst the client's allowance is the step's own limit.
    clock.atAllowance_ = !capFirst && !currentWhole;
    return clock;
}

bool ClientLedger::CostlyClock::expired() const
{
    if (!due_.hasExpired())
        return false;
    if (atAllowance_)
        currentCut = true;
    return true;
}

} // namespace tallisk::localbackend
