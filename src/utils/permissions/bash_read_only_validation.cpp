/*
 * Decides from a shell command's text whether it can run as a read-only command, and returns
 * allow, ask or passthrough. checkReadOnlyConstraints refuses unclosed quotes, walks the line into
 * simple commands, looks for traps in the line as a whole, and then judges each command with
 * isSimpleCommandReadOnly. That function checks variables and redirects, settles the text to judge
 * and hands it to isCommandReadOnly, which tries the flag table first and the anchored shapes
 * second. Doubt of any kind ends in false or passthrough, never in allow. Verdicts are cached per
 * thread by command text, so the cached parts must depend on nothing but that text.
 */
#include "utils/permissions/bash_read_only_validation.h"

#include "utils/bash/bash_security.h"
#include "utils/bash/bash_semantics.h"
#include "utils/bash/redirects.h"
#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/flag_validation.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/read_only_command_allowlist.h"
#include "utils/recent_results.h"

#include <QtCore/QFileInfo>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tallisk {

namespace {

using Tokens = std::vector<ShellToken>;

bool allStrings(const Tokens& tokens)
{
    // A glob counts as a string here, while an operator makes the result false. An empty list
    // gives true, so callers test for emptiness themselves.
    return std::all_of(tokens.begin(), tokens.end(), [](const ShellToken& t) { return t.isWord() || t.isGlob(); });
}

// Tokens of other kinds become an empty string, so a joined text shows a gap where they stood.
std::string tokenText(const ShellToken& t) { return t.isWord() || t.isGlob() || t.isOp() ? t.text : std::string(); }

std::string joinedTokenTexts(const Tokens& tokens)
{
    std::string out;
    for (const ShellToken& t : tokens) {
        if (!out.empty())
            out += ' ';
        out += tokenText(t);
    }
    return trimmedText(out);
}

const std::vector<std::string>& readonlyCommands()
{
    // Entries are compared whole: "docker ps" is found by isReadOnlyProgramName, "docker" alone is
    // not. The same names are pasted unescaped into expressions below, so an entry must hold no
    // regex metacharacter.
    static const std::vector<std::string> names{
        "docker ps", "docker images", "cal", "uptime", "cat", "head", "tail", "wc", "stat", "strings", "hexdump",
        "od", "nl", "id", "uname", "free", "df", "du", "locale", "groups", "nproc", "basename", "dirname",
        "realpath", "cut", "paste", "tr", "column", "tac", "rev", "fold", "expand", "unexpand", "fmt", "comm",
        "cmp", "numfmt", "readlink", "diff", "true", "false", "sleep", "which", "type", "expr", "test", "getconf",
        "seq", "tsort", "pr"};
    return names;
}

} // namespace

