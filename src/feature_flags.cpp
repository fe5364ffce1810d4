/*
 * Answers feature flags from four layers held in one process-wide state: build overrides, local
 * overrides, evaluated values and the disk cache. A load first reads the cache, then awaits the
 * rows of the source, drops those that miss this platform or the user's bucket, and swaps in the
 * result as a whole. Only a changed result is written to the preferences and announced to
 * listeners. Readers go through featureFlagJson and never wait, so before a load finishes they see
 * the earlier values or the cache. The source has to be set before a load, or that load ends with
 * the cache alone.
 */
#include "feature_flags.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "utils/error.h"
#include "utils/exception_text.h"

#include <QtCore/QList>

#include <cmath>
#include <cstdio>

namespace tallisk {

namespace {

const QString kCacheKey = QStringLiteral("qv_feature_flags_cache");
// Fixed when the program is built; empty in the shipped configuration.
constexpr const char* kBuildOverrides = "{}";

// The preference store is borrowed, not owned: it must outlive its use here or be unset first.
struct FlagState {
    Json evaluated = Json::object();
    Json diskCache = Json::object();
    Json localOverrides = Json::object();
    std::optional<Json> buildOverrides;
    QList<std::pair<FeatureFlagsListenerId, std::function<void()>>> listeners;
    // The reset for tests leaves this counter alone, so an id from before a reset can't come to
    // name a later listener.
    FeatureFlagsListenerId nextListenerId = 1;
    std::optional<QString> userId;
    FeatureFlagSource source;
    PreferenceStore* prefs = nullptr;
};

FlagState& state()
{
    static FlagState s;
    return s;
}

PreferenceStore& prefs()
{
    return state().prefs ? *state().prefs : appPreferences();
}

// Parsed on the first read and kept. Text that doesn't parse to an object counts as no overrides,
// which keeps the key lookup valid.
const Json& buildOverrides()
{
    auto& s = state();
    if (!s.buildOverrides) {
        auto parsed = tryParseJson(QByteArray(kBuildOverrides));
        s.buildOverrides = parsed && parsed->is_object() ? *parsed : Json::object();
    }
    return *s.buildOverrides;
}

// These names are compared exactly with the entries of target_platforms. Any system other than
// Windows and macOS answers as linux.
QString platformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

// Missing, unreadable or non-object text leaves the cache in memory as it was, and no exception
// gets out, so the load still goes on to the source.
void loadFromDisk()
{
    try {
        const auto text = prefs().getString(kCacheKey);
        if (!text)
            return;
        const Json decoded = parseJson(*text);
        if (decoded.is_object())
            state().diskCache = decoded;
    } catch (...) {
    }
}

// Absent, null and empty target_platforms all mean no restriction. A wrongly typed field throws
// instead of returning false, which ends the whole load and leaves the evaluated values untouched.
bool evaluateTargeting(const Json& row)
{
    const Json& platforms = row.contains("target_platforms") ? row["target_platforms"] : Json();
    if (!platforms.is_null() && !platforms.is_array())
        throw std::runtime_error("target_platforms is not a list");
    if (platforms.is_array() && !platforms.empty()) {
        bool found = false;
        for (const Json& p : platforms)
            if (p.is_string() && QString::fromStdString(p.get<std::string>()) == platformName())
                found = true;
        if (!found)
            return false;
    }
    const Json& rollout = row.contains("rollout_percentage") ? row["rollout_percentage"] : Json();
    if (rollout.is_null())
        return true;
    if (!rollout.is_number_integer())
        throw std::runtime_error("rollout_percentage is not an integer");
    // Without a user there is no bucket to compare, so the row passes whatever its percentage.
    const auto& userId = state().userId;
    if (!userId)
        return true;
    const QString key = QString::fromStdString(row["key"].get<std::string>());
    // Buckets run from 0 to 99 and the comparison is strict: at 13 percent bucket 12 passes and
    // bucket 13 doesn't, 0 lets in no user and 100 lets in all.
    return featureFlagRolloutBucket(*userId, key) < rollout.get<qint64>();
}

// Lists and objects count as changed on every load, as the cache has always compared them.
bool mapEquals(const Json& a, const Json& b)
{
    // With equal sizes, finding each key of a in b is enough; b can't hold an extra one.
    if (a.size() != b.size())
        return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end())
            return false;
        if (it->is_structured() || other->is_structured())
            return false;
        if (*it != *other)
            return false;
    }
    return true;
}

