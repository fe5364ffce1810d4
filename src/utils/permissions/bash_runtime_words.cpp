#include "utils/permissions/bash_runtime_words.h"

#include "utils/bash/bash_named_commands.h"
#include "utils/bash/bash_security.h"
#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_writers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>

namespace tallisk {

namespace bash_runtime_words {

using Argv = std::vector<std::string>;

bool isRuntime(const std::string& word)
{
    const std::size_t open = word.find('[');
    return containsAnyPlaceholder(word) || word.find_first_of("*?") != std::string::npos ||
           (open != std::string::npos && word.find(']', open) != std::string::npos);
}

bool anyRuntime(const Argv& argv, std::size_t from, std::size_t to)
{
    return std::any_of(argv.begin() + long(std::min(from, to)), argv.begin() + long(to), isRuntime);
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string programOf(const std::string& word, bool caseInsensitive)
{
    std::string p = word.substr(word.find_last_of('/') == std::string::npos ? 0 : word.find_last_of('/') + 1);
    if (caseInsensitive)
        std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return p;
}

bool isAssignment(const std::string& w)
{
    const std::size_t eq = w.find('=');
    return eq != std::string::npos && eq > 0 && !std::isdigit(static_cast<unsigned char>(w[0])) &&
           std::all_of(w.begin(), w.begin() + long(eq), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// A folder list that locates programs; its value names no command.
bool runtimeValueAllowedFor(const std::string& variable) { return isKnownDataVariable(variable) || variable == "PATH"; }

// Programs that only read their words and print: every operand is data, and only the options the
// data tables mark as running or the path table as writing could make a value more.
bool onlyReads(std::string_view program)
{
    static const std::array<std::string_view, 52> names{
        "echo",   "printf", "cat",    "tac",    "ls",       "dir",      "grep",      "egrep",     "fgrep",  "rg",
        "head",   "tail",   "wc",     "stat",   "file",     "cut",      "tr",        "basename",  "dirname", "realpath",
        "readlink", "pwd",  "du",     "df",     "which",    "whereis",  "true",      "false",     "test",   "[",
        "diff",   "cmp",    "comm",   "nl",     "od",       "hexdump",  "xxd",       "md5sum",    "sha1sum", "sha256sum",
        "sha512sum", "cksum", "base64", "id",   "whoami",   "uname",    "jq",        "column",    "seq",    "sleep",
        "printenv", "nproc"};
    return among(names, program);
}

bool isShell(const std::string& program)
{
    static const std::vector<std::string> names = bashShellNames();
    return std::find(names.begin(), names.end(), program) != names.end();
}

bool changesDirectory(std::string_view program) { return program == "cd" || program == "pushd"; }

bool setsShellVariables(std::string_view program)
{
    static const std::array<std::string_view, 5> names{"export", "declare", "typeset", "local", "readonly"};
    return among(names, program);
}

// What an option word takes, as its program's table says.
struct OptionTable {
    std::string_view shortFlags;                       // letters that take no value
    std::string_view shortData;                        // letters whose value is data
    std::initializer_list<std::string_view> longFlags; // long options without a value
    std::initializer_list<std::string_view> longData;  // long options whose value is data
    std::initializer_list<std::string_view> dashData;  // single-dash words whose value is data
};

enum class Role { flag, dataValue, unknown };

// The role of option word `w`, and whether it consumes the next word as its value.
Role roleOf(const OptionTable& t, const std::string& w, bool& takesNext)
{
    takesNext = false;
    if (w.starts_with("--")) {
        const bool attached = w.find('=') != std::string::npos;
        const auto names = [&w](std::initializer_list<std::string_view> list) {
            return std::any_of(list.begin(), list.end(), [&w](std::string_view o) { return longOptionNames(w, o); });
        };
        if (!attached && names(t.longFlags))
            return Role::flag;
        if (names(t.longData)) {
            takesNext = !attached;
            return Role::dataValue;
        }
        return Role::unknown;
    }
    for (std::string_view d : t.dashData) {
        if (w == d) {
            takesNext = true;
            return Role::dataValue;
        }
        if (w.starts_with(std::string(d) + "="))
            return Role::dataValue;
    }
    // A cluster of flags, optionally ending in one data letter with its value attached or next.
    for (std::size_t k = 1; k < w.size(); ++k) {
        if (t.shortData.find(w[k]) != std::string_view::npos) {
            takesNext = k + 1 == w.size();
            return Role::dataValue;
        }
        if (t.shortFlags.find(w[k]) == std::string_view::npos)
            return Role::unknown;
    }
    return w.size() > 1 ? Role::flag : Role::unknown;
}

// Whether every run-time word of argv[from, to) is the value of a data option, or an operand
// where `operands` says operands are data; after "--" only operands remain.
bool optionsHoldData(const OptionTable& t, const Argv& argv, std::size_t from, std::size_t to, bool operands)
{
    bool endOfOptions = false;
    for (std::size_t i = from; i < to; ++i) {
        const std::string& w = argv[i];
        if (endOfOptions || w.size() < 2 || w[0] != '-') {
            if (isRuntime(w) && !operands)
                return false;
            continue;
        }
        if (w == "--") {
            endOfOptions = true;
            continue;
        }
        bool takesNext = false;
        const Role role = roleOf(t, w, takesNext);
        if (role == Role::unknown) {
            // An option no table knows may take the next word as a value it writes or runs.
            if (isRuntime(w) || (i + 1 < to && isRuntime(argv[i + 1])))
                return false;
            continue;
        }
        if (role == Role::flag && isRuntime(w))
            return false;
        if (takesNext)
            ++i;
    }
    return true;
}

bool afterDoubleDashOnly(const Argv& argv, std::size_t from, std::size_t to)
{
    const auto dashes = std::find(argv.begin() + long(from), argv.begin() + long(to), "--");
    return !anyRuntime(argv, from, std::size_t(dashes - argv.begin()));
}

std::size_t firstOperand(const Argv& argv, std::size_t from, std::size_t to)
{
    while (from < to && argv[from].starts_with("-"))
        ++from;
    return from;
}

// An interpreter: what it runs (its options, its inline code, its script or module) is shown on
// the line; the words after it are that program's own arguments.
bool interpreterHoldsData(const std::string& program, const Argv& argv, std::size_t to)
{
    const bool shell = isShell(program);
    for (std::size_t i = 1; i < to; ++i) {
        const std::string& w = argv[i];
        if (isRuntime(w))
            return false;
        if (!w.starts_with("-"))
            return true;
        // Inline code reads its arguments, and a shell runs them as "$1" as readily as its own words.
        if (shell || w == "-c" || w == "-e" || w == "-E" || w == "-p" || w.starts_with("--eval") || w.starts_with("--print") ||
            w == "-r" || w.starts_with("--require") || w.starts_with("--import") || w.starts_with("--loader"))
            return !anyRuntime(argv, i, to);
        // pip's words name the packages it fetches and builds, which is what runs.
        if (w == "-m")
            return i + 1 < to && !isRuntime(argv[i + 1]) && argv[i + 1] != "pip";
    }
    return true;
}

bool isInterpreter(const std::string& program)
{
    // deno and bun take a subcommand before the script, so they are not among them.
    static const std::array<std::string_view, 9> names{"python", "python3", "python2", "pypy3", "node",
                                                       "nodejs", "ruby",    "perl",    "php"};
    return among(names, program) || (program.starts_with("python3.") && program.size() > 8) ||
           isShell(program);
}

bool compilerHoldsData(const Argv& argv, std::size_t to)
{
    // With no output option the compiler writes beside the sources' own names in the folder.
    for (std::size_t i = 1; i < to; ++i) {
        const std::string& w = argv[i];
        if (w.starts_with("-o") || w.starts_with("--output") || w.starts_with("-MF") || w.starts_with("-save-temps") ||
            w.starts_with("-dump") || w.starts_with("@"))
            return false;
    }
    static const OptionTable table{"cSEgwvpPsO0123", "IDULx", {}, {}, {}};
    for (std::size_t i = 1; i < to; ++i) {
        const std::string& w = argv[i];
        if (!isRuntime(w))
            continue;
        // The loading and running options are no option values of the table, so they stay unknown.
        if (w.starts_with("-") && w.size() > 2 && table.shortData.find(w[1]) != std::string_view::npos)
            continue;
        if (w.starts_with("-"))
            return false;
        const std::string& before = argv[i - 1];
        if (before.size() == 2 && before[0] == '-' && table.shortData.find(before[1]) != std::string_view::npos)
            continue;
        // An operand: the option before it must be known to stand alone.
        if (i > 1 && before.starts_with("-") && !(before.size() >= 2 && (table.shortFlags.find(before[1]) != std::string_view::npos ||
                                                                         before.starts_with("-W") || before.starts_with("-f") ||
                                                                         before.starts_with("-std=") || before.starts_with("-m"))))
            return false;
        if (i > 1 && (before.starts_with("-fplugin") || before == "-wrapper"))
            return false;
    }
    return true;
}

bool isCompiler(std::string_view program)
{
    static const std::array<std::string_view, 6> names{"gcc", "g++", "cc", "c++", "clang", "clang++"};
    return among(names, program);
}

// Tools that run a subcommand: the subcommands whose run-time words are data, and where.
bool toolHoldsData(const std::string& program, const Argv& argv, std::size_t to)
{
    if (program == "make" || program == "gmake") {
        // An operand may assign one of make's variables (SHELL, CC): only option values are data.
        static const OptionTable table{"knsiqBeSrRtvw", "jl", {"keep-going", "dry-run", "silent", "quiet", "always-make"},
                                       {"jobs", "load-average", "max-load"}, {}};
        return optionsHoldData(table, argv, 1, to, false);
    }
    if (program == "pytest" || program == "py.test") {
        static const OptionTable table{"vqxsl", "kmn", {"verbose", "quiet", "exitfirst", "last-failed", "failed-first"},
                                       {"maxfail", "tb", "durations", "deselect"}, {}};
        return optionsHoldData(table, argv, 1, to, false);
    }
    const std::size_t sub = firstOperand(argv, 1, to);
    if (sub >= to || anyRuntime(argv, 1, sub + 1))
        return false;
    const std::string& s = argv[sub];
    // npm quotes the words after "--" for the shell that runs the package's script.
    if (program == "npm")
        return (s == "test" || s == "t" || s == "tst" || s == "run" || s == "run-script") && afterDoubleDashOnly(argv, 1, to);
    if (program == "cargo")
        return (s == "test" || s == "build" || s == "run" || s == "check" || s == "bench") && afterDoubleDashOnly(argv, 1, to);
    if (program == "go") {
        static const OptionTable table{"v", {}, {}, {}, {"-run", "-bench", "-count", "-timeout", "-skip", "-v"}};
        return s == "test" && optionsHoldData(table, argv, sub + 1, to, false);
    }
    if (program == "docker" || program == "podman") {
        // The image and the command after it run; the bind and environment options are the user's data.
        static const OptionTable table{"itd", "vepwu", {"rm", "interactive", "tty", "detach", "init"},
                                       {"volume", "env", "publish", "workdir", "name", "user", "hostname", "label"}, {}};
        return s == "run" && optionsHoldData(table, argv, sub + 1, to, false);
    }
    return false;
}

// git's data subcommands hold a run-time word as data unless it is or follows one of their running
// or writing options; what git runs before the subcommand, and the subcommands that write the
// operands they name, keep their values under the ask.
bool gitHoldsData(const Argv& argv, std::size_t to)
{
    const std::size_t sub = firstOperand(argv, 1, to);
    if (sub >= to || anyRuntime(argv, 1, sub + 1))
        return false;
    static const std::array<std::string_view, 17> data{"status", "diff", "log",   "show",     "add",      "commit",
                                                      "branch", "switch", "merge", "stash",    "tag",      "blame",
                                                      "ls-files", "rev-parse", "describe", "shortlog", "grep"};
    const std::string& s = argv[sub];
    if (!among(data, s))
        return false;
    const std::string key = "git " + s;
    // diff, log and show write where --output says, format-patch where -o does.
    return std::none_of(argv.begin() + long(sub) + 1, argv.begin() + long(to), [&key](const std::string& w) {
        return isRunningOption(key, w) || isWriterOptionWord("git", w) || (w.starts_with("-o") && !w.starts_with("--"));
    });
}

// A shell variable that an assignment names, and whether its value may be run time's.
bool assignmentsHoldData(const Argv& argv, std::size_t to)
{
    for (std::size_t i = 1; i < to; ++i) {
        const std::string& w = argv[i];
        if (!isRuntime(w))
            continue;
        if (!isAssignment(w) || isRuntime(w.substr(0, w.find('='))) || !runtimeValueAllowedFor(w.substr(0, w.find('='))))
            return false;
    }
    return true;
}

bool writesOperands(const std::string& program) { return operandWriteOperation(program).has_value(); }

// A variable's value outside double quotes is split into words, and any of them may be an option.
bool splitsVariable(std::string_view s)
{
    bool dq = false;
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (!dq && c == '\'') {
            i = std::min(s.find('\'', i + 1), s.size());
            continue;
        }
        if (c == '"') {
            dq = !dq;
            continue;
        }
        if (!dq && std::string_view(" \t\n;&|()").find(c) != std::string_view::npos) {
            wordStart = i + 1;
            continue;
        }
        if (dq || c != '$' || i + 1 >= s.size())
            continue;
        const unsigned char n = static_cast<unsigned char>(s[i + 1]);
        if (!(std::isalnum(n) || n == '_' || n == '{' || std::string_view("@*#?$!-").find(char(n)) != std::string_view::npos))
            continue;
        // An assignment's value is never split.
        if (!isAssignment(std::string(s.substr(wordStart, i - wordStart))))
            return true;
    }
    return false;
}

bool lineHoldsData(std::string_view command, const BashNamedCommands& named, const std::vector<std::string>& ruleCommands,
                   bool caseInsensitiveFileSystem)
{
    // Forms whose value the path checks read otherwise than bash does, or whose run-time text is
    // evaluated as code again (arithmetic), keep the line under the ask.
    for (std::string_view form : {"$'", "$\"", "<(", ">(", "((", "$["})
        if (command.find(form) != std::string_view::npos)
            return false;
    // Brace expansion makes words the path checks do not read.
    for (std::size_t open = command.find('{'); open != std::string_view::npos; open = command.find('{', open + 1)) {
        const std::string_view inside = command.substr(open, command.find('}', open) - open);
        if ((open == 0 || command[open - 1] != '$') &&
            (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos))
            return false;
    }
    if (named.runtimeCommandWord || named.hiddenScript || named.commands.empty() || splitsVariable(command))
        return false;
    for (const auto& [name, value] : named.assignments)
        if (isRuntime(value) && !runtimeValueAllowedFor(name))
            return false;
    std::vector<std::string> rulePrograms;
    for (const std::string& rule : ruleCommands) {
        const std::vector<std::string> words = commandNamesIn(rule.substr(0, rule.find_first_of(":*")));
        if (words.size() > 1)
            rulePrograms.push_back(programOf(words.front(), caseInsensitiveFileSystem));
    }
    bool movedToRuntimeFolder = false;
    for (std::size_t c = 0; c < named.commands.size(); ++c) {
        const Argv& argv = named.commands[c];
        if (argv.empty() || isRuntime(argv.front()))
            return false;
        const std::size_t to = std::min(argv.size(), c < named.namedFrom.size() ? named.namedFrom[c] : argv.size());
        const std::string program = programOf(argv.front(), caseInsensitiveFileSystem);
        // Once a folder only run time knows is current, a relative name may stand for anything in it.
        if (movedToRuntimeFolder && (writesOperands(program) || isInterpreter(program) || program == "source" ||
                                     program == "." || argv.front().find('/') != std::string::npos))
            return false;
        // Inline code reads the words the walk names as commands of their own as its arguments.
        if (!anyRuntime(argv, 1, isInterpreter(program) ? argv.size() : to))
            continue;
        if (std::find(rulePrograms.begin(), rulePrograms.end(), program) != rulePrograms.end())
            return false;
        bool data = false;
        if (changesDirectory(program)) {
            movedToRuntimeFolder = true;
            data = true;
        } else if (setsShellVariables(program)) {
            data = assignmentsHoldData(argv, to);
        } else if (onlyReads(program)) {
            data = true;
            for (std::size_t i = 1; i < to && data; ++i)
                data = !isRunningOption(program, argv[i]) && !isWriterOptionWord(program, argv[i]);
        } else if (program == "git") {
            data = gitHoldsData(argv, to);
        } else if (isInterpreter(program)) {
            data = interpreterHoldsData(program, argv, argv.size());
        } else if (isCompiler(program)) {
            data = compilerHoldsData(argv, to);
        } else {
            data = toolHoldsData(program, argv, to);
        }
        if (!data)
            return false;
    }
    return true;
}

} // namespace bash_runtime_words

bool runtimeWordsAreData(std::string_view command, const BashNamedCommands& named, const std::vector<std::string>& ruleCommands,
                         bool caseInsensitiveFileSystem)
{
    return bash_runtime_words::lineHoldsData(command, named, ruleCommands, caseInsensitiveFileSystem);
}

} // namespace tallisk
