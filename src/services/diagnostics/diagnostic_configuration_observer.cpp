/*
 * Keeps, per state container, a cleaned summary of the last value or error that accepted providers
 * produced, so that an export can read it back later. Container callbacks arrive in record or
 * recordError, which filter by provider name, look up the registered summary, reduce and clean the
 * value, and store the result in states_. Changes inside a followed object come back through
 * refresh, which updates an entry that already exists. A summary has to be registered before a
 * value arrives, or the value is stored as seen with null content. One process-wide cleaner serves
 * all containers, so its remembered secrets are shared between them.
 */
#include "services/diagnostics/diagnostic_configuration_observer.h"

#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/known_secret_values.h"

#include "models/ai_model.h"

#include <QtCore/QSet>

#include <algorithm>
#include <exception>

namespace tallisk {

namespace {

// Compared with the whole provider name in accepted(), so a member such as "mcpEnabledProvider(x)"
// does not pass through this set.
const QSet<QString>& globals()
{
    static const QSet<QString> names{
        QStringLiteral("currentUserIdProvider"),          QStringLiteral("activeProjectIdProvider"),
        QStringLiteral("currentDodedovChatIdProvider"),   QStringLiteral("dodedovChatsProvider"),
        QStringLiteral("dodedovChatSessionStoreProvider"), QStringLiteral("userSettingsControllerProvider"),
        QStringLiteral("managedSettingsProvider"),        QStringLiteral("localProjectStatesProvider"),
        QStringLiteral("mcpConfigStreamProvider"),        QStringLiteral("mcpConnectionManagerProvider"),
        QStringLiteral("mcpEnabledProvider"),             QStringLiteral("loadedPluginsProvider"),
        QStringLiteral("pluginListProvider"),             QStringLiteral("networkStatusProvider"),
        QStringLiteral("globalSyncControllerProvider"),
    };
    return names;
}

// Compared with the part of a name before its bracket: "chatStateProvider(abc)" passes, while a
// bare "chatStateProvider" does not.
const QSet<QString>& families()
{
    static const QSet<QString> names{
        QStringLiteral("effectiveSettingsProvider"),  QStringLiteral("settingsTargetProvider"),
        QStringLiteral("trustedAutoLocalSettingsProvider"), QStringLiteral("projectPermissionsProvider"),
        QStringLiteral("sessionScopeProvider"),       QStringLiteral("toolRegistryProvider"),
        QStringLiteral("skillRegistryProvider"),      QStringLiteral("sessionModelProvider"),
        QStringLiteral("chatStateProvider"),
    };
    return names;
}

const QString kUserIdProvider = QStringLiteral("currentUserIdProvider");

// One for the process: its remembered secrets grow, so a secret seen once stays hidden later.
DiagnosticConfigurationRedaction& cleaner()
{
    static const DiagnosticRedaction redaction(QStringLiteral("tallisk-diagnostic-provider-observation"));
    static DiagnosticConfigurationRedaction instance(redaction);
    return instance;
}

const QString kRedacted = QStringLiteral("[REDACTED]");

// Values under secret names go; every text is scrubbed.
Json cleaned(const Json& value)
{
    if (value.is_string())
        return cleaner().scrubText(QString::fromStdString(value.get<std::string>())).toStdString();
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value)
            out.push_back(cleaned(item));
        return out;
    }
    // Numbers, booleans and null hold no text to scrub and pass through unchanged.
    if (!value.is_object())
        return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Null and booleans stay readable under a secret name, since they tell whether something
        // is set without giving it away. Numbers, arrays and objects there are replaced whole,
        // without descending into them.
        const bool secret = !it->is_null() && !it->is_boolean() &&
                            DiagnosticConfigurationRedaction::isSecretName(QString::fromStdString(it.key()));
        if (secret && it->is_string())
            cleaner().rememberSecrets({QString::fromStdString(it->get<std::string>())});
        out[it.key()] = secret ? Json(kRedacted) : cleaned(it.value());
    }
    return out;
}

} // namespace

// Rethrowing is the way to reach the message behind an exception_ptr. A null pointer, or something
// thrown that is not a std::exception, ends in the fixed text. The message comes back unscrubbed,
// so callers must clean it, as recordError does.
QString diagnosticErrorText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

