#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// One unified-diff hunk; starts are 1-based, 0 when the hunk has no line on that side.
// Lines carry a " ", "-" or "+" prefix and no newline.
struct StructuredPatchHunk {
    int oldStart = 0;
    int oldLines = 0;
    int newStart = 0;
    int newLines = 0;
    QStringList lines;
    bool operator==(const StructuredPatchHunk&) const = default;
    // {"oldStart", "oldLines", "newStart", "newLines", "lines"} in that order.
    Json toJson() const;
};

// Line differences of two texts split at "\n", with three lines of context. Texts are
// compared line by line exactly; equal texts give no hunks.
QList<StructuredPatchHunk> buildStructuredPatch(const QString& oldText, const QString& newText);
Json structuredPatchToJson(const QList<StructuredPatchHunk>& hunks);

} // namespace tallisk
