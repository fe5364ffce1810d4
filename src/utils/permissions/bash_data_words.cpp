#include "utils/permissions/bash_data_words.h"

#include "utils/bash/bash_named_commands.h"
#include "utils/bash/bash_security.h"
#include "utils/bash/bash_subcommands.h"
#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_writers.h"
#include "utils/permissions/permission_rule.h"
#include "utils/permissions/sed_validation.h"
#include "utils/permissions/shell_glob.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>

namespace tallisk {

namespace bash_data_words {

std::string lowerText(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The program a word names: its last path component, in the letter case the file system keeps.
std::string programOfWord(std::string word, bool caseInsensitive)
{
    const std::size_t slash = word.find_last_of("/\\");
    if (slash != std::string::npos && slash + 1 < word.size())
        word = word.substr(slash + 1);
    if (caseInsensitive) {
        word = lowerText(std::move(word));
        if (word.size() > 4 && word.ends_with(".exe"))
            word.resize(word.size() - 4);
    }
    return word;
}

// A program that runs nothing of its words, but for the options listed: their value is a
// program, a command or a script (`valueRuns`, long names without "--", short letters,
// single-dash words), or every word after them is a command (`restRuns`).
struct DataProgram {
    std::string_view name;
    std::initializer_list<std::string_view> valueRuns = {};
    std::string_view shortValueRuns = {};
    std::initializer_list<std::string_view> restRuns = {};
    std::string_view shortRestRuns = {};
    std::initializer_list<std::string_view> dashValueRuns = {};
    // Options whose value names a file of settings the program loads, and the programs or
    // commands it names run: text the line does not show.
    std::initializer_list<std::string_view> valueLoads = {};
    std::string_view shortValueLoads = {};
};

std::span<const DataProgram> dataPrograms()
{
    static const DataProgram programs[] = {
        {"echo"}, {"printf"}, {"cat"}, {"tac"}, {"ls"}, {"dir"}, {"grep"}, {"egrep"}, {"fgrep"}, {"head"}, {"tail"},
        {"wc"}, {"stat"}, {"file"}, {"cut"}, {"tr"}, {"basename"}, {"dirname"}, {"realpath"}, {"readlink"},
        {"pwd"}, {"du"}, {"df"}, {"which"}, {"whereis"}, {"true"}, {"false"}, {"test"}, {"["}, {"cd"}, {"pushd"},
        {"popd"}, {"mkdir"}, {"touch"}, {"rm"}, {"rmdir"}, {"cp"}, {"mv"}, {"ln"}, {"chmod"}, {"chown"}, {"chgrp"},
        {"diff"}, {"cmp"}, {"comm"}, {"uniq"}, {"nl"}, {"tee"}, {"od"}, {"hexdump"}, {"xxd"}, {"md5sum"},
        {"sha1sum"}, {"sha256sum"}, {"sha512sum"}, {"cksum"}, {"base64"}, {"id"}, {"whoami"}, {"uname"},
        {"tree"}, {"jq"}, {"column"}, {"paste"}, {"join"}, {"fold"}, {"seq"}, {"sleep"}, {"kill"}, {"ps"},
        {"pgrep"}, {"pkill"}, {"lsof"}, {"date"}, {"curl"}, {"wget", {"use-askpass"}, {}, {}, {}, {}, {"config"}}, {"unzip"}, {"gzip"},
        {"gunzip"}, {"zcat"}, {"bzip2"}, {"xz"}, {"printenv"}, {"find"}, {"locale"}, {"nproc"}, {"free"},
        {"uptime"}, {"sort", {"compress-program"}},
        {"rg", {"pre", "hostname-bin"}},
        {"fd", {}, {}, {"exec", "exec-batch"}, "xX"},
        {"fdfind", {}, {}, {"exec", "exec-batch"}, "xX"},
        {"tar", {"to-command", "use-compress-program", "checkpoint-action", "info-script", "new-volume-script",
                 "rsh-command", "rmt-command"},
         "IF"},
        {"rsync", {"rsh", "rsync-path"}, "e"},
        {"zip", {"unzip-command"}, {}, {}, {}, {"-TT"}},
        {"man", {"pager", "browser", "html"}, "PH", {}, {}, {}, {"config-file"}, "C"},
        // Only their assignments can carry a command; the value tables judge those.
        {"export"}, {"declare"}, {"typeset"}, {"local"}, {"readonly"}, {"unset"}, {"env", {"split-string"}, "S"},
    };
    return programs;
}

std::span<const DataProgram> gitDataSubcommands();

const DataProgram* programIn(std::span<const DataProgram> table, const std::string& name)
{
    for (const DataProgram& p : table)
        if (p.name == name)
            return &p;
    return nullptr;
}

const DataProgram* dataProgram(const std::string& program) { return programIn(dataPrograms(), program); }

// git's subcommands that run nothing of their words but for the listed options.
const DataProgram* gitDataSubcommand(const std::string& sub) { return programIn(gitDataSubcommands(), sub); }

std::span<const DataProgram> gitDataSubcommands()
{
    static const DataProgram subcommands[] = {
        {"status"}, {"diff"}, {"log"}, {"show"}, {"add"}, {"commit"}, {"branch"}, {"checkout"}, {"switch"},
        {"restore"}, {"reset"}, {"merge"}, {"stash"}, {"tag"}, {"remote"}, {"blame"}, {"ls-files"}, {"ls-tree"},
        {"rev-parse"}, {"rev-list"}, {"describe"}, {"shortlog"}, {"cherry-pick"}, {"revert"}, {"mv"}, {"rm"},
        {"init"}, {"show-ref"}, {"reflog"}, {"cat-file"}, {"whatchanged"},
        {"grep", {"open-files-in-pager"}, "O"},
        {"fetch", {"upload-pack"}},
        {"pull", {"upload-pack"}},
        {"push", {"receive-pack", "exec"}},
        {"clone", {"upload-pack", "config"}, "uc"},
        {"ls-remote", {"upload-pack"}},
        {"rebase", {"exec"}, "x"},
        {"difftool", {"extcmd", "tool"}, "xt"},
        {"filter-branch", {"setup", "env-filter", "tree-filter", "index-filter", "parent-filter", "msg-filter",
                           "commit-filter", "tag-name-filter"}},
    };
    return subcommands;
}

// Programs outside the data table that hand a value of theirs to a shell: the options that give
// it (long, short or single-dash words; "+" for a word that starts with it), the settings of
// "-o KEY=VALUE" that are one (`keys`), and the commands of the program's own language whose
// rest is one (`commands`: "shell cmd", "!cmd"). With `subcommands` the options are the
// program's subcommands, and each operand after one is a shell line.
struct ShellRoute {
    std::string_view name;
    std::initializer_list<std::string_view> options;
    std::initializer_list<std::string_view> keys = {};
    std::initializer_list<std::string_view> commands = {};
    bool subcommands = false;
    // "(cmd)" is a command substitution of the language, as "$(cmd)" is of bash.
    bool parenSubstitutes = false;
};

std::span<const ShellRoute> shellRoutes()
{
    static const std::initializer_list<std::string_view> kSshCommands{"proxycommand", "localcommand", "knownhostscommand"};
    static const std::initializer_list<std::string_view> kGdbOptions{
        "-ex", "--ex", "-eval-command", "--eval-command", "-iex", "--iex", "-init-eval-command", "--init-eval-command"};
    static const std::initializer_list<std::string_view> kGdbCommands{"shell", "!", "pipe", "|"};
    static const ShellRoute routes[] = {
        {"ssh", {"-o"}, kSshCommands},
        {"scp", {"-o"}, kSshCommands},
        {"sftp", {"-o"}, kSshCommands},
        {"gdb", kGdbOptions, {}, kGdbCommands},
        {"gdb-multiarch", kGdbOptions, {}, kGdbCommands},
        {"less", {"+"}, {}, {"!"}},
        {"npx", {"-c", "--call"}},
        {"fish", {"-c", "--command", "-C", "--init-command"}, {}, {}, false, true},
        {"psql", {"-c", "--command"}, {}, {"\\!"}},
        {"mysql", {"-e", "--execute"}, {}, {"system", "\\!"}},
        {"mariadb", {"-e", "--execute"}, {}, {"system", "\\!"}},
        {"tmux",
         {"new-session", "new", "new-window", "neww", "split-window", "splitw", "respawn-pane", "respawnp",
          "respawn-window", "respawnw", "run-shell", "run", "if-shell", "if", "pipe-pane", "pipep", "display-popup", "popup"},
         {}, {}, true},
    };
    return routes;
}

const ShellRoute* shellRoute(const std::string& program)
{
    for (const ShellRoute& r : shellRoutes())
        if (r.name == program)
            return &r;
    return nullptr;
}

// The value a word of the line gives to `option`: "+value", "-xvalue" (alone or at the end of
// a cluster of letters), "--name=value" (by any start of the name), or the next word.
std::optional<std::string> routeOptionValue(std::string_view option, const std::vector<std::string>& argv, std::size_t& i)
{
    const std::string& w = argv[i];
    const auto next = [&]() -> std::optional<std::string> {
        return i + 1 < argv.size() ? std::optional<std::string>(argv[++i]) : std::nullopt;
    };
    if (option == "+")
        return w.starts_with('+') ? std::optional<std::string>(w.substr(w.find_first_not_of('+') == std::string::npos
                                                                              ? w.size()
                                                                              : w.find_first_not_of('+')))
                                  : std::nullopt;
    if (w == option)
        return next();
    if (option.starts_with("--")) {
        if (!longOptionNames(w, option.substr(2)) || w.size() < 4)
            return std::nullopt;
        return w.find('=') != std::string::npos ? std::optional<std::string>(w.substr(w.find('=') + 1)) : next();
    }
    if (option.size() > 2)
        return w.starts_with(std::string(option) + "=") ? std::optional<std::string>(w.substr(option.size() + 1))
                                                        : std::nullopt;
    if (w.size() < 3 || w[0] != '-' || w[1] == '-')
        return std::nullopt;
    for (std::size_t k = 1; k < w.size() && std::isalpha(static_cast<unsigned char>(w[k])); ++k)
        if (w[k] == option[1])
            return k + 1 < w.size() ? std::optional<std::string>(w.substr(k + 1)) : next();
    return std::nullopt;
}

// The shell lines in a value the route gives: the value itself, the value of a listed "-o" setting,
// or the rest after each listed command of the program's own language.
void routeLines(const ShellRoute& r, const std::string& value, std::vector<std::string>& out)
{
    if (r.keys.size() > 0) {
        const std::size_t end = value.find_first_of("= \t");
        if (end == std::string::npos)
            return;
        const std::string key = lowerText(value.substr(0, end));
        if (std::find(r.keys.begin(), r.keys.end(), key) != r.keys.end())
            out.push_back(value.substr(std::min(value.find_first_not_of("= \t", end), value.size())));
        return;
    }
    if (r.commands.size() == 0) {
        std::string line = value;
        if (r.parenSubstitutes)
            for (std::size_t at = line.find('('); at != std::string::npos; at = line.find('(', at + 2))
                if (at == 0 || line[at - 1] != '$')
                    line.insert(at, 1, '$');
        out.push_back(std::move(line));
        return;
    }
    for (std::string_view c : r.commands) {
        const bool word = std::isalpha(static_cast<unsigned char>(c.front())) != 0;
        for (std::size_t at = value.find(c); at != std::string::npos; at = value.find(c, at + 1)) {
            const std::size_t after = at + c.size();
            if (word && ((at > 0 && std::string_view(" \t\n;").find(value[at - 1]) == std::string_view::npos) ||
                         (after < value.size() && std::string_view(" \t").find(value[after]) == std::string_view::npos)))
                continue;
            std::string rest = value.substr(after);
            // "pipe COMMAND | SHELL COMMAND": the shell's part follows the bar.
            if (c == "pipe" || c == "|")
                rest = rest.find('|') == std::string::npos ? std::string() : rest.substr(rest.find('|') + 1);
            out.push_back(std::move(rest));
        }
    }
}

const std::vector<std::string>& shells()
{
    static const std::vector<std::string> names = bashShellNames();
    return names;
}

bool isAssignmentWord(const std::string& w)
{
    const std::size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0 || std::isdigit(static_cast<unsigned char>(w[0])))
        return false;
    return std::all_of(w.begin(), w.begin() + long(eq), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Adds the words of `argv[from, to)` that `program` may run to `out`; the values it runs as a
// command or a shell line also to `runs`, and `loads` where an option names a file of settings
// whose commands the line does not show.
void judgeOptions(const DataProgram& program, const std::vector<std::string>& argv, std::size_t from, std::size_t to,
                  std::vector<std::string>& out, std::vector<std::string>* runs = nullptr, bool* loads = nullptr)
{
    const auto run = [&](std::string value) {
        if (runs)
            runs->push_back(value);
        out.push_back(std::move(value));
    };
    const auto runRest = [&](std::size_t at) {
        std::string line;
        for (std::size_t k = at; k < to; ++k)
            line += (line.empty() ? "" : " ") + shellEscapeArg(argv[k]);
        if (runs && !line.empty())
            runs->push_back(line);
        out.insert(out.end(), argv.begin() + long(at), argv.begin() + long(to));
    };
    const auto load = [&] {
        if (loads)
            *loads = true;
    };
    for (std::size_t i = from; i < to; ++i) {
        const std::string& w = argv[i];
        // A substitution left in a word runs where the program evaluates it: the subscript of
        // "printf -v" and "test -v" is arithmetic, and arithmetic expands $( ) and ` `.
        if (w.find("$(") != std::string::npos || w.find('`') != std::string::npos) {
            out.push_back(w);
            // An option's value may still be what the program runs.
            if (!w.starts_with('-'))
                continue;
        }
        if (w == "--")
            return;
        if (isAssignmentWord(w)) {
            if (!isKnownDataVariable(w.substr(0, w.find('='))))
                out.push_back(w.substr(w.find('=') + 1));
            continue;
        }
        // wget runs the commands of its startup file from -e, use_askpass among them.
        if (program.name == "wget" && (w == "-e" || longOptionNames(w, "execute") ||
                                       (w.starts_with("-e") && w.size() > 2 && w[2] != '-'))) {
            const bool apart = w == "-e" || (w.starts_with("--") && w.find('=') == std::string::npos);
            std::string value = apart ? (i + 1 < to ? argv[++i] : std::string())
                                : w.starts_with("--") ? w.substr(w.find('=') + 1) : w.substr(2);
            if (lowerText(value).find("askpass") != std::string::npos)
                run(value.substr(value.find('=') == std::string::npos ? 0 : value.find('=') + 1));
            continue;
        }
        if (w.starts_with("--")) {
            const auto names = [&w](std::initializer_list<std::string_view> list) {
                return std::any_of(list.begin(), list.end(), [&w](std::string_view o) { return longOptionNames(w, o); });
            };
            if (names(program.restRuns)) {
                out.push_back(w);
                runRest(i + 1);
                return;
            }
            const bool runsValue = names(program.valueRuns);
            const bool loadsValue = names(program.valueLoads);
            if (runsValue || loadsValue) {
                std::string value = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1)
                                    : i + 1 < to                     ? argv[++i]
                                                                     : std::string();
                if (loadsValue)
                    load();
                // tar's checkpoint action runs what follows "exec=".
                if (runsValue && program.name == "tar" && value.starts_with("exec="))
                    value.erase(0, 5);
                if (runsValue)
                    run(std::move(value));
            }
            continue;
        }
        // tar's first word may bundle its letters without a dash; each letter that takes a
        // value takes the next word, in the order of the letters.
        if (program.name == "tar" && i == from && !w.empty() && w[0] != '-' &&
            std::all_of(w.begin(), w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
            std::size_t next = i + 1;
            for (char c : w) {
                if (std::string_view("fbCFgHIKLNTVX").find(c) == std::string_view::npos || next >= to)
                    continue;
                if (program.shortValueRuns.find(c) != std::string_view::npos)
                    run(argv[next]);
                ++next;
            }
            i = next - 1;
            continue;
        }
        if (w.size() < 2 || w[0] != '-')
            continue;
        if (const auto dashed = std::find_if(program.dashValueRuns.begin(), program.dashValueRuns.end(),
                                             [&w](std::string_view o) { return w.starts_with(o); });
            dashed != program.dashValueRuns.end()) {
            if (w.size() > dashed->size())
                run(w.substr(dashed->size() + (w[dashed->size()] == '=' ? 1 : 0)));
            else if (i + 1 < to)
                run(argv[++i]);
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (program.shortRestRuns.find(w[k]) != std::string_view::npos) {
                // "-xrm a.txt" runs rm as well as "-x rm a.txt".
                if (k + 1 < w.size()) {
                    std::string line = shellEscapeArg(w.substr(k + 1));
                    for (std::size_t m = i + 1; m < to; ++m)
                        line += " " + shellEscapeArg(argv[m]);
                    if (runs)
                        runs->push_back(line);
                    out.push_back(w.substr(k + 1));
                    out.insert(out.end(), argv.begin() + long(i) + 1, argv.begin() + long(to));
                    return;
                }
                runRest(i + 1);
                return;
            }
            const bool runsValue = program.shortValueRuns.find(w[k]) != std::string_view::npos;
            if (runsValue || program.shortValueLoads.find(w[k]) != std::string_view::npos) {
                std::string value = k + 1 < w.size() ? w.substr(k + 1) : i + 1 < to ? argv[++i] : std::string();
                if (runsValue)
                    run(std::move(value));
                else
                    load();
                break;
            }
        }
    }
}

// A word of an option no table knows, and each value it may carry attached to one of its letters:
// "-xrm a.txt" may be "-x" given "rm a.txt", "-fxrm" "-f -x rm".
void addWithAttachedValues(const std::string& w, std::vector<std::string>& out)
{
    out.push_back(w);
    if (w.size() < 3 || w[0] != '-' || w[1] == '-')
        return;
    for (std::size_t k = 2; k < w.size() && std::isalnum(static_cast<unsigned char>(w[k - 1])); ++k)
        out.push_back(w.substr(k));
}

// Where the subcommand of a tool stands after the tool's own options; nothing when an option no
// table knows leaves more than one word that may be it.
std::optional<std::size_t> subcommandAt(const std::vector<std::string>& argv, std::size_t to)
{
    const std::vector<std::size_t> at = operandPositions(std::vector<std::string>(argv.begin(), argv.begin() + long(to)), 1);
    if (at.size() > 1)
        return std::nullopt;
    return at.empty() ? to : at.front();
}

// Builtins that take variable names, where bash evaluates an array subscript as arithmetic, and
// arithmetic expands $( ), ` ` and the values of variables as code again.
bool takesArrayNames(const std::string& program)
{
    static const std::array<std::string_view, 9> builtins{"unset",  "declare", "typeset", "local",    "readonly",
                                                          "export", "read",    "mapfile", "readarray"};
    return std::find(builtins.begin(), builtins.end(), program) != builtins.end();
}

// The subscripts of the words of such a builtin: each may run a command; one that is more than
// arithmetic of numbers may run what the line does not show.
void judgeSubscripts(const std::string& program, const std::vector<std::string>& argv, std::size_t to,
                     std::vector<std::string>& out, bool& unseen)
{
    // The options of read and mapfile whose value is a prompt, a delimiter or a number.
    const bool reads = program == "read" || program == "mapfile" || program == "readarray";
    for (std::size_t i = 1; i < to; ++i) {
        const std::string& w = argv[i];
        if (w.starts_with("-") || w.starts_with("+")) {
            if (reads && w.size() == 2 && std::string_view("pdnNtuOsCc").find(w[1]) != std::string_view::npos)
                ++i;
            continue;
        }
        // A name only run time knows may be NAME[SUBSCRIPT] as well.
        if (containsAnyPlaceholder(w.substr(0, w.find('='))))
            unseen = true;
        const std::size_t open = w.find('[');
        if (open == std::string::npos)
            continue;
        const std::size_t eq = w.find("]=", open);
        const std::size_t close = eq != std::string::npos ? eq : w.rfind(']');
        const std::string subscript = w.substr(open + 1, close == std::string::npos || close < open ? std::string::npos
                                                                                                     : close - open - 1);
        out.push_back(subscript);
        // A name in it is evaluated too, and its value, from wherever it came, may hold $( ).
        if (subscript.find_first_not_of("0123456789 +-*/%()@") != std::string::npos)
            unseen = true;
    }
}

// printf -v and test -v take a variable's name, and bash evaluates its subscript as the
// builtins that set variables do: a name only run time knows may hide a command.
void judgeNameOptions(const std::string& program, const std::vector<std::string>& argv, std::size_t to,
                      std::vector<std::string>& out, bool& unseen)
{
    std::vector<std::string> names;
    if (program == "printf" && to > 1) {
        std::vector<std::string> words{program};
        words.insert(words.end(), argv.begin() + 1, argv.begin() + static_cast<std::ptrdiff_t>(to));
        names = variableWordsABuiltinSets(words);
    } else if (program == "test" || program == "[" || program == "[[") {
        for (std::size_t i = 1; i + 1 < to; ++i)
            if (argv[i] == "-v")
                names.push_back(argv[i + 1]);
    }
    for (const std::string& name : names)
        judgeSubscripts("read", {program, name}, 2, out, unseen);
}

// The value of an option of `argv` that `isOption` names: the rest of the word after its letter
// for a cluster ("-ne CODE", "-eCODE"), "=value", or the next word.
std::optional<std::string> optionValue(const std::vector<std::string>& argv, std::size_t to,
                                       const std::function<std::size_t(const std::string&)>& valueAt)
{
    for (std::size_t i = 1; i < to; ++i) {
        const std::string& w = argv[i];
        if (w == "--")
            break;
        const std::size_t at = valueAt(w);
        if (at == std::string::npos)
            continue;
        if (at < w.size())
            return w.substr(at);
        return i + 1 < to ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    }
    return std::nullopt;
}

// Whether inline code may start a process whose command it builds: the ways the usual languages
// start one or load code by a name they compute.
bool codeStartsProcesses(std::string code)
{
    code = lowerText(std::move(code));
    static const std::array<std::string_view, 25> starts{
        "system", "popen", "exec", "spawn", "subprocess", "child_process", "shell_exec", "passthru", "proc_open", "`",
        "qx", "%x", "open3", "pty", "fork", "__import__", "getattr", "eval", "importlib", "ctypes", "dlopen",
        "process.binding", "deno.command", "bun.spawn", "os.start"};
    return std::any_of(starts.begin(), starts.end(), [&code](std::string_view s) { return code.find(s) != std::string::npos; });
}

// Whether the program runs commands its own code builds from what the line does not show: an awk
// program with system() or a pipe to or from a command, a sed script that runs its pattern space
// (e, s///e), inline code of another language that starts processes.
bool runsCommandsItBuilds(const std::string& program, const std::vector<std::string>& argv, std::size_t to)
{
    if (isAwkProgram(program)) {
        const AwkLine a = awkLine(std::vector<std::string>(argv.begin(), argv.begin() + long(to)));
        return a.runs || a.unseenCode;
    }
    if (program == "sed" || program == "gsed") {
        try {
            for (const std::string& e : extractSedExpressions(std::vector<std::string>(argv.begin() + 1, argv.begin() + long(to))))
                for (const SedScriptCommand& c : parseSedScript(e))
                    if (c.command == 'e' || (c.command == 's' && c.flags.find('e') != std::string::npos))
                        return true;
        } catch (const SedValidationException&) {
            return true;
        }
        return false;
    }
    // The option that gives the code, alone or at the end of a cluster of letters ("-ne").
    const bool python = program.starts_with("python") || program.starts_with("pypy");
    const std::string_view letters = python                                        ? "c"
                                     : program == "perl"                           ? "eE"
                                     : program == "ruby"                           ? "e"
                                     : program == "php"                            ? "rBRE"
                                     : program == "lua" || program == "luajit"     ? "e"
                                     : program == "node" || program == "nodejs" || program == "deno" || program == "bun" ||
                                               program == "ts-node" || program == "tsx"
                                         ? "ep"
                                         : "";
    if (letters.empty())
        return false;
    const std::optional<std::string> code = optionValue(argv, to, [letters](const std::string& w) -> std::size_t {
        if (w == "--eval" || w == "--print")
            return w.size();
        if (w.starts_with("--eval=") || w.starts_with("--print="))
            return w.find('=') + 1;
        if (w.size() < 2 || w[0] != '-' || w[1] == '-')
            return std::string::npos;
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (letters.find(w[k]) != std::string_view::npos)
                return k + 1;
            if (!std::isalpha(static_cast<unsigned char>(w[k])))
                return std::string::npos;
        }
        return std::string::npos;
    });
    return code && codeStartsProcesses(*code);
}

// What a word may become at run time; none for a word the text spells out.
std::optional<RuntimeWord> runtimePattern(const std::string& word)
{
    std::string out;
    bool runtime = false;
    bool expansion = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        bool placeholder = false;
        for (std::string_view p : {kCmdSubOutput, kTrackedVar})
            if (word.compare(i, p.size(), p) == 0) {
                i += p.size() - 1;
                placeholder = true;
                break;
            }
        const char c = word[i];
        if (placeholder || (c == '$' && i + 1 < word.size() && (std::isalnum(static_cast<unsigned char>(word[i + 1])) ||
                                                                 std::string_view("_{(@*#?!-").find(word[i + 1]) != std::string_view::npos))) {
            runtime = expansion = true;
            // A variable's name has no end the text shows: the rest of the word is its value too.
            if (!placeholder)
                i = word.size();
            if (out.empty() || out.back() != '*')
                out += '*';
            continue;
        }
        if (c == '`') {
            runtime = expansion = true;
            out += '*';
            i = word.size();
            continue;
        }
        if (c == '\\' && i + 1 < word.size()) {
            out += word[++i];
            continue;
        }
        if (c == '\'' || c == '"')
            continue;
        runtime = runtime || c == '*' || c == '?' || (c == '[' && word.find(']', i) != std::string::npos) ||
                  ((c == '@' || c == '+' || c == '!') && i + 1 < word.size() && word[i + 1] == '(' &&
                   word.find(')', i) != std::string::npos);
        out += c;
    }
    if (!runtime)
        return std::nullopt;
    return RuntimeWord{out, expansion};
}

// Whether a shell that reads the text may build a command's name at run time: a command
// substitution, or expansions joined into one word ("$x$y").
bool buildsNameAtRunTime(std::string_view text)
{
    const auto nameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '`')
            return true;
        if (text[i] != '$')
            continue;
        if (text[i + 1] == '(') {
            // $(( )) is arithmetic, which expands no command of its own.
            if (i + 2 < text.size() && text[i + 2] == '(')
                continue;
            return true;
        }
        std::size_t end = i + 1;
        if (text[end] == '{') {
            end = text.find('}', end);
            if (end == std::string_view::npos)
                return false;
            ++end;
        } else {
            while (end < text.size() && nameChar(text[end]))
                ++end;
        }
        if (end > i + 1 && end < text.size() && text[end] == '$')
            return true;
    }
    return !text.empty() && text.back() == '`';
}

