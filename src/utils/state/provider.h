#pragma once

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tallisk {

class NotifierBase;
class StateContainer;
template <typename T, typename Key, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class ProviderFamily;

namespace detail {
// A built value with its type erased; the container owns it until disposal.
struct ProviderValue {
    std::unique_ptr<void, void (*)(void*)> value{nullptr, nullptr};
    NotifierBase* notifier = nullptr;
};

struct ProviderNode {
    QString name;
    std::function<ProviderValue(StateContainer&)> build;
};
} // namespace detail

// The identity of a provider, whatever its value type. Copies are the same provider.
class ProviderBase {
public:
    const QString& name() const noexcept { return node_->name; }
    friend bool operator==(const ProviderBase& a, const ProviderBase& b) noexcept { return a.node_ == b.node_; }

protected:
    explicit ProviderBase(std::shared_ptr<detail::ProviderNode> node) : node_(std::move(node)) {}

private:
    friend class StateContainer;
    template <typename, typename, typename, typename>
    friend class ProviderFamily;
    std::shared_ptr<detail::ProviderNode> node_;
};

// A typed key for a value that a StateContainer builds on first read. The factory takes the
// container (to read other providers and register onDispose) and returns the value; the value
// may be a type that can neither be copied nor moved, such as a Notifier.
template <typename T>
class Provider : public ProviderBase {
public:
    template <typename F>
    Provider(QString name, F factory) : ProviderBase(makeNode(std::move(name), std::move(factory)))
    {
        static_assert(std::is_invocable_v<F&, StateContainer&>,
                      "a provider's factory takes StateContainer& and returns the value");
        static_assert(std::is_same_v<std::remove_cvref_t<std::invoke_result_t<F&, StateContainer&>>, T>,
                      "a provider's factory must return exactly the provider's value type");
    }

private:
    template <typename, typename, typename, typename>
    friend class ProviderFamily;
    struct FromNode {};
    Provider(FromNode, std::shared_ptr<detail::ProviderNode> node) : ProviderBase(std::move(node)) {}

    template <typename F>
    static std::shared_ptr<detail::ProviderNode> makeNode(QString name, F factory)
    {
        auto node = std::make_shared<detail::ProviderNode>();
        node->name = std::move(name);
        node->build = [factory = std::move(factory)](StateContainer& container) mutable {
            detail::ProviderValue built;
            T* value = new T(factory(container));
            built.value = std::unique_ptr<void, void (*)(void*)>(value, [](void* p) { delete static_cast<T*>(p); });
            if constexpr (std::is_base_of_v<NotifierBase, T>)
                built.notifier = static_cast<NotifierBase*>(value);
            return built;
        };
        return node;
    }
};

} // namespace tallisk
