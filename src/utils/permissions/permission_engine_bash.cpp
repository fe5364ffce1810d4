// What the Bash line holds: its compound segments, its operators, and what a Bash allow rule
// covers of it.

#include "utils/permissions/permission_engine.h"

#include "utils/bash/bash_named_commands.h"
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
#include <set>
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
    // What the subcommands of the data table run (rebase -x, difftool -x, grep -O) is read by
    // isRunningOption, clusters and attached values included.
    if (subcommand == "fetch" || subcommand == "pull" || subcommand == "clone" || subcommand == "ls-remote" ||
        subcommand == "push" || subcommand == "archive" || subcommand == "send-pack" || subcommand == "fetch-pack")
        return flagOrStartIs(word, {"--upload-pack", "--receive-pack", "--exec"});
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
    // The options of the data table's programs that run or load what the line does not show are
    // that table's (isRunningOption), so both sides read one list.
    static const ProgramOptionTraps traps[] = {
        {"tree", {"--fromfile"}, ""},
        {"info", {"--init-file"}, ""},
        {"file", {"--compile"}, "C"},
        {"date", {"--set", "--file"}, "sf"},
        {"hostname", {"--file", "--boot"}, "Fb"},
        {"ss", {"--kill", "--diag"}, "KD"},
        {"find", {}, "", {"-exec", "-execdir", "-ok", "-okdir", "-delete"}},
        {"history", {}, "wacnrdps"},
        {"sed", {"--in-place"}, "i"},
        {"jq", {"--library-path"}, "L"},
        {"pyright", {"--createstub", "--writebaseline", "--project"}, "p"},
        {"lsof", {}, ""},
        {"diff", {"--to-file", "--from-file"}, ""},
        {"curl", {"--remote-name", "--remote-name-all", "--config", "--create-dirs"}, "OK"},
        {"wget", {"--input-file", "--execute", "--post-file", "--body-file"}, "ie"},
        {"cargo", {"--config", "--manifest-path", "--target-dir"}, "Z"},
        {"pytest", {"--config-file", "--override-ini", "--basetemp", "--rootdir", "--confcutdir", "--pyargs"},
         "pco", {}, {"--co"}},
        {"eslint", {"--fix", "--rulesdir", "--plugin", "--config", "--resolve-plugins-relative-to", "--cache-location"}, "c", {},
         {"--rule"}},
        {"prettier", {"--write", "--config", "--plugin", "--plugin-search-dir"}, "w"},
        {"docker", {"--config", "--host", "--context"}, "H"},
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

// The options of programs allow rules commonly name that only read, list, print or tune what
// is shown, in full: an option of the uncovered words that is not listed may write, load or run
// (and a trap above is one of those), so a rule naming the program does not cover it. "--name="
// and "-x=" take a value; `dashLong` programs spell long options with one dash as well.
struct ProgramSafeOptions {
    const char* program;
    const char* subcommand;
    std::initializer_list<const char*> options;
    bool dashLong = false;
};

std::span<const ProgramSafeOptions> safeOptionLists()
{
    static const ProgramSafeOptions lists[] = {
        {"less", "",
         {"-?", "--help", "-a", "--search-skip-screen", "-A", "--SEARCH-SKIP-SCREEN", "-b=", "--buffers=", "-B",
          "--auto-buffers", "-c", "--clear-screen", "-C", "--CLEAR-SCREEN", "-d", "--dumb", "-D=", "--color=", "-e",
          "--quit-at-eof", "-E", "--QUIT-AT-EOF", "-f", "--force", "-F", "--quit-if-one-screen", "-g", "--hilite-search",
          "-G", "--HILITE-SEARCH", "-h=", "--max-back-scroll=", "-i", "--ignore-case", "-I", "--IGNORE-CASE", "-j=",
          "--jump-target=", "-J", "--status-column", "-K", "--quit-on-intr", "-L", "--no-lessopen", "-m",
          "--long-prompt", "-M", "--LONG-PROMPT", "-n", "--line-numbers", "-N", "--LINE-NUMBERS", "-p=", "--pattern=",
          "-P=", "--prompt=", "-q", "--quiet", "--silent", "-Q", "--QUIET", "--SILENT", "-r", "--raw-control-chars",
          "-R", "--RAW-CONTROL-CHARS", "-s", "--squeeze-blank-lines", "-S", "--chop-long-lines", "-t=", "--tag=", "-u",
          "--underline-special", "-U", "--UNDERLINE-SPECIAL", "-V", "--version", "-w", "--hilite-unread", "-W",
          "--HILITE-UNREAD", "-x=", "--tabs=", "-X", "--no-init", "-y=", "--max-forw-scroll=", "-z=", "--window=",
          "-#=", "--shift=", "-~", "--tilde", "--follow-name", "--incsearch", "--line-num-width=", "--mouse",
          "--no-keypad", "--no-histdups", "--rscroll=", "--status-col-width=", "--use-color", "--wheel-lines=",
          "--header=", "--no-number-headers", "--redraw-on-quit", "--file-size", "--no-vbell", "--wordwrap"}},
        {"tar", "",
         {"-t", "--list", "-f=", "--file=", "-v", "--verbose", "-z", "--gzip", "--gunzip", "--ungzip", "-j", "--bzip2",
          "-J", "--xz", "--zstd", "--lzma", "--lzip", "--lzop", "-a", "--auto-compress", "-C=", "--directory=",
          "--wildcards", "--no-wildcards", "--anchored", "--no-anchored", "--ignore-case", "--no-ignore-case",
          "--exclude=", "-X=", "--exclude-from=", "-T=", "--files-from=", "--null", "--numeric-owner", "--full-time",
          "--utc", "-R", "--block-number", "-b=", "--blocking-factor=", "-B", "--read-full-records", "-i",
          "--ignore-zeros", "--occurrence", "--totals", "--show-transformed-names", "--quoting-style=", "-h",
          "--dereference", "-P", "--absolute-names", "--strip-components=", "--transform=", "--xform=",
          "--force-local", "--warning=", "--no-recursion", "--recursion", "--help", "--version", "--usage"}},
        {"curl", "",
         {"-s", "--silent", "-S", "--show-error", "-L", "--location", "-I", "--head", "-i", "--include", "-v",
          "--verbose", "-f", "--fail", "--fail-with-body", "-X=", "--request=", "-H=", "--header=", "-d=", "--data=",
          "--data-raw=", "--data-binary=", "--data-urlencode=", "--json=", "-A=", "--user-agent=", "-e=", "--referer=",
          "-u=", "--user=", "-k", "--insecure", "-m=", "--max-time=", "--connect-timeout=", "--retry=",
          "--retry-delay=", "--retry-max-time=", "--compressed", "-G", "--get", "-4", "--ipv4", "-6", "--ipv6",
          "--http1.1", "--http2", "-#", "--progress-bar", "-N", "--no-buffer", "-w=", "--write-out=", "--url=", "-x=",
          "--proxy=", "--noproxy=", "--resolve=", "--cacert=", "--capath=", "-E=", "--cert=", "--key=", "-r=",
          "--range=", "-Z", "--parallel", "--max-filesize=", "--limit-rate=", "--tlsv1.2", "--tlsv1.3", "-q",
          "--disable", "--oauth2-bearer=", "--digest", "--basic", "--anyauth", "-l", "--list-only", "-g", "--globoff",
          "--path-as-is", "--raw", "--no-keepalive", "--no-progress-meter", "--fail-early", "-h", "--help", "-V",
          "--version"}},
        {"pytest", "",
         {"-x", "--exitfirst", "-v", "--verbose", "-q", "--quiet", "-k=", "-m=", "-s", "--capture=", "-l",
          "--showlocals", "--tb=", "-r=", "--maxfail=", "--lf", "--last-failed", "--ff", "--failed-first", "--nf",
          "--new-first", "--sw", "--stepwise", "--stepwise-skip", "--durations=", "--durations-min=", "-n=", "--co",
          "--collect-only", "--no-header", "--no-summary", "-W=", "--pythonwarnings=", "--strict-markers",
          "--strict-config", "--disable-warnings", "--color=", "--code-highlight=", "--full-trace", "--ignore=",
          "--ignore-glob=", "--deselect=", "--import-mode=", "--doctest-modules", "--doctest-glob=", "--runxfail",
          "--setup-show", "--setup-only", "--setup-plan", "--fixtures", "--fixtures-per-test", "--markers", "-h",
          "--help", "--version", "-V", "--pdb", "--cache-show", "--lfnf=", "--timeout=", "--no-cov",
          "--log-level=", "--log-cli-level="}},
        {"eslint", "",
         {"--ext=", "--no-eslintrc", "--env=", "--global=", "--parser-options=", "--rule=", "--ignore-path=",
          "--no-ignore", "--ignore-pattern=", "--stdin", "--stdin-filename=", "--quiet", "--max-warnings=", "-f=",
          "--format=", "--color", "--no-color", "--no-inline-config", "--report-unused-disable-directives",
          "--report-unused-disable-directives-severity=", "--fix-dry-run", "--fix-type=", "--debug", "-h", "--help",
          "-v", "--version", "--print-config=", "--no-error-on-unmatched-pattern", "--exit-on-fatal-error",
          "--no-warn-ignored", "--pass-on-no-patterns", "--stats", "--env-info", "--no-config-lookup"}},
        {"prettier", "",
         {"-c", "--check", "-l", "--list-different", "--no-config", "--config-precedence=", "--ignore-path=",
          "--no-editorconfig", "--with-node-modules", "--stdin-filepath=", "--log-level=", "--loglevel=", "--no-color",
          "--color", "--find-config-path=", "--file-info=", "--support-info", "-u", "--ignore-unknown",
          "--no-error-on-unmatched-pattern", "--parser=", "--print-width=", "--tab-width=", "--use-tabs", "--no-semi",
          "--single-quote", "--jsx-single-quote", "--quote-props=", "--trailing-comma=", "--no-bracket-spacing",
          "--bracket-same-line", "--arrow-parens=", "--prose-wrap=", "--html-whitespace-sensitivity=", "--end-of-line=",
          "--embedded-language-formatting=", "--single-attribute-per-line", "--experimental-ternaries",
          "--object-wrap=", "--range-start=", "--range-end=", "--insert-pragma", "--require-pragma",
          "--vue-indent-script-and-style", "-h", "--help", "-v", "--version", "--debug-check"}},
        {"npm", "test",
         {"-s", "--silent", "-q", "--quiet", "--loglevel=", "--json", "--color=", "--no-color", "--if-present",
          "--ignore-scripts", "-d", "-dd", "--verbose", "--foreground-scripts", "--parseable", "--watch",
          "--global-style"}},
        {"go", "test",
         {"-v", "-run=", "-skip=", "-count=", "-race", "-cover", "-covermode=", "-coverpkg=", "-short", "-timeout=",
          "-bench=", "-benchmem", "-benchtime=", "-failfast", "-json", "-p=", "-parallel=", "-cpu=", "-tags=", "-list=",
          "-shuffle=", "-vet=", "-mod=", "-trimpath", "-x", "-n", "-a", "-fullpath", "-buildvcs="},
         true},
    };
    return lists;
}

// Whether an uncovered word is an option the program's list does not hold, or one whose value
// loads code or names a file to write to (curl -w @file, eslint -f ./formatter.js), or for less a
// command to run at start ("+!cmd").
bool tailAddsUnsafeOption(const std::vector<std::string>& all, std::size_t covered)
{
    if (all.empty())
        return false;
    const std::string program = programOf(all.front());
    const ProgramSafeOptions* list = nullptr;
    for (const ProgramSafeOptions& l : safeOptionLists())
        if (program == l.program && (!*l.subcommand || (all.size() > 1 && all[1] == l.subcommand)))
            list = &l;
    if (!list)
        return false;
    // Whether the listed spelling of `name` takes a value; with `byStart` a long name by a start
    // only one listed name has (a trap's start is caught before).
    const auto find = [&](const std::string& name, bool byStart = false) -> std::optional<bool> {
        std::optional<bool> found;
        int count = 0;
        for (const char* o : list->options) {
            std::string_view spelled(o);
            const bool valued = spelled.ends_with('=');
            spelled = spelled.substr(0, spelled.size() - (valued ? 1 : 0));
            if (spelled == name)
                return valued;
            if (byStart && spelled.starts_with("--") && spelled.starts_with(name)) {
                found = valued;
                ++count;
            }
        }
        return count == 1 ? found : std::nullopt;
    };
    const auto unsafeValue = [&](const std::string& option, const std::string& value) {
        if (program == "curl" && (option == "-w" || option == "--write-out"))
            return value.starts_with('@');
        if (program == "eslint" && (option == "-f" || option == "--format"))
            return value.find_first_of("/\\.") != std::string::npos;
        return false;
    };
    const std::size_t from = std::max<std::size_t>(covered, *list->subcommand ? 2 : 1);
    for (std::size_t i = from; i < all.size(); ++i) {
        const std::string& w = all[i];
        if (w == "--")
            return false;
        if (program == "less" && w.starts_with('+'))
            return true;
        if (w.size() < 2 || w[0] != '-')
            continue;
        const std::size_t eq = w.find('=');
        std::string name = w.substr(0, eq);
        if (list->dashLong && name.starts_with("--"))
            name = name.substr(1);
        if (name.starts_with("--") || list->dashLong) {
            std::optional<bool> valued = find(name);
            if (!valued && !list->dashLong)
                valued = find(name, true);
            if (!valued)
                return true;
            std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
            if (*valued && eq == std::string::npos && i + 1 < all.size())
                value = all[++i];
            if (unsafeValue(name, value))
                return true;
            continue;
        }
        if (const std::optional<bool> whole = find(w); whole && !*whole)
            continue;
        for (std::size_t k = 1; k < w.size(); ++k) {
            const std::optional<bool> valued = find(std::string("-") + w[k]);
            if (!valued)
                return true;
            if (!*valued)
                continue;
            std::string value = w.substr(k + 1);
            if (value.empty() && i + 1 < all.size())
                value = all[++i];
            if (unsafeValue(std::string("-") + w[k], value))
                return true;
            break;
        }
    }
    return false;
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

// Whether a table of the allow side or the deny side knows the program's options: the read-only
// table, the safe lists and traps above, the data, writer and launcher tables, the shells and their
// builtins. (git, the package managers, go, make and pwsh are read above before this is asked.)
bool optionsAreTabled(const std::string& program)
{
    // The shell's builtins take options bash defines, none of which loads code.
    static const std::set<std::string, std::less<>> builtins{
        "read", "mapfile", "readarray", "printf", "echo", "export", "declare", "typeset", "local", "readonly", "unset",
        "cd",   "pushd",   "popd",      "set",    "shopt", "type",  "test",    "[",       "ulimit", "umask",   "wait",
        "jobs", "kill",    "alias"};
    static const std::set<std::string, std::less<>> allowlisted = [] {
        std::set<std::string, std::less<>> out;
        for (const auto& entry : commandAllowlist().entries())
            out.insert(entry.first.substr(0, entry.first.find(' ')));
        return out;
    }();
    const std::vector<std::string> shells = bashShellNames();
    return builtins.contains(program) || allowlisted.contains(program) || optionTrapsOf(program) ||
           std::any_of(safeOptionLists().begin(), safeOptionLists().end(),
                       [&](const ProgramSafeOptions& l) { return program == l.program; }) ||
           isDataProgram(program) || isKnownWriter(program) || isBashLauncher(program) ||
           std::find(shells.begin(), shells.end(), program) != shells.end();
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
    // An option whose value the program runs, as the deny side's table knows it, and a shell line
    // the words after the rule's hand on (ssh -o ProxyCommand=, tmux new-session 'cmd').
    if (tailHas([&](const std::string& w) { return isRunningOption(program, w); }) ||
        shellLinesACommandRuns(all).size() >
            shellLinesACommandRuns(std::vector<std::string>(all.begin(), all.begin() + long(covered))).size())
        return true;
    if (tailAddsUnlistedOption(all, covered) || tailAddsUnsafeOption(all, covered))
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
    // An archive on another host is reached through a remote shell.
    if (program == "tar" && tarRemoteArchiveHost(all))
        return true;
    // Of a program whose options no table knows, any option beyond the rule's words may load or
    // run code (kubectl's --kubeconfig, terraform's -out); only plain operands are covered.
    if (!optionsAreTabled(program))
        return tailHas([](const std::string& w) { return w.size() > 1 && w[0] == '-'; });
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

std::vector<CoveredOptionList> coveredOptionLists()
{
    std::vector<CoveredOptionList> out;
    for (const ProgramSafeOptions& l : safeOptionLists())
        out.push_back({std::string(l.program) + (*l.subcommand ? std::string(" ") + l.subcommand : std::string()),
                       std::vector<std::string>(l.options.begin(), l.options.end()), l.dashLong});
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