bool isReadOnlyProgramName(const std::string& name)
{
    const auto& names = readonlyCommands();
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// A pattern anchored at the start, with the literal text it begins with: a line that does not
// begin so cannot match, and the expression is not run.
struct AnchoredPattern {
    // A necessary condition only: text that begins with it may still fail the expression. It must
    // never be longer than what the expression demands, or valid commands would be skipped.
    QString literal;
    JsRegExp re;
};

// Skips the leading "^" and copies characters up to the first metacharacter: "^echo(?:..." gives
// "echo", and "^dovivo -h$" gives "dovivo -h". The result is wrong for a pattern that lacks the
// anchor or has a top-level alternation.
QString literalStart(const char* pattern)
{
    QString out;
    for (const char* p = pattern + 1; *p && !std::strchr("\\()[]{}?*+.|$^", *p); ++p)
        out += QLatin1Char(*p);
    // A quantifier applies to the character before it, which is then not required.
    if (out.size() && *(pattern + 1 + out.size()) && std::strchr("?*{", *(pattern + 1 + out.size())))
        out.chop(1);
    return out;
}

const std::vector<AnchoredPattern>& readonlyCommandRegexes()
{
    static const std::vector<AnchoredPattern> patterns = [] {
        std::vector<AnchoredPattern> out;
        // The name must be followed by a blank or the end, and the rest may hold no redirect,
        // pipe, separator, expansion or line break. "cat a.txt" matches, "catalog" fails after
        // "cat", and "cat a > b" fails at ">".
        for (const std::string& name : readonlyCommands())
            out.push_back({QString::fromStdString(name),
                           JsRegExp::compile(QStringLiteral("^") + QString::fromStdString(name)
                                             + QStringLiteral(R"re((?:\s|$)[^<>()$`|{}&;\n\r]*$)re"))});
        // Each entry must start with "^", because literalStart drops the first character unseen.
        // The lookaheads in the jq and find shapes keep out options that read other files, run
        // programs or write, and passedWordsStayReadOnly repeats those lists, so a change to one
        // belongs in both.
        for (const char* p : {
        R"re(^echo(?:\s+(?:'[^']*'|"[^"$<>\n\r]*"|[^|;&`$(){}><#\\!"'\s]+))*(?:\s+2>&1)?\s*$)re",
        R"re(^dovivo -h$)re",
        R"re(^dovivo --help$)re",
        // One operand is the input; a second would be the file uniq writes.
        R"re(^uniq(?:\s+(?:-[a-zA-Z]+|--[a-zA-Z-]+(?:=\S+)?|-[fsw]\s+\d+))*(?:\s+[^-\s<>()$`|{}&;\n\r][^\s<>()$`|{}&;\n\r]*(?:\s+(?:-[a-zA-Z]+|--[a-zA-Z-]+(?:=\S+)?|-[fsw]\s+\d+))*)?\s*$)re",
        R"re(^xxd(?:\s+(?:-(?:c|g|l|o|s|n|R|cols|groupsize|len|seek|name|offset)\s+[+-]?\w+|-[a-zA-Z]+(?:[+-]?\d+)?))*(?:\s+[^-\s<>()$`|{}&;\n\r][^\s<>()$`|{}&;\n\r]*(?:\s+(?:-(?:c|g|l|o|s|n|R|cols|groupsize|len|seek|name|offset)\s+[+-]?\w+|-[a-zA-Z]+(?:[+-]?\d+)?))*)?\s*$)re",
        R"re(^pwd$)re",
        R"re(^whoami$)re",
        R"re(^node -v$)re",
        R"re(^node --version$)re",
        R"re(^python --version$)re",
        R"re(^python3 --version$)re",
        R"re(^history(?:\s+\d+)?\s*$)re",
        R"re(^alias$)re",
        R"re(^arch(?:\s+(?:--help|-h))?\s*$)re",
        R"re(^ip addr$)re",
        R"re(^ifconfig(?:\s+[a-zA-Z][a-zA-Z0-9_-]*)?\s*$)re",
        R"re(^jq(?!\s+.*(?:-f\b|--from-file|--rawfile|--slurpfile|--run-tests|-L\b|--library-path|\benv\b|\$ENV\b))(?:\s+(?:-[a-zA-Z]+|--[a-zA-Z-]+(?:=\S+)?))*(?:\s+'[^'`]*'|\s+"[^"`]*"|\s+[^-\s'"][^\s]*)+\s*$)re",
        R"re(^cd(?:\s+(?:'[^']*'|"[^"]*"|[^\s;|&`$(){}><#\\]+))?$)re",
        R"re(^ls(?:\s+[^<>()$`|{}&;\n\r]*)?$)re",
        R"re(^find(?:\s+(?:\\[()]|(?!-delete\b|-exec\b|-execdir\b|-ok\b|-okdir\b|-fprint0?\b|-fls\b|-fprintf\b)[^<>()$`|{}&;\n\r\s]|\s)+)?$)re",
             })
            out.push_back({literalStart(p), JsRegExp::compile(QString::fromUtf8(p))});
        return out;
    }();
    return patterns;
}

const std::vector<JsRegExp>& gitInternalPatterns()
{
    // HEAD must be the whole path, while the directories match themselves and what lies below
    // them: "hooks/pre-commit" matches, "hooksx" does not.
    static const std::vector<JsRegExp> patterns{
        JsRegExp::compile(QStringLiteral(R"(^HEAD$)")), JsRegExp::compile(QStringLiteral(R"(^objects(?:\/|$))")),
        JsRegExp::compile(QStringLiteral(R"(^refs(?:\/|$))")), JsRegExp::compile(QStringLiteral(R"(^hooks(?:\/|$))"))};
    return patterns;
}

// git -c, --exec-path and --config-env can point git at programs to run.
bool setsGitConfiguration(const QString& text)
{
    // Each option needs a blank before it and a blank or "=" after it, so "git -c a=b" is found
    // and "git -ca" is not.
    static const JsRegExp options[] = {JsRegExp::compile(QStringLiteral(R"(\s-c[\s=])")),
                                       JsRegExp::compile(QStringLiteral(R"(\s--exec-path[\s=])")),
                                       JsRegExp::compile(QStringLiteral(R"(\s--config-env[\s=])"))};
    // A cheap substring test, not a test of the program name. A text such as "wc -c digits.txt"
    // also gets through to the patterns and is reported, which errs towards refusing.
    if (!text.contains(QStringLiteral("git")))
        return false;
    return std::any_of(std::begin(options), std::end(options),
                       [&](const JsRegExp& re) { return patternFound(re, text, true); });
}

// The shapes above are matched against the text as written; bash hands the program the words
// with quotes and escapes removed, so "-delet\e" or -"delete" reach find as -delete. The options
// those shapes keep out are looked for again in the words as passed.
bool passedWordsStayReadOnly(const std::string& text)
{
    Tokens tokens;
    try {
        tokens = tokenizeShell(text);
    } catch (const ShellParseException&) {
        // Words that can't be read can't be compared with the options, so the command is refused.
        return false;
    }
    std::vector<std::string> words;
    for (const ShellToken& t : tokens)
        if (t.isWord() || t.isGlob())
            words.push_back(t.text);
    // With no words there is no option to find; the caller has already matched the text against a
    // shape.
    if (words.empty())
        return true;
    // Joined with single blanks so that the patterns that expect a blank before an option work on
    // the unquoted words too.
    std::string passed;
    for (const std::string& w : words)
        passed += (passed.empty() ? "" : " ") + w;
    // Words are tested one by one and the pattern is not anchored, so "-delete" is found anywhere
    // inside a word, even in a file name. That refuses a few harmless searches.
    if (words.front() == "find") {
        static const JsRegExp actions = JsRegExp::compile(
            QStringLiteral(R"(-(?:delete|exec|execdir|ok|okdir|fprint0?|fls|fprintf)\b)"));
        for (size_t i = 1; i < words.size(); ++i)
            if (patternFound(actions, words[i], true))
                return false;
    }
    if (words.front() == "jq") {
        static const JsRegExp fileAccess = JsRegExp::compile(QStringLiteral(
            R"((?:-f\b|--from-file|--rawfile|--slurpfile|--run-tests|-L\b|--library-path|\benv\b|\$ENV\b))"));
        // The first two characters are the program name "jq" and are left out of the search.
        if (patternFound(fileAccess, passed.substr(2), true))
            return false;
    }
    // Repeated on the unquoted words because quotes hide the blank that the patterns need: in git
    // "-c" a=b a quote stands before -c, and after joining a blank does.
    return !setsGitConfiguration(QString::fromStdString(passed));
}

// Whether the words of a line could spell a share path that its raw text does not: only by
// escapes, expansions, quotes joining pieces, or two slashes somewhere.
bool wordsMaySpellUncPath(const std::string& command)
{
    // A false answer lets reachesUncPath skip tokenizing, so this test may report too much but
    // must not miss a spelling.
    if (command.find_first_of("\\@~$`") != std::string::npos)
        return true;
    if (std::count(command.begin(), command.end(), '/') >= 2)
        return true;
    // Covers quotes that join pieces. If no quote was removed, the text equals the one the caller
    // has already tested, hence the size comparison.
    std::string unquoted;
    std::remove_copy_if(command.begin(), command.end(), std::back_inserter(unquoted),
                        [](char c) { return c == '\'' || c == '"'; });
    return unquoted.size() != command.size() && containsVulnerableUncPath(unquoted);
}

// UNC forms in the text as written or in the words bash passes on ("/\/host/share" is "//host/share").
bool reachesUncPath(const std::string& command)
{
    if (containsVulnerableUncPath(command))
        return true;
    if (!wordsMaySpellUncPath(command))
        return false;
    try {
        std::vector<std::string> words;
        for (const ShellToken& t : tokenizeShell(command))
            if (t.isWord() || t.isGlob())
                words.push_back(t.text);
        // Joining the words keeps them apart with a blank, so pieces of two neighbouring arguments
        // don't run together into one path.
        return containsVulnerableUncPath(joinWords(words));
    } catch (const ShellParseException&) {
        return false;
    }
}

// Paths a subcommand's file command would create or change; reads yield none.
std::vector<std::string> writePathsOfTokens(const Tokens& tokens)
{
    // Redirects and wrappers go first so that the front word is the program that does the work.
    // Redirect targets are therefore missing from the result, and commandWritesToGitInternalPaths
    // collects them separately.
    const std::vector<std::string> words = stripWrappersFromArgv(stripRedirectsFromArgv(tokens));
    if (words.empty())
        return {};
    // A program without a known file operation yields no paths, just as a reading one does.
    const auto operation = bashCommandOperation(words.front());
    if (!operation || *operation == FileOperationType::read)
        return {};
    return extractBashCommandPaths(words.front(), std::vector<std::string>(words.begin() + 1, words.end()))
        .value_or(std::vector<std::string>{});
}

// A glob whose every expansion keeps a literal head: "src/*.c" only names files under src, and
// "--include=*.c" stays that option. A bare "*" could expand to "-delete".
bool isHarmlessGlobWord(std::string_view w)
{
    // Quotes and backslashes are refused because quoteHarmlessGlobs wraps the word in single
    // quotes, and a quote inside it would end them early. "$", backticks and braces would lose
    // their meaning there and slip past later checks.
    if (w.find("..") != std::string_view::npos || w.find_first_of("'\"\\$`{}") != std::string_view::npos)
        return false;
    const std::size_t glob = w.find_first_of("*?[");
    // Position 0 means there is no literal head, and npos means there is no glob to quote. Past
    // this point the head has at least one character, so head.front() is valid.
    if (glob == 0 || glob == std::string_view::npos)
        return false;
    // ".*" may match ".." where bash does not skip the dots.
    for (std::size_t at = 0; at < w.size(); at = w.find('/', at) == std::string_view::npos ? w.size() : w.find('/', at) + 1)
        if (w[at] == '.' && at + 1 < w.size() && (w[at + 1] == '*' || w[at + 1] == '?' || w[at + 1] == '['))
            return false;
    const std::string_view head = w.substr(0, glob);
    // A head that doesn't start with "-" fixes the first character of every expansion, so none can
    // turn into an option.
    if (head.front() != '-')
        return true;
    // The "=" must come before the glob and after at least one character of option name.
    // "--include=*.c" has it at 9 and passes; "--inc*" and "-n*" could expand to a different
    // option and fail.
    const std::size_t eq = head.find('=');
    return head.starts_with("--") && eq != std::string_view::npos && eq > 2;
}

// The text with each harmless unquoted glob word in single quotes, so the shapes and tables judge
// it as the names it stands for; any other glob is left for them to refuse.
std::string quoteHarmlessGlobs(const std::string& text)
{
    std::string out;
    // The first word is the program and is never quoted, so a glob there stays visible and
    // containsUnquotedExpansion refuses it.
    bool first = true;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            out += text[i++];
            continue;
        }
        // A word runs to the next blank outside quotes.
        std::size_t e = i;
        char quote = 0;
        while (e < text.size() && (quote || (text[e] != ' ' && text[e] != '\t'))) {
            const char c = text[e];
            if (quote) {
                if (c == quote)
                    quote = 0;
                else if (quote == '"' && c == '\\')
                    ++e;
            } else if (c == '\\') {
                // Steps over the escaped character, so an escaped blank or quote neither ends the
                // word nor opens a quotation.
                ++e;
            } else if (c == '\'' || c == '"') {
                quote = c;
            }
            ++e;
        }
        // A backslash at the very end moves e one past the text, and this brings it back before
        // the word is cut out.
        e = std::min(e, text.size());
        const std::string_view word(text.data() + i, e - i);
        if (!first && isHarmlessGlobWord(word))
            out += "'" + std::string(word) + "'";
        else
            out += word;
        first = false;
        i = e;
    }
    return out;
}

