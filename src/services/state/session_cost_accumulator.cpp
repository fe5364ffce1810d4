/*
 * Keeps a session's running cost, token, line and per-model figures, and converts them to and from
 * JSON. Loading runs from decode() through fromJson() to restore(), which overwrites every total
 * at once. Elapsed time is not counted up but derived from a start moment, which restore() moves
 * into the past so that a resumed session continues from its saved duration.
 */
#include "services/state/session_cost_accumulator.h"

#include <QtCore/QDateTime>

#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A missing or null key counts as 0, so data lacking a field still loads. Any other non-number
// throws, which decode() turns into an empty result.
double readDouble(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return 0;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " is not a number");
    return it->get<double>();
}

qint64 readCount(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return 0;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " is not a number");
    // Fractions are cut toward zero, 12.9 to 12 and -12.9 to -12. Integers skip the double, which
    // could not hold every count above 2^53 exactly.
    if (it->is_number_float())
        return qint64(std::trunc(it->get<double>()));
    return it->get<qint64>();
}
} // namespace

Json ModelUsage::toJson() const
{
    return Json{{"inputTokens", inputTokens},   {"outputTokens", outputTokens},           {"cacheReadTokens", cacheReadTokens},
                {"cacheCreationTokens", cacheCreationTokens}, {"webSearchRequests", webSearchRequests}, {"costUSD", costUSD}};
}

ModelUsage ModelUsage::fromJson(const Json& obj)
{
    ModelUsage u;
    u.inputTokens = readCount(obj, "inputTokens");
    u.outputTokens = readCount(obj, "outputTokens");
    u.cacheReadTokens = readCount(obj, "cacheReadTokens");
    u.cacheCreationTokens = readCount(obj, "cacheCreationTokens");
    u.webSearchRequests = readCount(obj, "webSearchRequests");
    u.costUSD = readDouble(obj, "costUSD");
    return u;
}

SessionCostAccumulator::SessionCostAccumulator() : startedAtMs_(nowMs()) {}

void SessionCostAccumulator::addToTotalLinesChanged(qint64 added, qint64 removed)
{
    totalLinesAdded_ += added;
    totalLinesRemoved_ += removed;
}

// Returns a copy, so changing it leaves the stored entry alone; an unknown model gives nullopt
// rather than zeros.
std::optional<ModelUsage> SessionCostAccumulator::usageForModel(const QString& model) const
{
    for (const auto& [name, usage] : modelUsage_)
        if (name == model)
            return usage;
    return std::nullopt;
}

// The two figures are treated differently: usage replaces the model's entry, while cost is added
// to the total. Calls with 100 then 300 input tokens and costs 0.10 and 0.25 leave the entry at
// 300 and raise the total by 0.35. Callers therefore pass the model's usage so far, but only the
// new cost. The session-wide token totals are not touched here.
void SessionCostAccumulator::addToTotalCostState(const ModelUsage& usage, const QString& model, double cost)
{
    bool found = false;
    for (auto& [name, u] : modelUsage_)
        if (name == model) {
            u = usage;
            found = true;
        }
    if (!found)
        modelUsage_.append({model, usage});
    totalCostUSD_ += cost;
}

// Uses the wall clock, so a change to the system time shifts the result.
double SessionCostAccumulator::totalDurationMs() const
{
    return double(nowMs() - startedAtMs_);
}

Json SessionCostAccumulator::toJson() const
{
    // Starts as an explicit object so that a session without models is written as {} and not as
    // null.
    Json models = Json::object();
    for (const auto& [name, usage] : modelUsage_)
        models[name.toStdString()] = usage.toJson();
    return Json{{"totalCostUSD", totalCostUSD_},
                {"totalAPIDuration", totalAPIDuration_},
                {"lastDuration", totalDurationMs()},
                {"totalInputTokens", totalInputTokens_},
                {"totalOutputTokens", totalOutputTokens_},
                {"totalCacheReadTokens", totalCacheReadTokens_},
                {"totalCacheCreationTokens", totalCacheCreationTokens_},
                {"totalLinesAdded", totalLinesAdded_},
                {"totalLinesRemoved", totalLinesRemoved_},
                {"modelUsage", models}};
}

QByteArray SessionCostAccumulator::encode() const
{
    return toJsonBytes(toJson());
}

std::optional<SessionCostAccumulator> SessionCostAccumulator::decode(const QByteArray& text)
{
    auto parsed = tryParseJson(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    // The readers throw on a field of the wrong type; catching it here means a caller gets either
    // a complete accumulator or nothing.
    try {
        return fromJson(*parsed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SessionCostAccumulator SessionCostAccumulator::fromJson(const Json& obj)
{
    Totals t;
    t.totalCostUSD = readDouble(obj, "totalCostUSD");
    t.totalAPIDuration = readDouble(obj, "totalAPIDuration");
    const double lastDuration = readDouble(obj, "lastDuration");
    t.totalInputTokens = readCount(obj, "totalInputTokens");
    t.totalOutputTokens = readCount(obj, "totalOutputTokens");
    t.totalCacheReadTokens = readCount(obj, "totalCacheReadTokens");
    t.totalCacheCreationTokens = readCount(obj, "totalCacheCreationTokens");
    t.totalLinesAdded = readCount(obj, "totalLinesAdded");
    t.totalLinesRemoved = readCount(obj, "totalLinesRemoved");
    QList<std::pair<QString, ModelUsage>> models;
    auto it = obj.find("modelUsage");
    // A "modelUsage" that is no object is ignored, and so are entries that are not objects: {"a":
    // {}, "b": 5} loads only "a", with zeros. A wrong type inside an entry still throws and
    // abandons the whole load.
    if (it != obj.end() && it->is_object())
        for (auto m = it->begin(); m != it->end(); ++m)
            if (m.value().is_object())
                models.append({QString::fromStdString(m.key()), ModelUsage::fromJson(m.value())});
    SessionCostAccumulator acc;
    acc.restore(std::move(models), t, lastDuration);
    return acc;
}

void SessionCostAccumulator::restore(QList<std::pair<QString, ModelUsage>> modelUsage, const Totals& t, double lastDuration)
{
    totalCostUSD_ = t.totalCostUSD;
    totalAPIDuration_ = t.totalAPIDuration;
    totalInputTokens_ = t.totalInputTokens;
    totalOutputTokens_ = t.totalOutputTokens;
    totalCacheReadTokens_ = t.totalCacheReadTokens;
    totalCacheCreationTokens_ = t.totalCacheCreationTokens;
    totalLinesAdded_ = t.totalLinesAdded;
    totalLinesRemoved_ = t.totalLinesRemoved;
    modelUsage_ = std::move(modelUsage);
    // With a saved duration of 90000 the start lands 90 seconds ago, so totalDurationMs() resumes
    // at 90000 and grows from there. Time between saving and loading is not counted.
    startedAtMs_ = nowMs() - qint64(lastDuration);
}

void SessionCostAccumulator::restoreFrom(const SessionCostAccumulator& other)
{
    // Filled by position, so this order must match the member order of Totals; most neighbours
    // share a type, and a swap would compile unnoticed.
    Totals t{other.totalCostUSD_,      other.totalAPIDuration_,         other.totalInputTokens_, other.totalOutputTokens_,
             other.totalCacheReadTokens_, other.totalCacheCreationTokens_, other.totalLinesAdded_,  other.totalLinesRemoved_};
    restore(other.modelUsage_, t, other.totalDurationMs());
}

// Assigning a fresh object clears the totals and models and restarts the clock at the present
// moment.
void SessionCostAccumulator::reset()
{
    *this = SessionCostAccumulator();
}

} // namespace tallisk
