#include "utils/async/async_local.h"

namespace tallisk {

namespace {
// The UI thread and each worker thread have their own current context.
thread_local AsyncContext::Ptr currentContext;
} // namespace

const AsyncContext::Ptr& AsyncContext::current() noexcept
{
    return currentContext;
}

AsyncContext::Ptr AsyncContext::exchange(Ptr ctx) noexcept
{
    std::swap(currentContext, ctx);
    return ctx;
}

const void* AsyncContext::lookup(const Ptr& ctx, const void* key) noexcept
{
    for (const Frame* f = ctx.get(); f; f = f->parent.get()) {
        if (f->key == key)
            return f->value.get();
    }
    return nullptr;
}

} // namespace tallisk
