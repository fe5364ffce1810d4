#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tallisk {

// Values that follow asynchronous work. The current context is an immutable chain of
// (key, value) frames; a Task captures the chain when it is created and reinstalls it each
// time it resumes, so interleaved tasks never see each other's values.
class AsyncContext {
public:
    struct Frame {
        std::shared_ptr<const Frame> parent;
        const void* key = nullptr;
        std::shared_ptr<const void> value;
    };
    using Ptr = std::shared_ptr<const Frame>;

    static const Ptr& current() noexcept;
    // Installs ctx and returns the context that was current before.
    static Ptr exchange(Ptr ctx) noexcept;
    static const void* lookup(const Ptr& ctx, const void* key) noexcept;

    // Installs a context for the lifetime of the object.
    class Installed {
    public:
        explicit Installed(Ptr ctx) : previous_(exchange(std::move(ctx))) {}
        ~Installed() { exchange(std::move(previous_)); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;

    private:
        Ptr previous_;
    };
};

template <typename T>
class AsyncLocal {
public:
    AsyncLocal() = default;
    AsyncLocal(const AsyncLocal&) = delete;
    AsyncLocal& operator=(const AsyncLocal&) = delete;

    // The value in the current context, or nullptr when none was set.
    const T* get() const noexcept
    {
        return static_cast<const T*>(AsyncContext::lookup(AsyncContext::current(), this));
    }

    T valueOr(T fallback) const
    {
        const T* v = get();
        return v ? *v : std::move(fallback);
    }

    // Sets the value until the scope ends. Work started inside (tasks, bound callbacks) keeps it.
    class Scope {
    public:
        Scope(const AsyncLocal& local, T value)
            : previous_(AsyncContext::exchange(std::make_shared<const AsyncContext::Frame>(
                  AsyncContext::Frame{AsyncContext::current(), &local,
                                      std::make_shared<const T>(std::move(value))})))
        {
        }
        ~Scope() { AsyncContext::exchange(std::move(previous_)); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        AsyncContext::Ptr previous_;
    };

    // Runs body with the value set; a Task returned by body keeps carrying it.
    template <typename F>
    decltype(auto) withValue(T value, F&& body) const
    {
        Scope scope(*this, std::move(value));
        return std::forward<F>(body)();
    }
};

// Wraps a callback so that it runs in the context that is current now (for timers,
// signal connections and other callbacks started inside a context).
template <typename F>
auto bindAsyncContext(F&& fn)
{
    return [ctx = AsyncContext::current(), fn = std::forward<F>(fn)](auto&&... args) mutable -> decltype(auto) {
        AsyncContext::Installed installed(ctx);
        return fn(std::forward<decltype(args)>(args)...);
    };
}

} // namespace tallisk