void addNamesOf(const std::string& text, std::vector<std::string>& out)
{
    for (std::string& n : commandNamesIn(text))
        if (std::find(out.begin(), out.end(), n) == out.end())
            out.push_back(std::move(n));
}

// awk and sed read their script in a language of their own: a pattern or a printed text is
// no command. Only what runs one is: awk's system(), pipes to and from a command and code it
// loads; sed's e command and s///e. The words that may run of such a line, or nothing where an
// option or a script the walk does not read leaves it unknown.
std::optional<std::vector<std::string>> scriptLanguageWords(const std::string& program, const std::vector<std::string>& argv,
                                                            std::size_t to)
{
    if (isAwkProgram(program)) {
        const AwkLine awk = awkLine(std::vector<std::string>(argv.begin(), argv.begin() + long(to)));
        if (awk.runs || awk.unseenCode || !awk.programFiles.empty() || awk.programs.empty())
            return std::nullopt;
        // The other words are files, or assignments of a variable.
        return std::vector<std::string>{};
    }
    if (program != "sed" && program != "gsed")
        return std::nullopt;
    std::vector<std::string> scripts;
    std::size_t i = 1;
    for (; i < to; ++i) {
        const std::string& w = argv[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.size() < 2 || w[0] != '-')
            break;
        if ((w == "-e" || w == "--expression") && i + 1 < to)
            scripts.push_back(argv[++i]);
        else if (w.starts_with("--expression="))
            scripts.push_back(w.substr(13));
        else if (w.starts_with("-e") && w.size() > 2)
            scripts.push_back(w.substr(2));
        else if (w != "-n" && w != "-E" && w != "-r" && w != "-s" && w != "-z" && w != "-u" && w != "--quiet" &&
                 w != "--silent" && w != "--regexp-extended" && w != "--posix" && w != "--sandbox")
            return std::nullopt;
    }
    if (scripts.empty()) {
        if (i >= to)
            return std::nullopt;
        scripts.push_back(argv[i++]);
    }
    std::vector<std::string> out;
    for (const std::string& script : scripts) {
        std::vector<SedScriptCommand> commands;
        try {
            commands = parseSedScript(script);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (std::any_of(commands.begin(), commands.end(), [](const SedScriptCommand& c) {
                return c.command == 'e' || (c.command == 's' && c.flags.find('e') != std::string::npos);
            }))
            out.push_back(script);
    }
    // The other words are the files it reads.
    return out;
}

} // namespace bash_data_words