// Each "$((…))" of a word replaced by a number. Only the first word's shape (the program) and
// the kind of each word matter to the tables; the value itself does not.
std::string literalArithmeticAsNumber(const std::string& word)
{
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        // Copies character by character until an arithmetic opening; "a$((1+2))b" comes out as
        // "a0b".
        if (word.compare(i, 3, "$((") != 0) {
            out += word[i++];
            continue;
        }
        int depth = 0;
        // Starts on the first parenthesis after "$", so both opening ones are counted and the scan
        // stops at the one that closes the outer pair. In "$(((1+2)*3))" the depth rises to 3 and
        // returns to 0 at the last character.
        std::size_t j = i + 1;
        for (; j < word.size(); ++j) {
            if (word[j] == '(')
                ++depth;
            else if (word[j] == ')' && --depth == 0)
                break;
        }
        // Parentheses that don't close leave the whole word unchanged, including earlier
        // expressions already replaced in out.
        if (j >= word.size())
            return word;
        out += '0';
        i = j + 1;
    }
    return out;
}

// True for redirects that create or change no named file: "2>&1" duplicates a descriptor, "2>&-"
// closes one, and the rest must name /dev/null exactly. ">& log" is false because "log" is neither
// digits nor "-".
bool isDiscardOrDuplicate(const BashRedirect& r)
{
    if (r.op == ">&" || r.op == "<&")
        if (r.target == "-" || (!r.target.empty() && r.target.find_first_not_of("0123456789") == std::string::npos))
            return true;
    return r.target == "/dev/null" && (r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>" ||
                                       r.op == ">&" || r.op == "<");
}

} // namespace