Json diagnosticModelJson(const AiModel& model)
{
    Json out = Json::object();
    out["id"] = model.id;
    out["source"] = model.source == AiModelSource::custom ? "custom" : "builtin";
    out["mode"] = model.mode == CompositeMode::multi ? "multi" : "single";
    out["context_window"] = model.contextWindow;
    out["max_output_tokens"] = model.maxOutputTokens;
    out["max_output_tokens_escalated"] = model.maxOutputTokensEscalated ? Json(*model.maxOutputTokensEscalated) : Json();
    if (const auto& p = model.params) {
        auto opt = [](const auto& v) { return v ? Json(*v) : Json(); };
        // Works on a copy of the raw parameters and removes the keys reported by name below, so
        // extras holds just the rest: {"temperature": 0.2, "top_k": 40} leaves {"top_k": 40}.
        Json extras = p->raw.is_object() ? p->raw : Json::object();
        for (const char* known : {"temperature", "top_p", "default_max_tokens", "supports_streaming", "frequency_penalty",
                                  "presence_penalty", "seed", "stop"})
            extras.erase(known);
        out["parameters"] = Json{{"temperature", opt(p->temperature)},
                                 {"top_p", opt(p->topP)},
                                 {"default_max_tokens", opt(p->defaultMaxTokens)},
                                 {"supports_streaming", opt(p->supportsStreaming)},
                                 {"frequency_penalty", opt(p->frequencyPenalty)},
                                 {"presence_penalty", opt(p->presencePenalty)},
                                 {"seed", opt(p->seed)},
                                 {"stop", opt(p->stop)},
                                 {"extras", extras}};
    } else {
        // Null here tells a model without parameters from one whose parameters are all unset,
        // which gives an object of nulls.
        out["parameters"] = nullptr;
    }
    Json children = Json::object();
    for (const auto& [name, sub] : model.children)
        children[name.toStdString()] = Json{{"protocol", protocolDbValue(sub.protocol)}, {"base_url", sub.baseUrl}, {"model", sub.model}};
    out["children"] = children;
    return out;
}

Json diagnosticSettingsJson(const Json& settings)
{
    // Input that is not an object still gives an object, holding just the two presence flags, both
    // false.
    Json out = settings.is_object() ? settings : Json::object();
    out.erase("projects");
    // Reads settings, not out. The contains test must come before the index, because settings is
    // const and a missing key cannot be created. Null counts as absent, an empty string as
    // present.
    auto present = [&](const char* key) { return settings.is_object() && settings.contains(key) && !settings[key].is_null(); };
    out["custom_system_prompt_present"] = present("custom_system_prompt");
    out["append_system_prompt_present"] = present("append_system_prompt");
    out.erase("custom_system_prompt");
    out.erase("append_system_prompt");
    return out;
}

std::shared_ptr<DiagnosticConfigurationObserver> DiagnosticConfigurationObserver::instance()
{
    static const auto observer = std::make_shared<DiagnosticConfigurationObserver>();
    return observer;
}

// Registering again replaces the earlier summary; entries already stored keep their content until
// the next record or refresh.
void DiagnosticConfigurationObserver::setSummary(const QString& providerOrFamily, Summary summary)
{
    summaries_[providerOrFamily] = std::move(summary);
}

// The exact name wins over the family, so one member can have its own summary. The pointer refers
// into summaries_ and stays valid while that element exists, even if the map grows.
const DiagnosticConfigurationObserver::Summary* DiagnosticConfigurationObserver::summaryFor(const QString& providerName) const
{
    auto it = summaries_.find(providerName);
    if (it == summaries_.end())
        it = summaries_.find(familyOf(providerName));
    return it == summaries_.end() ? nullptr : &it->second;
}

// "chatStateProvider(abc)" gives "chatStateProvider". The first bracket counts, so a key may
// contain brackets itself. A name without a closing bracket at its end, or with nothing before the
// opening one, gives an empty result.
QString DiagnosticConfigurationObserver::familyOf(const QString& providerName)
{
    const qsizetype open = providerName.indexOf(QLatin1Char('('));
    return open > 0 && providerName.endsWith(QLatin1Char(')')) ? providerName.left(open) : QString();
}

