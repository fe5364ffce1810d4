#pragma once

#include "tools/diff_line.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace tallisk {

// The git view of one changed file, as the edit and write tools attach it to their results.
struct ToolUseDiff {
    QString filename; // relative to the repository's top folder, "/"-separated
    QString status;   // "added" (untracked) or "modified"
    int additions = 0;
    int deletions = 0;
    QString patch;
    bool operator==(const ToolUseDiff&) const = default;
    // {"filename", "status", "additions", "deletions", "changes", "patch", "repository": null}
    Json toJson() const;
};

// Diff lines of structured-patch hunks ({"oldStart", "newStart", "lines"}); entries that are
// not texts, empty, or carry another marker than " ", "-", "+" are skipped.
QList<DiffLine> patchToDiffLines(const Json& hunks);
// (additions, deletions) over the "lines" of all hunks.
std::pair<int, int> countPatchChanges(const Json& hunks);
// A new file's lines as additions; the first 10 unless expanded, then a "+N lines" marker.
std::optional<QList<DiffLine>> createDiffLines(const QString& content, bool expanded);
// Lines of a text; a final line break starts no line.
int countLines(const QString& text);

} // namespace tallisk
