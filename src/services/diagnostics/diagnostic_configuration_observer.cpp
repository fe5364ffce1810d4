#include "services/diagnostics/diagnostic_configuration_observer.h"

#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/diagnostics/diagnostic_redaction.h"

#include <QtCore/QSet>

#include <algorithm>
#include <exception>

namespace tallisk {

namespace {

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
const DiagnosticConfigurationRedaction& cleaner()
{
    static const DiagnosticRedaction redaction(QStringLiteral("tallisk-diagnostic-provider-observation"));
    static const DiagnosticConfigurationRedaction instance(redaction);
    return instance;
}

QString errorText(const std::exception_ptr& error)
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

} // namespace

std::shared_ptr<DiagnosticConfigurationObserver> DiagnosticConfigurationObserver::instance()
{
    static const auto observer = std::make_shared<DiagnosticConfigurationObserver>();
    return observer;
}

void DiagnosticConfigurationObserver::setReducer(const QString& providerOrFamily, Reducer reducer)
{
    reducers_[providerOrFamily] = std::move(reducer);
}

QString DiagnosticConfigurationObserver::familyOf(const QString& providerName)
{
    const qsizetype open = providerName.indexOf(QLatin1Char('('));
    return open > 0 && providerName.endsWith(QLatin1Char(')')) ? providerName.left(open) : QString();
}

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

DiagnosticConfigurationObserver::Map::iterator DiagnosticConfigurationObserver::find(Map& map, const QString& name)
{
    return std::find_if(map.begin(), map.end(), [&](const auto& item) { return item.first == name; });
}

void DiagnosticConfigurationObserver::makeRoom(Map& map, const QString& name)
{
    if (map.size() < kMaxEntries || find(map, name) != map.end())
        return;
    auto victim = std::find_if(map.begin(), map.end(), [](const auto& item) { return !identityIndependent(item.first); });
    map.erase(victim == map.end() ? map.begin() : victim);
}

void DiagnosticConfigurationObserver::record(StateContainer& container, const ProviderBase& provider, const void* value)
{
    const QString& name = provider.name();
    if (!accepted(name))
        return;
    ContainerState& state = states_[&container];
    QJsonValue reduced;
    if (name == kUserIdProvider) {
        // The user id provider's value is a Notifier; its reducer yields the id as text.
        std::optional<QString> uid;
        if (auto it = reducers_.find(name); it != reducers_.end() && value) {
            const QJsonValue v = it->second(value);
            if (v.isString() && !v.toString().isEmpty())
                uid = v.toString();
        }
        if (!uid || uid != state.userId) {
            Map kept;
            for (auto& item : state.entries)
                if (identityIndependent(item.first))
                    kept.push_back(std::move(item));
            state.entries = std::move(kept);
        }
        state.userId = uid;
        reduced = uid ? QJsonValue(*uid) : QJsonValue();
    } else if (value) {
        auto it = reducers_.find(name);
        if (it == reducers_.end())
            it = reducers_.find(familyOf(name));
        if (it != reducers_.end())
            reduced = it->second(value);
    }
    makeRoom(state.entries, name);
    DiagnosticObservedValue entry;
    entry.value = reduced;
    entry.hasValue = true;
    if (auto it = find(state.entries, name); it != state.entries.end())
        it->second = entry;
    else
        state.entries.emplace_back(name, entry);
}

void DiagnosticConfigurationObserver::recordError(StateContainer& container, const ProviderBase& provider,
                                                  std::exception_ptr error)
{
    const QString& name = provider.name();
    if (!accepted(name))
        return;
    Map& map = states_[&container].entries;
    makeRoom(map, name);
    DiagnosticObservedValue entry;
    entry.error = cleaner().scrubText(errorText(error));
    if (auto it = find(map, name); it != map.end())
        it->second = entry;
    else
        map.emplace_back(name, entry);
}

void DiagnosticConfigurationObserver::didDisposeProvider(StateContainer& container, const ProviderBase& provider)
{
    auto state = states_.find(&container);
    if (state == states_.end())
        return;
    if (auto it = find(state->second.entries, provider.name()); it != state->second.entries.end()) {
        it->second = DiagnosticObservedValue{};
        it->second.invalidated = true;
    }
}

void DiagnosticConfigurationObserver::didUnmountProvider(StateContainer& container, const ProviderBase& provider)
{
    auto state = states_.find(&container);
    if (state == states_.end())
        return;
    if (auto it = find(state->second.entries, provider.name()); it != state->second.entries.end())
        state->second.entries.erase(it);
}

void DiagnosticConfigurationObserver::didDisposeProviderContainer(StateContainer& container)
{
    states_.erase(&container);
}

std::optional<DiagnosticObservedValue> DiagnosticConfigurationObserver::lookup(const StateContainer& container,
                                                                              const ProviderBase& provider) const
{
    auto state = states_.find(&container);
    if (state == states_.end())
        return std::nullopt;
    for (const auto& [name, entry] : state->second.entries)
        if (name == provider.name())
            return entry;
    return std::nullopt;
}

std::optional<QString> DiagnosticConfigurationObserver::lastUserId(const StateContainer& container) const
{
    auto state = states_.find(&container);
    return state == states_.end() ? std::nullopt : state->second.userId;
}

} // namespace tallisk