// These entries survive a change of user in record and are the last that makeRoom gives up.
bool DiagnosticConfigurationObserver::identityIndependent(const QString& providerName)
{
    return providerName == kUserIdProvider || providerName == QLatin1String("managedSettingsProvider") ||
           providerName == QLatin1String("networkStatusProvider") || providerName == QLatin1String("mcpEnabledProvider");
}

bool DiagnosticConfigurationObserver::accepted(const QString& providerName)
{
    if (globals().contains(providerName))
        return true;
    const QString family = familyOf(providerName);
    return !family.isEmpty() && families().contains(family);
}

DiagnosticConfigurationObserver::Map::iterator DiagnosticConfigurationObserver::find(Map& map, const ProviderBase& provider)
{
    return std::find_if(map.begin(), map.end(), [&](const Item& item) { return item.provider && *item.provider == provider; });
}

// Must run before the insertion and before the caller looks up its iterator, since erasing shifts
// the vector. A provider that already has an entry needs no room, as it is overwritten in place.
// Otherwise the victim is the earliest inserted entry tied to a user, or the very first if none
// is. With 256 entries, one goes and the new one brings the count back to 256.
void DiagnosticConfigurationObserver::makeRoom(Map& map, const ProviderBase& provider)
{
    if (map.size() < kMaxEntries || find(map, provider) != map.end())
        return;
    auto victim = std::find_if(map.begin(), map.end(), [](const Item& item) { return !identityIndependent(item.name); });
    map.erase(victim == map.end() ? map.begin() : victim);
}

// Cleaning is skipped when the value reads as it did last time: a chat state changes with every
// streamed token, its summary seldom.
Json DiagnosticConfigurationObserver::summarised(const Summary& summary, const void* value, const Item* previous, Json& raw)
{
    raw = nullptr;
    if (!summary.reduce || !value)
        return nullptr;
    try {
        raw = summary.reduce(value);
    } catch (...) {
        // A value the summary cannot read is recorded as seen, without a summary.
        raw = nullptr;
        return nullptr;
    }
    // The hasValue and invalidated tests matter: after an error or a disposal the stored value is
    // null, and a matching raw alone would bring that null back as the summary.
    if (previous && previous->value.hasValue && !previous->value.invalidated && previous->raw == raw)
        return previous->value.value;
    Json out = cleaned(raw);
    // What the configuration holds as secret is hidden from the journal and what is shared too.
    rememberSecretValues(cleaner().rememberedSecrets());
    return out;
}

void DiagnosticConfigurationObserver::record(StateContainer& container, const ProviderBase& provider, const void* value)
{
    const QString& name = provider.name();
    if (!accepted(name))
        return;
    const StateContainer* key = &container;
    // Creates the container's state on its first accepted provider.
    ContainerState& state = states_[key];
    const Summary* summary = summaryFor(name);
    DiagnosticObservedValue entry;
    entry.hasValue = true;
    Json raw;
    if (summary) {
        auto previous = find(state.entries, provider);
        // The previous entry is used only within this call; the erase on a user change below may
        // invalidate the iterator.
        entry.value = summarised(*summary, value, previous == state.entries.end() ? nullptr : &*previous, raw);
    }
    if (name == kUserIdProvider) {
        std::optional<QString> uid;
        if (entry.value.is_string() && !entry.value.get<std::string>().empty())
            uid = QString::fromStdString(entry.value.get<std::string>());
        // Recording "a" twice keeps the entries, "a" then "b" drops those tied to the user. So
        // does the first id after none, and each record without an id. Erased entries end their
        // signal connections through Follow.
        if (!uid || uid != state.userId)
            std::erase_if(state.entries, [](const Item& item) { return !identityIndependent(item.name); });
        state.userId = uid;
        entry.value = uid ? Json(*uid) : Json();
    }
    Follow follow;
    if (summary && value) {
        if (summary->hold) {
            entry.object = summary->hold(value);
            entry.objectType = summary->heldType;
        }
        // The callback holds the container's address as a key and its own copy of the provider,
        // never the container itself. refresh looks both up again, so a signal that finds no entry
        // changes nothing.
        if (summary->follow)
            follow = Follow(summary->follow(value, [this, key, provider = ProviderBase(provider)](const void* fresh) {
                refresh(key, provider, fresh);
            }));
    }
    makeRoom(state.entries, provider);
    if (auto it = find(state.entries, provider); it != state.entries.end()) {
        it->value = std::move(entry);
        it->raw = std::move(raw);
        // The move assignment disconnects the old object before taking over the new connection, so
        // a replaced object no longer refreshes this entry.
        it->follow = std::move(follow);
    } else {
        state.entries.push_back(Item{name, std::move(entry), std::move(raw), std::move(follow), provider});
    }
}