bool isSimpleCommandReadOnly(const BashSimpleCommand& command)
{
    // Without a program word there is nothing to look up, so a bare assignment or redirect is not
    // counted as read-only.
    if (command.argv.empty())
        return false;
    // A locale, a time zone or a build mode changes no program that runs; any other variable may.
    if (!std::all_of(command.envVars.begin(), command.envVars.end(),
                     [](const BashEnvVar& v) { return isKnownDataVariable(v.name) && !containsAnyPlaceholder(v.value); }))
        return false;
    for (const std::string& w : command.argv)
        if (containsAnyPlaceholder(w))
            return false;
    for (const BashRedirect& r : command.redirects)
        if (!isDiscardOrDuplicate(r))
            return false;
    std::string text = command.text;
    // The walk lets through only arithmetic of literals, which gives a number: judged as one.
    const bool arithmetic = std::any_of(command.argv.begin(), command.argv.end(),
                                        [](const std::string& w) { return w.find("$((") != std::string::npos; });
    // In these cases the text is rebuilt from the words. That leaves out the assignments and any
    // line breaks between words, which the patterns would otherwise trip over.
    if (arithmetic || !command.envVars.empty() || text.find_first_of("\n\r") != std::string::npos) {
        text.clear();
        for (const std::string& w : command.argv) {
            const std::string word = literalArithmeticAsNumber(w);
            // Must come before escaping: once quoted, a glob would look like plain text to the
            // later checks. A line break inside a word is refused for the same reason.
            if (word.find_first_of("*?[\n\r") != std::string::npos)
                return false;
            text += (text.empty() ? "" : " ") + shellEscapeArg(word);
        }
    }
    // Globs are quoted here and not inside isCommandReadOnly, so a direct caller of that function
    // has any unquoted glob refused.
    return isCommandReadOnly(quoteHarmlessGlobs(text));
}

