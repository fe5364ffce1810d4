#pragma once

#include "tools/file_edit_diff.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The git diff of one file against HEAD, or the whole file as added when git does not track
// it. None outside a repository, for a binary or unchanged file, and on every failure; each git
// run is stopped after 3 seconds.
Task<std::optional<ToolUseDiff>> fetchSingleFileGitDiff(QString absolutePath);

} // namespace tallisk