// Uses find rather than operator[], so a late signal cannot recreate a container's state or revive
// a disposed entry.
void DiagnosticConfigurationObserver::refresh(const StateContainer* containerKey, const ProviderBase& provider, const void* value)
{
    auto state = states_.find(containerKey);
    const Summary* summary = summaryFor(provider.name());
    if (state == states_.end() || !summary)
        return;
    auto it = find(state->second.entries, provider);
    if (it == state->second.entries.end() || it->value.invalidated)
        return;
    Json raw;
    it->value.value = summarised(*summary, value, &*it, raw);
    it->raw = std::move(raw);
    it->value.hasValue = true;
    it->value.error.reset();
}

// Replaces the entry whole: the last value, its raw form and its connection go, and hasValue is
// false, so the next value is cleaned afresh. The remembered user id is left as it was.
void DiagnosticConfigurationObserver::recordError(StateContainer& container, const ProviderBase& provider,
                                                  std::exception_ptr error)
{
    const QString& name = provider.name();
    if (!accepted(name))
        return;
    Map& map = states_[&container].entries;
    makeRoom(map, provider);
    DiagnosticObservedValue entry;
    entry.error = cleaner().scrubText(diagnosticErrorText(error));
    if (auto it = find(map, provider); it != map.end())
        *it = Item{name, std::move(entry), Json(), Follow(), provider};
    else
        map.push_back(Item{name, std::move(entry), Json(), Follow(), provider});
}

// Keeps the entry in its place but empties it and marks it invalidated, so a reader can tell a
// disposed provider from one without an entry. The next record overwrites it.
void DiagnosticConfigurationObserver::didDisposeProvider(StateContainer& container, const ProviderBase& provider)
{
    auto state = states_.find(&container);
    if (state == states_.end())
        return;
    if (auto it = find(state->second.entries, provider); it != state->second.entries.end()) {
        it->value = DiagnosticObservedValue{};
        it->value.invalidated = true;
        it->follow = Follow();
    }
}

// Unlike disposal, this removes the entry itself, and lookup then returns nullopt.
void DiagnosticConfigurationObserver::didUnmountProvider(StateContainer& container, const ProviderBase& provider)
{
    auto state = states_.find(&container);
    if (state == states_.end())
        return;
    if (auto it = find(state->second.entries, provider); it != state->second.entries.end())
        state->second.entries.erase(it);
}

void DiagnosticConfigurationObserver::didDisposeProviderContainer(StateContainer& container)
{
    states_.erase(&container);
}

// Returns a copy, so the result outlasts later changes to the entry. The raw form stays behind in
// Item; it has not been cleaned and must not be handed out.
std::optional<DiagnosticObservedValue> DiagnosticConfigurationObserver::lookup(const StateContainer& container,
                                                                              const ProviderBase& provider) const
{
    auto state = states_.find(&container);
    if (state == states_.end())
        return std::nullopt;
    for (const Item& item : state->second.entries)
        if (item.provider && *item.provider == provider)
            return item.value;
    return std::nullopt;
}

std::vector<std::pair<QString, DiagnosticObservedValue>>
DiagnosticConfigurationObserver::entries(const StateContainer& container) const
{
    std::vector<std::pair<QString, DiagnosticObservedValue>> out;
    if (auto state = states_.find(&container); state != states_.end())
        for (const Item& item : state->second.entries)
            out.emplace_back(item.name, item.value);
    return out;
}

QStringList DiagnosticConfigurationObserver::rememberedSecrets()
{
    return cleaner().rememberedSecrets();
}

// Set by record alone, so it outlives the user id provider's own entry when that is disposed or
// unmounted, until the container ends.
std::optional<QString> DiagnosticConfigurationObserver::lastUserId(const StateContainer& container) const
{
    auto state = states_.find(&container);
    return state == states_.end() ? std::nullopt : state->second.userId;
}

} // namespace tallisk
