#pragma once

// Stand-in for the cancellation signal of utils/hooks until that lands; same names, header-only.

#include <functional>
#include <map>

namespace tallisk {

class AbortSignal {
public:
    bool isAborted() const { return aborted_; }

    // Only the first call has an effect; listeners run once, in registration order.
    void abort()
    {
        if (aborted_)
            return;
        aborted_ = true;
        auto listeners = std::move(listeners_);
        listeners_.clear();
        for (auto& [id, fn] : listeners)
            fn();
    }

    int addAbortListener(std::function<void()> fn)
    {
        const int id = ++nextId_;
        listeners_.emplace(id, std::move(fn));
        return id;
    }
    void removeAbortListener(int id) { listeners_.erase(id); }

private:
    std::map<int, std::function<void()>> listeners_;
    int nextId_ = 0;
    bool aborted_ = false;
};

} // namespace tallisk
