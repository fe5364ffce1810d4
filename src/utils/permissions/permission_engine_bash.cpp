// What the Bash line holds: its compound segments, its operators, and what a Bash allow rule
// covers of it.

#include "utils/permissions/permission_engine.h"

#include "utils/bash/bash_security.h"
#include "utils/bash/bash_subcommands.h"
#include "utils/bash/shell_tokens.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/bash_writers.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/read_only_command_allowlist.h"
#include "utils/permissions/sed_validation.h"

#include <algorithm>
#include <cctype>
#include <span>

namespace tallisk {

std::vector<std::string> compoundSegments(const std::string& command, const std::string& workingDirectory)
{
    std::vector<std::string> out;
    const auto shell = shellSegmentsCached(command, false);
    for (const auto& segment : shell->segments) {
        const std::vector<std::string> words = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
        if (words.empty())
            continue;
        if (words.size() == 2 && words[0] == "cd" && words[1] == workingDirectory)
            continue;
        out.push_back(joinWords(words));
    }
    return out;
}

bool isUnsafeCompoundCommand(const std::string& command)
{
    const auto shell = shellSegmentsCached(command);
    if (!shell->parsed)
        return true;
    for (const auto& segment : shell->segments) {
        if (segment.empty())
            continue;
        const ShellToken& first = segment.front();
        if (first.isOp("(") || first.isOp("{"))
            return true;
        if (!first.isOp() && !first.text.empty() && (first.text.front() == '(' || first.text.front() == '{'))
            return true;
    }
    return false;
}

std::optional<std::string> checkBashOperators(const std::string& command, const std::string& workingDirectory)
{
    if (isUnsafeCompoundCommand(command))
        return std::string(I18N_NOOP("Command uses subshell or command-group syntax that can bypass permission checks"));
    std::vector<std::string> segments = compoundSegments(command, workingDirectory);
    // The commands of substitutions change directory and run git as well.
    const auto parse = parseBashForSecurityCached(command);
    std::vector<std::string> walked;
    if (const auto* simple = std::get_if<BashParseSimple>(parse.get()))
        for (const BashSimpleCommand& c : simple->commands) {
            const std::vector<std::string> words = stripWrappersFromArgv(c.argv);
            if (!words.empty() && !(words.size() == 2 && words[0] == "cd" && words[1] == workingDirectory))
                walked.push_back(joinWords(words));
        }
    const std::vector<std::string>& judged = walked.empty() ? segments : walked;
    if (judged.size() <= 1)
        return std::nullopt;
    if (segments.size() > 20)
        return "Command exceeded the maximum number of subcommands (" + std::to_string(segments.size()) + " > 20)";
    const auto cds = std::count_if(judged.begin(), judged.end(), [](const std::string& s) { return isNormalizedCdCommand(s); });
    if (cds > 1)
        return std::string(I18N_NOOP("Compound command changes directory more than once"));
    if (cds == 1 && std::any_of(judged.begin(), judged.end(), [](const std::string& s) { return isNormalizedGitCommand(s); }))
        return std::string(I18N_NOOP("Compound command combines cd and git, which can execute malicious hooks"));
    return std::nullopt;
}

namespace {

std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty())
                words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        words.push_back(std::move(cur));
    return words;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string programOf(const std::string& word)
{
    std::string base = word.substr(word.find_last_of("/\\") == std::string::npos ? 0 : word.find_last_of("/\\") + 1);
    base = lower(base);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0)
        base.resize(base.size() - 4);
    return base;
}

bool flagIs(const std::string& word, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        const std::string name = n;
        if (word == name || startsWith(word, name + "="))
            return true;
    }
    return false;
}

// The same for programs that take any start of a long option's name (git, make).
bool flagOrStartIs(const std::string& word, std::initializer_list<const char*> names)
{
    return flagIs(word, names) || std::any_of(names.begin(), names.end(), [&word](const char* n) {
               return startsWith(n, "--") && longOptionNames(word, std::string_view(n).substr(2));
           });
}

