#pragma once

// Which words of a Bash line may still run as a command. Only what a table proves is data stays
// out: an operand of a program that runs nothing, an option value that is no program, the value
// of a variable that only sets a format. Every other word, an unknown program's and an unknown
// variable's included, may name a command, and deny rules are held against the names in it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

struct BashNamedCommands;

// Whether an assignment of this variable only sets a format, a locale or a build mode.
bool isKnownDataVariable(const std::string& name);

// Whether setting this shell variable changes nothing a later command of the line runs or
// loads: a lowercase name of the shell's own, or a variable that only sets a format.
bool isInertShellVariable(const std::string& name);

// Whether a word is a URL of a git transport that runs a command or talks over descriptors.
bool isGitCommandTransport(const std::string& word);

// Whether an option word ("--name" or "--name=value") names `full` (written without the
// dashes) in full or, as getopt, git and make take it, by any start of it.
bool longOptionNames(const std::string& word, std::string_view full);

// The names a word may run once a shell or another language's interpreter reads it: the pieces
// between shell and code punctuation, with quotes and escapes removed as well as kept.
std::vector<std::string> commandNamesIn(std::string_view text);

// The names in the words of the named commands that no table proves are data, and whether a
// program no table knows reads a file from its input or a descriptor ("make -f -"), or a
// builtin evaluates a subscript that holds a value the line does not show.
// A word only run time spells out, as a glob of what it may become: a glob as it is, each
// substitution or expansion as "*", quotes removed; `expansion` when it holds one of those.
struct RuntimeWord {
    std::string pattern;
    bool expansion = false;
    bool operator==(const RuntimeWord&) const = default;
};

struct WordsThatMayRun {
    std::vector<std::string> names;
    // A word a program may hand to a shell builds a command's name there at run time ("$(…) f").
    bool runtimeCommandWord = false;
    // The words among them that only run time spells out, as patterns of what they may become.
    std::vector<RuntimeWord> patterns;
    bool readsHiddenInput = false;
};
WordsThatMayRun wordsThatMayRun(const BashNamedCommands& named, bool caseInsensitiveFileSystem);

// Whether the line runs a file it names elsewhere as well: a script it writes and then hands a
// shell ("echo … > s; bash s"), or a program it copies or links first ("cp /bin/rm x; ./x").
bool runsFileTheLineWrites(const BashNamedCommands& named, std::string_view command);

// Whether a deny or ask rule's command (its first word, and its later literal words) is among
// the names; a rule of more words also where its first word is one of the line's programs.
bool ruleCommandAmong(const std::string& ruleContent, const std::vector<std::string>& names,
                      const std::vector<std::string>& programs, bool caseInsensitiveFileSystem);

// Whether a word only run time spells out may become the rule's command: `certain` where a glob
// of the line matches one of its words (bash expands it to that name when such a file is there),
// `possible` where a substitution or expansion stands where the rule's later words go.
enum class RuntimeReach { none, possible, certain };
RuntimeReach ruleCommandReachedAtRunTime(const std::string& ruleContent, const std::vector<std::string>& names,
                                         const std::vector<RuntimeWord>& patterns, const std::vector<std::string>& programs,
                                         bool caseInsensitiveFileSystem);

// The options whose value a program of the data tables runs, as a program takes them on its line:
// "--name" (any start of it, "=value" or the next word), "-x" (attached or next, in a cluster of
// letters) or a single-dash word; `rest` when every word after it is the command. git's
// subcommands appear as "git SUB".
struct RunningOption {
    std::string program;
    std::string option;
    bool rest = false;
    // Its value names a file of settings the program loads, whose commands the line does not show.
    bool loads = false;
    // What the value starts with to be a shell line ("ProxyCommand=" of ssh -o, "shell " of gdb -ex).
    std::string valuePrefix;
    // The option is a subcommand, and its operands are the shell lines (tmux new-session 'cmd').
    bool subcommand = false;
};
std::vector<RunningOption> runningOptionTable();
// Whether a word of `program`'s line (git's as "git SUB") is one of those options.
bool isRunningOption(const std::string& program, const std::string& word);

// The shell lines a command hands to a shell as the tables say: the value of a running option,
// the words after one that runs the rest, the value a program outside the data table runs (ssh -o
// ProxyCommand=, gdb -ex 'shell …', less +!…, tmux new-session …), the remote shell tar starts for
// an archive on another host. The walk names each as a line of its own.
std::vector<std::string> shellLinesACommandRuns(const std::vector<std::string>& argv);

// Whether the data table lists the program.
bool isDataProgram(const std::string& program);

// The host of an archive tar reaches through a remote shell: "-f host:file" without --force-local.
std::optional<std::string> tarRemoteArchiveHost(const std::vector<std::string>& argv);

} // namespace tallisk
