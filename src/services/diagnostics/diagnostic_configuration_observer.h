#pragma once

#include "utils/json.h"
#include "utils/state/async_value.h"
#include "utils/state/provider_family.h"
#include "utils/state/state_container.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <unordered_map>
#include <vector>

namespace tallisk {

struct AiModel;

// The last value or error a watched provider produced in a container, for the diagnostic export,
// which must not read providers itself (a read could start or load one).
struct DiagnosticObservedValue {
    Json value;  // the cleaned summary, or null
    bool hasValue = false;
    std::optional<QString> error;
    bool invalidated = false;
    // Service objects are held weakly so that the record never keeps them alive.
    std::weak_ptr<void> object;
    const std::type_info* objectType = nullptr;
};

// The state word of an asynchronous value, as the export reports it.
template <typename T>
QString diagnosticAsyncStatus(const AsyncValue<T>& value)
{
    using Kind = typename AsyncValue<T>::Kind;
    const bool held = value.value.has_value();
    if (value.kind == Kind::error)
        return held ? QStringLiteral("failed_with_cached_value") : QStringLiteral("failed");
    if (value.kind == Kind::loading)
        return held ? QStringLiteral("loading_with_cached_value") : QStringLiteral("loading");
    return held ? QStringLiteral("available") : QStringLiteral("unavailable");
}

// {"status": the state word, valueKey: toJson of the carried value (left out when it makes null),
// "error": the error's text (only with an error and withError)}.
template <typename T, typename F>
Json diagnosticAsyncSummary(const AsyncValue<T>& value, F&& toJson, bool withError = true, const char* valueKey = "value");

// A model without its keys and prices: what the export shows of it.
Json diagnosticModelJson(const AiModel& model);
// A user settings document's JSON form without the projects and without the prompts' texts,
// which are replaced by whether they are set.
Json diagnosticSettingsJson(const Json& settings);
// The text of an error for a summary.
QString diagnosticErrorText(const std::exception_ptr& error);

template <typename T, typename F>
Json diagnosticAsyncSummary(const AsyncValue<T>& value, F&& toJson, bool withError, const char* valueKey)
{
    Json out = Json::object();
    out["status"] = diagnosticAsyncStatus(value);
    if (value.value) {
        Json carried = toJson(*value.value);
        if (!carried.is_null())
            out[valueKey] = std::move(carried);
    }
    if (withError && value.kind == AsyncValue<T>::Kind::error)
        out["error"] = diagnosticErrorText(value.error);
    return out;
}

// Observes every per-account container. One process-wide store, per container at most
// kMaxEntries entries; a change of user keeps only the identity-independent ones.
class DiagnosticConfigurationObserver : public ProviderObserver {
public:
    static constexpr std::size_t kMaxEntries = 256;
    template <typename T>
    using Reduce = std::function<Json(const T&)>;

    static std::shared_ptr<DiagnosticConfigurationObserver> instance();

    // How a provider's value (or every member's of a family) becomes its summary; the owner of
    // the type registers it next to the provider. Summaries are cleaned of secrets. A value that
    // is a shared object with a changed() signal is followed through it, since the container
    // does not see such changes.
    template <typename T>
    void summarise(const Provider<T>& provider, std::type_identity_t<Reduce<T>> reduce)
    {
        setSummary(provider.name(), makeSummary<T>(std::move(reduce)));
    }
    template <typename T, typename K, typename H, typename E>
    void summarise(const ProviderFamily<T, K, H, E>& family, std::type_identity_t<Reduce<T>> reduce)
    {
        setSummary(familyName(family), makeSummary<T>(std::move(reduce)));
    }
    // Service objects: only a weak reference is kept, read back with observedObject.
    template <typename T>
    void holdWeakly(const Provider<std::shared_ptr<T>>& provider)
    {
        setSummary(provider.name(), makeHolder<T>());
    }
    template <typename T, typename K, typename H, typename E>
    void holdWeakly(const ProviderFamily<std::shared_ptr<T>, K, H, E>& family)
    {
        setSummary(familyName(family), makeHolder<T>());
    }