namespace {

// The commands of the security walk, or nothing when it refuses the text or a semantic check
// objects.
struct Walk {
    // The commands pointer below points into this object, so it must live as long as the pointer
    // is used.
    std::shared_ptr<const BashSecurityParse> parse; // holds the commands
    const std::vector<BashSimpleCommand>* commands = nullptr;
};

Walk walkedCommands(const std::string& command)
{
    Walk w{parseBashForSecurityCached(command)};
    const auto* simple = std::get_if<BashParseSimple>(w.parse.get());
    // Both conditions must hold for commands to be set: the parse gave simple commands, and the
    // semantic check returned a result without a reason to object. Otherwise the pointer stays
    // null, and callers read that as "not understood".
    const auto check = checkBashSemanticsOfLine(command);
    if (simple && check && !check->reason)
        w.commands = &simple->commands;
    return w;
}

// An empty list gives true, as all_of does.
bool allReadOnly(const std::vector<BashSimpleCommand>& commands)
{
    return std::all_of(commands.begin(), commands.end(), [](const BashSimpleCommand& c) { return isSimpleCommandReadOnly(c); });
}

// A cd or a git anywhere in the walk, those inside substitutions included.
bool walkRuns(const std::vector<BashSimpleCommand>& commands, bool cd, const std::string& cwd)
{
    for (const BashSimpleCommand& c : commands) {
        // Wrappers are removed so that the program behind them is the one compared.
        const std::vector<std::string> words = stripWrappersFromArgv(c.argv);
        if (words.empty())
            continue;
        const std::string& name = words.front();
        // A cd to exactly the current directory changes nothing and is not counted: with cwd "/w",
        // "cd /w" is ignored, but "cd", "cd ." and "cd /w/" count, since the comparison is
        // textual.
        if (cd && (name == "pushd" || name == "popd" || (name == "cd" && !(words.size() == 2 && words[1] == cwd))))
            return true;
        // For xargs the word "git" may stand anywhere among the arguments, because options can
        // come before the program it starts.
        if (!cd && (name == "git" || (name == "xargs" && std::find(words.begin(), words.end(), "git") != words.end())))
            return true;
    }
    return false;
}

std::optional<ReadOnlyResult> lineTrapOf(const std::string& command, bool compoundCommandHasCd, const std::string& cwd,
                                         const std::vector<BashSimpleCommand>* walked)
{
    // Comes first because it is the one trap that asks; the others pass the decision on, and an
    // earlier return would hide this result.
    if (reachesUncPath(command))
        return ReadOnlyResult{ReadOnlyVerdict::ask,
                              QStringLiteral("Command contains Windows UNC path that could be vulnerable to WebDAV attacks")};
    // The text scan and the walk are combined because the walk also sees commands inside
    // substitutions, while the scan still works when the walk refused the line and walked is null.
    const bool hasGit = commandHasAnyGit(command) || (walked && walkRuns(*walked, false, cwd));
    if ((compoundCommandHasCd || (walked && walkRuns(*walked, true, cwd))) && hasGit)
        return ReadOnlyResult{ReadOnlyVerdict::passthrough,
                              QStringLiteral("Compound commands with cd and git require permission checks for enhanced security")};
    // The directory on disk is looked at only when git takes part, which also spares other
    // commands the file checks.
    if (hasGit && isCurrentDirectoryBareGitRepo(cwd))
        return ReadOnlyResult{ReadOnlyVerdict::passthrough,
                              QStringLiteral("Git commands in directories with bare repository structure require permission "
                                             "checks for enhanced security")};
    if (hasGit && commandWritesToGitInternalPaths(command))
        return ReadOnlyResult{ReadOnlyVerdict::passthrough,
                              QStringLiteral("Compound commands that create git internal files and run git require permission "
                                             "checks for enhanced security")};
    return std::nullopt;
}

} // namespace

