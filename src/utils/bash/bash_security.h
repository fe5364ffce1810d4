#pragma once

// The security parse: decides whether one bash command line can be analysed statically and, if
// so, flattens it into simple commands whose every word is known text. Pure, synchronous, never
// throws; every outcome is a result value.

#include "utils/bash/bash_ast.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallisk {

// Stand-ins inside words for values that exist only at run time. A word holding either is
// run-time determined.
inline constexpr std::string_view kCmdSubOutput = "__CMDSUB_OUTPUT__";
inline constexpr std::string_view kTrackedVar = "__TRACKED_VAR__";

// Longest command (in UTF-16 code units) the analysis takes on.
inline constexpr std::size_t kBashSecurityMaxLength = 10000;

struct BashEnvVar {
    std::string name;
    std::string value;
    bool operator==(const BashEnvVar&) const = default;
};

struct BashRedirect {
    std::string op;     // the operator as written: ">", ">>", ">|", "<", ">&", "&>", "&>>", "<&", "<&-"…
    std::string target; // the resolved target: a file name, or the digits after ">&"
    bool operator==(const BashRedirect&) const = default;
};

struct BashSimpleCommand {
    std::vector<std::string> argv;     // resolved words; empty for a bare redirection
    std::vector<BashEnvVar> envVars;   // assignments written before the command name
    std::vector<BashRedirect> redirects; // file redirections (heredocs and here-strings not listed)
    std::string text;                  // own source text, or argv re-quoted
    bool operator==(const BashSimpleCommand&) const = default;
};

// Fully analysable: the simple commands in execution order (those inside a substitution before
// the command that holds it).
struct BashParseSimple {
    std::vector<BashSimpleCommand> commands;
};

// Refused. `reason` is shown to the user; `code` names the construct (absent for the text
// pre-checks).
struct BashParseTooComplex {
    std::string reason;
    std::optional<std::string> code;
};

// Longer than kBashSecurityMaxLength.
struct BashParseUnavailable {};

using BashSecurityParse = std::variant<BashParseSimple, BashParseTooComplex, BashParseUnavailable>;

BashSecurityParse parseBashForSecurity(std::string_view command);

// The same parse, kept for the last few commands of the calling thread: one permission decision
// walks one command many times.
std::shared_ptr<const BashSecurityParse> parseBashForSecurityCached(std::string_view command);

// The tree of the command, shared with the cached security parse; null when the parser gave none.
std::shared_ptr<const BashTree> parseBashSourceCached(std::string_view command);

// For a caller that already holds the tree of exactly this command.
BashSecurityParse parseBashForSecurityFromAst(std::string_view command, const TsNode& root);

// Whether a word holds one of the run-time stand-ins.
bool containsAnyPlaceholder(std::string_view text);

// A word as a shell would need it written: unchanged when nothing in it is special, else in
// single quotes ("" becomes '').
std::string shellEscapeArg(std::string_view word);

} // namespace tallisk