namespace dw = bash_data_words;


bool longOptionNames(const std::string& word, std::string_view full)
{
    if (!word.starts_with("--") || word.size() < 3)
        return false;
    const std::size_t eq = word.find('=');
    const std::string typed = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    return !typed.empty() && typed.size() <= full.size() && full.compare(0, typed.size(), typed) == 0;
}

bool isKnownDataVariable(const std::string& name)
{
    // The one list of variables that only set a format, a locale, colours or a build mode; every
    // other name may point a program at settings, options, plugins or code.
    static constexpr std::string_view names[]{
        "LANG", "LANGUAGE", "TZ", "TERM", "COLORTERM", "NO_COLOR", "FORCE_COLOR", "CLICOLOR", "COLUMNS", "LINES",
        "CHARSET", "NODE_ENV", "RUST_BACKTRACE", "RUST_LOG", "GOOS", "GOARCH", "CGO_ENABLED", "GO111MODULE",
        "GOEXPERIMENT", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTEST_DISABLE_PLUGIN_AUTOLOAD", "CI", "DEBUG",
        "VERBOSE", "TIME_STYLE", "BLOCK_SIZE", "BLOCKSIZE", "LS_COLORS", "LSCOLORS", "GREP_COLOR", "GREP_COLORS",
        "GCC_COLORS", "RARUDARUD_API_KEY", "PYTEST_DEBUG"};
    if (name.starts_with("LC_") && name.size() > 3 &&
        std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isupper(c) || c == '_'; }))
        return true;
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool isInertShellVariable(const std::string& name)
{
    if (isKnownDataVariable(name))
        return true;
    // The shell's own and exported variables are uppercase; the lowercase ones programs read
    // from the environment are the proxies.
    const bool lowercase = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) && name != "_" &&
                           std::all_of(name.begin(), name.end(), [](unsigned char c) {
                               return std::islower(c) || std::isdigit(c) || c == '_';
                           });
    return lowercase && !name.ends_with("_proxy");
}

