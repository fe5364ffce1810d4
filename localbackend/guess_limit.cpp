/*
 * Counts failures per account and per client in two separate tables, and turns too many within a
 * window into a growing lockout. failed() adds to both tallies and waitMs() gives the longer of
 * their remaining lockouts; callers must ask it before a try, as counting refuses nothing itself.
 */
#include "localbackend/guess_limit.h"

#include <algorithm>

namespace tallisk::localbackend {

namespace {

// Keys kept before those whose window and lockout are over are forgotten.
constexpr int kKeptKeys = 4096;

} // namespace

qint64 GuessLimit::wait(const QHash<QString, Tally>& tallies, const QString& key)
{
    const auto it = tallies.constFind(key);
    return it == tallies.cend() ? 0 : std::max<qint64>(0, it->lockedUntil.remainingTime());
}

qint64 GuessLimit::waitMs(const QString& account, const QString& client) const
{
    return std::max(wait(accounts_, account), wait(clients_, client));
}

void GuessLimit::count(QHash<QString, Tally>& tallies, const QString& key, int limit)
{
    if (tallies.size() >= kKeptKeys && !tallies.contains(key))
        for (auto it = tallies.begin(); it != tallies.end();)
            it = it->first.elapsed() > windowMs_ * 16LL && it->lockedUntil.hasExpired() ? tallies.erase(it) : std::next(it);
    Tally& t = tallies[key];
    if (!t.first.isValid() || t.first.elapsed() > windowMs_) {
        // Lockouts long past are forgiven: a mistyped password next month starts afresh.
        if (t.first.isValid() && t.first.elapsed() > windowMs_ * 16LL)
            t.lockouts = 0;
        // Only the failures start over with a new window; the lockouts stay, so the next one is
        // still longer.
        t.failures = 0;
        t.first.start();
    }
    if (++t.failures < limit)
        return;
    t.failures = 0;
    // The shift doubles each lockout: 1, 2, 4, 8, then 16 windows at most. Widening first keeps a
    // long window from overflowing int.
    t.lockedUntil = QDeadlineTimer(qint64(windowMs_) << std::min(t.lockouts, 4));
    ++t.lockouts;
}

void GuessLimit::failed(const QString& account, const QString& client)
{
    count(accounts_, account, perAccount_);
    count(clients_, client, perClient_);
}

void GuessLimit::succeeded(const QString& account)
{
    accounts_.remove(account);
}

} // namespace tallisk::localbackend
