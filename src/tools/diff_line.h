#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One line of a file change as the edit tools show it.
struct DiffLine {
    enum class Kind { context, added, removed };
    Kind kind = Kind::context;
    QString text;
    std::optional<int> oldLine;
    std::optional<int> newLine;
    bool operator==(const DiffLine&) const = default;
};

} // namespace tallisk