bool isGitCommandTransport(const std::string& word)
{
    const std::string start = dw::lowerText(word.substr(0, 5));
    return start == "ext::" || start.starts_with("fd::");
}

std::vector<std::string> commandNamesIn(std::string_view text)
{
    // Characters a program's name or path is made of; everything else ends a name in shell
    // and in the usual languages' code alike.
    const auto nameChar = [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '+' || c == '-' || c == '/' || c == '@' || c == '~' ||
               c >= 0x80;
    };
    std::vector<std::string> out;
    const auto add = [&out](const std::string& name) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    };
    const auto split = [&](std::string_view s) {
        std::string cur;
        const auto end = [&] {
            add(cur);
            // Code such as a sed or awk script uses "/" as punctuation as well: each piece too.
            for (std::size_t at = 0, slash = 0; cur.find('/') != std::string::npos && at <= cur.size(); at = slash + 1) {
                slash = std::min(cur.find('/', at), cur.size());
                add(cur.substr(at, slash - at));
            }
            cur.clear();
        };
        for (char c : s) {
            if (nameChar(static_cast<unsigned char>(c)))
                cur += c;
            else
                end();
        }
        end();
    };
    split(text);
    // A shell reading the text removes quotes and escapes inside a word: r'm' and r\m are rm.
    std::string unquoted;
    for (char c : text)
        if (c != '\'' && c != '"' && c != '\\')
            unquoted += c;
    if (unquoted.size() != text.size())
        split(unquoted);
    // Code joins string literals into one name: "r" + "m", 'r' . 'm', awk's "r" "m".
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\'') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] == ' ')
                ++j;
            if (j < text.size() && (text[j] == '+' || text[j] == '.'))
                ++j;
            while (j < text.size() && text[j] == ' ')
                ++j;
            if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
                i = j;
                continue;
            }
        }
        joined += text[i];
    }
    if (joined.size() != text.size())
        split(joined);
    return out;
}