// A PowerShell host parameter (any accepted abbreviation, "-" or "/") that runs a script or
// loads a configuration: -Command, -EncodedCommand, -File, -CommandWithArgs, -SettingsFile,
// -ConfigurationFile.
bool isPwshCommandFlag(const std::string& word)
{
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/'))
        return false;
    std::string rest = lower(word.substr(1 + (word.size() > 2 && word[1] == '-' ? 1 : 0)));
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty())
        return false;
    const auto abbreviates = [&rest](const std::string& full, std::size_t shortest) {
        return rest.size() >= shortest && full.compare(0, rest.size(), rest) == 0;
    };
    return abbreviates("command", 1) || abbreviates("encodedcommand", 2) || rest == "ec" || abbreviates("file", 1) ||
           abbreviates("commandwithargs", 8) || rest == "cwa" || abbreviates("settingsfile", 2) ||
           abbreviates("configurationfile", 14);
}

// npm, pnpm, yarn and npx read these from the line: a shell or node to run scripts with, another
// configuration file, another package folder, a program to start. npm takes unambiguous
// abbreviations of long options and "_" for "-".
bool isNodePackageConfigOption(const std::string& word)
{
    static const std::vector<std::string> keys{"script-shell", "shell", "node-options", "userconfig", "globalconfig",
                                               "prefix", "onload-script", "editor", "browser", "viewer", "git",
                                               "init-module", "call", "dir", "cwd", "use-yarnrc", "package",
                                               "workspace"};
    // Options of their own that only share a start with one of the keys.
    static const std::vector<std::string> own{"global", "user", "pre"};
    // -w names a workspace: another package.json whose scripts run.
    if (word == "-c" || word == "-C" || word == "-w" || startsWith(word, "--config."))
        return true;
    if (!startsWith(word, "--") || word.size() < 4)
        return false;
    std::string name = lower(word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2));
    std::replace(name.begin(), name.end(), '_', '-');
    if (std::find(own.begin(), own.end(), name) != own.end())
        return false;
    for (const std::string& key : keys)
        if (key == name || (name.size() >= 3 && key.compare(0, name.size(), name) == 0))
            return true;
    return false;
}

// go: a program to run the tests or the tools with, another module folder or go.mod, replaced files.
bool isGoToolOption(const std::string& word)
{
    const std::string w = startsWith(word, "--") ? word.substr(1) : word;
    return flagIs(w, {"-exec", "-toolexec", "-C", "-modfile", "-overlay"});
}

// make: code on the line, another makefile or folder, a shell for the recipes. Short options
// cluster ("-kf x.mk").
bool isMakeProgramOption(const std::string& word)
{
    if (flagOrStartIs(word, {"--eval", "--file", "--makefile", "--directory", "--include-dir"}))
        return true;
    if (startsWith(word, "SHELL=") || startsWith(word, ".SHELLFLAGS=") || startsWith(word, "MAKEFLAGS=") ||
        startsWith(word, "MAKEFILES=") || startsWith(word, "MFLAGS="))
        return true;
    return word.size() >= 2 && word[0] == '-' && word[1] != '-' && word.find_first_of("fCIE") != std::string::npos;
}

// git subcommand options that name a program to run or a file to write.
bool isGitSubcommandProgramOption(const std::string& subcommand, const std::string& word)
{
    // The diff family writes its output to a file; format-patch and archive write files.
    if (isWriterOptionWord("git", word) || flagOrStartIs(word, {"--ext-diff"}))
        return true;
    if ((subcommand == "format-patch" || subcommand == "archive" || subcommand == "bundle") && startsWith(word, "-o"))
        return true;
    if (subcommand == "rebase")
        return flagOrStartIs(word, {"-x", "--exec"}) || (startsWith(word, "-x") && word.size() > 2);
    if (subcommand == "grep")
        return flagOrStartIs(word, {"--open-files-in-pager"}) || startsWith(word, "-O");
    if (subcommand == "difftool")
        return flagOrStartIs(word, {"-x", "--extcmd"}) || (startsWith(word, "-x") && word.size() > 2);
    if (subcommand == "fetch" || subcommand == "pull" || subcommand == "clone" || subcommand == "ls-remote" ||
        subcommand == "push" || subcommand == "archive" || subcommand == "send-pack" || subcommand == "fetch-pack")
        return flagOrStartIs(word, {"--upload-pack", "--receive-pack", "--exec"}) ||
               (subcommand == "clone" && startsWith(word, "-u"));
    return false;
}

