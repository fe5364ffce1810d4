#pragma once

#include "utils/state/state_container.h"

#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tallisk {

// The last value or error a watched provider produced in a container, for the diagnostic export,
// which must not read providers itself (a read could start or load one).
struct DiagnosticObservedValue {
    QJsonValue value;  // the reduced summary, or null
    bool hasValue = false;
    std::optional<QString> error;
    bool invalidated = false;
};

// Observes every per-account container. One process-wide store, per container at most
// kMaxEntries entries; a change of user keeps only the identity-independent ones.
class DiagnosticConfigurationObserver : public ProviderObserver {
public:
    static constexpr std::size_t kMaxEntries = 256;
    using Reducer = std::function<QJsonValue(const void* value)>;

    static std::shared_ptr<DiagnosticConfigurationObserver> instance();

    // How a provider's (or a family's) value becomes its summary; the owner of the type knows it.
    void setReducer(const QString& providerOrFamily, Reducer reducer);

    std::optional<DiagnosticObservedValue> lookup(const StateContainer& container, const ProviderBase& provider) const;
    std::optional<QString> lastUserId(const StateContainer& container) const;

    static bool identityIndependent(const QString& providerName);
    static bool accepted(const QString& providerName);

    void record(StateContainer& container, const ProviderBase& provider, const void* value);
    void recordError(StateContainer& container, const ProviderBase& provider, std::exception_ptr error);

    void didAddProvider(StateContainer& c, const ProviderBase& p, const void* value) override { record(c, p, value); }
    void didUpdateProvider(StateContainer& c, const ProviderBase& p, const void*, const void* value) override
    {
        record(c, p, value);
    }
    void providerDidFail(StateContainer& c, const ProviderBase& p, std::exception_ptr error) override
    {
        recordError(c, p, std::move(error));
    }
    void didDisposeProvider(StateContainer& c, const ProviderBase& p) override;
    void didUnmountProvider(StateContainer& c, const ProviderBase& p) override;
    void didDisposeProviderContainer(StateContainer& c) override;

private:
    using Map = std::vector<std::pair<QString, DiagnosticObservedValue>>;
    struct ContainerState {
        Map entries;
        std::optional<QString> userId;
    };

    static QString familyOf(const QString& providerName);
    static Map::iterator find(Map& map, const QString& name);
    void makeRoom(Map& map, const QString& name);

    std::unordered_map<const StateContainer*, ContainerState> states_;
    std::unordered_map<QString, Reducer> reducers_;
};

} // namespace tallisk
