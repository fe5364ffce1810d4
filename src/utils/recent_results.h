#pragma once

// The last few results of a function of a text alone, kept by the caller per thread: one
// permission decision asks the same questions of the same line in several of its checks.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tallisk {

template <typename Value, std::size_t N = 8>
class RecentResults {
public:
    // Texts this long are rare and would only push the short ones out.
    static constexpr std::size_t kLongestKept = 4096;

    template <typename Compute>
    Value get(std::string_view key, Compute&& compute)
    {
        static_assert(std::is_invocable_r_v<Value, Compute>, "compute takes no arguments and returns the value");
        for (const std::optional<Entry>& e : entries_)
            if (e && e->key == key)
                return e->value;
        if (key.size() > kLongestKept)
            return compute();
        Value value = compute();
        entries_[next_] = Entry{std::string(key), value};
        next_ = (next_ + 1) % N;
        return value;
    }

private:
    struct Entry {
        std::string key;
        Value value;
    };
    std::array<std::optional<Entry>, N> entries_;
    std::size_t next_ = 0;
};

} // namespace tallisk