// Options that write a file, load another configuration or code, or run a program, of the
// commands of the read-only tables and of commands prefix rules commonly name. Long options match
// with or without "=value"; `dashLong` are single-dash words; `shortLetters` count anywhere in a
// cluster of single-dash letters.
struct ProgramOptionTraps {
    const char* program;
    std::initializer_list<const char*> longOptions;
    const char* shortLetters;
    std::initializer_list<const char*> dashLong = {};
    // Options of the program's own that are only a start of a listed one.
    std::initializer_list<const char*> ownStarts = {};
};

std::span<const ProgramOptionTraps> optionTraps()
{
    static const ProgramOptionTraps traps[] = {
        {"sort", {"--compress-program"}, ""},
        {"tree", {"--fromfile"}, ""},
        {"man", {"--pager", "--html", "--browser", "--config-file"}, "PHC"},
        {"info", {"--init-file"}, ""},
        {"file", {"--compile"}, "C"},
        {"date", {"--set", "--file"}, "sf"},
        {"hostname", {"--file", "--boot"}, "Fb"},
        {"ss", {"--kill", "--diag"}, "KD"},
        {"fd", {"--exec", "--exec-batch"}, "xX"},
        {"fdfind", {"--exec", "--exec-batch"}, "xX"},
        {"rg", {"--pre"}, ""},
        {"find", {}, "", {"-exec", "-execdir", "-ok", "-okdir", "-delete"}},
        {"history", {}, "wacnrdps"},
        {"sed", {"--in-place"}, "i"},
        {"jq", {"--library-path"}, "L"},
        {"pyright", {"--createstub", "--writebaseline", "--project"}, "p"},
        {"lsof", {}, ""},
        {"diff", {"--to-file", "--from-file"}, ""},
        {"curl", {"--remote-name", "--remote-name-all", "--config", "--create-dirs"}, "OK"},
        {"wget", {"--input-file", "--config", "--execute", "--post-file", "--body-file"}, "ie"},
        {"cargo", {"--config", "--manifest-path", "--target-dir"}, "Z"},
        {"pytest", {"--config-file", "--override-ini", "--basetemp", "--rootdir", "--confcutdir", "--pyargs"},
         "pco", {}, {"--co"}},
        {"eslint", {"--fix", "--rulesdir", "--plugin", "--config", "--resolve-plugins-relative-to", "--cache-location"}, "c"},
        {"prettier", {"--write", "--config", "--plugin", "--plugin-search-dir"}, "w"},
        {"docker", {"--config", "--host", "--context"}, "H"},
        {"tar", {"--to-command", "--use-compress-program", "--checkpoint-action", "--info-script", "--new-volume-script",
                 "--rsh-command", "--rmt-command"},
         "IF"},
        {"rsync", {"--rsh", "--rsync-path"}, "e"},
        {"zip", {"--unzip-command"}, "", {"-TT"}},
    };
    return traps;
}

const ProgramOptionTraps* optionTrapsOf(const std::string& program)
{
    for (const ProgramOptionTraps& t : optionTraps())
        if (program == t.program)
            return &t;
    return nullptr;
}