void syncToDisk(const Json& map)
{
    try {
        // The write comes first: if it throws, the cache in memory keeps matching what was stored
        // before, and the load still goes on to notify.
        prefs().setString(kCacheKey, toJsonText(map));
        state().diskCache = map;
    } catch (...) {
    }
}

void notifyListeners()
{
    // Listeners may add or remove listeners while they run, so the loop walks a copy. One removed
    // during the round is still called in that round.
    const auto copy = state().listeners;
    for (const auto& [id, listener] : copy) {
        if (listener)
            listener();
    }
}

// Looks in a single map. An absent key and a stored null both come back as null, which is what
// sends featureFlagJson on to the next layer.
Json firstNonNull(const Json& map, const std::string& key)
{
    const auto it = map.find(key);
    return it == map.end() ? Json() : *it;
}

} // namespace

void setFeatureFlagSource(FeatureFlagSource source)
{
    state().source = std::move(source);
}

void setFeatureFlagPreferences(PreferenceStore* store)
{
    state().prefs = store;
}

// Hashes "userId:key" as h * 31 + c over UTF-16 units, kept to 31 bits. For "abc" and "x" the
// steps are 97, 3105, 96354, 2987032 and 92598112, so the bucket is 12. Changing the formula or
// the separator would move users to other buckets.
int featureFlagRolloutBucket(const QString& userId, const QString& key)
{
    const QString text = userId + QLatin1Char(':') + key;
    quint32 h = 0;
    for (const QChar c : text)
        h = (h * 31u + c.unicode()) & 0x7FFFFFFFu;
    return int(h % 100u);
}

Task<void> loadFeatureFlags()
{
    loadFromDisk();
    try {
        if (!state().source)
            throw std::runtime_error("no backend client");
        // The copy keeps the callable and its captures alive while its task is suspended, even if
        // setFeatureFlagSource replaces the one in the state.
        auto source = state().source;
        const Json rows = co_await source();
        if (!rows.is_array())
            throw std::runtime_error("feature_flags did not answer a list");
        Json map = Json::object();
        for (const Json& row : rows) {
            if (!row.is_object() || !row.contains("key") || !row["key"].is_string())
                throw std::runtime_error("a feature flag row has no text key");
            // Of several passing rows with one key the last wins. A row without a value is stored
            // as null, so reads fall through to the disk cache.
            if (evaluateTargeting(row))
                map[row["key"].get<std::string>()] = row.contains("value") ? row["value"] : Json();
        }
        // The new values must be in place before listeners run, since they may read flags. A list
        // or object among the flags makes each load write and notify.
        if (!mapEquals(map, state().evaluated)) {
            state().evaluated = map;
            syncToDisk(map);
            notifyListeners();
        }
        std::fprintf(stderr, "[feature_flags] loaded %d flags\n", int(map.size()));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        std::fprintf(stderr, "[feature_flags] load failed, using disk cache: %s\n",
                     qPrintable(exceptionText(std::current_exception())));
    }
}

Task<void> onFeatureFlagsAuthChanged(std::optional<QString> userId)
{
    // Set before the load starts, because targeting reads the user id from the state.
    state().userId = std::move(userId);
    return loadFeatureFlags();
}

Json featureFlagJson(const QString& key)
{
    const std::string k = key.toStdString();
    // The order is the precedence. False isn't null, so an override of false hides a true further
    // down.
    const Json* sources[] = {&buildOverrides(), &state().localOverrides, &state().evaluated, &state().diskCache};
    for (const Json* map : sources) {
        Json v = firstNonNull(*map, k);
        if (!v.is_null())
            return v;
    }
    return Json();
}

