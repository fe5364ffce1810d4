#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

enum class DiffLineKind { context, addition, deletion, truncation };

// "DiffLineKind.context" and so on.
QString diffLineKindName(DiffLineKind kind);

// One line of a displayed diff. The number is the old file's for context and deletion lines,
// the new file's for additions, and absent for a truncation marker.
struct DiffLine {
    DiffLineKind kind = DiffLineKind::context;
    std::optional<int> lineNumber;
    QString text;
    bool operator==(const DiffLine&) const = default;
};

} // namespace tallisk