QString readOnlyVerdictText(ReadOnlyVerdict verdict)
{
    switch (verdict) {
    case ReadOnlyVerdict::allow: return QStringLiteral("ReadOnlyVerdict.allow");
    case ReadOnlyVerdict::ask: return QStringLiteral("ReadOnlyVerdict.ask");
    case ReadOnlyVerdict::passthrough: return QStringLiteral("ReadOnlyVerdict.passthrough");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// Follows quoting by hand, character by character. "$HOME" is reported bare or in double quotes,
// but not in single quotes or after a backslash; "*.c" is reported only outside both kinds of
// quotes.
bool containsUnquotedExpansion(const std::string& command)
{
    static const std::string_view expansionStart = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_@*#?!$0123456789-";
    bool escaped = false;
    bool inSingle = false;
    bool inDouble = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        // Must be tested before the quotes so that an escaped quote doesn't switch the state.
        // Inside single quotes a backslash is an ordinary character.
        if (c == '\\' && !inSingle) {
            escaped = true;
            continue;
        }
        if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
            continue;
        }
        if (c == '"' && !inSingle) {
            inDouble = !inDouble;
            continue;
        }
        if (inSingle)
            continue;
        // Tested before the glob characters and without regard to inDouble, because double quotes
        // stop globbing but not "$" expansion. A "$" at the end or before a blank is literal.
        if (c == '$' && i + 1 < command.size() && expansionStart.find(command[i + 1]) != std::string_view::npos)
            return true;
        if (!inDouble && (c == '?' || c == '*' || c == '[' || c == ']'))
            return true;
    }
    return false;
}