WordsThatMayRun wordsThatMayRun(const BashNamedCommands& named, bool caseInsensitiveFileSystem)
{
    WordsThatMayRun out;
    std::vector<std::string> words;
    std::vector<bool> known(named.commands.size(), false);
    // The words a program no table knows gets from `from` on: it may hand any of them to a shell.
    const auto handedOn = [&](std::size_t from) {
        for (std::size_t i = from; i < words.size(); ++i)
            out.runtimeCommandWord = out.runtimeCommandWord || dw::buildsNameAtRunTime(words[i]);
    };
    for (std::size_t c = 0; c < named.commands.size(); ++c) {
        const std::vector<std::string>& argv = named.commands[c];
        if (argv.empty())
            continue;
        const std::size_t to = std::min(argv.size(), c < named.namedFrom.size() ? named.namedFrom[c] : argv.size());
        const std::string program = dw::lowerText(dw::programOfWord(argv.front(), caseInsensitiveFileSystem));
        if (dw::takesArrayNames(program))
            dw::judgeSubscripts(program, argv, to, words, out.readsHiddenInput);
        dw::judgeNameOptions(program, argv, to, words, out.readsHiddenInput);
        if (dw::runsCommandsItBuilds(program, argv, to))
            out.readsHiddenInput = true;
        if (const dw::DataProgram* p = dw::dataProgram(program)) {
            dw::judgeOptions(*p, argv, 1, to, words, nullptr, &out.readsHiddenInput);
            known[c] = true;
            continue;
        }
        if (const auto run = dw::scriptLanguageWords(program, argv, to)) {
            words.insert(words.end(), run->begin(), run->end());
            known[c] = true;
            continue;
        }
        if (program == "git") {
            const std::optional<std::size_t> at = dw::subcommandAt(argv, to);
            // Without one place for the subcommand, every word may run.
            const std::size_t sub = at ? *at : to;
            const std::size_t from = words.size();
            words.insert(words.end(), argv.begin() + 1, argv.begin() + long(std::min(sub, to)));
            handedOn(from);
            if (sub >= to)
                continue;
            if (const dw::DataProgram* s = dw::gitDataSubcommand(argv[sub])) {
                dw::judgeOptions(*s, argv, sub + 1, to, words, nullptr, &out.readsHiddenInput);
            } else {
                const std::size_t unknown = words.size();
                for (std::size_t i = sub; i < to; ++i)
                    dw::addWithAttachedValues(argv[i], words);
                handedOn(unknown);
            }
            continue;
        }
        // A program no table knows may run any of its words, and a file it reads from its input;
        // a tool's subcommand ("docker rm", "npm rm") is its own name, not a program's.
        const std::optional<std::size_t> sub =
            globalOptionsOf(program) ? dw::subcommandAt(argv, to) : std::optional<std::size_t>();
        const std::size_t from = words.size();
        for (std::size_t i = 1; i < to; ++i)
            if (!sub || i != *sub)
                dw::addWithAttachedValues(argv[i], words);
        handedOn(from);
        out.readsHiddenInput = out.readsHiddenInput ||
                               std::any_of(argv.begin() + 1, argv.begin() + long(to),
                                           [](const std::string& w) { return namesInputDescriptor(w); });
    }
    // What a here-document feeds a program no table knows (make -f -, a REPL) may be its script.
    const std::size_t from = words.size();
    for (const auto& [c, text] : named.inputs)
        if (c < known.size() && !known[c])
            words.push_back(text);
    for (const auto& [name, value] : named.assignments)
        if (!isKnownDataVariable(name))
            words.push_back(value);
    handedOn(from);
    for (const std::string& w : words) {
        dw::addNamesOf(w, out.names);
        if (std::optional<RuntimeWord> r = dw::runtimePattern(w); r && std::find(out.patterns.begin(), out.patterns.end(), *r) == out.patterns.end())
            out.patterns.push_back(std::move(*r));
    }
    return out;
}