bool isTrapOption(const ProgramOptionTraps& t, const std::string& word)
{
    if (startsWith(word, "--")) {
        const std::string name = word.substr(0, word.find('='));
        if (std::any_of(t.ownStarts.begin(), t.ownStarts.end(), [&](const char* o) { return name == o; }))
            return false;
        return std::any_of(t.longOptions.begin(), t.longOptions.end(),
                           [&](const char* o) { return longOptionNames(word, std::string_view(o).substr(2)); });
    }
    if (word.size() < 2 || word[0] != '-')
        return false;
    const std::string name = word.substr(0, word.find('='));
    if (std::any_of(t.dashLong.begin(), t.dashLong.end(), [&](const char* o) { return name == o; }))
        return true;
    if (t.dashLong.size() > 0)
        return false;
    return word.find_first_of(t.shortLetters, 1) != std::string::npos &&
           std::all_of(word.begin() + 1, word.begin() + long(std::min(word.size(), word.find_first_of(t.shortLetters, 1))),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

// A program whose options the read-only table lists in full: an option of the uncovered words
// that the table does not list may write or run, so a rule naming the program does not cover it.
bool tailAddsUnlistedOption(const std::vector<std::string>& all, std::size_t covered)
{
    static const std::vector<std::vector<std::string>> keys = [] {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : commandAllowlist().entries())
            out.push_back(splitWords(entry.first));
        return out;
    }();
    const ExternalCommandConfig* config = nullptr;
    std::size_t keyWords = 0;
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (keys[k].size() > keyWords && all.size() >= keys[k].size() && std::equal(keys[k].begin(), keys[k].end(), all.begin())) {
            config = &commandAllowlist().entries()[k].second;
            keyWords = keys[k].size();
        }
    if (!config)
        return false;
    const auto& flags = config->flags;
    // As getopt takes it: a long name by any start of a listed one, short letters in a cluster
    // up to one that takes a value, the value attached or the next word.
    for (std::size_t i = std::max(covered, keyWords); i < all.size(); ++i) {
        const std::string& w = all[i];
        if (w == "--")
            return false;
        if (w.size() < 2 || w[0] != '-' || std::all_of(w.begin() + 1, w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        if (const auto whole = flags.find(w.substr(0, w.find('='))); whole != flags.end()) {
            if (whole->second != FlagArgType::none && w.find('=') == std::string::npos)
                ++i;
            continue;
        }
        if (startsWith(w, "--")) {
            const std::string name = w.substr(0, w.find('='));
            const auto listed = std::find_if(flags.begin(), flags.end(), [&](const auto& f) {
                return startsWith(f.first, "--") && startsWith(f.first, name);
            });
            if (listed == flags.end())
                return true;
            if (listed->second != FlagArgType::none && w.find('=') == std::string::npos)
                ++i;
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const auto f = flags.find(std::string("-") + w[k]);
            if (f == flags.end())
                return true;
            if (f->second != FlagArgType::none) {
                if (k + 1 == w.size())
                    ++i;
                break;
            }
        }
    }
    return false;
}

// Whether the words after `covered` make the program run another program or script named on
// the line, write a file through an option, or load another configuration. `all` is the whole
// command's words.
bool tailRunsProgram(const std::vector<std::string>& all, std::size_t covered)
{
    if (all.empty() || covered >= all.size())
        return false;
    // "python3 -m pytest" is pytest.
    if (programOf(all.front()).starts_with("python") && all.size() > 2 && all[1] == "-m")
        return tailRunsProgram(std::vector<std::string>(all.begin() + 2, all.end()), covered > 2 ? covered - 2 : 1);
    const std::string program = programOf(all.front());
    const auto tailHas = [&](auto pred) {
        for (std::size_t i = covered; i < all.size(); ++i)
            if (pred(all[i]))
                return true;
        return false;
    };
    // An option whose value the program runs, as the deny side's table knows it.
    if (tailHas([&](const std::string& w) { return isRunningOption(program, w); }))
        return true;
    if (tailAddsUnlistedOption(all, covered))
        return true;
    // A variable the shell or a later program reads (PATH, HOME, PS4, GIT_*) changes what runs.
    if (const auto set = variablesABuiltinSets(all);
        std::any_of(set.begin(), set.end(), [](const std::string& n) { return !isInertShellVariable(n); }))
        return true;
    if (const ProgramOptionTraps* traps = optionTrapsOf(program))
        if (tailHas([&](const std::string& w) { return isTrapOption(*traps, w) || (program == "lsof" && startsWith(w, "+m")); }))
            return true;
    // A sed script writes files and runs commands of its own (w, e, s///w).
    if (program == "sed") {
        try {
            const std::vector<std::string> expressions =
                extractSedExpressions(std::vector<std::string>(all.begin() + 1, all.end()));
            if (std::any_of(expressions.begin(), expressions.end(), containsDangerousOperations))
                return true;
        } catch (const SedValidationException&) {
            return true;
        }
    }
    // A file the program writes through an option, or through an operand where it otherwise reads.
    if (wordsAddWrites(all, covered))
        return true;
    // A bare operand of date sets the clock, one of hostname the host's name.
    if (program == "hostname" && tailHas([](const std::string& w) { return !startsWith(w, "-"); }))
        return true;
    if (program == "date")
        for (std::size_t i = covered; i < all.size(); ++i) {
            const std::string& w = all[i];
            if (w == "-d" || w == "--date" || w == "-r" || w == "--reference")
                ++i;
            else if (!startsWith(w, "-") && !startsWith(w, "+"))
                return true;
        }
    if (program == "npm" || program == "pnpm" || program == "yarn" || program == "npx")
        return tailHas(isNodePackageConfigOption);
    if (program == "go")
        return tailHas(isGoToolOption);
    if (program == "make" || program == "gmake")
        return tailHas(isMakeProgramOption);
    if (program == "git") {
        // Options before the subcommand are git's own: -c sets any configuration, pagers
        // included; -C, --git-dir and --work-tree reach another repository and its configuration.
        // An option no table knows may have taken the word after it: no subcommand is certain.
        const std::vector<std::size_t> at = operandPositions(all, 1);
        if (at.size() > 1)
            return true;
        const std::size_t sub = at.empty() ? all.size() : at.front();
        for (std::size_t i = std::max<std::size_t>(covered, 1); i < std::min(sub, all.size()); ++i)
            if (startsWith(all[i], "-c") || startsWith(all[i], "-C") ||
                flagOrStartIs(all[i], {"--config-env", "--exec-path", "--git-dir", "--work-tree"}))
                return true;
        if (sub >= all.size())
            return false;
        for (std::size_t i = std::max(covered, sub + 1); i < all.size(); ++i)
            if (isGitSubcommandProgramOption(all[sub], all[i]) || isRunningOption("git " + all[sub], all[i]) ||
                isGitCommandTransport(all[i]))
                return true;
        return false;
    }
    if (program == "pwsh" || program == "powershell") {
        // After -Command every later argument joins the script.
        for (const std::string& w : all)
            if (isPwshCommandFlag(w))
                return true;
        return false;
    }
    return false;
}

} // namespace

std::vector<std::pair<std::string, std::string>> uncoveredOptionTable()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const ProgramOptionTraps& t : optionTraps()) {
        for (const char* o : t.longOptions)
            out.emplace_back(t.program, o);
        for (const char* c = t.shortLetters; *c; ++c)
            out.emplace_back(t.program, std::string("-") + *c);
        for (const char* o : t.dashLong)
            out.emplace_back(t.program, o);
    }
    return out;
}