    std::optional<DiagnosticObservedValue> lookup(const StateContainer& container, const ProviderBase& provider) const;
    // The weakly held object of a provider's last value; null once it is gone or never seen.
    template <typename T>
    std::shared_ptr<T> observedObject(const StateContainer& container, const Provider<std::shared_ptr<T>>& provider) const
    {
        const auto entry = lookup(container, provider);
        if (!entry || !entry->objectType || *entry->objectType != typeid(T))
            return nullptr;
        return std::static_pointer_cast<T>(entry->object.lock());
    }
    // Every entry of the container by provider name, in insertion order.
    std::vector<std::pair<QString, DiagnosticObservedValue>> entries(const StateContainer& container) const;
    std::optional<QString> lastUserId(const StateContainer& container) const;
    // The values met under secret names in any summary so far, oldest first: summaries hold
    // them redacted already, so a cleaner that reads the summaries is seeded with them to hide
    // their copies elsewhere.
    static QStringList rememberedSecrets();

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
    struct Summary {
        std::function<Json(const void*)> reduce;
        std::function<std::weak_ptr<void>(const void*)> hold;
        const std::type_info* heldType = nullptr;
        // Calls onChange with a fresh value each time the value's object changes; the connection
        // ends with the object.
        std::function<QMetaObject::Connection(const void*, std::function<void(const void*)>)> follow;
    };

    template <typename T>
    static Summary makeSummary(Reduce<T> reduce)
    {
        Summary summary;
        summary.reduce = [reduce = std::move(reduce)](const void* v) { return reduce(*static_cast<const T*>(v)); };
        summary.follow = followerOf<T>();
        return summary;
    }

    template <typename T>
    static Summary makeHolder()
    {
        Summary summary;
        summary.hold = [](const void* v) { return std::weak_ptr<void>(*static_cast<const std::shared_ptr<T>*>(v)); };
        summary.heldType = &typeid(T);
        return summary;
    }

    template <typename T>
    struct Followable : std::false_type {};
    template <typename X>
        requires std::derived_from<X, QObject> && requires { &X::changed; }
    struct Followable<std::shared_ptr<X>> : std::true_type {
        using Object = X;
    };

    template <typename T>
    static decltype(Summary::follow) followerOf()
    {
        if constexpr (Followable<T>::value) {
            using X = typename Followable<T>::Object;
            return [](const void* v, std::function<void(const void*)> onChange) {
                const auto& object = *static_cast<const T*>(v);
                if (!object)
                    return QMetaObject::Connection();
                // The container's copy may be gone by the time the signal comes: pass a fresh one.
                std::weak_ptr<X> weak = object;
                return QObject::connect(object.get(), &X::changed, object.get(), [weak, onChange] {
                    if (T held = weak.lock())
                        onChange(&held);
                });
            };
        } else {
            return {};
        }
    }

    // Ends its connection with it.
    struct Follow {
        QMetaObject::Connection connection;
        Follow() = default;
        explicit Follow(QMetaObject::Connection c) : connection(std::move(c)) {}
        Follow(Follow&& other) noexcept : connection(std::exchange(other.connection, {})) {}
        Follow& operator=(Follow&& other) noexcept
        {
            if (this != &other) {
                QObject::disconnect(connection);
                connection = std::exchange(other.connection, {});
            }
            return *this;
        }
        ~Follow() { QObject::disconnect(connection); }
    };
    struct Item {
        QString name;
        DiagnosticObservedValue value;
        Json raw; // the summary before cleaning
        Follow follow;
        // Matched by identity: members of a family whose key has no text form share a name.
        std::optional<ProviderBase> provider;
    };
    using Map = std::vector<Item>;
    struct ContainerState {
        Map entries;
        std::optional<QString> userId;
    };

    // A member's name is "family(key)"; a member made only to ask it is dropped at once.
    template <typename T, typename K, typename H, typename E>
    static QString familyName(const ProviderFamily<T, K, H, E>& family)
    {
        return familyOf(family(K{}).name());
    }

    void setSummary(const QString& providerOrFamily, Summary summary);
    const Summary* summaryFor(const QString& providerName) const;
    void refresh(const StateContainer* containerKey, const ProviderBase& provider, const void* value);
    static Json summarised(const Summary& summary, const void* value, const Item* previous, Json& raw);
    static QString familyOf(const QString& providerName);
    static Map::iterator find(Map& map, const ProviderBase& provider);
    static void makeRoom(Map& map, const ProviderBase& provider);

    // Keyed by address: a container tells its end in every path, so a later one there starts empty.
    std::unordered_map<const StateContainer*, ContainerState> states_;
    std::unordered_map<QString, Summary> summaries_;
};

} // namespace tallisk
