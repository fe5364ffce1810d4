#pragma once

#include "utils/state/provider.h"
#include "utils/state/state_subscription.h"

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

class QObject;

namespace tallisk {

// A provider read itself, directly or through others, while it was being built.
class ProviderCycleError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class StateContainer;

// Hears what a container does with its providers (diagnostics). Values are passed type-erased:
// the provider's identity tells the observer the type. Calls come on the UI thread after the
// fact; an observer that throws does not change what the container does.
class ProviderObserver {
public:
    virtual ~ProviderObserver() = default;
    virtual void didAddProvider(StateContainer&, const ProviderBase&, const void* /*value*/) {}
    // A Notifier value changed in place: previous and new are the same object.
    virtual void didUpdateProvider(StateContainer&, const ProviderBase&, const void* /*previous*/, const void* /*value*/) {}
    virtual void providerDidFail(StateContainer&, const ProviderBase&, std::exception_ptr) {}
    virtual void didDisposeProvider(StateContainer&, const ProviderBase&) {}
    virtual void didUnmountProvider(StateContainer&, const ProviderBase&) {}
    virtual void didDisposeProviderContainer(StateContainer&) {}
};

// A watch and the way to its value. The value is read through the container each time, so
// after an invalidation it is the rebuilt one, never a dangling reference.
template <typename T>
class Watched {
public:
    Watched(StateContainer& container, Provider<T> provider, StateSubscription subscription)
        : container_(&container), provider_(std::move(provider)), subscription(std::move(subscription))
    {
    }

    T& value() const;
    T& operator*() const { return value(); }
    T* operator->() const { return &value(); }

private:
    StateContainer* container_;
    Provider<T> provider_;

public:
    StateSubscription subscription;
};

// Builds providers on first read and keeps their values until invalidated or disposed. One per
// signed-in account; UI thread only.
//
// A provider whose factory reads another depends on it: invalidating the one invalidates the
// other. Values are disposed in reverse build order, each after its onDispose callbacks (last
// registered first). A factory that throws caches nothing: the error reaches the reader and the
// onDispose callbacks it registered run at once.
class StateContainer {
public:
    StateContainer();
    explicit StateContainer(std::shared_ptr<ProviderObserver> observer);
    ~StateContainer();
    StateContainer(const StateContainer&) = delete;
    StateContainer& operator=(const StateContainer&) = delete;

    // The value, built now when needed. The reference stays valid until the provider is
    // invalidated or the container disposed.
    template <typename T>
    T& read(const Provider<T>& provider)
    {
        return *static_cast<T*>(readNode(provider));
    }

    // read, and call onChange whenever the provider is invalidated (directly or through what it
    // read) or, for a Notifier value, whenever it changes. The watch ends with context.
    template <typename T>
    T& watch(const Provider<T>& provider, QObject* context, std::function<void()> onChange)
    {
        T& value = read(provider);
        addWatcher(provider, context, true, std::move(onChange));
        return value;
    }

    // As above; the watch ends with the returned subscription.
    template <typename T>
    [[nodiscard]] Watched<T> watch(const Provider<T>& provider, std::function<void()> onChange)
    {
        read(provider);
        return Watched<T>(*this, provider, StateSubscription(addWatcher(provider, nullptr, false, std::move(onChange))));
    }

    // Only inside a factory: read, and rebuild the value being built whenever provider's
    // Notifier value changes (a plain read rebuilds only when provider is invalidated).
    template <typename T>
    T& track(const Provider<T>& provider)
    {
        T& value = read(provider);
        markTracked(provider);
        return value;
    }

    // Before provider's first read: build it with factory instead (tests, start-up wiring).
    template <typename T, typename F>
    void overrideWith(const Provider<T>& provider, F factory)
    {
        setOverride(provider, Provider<T>(provider.name(), std::move(factory)));
    }

    // Whether the value exists now; never builds it.
    bool isBuilt(const ProviderBase& provider) const;

    // Disposes of the value and of everything built from it; the next read builds anew.
    void invalidate(const ProviderBase& provider);

    // Only inside a factory: runs fn when the value being built is disposed.
    void onDispose(std::function<void()> fn);

    // Disposes of every value, newest first, and drops all watches. The container is then
    // closed: a later read throws.
    void dispose();

    // Expires when the container is disposed or goes: work that outlives its caller tells by it
    // whether the container it was given may still be read.
    std::weak_ptr<void> lifetime() const { return lifetime_; }

private:
    std::shared_ptr<void> lifetime_ = std::make_shared<char>(0);
    void* readNode(const ProviderBase& provider);
    void markTracked(const ProviderBase& provider);
    void setOverride(const ProviderBase& provider, const ProviderBase& replacement);
    void invalidateNode(detail::ProviderNode* node);
    void notifierChanged(detail::ProviderNode* node);
    std::weak_ptr<detail::StateWatcher> addWatcher(const ProviderBase& provider, QObject* context, bool hasContext,
                                                   std::function<void()> onChange);

    struct Impl;
    std::unique_ptr<Impl> d_;
};

template <typename T>
T& Watched<T>::value() const
{
    return container_->read(provider_);
}

} // namespace tallisk
