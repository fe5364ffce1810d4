#pragma once

// Every command a bash line may run, named as far as the text tells: the commands of groups,
// case arms, function bodies, substitutions and lines the security walk refuses, the words that
// brace expansion and ANSI-C quoting make, and the commands that wrappers (sudo, xargs, find
// -exec, env -S, time, …), eval, shell strings (bash -c, su -c, a here-string to sh) and the
// values the tables say a program hands to a shell (git rebase -x, ssh -o ProxyCommand=) run.
// Deny and ask rules are matched against all of them; nothing here allows anything.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallisk {

struct BashNamedCommands {
    // Word lists in the order found; a wrapped command appears with its wrapper and without.
    // A word that is only known at run time holds kCmdSubOutput.
    std::vector<std::vector<std::string>> commands;
    // Some command's program is decided at run time (a substitution, a variable or a glob as the
    // command word, a shell string with run-time parts), or part of the text could not be read.
    bool runtimeCommandWord = false;
    // Per command: its words from this index on were named as commands of their own (the command
    // a wrapper runs, a shell string); the words before it are the program's own.
    std::vector<std::size_t> namedFrom;
    // What a here-document or here-string feeds a command's input, with the command's index.
    std::vector<std::pair<std::size_t, std::string>> inputs;
    // The line's assignments, standalone and before a command, as NAME and value.
    std::vector<std::pair<std::string, std::string>> assignments;
    // The names of those a program gets in its environment: before its command word or given to
    // env or sudo.
    std::vector<std::string> environment;
    // The names the line's own statements set (an assignment, a declaration, read, mapfile,
    // printf -v): they hold for every command after them, and an exported or already exported
    // one reaches those programs' environments. Each with the index of the first command after it.
    std::vector<std::pair<std::string, std::size_t>> setVariables;
    // A program runs a script the text does not show: a shell or an interpreter reading its
    // input or a file descriptor, xargs or at building commands from their input.
    bool hiddenScript = false;
};

BashNamedCommands nameBashCommands(std::string_view command);
// The same for the command's cached tree; one decision names one command once.
std::shared_ptr<const BashNamedCommands> nameBashCommandsCached(std::string_view command);

// The launchers whose options the walk knows, each with the short letters and long options
// that take a value and how many operands stand before the command; and the shells.
struct BashLauncherSpec {
    std::string name;
    std::string shortValue;
    std::vector<std::string> longValue;
    std::size_t operands = 0;
};
std::vector<BashLauncherSpec> bashLauncherTable();
std::vector<std::string> bashShellNames();
// Whether the program (by path or name) is a launcher the walk names the command of: one of the
// table's, or env. The one list the deny side unwraps and an allow rule on a launcher defers by.
bool isBashLauncher(const std::string& program);
// What a command's words run besides the command itself, as the walk names it (behind a
// launcher, in a shell string, find's -exec, watch, su -c …): each command without its
// launchers, and the names of the variables the launchers give it. `runsOthers` for a command
// that runs any (a launcher always does, even one whose command the walk cannot name).
struct LaunchedCommands {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> environment;
    bool hiddenScript = false;
    bool runsOthers = false;
    // Every launcher on the way only changes when or how the command runs (nice, timeout, env …),
    // not as whom or where (sudo, chroot), nor watches it (strace).
    bool passThrough = false;
};
LaunchedCommands commandsALauncherRuns(const std::vector<std::string>& argv);
// The programs that run commands from text they read: whether their input is such text (with at
// most `operandsBefore` operands), the options whose value names a file of it, whether every
// operand is one, the options that run a command given as "|command" or "!command" (and the
// letters that take a value in a cluster with them), the options after which the input is not
// read, and the commands of the program's own that read a file of commands.
struct BashRunInputProgram {
    std::string name;
    bool readsInput = false;
    std::size_t operandsBefore = 0;
    bool operandScripts = false;
    std::vector<std::string> scriptFiles;
    std::vector<std::string> pipedOutput;
    std::string clusterValues;
    std::vector<std::string> noInput;
    std::vector<std::string> sourceCommands;
    // Its input, and the value of a code option, is code the walk cannot spell out.
    bool inputIsCode = false;
    std::vector<std::string> codeOptions;
};
std::vector<BashRunInputProgram> bashRunInputTable();
// Whether an operand names the program's own input or a descriptor ("-", /dev/stdin, /dev/fd/3).
bool namesInputDescriptor(std::string_view operand);

// The variables a builtin of `argv` sets: "printf -v NAME", the names read, mapfile and
// readarray store into, those declare, typeset, local, export and readonly give.
std::vector<std::string> variablesABuiltinSets(const std::vector<std::string>& argv);
// The same words as given, subscript and "=value" kept ("a[$i]=1").
std::vector<std::string> variableWordsABuiltinSets(const std::vector<std::string>& argv);

// How an interpreter of another language takes its options: whether a word of its options gives
// code or a module to run (the rest of the word or the next word), or takes the next word as a
// value that is no script.
bool isInterpreterProgram(const std::string& program);
bool interpreterOptionNamesCode(const std::string& program, const std::string& word);
bool interpreterOptionHasValue(const std::string& program, const std::string& word);

// The command git's ext:: transport runs for a URL word, as shell text ("ext::sh -c rm% a.txt"
// runs sh with "-c" and "rm a.txt"); nothing for any other word.
std::optional<std::string> gitExtTransportCommand(const std::string& word);

// Brace expansion of one unquoted word ("{rm,a.txt}" gives rm and a.txt, "a{1..3}" a1 a2 a3);
// at most `limit` words, the word itself when it holds none.
std::vector<std::string> expandBraces(std::string_view word, std::size_t limit = 256);

} // namespace tallisk
