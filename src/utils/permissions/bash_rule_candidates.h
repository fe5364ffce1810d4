#pragma once

// The texts Bash rules are matched against: the command as meant, without harmless wrappers,
// safe environment assignments and redirections.

#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/permission_rule.h"
#include "utils/permissions/shell_glob.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallisk {

struct BashSimpleCommand;

// Windows and macOS file systems find a program whatever the letter case of its name.
bool hostFileSystemIgnoresCase();

// Removes leading comment lines, assignments of known harmless variables and the wrappers
// timeout, time, nice, stdbuf and nohup from the command text.
std::string stripSafeWrappers(const std::string& command);
// The word texts of one segment without redirection operators and their targets.
std::vector<std::string> stripRedirectsFromArgv(const std::vector<ShellToken>& tokens);
std::vector<std::string> stripWrappersFromArgv(std::vector<std::string> words);
// Whether an assignment of this variable can change what runs or run code (PATH, LD_*, GIT_*, …).
bool isDangerousEnvAssignmentName(const std::string& name);

// Distinct texts, in the order found. Never throws: an untokenizable command gives only its
// wrapper-stripped text.
std::vector<std::string> bashRuleCandidates(const std::string& command);
// The candidates plus the same commands with the program reached another way: through a path
// (/bin/rm), through `command`, `env` or `builtin`, and, where the file system ignores letter
// case, in lower case. Only deny lists get these: an allow for rm must not allow /tmp/x/rm.
std::vector<std::string> bashDenyRuleCandidates(const std::string& command, bool caseInsensitiveFileSystem);
// The same, starting from the command's bashRuleCandidates a caller already has.
std::vector<std::string> bashDenyRuleCandidates(const std::string& command, std::vector<std::string> candidates,
                                                bool caseInsensitiveFileSystem);

// The texts deny and ask rules see for the commands of the security walk, those inside
// substitutions and on later lines included: each command's own text and its words, with the
// wrapper and launcher forms a command of the line gets.
std::vector<std::string> walkedCommandRuleForms(const std::vector<BashSimpleCommand>& commands, bool caseInsensitiveFileSystem);

// The rule texts of every command the line may run, as nameBashCommands names them (groups,
// functions, brace expansion, wrappers, eval and shell strings included), and whether some
// command's program is only known at run time. Only deny and ask rules see these.
struct BashNamedRuleForms {
    std::vector<std::string> forms;
    bool runtimeCommandWord = false;
    // The names in the words no table proves are data, and in the whole line.
    std::vector<std::string> mayRun;
    // Those of the words that only run time spells out.
    std::vector<RuntimeWord> mayRunPatterns;
    std::vector<std::string> lineNames;
    // The programs of the named commands: a rule for one subcommand ("git push") holds where
    // the subcommand is among a program's words that may run ("git -c alias.p=push p").
    std::vector<std::string> programs;
    // A program runs a script the text does not show; any name on the line may reach it.
    bool hiddenScript = false;
    // A program gets a variable in its environment that no table knows to be harmless: it may
    // name a settings file, options or code the program loads.
    bool unknownEnvironment = false;
    // A statement of the line sets such a variable, or PATH, and a program runs after it: the
    // variable holds for the rest of the line as a prefix holds for one command.
    bool setsEnvironment = false;
    // The named commands' words, the program named as a rule names it ("git-push" as "git push").
    std::vector<std::vector<std::string>> commands;
    // A command word is a function or alias of the user's shell: it runs a body the line does
    // not show, whose names are among mayRun.
    bool shellDefined = false;
    // The glob options the line may turn on: its command words are matched under them.
    ShellGlobOptions globOptions;
};
std::shared_ptr<const BashNamedRuleForms> namedCommandRuleForms(const std::string& command,
                                                                bool caseInsensitiveFileSystem = hostFileSystemIgnoresCase());

// The texts a rule for a program's subcommand ("git push:*") sees for the named commands: each
// command as its program reads it, its own options before each subcommand word left out.
std::vector<std::string> subcommandReadings(const std::string& ruleContent, const BashNamedRuleForms& named);

struct NamedCommandRuleMatch {
    std::string behavior; // "deny" or "ask"
    std::string layer;
    PermissionRule rule;
};
// The deny, else the ask, of the Bash content rules over the named commands. A program decided
// at run time could be any of them: then any Bash content rule of the behavior applies.
std::optional<NamedCommandRuleMatch> matchNamedCommandRules(const PermissionRules& rules, const BashNamedRuleForms& named);
// Whether any deny or ask rule with content is for Bash: without one the named commands need not be known.
bool hasBashDenyOrAskContentRules(const PermissionRules& rules);

// The Bash rule decision for a command: deny lists against the deny candidates, then ask and
// allow lists against the candidates.
std::optional<PermissionRuleMatch> matchBashCommandRules(const PermissionRules& rules, const std::string& command,
                                                         bool caseInsensitiveFileSystem = hostFileSystemIgnoresCase());

bool commandHasAnyCd(const std::vector<std::vector<ShellToken>>& segments, const std::optional<std::string>& cwd);

// A command's tokens (after heredocs and line continuations when `preprocess`) and its
// sub-commands, made once for the few texts in hand: one decision reads the same line in many
// of its checks. `parsed` is false for a text that does not tokenize.
struct ShellSegments {
    bool parsed = false;
    std::vector<ShellToken> tokens;
    std::vector<std::vector<ShellToken>> segments;
};
std::shared_ptr<const ShellSegments> shellSegmentsCached(std::string_view command, bool preprocess = true);

} // namespace tallisk