bool isFeatureEnabled(const QString& key)
{
    return getFeatureValue<bool>(key, false);
}

Json featureFlagValues()
{
    // Evaluated values alone: overrides and cached values don't appear here.
    return state().evaluated;
}

FeatureFlagsListenerId addFeatureFlagsListener(std::function<void()> listener)
{
    const FeatureFlagsListenerId id = state().nextListenerId++;
    state().listeners.append({id, std::move(listener)});
    return id;
}

void removeFeatureFlagsListener(FeatureFlagsListenerId id)
{
    auto& list = state().listeners;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].first == id) {
            list.removeAt(i);
            return;
        }
    }
}

// The second argument answers when no layer has a value or the value isn't a boolean, so these
// stay off until a layer says true.
bool isAiPromptLogEnabled() { return getFeatureValue<bool>(QStringLiteral("ai_prompt_log"), false); }
bool isAutoModeEnabled() { return getFeatureValue<bool>(QStringLiteral("auto_mode"), false); }
bool isBypassPermissionsEnabled() { return getFeatureValue<bool>(QStringLiteral("bypass_permissions_mode"), false); }
bool isSendUserFileEnabled() { return getFeatureValue<bool>(QStringLiteral("send_user_file"), false); }
bool isMemoryDetailUiEnabled() { return getFeatureValue<bool>(QStringLiteral("memory_detail_ui"), false); }
bool isHookProgressDiagEnabled() { return getFeatureValue<bool>(QStringLiteral("hook_progress_diag"), false); }
// These three are on by default; it takes an explicit false to switch them off.
bool isMemoryExtractEnabled() { return getFeatureValue<bool>(QStringLiteral("memory_extract"), true); }
bool isAutoMemoryEnabled() { return getFeatureValue<bool>(QStringLiteral("auto_memory"), true); }
bool isTokenBudgetEnabled() { return getFeatureValue<bool>(QStringLiteral("token_budget"), true); }

// A boolean auto_dream decides alone. Otherwise the enabled field of auto_dream_config does, and
// with neither the answer is on. With auto_dream "no" and enabled false the text is passed over
// and the result is false.
bool isAutoDreamEnabled()
{
    const Json direct = featureFlagJson(QStringLiteral("auto_dream"));
    if (direct.is_boolean())
        return direct.get<bool>();
    const Json config = featureFlagJson(QStringLiteral("auto_dream_config"));
    if (config.is_object() && config.contains("enabled") && config["enabled"].is_boolean())
        return config["enabled"].get<bool>();
    return true;
}

AutoDreamConfig getAutoDreamConfig()
{
    Json config = featureFlagJson(QStringLiteral("auto_dream_config"));
    if (!config.is_object())
        config = Json::object();
    // Fractions are cut off, so 12.7 gives 12. Zero, negatives and non-numbers such as "3" count
    // as absent: maxTurns then stays empty and the other two keep their defaults of 24 and 5.
    auto positive = [&](const char* key) -> std::optional<int> {
        if (!config.contains(key) || !config[key].is_number())
            return std::nullopt;
        const double v = config[key].get<double>();
        if (!std::isfinite(v) || v <= 0)
            return std::nullopt;
        return int(std::trunc(v));
    };
    AutoDreamConfig out;
    out.maxTurns = positive("maxTurns");
    if (auto v = positive("minHours"))
        out.minHours = *v;
    if (auto v = positive("minSessions"))
        out.minSessions = *v;
    return out;
}

void setFeatureFlagLocalOverride(const QString& key, const Json& value)
{
    // Seen by the next read, without calling listeners. A null value acts as no override.
    state().localOverrides[key.toStdString()] = value;
}

void resetFeatureFlagsForTests()
{
    auto& s = state();
    s.evaluated = Json::object();
    s.diskCache = Json::object();
    s.localOverrides = Json::object();
    s.listeners.clear();
    s.userId.reset();
    s.source = {};
    s.prefs = nullptr;
}

} // namespace tallisk