std::vector<RunningOption> runningOptionTable()
{
    std::vector<RunningOption> out;
    const auto add = [&out](const std::string& program, const dw::DataProgram& p) {
        for (std::string_view o : p.valueRuns)
            out.push_back({program, "--" + std::string(o), false});
        for (char c : p.shortValueRuns)
            out.push_back({program, std::string("-") + c, false});
        for (std::string_view o : p.restRuns)
            out.push_back({program, "--" + std::string(o), true});
        for (char c : p.shortRestRuns)
            out.push_back({program, std::string("-") + c, true});
        for (std::string_view o : p.dashValueRuns)
            out.push_back({program, std::string(o), false});
        for (std::string_view o : p.valueLoads)
            out.push_back({program, "--" + std::string(o), false, true});
        for (char c : p.shortValueLoads)
            out.push_back({program, std::string("-") + c, false, true});
    };
    for (const dw::DataProgram& p : dw::dataPrograms())
        add(std::string(p.name), p);
    for (const dw::DataProgram& p : dw::gitDataSubcommands())
        add("git " + std::string(p.name), p);
    for (const dw::ShellRoute& r : dw::shellRoutes())
        for (std::string_view o : r.options) {
            std::vector<std::string> prefixes;
            for (std::string_view k : r.keys)
                prefixes.push_back(std::string(k) + "=");
            for (std::string_view c : r.commands)
                prefixes.push_back(c == "pipe" || c == "|" ? std::string(c) + " echo |" : std::string(c) + " ");
            if (prefixes.empty())
                prefixes.emplace_back();
            for (std::string& prefix : prefixes)
                out.push_back({std::string(r.name), std::string(o), false, false, std::move(prefix), r.subcommands});
        }
    return out;
}

namespace {

// The line's words as bash reads them, quotes removed and escapes resolved, one space apart;
// the text as written when it does not tokenize.
std::string wordValuesOf(std::string_view command)
{
    try {
        std::string out;
        for (const ShellToken& t : tokenizeShell(command))
            if (t.isWord() || t.isGlob())
                out += t.text + ' ';
        return out;
    } catch (const ShellParseException&) {
        return std::string(command);
    }
}

} // namespace

