#pragma once

#include "utils/state/provider.h"

#include <algorithm>
#include <concepts>
#include <string>
#include <unordered_map>
#include <vector>

namespace tallisk {

// A provider per key (conversation id, project id, user id). The same key gives the same
// provider for as long as anyone holds it (a caller, or a container that built or watches it),
// so every container that reads it shares one identity per key. A key nobody holds is
// forgotten: its next use makes a fresh provider, which nobody can tell from the old one.
template <typename T, typename Key, typename Hash, typename Equal>
class ProviderFamily {
public:
    using Factory = std::function<T(StateContainer&, const Key&)>;

    ProviderFamily(QString name, Factory factory) : state_(std::make_shared<State>())
    {
        state_->name = std::move(name);
        state_->factory = std::move(factory);
    }

    Provider<T> operator()(const Key& key) const
    {
        auto& providers = state_->providers;
        auto it = providers.find(key);
        if (it != providers.end()) {
            if (auto node = it->second.lock())
                return Provider<T>(typename Provider<T>::FromNode{}, std::move(node));
        }
        // Sweep forgotten keys when the map has doubled since the last sweep: amortised O(1).
        if (providers.size() >= 2 * state_->sizeAtSweep + 16) {
            std::erase_if(providers, [](const auto& item) { return item.second.expired(); });
            state_->sizeAtSweep = providers.size();
        }
        Provider<T> provider(state_->name + QLatin1Char('(') + describe(key) + QLatin1Char(')'),
                             [factory = state_->factory, key](StateContainer& c) -> T { return factory(c, key); });
        providers.insert_or_assign(key, std::weak_ptr<detail::ProviderNode>(provider.node_));
        return provider;
    }

    // Keys that someone still holds (and expired ones not swept yet): for tests and diagnostics.
    std::size_t liveKeyCount() const
    {
        return std::size_t(std::count_if(state_->providers.begin(), state_->providers.end(),
                                          [](const auto& item) { return !item.second.expired(); }));
    }

    // The keys whose provider someone still holds, to act on the whole family (a refresh of all).
    std::vector<Key> liveKeys() const
    {
        std::vector<Key> keys;
        for (const auto& [key, node] : state_->providers)
            if (!node.expired())
                keys.push_back(key);
        return keys;
    }

private:
    static QString describe(const Key& key)
    {
        if constexpr (std::is_convertible_v<const Key&, QString>)
            return key;
        else if constexpr (std::is_same_v<Key, std::string>)
            return QString::fromStdString(key);
        else if constexpr (std::is_integral_v<Key>)
            return QString::number(key);
        else
            return QStringLiteral("…");
    }

    struct State {
        QString name;
        Factory factory;
        std::unordered_map<Key, std::weak_ptr<detail::ProviderNode>, Hash, Equal> providers;
        std::size_t sizeAtSweep = 0;
    };
    std::shared_ptr<State> state_;
};

} // namespace tallisk