// Finds the table entry whose words begin the command, then lets that entry judge the flags and
// the text. False means only that this table doesn't vouch for the command; judgeCommandReadOnly
// goes on to the shapes.
bool isCommandSafeViaFlagParsing(const std::string& command)
{
    Tokens tokens;
    try {
        tokens = tokenizeShell(command);
    } catch (const ShellParseException&) {
        return false;
    }
    // An operator such as a pipe or redirect would make this more than one plain command, so it is
    // refused here.
    if (!allStrings(tokens))
        return false;
    std::vector<std::string> words;
    for (const ShellToken& t : tokens)
        words.push_back(tokenText(t));
    if (words.empty())
        return false;

    const ExternalCommandConfig* config = nullptr;
    size_t argStart = 0;
    // The table's keys as words, split once.
    static const std::vector<std::vector<std::string>> keysAsWords = [] {
        // Built in the order of entries(), because the lookup below uses one index for both lists.
        std::vector<std::vector<std::string>> out;
        for (const auto& [key, entry] : commandAllowlist().entries()) {
            std::vector<std::string>& keyWords = out.emplace_back();
            // The condition allows from to equal the size, and the last word then sets it to size
            // + 1 and ends the loop. "git ls-remote" splits into "git" and "ls-remote".
            for (size_t from = 0; from <= key.size();) {
                const size_t blank = std::min(key.find(' ', from), key.size());
                keyWords.push_back(key.substr(from, blank - from));
                from = blank + 1;
            }
        }
        return out;
    }();
    const auto& entries = commandAllowlist().entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::vector<std::string>& keyWords = keysAsWords[i];
        // The first entry that fits wins, so where one key begins with the words of another, the
        // longer one must come earlier in the table to be reached.
        if (words.size() >= keyWords.size() && std::equal(keyWords.begin(), keyWords.end(), words.begin())) {
            config = &entries[i].second;
            argStart = keyWords.size();
            break;
        }
    }
    if (!config)
        return false;

    // A remote given by configured name, such as "origin", passes. A word with "://", "@", ":" or
    // "$" may name a host directly and is refused, since contacting it sends data out.
    if (words.front() == "git" && words.size() > 1 && words[1] == "ls-remote") {
        for (size_t i = 2; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w.empty() || startsWith(w, "-"))
                continue;
            if (w.find("://") != std::string::npos || w.find_first_of("@:$") != std::string::npos)
                return false;
        }
    }
    for (size_t i = argStart; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.find('$') != std::string::npos)
            return false;
        // Catches brace expansion: "{a,b}" and "{1..3}" would become several words in bash.
        // "HEAD@{1}" has neither a comma nor two dots and stays allowed.
        if (w.find('{') != std::string::npos && (w.find(',') != std::string::npos || w.find("..") != std::string::npos))
            return false;
    }
    if (!validateFlags(words, argStart, *config, words.front()))
        return false;
    // An entry with its own pattern is judged by that pattern in place of the backtick and line
    // break tests in the other branch, so the pattern has to cover them.
    if (config->commandPattern) {
        // One list per thread, so no lock is needed; it grows by one element for each distinct
        // pattern and is searched by the pattern's text.
        static thread_local std::vector<std::pair<std::string, JsRegExp>> compiled;
        auto it = std::find_if(compiled.begin(), compiled.end(),
                               [&](const auto& p) { return p.first == *config->commandPattern; });
        if (it == compiled.end()) {
            compiled.emplace_back(*config->commandPattern,
                                  JsRegExp::compile(QString::fromStdString(*config->commandPattern)));
            // Taken anew because emplace_back may move the elements and invalidate the old
            // iterator.
            it = compiled.end() - 1;
        }
        if (!patternFound(it->second, command, false))
            return false;
    } else {
        if (command.find('`') != std::string::npos)
            return false;
        if ((words.front() == "rg" || words.front() == "grep") && command.find_first_of("\n\r") != std::string::npos)
            return false;
    }
    // Runs last, on a command whose flags have passed; true means refuse. It receives the text and
    // the words after the key.
    if (config->dangerCheck
        && config->dangerCheck(command, std::vector<std::string>(words.begin() + long(argStart), words.end())))
        return false;
    return true;
}

namespace {

bool judgeCommandReadOnly(std::string_view rawCommand)
{
    // Removes redirects to /dev/null, which the shapes would refuse for their ">". The lookahead
    // demands a blank or the end, so ">/dev/null2" stays in the text and is judged as a write.
    static const JsRegExp discardStderr =
        JsRegExp::compile(QStringLiteral(R"((^|\s)(?:[12]|&)?>>?\s*/dev/null(?=\s|$))"), QStringLiteral("g"));
    QString text = QString::fromStdString(trimmedText(rawCommand));
    try {
        // "$1" puts back the blank before the redirect, so the words on either side stay apart.
        text = discardStderr.replace(text, QStringLiteral("$1")).trimmed();
    } catch (const JsRegExpMatchError&) {
        return false;
    }
    // Five characters is the length of " 2>&1". Only one at the very end is dropped.
    if (text.endsWith(QStringLiteral(" 2>&1")))
        text = text.chopped(5).trimmed();
    const std::string command = text.toStdString();

    if (reachesUncPath(command))
        return false;
    // Must come before both judges, since neither can know what an expanded word will be.
    if (containsUnquotedExpansion(command))
        return false;
    if (isCommandSafeViaFlagParsing(command))
        return true;
    const auto& patterns = readonlyCommandRegexes();
    // The literal is compared first because it is cheap and rules out most expressions without
    // running them.
    if (std::none_of(patterns.begin(), patterns.end(), [&](const AnchoredPattern& p) {
            return text.startsWith(p.literal) && patternFound(p.re, text, false);
        }))
        return false;
    // Checked on the text as written, then again on the unquoted words by passedWordsStayReadOnly.
    if (setsGitConfiguration(text))
        return false;
    return passedWordsStayReadOnly(command);
}

} // namespace

bool isCommandReadOnly(std::string_view rawCommand)
{
    // A verdict of the text alone; one decision asks it of each walked command more than once.
    thread_local RecentResults<bool> recent;
    // The key is the raw text, so judgeCommandReadOnly must not start to depend on the directory
    // or other state, or a stale verdict would be returned.
    return recent.get(rawCommand, [&] { return judgeCommandReadOnly(rawCommand); });
}

