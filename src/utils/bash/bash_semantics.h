#pragma once

// Semantic checks over the simple commands of a successful security parse: wrappers that hide
// the wrapped command, builtins that run their arguments as code, operands bash evaluates as
// arithmetic subscripts, arguments hidden behind a line feed and "#", reads of process
// environments. Pure; never throws.

#include "utils/bash/bash_security.h"

#include <optional>
#include <string>
#include <vector>

namespace tallisk {

struct BashSemanticCheck {
    // The first finding, or absent when every command passed.
    std::optional<std::string> reason;
    // Some command has bash run a value as code (a name in arithmetic, PS4 under set -x): no
    // table can prove that value data.
    bool runsValue = false;
};

BashSemanticCheck checkBashSemantics(const std::vector<BashSimpleCommand>& commands);
// The check of the commands of a line's security walk, kept for the few lines in hand: one
// decision asks it in several of its checks. Absent when the walk does not account for the line.
std::optional<BashSemanticCheck> checkBashSemanticsOfLine(std::string_view command);

} // namespace tallisk
