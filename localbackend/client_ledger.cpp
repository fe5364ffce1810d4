#include "localbackend/client_ledger.h"

#include <algorithm>

namespace tallisk::localbackend {

namespace {

// The allowance of the request running on this thread; forever outside one.
thread_local QDeadlineTimer currentAllowance{QDeadlineTimer::Forever};
// The request running on this thread started a costly step.
thread_local bool currentCostly = false;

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
    const qint64 over = settle(client).usecs - (kBurstMs - kLeastMs) * 1000;
    return std::max<qint64>(1, qint64(double(std::max<qint64>(over, 0)) / kShare / 1000) + 1);
}

void ClientLedger::charge(const QString& client, qint64 usecs)
{
    settle(client).usecs += std::max<qint64>(usecs, 0);
}

ClientLedger::Work::Work(ClientLedger& ledger, QString client)
    : ledger_(ledger), client_(std::move(client)), outer_(currentAllowance), outerCostly_(currentCostly)
{
    clock_.start();
    currentAllowance = QDeadlineTimer(std::max<qint64>(ledger_.allowanceMs(client_), 0));
    currentCostly = false;
}

ClientLedger::Work::~Work()
{
    const bool costly = currentCostly;
    currentAllowance = outer_;
    currentCostly = outerCostly_;
    if (costly || always_)
        ledger_.charge(client_, std::max(clock_.nsecsElapsed() / 1000, atLeast_));
}

QDeadlineTimer ClientLedger::costlyDue(int capMs)
{
    currentCostly = true;
    const QDeadlineTimer cap(capMs);
    return currentAllowance.isForever() || cap.deadlineNSecs() < currentAllowance.deadlineNSecs() ? cap : currentAllowance;
}

} // namespace tallisk::localbackend
