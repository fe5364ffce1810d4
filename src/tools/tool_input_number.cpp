#include "tools/tool_input_number.h"

#include "tool.h"

#include <cmath>

namespace tallisk {

qint64 toolInputInteger(const Json& value, const char* key, qint64 min, qint64 max)
{
    const auto refuse = [&] {
        throw ToolArgumentError(QString::fromLatin1(key) + QStringLiteral(" must be a whole number from ")
                                + QString::number(min) + QStringLiteral(" to ") + QString::number(max));
    };
    if (value.is_number_unsigned()) {
        const auto u = value.get<quint64>();
        if (max < 0 || u > quint64(max) || (min > 0 && u < quint64(min)))
            refuse();
        return qint64(u);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<qint64>();
        if (v < min || v > max)
            refuse();
        return v;
    }
    if (value.is_number_float()) {
        // Compared as doubles first: a cast of a value outside qint64 is undefined.
        // A fraction is dropped, as the schema check lets only whole values through anyway.
        // 2^63 itself is what double(LLONG_MAX) rounds to, so the upper end is open.
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d < -0x1p63 || d >= 0x1p63 || d < double(min) || d > double(max))
            refuse();
        const auto v = qint64(d);
        if (v < min || v > max)
            refuse();
        return v;
    }
    refuse();
    return 0;
}

std::optional<qint64> toolInputInteger(const Json& input, const char* key, qint64 min, qint64 max, std::nullopt_t)
{
    if (!input.is_object())
        return std::nullopt;
    const auto it = input.find(key);
    if (it == input.end() || it->is_null())
        return std::nullopt;
    return toolInputInteger(*it, key, min, max);
}

std::optional<int> toolInputInt(const Json& input, const char* key, int min, int max)
{
    const auto v = toolInputInteger(input, key, min, max, std::nullopt);
    return v ? std::optional<int>(int(*v)) : std::nullopt;
}

std::optional<int> toolInputIntForLabel(const Json& input, const char* key, int min, int max)
{
    try {
        return toolInputInt(input, key, min, max);
    } catch (const ToolArgumentError&) {
        return std::nullopt;
    }
}

} // namespace tallisk
