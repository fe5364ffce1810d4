#pragma once

#include "utils/bash/bash_ast.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace tallisk {

// Work limits of one parse; past either of them the parse gives no tree.
inline constexpr std::size_t kBashMaxNodes = 50000;
inline constexpr int kBashMaxMillis = 50;
// Nesting of the recursive productions; deeper input gives no tree instead of exhausting the stack.
inline constexpr int kBashMaxDepth = 400;

// Parses one bash command text (UTF-8) into a syntax tree whose "program" node is the root.
// Never throws; returns null when the node or time budget ran out, the nesting was too deep or
// the parse failed. Malformed input still gives a tree, with "ERROR" and zero-width closer nodes.
std::unique_ptr<BashTree> parseBashSource(std::string_view source);

} // namespace tallisk