bool runsFileTheLineWrites(const BashNamedCommands& named, std::string_view command)
{
    // Every name of the line with repeats, compared by their last path component: the names of
    // the text as written, and of its words as bash reads them (quotes and escapes removed), for
    // "> sub; bash su''b" names one file twice.
    const auto namesOf = [](std::string_view text) {
        std::vector<std::string> names;
        std::string cur;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const char c = i < text.size() ? text[i] : ' ';
            if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_.+-/@~").find(c) != std::string_view::npos) {
                cur += c;
                continue;
            }
            if (!cur.empty())
                names.push_back(dw::programOfWord(cur, false));
            cur.clear();
        }
        return names;
    };
    const std::vector<std::string> all = namesOf(command);
    const std::string valued = wordValuesOf(command);
    const std::vector<std::string> allValued = namesOf(valued);
    const auto countOf = [&](const std::string& name) {
        return std::max(std::count(all.begin(), all.end(), name), std::count(allValued.begin(), allValued.end(), name));
    };
    const auto namedTwice = [&](const std::string& file) { return countOf(dw::programOfWord(file, false)) > 1; };
    // A file a shell reads at start-up, named in the environment.
    for (std::string_view var : {"BASH_ENV=", "ENV=", "GIT_CONFIG_GLOBAL=", "GIT_CONFIG_SYSTEM=", "GIT_CONFIG="})
        for (std::size_t at = command.find(var); at != std::string_view::npos; at = command.find(var, at + 1)) {
            const std::size_t start = at + var.size();
            std::string value(command.substr(start, command.find_first_of(" \t\n;&|", start) - start));
            std::erase_if(value, [](char c) { return c == '\'' || c == '"'; });
            // Or one only run time names: a variable, a substitution, a process's output.
            if (!value.empty() && (namedTwice(value) || value.find_first_of("$`<") != std::string::npos))
                return true;
        }
    // Any variable a program gets that no table knows may name a file it loads.
    for (const auto& [name, value] : named.assignments)
        if (std::find(named.environment.begin(), named.environment.end(), name) != named.environment.end() &&
            !isKnownDataVariable(name) && !value.empty() && namedTwice(value))
            return true;
    // A word only the shell expands may name the written file.
    const auto mayBeWritten = [&](const std::string& word) {
        return word.find_first_of("*?[$`") != std::string::npos || containsAnyPlaceholder(word) || namedTwice(word);
    };
    // A folder the line writes a file into.
    const auto mayBeWrittenFolder = [&](const std::string& word) {
        return mayBeWritten(word) || command.find(word + "/") != std::string_view::npos ||
               valued.find(word + "/") != std::string::npos;
    };
    for (const std::vector<std::string>& argv : named.commands) {
        if (argv.empty())
            continue;
        const std::string program = dw::programOfWord(argv.front(), false);
        if (argv.front().find('/') != std::string::npos && namedTwice(argv.front()))
            return true;
        if (program == "make" || program == "gmake") {
            // The makefile make reads unasked is named once, where the line writes it.
            for (const char* file : {"Makefile", "makefile", "GNUmakefile"})
                if (countOf(file) > 0)
                    return true;
            for (std::size_t i = 1; i + 1 < argv.size(); ++i)
                if ((argv[i] == "-f" || argv[i] == "--file" || argv[i] == "--makefile") && mayBeWritten(argv[i + 1]))
                    return true;
            continue;
        }
        // The scripts of package.json run for every command of the package managers.
        if (program == "npm" || program == "pnpm" || program == "yarn" || program == "npx" || program == "bun") {
            if (countOf("package.json") > 0)
                return true;
            if (program != "bun")
                continue;
        }
        // Configuration git loads from a file, and the folder it runs hooks from.
        if (program == "git") {
            for (std::size_t i = 1; i + 1 < argv.size() && argv[i].starts_with("-"); ++i) {
                if (argv[i] != "-c")
                    continue;
                const std::string& setting = argv[++i];
                const std::string key = dw::lowerText(setting.substr(0, setting.find('=')));
                const std::string value = setting.find('=') == std::string::npos ? "" : setting.substr(setting.find('=') + 1);
                if ((key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path")) ||
                     key == "core.hookspath") &&
                    !value.empty() && mayBeWrittenFolder(value))
                    return true;
            }
            continue;
        }
        // The program text of awk -f and sed -f is a file too.
        if (isAwkProgram(program)) {
            const AwkLine a = awkLine(argv);
            if (std::any_of(a.programFiles.begin(), a.programFiles.end(), mayBeWritten))
                return true;
            continue;
        }
        if (program == "sed") {
            for (std::size_t i = 1; i + 1 < argv.size(); ++i)
                if ((argv[i] == "-f" || argv[i] == "--file") && mayBeWritten(argv[i + 1]))
                    return true;
            continue;
        }
        const bool shell = std::find(dw::shells().begin(), dw::shells().end(), program) != dw::shells().end();
        const bool interpreter = !shell && isInterpreterProgram(program);
        if (program != "source" && program != "." && !shell && !interpreter)
            continue;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            if (interpreter && argv[i].starts_with("-")) {
                const std::string& w = argv[i];
                const bool code = interpreterOptionNamesCode(program, w);
                if (!code && !interpreterOptionHasValue(program, w))
                    continue;
                // The value: the rest of a short option's word, after "=", or the next word.
                const bool apart = w.size() == 2 || (w.starts_with("--") && w.find('=') == std::string::npos);
                const std::string value = !apart ? w.substr(w.starts_with("--") ? w.find('=') + 1 : 2)
                                          : i + 1 < argv.size() ? argv[++i] : std::string();
                // Modules loaded first leave the script as the operand after them.
                const bool loadsFirst = longOptionNames(w, "require") || longOptionNames(w, "import") ||
                                        longOptionNames(w, "loader") || longOptionNames(w, "experimental-loader") ||
                                        (w.starts_with("-r") && program != "php") || (w.starts_with("-l") && program.starts_with("lua"));
                const bool module = loadsFirst || (w.starts_with("-m") && program.starts_with("python"));
                // A module or a file it loads by name may be one the line writes; inline code is none.
                const auto namedAsFile = [&](const char* suffix) {
                    return std::count(all.begin(), all.end(), dw::programOfWord(value, false) + suffix) > 0;
                };
                if ((!code || module) && !value.empty() &&
                    (mayBeWritten(value) || namedAsFile(".py") || namedAsFile(".js") || namedAsFile(".rb") ||
                     namedAsFile(".pm") || namedAsFile(".lua")))
                    return true;
                if (code && !loadsFirst)
                    break;
                continue;
            }
            // The values of these options are no script: the script is the operand after them.
            if (argv[i] == "-O" || argv[i] == "+O" || argv[i] == "-o" || argv[i] == "+o" || argv[i] == "--rcfile" ||
                argv[i] == "--init-file") {
                if (i + 1 < argv.size() && argv[i].starts_with("--") && mayBeWritten(argv[i + 1]))
                    return true;
                ++i;
                continue;
            }
            // Code given inline is the program; what follows it is no script. A shell's other
            // letters (-e, -r, -x) are options, and its script the operand after them.
            if (shell && argv[i].size() > 1 && argv[i][0] == '-' && argv[i][1] != '-' && argv[i].find('c') != std::string::npos)
                break;
            if (argv[i].starts_with("-") || argv[i].starts_with("+"))
                continue;
            if (mayBeWritten(argv[i]))
                return true;
            break;
        }
    }
    return false;
}

bool isRunningOption(const std::string& program, const std::string& word)
{
    const dw::DataProgram* p = program.starts_with("git ") ? dw::gitDataSubcommand(program.substr(4)) : dw::dataProgram(program);
    if (!p || !word.starts_with("-"))
        return false;
    // The option's value, or the words after it, is what the program runs or the settings it loads.
    std::vector<std::string> runs;
    bool loads = false;
    dw::judgeOptions(*p, {program, word, "\x01"}, 1, 3, runs, nullptr, &loads);
    return !runs.empty() || loads;
}

bool isDataProgram(const std::string& program) { return dw::dataProgram(program) != nullptr; }

std::optional<std::string> tarRemoteArchiveHost(const std::vector<std::string>& argv)
{
    std::optional<std::string> archive;
    bool forceLocal = false;
    const auto valueLetters = std::string_view("fbCFgHIKLNTVX");
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (w == "--")
            break;
        if (longOptionNames(w, "force-local") && w.size() > 4) {
            forceLocal = true;
        } else if (longOptionNames(w, "file") && w.size() > 3) {
            archive = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1) : i + 1 < argv.size() ? argv[++i] : "";
        } else if (w.starts_with("--")) {
            // The other long options with a value take it after "=" or as the next word.
            continue;
        } else if (w.size() > 1 && (w[0] == '-' || i == 1) &&
                   std::all_of(w.begin() + (w[0] == '-' ? 1 : 0), w.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == ':' || c == '/' || c == '@' || c == '_' || c == '-'; })) {
            // A cluster of letters, or tar's first word without a dash whose letters take the
            // next words in their order.
            const bool bundled = w[0] != '-';
            std::size_t next = i + 1;
            for (std::size_t k = bundled ? 0 : 1; k < w.size(); ++k) {
                if (valueLetters.find(w[k]) == std::string_view::npos)
                    continue;
                std::string value;
                if (!bundled && k + 1 < w.size()) {
                    value = w.substr(k + 1);
                } else if (next < argv.size()) {
                    value = argv[next++];
                }
                if (w[k] == 'f')
                    archive = value;
                if (!bundled)
                    break;
            }
            i = next - 1;
        }
    }
    // As tar reads an archive name: a host before a colon that no slash comes before.
    if (!archive || forceLocal)
        return std::nullopt;
    const std::size_t colon = archive->find(':');
    if (colon == std::string::npos || colon == 0 || archive->find('/') < colon)
        return std::nullopt;
    return archive->substr(0, colon);
}

