/*
 * Keeps a session's cost totals and moves them to and from JSON text. encode() and decode() share
 * the key names, so a key changed in one must change in the other. The start time is left out of
 * the text: a decoded record has none, and restoreFrom() lets the receiving record keep its own.
 */
#include "bootstrap/session_cost_record.h"

#include "utils/time.h"

namespace tallisk {

void SessionCostRecord::reset(const Clock& clock)
{
    *this = SessionCostRecord{};
    // Has to follow the assignment above, which clears the start time with everything else.
    startedAt = clock.nowUtc();
}

void SessionCostRecord::restoreFrom(const SessionCostRecord& other)
{
    // Saved first because the assignment overwrites every field.
    const QDateTime started = startedAt;
    *this = other;
    startedAt = started;
}

qint64 SessionCostRecord::totalDurationMs(const Clock& clock) const
{
    // Without a start time the duration is 0; otherwise it grows with each call, as the clock is
    // read anew.
    return startedAt.isValid() ? startedAt.msecsTo(clock.nowUtc()) : 0;
}

QString SessionCostRecord::encode(const SessionCostRecord& r)
{
    // A model usage that is not an object is written as an empty one, because decode() would
    // refuse the whole text over it.
    return toJsonText(Json{{"totalCostUSD", r.totalCostUSD},
                           {"totalAPIDuration", r.totalAPIDuration},
                           {"lastDuration", r.lastDuration},
                           {"totalInputTokens", r.totalInputTokens},
                           {"totalOutputTokens", r.totalOutputTokens},
                           {"totalCacheReadTokens", r.totalCacheReadTokens},
                           {"totalCacheCreationTokens", r.totalCacheCreationTokens},
                           {"totalLinesAdded", r.totalLinesAdded},
                           {"totalLinesRemoved", r.totalLinesRemoved},
                           {"modelUsage", r.modelUsage.is_object() ? r.modelUsage : Json::object()}});
}

std::optional<SessionCostRecord> SessionCostRecord::decode(const QString& text)
{
    const auto json = tryParseJson(text.toUtf8());
    if (!json || !json->is_object())
        return std::nullopt;
    SessionCostRecord r;
    // A missing key counts as success and leaves the total at 0, so text without some of the keys
    // still loads. Only a value of another type fails.
    auto integer = [&](const char* key, qint64& out) {
        if (!json->contains(key))
            return true;
        const Json& v = (*json)[key];
        if (!v.is_number())
            return false;
        // Read as a double so that a fraction is accepted too; 12.7 becomes 12.
        out = qint64(v.get<double>());
        return true;
    };
    if (json->contains("totalCostUSD")) {
        if (!(*json)["totalCostUSD"].is_number())
            return std::nullopt;
        r.totalCostUSD = (*json)["totalCostUSD"].get<double>();
    }
    // Stops at the first bad total; the half-filled record is dropped, so callers get a full
    // record or none.
    if (!integer("totalAPIDuration", r.totalAPIDuration) || !integer("lastDuration", r.lastDuration)
        || !integer("totalInputTokens", r.totalInputTokens) || !integer("totalOutputTokens", r.totalOutputTokens)
        || !integer("totalCacheReadTokens", r.totalCacheReadTokens)
        || !integer("totalCacheCreationTokens", r.totalCacheCreationTokens)
        || !integer("totalLinesAdded", r.totalLinesAdded) || !integer("totalLinesRemoved", r.totalLinesRemoved))
        return std::nullopt;
    if (json->contains("modelUsage")) {
        if (!(*json)["modelUsage"].is_object())
            return std::nullopt;
        r.modelUsage = (*json)["modelUsage"];
    }
    return r;
}

} // namespace tallisk