bool commandHasAnyGit(const std::string& command)
{
    const auto shell = shellSegmentsCached(command, false);
    // Each segment is tested separately, so a git after "&&" or a pipe is found as well as one at
    // the start.
    for (const Tokens& segment : shell->segments)
        if (isNormalizedGitCommand(joinedTokenTexts(segment)))
            return true;
    return false;
}

bool isGitInternalPath(const std::string& path)
{
    // At most one leading "./" or "/" is dropped, because the patterns are anchored: "./hooks/x"
    // becomes "hooks/x" and matches.
    std::string p = path;
    if (startsWith(p, "./"))
        p = p.substr(2);
    else if (startsWith(p, "/"))
        p = p.substr(1);
    const auto& patterns = gitInternalPatterns();
    return std::any_of(patterns.begin(), patterns.end(), [&](const JsRegExp& re) { return patternFound(re, p, true); });
}

std::vector<std::string> extractWritePathsFromSubcommand(const std::string& subcommand)
{
    try {
        return writePathsOfTokens(tokenizeShell(subcommand));
    } catch (const ShellParseException&) {
        // Text that can't be tokenized yields no paths, the same result as a command that writes
        // nothing.
        return {};
    }
}

bool commandWritesToGitInternalPaths(const std::string& command)
{
    // Judged on each subcommand's own tokens: rebuilding a text from unquoted words could leave a
    // stray quote that makes the rest unreadable and hides a planted HEAD after it.
    try {
        const auto shell = shellSegmentsCached(command, false);
        for (const Tokens& segment : shell->segments) {
            // Two sources are needed for each segment: the operands of file commands, as in "touch
            // HEAD", and the redirect targets, as in "echo x > HEAD", which the first leaves out.
            for (const std::string& path : writePathsOfTokens(segment))
                if (isGitInternalPath(path))
                    return true;
            for (const OutputRedirection& r : extractOutputRedirectionsFromTokens(segment).redirections)
                if (isGitInternalPath(r.target))
                    return true;
        }
    } catch (const ShellParseException&) {
    }
    return false;
}

bool isCurrentDirectoryBareGitRepo(const std::string& directory)
{
    const QString dir = QString::fromStdString(directory);
    // An ordinary repository has its HEAD under .git, and git uses that one, so directories that
    // happen to be called "hooks" or "refs" don't matter there.
    if (QFileInfo::exists(dir + QStringLiteral("/.git/HEAD")))
        return false;
    // One of the three is enough, but it must be a directory; a plain file called "refs" doesn't
    // count.
    for (const char* name : {"/hooks", "/objects", "/refs"})
        if (QFileInfo(dir + QString::fromLatin1(name)).isDir())
            return true;
    return false;
}

std::optional<ReadOnlyResult> readOnlyLineTrap(const std::string& command, bool compoundCommandHasCd, const std::string& cwd)
{
    // The temporary Walk lives until the end of this full expression, so the pointer stays valid
    // during the call. An empty result means no trap was found, not that the line is read-only.
    return lineTrapOf(command, compoundCommandHasCd, cwd, walkedCommands(command).commands);
}

ReadOnlyResult checkReadOnlyConstraints(const std::string& command, bool compoundCommandHasCd, const std::string& cwd)
{
    // Only its refusal of an unclosed quote counts here; the walk finds the commands. A verdict
    // of the text alone, asked again by the tool's own read-only check.
    thread_local RecentResults<bool> recentUnclosed;
    // The result of the split is thrown away; whether it throws is the answer, and that answer is
    // what gets cached.
    const bool unclosedQuote = recentUnclosed.get(command, [&] {
        try {
            (void)splitCompoundCommandQuoted(command);
            return false;
        } catch (const ShellParseException&) {
            return true;
        }
    });
    if (unclosedQuote)
        return {ReadOnlyVerdict::passthrough,
                QStringLiteral("Command cannot be parsed, requires further permission checks")};
    // Kept in a named variable because its commands are used by both checks below.
    const Walk walked = walkedCommands(command);
    // Must precede the read-only test: a cd and a git command may each pass on their own, and the
    // risk lies in their combination.
    if (auto trap = lineTrapOf(command, compoundCommandHasCd, cwd, walked.commands))
        return *trap;
    // The one place that gives allow. It needs a line the walk understood in full and a read-only
    // verdict for each of its commands, so a single other command sends the whole line on to the
    // permission checks.
    if (walked.commands && allReadOnly(*walked.commands))
        return {ReadOnlyVerdict::allow, QString()};
    return {ReadOnlyVerdict::passthrough, QStringLiteral("Command is not read-only, requires further permission checks")};
}

} // namespace tallisk
