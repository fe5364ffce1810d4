#include "utils/permissions/bash_rule_candidates.h"

#include "utils/bash/bash_named_commands.h"
#include "utils/bash/bash_security.h"
#include "utils/bash/bash_subcommands.h"
#include "utils/bash/program_option_sets.h"
#include "utils/bash/heredoc.h"
#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/shell_definitions.h"
#include "utils/powershell/powershell_parser.h"
#include "utils/recent_results.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace tallisk {

namespace {


// Patterns are literals; each is compiled once per thread (compiling dominated a permission
// decision, and the path checks run on workers too).
bool fullMatch(const char* pattern, const std::string& text)
{
    thread_local std::map<const char*, std::regex> compiled;
    auto it = compiled.find(pattern);
    if (it == compiled.end())
        it = compiled.emplace(pattern, std::regex(pattern, std::regex::ECMAScript)).first;
    return std::regex_match(text, it->second);
}

QString dropCommentLines(const QString& text)
{
    if (!text.contains(u'#'))
        return text;
    QStringList kept;
    for (const QString& line : text.split(u'\n'))
        if (!line.trimmed().startsWith(u'#'))
            kept << line;
    return kept.join(u'\n');
}

const std::vector<std::string>& redirectOps()
{
    static const std::vector<std::string> ops{"<", ">", "<<", ">>", "<<<", "<&", ">&", "|>", "&>", "&>>"};
    return ops;
}

// NAME=value with a name of ASCII letters, digits and "_", not starting with a digit. Asked of
// nearly every word of a line: without the expression engine.
bool isAssignmentWord(const std::string& word)
{
    const auto nameChar = [](char c, bool first) {
        return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
    };
    if (word.empty() || !nameChar(word.front(), true))
        return false;
    std::size_t i = 1;
    while (i < word.size() && nameChar(word[i], false))
        ++i;
    return i < word.size() && word[i] == '=';
}

std::string assignmentName(const std::string& word) { return word.substr(0, word.find('=')); }

void addUnique(std::vector<std::string>& list, const std::string& text)
{
    if (std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(text);
}

std::vector<std::string> spaceSeparatedWords(const std::string& literal)
{
    std::vector<std::string> words;
    for (std::size_t at = 0; at < literal.size();) {
        const std::size_t end = std::min(literal.find(' ', at), literal.size());
        if (end > at)
            words.push_back(literal.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

using SegmentWords = std::vector<std::vector<std::string>>;

// The segments' words after redirections and wrappers; nothing when the command cannot be read.
// Asked of the line and of each walked command's texts by several rule checks of one decision.
std::shared_ptr<const SegmentWords> segmentWords(const std::string& command)
{
    thread_local RecentResults<std::shared_ptr<const SegmentWords>> recent;
    return recent.get(command, [&] {
        auto out = std::make_shared<SegmentWords>();
        try {
            const auto shell = shellSegmentsCached(command);
            for (const auto& segment : shell->segments) {
                std::vector<std::string> words = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
                if (!words.empty())
                    out->push_back(std::move(words));
            }
        } catch (const std::exception&) {
        }
        return std::shared_ptr<const SegmentWords>(std::move(out));
    });
}

// The program a word reaches, named as a rule names it: without its folder and, where the file
// system ignores letter case, in lower case without ".exe".
std::string programByName(std::string program, bool caseInsensitiveFileSystem)
{
    const size_t slash = program.find_last_of("/\\");
    if (slash != std::string::npos && slash + 1 < program.size())
        program = program.substr(slash + 1);
    if (caseInsensitiveFileSystem) {
        std::transform(program.begin(), program.end(), program.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (program.ends_with(".exe"))
            program.resize(program.size() - 4);
    }
    return program;
}

// One way of reaching the program removed from the front, or nothing when there is none.
std::optional<std::vector<std::string>> unwrapLauncher(const std::vector<std::string>& words)
{
    if (words.size() < 2)
        return std::nullopt;
    const std::string& first = words.front();
    size_t i = 1;
    if (first == "command" || first == "builtin" || first == "exec") {
        while (i < words.size() && (words[i] == "-p" || words[i] == "--"))
            ++i;
        if (i < words.size() && (words[i] == "-v" || words[i] == "-V"))
            return std::nullopt; // only looks the program up
    } else if (first == "env") {
        while (i < words.size()) {
            const std::string& w = words[i];
            if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir" || w == "-S" || w == "--split-string")
                i += 2;
            else if (w == "--") {
                ++i;
                break;
            } else if ((w.size() > 1 && w[0] == '-') || isAssignmentWord(w))
                ++i;
            else
                break;
        }
    } else if (isAssignmentWord(first)) {
        while (i < words.size() && isAssignmentWord(words[i]))
            ++i;
    } else {
        return std::nullopt;
    }
    if (i >= words.size())
        return std::nullopt;
    return std::vector<std::string>(words.begin() + static_cast<long>(i), words.end());
}

} // namespace

namespace {

// "python3 -mpip install x" runs pip with the words after the module, as CPython reads its
// options: flags in a cluster up to -m, its value attached or the next word.
std::optional<std::vector<std::string>> pythonModuleCommand(const std::vector<std::string>& argv)
{
    if (argv.empty() || !(argv.front().starts_with("python") || argv.front().starts_with("pypy")))
        return std::nullopt;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (w.size() < 2 || w[0] != '-' || w == "--" || w.starts_with("--"))
            return std::nullopt;
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (w[k] == 'c')
                return std::nullopt;
            if (w[k] == 'W' || w[k] == 'X') {
                if (k + 1 == w.size())
                    ++i;
                break;
            }
            if (w[k] != 'm')
                continue;
            const std::size_t next = k + 1 < w.size() ? i + 1 : i + 2;
            std::vector<std::string> out{k + 1 < w.size() ? w.substr(k + 1) : next - 1 < argv.size() ? argv[next - 1] : ""};
            if (out.front().empty())
                return std::nullopt;
            out.insert(out.end(), argv.begin() + long(std::min(next, argv.size())), argv.end());
            return out;
        }
    }
    return std::nullopt;
}

// The commands of PowerShell code a pwsh line carries (after -Command, or as an operand: each
// word may start it). Statements start after ; | & and brackets; the first word of each is
// named as written and by every name the alias table gives it ("del" is rm).
std::vector<std::vector<std::string>> powershellCommands(const std::vector<std::string>& argv)
{
    std::vector<std::vector<std::string>> out;
    if (argv.empty() || (argv.front() != "pwsh" && argv.front() != "powershell"))
        return out;
    const std::function<void(const std::string&)> name = [&out, &name](const std::string& statement) {
        std::vector<std::string> words = spaceSeparatedWords(statement);
        while (!words.empty() && words.front() == ".")
            words.erase(words.begin());
        if (words.empty())
            return;
        std::string first = words.front();
        std::erase_if(first, [](char c) { return c == '\'' || c == '"' || c == '`'; });
        for (const QString& alike : commandNamesAlike(QString::fromStdString(first)))
            if (!alike.isEmpty()) {
                words.front() = alike.toStdString();
                out.push_back(words);
            }
        // cmd /c and /k run the rest as a command of cmd's ("cmd /c del x" is del).
        const QString program = QString::fromStdString(first).section(u'\\', -1).section(u'/', -1).toLower();
        if (program != u"cmd" && program != u"cmd.exe")
            return;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (QString::fromStdString(words[i]).toLower().startsWith(u"/c") || QString::fromStdString(words[i]).toLower().startsWith(u"/k")) {
                std::string rest = words[i].substr(2);
                for (std::size_t k = i + 1; k < words.size(); ++k)
                    rest += " " + words[k];
                name(rest);
                return;
            }
    };
    for (std::size_t i = 1; i < argv.size() && i < 64; ++i) {
        if (argv[i].starts_with('-') || argv[i].starts_with('/'))
            continue;
        std::string statement;
        for (std::size_t k = i; k < argv.size(); ++k)
            for (const char c : argv[k] + " ") {
                if (std::string_view(";|&\n\r\t{}()").find(c) != std::string_view::npos) {
                    name(statement);
                    statement.clear();
                } else {
                    statement += c;
                }
            }
        name(statement);
    }
    return out;
}

} // namespace

bool isDangerousEnvAssignmentName(const std::string& name)
{
    // Only a variable known to set a format, a locale or a build mode is harmless; any other may
    // name a settings file, options or a program of whatever reads the environment.
    return !isKnownDataVariable(name);
}

namespace {

std::string stripSafeWrappersOf(const std::string& command)
{
    static const QRegularExpression envVar(QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)=([A-Za-z0-9_./:-]+)[ \\t]+"));
    static const QList<QRegularExpression> wrappers{
        QRegularExpression(QStringLiteral(
            "^timeout[ \\t]+(?:(?:--(?:foreground|preserve-status|verbose)|--(?:kill-after|signal)=[A-Za-z0-9_.+-]+|"
            "--(?:kill-after|signal)[ \\t]+[A-Za-z0-9_.+-]+|-v|-[ks][ \\t]+[A-Za-z0-9_.+-]+|-[ks][A-Za-z0-9_.+-]+)"
            "[ \\t]+)*(?:--[ \\t]+)?\\d+(?:\\.\\d+)?[smhd]?[ \\t]+")),
        QRegularExpression(QStringLiteral("^time[ \\t]+(?:--[ \\t]+)?")),
        QRegularExpression(QStringLiteral("^nice(?:[ \\t]+-n[ \\t]+-?\\d+|[ \\t]+-\\d+)?[ \\t]+(?:--[ \\t]+)?")),
        QRegularExpression(QStringLiteral("^stdbuf(?:[ \\t]+-[ioe][LN0-9]+)+[ \\t]+(?:--[ \\t]+)?")),
        QRegularExpression(QStringLiteral("^nohup[ \\t]+(?:--[ \\t]+)?")),
    };
    // Each expression is anchored: an assignment needs "=" before the first blank, a wrapper its
    // name at the start. Most texts have neither and skip the expressions.
    const auto mayAssign = [](const QString& t) {
        const qsizetype eq = t.indexOf(u'=');
        if (eq <= 0)
            return false;
        for (qsizetype i = 0; i < eq; ++i)
            if (t[i] == u' ' || t[i] == u'\t')
                return false;
        return true;
    };
    const auto mayWrap = [](const QString& t) {
        for (const char* name : {"time", "nice", "stdbuf", "nohup"})
            if (t.startsWith(QLatin1String(name)))
                return true;
        return false;
    };
    QString text = QString::fromStdString(command);
    for (QString previous; previous != text;) {
        previous = text;
        text = dropCommentLines(text);
        if (!mayAssign(text))
            continue;
        const QRegularExpressionMatch m = envVar.match(text);
        if (m.hasMatch() && isKnownDataVariable(m.captured(1).toStdString()))
            text = text.mid(m.capturedLength());
    }
    for (QString previous; previous != text;) {
        previous = text;
        text = dropCommentLines(text);
        for (const QRegularExpression& re : wrappers) {
            if (!mayWrap(text))
                break;
            const QRegularExpressionMatch m = re.match(text);
            if (m.hasMatch())
                text = text.mid(m.capturedLength());
        }
    }
    return text.trimmed().toStdString();
}

} // namespace

std::string stripSafeWrappers(const std::string& command)
{
    // A function of the text alone, asked of the line and of each of its segments by several checks.
    thread_local RecentResults<std::string, 16> recent;
    return recent.get(command, [&] { return stripSafeWrappersOf(command); });
}

std::vector<std::string> stripRedirectsFromArgv(const std::vector<ShellToken>& tokens)
{
    std::vector<std::string> out;
    bool skip = false;
    for (const ShellToken& t : tokens) {
        if (skip) {
            skip = false;
            continue;
        }
        if (t.isOp() && std::find(redirectOps().begin(), redirectOps().end(), t.text) != redirectOps().end()) {
            if (!out.empty() && !out.back().empty()
                && std::all_of(out.back().begin(), out.back().end(), [](char c) { return c >= '0' && c <= '9'; }))
                out.pop_back();
            skip = true;
            continue;
        }
        if (t.isWord() || t.isGlob())
            out.push_back(t.text);
    }
    return out;
}

namespace {
// git's own programs (git-core's git-reset, or one of any GIT_EXEC_PATH) do what `git reset` does,
// and are judged so.
std::vector<std::string> asGitSubcommand(std::vector<std::string> words)
{
    if (words.empty())
        return words;
    const std::string& first = words.front();
    const std::string base = first.substr(first.find_last_of('/') + 1);
    if (base.size() <= 4 || !base.starts_with("git-"))
        return words;
    const std::string sub = base.substr(4);
    words.front() = "git";
    words.insert(words.begin() + 1, sub);
    return words;
}

std::vector<std::string> stripWrappers(std::vector<std::string> words);
} // namespace

std::vector<std::string> stripWrappersFromArgv(std::vector<std::string> words)
{
    return asGitSubcommand(stripWrappers(std::move(words)));
}

namespace {
std::vector<std::string> stripWrappers(std::vector<std::string> words)
{
    const auto isWrapper = [](std::string_view w) {
        return w == std::string_view("timeout") || w == std::string_view("time") || w == std::string_view("nohup") ||
               w == std::string_view("nice") || w == std::string_view("stdbuf");
    };
    if (words.empty() || !isWrapper(words.front()))
        return words;
    auto dropFront = [&words](size_t n) { words.erase(words.begin(), words.begin() + static_cast<long>(n)); };
    auto dropDashDash = [&] {
        if (!words.empty() && words.front() == "--")
            dropFront(1);
    };
    while (!words.empty()) {
        const std::string first = words.front();
        if (first == "timeout") {
            size_t i = 1;
            bool stop = false;
            while (i < words.size()) {
                const std::string& w = words[i];
                if (w == "--foreground" || w == "--preserve-status" || w == "--verbose" || w == "-v"
                    || fullMatch("--(?:kill-after|signal)=[A-Za-z0-9_.+-]+", w) || fullMatch("-[ks][A-Za-z0-9_.+-]+", w)) {
                    ++i;
                } else if ((w == "--kill-after" || w == "--signal" || w == "-k" || w == "-s") && i + 1 < words.size()
                           && fullMatch("[A-Za-z0-9_.+-]+", words[i + 1])) {
                    i += 2;
                } else if (w == "--") {
                    ++i;
                    break;
                } else if (w.starts_with("-")) {
                    stop = true;
                    break;
                } else {
                    break;
                }
            }
            if (stop || i >= words.size() || !fullMatch("\\d+(\\.\\d+)?[smhd]?", words[i]))
                return words;
            dropFront(i + 1);
        } else if (first == "time" || first == "nohup") {
            dropFront(1);
            dropDashDash();
        } else if (first == "nice") {
            dropFront(1);
            if (words.size() >= 2 && words.front() == "-n")
                dropFront(2);
            else if (!words.empty() && fullMatch("-\\d+", words.front()))
                dropFront(1);
            dropDashDash();
        } else if (first == "stdbuf") {
            size_t n = 0;
            while (1 + n < words.size() && fullMatch("-[ioe][LN0-9]+", words[1 + n]))
                ++n;
            if (n == 0)
                return words;
            dropFront(1 + n);
            dropDashDash();
        } else {
            break;
        }
    }
    return words;
}
} // namespace

std::vector<std::string> bashRuleCandidates(const std::string& command)
{
    std::vector<std::string> out;
    const std::string stripped = stripSafeWrappers(command);
    if (!stripped.empty())
        addUnique(out, stripped);
    const auto segments = segmentWords(command);
    for (const std::vector<std::string>& words : *segments) {
        addUnique(out, joinWords(words));
        size_t assignments = 0;
        bool dangerous = false;
        while (assignments + 1 < words.size() && isAssignmentWord(words[assignments])) {
            dangerous = dangerous || isDangerousEnvAssignmentName(assignmentName(words[assignments]));
            ++assignments;
        }
        // An assignment that changes what runs stays part of the command a rule must name.
        if (assignments > 0 && !dangerous)
            addUnique(out, joinWords(std::vector<std::string>(words.begin() + static_cast<long>(assignments), words.end())));
    }
    return out;
}

std::vector<std::string> bashDenyRuleCandidates(const std::string& command, bool caseInsensitiveFileSystem)
{
    return bashDenyRuleCandidates(command, bashRuleCandidates(command), caseInsensitiveFileSystem);
}

std::vector<std::string> bashDenyRuleCandidates(const std::string& command, std::vector<std::string> candidates,
                                                bool caseInsensitiveFileSystem)
{
    std::vector<std::string> out = std::move(candidates);
    const auto segments = segmentWords(command);
    for (std::vector<std::string> words : *segments) {
        // Bounded: each step removes at least one word.
        for (size_t guard = 0; guard <= words.size() + 1; ++guard) {
            if (auto next = unwrapLauncher(words))
                words = stripWrappersFromArgv(*next);
            if (words.empty())
                break;
            words.front() = programByName(words.front(), caseInsensitiveFileSystem);
            addUnique(out, joinWords(words));
            if (!unwrapLauncher(words))
                break;
        }
    }
    return out;
}

std::vector<std::string> walkedCommandRuleForms(const std::vector<BashSimpleCommand>& commands, bool caseInsensitiveFileSystem)
{
    std::vector<std::string> out;
    for (const BashSimpleCommand& c : commands) {
        if (c.argv.empty())
            continue;
        std::string quoted;
        for (const BashEnvVar& v : c.envVars)
            quoted += v.name + "=" + shellEscapeArg(v.value) + " ";
        for (const std::string& w : c.argv)
            quoted += shellEscapeArg(w) + " ";
        std::vector<std::string> bases{trimmedText(quoted), joinWords(c.argv)};
        if (c.text.find_first_of("\n\r") == std::string::npos)
            bases.push_back(c.text);
        for (const std::string& base : bases)
            for (const std::string& form : bashDenyRuleCandidates(base, caseInsensitiveFileSystem))
                addUnique(out, form);
    }
    return out;
}

namespace {

// A variable a statement sets is the environment of every program after it when exported, or
// when the user's shell had already exported it (PAGER, LD_PRELOAD …), and PATH picks the file
// any later command word runs; only the shell's own builtins that run nothing read none of it.
bool setsEnvironmentForAProgram(const BashNamedCommands& named)
{
    static const std::set<std::string, std::less<>> builtins{
        "echo",   "printf", "true",     "false",     "test", "[",  ":",   "unset", "read",
        "export", "declare", "typeset", "local",     "readonly", "mapfile", "readarray", "cd",  "pwd"};
    for (const auto& [name, from] : named.setVariables) {
        if (name.empty() || isInertShellVariable(name))
            continue;
        for (std::size_t c = from; c < named.commands.size(); ++c)
            if (!named.commands[c].empty() && !builtins.contains(named.commands[c].front()))
                return true;
    }
    return false;
}

} // namespace

std::shared_ptr<const BashNamedRuleForms> namedCommandRuleForms(const std::string& command, bool caseInsensitiveFileSystem)
{
    struct Entry {
        std::string command;
        bool caseInsensitive = false;
        std::shared_ptr<const ShellDefinitions> definitions;
        std::shared_ptr<const BashNamedRuleForms> forms;
    };
    thread_local std::array<Entry, 4> recent;
    thread_local std::size_t next = 0;
    const std::shared_ptr<const ShellDefinitions> definitions = shellDefinitions();
    for (const Entry& e : recent)
        if (e.forms && e.caseInsensitive == caseInsensitiveFileSystem && e.definitions == definitions && e.command == command)
            return e.forms;
    const std::shared_ptr<const BashNamedCommands> named = nameBashCommandsCached(command);
    auto out = std::make_shared<BashNamedRuleForms>();
    WordsThatMayRun mayRun = wordsThatMayRun(*named, caseInsensitiveFileSystem);
    out->runtimeCommandWord = named->runtimeCommandWord || mayRun.runtimeCommandWord;
    out->hiddenScript = named->hiddenScript || mayRun.readsHiddenInput || runsFileTheLineWrites(*named, command);
    out->unknownEnvironment = std::any_of(named->environment.begin(), named->environment.end(),
                                          [](const std::string& name) { return isDangerousEnvAssignmentName(name); });
    out->setsEnvironment = setsEnvironmentForAProgram(*named);
    out->unknownEnvironment = out->unknownEnvironment || out->setsEnvironment;
    out->mayRun = std::move(mayRun.names);
    out->mayRunPatterns = std::move(mayRun.patterns);
    out->globOptions = shellGlobOptionsOfLine(command);
    for (const std::vector<std::string>& argv : named->commands)
        if (!argv.empty()) {
            addUnique(out->programs, argv.front());
            // The snapshot's body runs in the program's place: its names may reach a deny rule.
            if (const std::optional<std::string> body = shellDefinedBody(argv.front())) {
                out->shellDefined = true;
                for (const std::string& name : commandNamesIn(*body))
                    addUnique(out->mayRun, name);
            }
        }
    out->lineNames = commandNamesIn(command);
    // Deny and ask rules also see what an interpreter runs by a name of the line: a module of
    // python, the commands of PowerShell code.
    std::vector<std::vector<std::string>> commands;
    for (const std::vector<std::string>& argv : named->commands) {
        if (argv.empty())
            continue;
        commands.push_back(argv);
        std::vector<std::string> words = argv;
        words.front() = programByName(words.front(), caseInsensitiveFileSystem);
        if (auto module = pythonModuleCommand(words))
            commands.push_back(std::move(*module));
        for (std::vector<std::string>& statement : powershellCommands(words))
            commands.push_back(std::move(statement));
    }
    for (const std::vector<std::string>& argv : commands) {
        std::vector<std::string> words = argv;
        words.front() = programByName(words.front(), caseInsensitiveFileSystem);
        out->commands.push_back(programWords(words));
    }
    // The walk already took wrappers and assignments off; what is left is how the program is
    // named: its words as passed and as one would write them, by path or by name.
    for (const std::vector<std::string>& argv : commands) {
        std::vector<std::string> words = argv;
        for (int pass = 0; pass < 2; ++pass) {
            addUnique(out->forms, joinWords(words));
            std::string quoted;
            for (const std::string& w : words)
                quoted += (quoted.empty() ? "" : " ") + shellEscapeArg(w);
            addUnique(out->forms, quoted);
            const std::string program = programByName(words.front(), caseInsensitiveFileSystem);
            if (program == words.front())
                break;
            words.front() = program;
        }
    }
    Entry& slot = recent[next];
    next = (next + 1) % recent.size();
    slot = Entry{command, caseInsensitiveFileSystem, definitions, out};
    return out;
}

namespace {

// The program and the subcommand words a rule names: the literal words before any wildcard,
// options and words with quotes or expansions left out.
struct RuleSubcommand {
    std::string program;
    std::vector<std::string> sub;
    bool lastIsPrefix = false;
};

// The rule's command text: a wildcard rule's whole pattern.
std::string ruleLiteral(const std::string& ruleContent)
{
    const ShellPermissionRule parsed = parsePermissionRule(ruleContent);
    if (const auto* exact = std::get_if<ExactCommandRule>(&parsed))
        return exact->command;
    if (const auto* prefix = std::get_if<PrefixCommandRule>(&parsed))
        return prefix->prefix;
    return std::get<WildcardCommandRule>(parsed).pattern;
}

RuleSubcommand ruleSubcommand(const std::string& ruleContent)
{
    std::string literal = ruleLiteral(ruleContent);
    bool partialLast = false;
    if (std::holds_alternative<WildcardCommandRule>(parsePermissionRule(ruleContent))) {
        const std::size_t star = literal.find('*');
        partialLast = star != std::string::npos && (star == 0 || literal[star - 1] != ' ');
        literal = literal.substr(0, star);
    }
    const std::vector<std::string> words = spaceSeparatedWords(literal);
    if (words.empty() || (partialLast && words.size() == 1))
        return {};
    const auto plain = [](const std::string& w) {
        return !w.empty() && w[0] != '-' && std::all_of(w.begin(), w.end(), [](unsigned char c) {
            return std::isalnum(c) || std::string_view("._:@/+-").find(char(c)) != std::string_view::npos;
        });
    };
    RuleSubcommand out{words.front(), {}, false};
    for (std::size_t i = 1; i < words.size() && plain(words[i]); ++i)
        out.sub.push_back(words[i]);
    // "git pu*": the last word is the start of the subcommand's.
    out.lastIsPrefix = partialLast && out.sub.size() == words.size() - 1;
    return out;
}

// The rule's words for reading its options as a set: its literal words, a lone "*" left out
// ("git push * --force"); nothing where a word holds a wildcard or a quote of its own.
std::optional<std::vector<std::string>> ruleOptionWords(const std::string& ruleContent)
{
    std::vector<std::string> words;
    for (const std::string& w : spaceSeparatedWords(ruleLiteral(ruleContent))) {
        if (w == "*")
            continue;
        if (w.find_first_of("*?[\\'\"$`") != std::string::npos)
            return std::nullopt;
        words.push_back(w);
    }
    if (words.size() < 2)
        return std::nullopt;
    words.front() = programSpelling(programByName(words.front(), hostFileSystemIgnoresCase()));
    if (!programHasOptionTable(words.front()))
        return std::nullopt;
    return words;
}

} // namespace

std::vector<std::string> subcommandReadings(const std::string& ruleContent, const BashNamedRuleForms& named)
{
    std::vector<std::string> out;
    const auto [ruleProgram, sub, lastIsPrefix] = ruleSubcommand(ruleContent);
    const std::string program = programSpelling(programByName(ruleProgram, hostFileSystemIgnoresCase()));
    if (sub.empty())
        return out;
    for (const std::vector<std::string>& argv : named.commands) {
        if (argv.front() != program)
            continue;
        if (auto read = readSubcommands(argv, sub, lastIsPrefix)) {
            // Named as the rule names the program: "pip3" for a rule on pip3, run as pip3.11.
            read->front() = ruleProgram;
            addUnique(out, joinWords(*read));
            std::string quoted;
            for (const std::string& w : *read)
                quoted += (quoted.empty() ? "" : " ") + shellEscapeArg(w);
            addUnique(out, quoted);
        }
    }
    return out;
}

bool hasBashDenyOrAskContentRules(const PermissionRules& rules)
{
    for (const std::string& layer : PermissionRules::denyAskLayerOrder()) {
        const PermissionRuleSet& set = rules.layer(layer);
        for (const auto* list : {&set.deny, &set.ask})
            for (const PermissionRule& rule : *list)
                if (rule.ruleContent && !rule.ruleContent->empty() && (rule.toolName == "Bash" || rule.toolName == "*"))
                    return true;
    }
    return false;
}

std::optional<NamedCommandRuleMatch> matchNamedCommandRules(const PermissionRules& rules, const BashNamedRuleForms& named)
{
    const PathStyle style = hostPathStyle();
    const ShellGlobOptionsScope globs(named.globOptions);
    // A deny rule a run-time word may or may not become: the line is not allowed in any mode.
    std::optional<NamedCommandRuleMatch> possible;
    for (const char* behavior : {"deny", "ask"}) {
        const bool deny = std::string_view(behavior) == "deny";
        if (!deny && possible)
            return possible;
        for (const std::string& layer : PermissionRules::denyAskLayerOrder()) {
            const PermissionRuleSet& set = rules.layer(layer);
            for (const PermissionRule& rule : deny ? set.deny : set.ask) {
                if (!rule.ruleContent || rule.ruleContent->empty() || (rule.toolName != "Bash" && rule.toolName != "*"))
                    continue;
                bool hit = named.runtimeCommandWord;
                for (std::size_t i = 0; !hit && i < named.forms.size(); ++i)
                    hit = rule.matches("Bash", named.forms[i], false, style);
                // The program's options before its subcommand do not hide it.
                for (const std::string& form : hit ? std::vector<std::string>{} : subcommandReadings(*rule.ruleContent, named))
                    hit = hit || rule.matches("Bash", form, false, style);
                // The rule's options in any spelling and order its program reads as the same.
                if (!hit)
                    if (const auto words = ruleOptionWords(*rule.ruleContent))
                        hit = std::any_of(named.commands.begin(), named.commands.end(),
                                          [&](const std::vector<std::string>& argv) { return optionSetHeldBy(*words, argv); });
                // Fail closed: a word that may run, or any word when a hidden script may read it.
                hit = hit || ruleCommandAmong(*rule.ruleContent, named.mayRun, named.programs, hostFileSystemIgnoresCase()) ||
                      (named.hiddenScript && ruleCommandAmong(*rule.ruleContent, named.lineNames, {}, hostFileSystemIgnoresCase()));
                if (!hit)
                    switch (ruleCommandReachedAtRunTime(*rule.ruleContent, named.mayRun, named.mayRunPatterns, named.programs,
                                                        hostFileSystemIgnoresCase())) {
                    case RuntimeReach::certain: hit = true; break;
                    case RuntimeReach::possible:
                        if (!possible)
                            possible = NamedCommandRuleMatch{"ask", layer, rule};
                        break;
                    case RuntimeReach::none: break;
                    }
                if (hit)
                    return NamedCommandRuleMatch{behavior, layer, rule};
            }
        }
    }
    return possible;
}

bool hostFileSystemIgnoresCase()
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return true;
#else
    return false;
#endif
}

std::optional<PermissionRuleMatch> matchBashCommandRules(const PermissionRules& rules, const std::string& command,
                                                         bool caseInsensitiveFileSystem)
{
    return rules.matchWithDenyForms(bashDenyRuleCandidates(command, caseInsensitiveFileSystem), bashRuleCandidates(command),
                                    "Bash");
}

std::shared_ptr<const ShellSegments> shellSegmentsCached(std::string_view command, bool preprocess)
{
    thread_local RecentResults<std::shared_ptr<const ShellSegments>> recent[2];
    return recent[preprocess ? 1 : 0].get(command, [&] {
        auto out = std::make_shared<ShellSegments>();
        try {
            out->tokens = tokenizeShell(preprocess ? preprocessShellCommand(command) : std::string(command));
            out->segments = splitCompoundCommand(out->tokens);
            out->parsed = true;
        } catch (const ShellParseException&) {
            out->tokens.clear();
            out->segments.clear();
        }
        return std::shared_ptr<const ShellSegments>(std::move(out));
    });
}

bool commandHasAnyCd(const std::vector<std::vector<ShellToken>>& segments, const std::optional<std::string>& cwd)
{
    for (const auto& segment : segments) {
        const std::vector<std::string> words = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
        if (words.empty())
            continue;
        if (words.front() == "pushd" || words.front() == "popd")
            return true;
        if (words.front() == "cd") {
            if (cwd && words.size() == 2 && words[1] == *cwd)
                continue;
            return true;
        }
    }
    return false;
}

} // namespace tallisk
