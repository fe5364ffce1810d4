/*
 * Renders the results of the bash analysis of one command as JSON. A security parse becomes either
 * a list of commands or a refusal with its reason and code; the full report adds what the
 * tokenizer, the splitters, the redirection reader and the prefix rules say. The full report
 * passes one security parse to both the "parse" view and the semantic check, so the two describe
 * the same commands. Tokenizer errors are stored as text in the fields they concern, and the other
 * fields are still filled.
 */
#include "utils/bash/bash_report.h"

#include "utils/bash/bash_command_prefix.h"
#include "utils/bash/bash_semantics.h"
#include "utils/bash/heredoc.h"
#include "utils/bash/redirects.h"
#include "utils/bash/shell_tokens.h"

#include <regex>

namespace tallisk {

namespace {

// Used for the parse result that parseBashForSecurity returns when the text is longer than
// kBashSecurityMaxLength.
const char* kLengthRefusal = "Command exceeds the length limit for safety analysis";

// The environment is an object keyed by name, so of "A=1 A=2 cmd" only the later value of A
// remains.
Json commandJson(const BashSimpleCommand& cmd)
{
    Json env = Json::object();
    for (const BashEnvVar& v : cmd.envVars)
        env[v.name] = v.value;
    Json redirects = Json::array();
    for (const BashRedirect& r : cmd.redirects)
        redirects.push_back(Json{{"op", r.op}, {"target", r.target}});
    return Json{{"argv", cmd.argv}, {"env", std::move(env)}, {"redirects", std::move(redirects)}};
}

// Heredoc placeholders without their per-call stamp, so that a table of results stays stable.
std::string unstamped(std::string text)
{
    // The placeholder "__HEREDOC_0_12_34" becomes "__HEREDOC_0"; being static, the expression is
    // compiled once.
    static const std::regex stamp("(__HEREDOC_\\d+)_\\d+_\\d+");
    return std::regex_replace(text, stamp, "$1");
}

Json tokensJson(const std::vector<ShellToken>& tokens)
{
    Json out = Json::array();
    for (const ShellToken& t : tokens)
        out.push_back(unstamped(t.toString()));
    return out;
}

} // namespace

Json bashCommandsJson(const BashSecurityParse& parse)
{
    if (const auto* simple = std::get_if<BashParseSimple>(&parse)) {
        Json commands = Json::array();
        for (const BashSimpleCommand& cmd : simple->commands)
            commands.push_back(commandJson(cmd));
        return Json{{"commands", std::move(commands)}};
    }
    // Refusals from the checks of the raw text carry no code, which shows here as null.
    if (const auto* refused = std::get_if<BashParseTooComplex>(&parse))
        return Json{{"refused", refused->reason}, {"code", refused->code ? Json(*refused->code) : Json(nullptr)}};
    return Json{{"refused", kLengthRefusal}, {"code", nullptr}};
}

Json bashCommandsJson(std::string_view command) { return bashCommandsJson(parseBashForSecurity(command)); }

Json bashAnalysisJson(std::string_view command)
{
    Json out = Json::object();
    out["command"] = std::string(command);
    const BashSecurityParse parse = parseBashForSecurity(command);
    out["parse"] = bashCommandsJson(parse);
    if (const auto* simple = std::get_if<BashParseSimple>(&parse)) {
        const BashSemanticCheck check = checkBashSemantics(simple->commands);
        // Null stands both for no finding and, in the other branch, for a refused command; "parse"
        // tells them apart.
        out["semantics"] = check.reason ? Json(*check.reason) : Json(nullptr);
    } else {
        out["semantics"] = nullptr;
    }
    const std::string prepared = preprocessShellCommand(command);
    try {
        const std::vector<ShellToken> tokens = tokenizeShell(prepared);
        out["tokens"] = tokensJson(tokens);
        Json splits = Json::array();
        for (const auto& part : splitCompoundCommand(tokens))
            splits.push_back(tokensJson(part));
        out["splits"] = std::move(splits);
    } catch (const ShellParseException& e) {
        // An error thrown while splitting also lands here and replaces the tokens stored a moment
        // before.
        out["tokens"] = e.toString();
        out["splits"] = nullptr;
    }
    // This splitter starts from the raw command and can fail by itself, hence its own try block.
    try {
        out["quotedSplits"] = splitCompoundCommandQuoted(command);
    } catch (const ShellParseException& e) {
        out["quotedSplits"] = e.toString();
    }
    const RedirectExtraction redirects = extractOutputRedirections(command);
    Json targets = Json::array();
    for (const OutputRedirection& r : redirects.redirections)
        targets.push_back(Json{{"op", r.op}, {"target", r.target}});
    out["redirections"] = Json{{"targets", std::move(targets)}, {"dangerous", redirects.hasDangerousRedirection}};
    Json rules = Json::array();
    // std::get throws on another alternative, so the loop relies on suggestions being
    // AddRulesUpdate values.
    for (const PermissionUpdate& update : bashSuggestionForCommand(command, "project", nullptr))
        for (const PermissionRule& rule : std::get<AddRulesUpdate>(update).rules)
            rules.push_back(rule.ruleContent.value_or(""));
    out["suggestions"] = std::move(rules);
    out["seed"] = computePrefixSeed(command, std::nullopt);
    return out;
}

} // namespace tallisk
