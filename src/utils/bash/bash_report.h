#pragma once

// JSON views of the bash analysis of one command, for the developer programs and the table of
// commands the tests check.

#include "utils/bash/bash_security.h"
#include "utils/json.h"

#include <string_view>

namespace tallisk {

// {"commands": [{"argv": [...], "env": {...}, "redirects": [{"op", "target"}]}]} for an analysable
// command, else {"refused": reason, "code": code or null}.
Json bashCommandsJson(std::string_view command);
Json bashCommandsJson(const BashSecurityParse& parse);

// Everything the analysis says about a command: "parse" (as bashCommandsJson), "semantics" (the
// finding or null), "tokens" (printed tokens after heredoc extraction, placeholders without their stamp, or the error), "splits" (token and quoted splits),
// "redirections" ({"op", "target"} list and "dangerous"), "suggestions" (rule contents, with no
// part taken as read-only) and "seed" (the editable prefix seed).
Json bashAnalysisJson(std::string_view command);

} // namespace tallisk
