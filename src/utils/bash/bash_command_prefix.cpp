/*
 * Turns a shell command into suggested permission rules, either for the exact text or for a prefix
 * written as "prefix:*". A compound command is split and each part gets its own rules; other
 * commands go through a fixed series of attempts, from the text before a heredoc down to the exact
 * command. Word splitting here is plain whitespace splitting on views into the caller's string, so
 * that string must outlive the words. When no prefix can be derived with confidence, the functions
 * return nothing or fall back to the full text.
 */
#include "utils/bash/bash_command_prefix.h"

#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_data_words.h"

#include <set>

namespace tallisk {

namespace {

// Applies to the merged rules of a compound command: with seven distinct parts, the first five are
// kept.
constexpr std::size_t kMaxRules = 5;

// Programs that run other commands: a one-word prefix such as "env:*" would cover whatever they
// are told to run.
constexpr std::string_view kShellsAndWrappers[] = {"sh", "bash", "zsh", "fish", "csh", "tcsh", "ksh", "dash", "cmd",
    "powershell", "pwsh", "env", "xargs", "nice", "stdbuf", "nohup", "timeout", "time", "sudo", "doas", "pkexec"};

// A fixed ASCII set that does not depend on the locale and, unlike std::isspace, accepts negative
// char values from UTF-8 bytes.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Knows nothing of quotes: a quoted "a b" comes out as two words. Blank input gives an empty list.
std::vector<std::string_view> splitWords(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i]))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !isSpace(s[i]))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// ^[A-Za-z_]\w*=
bool isEnvAssignment(std::string_view w)
{
    // The name needs at least one character and must not start with a digit, so "=x" and "1A=x"
    // are no assignments while "_A1=x" is.
    if (w.empty() || !((w[0] >= 'A' && w[0] <= 'Z') || (w[0] >= 'a' && w[0] <= 'z') || w[0] == '_'))
        return false;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const char c = w[i];
        if (c == '=')
            return true;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return false;
}