std::vector<std::string> shellLinesACommandRuns(const std::vector<std::string>& argv)
{
    std::vector<std::string> lines;
    if (argv.empty())
        return lines;
    const std::string program = dw::lowerText(dw::programOfWord(argv.front(), false));
    std::vector<std::string> mayRun;
    // env -S splits its string into words of its own; the walk reads it as env does.
    if (program == "env")
        return lines;
    if (const dw::DataProgram* p = dw::dataProgram(program))
        dw::judgeOptions(*p, argv, 1, argv.size(), mayRun, &lines);
    if (program == "git")
        if (const std::optional<std::size_t> at = dw::subcommandAt(argv, argv.size()); at && *at < argv.size())
            if (const dw::DataProgram* s = dw::gitDataSubcommand(argv[*at]))
                dw::judgeOptions(*s, argv, *at + 1, argv.size(), mayRun, &lines);
    // A remote archive is reached through the remote shell tar starts, unless one is named.
    if (program == "tar")
        if (const auto host = tarRemoteArchiveHost(argv);
            host && std::none_of(argv.begin(), argv.end(), [](const std::string& w) {
                return longOptionNames(w, "rsh-command") && w.size() > 3;
            }))
            lines.push_back("rsh " + shellEscapeArg(*host) + " /usr/sbin/rmt");
    if (const dw::ShellRoute* r = dw::shellRoute(program)) {
        bool inSubcommand = false;
        bool seenSubcommand = false;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string& w = argv[i];
            if (r->subcommands) {
                // tmux runs commands one after another, apart by ";".
                if (w == ";") {
                    inSubcommand = seenSubcommand = false;
                } else if (!w.starts_with("-") && !seenSubcommand) {
                    seenSubcommand = true;
                    inSubcommand = std::find(r->options.begin(), r->options.end(), w) != r->options.end();
                } else if (!w.starts_with("-") && inSubcommand) {
                    lines.push_back(w);
                }
                continue;
            }
            if (w == "--")
                break;
            for (std::string_view o : r->options) {
                std::size_t at = i;
                if (const std::optional<std::string> value = dw::routeOptionValue(o, argv, at)) {
                    dw::routeLines(*r, *value, lines);
                    i = at;
                    break;
                }
            }
        }
    }
    std::erase_if(lines, [](const std::string& l) { return l.find_first_not_of(" \t\n") == std::string::npos; });
    return lines;
}

namespace {

std::vector<std::string> ruleWordsOf(const std::string& ruleContent)
{
    const ShellPermissionRule parsed = parsePermissionRule(ruleContent);
    std::string literal;
    if (const auto* exact = std::get_if<ExactCommandRule>(&parsed))
        literal = exact->command;
    else if (const auto* prefix = std::get_if<PrefixCommandRule>(&parsed))
        literal = prefix->prefix;
    else
        literal = std::get<WildcardCommandRule>(parsed).pattern;
    std::vector<std::string> ruleWords;
    for (std::string& w : commandNamesIn(literal.substr(0, literal.find('*'))))
        ruleWords.push_back(std::move(w));
    // A pattern that starts with a wildcard names no program.
    if (literal.starts_with('*'))
        ruleWords.clear();
    return ruleWords;
}

// As bash matches a word's pattern, under the glob options of the line being judged
// (nocaseglob, extglob).
bool globMatches(const std::string& pattern, const std::string& name, bool caseInsensitive)
{
    return shellGlobMatchesName(QString::fromStdString(pattern), QString::fromStdString(name), caseInsensitive);
}

// Whether a command word is a pattern whose program part bash may expand to `program`: the
// command behind a wrapper, find -exec or eval as much as the line's first.
bool commandWordGlobNames(const std::string& word, const std::string& program, bool caseInsensitive)
{
    const std::optional<RuntimeWord> r = dw::runtimePattern(word);
    if (!r || r->expansion)
        return false;
    const std::string last = r->pattern.substr(r->pattern.find_last_of('/') == std::string::npos ? 0 : r->pattern.find_last_of('/') + 1);
    return isShellGlobPart(QString::fromStdString(last)) && globMatches(last, program, caseInsensitive);
}

} // namespace

bool ruleCommandAmong(const std::string& ruleContent, const std::vector<std::string>& names,
                      const std::vector<std::string>& programs, bool caseInsensitiveFileSystem)
{
    const std::vector<std::string> ruleWords = ruleWordsOf(ruleContent);
    if (ruleWords.empty())
        return false;
    const std::string program = dw::programOfWord(ruleWords.front(), caseInsensitiveFileSystem);
    const auto isProgram = [&](const std::string& n) { return dw::programOfWord(n, caseInsensitiveFileSystem) == program; };
    const bool reached = std::any_of(names.begin(), names.end(), isProgram) ||
                         (ruleWords.size() > 1 && std::any_of(programs.begin(), programs.end(), isProgram));
    if (!reached)
        return false;
    // A rule for one subcommand holds where its other words are on the line as well.
    return std::all_of(ruleWords.begin() + 1, ruleWords.end(),
                       [&](const std::string& w) { return std::find(names.begin(), names.end(), w) != names.end(); });
}

RuntimeReach ruleCommandReachedAtRunTime(const std::string& ruleContent, const std::vector<std::string>& names,
                                         const std::vector<RuntimeWord>& patterns, const std::vector<std::string>& programs,
                                         bool caseInsensitiveFileSystem)
{
    const std::vector<std::string> ruleWords = ruleWordsOf(ruleContent);
    if (ruleWords.empty())
        return RuntimeReach::none;
    const std::string program = dw::programOfWord(ruleWords.front(), caseInsensitiveFileSystem);
    const auto isProgram = [&](const std::string& n) { return dw::programOfWord(n, caseInsensitiveFileSystem) == program; };
    // A glob bash expands to the name where such a file is; a substitution could be any word.
    const auto globOf = [&](const std::string& w) {
        return std::any_of(patterns.begin(), patterns.end(), [&](const RuntimeWord& p) {
            return !p.expansion && globMatches(p.pattern, w, caseInsensitiveFileSystem);
        });
    };
    const bool literalProgram = std::any_of(names.begin(), names.end(), isProgram) ||
                                (ruleWords.size() > 1 && std::any_of(programs.begin(), programs.end(), isProgram));
    const bool globProgram =
        !literalProgram && (globOf(ruleWords.front()) || std::any_of(programs.begin(), programs.end(), [&](const std::string& p) {
                                return commandWordGlobNames(p, program, caseInsensitiveFileSystem);
                            }));
    if (!literalProgram && !globProgram)
        return RuntimeReach::none;
    RuntimeReach reach = globProgram ? RuntimeReach::certain : RuntimeReach::none;
    for (std::size_t i = 1; i < ruleWords.size(); ++i) {
        const std::string& w = ruleWords[i];
        if (std::find(names.begin(), names.end(), w) != names.end())
            continue;
        if (globOf(w)) {
            reach = reach == RuntimeReach::possible ? reach : RuntimeReach::certain;
            continue;
        }
        // Only a word the text does not spell out may still be this one.
        const bool open = std::any_of(patterns.begin(), patterns.end(), [&](const RuntimeWord& p) {
            return p.expansion && globMatches(p.pattern, w, caseInsensitiveFileSystem);
        });
        if (!open)
            return RuntimeReach::none;
        reach = RuntimeReach::possible;
    }
    return reach;
}

} // namespace tallisk
