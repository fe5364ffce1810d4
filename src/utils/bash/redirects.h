#pragma once

// The files a command line writes through output redirections, read from the light tokens.

#include "utils/bash/shell_tokens.h"

#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

struct OutputRedirection {
    std::string op;     // ">" or ">>"
    std::string target; // the target word with quotes removed
    bool operator==(const OutputRedirection&) const = default;
};

struct RedirectExtraction {
    std::vector<OutputRedirection> redirections;
    // A target is a glob or holds expansion syntax, or the command could not be read: the real
    // file is unknowable.
    bool hasDangerousRedirection = false;
};

// Output redirections (">", ">>", ">|", ">&", "&>", "&>>", with or without a descriptor number) in
// command order, also those inside command substitutions, quoted or not. Heredoc bodies and line
// continuations are dealt with first; an unclosed quote gives no entries and the dangerous flag.
RedirectExtraction extractOutputRedirections(std::string_view command);

// The same over tokens a caller already has.
RedirectExtraction extractOutputRedirectionsFromTokens(const std::vector<ShellToken>& tokens);

} // namespace tallisk
