#include "utils/permissions/bash_ast_gate.h"

#include "utils/bash/bash_named_commands.h"
#include "utils/bash/bash_security.h"
#include "utils/bash/bash_semantics.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/bash_runtime_words.h"
#include "utils/permissions/command_text.h"
#include "utils/i18n/i18n.h"

#include <algorithm>
#include <set>

namespace tallisk {

namespace {

BashAstGateTerminal terminal(std::string behavior, std::string message, std::optional<std::string> layer = std::nullopt,
                             std::optional<PermissionRule> rule = std::nullopt)
{
    BashAstGateTerminal t;
    t.behavior = std::move(behavior);
    t.message = std::move(message);
    t.layer = std::move(layer);
    t.rule = std::move(rule);
    return t;
}

const std::vector<PermissionRule>& listOf(const PermissionRuleSet& set, const std::string& behavior)
{
    if (behavior == "deny")
        return set.deny;
    if (behavior == "ask")
        return set.ask;
    return set.allow;
}

bool isExactBashRuleFor(const PermissionRule& rule, const std::string& command)
{
    if (rule.toolName != "Bash" && rule.toolName != "*")
        return false;
    if (!rule.ruleContent || rule.ruleContent->empty())
        return false;
    if (!std::holds_alternative<ExactCommandRule>(parsePermissionRule(*rule.ruleContent)))
        return false;
    return *rule.ruleContent == command;
}

std::optional<BashAstGateTerminal> exactMatchVerdict(const PermissionRules& rules, const std::string& command,
                                                     const std::string& behavior)
{
    const std::string trimmed = trimmedText(command);
    const auto& order = behavior == "allow" ? PermissionRules::allowLayerOrder() : PermissionRules::denyAskLayerOrder();
    for (const std::string& layer : order) {
        for (const PermissionRule& rule : listOf(rules.layer(layer), behavior)) {
            if (!isExactBashRuleFor(rule, trimmed))
                continue;
            std::string message;
            if (behavior == "deny")
                message = "A " + layer + " permission rule denies this exact command.";
            else if (behavior == "ask")
                message = "A " + layer + " permission rule asks for this exact command.";
            else
                message = "Exact-command allow rule (" + layer + ")";
            return terminal(behavior, message, layer, rule);
        }
    }
    return std::nullopt;
}

std::optional<BashAstGateTerminal> denyOnlyMatch(const PermissionRules& rules, const std::string& content,
                                                 const std::vector<std::string>& candidates)
{
    const auto match = rules.match(content, "Bash", candidates);
    if (!match || match->behavior != "deny")
        return std::nullopt;
    return terminal("deny", "A " + match->layer + " permission rule denies this command.", match->layer);
}

// Deny before ask before allow, whatever the kind of rule: exact-command rules, rules over the
// line's candidates, and rules over every command the line may run, wrapped or nested.
std::optional<BashAstGateTerminal> earlyExitDeny(const PermissionRules& rules, const std::string& command)
{
    if (auto exact = exactMatchVerdict(rules, command, "deny"))
        return exact;
    if (auto deny = denyOnlyMatch(rules, command, bashDenyRuleCandidates(command, hostFileSystemIgnoresCase())))
        return deny;
    const auto named = hasBashDenyOrAskContentRules(rules) ? matchNamedCommandRules(rules, *namedCommandRuleForms(command))
                                                           : std::nullopt;
    if (named && named->behavior == "deny")
        return terminal("deny", "A " + named->layer + " permission rule denies this command.", named->layer);
    if (auto exact = exactMatchVerdict(rules, command, "ask"))
        return exact;
    if (named)
        return terminal("ask", "A " + named->layer + " permission rule asks for this command.", named->layer, named->rule);
    return exactMatchVerdict(rules, command, "allow");
}

// Whether the output operator's target is /dev/null or another descriptor.
bool discardsOrDuplicates(const ShellToken& op, const ShellToken* target)
{
    if (!target || target->isOp())
        return false;
    if (target->text == "/dev/null")
        return true;
    return (op.text == ">&" || op.text == "<&") &&
           (target->text == "-" || std::all_of(target->text.begin(), target->text.end(),
                                               [](char c) { return c >= '0' && c <= '9'; }));
}

// Programs that neither write nor run through any word: a value only known at run time is data
// to them, where to another program it could be an option that writes or runs. The builtins that
// set the shell's own variables are among them: the subscripts they evaluate are judged as
// commands, and one the line does not show hides the script.
const std::set<std::string, std::less<>>& inertPrograms()
{
    static const std::set<std::string, std::less<>> names{
        "echo",  "printf", "cat",     "ls",      "wc",      "head",     "tail",   "pwd",    "basename", "dirname",
        "realpath", "true", "false",  "test",    "[",       "unset",    "read",   "declare", "typeset", "local",
        "export", "readonly"};
    return names;
}

bool setsShellVariables(std::string_view program)
{
    return program == "unset" || program == "read" || program == "declare" || program == "typeset" || program == "local" ||
           program == "export" || program == "readonly";
}

// Whether every writing redirection of the line goes to /dev/null or another descriptor.
bool writesOnlyToDiscard(const std::string& command)
{
    const auto shell = shellSegmentsCached(command);
    if (!shell->parsed)
        return false;
    for (std::size_t i = 0; i < shell->tokens.size(); ++i) {
        const ShellToken& t = shell->tokens[i];
        if (t.isOp() && t.text.find('>') != std::string::npos &&
            !discardsOrDuplicates(t, i + 1 < shell->tokens.size() ? &shell->tokens[i + 1] : nullptr))
            return false;
    }
    return true;
}

// A line the walk refuses may still only read: every command the text names is read-only on its
// own, none is decided at run time, no script is hidden.
bool unanalysedLineOnlyReads(const std::string& command)
{
    const auto named = namedCommandRuleForms(command);
    const auto plain = nameBashCommandsCached(command);
    if (named->runtimeCommandWord || named->hiddenScript || plain->commands.empty())
        return false;
    // An assignment may change what a later program runs, unless each only prints.
    if (!plain->assignments.empty() && !std::all_of(plain->commands.begin(), plain->commands.end(), [](const auto& argv) {
            return inertPrograms().contains(argv.front());
        }))
        return false;
    for (const std::vector<std::string>& argv : plain->commands) {
        const bool setsVariables = setsShellVariables(argv.front());
        std::string text;
        for (const std::string& w : argv) {
            std::string word = w;
            if (containsAnyPlaceholder(word)) {
                if (!inertPrograms().contains(argv.front()) || &w == &argv.front())
                    return false;
                word = "x";
            }
            if (!setsVariables && word.find_first_of("*?[\n\r") != std::string::npos)
                return false;
            text += (text.empty() ? "" : " ") + shellEscapeArg(word);
        }
        if (!setsVariables && !isCommandReadOnly(text))
            return false;
    }
    return true;
}

// The commands of the deny and ask rules for Bash, in every layer.
std::vector<std::string> denyAndAskCommands(const PermissionRules& rules)
{
    std::vector<std::string> out;
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const char* behavior : {"deny", "ask"})
            for (const PermissionRule& rule : listOf(rules.layer(layer), behavior))
                if ((rule.toolName == "Bash" || rule.toolName == "*") && rule.ruleContent && !rule.ruleContent->empty())
                    out.push_back(*rule.ruleContent);
    return out;
}

// A mode settles the ask of a line the walk refuses only where nothing is written but to
// /dev/null, and the line only reads or holds what only run time knows where its programs'
// tables prove it data. Anything else may write or run what no check has seen, and its ask holds
// in every mode, as does a line where bash runs a value as code.
BashAstGateTerminal unanalysedAsk(const std::string& command, std::string message, const PermissionRules& rules,
                                  bool runsValue = false)
{
    BashAstGateTerminal t = terminal("ask", std::move(message));
    t.unanalysed = true;
    t.bypassImmune = runsValue || !writesOnlyToDiscard(command) ||
                     !(unanalysedLineOnlyReads(command) ||
                       runtimeWordsAreData(command, *nameBashCommandsCached(command), denyAndAskCommands(rules),
                                           hostFileSystemIgnoresCase()));
    return t;
}

BashAstGateResult gateOnSimple(const std::string& command, const std::vector<BashSimpleCommand>& simple,
                               const PermissionRules& rules)
{
    const std::optional<BashSemanticCheck> line = checkBashSemanticsOfLine(command);
    const BashSemanticCheck check = line ? *line : checkBashSemantics(simple);
    if (!check.reason)
        return BashAstGatePassed{};
    if (auto verdict = earlyExitDeny(rules, command))
        return *verdict;
    for (const BashSimpleCommand& one : simple) {
        if (one.text == command)
            continue;
        if (auto verdict = denyOnlyMatch(rules, one.text, bashDenyRuleCandidates(one.text, hostFileSystemIgnoresCase())))
            return *verdict;
    }
    return unanalysedAsk(command, *check.reason, rules, check.runsValue);
}

} // namespace

