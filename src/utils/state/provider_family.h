#pragma once

#include "utils/state/provider.h"

#include <concepts>
#include <string>
#include <unordered_map>

namespace tallisk {

// A provider per key (conversation id, project id, user id). The same key always gives the
// same provider, so every container that reads it shares one identity per key.
template <typename T, typename Key, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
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
        auto it = state_->providers.find(key);
        if (it != state_->providers.end())
            return it->second;
        Provider<T> provider(state_->name + QLatin1Char('(') + describe(key) + QLatin1Char(')'),
                             [factory = state_->factory, key](StateContainer& c) -> T { return factory(c, key); });
        state_->providers.emplace(key, provider);
        return provider;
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
        std::unordered_map<Key, Provider<T>, Hash, Equal> providers;
    };
    std::shared_ptr<State> state_;
};

} // namespace tallisk