// ^[a-z][a-z0-9]*(-[a-z0-9]+)*$
bool isSubcommandShaped(std::string_view w)
{
    // Accepts "commit" and "run-all"; turns down flags ("-m"), file names ("a.txt"), upper case
    // and a trailing or doubled dash. The loop starts at 1, so looking back one character stays in
    // range.
    if (w.empty() || !(w[0] >= 'a' && w[0] <= 'z') || w.back() == '-')
        return false;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const char c = w[i];
        if (c == '-') {
            if (w[i - 1] == '-')
                return false;
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

bool isSafeEnvVar(std::string_view name) { return isKnownDataVariable(std::string(name)); }

// The words after leading harmless assignments; nothing when another variable is assigned.
std::optional<std::vector<std::string_view>> commandWords(std::string_view command)
{
    std::vector<std::string_view> words = splitWords(trim(command));
    std::size_t i = 0;
    while (i < words.size() && isEnvAssignment(words[i])) {
        // Dropping an assignment hides it from the resulting prefix, so one variable that is not
        // known as plain data rules out a prefix altogether.
        if (!isSafeEnvVar(words[i].substr(0, words[i].find('='))))
            return std::nullopt;
        ++i;
    }
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
    return words;
}

// The first "<<" that opens a heredoc, not a here-string.
std::size_t heredocOperator(std::string_view s)
{
    for (std::size_t p = s.find("<<"); p != std::string_view::npos; p = s.find("<<", p + 1)) {
        if (s.substr(p, 3) == "<<<") {
            // Together with the p + 1 of the loop this steps over all three characters; otherwise
            // the last two of "<<<" would be taken for a heredoc.
            p += 2;
            continue;
        }
        return p;
    }
    return std::string_view::npos;
}

PermissionUpdate updateWith(std::vector<PermissionRule> rules, std::string_view projectId)
{
    return AddRulesUpdate{LocalSource{std::string(projectId)}, "allow", std::move(rules)};
}

PermissionRule prefixRule(std::string_view prefix) { return {"Bash", std::string(prefix) + ":*"}; }
PermissionRule exactRule(std::string_view command) { return {"Bash", std::string(command)}; }

} // namespace

std::optional<std::string> getSimpleCommandPrefix(std::string_view command)
{
    // "git commit -m x" gives "git commit", while "ls -la" gives nothing because "-la" does not
    // look like a subcommand. Leading assignments are dropped and do not appear in the prefix.
    const auto words = commandWords(command);
    if (!words || words->size() < 2 || !isSubcommandShaped((*words)[1]))
        return std::nullopt;
    return std::string((*words)[0]) + ' ' + std::string((*words)[1]);
}

std::optional<std::string> extractPrefixBeforeHeredoc(std::string_view command)
{
    const std::size_t op = heredocOperator(command);
    if (op == std::string_view::npos || op == 0)
        return std::nullopt;
    // Only the text before the operator counts: "git commit -F - <<EOF" gives "git commit", and
    // "python3 - <<EOF" gives nothing.
    const std::string_view before = trim(command.substr(0, op));
    if (before.empty())
        return std::nullopt;
    return getSimpleCommandPrefix(before);
}

std::vector<PermissionUpdate> bashSuggestionForPrefix(std::string_view prefix, std::string_view projectId)
{
    return {updateWith({prefixRule(prefix)}, projectId)};
}

std::vector<PermissionUpdate> bashSuggestionForExact(std::string_view command, std::string_view projectId)
{
    return {updateWith({exactRule(command)}, projectId)};
}

// The order of the attempts matters: heredocs come before the newline test, because a heredoc body
// contains newlines and its first line would otherwise be offered as a prefix.
std::vector<PermissionUpdate> bashSuggestionForExactCommand(std::string_view command, std::string_view projectId)
{
    if (const auto prefix = extractPrefixBeforeHeredoc(command))
        return bashSuggestionForPrefix(*prefix, projectId);
    // A program fed a heredoc on stdin is allowed for exactly that input, never as a prefix.
    const std::size_t op = heredocOperator(command);
    if (op != std::string_view::npos && op > 0)
        return bashSuggestionForExact(command, projectId);
    const std::size_t nl = command.find('\n');
    if (nl != std::string_view::npos) {
        // The first line is used whole, not cut to two words: "npm test -- a" followed by another
        // line gives "npm test -- a:*". If it is blank, the attempts below take over.
        const std::string_view firstLine = trim(command.substr(0, nl));
        if (!firstLine.empty())
            return bashSuggestionForPrefix(firstLine, projectId);
    }
    if (const auto prefix = getSimpleCommandPrefix(command))
        return bashSuggestionForPrefix(*prefix, projectId);
    return bashSuggestionForExact(command, projectId);
}

std::vector<PermissionUpdate> bashSuggestionForCommand(
    std::string_view command, std::string_view projectId, const BashReadOnlyCheck& isCommandReadOnly)
{
    std::vector<std::string> parts;
    // Heredoc bodies are data: splitting them at "&&" or "|" would suggest rules for body text.
    if (extractHeredocs(command).processedCommand == command) {
        try {
            parts = splitCompoundCommandQuoted(command);
        } catch (const ShellParseException&) {
            // A command that cannot be split is handled as a single one by the last return.
            parts.clear();
        }
    }
    if (parts.size() >= 2) {
        std::vector<PermissionRule> rules;
        std::set<std::string> seen;
        for (const std::string& part : parts) {
            // Parts found to be read-only get no rule. The check may be an empty function, in
            // which case no part is skipped.
            if (isCommandReadOnly && isCommandReadOnly(part))
                continue;
            for (const PermissionUpdate& update : bashSuggestionForExactCommand(part, projectId)) {
                for (const PermissionRule& rule : std::get<AddRulesUpdate>(update).rules) {
                    // The zero byte separates the two fields, so that "ab" with "c" and "a" with
                    // "bc" give different keys.
                    const std::string key = rule.toolName + '\0' + rule.ruleContent.value_or("");
                    if (seen.insert(key).second)
                        rules.push_back(rule);
                }
            }
        }
        // Empty when every part was read-only; the command as a whole then gets the suggestion.
        if (!rules.empty()) {
            if (rules.size() > kMaxRules)
                rules.resize(kMaxRules);
            return {updateWith(std::move(rules), projectId)};
        }
    }
    return bashSuggestionForExactCommand(command, projectId);
}

std::optional<std::string> getFirstWordPrefix(std::string_view command)
{
    const auto words = commandWords(command);
    if (!words || words->empty())
        return std::nullopt;
    const std::string_view first = words->front();
    // "make" passes, whereas "./run" or a path does not, since only lower-case letters, digits and
    // inner dashes are accepted.
    if (!isSubcommandShaped(first))
        return std::nullopt;
    for (std::string_view w : kShellsAndWrappers)
        if (w == first)
            return std::nullopt;
    return std::string(first);
}

std::string computePrefixSeed(std::string_view command, const std::optional<std::string>& ruleContent)
{
    const std::string fallback = ruleContent ? *ruleContent : std::string(command);
    // A program fed on stdin (a heredoc or a here-string) gets no one-word prefix; only a
    // subcommand prefix written before the operator.
    const std::size_t stdinOp = command.find("<<");
    if (stdinOp != std::string_view::npos && stdinOp > 0) {
        // "git apply <<EOF" gives "git apply:*"; without a subcommand before the operator the
        // fallback is used.
        if (const auto prefix = getSimpleCommandPrefix(command.substr(0, stdinOp)))
            return *prefix + ":*";
        return fallback;
    }
    try {
        // One prefix cannot stand for several commands, so "ls | wc" gives the fallback, as does
        // text that cannot be split.
        if (splitCompoundCommandQuoted(command).size() > 1)
            return fallback;
    } catch (const ShellParseException&) {
        return fallback;
    }
    // The two-word prefix is tried first because it is narrower: "git push origin" gives "git
    // push:*", and "ls -la" falls through to "ls:*".
    std::optional<std::string> prefix = getSimpleCommandPrefix(command);
    if (!prefix)
        prefix = getFirstWordPrefix(command);
    // With neither prefix the result is the command itself, even when ruleContent is given.
    if (!prefix)
        return std::string(command);
    return *prefix + ":*";
}

} // namespace tallisk
