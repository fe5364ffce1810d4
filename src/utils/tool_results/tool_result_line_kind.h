#pragma once

namespace tallisk {

// A tool card line: a heading or a content line.
enum class ToolResultLineKind { title, body };

} // namespace tallisk