bool bashAllowRuleCovers(const PermissionRule& rule, const std::string& command)
{
    if (!rule.ruleContent || rule.ruleContent->empty())
        return true;
    const ShellPermissionRule parsed = parsePermissionRule(*rule.ruleContent);
    if (std::holds_alternative<ExactCommandRule>(parsed))
        return true;
    std::string literal;
    if (const auto* prefix = std::get_if<PrefixCommandRule>(&parsed)) {
        literal = prefix->prefix;
    } else {
        const std::string& pattern = std::get<WildcardCommandRule>(parsed).pattern;
        literal = pattern.substr(0, pattern.find('*'));
    }
    // Words as the program gets them: quotes and escapes removed, "--o''ut" is "--out".
    std::vector<std::string> all;
    try {
        for (const ShellToken& t : tokenizeShell(command))
            if (!t.isOp() && !t.isComment())
                all.push_back(t.text);
    } catch (const ShellParseException&) {
        return false;
    }
    std::size_t covered = splitWords(literal).size();
    // A literal that ends inside a word leaves that word uncovered.
    if (!literal.empty() && literal.back() != ' ' && covered > 0)
        covered = std::min(covered, all.size()) - ((literal.back() == ':' ) ? 0 : 0);
    if (!literal.empty() && covered > 0 && covered <= all.size() && splitWords(literal).back() != all[covered - 1])
        --covered;
    return !tailRunsProgram(all, covered);
}
} // namespace tallisk
