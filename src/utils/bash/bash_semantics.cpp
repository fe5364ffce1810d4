/*
 * Judges simple commands whose words are already known text, and finds those that could still run
 * code, touch process secrets or be read differently by bash. For each command the wrappers are
 * stripped from the front, then a row of checks runs; the first one that objects throws a Finding,
 * which checkBashSemantics turns into its result. If that finding is not about a value run as
 * code, a second pass looks for just that kind. checkBashSemanticsOfLine puts the cached parse in
 * front and keeps recent answers per thread.
 */
#include "utils/bash/bash_semantics.h"
#include "utils/bash/bash_ast.h"
#include "utils/bash/bash_named_commands.h"
#include "utils/bash/shell_tokens.h"
#include "utils/recent_results.h"

#include <regex>

namespace tallisk {

namespace {

using Words = std::vector<std::string>;

// Thrown to leave the nested checks at the first objection. It does not derive from
// std::exception, so handlers must name it separately.
struct Finding {
    std::string reason;
    // True when bash would evaluate a value as code; set only through findValueRun.
    bool runsValue = false;
};

// Both helpers never return, and the checks rely on it: code after a call may assume that the
// condition did not hold.
[[noreturn]] void find(std::string reason) { throw Finding{std::move(reason)}; }
[[noreturn]] void findValueRun(std::string reason) { throw Finding{std::move(reason), true}; }


// regex_match needs the whole word to fit, so a pattern meant as a prefix must end in .* to take
// in the rest.
bool matches(const std::string& s, const std::regex& re) { return std::regex_match(s, re); }


// /proc/.*/environ on one line.
bool readsProcEnviron(std::string_view s)
{
    // Tries every "/proc/" in turn, since a newline may cut off the first one while a later one
    // still matches. The search for "/environ" starts at the slash that ends "/proc/", so
    // "/proc/environ" counts as well as "/proc/self/environ".
    for (std::size_t p = s.find("/proc/"); p != std::string_view::npos; p = s.find("/proc/", p + 1)) {
        const std::size_t nl = s.find('\n', p);
        const std::size_t env = s.find("/environ", p + 5);
        if (env != std::string_view::npos && (nl == std::string_view::npos || env < nl))
            return true;
    }
    return false;
}

// \bsystem\s*\(
bool callsSystem(std::string_view s)
{
    for (std::size_t p = s.find("system"); p != std::string_view::npos; p = s.find("system", p + 1)) {
        // The word boundary: in "my_system(" the match is part of a longer name and the search
        // goes on, while ".system (" counts.
        if (p > 0) {
            const char c = s[p - 1];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
                continue;
        }
        std::size_t q = p + 6;
        while (q < s.size() && std::string_view(" \t\n\r\f\v").find(s[q]) != std::string_view::npos)
            ++q;
        if (q < s.size() && s[q] == '(')
            return true;
    }
    return false;
}

// Drops wrapper commands from the front of the words; refuses wrappers whose options cannot be
// judged.
std::size_t unwrap(const Words& w)
{
    static const std::regex killSignalLong("^--(?:kill-after|signal)=[A-Za-z0-9_.+-]+$");
    static const std::regex value("^[A-Za-z0-9_.+-]+$");
    static const std::regex fused("^-[ks][A-Za-z0-9_.+-]+$");
    static const std::regex duration("^\\d+(?:\\.\\d+)?[smhd]?$");
    static const std::regex niceN("^-?\\d+$");
    static const std::regex niceDash("^-\\d+$");
    static const std::regex stdbufFused("^-[ioe].");
    static const std::regex stdbufLong("^--(input|output|error)=.*");
    // Index of the first word not yet stripped, and the return value. For timeout -k 5 10 nice -n
    // 5 rm it moves from 0 to 4 past the duration, then to 7 past nice, and rm is returned.
    std::size_t at = 0;
    // Wrappers can wrap each other, so after each one the next word is looked at afresh.
    for (;;) {
        if (at >= w.size())
            return at;
        const std::string& name = w[at];
        // No options are skipped here. In time -p ls the "-p" becomes the command name, and
        // checkCommand objects to its leading dash.
        if (name == "time" || name == "nohup") {
            ++at;
            continue;
        }
        if (name == "timeout") {
            std::size_t i = at + 1;
            for (; i < w.size(); ++i) {
                const std::string& x = w[i];
                if (isOneOf(x, {"--foreground", "--preserve-status", "--verbose", "-v"}) || matches(x, killSignalLong)
                    || matches(x, fused))
                    continue;
                // The value must be present and plain. Otherwise the option falls through to the
                // dash test below and is refused.
                if ((x == "--kill-after" || x == "--signal" || x == "-k" || x == "-s") && i + 1 < w.size()
                    && matches(w[i + 1], value)) {
                    ++i;
                    continue;
                }
                if (x.starts_with("-"))
                    find("timeout with " + x + " flag cannot be statically analyzed");
                break;
            }
            // With no word left after the options, timeout itself is the command to judge.
            if (i >= w.size())
                return at;
            // The first word that is not an option must be the duration: "10" and "1.5m" fit,
            // anything else leaves it open where the wrapped command begins.
            if (!matches(w[i], duration))
                find("timeout duration '" + w[i] + "' cannot be statically analyzed");
            at = i + 1;
            continue;
        }
        if (name == "nice") {
            // Three forms are known: nice -n 5 cmd skips three words, nice -5 cmd two, and plain
            // nice cmd one. Another option, such as --adjustment=5, is left in front as the
            // command name and is caught there by its dash.
            if (at + 2 < w.size() && w[at + 1] == "-n" && matches(w[at + 2], niceN)) {
                at += 3;
            } else if (at + 1 < w.size() && matches(w[at + 1], niceDash)) {
                at += 2;
            } else {
                if (at + 1 < w.size() && w[at + 1].find_first_of("$(`") != std::string::npos)
                    find("nice argument '" + w[at + 1] + "' contains expansion — cannot statically determine wrapped command");
                at += 1;
            }
            continue;
        }
        if (name == "env") {
            std::size_t i = at + 1;
            for (; i < w.size(); ++i) {
                const std::string& x = w[i];
                // Assignments and options may be mixed: env A=1 -i B=2 ls skips to index 4.
                if (x.find('=') != std::string::npos && !x.starts_with("-"))
                    continue;
                if (isOneOf(x, {"-i", "-0", "-v"}))
                    continue;
                // -u takes the next word as its value. As the last word it has none and is refused
                // below.
                if (x == "-u" && i + 1 < w.size()) {
                    ++i;
                    continue;
                }
                if (x.starts_with("-"))
                    find("env with " + x + " flag cannot be statically analyzed");
                break;
            }
            // env without a command is judged as a command itself.
            if (i >= w.size())
                return at;
            at = i;
            continue;
        }
        if (name == "stdbuf") {
            std::size_t i = at + 1;
            bool any = false;
            for (; i < w.size(); ++i) {
                const std::string& x = w[i];
                if ((x == "-i" || x == "-o" || x == "-e") && i + 1 < w.size()) {
                    ++i;
                    any = true;
                    continue;
                }
                if (matches(x, stdbufFused) || matches(x, stdbufLong)) {
                    any = true;
                    continue;
                }
                if (x.starts_with("-"))
                    find("stdbuf with " + x + " flag cannot be statically analyzed");
                break;
            }
            // stdbuf counts as a wrapper only with at least one buffering option and a command
            // after it; otherwise it is the command.
            if (!any || i >= w.size())
                return at;
            at = i;
            continue;
        }
        return at;
    }
}

// Options of a builtin whose operand is a variable name, where a subscript in that name would be
// evaluated.
struct SubscriptOptions {
    std::string_view name;
    std::vector<std::string_view> options;
};

const std::vector<SubscriptOptions>& subscriptTable()
{
    // Every option here must be a dash and one letter, because checkSubscripts reads the letter as
    // opt[1].
    static const std::vector<SubscriptOptions> table = {{"test", {"-v", "-R"}}, {"[", {"-v", "-R"}},
        {"[[", {"-v", "-R"}}, {"printf", {"-v"}}, {"read", {"-a"}}, {"unset", {"-v"}}, {"wait", {"-p"}}};
    return table;
}

const std::string kSubscriptTail = "operand contains array subscript — bash evaluates $(cmd) in subscripts";

void checkSubscripts(const std::string& name, const Words& e)
{
    for (const SubscriptOptions& row : subscriptTable()) {
        if (row.name != name)
            continue;
        for (std::size_t i = 1; i < e.size(); ++i) {
            const std::string& w = e[i];
            const bool nextBracket = i + 1 < e.size() && e[i + 1].find('[') != std::string::npos;
            for (std::string_view opt : row.options) {
                // Separate form: printf -v 'a[0]' has the option and the name in two words.
                if (w == opt && nextBracket)
                    find("'" + name + " " + w + "' " + kSubscriptTail);
            }
            // Cluster form: in read -ra 'x[0]' the letter a is found inside "-ra" and the bracket
            // in the next word.
            if (w.size() >= 3 && w.starts_with("-") && !w.starts_with("--") && w.find('[') == std::string::npos) {
                for (std::string_view opt : row.options)
                    if (w.find(opt[1]) != std::string::npos && nextBracket)
                        find("'" + name + " " + std::string(opt) + "' (combined in '" + w + "') " + kSubscriptTail);
            }
            // Fused form: "-va[0]" holds the option and the name in one word.
            if (w.size() >= 3 && w.find('[') != std::string::npos) {
                for (std::string_view opt : row.options)
                    if (w.starts_with(opt))
                        find("'" + name + " " + std::string(opt) + "' (fused) " + kSubscriptTail);
            }
        }
    }
}

void checkReadUnset(const std::string& name, const Words& e)
{
    // The same options stand again in the isOneOf call below, which handles them as whole words;
    // the two lists must change together.
    static const std::vector<std::string_view> valueOptions = {"-p", "-d", "-n", "-N", "-t", "-u", "-i"};
    bool skipNext = false;
    for (std::size_t i = 1; i < e.size(); ++i) {
        const std::string& w = e[i];
        // The word belongs to the option before it: in read -p 'a[' x the prompt is not a name,
        // and its bracket does no harm.
        if (skipNext) {
            skipNext = false;
            continue;
        }
        if (w.empty() || !w.starts_with("-")) {
            if (w.find('[') != std::string::npos)
                find("'" + name + "' positional NAME '" + w + "' contains array subscript — bash evaluates $(cmd) in subscripts");
            continue;
        }
        // For unset no option takes a value, so there is nothing to skip.
        if (name != "read")
            continue;
        if (isOneOf(w, {"-p", "-d", "-n", "-N", "-t", "-u", "-i"})) {
            skipNext = true;
        } else if (w.size() >= 3 && !w.starts_with("--")) {
            // The first letter that takes a value ends the cluster. In "-rp" it is the last
            // letter, so the next word is the value; in "-pr" the rest of the word, "r", is the
            // value and nothing is skipped.
            for (std::size_t k = 1; k < w.size(); ++k) {
                bool isValue = false;
                for (std::string_view o : valueOptions)
                    isValue = isValue || o[1] == w[k];
                if (isValue) {
                    if (k == w.size() - 1)
                        skipNext = true;
                    break;
                }
            }
        }
    }
}

// Where bash runs a value as code whatever the line shows: a name in an arithmetic operand is
// evaluated from its value, and set -x expands PS4.
void checkValuesRunAsCode(const Words& e)
{
    const std::string& name = e.front();
    // The walker reports [ under the name [[ too, so both tests come through here.
    if (name == "[[") {
        // Starts at 2 because the left operand is read from e[i - 1], and index 0 is the command
        // name.
        for (std::size_t i = 2; i < e.size(); ++i) {
            if (!isOneOf(e[i], {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}))
                continue;
            // Tested before the number pattern only to give the more exact message; an operand
            // with a bracket would fail that pattern too.
            const bool before = e[i - 1].find('[') != std::string::npos;
            const bool after = i + 1 < e.size() && e[i + 1].find('[') != std::string::npos;
            if (before || after)
                findValueRun("'[[ ... " + e[i] + " ... ]]' operand contains array subscript — bash arithmetically evaluates $(cmd) in subscripts");
            // Any other operand than a number is an expression, and a name in it is evaluated
            // again from its value, which may hold a subscript with $(cmd).
            static const std::regex number(R"(^(?:[+-]?[0-9][0-9A-Za-z#@_]*|\$\(\([0-9 +*/%()-]*\)\))$)");
            if (!matches(e[i - 1], number) || (i + 1 < e.size() && !matches(e[i + 1], number)))
                findValueRun("'[[ ... " + e[i] + " ... ]]' operand is not a number — bash arithmetically evaluates names and their values");
        }
    }
    // Only an assignment the walk reads is checked for a PS4 that set -x would expand.
    if (const auto set = variablesABuiltinSets(e); std::find(set.begin(), set.end(), "PS4") != set.end())
        findValueRun("'" + name + "' sets PS4 — bash expands it as code before each traced command");
}

// The order of the checks decides which reason is reported, since the first finding ends the work
// on the command. Checks on the command's name and options use e, the words after the wrappers;
// the checks for hidden lines and for /proc use the whole argv, so words given to a wrapper are
// covered too.
void checkCommand(const BashSimpleCommand& cmd)
{
    static const std::regex jqFlags("^(?:-[fL](?:$|[^A-Za-z])|--(?:from-file|rawfile|slurpfile|library-path)(?:$|=)).*");
    static const std::regex fcEdit("^-[^-]*[es].*");
    static const std::regex compgenRun("^-[^-]*[CFW].*");
    const Words& argv = cmd.argv;
    const std::size_t start = unwrap(argv);
    // Nothing is left when the words are only wrappers, such as time alone, or when the command is
    // a bare redirection. It also makes e.front() below valid.
    if (start >= argv.size())
        return;
    const Words e(argv.begin() + static_cast<std::ptrdiff_t>(start), argv.end());
    const std::string& name = e.front();
    // Has to come before the look at name[0].
    if (name.empty())
        find("Empty command name — argv[0] may not reflect what bash runs");
    if (containsAnyPlaceholder(name))
        find("Command name is runtime-determined (placeholder argv[0])");
    if (name[0] == '-' || name[0] == '|' || name[0] == '&')
        find("Command appears to be an incomplete fragment");
    checkSubscripts(name, e);
    checkValuesRunAsCode(e);
    if (name == "read" || name == "unset")
        checkReadUnset(name, e);
    // Bash would have taken such a word as syntax, so finding it as a name means that the tree and
    // bash disagree about the line.
    if (isOneOf(name, {"if", "then", "elif", "else", "fi", "while", "until", "for", "in", "do", "done", "case", "esac",
                          "function", "select"}))
        find("Shell keyword '" + name + "' as command name — tree-sitter mis-parse");
    // The search for a newline is a cheap first test that spares most words the closer look.
    for (const std::string& w : argv)
        if (w.find('\n') != std::string::npos && hasNewlineHash(w))
            find("Newline followed by # inside a quoted argument can hide arguments from path validation");
    for (const BashEnvVar& v : cmd.envVars)
        if (hasNewlineHash(v.value))
            find("Newline followed by # inside an env var value can hide arguments from path validation");
    for (const BashRedirect& r : cmd.redirects)
        if (hasNewlineHash(r.target))
            find("Newline followed by # inside a redirect target can hide arguments from path validation");
    if (name == "jq") {
        for (const std::string& w : e)
            if (callsSystem(w))
                find("jq command contains system() function which executes arbitrary commands");
        for (const std::string& w : e)
            if (matches(w, jqFlags))
                find("jq command contains dangerous flags that could execute code or read arbitrary files");
    }
    if (isOneOf(name, {"zmodload", "emulate", "sysopen", "sysread", "syswrite", "sysseek", "zpty", "ztcp", "zsocket",
                          "zf_rm", "zf_mv", "zf_ln", "zf_chmod", "zf_chown", "zf_mkdir", "zf_rmdir", "zf_chgrp"}))
        find("Zsh builtin '" + name + "' can bypass security checks");
    if (isOneOf(name, {"eval", "source", ".", "exec", "command", "builtin", "fc", "coproc", "noglob", "nocorrect",
                          "trap", "enable", "mapfile", "readarray", "hash", "bind", "complete", "compgen", "alias", "let"})) {
        // Only these three names have a harmless form; for the others in the list the name alone
        // is enough.
        bool excepted = false;
        // command -v and -V only tell what a name stands for. The option must come first: command
        // -p -v ls is still a finding.
        if (name == "command")
            excepted = e.size() >= 2 && (e[1] == "-v" || e[1] == "-V");
        auto anyLater = [&](const std::regex& r) {
            for (std::size_t i = 1; i < e.size(); ++i)
                if (matches(e[i], r))
                    return true;
            return false;
        };
        if (name == "fc")
            excepted = !anyLater(fcEdit);
        // -C runs a command, -F calls a function and -W expands its word list, also inside a
        // cluster such as "-aW". Other uses only list completions.
        if (name == "compgen")
            excepted = !anyLater(compgenRun);
        if (!excepted)
            find("'" + name + "' evaluates arguments as shell code");
    }
    for (const std::string& w : argv)
        if (readsProcEnviron(w))
            find("Accesses /proc/*/environ which may expose secrets");
    // Covers reading through a redirection, as in cat < /proc/1/environ, where the path is not
    // among the words.
    for (const BashRedirect& r : cmd.redirects)
        if (readsProcEnviron(r.target))
            find("Accesses /proc/*/environ which may expose secrets");
}

} // namespace

BashSemanticCheck checkBashSemantics(const std::vector<BashSimpleCommand>& commands)
{
    BashSemanticCheck out;
    try {
        for (const BashSimpleCommand& cmd : commands)
            checkCommand(cmd);
        // No finding: the result goes out in its default state.
        return out;
    } catch (const Finding& f) {
        out = {f.reason, f.runsValue};
    } catch (const std::exception&) {
        // A check that fails, for instance because the regex library gives up on a word, counts as
        // a finding and not as a pass.
        out = {"Command could not be checked"};
    }
    // The first finding may be one a mode settles while a later word runs a value as code.
    for (const BashSimpleCommand& cmd : commands) {
        // One such finding is enough, and if the first pass already had it, this loop does
        // nothing.
        if (out.runsValue)
            break;
        // Each command has its own try, so an objection from unwrap in one does not keep the later
        // ones from being looked at.
        try {
            const std::size_t start = unwrap(cmd.argv);
            if (start < cmd.argv.size())
                checkValuesRunAsCode(Words(cmd.argv.begin() + static_cast<std::ptrdiff_t>(start), cmd.argv.end()));
        } catch (const Finding& f) {
            // Only the flag is taken over; the reason stays that of the first finding. For eval x;
            // [[ a -eq 1 ]] the reason names eval, while the flag comes from the test.
            out.runsValue = f.runsValue;
        } catch (const std::exception&) {
        }
    }
    return out;
}

// An empty optional means that the line was refused or too long to parse, which callers must keep
// apart from a check that found nothing.
std::optional<BashSemanticCheck> checkBashSemanticsOfLine(std::string_view command)
{
    // One store per thread, so no lock is needed.
    thread_local RecentResults<std::optional<BashSemanticCheck>> recent;
    return recent.get(command, [&]() -> std::optional<BashSemanticCheck> {
        // Holds the shared result while simple points into it.
        const auto parse = parseBashForSecurityCached(command);
        if (const auto* simple = std::get_if<BashParseSimple>(parse.get()))
            return checkBashSemantics(simple->commands);
        return std::nullopt;
    });
}

} // namespace tallisk
