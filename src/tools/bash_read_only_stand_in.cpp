/*
 * Judges from its tokens whether a shell line only reads: each segment must start with a word of a
 * short list, and no token may be a glob, an expansion or an unlisted operator. A line that fails
 * a test, or cannot be parsed, gets passthrough, which is no refusal. The cd test cuts a line into
 * segments in the same way, after a preprocessing step.
 */
#include "tools/bash_read_only_stand_in.h"

#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_rule_candidates.h"

#include <set>

namespace tallisk {

namespace {
std::vector<std::vector<ShellToken>> segmentsOf(const std::string& command)
{
    return splitCompoundCommand(tokenizeShell(preprocessShellCommand(command)));
}
} // namespace

ReadOnlyResult checkReadOnlyConstraints(const std::string& command, bool compoundCommandHasCd, const std::string&)
{
    static const std::set<std::string> readers{"ls", "cat", "pwd", "head", "tail", "wc", "stat", "echo", "grep", "true"};
    if (compoundCommandHasCd)
        return {};
    try {
        const auto tokens = tokenizeShell(command);
        for (const ShellToken& t : tokens) {
            if (t.kind == ShellTokenKind::glob)
                return {};
            // Only operators that join commands may stay; any other one ends the judgement,
            // whatever it would do.
            if (t.kind == ShellTokenKind::op && t.text != "&&" && t.text != "||" && t.text != ";" && t.text != "|")
                return {};
            if (t.kind == ShellTokenKind::word && (t.text.find('$') != std::string::npos || t.text.find('`') != std::string::npos))
                return {};
        }
        const auto segments = splitCompoundCommand(tokens);
        if (segments.empty())
            return {};
        for (const auto& segment : segments) {
            // The first word of each segment decides: "ls | wc -l" passes, "ls && make" fails at
            // its second segment.
            if (segment.empty() || segment.front().kind != ShellTokenKind::word || !readers.count(segment.front().text))
                return {};
        }
        return {ReadOnlyVerdict::allow, {}};
    } catch (const ShellParseException& e) {
        return {ReadOnlyVerdict::passthrough, e.what()};
    }
}

bool commandHasAnyCdFromString(const std::string& command, const std::optional<std::string>& cwd)
{
    try {
        return commandHasAnyCd(segmentsOf(command), cwd);
    } catch (const ShellParseException&) {
        return false;
    }
}

std::optional<std::string> extractBashCommentLabel(const std::string&)
{
    return std::nullopt;
}

std::optional<SedEditInfo> parseSedEditCommand(const std::string&)
{
    return std::nullopt;
}

} // namespace tallisk
