#pragma once

#include "tools/file_edit_diff.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The diff of one file against its committed form in HEAD, or the whole file as added when git
// does not track it. None outside a repository, for a binary or unchanged file, and on every
// failure. Git only names the repository, the tracked state and the committed blob; nothing the
// repository configures runs (no filter, diff driver, fsmonitor or hook), and the lines are
// compared here. Each git run is stopped after 3 seconds, with everything it started.
Task<std::optional<ToolUseDiff>> fetchSingleFileGitDiff(QString absolutePath);

} // namespace tallisk
