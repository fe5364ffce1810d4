/*
 * Counts how often each skill is used and turns the count into a score that fades with time. load
 * reads the counts of one account from the preferences, recordSkillUsage adds to them and writes
 * them back, and getSkillUsageScore reads only memory. load should come before the first
 * recording, because each write replaces the whole stored text with the entries in memory.
 */
#include "utils/suggestions/skill_usage_store.h"

#include "platform/account_stores.h"
#include "platform/preference_store.h"
#include "utils/json.h"

#include <QtCore/QDateTime>

#include <cmath>

namespace tallisk {

namespace {

const QString kKey = QStringLiteral("skillUsage");
constexpr qint64 kDebounceMs = 60000;
constexpr double kDayMs = 86400000.0;

// Fractions are cut toward zero. Throwing on anything else ends the loop in load, which catches
// it.
qint64 toInteger(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number())
        return qint64(std::trunc(value.get<double>()));
    throw std::invalid_argument("not a number");
}

} // namespace

SkillUsageStore::SkillUsageStore(PreferenceStore* preferences, Clock clock)
    : preferences_(preferences), clock_(std::move(clock))
{
}

// An injected store wins and must outlive this object; otherwise the account in userId_ decides,
// so load sets that before it reads.
PreferenceStore& SkillUsageStore::preferences()
{
    if (preferences_)
        return *preferences_;
    return accountPreferences(userId_.value_or(QString()));
}

qint64 SkillUsageStore::now() const
{
    return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

void SkillUsageStore::load(const std::optional<QString>& userId)
{
    // Nothing of the account before carries over to the next.
    if (userId != userId_) {
        entries_.clear();
        recordedThisRun_.clear();
        userId_ = userId;
    }
    try {
        const std::optional<QString> text = preferences().getString(kKey);
        if (!text || text->isEmpty())
            return;
        const Json doc = parseJson(*text);
        for (const auto& [name, value] : doc.items()) {
            SkillUsageEntry entry{toInteger(value.at("usageCount")), toInteger(value.at("lastUsedAt"))};
            entries_.insert(QString::fromStdString(name), entry);
        }
    } catch (...) {
        // A damaged value ranks without usage; what was read stays.
    }
}

void SkillUsageStore::recordSkillUsage(const QString& name)
{
    // A use inside the debounce does not renew the stored time, so steady use still counts about
    // once a minute. A gap of exactly 60000 ms counts.
    const qint64 t = now();
    const auto last = recordedThisRun_.constFind(name);
    if (last != recordedThisRun_.cend() && t - *last < kDebounceMs)
        return;
    recordedThisRun_.insert(name, t);
    SkillUsageEntry& entry = entries_[name];
    entry.usageCount += 1;
    entry.lastUsedAt = t;
    persist();
}

void SkillUsageStore::persist()
{
    try {
        Json doc = Json::object();
        for (auto it = entries_.cbegin(); it != entries_.cend(); ++it)
            doc[it.key().toStdString()] = Json{{"usageCount", it->usageCount}, {"lastUsedAt", it->lastUsedAt}};
        preferences().setString(kKey, QString::fromStdString(doc.dump()));
    } catch (...) {
        // The counts stay in memory; the next use tries to write again.
    }
}

// The count halves for every seven days since the last use, down to a tenth: 4 uses give 2.0 after
// a week and 0.4 from about 23 days on. Unknown names give 0, which keeps them out of the used
// rows in browse.
double SkillUsageStore::getSkillUsageScore(const QString& name) const
{
    const auto it = entries_.constFind(name);
    if (it == entries_.cend())
        return 0;
    const double days = double(now() - it->lastUsedAt) / kDayMs;
    const double decay = std::pow(0.5, days / 7.0);
    return double(it->usageCount) * std::max(decay, 0.1);
}

// Created on the first call and shared from then on. Creating it reads nothing, so saved counts
// take part only after load.
SkillUsageStore& skillUsageStore()
{
    static SkillUsageStore store;
    return store;
}

} // namespace tallisk