BashAstGateResult checkBashAstGate(const std::string& command, const PermissionRules& rules)
{
    if (command.empty())
        return BashAstGatePassed{};
    // A script read from a pipe, a file or a descriptor is text no rule has seen: any name on
    // the line may reach it, and nothing else allows it.
    // What a rule denies or asks for stands; anything else asks in every mode.
    const auto unchecked = [&](std::string message) {
        if (auto verdict = earlyExitDeny(rules, command); verdict && verdict->behavior != "allow")
            return *verdict;
        BashAstGateTerminal t = terminal("ask", std::move(message));
        t.bypassImmune = true;
        return t;
    };
    if (namedCommandRuleForms(command)->hiddenScript)
        return unchecked(I18N_NOOP("The command runs a script that is read from its input, a file or another command's "
                                   "output, so it cannot be checked."));
    if (namedCommandRuleForms(command)->shellDefined)
        return unchecked(I18N_NOOP("The command runs a function or alias of your shell, whose body the command does not "
                                   "show, so it cannot be checked."));
    // Where the user denied or asks for commands, a variable that may point a program at
    // settings, options or plugins of its own is asked about in every mode.
    const char* const setsEnvironment = I18N_NOOP("The command sets an environment variable that may make the program "
                                                  "load settings, options or code, so it cannot be checked.");
    if (namedCommandRuleForms(command)->unknownEnvironment && hasBashDenyOrAskContentRules(rules))
        return unchecked(setsEnvironment);
    // Without such rules the variable a statement sets is asked about as its prefix form is: the
    // mode settles it.
    if (namedCommandRuleForms(command)->setsEnvironment) {
        if (auto verdict = earlyExitDeny(rules, command); verdict && verdict->behavior != "allow")
            return *verdict;
        return unanalysedAsk(command, setsEnvironment, rules);
    }
    const auto parse = parseBashForSecurityCached(command);
    if (const auto* simple = std::get_if<BashParseSimple>(parse.get()))
        return gateOnSimple(command, simple->commands, rules);
    if (auto verdict = earlyExitDeny(rules, command))
        return *verdict;
    if (const auto* complex = std::get_if<BashParseTooComplex>(parse.get()))
        return unanalysedAsk(command, "Command too complex to analyze safely: " + complex->reason, rules);
    return unanalysedAsk(command, "Command exceeds the length limit for safety analysis", rules);
}

} // namespace tallisk
