#include "utils/permissions/bash_path_validation.h"

#include "utils/bash/bash_named_commands.h"
#include "utils/bash/bash_security.h"
#include "utils/bash/bash_subcommands.h"
#include "utils/bash/heredoc.h"
#include "utils/bash/redirects.h"
#include "utils/bash/shell_tokens.h"
#include "utils/files/fs_paths.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/bash_data_words.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_readers.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/bash_writers.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/command_text.h"
#include "utils/permissions/compiled_rules_scope.h"
#include "utils/permissions/rule_layer_text.h"
#include "utils/permissions/sed_validation.h"
#include "utils/permissions/shell_glob.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#ifdef Q_OS_UNIX
#include <pwd.h>
#endif

#include <algorithm>
#include <functional>
#include <map>
#include <span>

namespace tallisk {

namespace {

using Args = std::vector<std::string>;
using Extractor = std::function<Args(const Args&)>;

bool contains(const Args& args, const std::string& word) { return std::find(args.begin(), args.end(), word) != args.end(); }

Args cdPaths(const Args& args)
{
    if (args.empty())
        return {FsPaths::homeFolder().value_or(QString()).toStdString()};
    std::string joined;
    for (const std::string& a : args)
        joined += (joined.empty() ? "" : " ") + a;
    return {joined};
}

Args flagFilterOr(const Args& args, const std::string& fallback)
{
    Args paths = filterOutFlags(args);
    if (paths.empty())
        paths.push_back(fallback);
    return paths;
}

// The operands of a program whose listed options take the next word as their value: a format
// such as stat's "-c %s" is no path.
Args operandsWithout(const Args& args, std::initializer_list<const char*> valueOptions)
{
    Args operands;
    bool afterDoubleDash = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!afterDoubleDash && a == "--") {
            afterDoubleDash = true;
        } else if (!afterDoubleDash && startsWith(a, "-") && a.size() > 1) {
            if (std::any_of(valueOptions.begin(), valueOptions.end(), [&a](const char* o) { return a == o; }))
                ++i;
        } else {
            operands.push_back(a);
        }
    }
    return operands;
}

Args findPaths(const Args& args)
{
    static const std::set<std::string> pathFlags{"-newer", "-anewer", "-cnewer", "-mnewer", "-samefile", "-path",
                                                 "-wholename", "-ilname", "-lname", "-ipath", "-iwholename"};
    static const JsRegExp newerXY = JsRegExp::compile(QStringLiteral("^-newer[acmBt][acmtB]$"));
    Args paths;
    size_t i = 0;
    const auto takeRest = [&](size_t from) { paths.insert(paths.end(), args.begin() + long(from), args.end()); };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            takeRest(i + 1);
            return paths.empty() ? Args{"."} : paths;
        }
        if (a == "-H" || a == "-L" || a == "-P")
            continue;
        if (startsWith(a, "-"))
            break;
        paths.push_back(a);
    }
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            takeRest(i + 1);
            break;
        }
        if ((pathFlags.count(a) || patternFound(newerXY, a, true)) && i + 1 < args.size())
            paths.push_back(args[++i]);
    }
    return paths.empty() ? Args{"."} : paths;
}

// awk's file operands and the files it reads code from; its program and assignments are no paths.
Args awkPaths(const Args& args)
{
    Args words{"awk"};
    words.insert(words.end(), args.begin(), args.end());
    AwkLine a = awkLine(words);
    a.files.insert(a.files.end(), a.programFiles.begin(), a.programFiles.end());
    return a.files;
}

Args trPaths(const Args& args)
{
    const bool deleteMode = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "-d" || a == "--delete" || (startsWith(a, "-") && a.find('d') != std::string::npos);
    });
    const Args operands = filterOutFlags(args);
    const size_t sets = deleteMode ? 1 : 2;
    return operands.size() > sets ? Args(operands.begin() + long(sets), operands.end()) : Args{};
}

// Flags whose values are files the program reads, and flags that take a name before their value:
// those files are paths like any operand, or a flag could read a secret past the check.
struct ValueFlagRoles {
    std::set<std::string> fileValued;
    std::set<std::string> twoWords;
};

Args patternPaths(const Args& args, const std::set<std::string>& patternFlags, const std::set<std::string>& valueFlags,
                  const Args& defaults, const ValueFlagRoles& roles = {})
{
    Args paths;
    bool patternGiven = false;
    bool afterDoubleDash = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!afterDoubleDash && a == "--") {
            afterDoubleDash = true;
            continue;
        }
        if (!afterDoubleDash && startsWith(a, "-")) {
            const auto eq = a.find('=');
            const std::string name = a.substr(0, eq);
            if (patternFlags.count(name))
                patternGiven = true;
            if (eq != std::string::npos) {
                if (roles.fileValued.count(name) && !roles.twoWords.count(name))
                    paths.push_back(a.substr(eq + 1));
                continue;
            }
            if (valueFlags.count(name)) {
                if (roles.twoWords.count(name) && i + 1 < args.size())
                    ++i;
                if (++i < args.size() && roles.fileValued.count(name))
                    paths.push_back(args[i]);
            }
            continue;
        }
        if (patternGiven)
            paths.push_back(a);
        patternGiven = true;
    }
    return paths.empty() ? defaults : paths;
}

const std::set<std::string>& grepValueFlags()
{
    static const std::set<std::string> flags{"-e", "--regexp", "-f", "--file", "-d", "--directories", "-D", "--devices", "--exclude", "--include",
                                             "--exclude-dir", "--include-dir", "-m", "--max-count", "-A",
                                             "--after-context", "-B", "--before-context", "-C", "--context"};
    return flags;
}

const std::set<std::string>& rgValueFlags()
{
    static const std::set<std::string> flags{
        "-e", "--regexp", "-f", "--file", "-t", "--type", "-T", "--type-not", "-g", "--glob", "-m",
        "--max-count", "--max-depth", "-r", "--replace", "-A", "--after-context", "-B", "--before-context", "-C",
        "--context"};
    return flags;
}

Args grepPaths(const Args& args)
{
    Args paths = parsePatternCommand(args, grepValueFlags());
    if (paths.empty() && (contains(args, "-r") || contains(args, "-R") || contains(args, "--recursive")))
        paths.push_back(".");
    return paths;
}

Args jqPaths(const Args& args)
{
    static const std::set<std::string> filterFlags{"-e", "--expression", "-f", "--from-file"};
    static const std::set<std::string> valueFlags{"-e", "--expression", "-f", "--from-file", "--arg",
                                                  "--argjson", "--slurpfile", "--rawfile", "--args", "--jsonargs",
                                                  "-L", "--library-path", "--indent", "--tab"};
    static const ValueFlagRoles roles{{"-f", "--from-file", "--slurpfile", "--rawfile", "-L", "--library-path"},
                                      {"--arg", "--argjson", "--slurpfile", "--rawfile"}};
    return patternPaths(args, filterFlags, valueFlags, {}, roles);
}

Args gitPaths(const Args& args)
{
    if (args.empty())
        return {};
    // REV:path names a file of the index or a commit, and the words after "--" of git grep are
    // the files it reads.
    if (args.front() == "show" || args.front() == "cat-file") {
        Args out;
        for (const std::string& a : filterOutFlags(Args(args.begin() + 1, args.end())))
            if (const std::size_t colon = a.find(':'); colon != std::string::npos && colon + 1 < a.size())
                out.push_back(a.substr(colon + 1));
        return out;
    }
    if (args.front() == "grep") {
        const auto dashes = std::find(args.begin() + 1, args.end(), "--");
        return dashes == args.end() ? Args{} : Args(dashes + 1, args.end());
    }
    if (args.front() != "diff" || !contains(args, "--no-index"))
        return {};
    Args operands = filterOutFlags(Args(args.begin() + 1, args.end()));
    if (operands.size() > 2)
        operands.resize(2);
    return operands;
}

struct CommandSpec {
    Extractor extract;
    FileOperationType operation;
    const char* phrase; // a catalog text: the sentence that names it is translated whole
};

const std::map<std::string, CommandSpec>& commandTable()
{
    // What a program does to its operands is the writer registry's answer alone.
    const auto op = [](const char* name) { return operandWriteOperation(name).value_or(FileOperationType::read); };
    static const Extractor flags = [](const Args& a) { return filterOutFlags(a); };
    static const std::map<std::string, CommandSpec> table{
        {"cd", {cdPaths, op("cd"), I18N_NOOP("change directories to")}},
        {"ls", {[](const Args& a) { return flagFilterOr(a, "."); }, op("ls"), I18N_NOOP("list files in")}},
        {"find", {findPaths, op("find"), I18N_NOOP("search files in")}},
        {"mkdir", {flags, op("mkdir"), I18N_NOOP("create directories in")}},
        {"touch", {flags, op("touch"), I18N_NOOP("create or modify files in")}},
        {"rm", {flags, op("rm"), I18N_NOOP("remove files from")}},
        {"rmdir", {flags, op("rmdir"), I18N_NOOP("remove directories from")}},
        {"mv", {flags, op("mv"), I18N_NOOP("move files to/from")}},
        {"cp", {flags, op("cp"), I18N_NOOP("copy files to/from")}},
        {"cat", {flags, op("cat"), I18N_NOOP("concatenate files from")}},
        {"head", {flags, op("head"), I18N_NOOP("read the beginning of files from")}},
        {"tail", {flags, op("tail"), I18N_NOOP("read the end of files from")}},
        {"sort", {flags, op("sort"), I18N_NOOP("sort contents of files from")}},
        {"uniq", {flags, op("uniq"), I18N_NOOP("filter duplicate lines from files in")}},
        {"wc", {flags, op("wc"), I18N_NOOP("count lines/words/bytes in files from")}},
        {"cut", {flags, op("cut"), I18N_NOOP("extract columns from files in")}},
        {"paste", {flags, op("paste"), I18N_NOOP("merge files from")}},
        {"column", {flags, op("column"), I18N_NOOP("format files from")}},
        {"tr", {trPaths, op("tr"), I18N_NOOP("transform text from files in")}},
        {"file", {flags, op("file"), I18N_NOOP("examine file types in")}},
        {"stat", {[](const Args& a) { return operandsWithout(a, {"-c", "--format", "--printf"}); }, op("stat"),
                  I18N_NOOP("read file stats from")}},
        {"diff", {flags, op("diff"), I18N_NOOP("compare files from")}},
        {"awk", {awkPaths, op("awk"), I18N_NOOP("process text from files in")}},
        {"strings", {flags, op("strings"), I18N_NOOP("extract strings from files in")}},
        {"hexdump", {flags, op("hexdump"), I18N_NOOP("display hex dump of files from")}},
        {"od", {flags, op("od"), I18N_NOOP("display octal dump of files from")}},
        {"xxd", {flags, op("xxd"), I18N_NOOP("display hex dump of files from")}},
        {"base64", {flags, op("base64"), I18N_NOOP("encode/decode files from")}},
        {"nl", {flags, op("nl"), I18N_NOOP("number lines in files from")}},
        {"grep", {grepPaths, op("grep"), I18N_NOOP("search for patterns in files from")}},
        {"rg", {[](const Args& a) { return parsePatternCommand(a, rgValueFlags(), {"."}); }, op("rg"),
                I18N_NOOP("search for patterns in files from")}},
        {"sed", {sedFileOperands, op("sed"), I18N_NOOP("edit files in")}},
        {"git", {gitPaths, op("git"), I18N_NOOP("access files with git from")}},
        {"jq", {jqPaths, op("jq"), I18N_NOOP("process JSON from files in")}},
        {"sha256sum", {flags, op("sha256sum"), I18N_NOOP("compute SHA-256 checksums for files in")}},
        {"sha1sum", {flags, op("sha1sum"), I18N_NOOP("compute SHA-1 checksums for files in")}},
        {"md5sum", {flags, op("md5sum"), I18N_NOOP("compute MD5 checksums for files in")}},
    };
    return table;
}

// The entry that judges a program's paths. A read-only program the table does not name reads
// its operands, unless it is one whose operands are no files.
const CommandSpec* commandSpec(const std::string& command)
{
    if (const auto it = commandTable().find(command); it != commandTable().end())
        return &it->second;
    static const std::set<std::string> noFileOperands{"basename", "dirname", "true",   "false",  "sleep",   "seq",
                                                      "expr",     "test",    "which",  "type",   "id",      "uname",
                                                      "getconf",  "cal",     "locale", "groups", "nproc",   "uptime",
                                                      "free",     "numfmt"};
    static const CommandSpec none{[](const Args&) { return Args{}; }, FileOperationType::read,
                                  I18N_NOOP("read files from")};
    static const CommandSpec reads{[](const Args& a) { return filterOutFlags(a); }, FileOperationType::read,
                                   I18N_NOOP("read files from")};
    if (!isReadOnlyProgramName(command))
        return nullptr;
    return noFileOperands.count(command) ? &none : &reads;
}

// mv and cp flags such as --target-directory=PATH name a destination the operands do not show.
bool commandMayBeValidated(const std::string& command, const Args& args)
{
    if (command != "mv" && command != "cp")
        return true;
    return std::none_of(args.begin(), args.end(), [](const std::string& a) { return startsWith(a, "-"); });
}

// The model reads the English; the user's screen draws the template in its own language.
void say(BashPathResult& r, ShownText text)
{
    r.message = text.english();
    r.shown = std::move(text);
}

BashPathResult ask(ShownText text)
{
    BashPathResult r;
    r.verdict = BashPathVerdict::ask;
    say(r, std::move(text));
    return r;
}

QString workingDirectoryList(const QvPermissionContext& context)
{
    return formatDirectoryList(context.workingDirectories.roots());
}

std::vector<std::string> directoryForms(const QString& path, PathStyle style)
{
    std::vector<std::string> out;
    for (const QString& form : FsPaths::canonForms(getDirectoryForPath(path, style), style))
        out.push_back(form.toStdString());
    return out;
}

SetModeUpdate acceptEditsForSession() { return SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits}; }

// When several paths are refused, the most serious refusal is the one the user sees: a rule's
// deny, then a safety check, then a rule's ask, then an ordinary ask.
int refusalRank(const BashPathResult& r)
{
    if (r.verdict == BashPathVerdict::passthrough)
        return 0;
    if (r.verdict == BashPathVerdict::deny)
        return 4;
    if (r.decisionReason && (r.decisionReason->type == QLatin1String("safetyCheck") ||
                             r.decisionReason->reason == QStringLiteral("Dangerous removal operation")))
        return 3;
    if (r.decisionReason && r.decisionReason->type == QLatin1String("rule"))
        return 2;
    return 1;
}

// A refused change to a path inside the working directories: the place is allowed, and what
// asked is the mode (changes ask unless edits are accepted), which the message then says.
bool changeInsideWorkingDirectories(const PathValidation& v, const QvPermissionContext& context, FileOperationType operation)
{
    return !v.blockReason && operation != FileOperationType::read && context.workingDirectories.contains(v.resolvedPath);
}

bool isRecursiveRemoval(const std::string& command, const Args& args)
{
    if (command != "rm")
        return false;
    for (const std::string& a : args) {
        if (a == "--")
            break;
        if (a == "--recursive" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("rR") != std::string::npos))
            return true;
    }
    return false;
}

ShownText insideWorkingDirectoriesMessage(const std::string& command, const Args& args, const QString& path)
{
    if (isRecursiveRemoval(command, args))
        return {I18N_NOOP("rm -r would delete '{path}' and everything in it. In this permission mode a recursive delete asks "
                          "before it runs, even inside the allowed working directories."),
                {{"path", path}}};
    return {I18N_NOOP("{command} would change '{path}', which is inside the allowed working directories. In this permission "
                      "mode changes to files ask before they run, unless edits are accepted for this session."),
            {{"command", QString::fromStdString(command)}, {"path", path}}};
}

QString withUserHome(const QString& path);

BashPathResult checkDangerousRemovalPaths(const std::string& command, const Args& args, const QString& cwd,
                                          PathStyle style)
{
    const Args paths = extractBashCommandPaths(command, args).value_or(Args{});
    for (const std::string& raw : paths) {
        QString p = QString::fromStdString(raw);
        if (p.startsWith(u'\'') || p.startsWith(u'"'))
            p.remove(0, 1);
        if (p.endsWith(u'\'') || p.endsWith(u'"'))
            p.chop(1);
        // $HOME names the home folder as surely as "~" does, and $PWD the working directory.
        for (const QString& var : {QStringLiteral("${HOME}"), QStringLiteral("$HOME")})
            if (p == var || p.startsWith(var + u'/'))
                p = QStringLiteral("~") + p.mid(var.size());
        for (const QString& var : {QStringLiteral("${PWD}"), QStringLiteral("$PWD")})
            if (!cwd.isEmpty() && (p == var || p.startsWith(var + u'/')))
                p = cwd + p.mid(var.size());
        if (p == QStringLiteral("~+") || p.startsWith(QStringLiteral("~+/")))
            p = cwd + p.mid(2);
        p = withUserHome(p);
        p = FsPaths::expandTilde(p, style);
        // An expansion left (an operator, a substitution, a variable only the shell knows, the
        // folder before a cd) makes the operand any folder at all, the home folder and the root
        // included.
        const bool unknown = p.contains(u'$') || p.contains(u'`') || p.startsWith(QStringLiteral("~-")) ||
                             containsAnyPlaceholder(raw);
        p = shellPath(p, cwd, style);
        const QStringList forms = FsPaths::canonForms(p, style);
        if ((unknown && (isRecursiveRemoval(command, args) || command == "rmdir")) || isDangerousRemovalPath(p, style) ||
            std::any_of(forms.begin(), forms.end(), [&](const QString& f) { return isDangerousRemovalPath(f, style); })) {
            BashPathResult r = ask({I18N_NOOP("Dangerous {command} operation detected: '{path}'\n\nThis command would remove a "
                                              "critical system directory. This requires explicit approval and cannot be "
                                              "auto-allowed by permission rules."),
                                    {{"command", QString::fromStdString(command)}, {"path", p}}});
            PermissionDecisionReason reason;
            reason.type = QStringLiteral("other");
            reason.reason = QStringLiteral("Dangerous removal operation");
            r.decisionReason = reason;
            return r;
        }
    }
    return {};
}

// The home folder of the user a "~name" word names, as bash looks it up.
std::optional<QString> homeOfUser(const QString& name)
{
#ifdef Q_OS_UNIX
    static const QRegularExpression userName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]*$"));
    if (!userName.match(name).hasMatch())
        return std::nullopt;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.toUtf8().constData(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return QString::fromUtf8(found->pw_dir);
#else
    Q_UNUSED(name);
#endif
    return std::nullopt;
}

// "~name/rest" with the user's home folder for "~name", as bash expands it; anything else as it is.
QString withUserHome(const QString& path)
{
    if (!path.startsWith(u'~') || path == u"~" || path.startsWith(QStringLiteral("~/")) || path.startsWith(QStringLiteral("~\\")))
        return path;
    const qsizetype slash = path.indexOf(u'/');
    if (const auto userHome = homeOfUser(path.mid(1, slash < 0 ? -1 : slash - 1)))
        return *userHome + (slash < 0 ? QString() : path.mid(slash));
    return path;
}

// Whether a target names the folder the shell was in before its last cd.
bool namesPreviousFolder(const std::string& target)
{
    return target.starts_with("~-") || target.find("OLDPWD") != std::string::npos;
}

// The file a write target names, quotes taken off and "~", "~+", "~-", "~user", $HOME, $PWD and
// $OLDPWD spelled out ($OLDPWD and "~-" as `previous`, when the line tells it). A part only run
// time knows becomes a folder of its own: the sensitive places are known by their names,
// wherever they lie.
QString writeTargetPath(const std::string& target, const QString& cwd, PathStyle style, const QString& previous = QString())
{
    const QString home = FsPaths::homeFolder().value_or(QString());
    QString p = QString::fromStdString(target);
    // $'x' and $"x" without escapes are x.
    static const QRegularExpression plainAnsi(QStringLiteral(R"(\$('[^'\\]*'|"[^"\\$`]*"))"));
    p.replace(plainAnsi, QStringLiteral("\\1"));
    p.remove(u'"');
    p.remove(u'\'');
    for (const auto& [var, value] :
         {std::pair{QStringLiteral("${HOME}"), home}, std::pair{QStringLiteral("$HOME"), home},
          std::pair{QStringLiteral("${PWD}"), cwd}, std::pair{QStringLiteral("$PWD"), cwd}, std::pair{QStringLiteral("~+"), cwd},
          std::pair{QStringLiteral("${OLDPWD}"), previous}, std::pair{QStringLiteral("$OLDPWD"), previous},
          std::pair{QStringLiteral("~-"), previous}})
        if (!value.isEmpty() && (p == var || p.startsWith(var + u'/')))
            p = value + p.mid(var.size());
    p = withUserHome(p);
    p = FsPaths::expandTilde(p, style);
    static const QRegularExpression unknown(QStringLiteral("[$`()~]"));
    const qsizetype last = p.lastIndexOf(unknown);
    if (last >= 0) {
        const qsizetype slash = p.indexOf(u'/', last);
        if (slash < 0)
            return QStringLiteral("/__unknown__");
        p = QStringLiteral("/__unknown__") + p.mid(slash);
    }
    if (p.isEmpty())
        return QString();
    return shellPath(p, cwd, style);
}

bool isSensitiveWriteTarget(const QString& path, PathStyle style)
{
    if (path.isEmpty())
        return false;
    // A link that points nowhere yet resolves to the file a write through it creates.
    const QStringList forms = FsPaths::canonForms(path, style);
    return std::any_of(forms.begin(), forms.end(), [&](const QString& f) { return matchesSensitiveWritePath(f, style); });
}

// The paths a command's words may write, redirect targets excepted.
Args writtenPaths(const Args& words, bool ownWords)
{
    Args out;
    for (WrittenTarget& t : programWrites(words, ownWords).targets)
        out.push_back(std::move(t.path));
    return out;
}

// Each command the walk names: a program of the writer registry with all its words, which the
// registry parses as the program does; any other cut where the words it runs begin (the command
// behind a wrapper is named on its own), so that all its words are its own.
std::vector<Args> ownWordsOfNamedCommands(const std::string& command)
{
    std::vector<Args> out;
    const auto named = nameBashCommandsCached(command);
    for (std::size_t i = 0; i < named->commands.size(); ++i) {
        const Args& argv = named->commands[i];
        const std::size_t own = i < named->namedFrom.size() && !argv.empty() && !isKnownWriter(argv.front())
                                    ? std::min(named->namedFrom[i], argv.size())
                                    : argv.size();
        out.emplace_back(argv.begin(), argv.begin() + long(own));
    }
    return out;
}

// ">&2" duplicates a descriptor, ">&-" closes one; /dev/null keeps nothing.
bool isDescriptor(const std::string& target)
{
    return target == "-" || target == "/dev/null" ||
           (!target.empty() && target.find_first_not_of("0123456789") == std::string::npos);
}

// The output redirections of the text as written, inside quotes and substitutions too (at worst
// a needless question), quotes taken off.
std::vector<std::string> textRedirectTargets(const std::string& command)
{
    std::vector<std::string> out;
    static const QRegularExpression redirect(QStringLiteral(R"((?:&>>?|>>?\|?|>&)[ \t]*!?[ \t]*([^\s;&|<>]+))"));
    static const QRegularExpression closers(QStringLiteral("\\)+$"));
    // Every form of the expression holds a ">".
    for (auto it = command.find('>') == std::string::npos ? QRegularExpressionMatchIterator()
                                                          : redirect.globalMatch(QString::fromStdString(command));
         it.hasNext();) {
        QString target = it.next().captured(1);
        target.remove(closers);
        target.remove(u'"');
        target.remove(u'\'');
        if (!target.isEmpty() && !isDescriptor(target.toStdString()))
            out.push_back(target.toStdString());
    }
    return out;
}

// The files the text's input redirections open ("<", "N<", "<&", "<>", "$(< f)", "`< f`"), in any
// command, group, loop or substitution and inside quotes too (at worst a needless question),
// quotes and escapes taken off. Here-documents and here-strings open no file.
std::vector<std::string> textInputRedirectTargets(const std::string& command)
{
    std::vector<std::string> out;
    static const QRegularExpression redirect(
        QStringLiteral(R"((?<!<)<(?![<(])[&>]?[ \t]*((?:"[^"]*"|'[^']*'|\\.|[^\s;&|<>()`"'\\])+))"));
    static const QRegularExpression escaped(QStringLiteral(R"(\\(.))"));
    if (command.find('<') == std::string::npos)
        return out;
    for (auto it = redirect.globalMatch(QString::fromStdString(command)); it.hasNext();) {
        QString target = it.next().captured(1);
        target.remove(u'"');
        target.remove(u'\'');
        target.replace(escaped, QStringLiteral("\\1"));
        if (!target.isEmpty() && !isDescriptor(target.toStdString()))
            out.push_back(target.toStdString());
    }
    return out;
}

// The write targets of the text, judged on every spelling: output redirections anywhere (inside
// quotes and substitutions too, at worst a needless question) and the paths of file-writing
// commands, those of the walk included.
std::vector<std::string> writeTargetsOf(const std::string& command)
{
    std::vector<std::string> out = textRedirectTargets(command);
    try {
        // Every operator starts a new command here, so "$(touch ~/x)" is seen as touch.
        Args words;
        const auto flush = [&] {
            for (const std::string& p : writtenPaths(stripWrappersFromArgv(words), false))
                out.push_back(p);
            words.clear();
        };
        const auto shell = shellSegmentsCached(command);
        if (!shell->parsed)
            throw ShellParseException("unterminated quote");
        for (const ShellToken& t : shell->tokens) {
            if (t.isOp()) {
                static const std::set<std::string> redirectOps{"<", ">", "<<", ">>", "<<<", "<&", ">&", ">|", "&>", "&>>"};
                if (!redirectOps.count(t.text))
                    flush();
                continue;
            }
            if (t.isComment())
                continue;
            std::string w = t.text;
            while (words.empty() && !w.empty() && (w.front() == '`' || w.front() == '$'))
                w.erase(0, 1);
            if (!w.empty())
                words.push_back(w);
        }
        flush();
    } catch (const ShellParseException&) {
    }
    // Every command the line may run, behind sudo, xargs, find -exec or a shell string too.
    for (const Args& argv : ownWordsOfNamedCommands(command))
        for (std::string& p : writtenPaths(argv, true))
            out.push_back(std::move(p));
    const auto parse = parseBashForSecurityCached(command);
    if (const auto* simple = std::get_if<BashParseSimple>(parse.get()))
        for (const BashSimpleCommand& c : simple->commands) {
            for (const std::string& p : writtenPaths(stripWrappersFromArgv(c.argv), false))
                out.push_back(p);
            for (const BashRedirect& r : c.redirects)
                if (r.op != "<" && r.op != "<&" && r.op != "<<<" && !isDescriptor(r.target))
                    out.push_back(r.target);
        }
    return out;
}

// The folders a relative path of the line may lie in: the working directory, and each folder a
// cd or pushd of the line moves to.
std::vector<QString> foldersOfLine(const std::string& command, const QString& cwd, PathStyle style)
{
    // Every cd the walk finds (in a group, a subshell, a function, behind builtin or command) as
    // well as each segment's; a later one may start from any folder an earlier one reached.
    std::vector<Args> moves;
    for (const auto& segment : shellSegmentsCached(command)->segments)
        moves.push_back(stripWrappersFromArgv(stripRedirectsFromArgv(segment)));
    for (const Args& argv : nameBashCommandsCached(command)->commands)
        moves.push_back(stripWrappersFromArgv(argv));
    std::vector<QString> folders{cwd};
    constexpr std::size_t kMaxFolders = 64;
    for (Args& words : moves) {
        while (!words.empty() && (words.front() == "builtin" || words.front() == "command"))
            words.erase(words.begin());
        if (words.empty() || (words.front() != "cd" && words.front() != "pushd"))
            continue;
        std::string target;
        for (std::size_t i = 1; i < words.size() && target.empty(); ++i)
            if (words[i] == "--")
                target = i + 1 < words.size() ? words[i + 1] : std::string();
            else if (!(words[i].size() > 1 && words[i][0] == '-' && !std::isdigit(static_cast<unsigned char>(words[i][1]))))
                target = words[i];
        // A bare cd goes home; "cd -" back to a folder the line already knows.
        if (target.empty())
            target = "~";
        if (target == "-" || containsAnyPlaceholder(target))
            continue;
        // Past the bound, a cd still starts from the line's first folder and from the last one reached.
        std::vector<QString> from = folders;
        if (folders.size() >= kMaxFolders)
            from = {folders.front(), folders.back()};
        for (const QString& start : from)
            if (const QString folder = writeTargetPath(target, start, style);
                !folder.isEmpty() && !folder.startsWith(QStringLiteral("/__unknown__")) &&
                std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
    }
    return folders;
}

// Whether a file the deny covers lies below the folder: the probe itself, or for a pattern
// rule any file of the rule's last name found in the tree. A tree too large to look through
// may hold one: nullopt.
std::optional<bool> deniedFileBelow(const QString& folder, const QString& lastPart, const QString& probe, const QString& cwd,
                     const QvPermissionContext& context, bool hidden,
                                    FileOperationType operation)
{
    const PathStyle style = context.workingDirectories.style();
    if (QFileInfo::exists(shellPath(probe, cwd, style)))
        return true;
    const QRegularExpression name(QRegularExpression::wildcardToRegularExpression(lastPart));
    QDirIterator it(shellPath(folder, cwd, style),
                    QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | (hidden ? QDir::Hidden : QDir::Filters()),
                    QDirIterator::Subdirectories);
    for (int seen = 0; it.hasNext(); ++seen) {
        if (seen > 20000)
            return std::nullopt;
        const QString path = it.next();
        if (!name.match(it.fileName()).hasMatch())
            continue;
        const PathValidation v = validatePath(path, cwd, context, operation);
        if (!v.allowed && v.blockReason == BlockReasonKind::rule)
            return true;
    }
    return false;
}

// A name the pattern part matches ("id_*" gives "id_", "*.pem" ".pem"), "_" for one that is only
// wildcards.
QString nameMatching(const QString& part)
{
    QString out;
    for (qsizetype i = 0; i < part.size(); ++i) {
        const QChar c = part[i];
        if (c == u'*')
            continue;
        if (c == u'?') {
            out += u'_';
        } else if (c == u'[' || c == u'{') {
            const qsizetype close = part.indexOf(c == u'[' ? u']' : u'}', i + 1);
            const QString inside = close < 0 ? QString() : part.mid(i + 1, close - i - 1);
            out += inside.isEmpty() || inside.startsWith(u'!') || inside.startsWith(u'^') ? QStringLiteral("_")
                   : c == u'['                                                              ? inside.left(1)
                                                                                            : inside.section(u',', 0, 0);
            i = close < 0 ? part.size() : close;
        } else {
            out += c == u'\\' && i + 1 < part.size() ? part[++i] : c;
        }
    }
    return out.isEmpty() ? QStringLiteral("_") : out;
}

// A deny rule of `tool` that covers a file below the folder: the rule's trailing parts joined to
// the folder, a last pattern part made a name it matches and any other one name. (Matching the
// other parts too would walk every tree for the application's own patterns.) `found` when such a file is there, nullopt
// found when the tree is too large to tell; no answer when none is there.
struct DenyBelow {
    std::string rule;
    std::optional<bool> found;
    std::optional<PermissionDecisionReason> reason;
};

std::optional<DenyBelow> denyRuleBelow(const QString& folder, const std::string& tool, FileOperationType operation,
                                       bool hidden, const QString& cwd, const QvPermissionContext& context)
{
    static const QRegularExpression glob(QStringLiteral("[*?\\[{]"));
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const PermissionRule& rule : context.rules.layer(layer).deny) {
            if (rule.toolName != tool || !rule.ruleContent)
                continue;
            const QStringList parts = QString::fromStdString(*rule.ruleContent).split(u'/', Qt::SkipEmptyParts);
            for (qsizetype k = 0; k < parts.size(); ++k) {
                QStringList below;
                bool dotted = false;
                for (qsizetype i = k; i < parts.size(); ++i) {
                    dotted = dotted || parts[i].startsWith(u'.');
                    below << (!parts[i].contains(glob) ? parts[i] : i + 1 == parts.size() ? nameMatching(parts[i]) : QStringLiteral("_"));
                }
                if (dotted && !hidden)
                    continue;
                const QString probe = folder + u'/' + below.join(u'/');
                const PathValidation v = validatePath(probe, cwd, context, operation);
                if (v.allowed || v.blockReason != BlockReasonKind::rule)
                    continue;
                const std::optional<bool> found = deniedFileBelow(folder, parts.last(), probe, cwd, context, hidden, operation);
                if (found != false)
                    return DenyBelow{*rule.ruleContent, found, v.decisionReason};
            }
        }
    return std::nullopt;
}

// The paths a glob names on disk now (the folder it starts in as well when there are too many
// to list); nothing for a path without one.
QStringList globMatchesOf(const QString& path)
{
    const QStringList parts = path.split(u'/');
    if (std::none_of(parts.begin(), parts.end(), [](const QString& part) { return isShellGlobPart(part); }))
        return {};
    const ShellGlobExpansion found = expandShellGlob(path, hostFileSystemIgnoresCase());
    QStringList out = found.paths;
    if (found.cut)
        out << found.base;
    return out;
}

// The files a write target may be: itself, or for a glob each file it matches on disk as the
// shell expands it, and a name that stands for any match. A glob with too many matches to list
// stands for every file below the folder it starts in.
std::vector<WrittenTarget> pathsOfTarget(const QString& path, WriteCertainty certainty, bool below)
{
    const QStringList parts = path.split(u'/');
    if (std::none_of(parts.begin(), parts.end(), [](const QString& part) { return isShellGlobPart(part); }))
        return {{path.toStdString(), certainty, false, below}};
    std::vector<WrittenTarget> out;
    const ShellGlobExpansion found = expandShellGlob(path, hostFileSystemIgnoresCase());
    if (found.cut)
        out.push_back({found.base.toStdString(), WriteCertainty::mayWrite, false, true});
    for (const QString& m : found.paths)
        out.push_back({m.toStdString(), certainty, false, below});
    static const QRegularExpression glob(QStringLiteral("[*?\\[]"));
    QString any = path;
    any.replace(glob, QStringLiteral("_"));
    out.push_back({any.toStdString(), WriteCertainty::mayWrite, false, below});
    return out;
}

// The links the line makes, as the writer registry reads them: where each is made and the path
// it stands for, which a write below the link's name reaches. A target only run time knows is
// empty.
struct LineLink {
    QString name;
    QString target;
    // A symbolic link's target as written, which a move reads again from the link's new folder.
    QString relative;
};

// Every command of the line past its wrappers: those the walk names, each segment and each
// command the walk finds, those inside substitutions included.
std::vector<Args> everyCommandOf(const std::string& command)
{
    std::vector<Args> commands = ownWordsOfNamedCommands(command);
    for (const auto& segment : shellSegmentsCached(command)->segments) {
        Args words = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
        // What a launcher runs, with its words as the line spells them ("$PWD/x" stays readable).
        if (!words.empty() && isBashLauncher(words.front()))
            for (Args& inner : commandsALauncherRuns(words).commands)
                commands.push_back(stripWrappersFromArgv(std::move(inner)));
        commands.push_back(std::move(words));
    }
    const auto parse = parseBashForSecurityCached(command);
    if (const auto* walked = std::get_if<BashParseSimple>(parse.get()))
        for (const BashSimpleCommand& c : walked->commands)
            commands.push_back(stripWrappersFromArgv(c.argv));
    std::sort(commands.begin(), commands.end());
    commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
    return commands;
}

// What mv renames: each source with the path it gets (into a folder under its own name, else the
// last operand itself, and a folder of that name too when there is one source).
std::vector<std::pair<std::string, std::string>> renamesOf(const Args& words)
{
    if (words.empty() || (words.front() != "mv" && !words.front().ends_with("/mv")))
        return {};
    Args ops;
    std::optional<std::string> folder;
    bool options = true;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (options && w == "--") {
            options = false;
        } else if (options && (w == "-t" || w == "--target-directory" || w == "-S" || w == "--suffix")) {
            if (++i < words.size() && w.find('t') != std::string::npos)
                folder = words[i];
        } else if (options && w.starts_with("--target-directory=")) {
            folder = w.substr(w.find('=') + 1);
        } else if (options && w.starts_with("-t") && w.size() > 2) {
            folder = w.substr(2);
        } else if (!(options && w.starts_with("-") && w.size() > 1)) {
            ops.push_back(w);
        }
    }
    const auto baseName = [](std::string p) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        return p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
    };
    std::vector<std::pair<std::string, std::string>> out;
    if (folder) {
        for (const std::string& source : ops)
            out.emplace_back(source, *folder + "/" + baseName(source));
        return out;
    }
    for (std::size_t i = 0; ops.size() > 1 && i + 1 < ops.size(); ++i) {
        out.emplace_back(ops[i], ops.back() + "/" + baseName(ops[i]));
        if (ops.size() == 2)
            out.emplace_back(ops[i], ops.back());
    }
    return out;
}

std::vector<LineLink> linksOfLine(const std::string& command, const QString& cwd, PathStyle style)
{
    std::vector<LineLink> out;
    const std::vector<Args> commands = everyCommandOf(command);
    for (const Args& words : commands)
        for (const MadeLink& link : linksMade(words)) {
            const QString at = writeTargetPath(link.name, cwd, style);
            if (at.isEmpty() || at.startsWith(QStringLiteral("/__unknown__")))
                continue;
            // A symbolic link's relative target is read from the folder the link is in.
            QString to = writeTargetPath(link.target, link.symbolic ? pathDirname(at, style) : cwd, style);
            if (to.startsWith(QStringLiteral("/__unknown__")))
                to.clear();
            out.push_back({at, to, link.symbolic ? QString::fromStdString(link.target) : QString()});
        }
    // A link the line makes keeps standing for its target where mv takes it, or the folder it is
    // in; a relative symbolic one is read from its new folder. Renames of renames are followed too.
    for (int round = 0; round < 3 && !out.empty(); ++round) {
        std::vector<LineLink> moved;
        for (const Args& words : commands)
            for (const auto& [source, destination] : renamesOf(words)) {
                const QString from = writeTargetPath(source, cwd, style);
                const QString to = writeTargetPath(destination, cwd, style);
                if (from.isEmpty() || to.isEmpty() || to.startsWith(QStringLiteral("/__unknown__")))
                    continue;
                for (const LineLink& link : out) {
                    if (link.name != from && !link.name.startsWith(from + u'/'))
                        continue;
                    const QString name = to + link.name.mid(from.size());
                    QString target = link.target;
                    if (!link.relative.isEmpty() && !isAbsolutePath(link.relative, style)) {
                        target = writeTargetPath(link.relative.toStdString(), pathDirname(name, style), style);
                        if (target.startsWith(QStringLiteral("/__unknown__")))
                            target.clear();
                    }
                    const LineLink made{name, target, link.relative};
                    if (std::find_if(out.begin(), out.end(), [&](const LineLink& l) { return l.name == made.name && l.target == made.target; }) ==
                            out.end() &&
                        std::find_if(moved.begin(), moved.end(), [&](const LineLink& l) { return l.name == made.name && l.target == made.target; }) ==
                            moved.end())
                        moved.push_back(made);
                }
            }
        if (moved.empty())
            break;
        out.insert(out.end(), moved.begin(), moved.end());
    }
    return out;
}

// The paths a write to `path` reaches through the links the line makes, followed again for a
// link made inside another; an empty path for a link whose target run time decides.
QStringList throughLinks(const QString& path, const std::vector<LineLink>& links)
{
    QStringList out;
    QStringList round{path};
    for (int depth = 0; depth < 4 && !round.isEmpty(); ++depth) {
        QStringList next;
        for (const QString& p : round)
            for (const LineLink& link : links)
                if (p == link.name || p.startsWith(link.name + u'/')) {
                    const QString reached = link.target.isEmpty() ? QString() : link.target + p.mid(link.name.size());
                    if (!out.contains(reached)) {
                        out << reached;
                        if (!reached.isEmpty())
                            next << reached;
                    }
                }
        round = next;
    }
    return out;
}

constexpr QLatin1StringView kUnknownPlaceReason{"Possible write to a place only run time knows"};

// A question no mode lifts, for the reason given.
BashPathResult safetyAsk(ShownText text, const QString& why, const QString& path)
{
    BashPathResult r = ask(std::move(text));
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("safetyCheck");
    reason.reason = why;
    reason.classifierApprovable = true;
    r.decisionReason = reason;
    if (!path.isEmpty())
        r.blockedPath = path;
    return r;
}

// What the program may write could be a file the user protected.
BashPathResult protectedWriteAsk(ShownText text, const QString& path)
{
    return safetyAsk(std::move(text), QStringLiteral("Possible write to a protected file"), path);
}

// A protected place a write of every file below `folder` reaches: the home folder itself or a
// folder above it (its start-up files, whatever the line copies there), a protected name in the
// folder (a repository's .git, a project's .vscode), or a repository one level down. Git's own
// writes of the tree leave its .git alone. Empty when there is none.
QString protectedPlaceBelow(const std::string& program, const QString& folder, const QString& cwd, PathStyle style)
{
    const QString absolute = shellPath(folder, cwd, style);
    if (const auto home = FsPaths::homeFolder())
        for (const QString& form : FsPaths::canonForms(FsPaths::kernelPath(*home, style), style))
            if (form == absolute || form.startsWith(absolute == QStringLiteral("/") ? absolute : absolute + u'/'))
                return form;
    const QFileInfo info(absolute);
    if (!info.isDir())
        return QString();
    const bool git = program == "git";
    const auto namedIn = [&](const QString& dir) -> QString {
        for (const QString& name : sensitiveWriteNames())
            if (!(git && name == QStringLiteral(".git")) && QFileInfo::exists(dir + u'/' + name))
                return dir + u'/' + name;
        return QString();
    };
    if (QString found = namedIn(absolute); !found.isEmpty())
        return found;
    if (git)
        return QString();
    // One level down only repositories: a folder of projects.
    QDirIterator it(absolute, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (int seen = 0; it.hasNext() && seen < 1000; ++seen)
        if (const QString repository = it.next() + QStringLiteral("/.git"); QFileInfo::exists(repository))
            return repository;
    return QString();
}

// A file a program writes, surely or maybe, or everything below it: denied where an Edit rule
// denies it and the write is sure, asked for where it only may be.
BashPathResult judgeWrittenFile(const std::string& program, const QString& path, WriteCertainty certainty, bool below,
                                const QString& cwd, const QvPermissionContext& context)
{
    const PathValidation v = validatePath(path, cwd, context, FileOperationType::create);
    if (v.blockReason != BlockReasonKind::rule) {
        // A folder removed, moved or copied over changes each file below it.
        if (!below)
            return {};
        const std::optional<DenyBelow> d = denyRuleBelow(path, "Edit", FileOperationType::create, true, cwd, context);
        if (!d) {
            const QString inside = protectedPlaceBelow(program, path, cwd, context.workingDirectories.style());
            if (inside.isEmpty())
                return {};
            return protectedWriteAsk({I18N_NOOP("{command} changes every file below '{path}', and '{protected}' there is "
                                                "protected — review carefully before approving."),
                                      {{"command", QString::fromStdString(program)}, {"path", path}, {"protected", inside}}},
                                     path);
        }
        const ShownText text{I18N_NOOP("{command} changes every file below '{path}', and an Edit deny rule covers files "
                                       "there: {rule}."),
                             {{"command", QString::fromStdString(program)}, {"path", path},
                              {"rule", QString::fromStdString(d->rule)}}};
        BashPathResult r;
        if (d->found == true && certainty == WriteCertainty::writes) {
            r.verdict = BashPathVerdict::deny;
            say(r, text);
            r.decisionReason = d->reason;
        } else {
            r = protectedWriteAsk(text, path);
        }
        return r;
    }
    BashPathResult r;
    if (certainty == WriteCertainty::writes) {
        r.verdict = BashPathVerdict::deny;
        if (v.shown)
            say(r, *v.shown);
        r.decisionReason = v.decisionReason;
    } else {
        r = protectedWriteAsk({I18N_NOOP("{command} may write '{path}', which a deny rule protects — review carefully "
                                         "before approving."),
                               {{"command", QString::fromStdString(program)}, {"path", v.resolvedPath}}},
                              v.resolvedPath);
    }
    return r;
}

// Every command the line may run (behind wrappers, inside substitutions and shell strings) and
// each file its words or its redirects write, as the writer registry says: a file an Edit rule
// denies is denied to a program that writes it, and asked for when the program only may write
// it; a program that writes where its words do not show asks. The same in every mode.
BashPathResult writerRefusal(const std::string& command, const QString& cwd, const QvPermissionContext& context)
{
    const PathStyle style = context.workingDirectories.style();
    // The walk's own words first; segments and walked commands past their wrappers for what the
    // walk could not name, where only the registry's programs count.
    std::vector<std::pair<Args, bool>> commands;
    std::vector<std::string> redirected;
    for (Args& words : ownWordsOfNamedCommands(command))
        commands.emplace_back(std::move(words), true);
    for (const auto& segment : shellSegmentsCached(command)->segments)
        commands.emplace_back(stripWrappersFromArgv(stripRedirectsFromArgv(segment)), false);
    const auto parse = parseBashForSecurityCached(command);
    if (const auto* walked = std::get_if<BashParseSimple>(parse.get()))
        for (const BashSimpleCommand& c : walked->commands) {
            commands.emplace_back(stripWrappersFromArgv(c.argv), false);
            for (const BashRedirect& r : c.redirects)
                if (r.op != "<" && r.op != "<&" && r.op != "<<<" && !isDescriptor(r.target))
                    redirected.push_back(r.target);
        }
    BashPathResult worst;
    const auto keep = [&worst](BashPathResult r) {
        if (refusalRank(r) > refusalRank(worst))
            worst = std::move(r);
    };
    const std::vector<QString> folders = foldersOfLine(command, cwd, style);
    const std::vector<LineLink> links = linksOfLine(command, cwd, style);
    const auto judgeOne = [&](const std::string& program, const QString& path, WriteCertainty certainty, bool below) {
        keep(judgeWrittenFile(program, path, certainty, below, cwd, context));
    };
    bool editDenied = false;
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const PermissionRule& rule : context.rules.layer(layer).deny)
            editDenied = editDenied || rule.toolName == "Edit";
    // The folder before a cd of the line is one of the line's folders; without a cd, the
    // session's, which the line does not show.
    std::vector<QString> previousFolders{QString()};
    if (folders.size() > 1)
        previousFolders = folders;
    const auto judge = [&](const std::string& program, const std::string& target, WriteCertainty certainty, bool below) {
        // The walk's placeholder stands for a variable; the same word as written is judged too.
        if (target.empty() || containsAnyPlaceholder(target))
            return;
        for (const QString& folder : folders)
            for (const QString& previous : namesPreviousFolder(target) ? previousFolders : std::vector<QString>{QString()}) {
            const QString path = writeTargetPath(target, folder, style, previous);
            if (path.isEmpty())
                continue;
            if (path.startsWith(QStringLiteral("/__unknown__"))) {
                // Any file at all, a denied one included: nothing can prove otherwise. (A word
                // an unknown program only may write is any text, not a path.)
                if (editDenied && certainty == WriteCertainty::writes) {
                    BashPathResult r = protectedWriteAsk(
                        {I18N_NOOP("{command} writes '{target}', a place only run time knows, and Edit deny rules are in "
                                   "place — review carefully before approving."),
                         {{"command", QString::fromStdString(program)}, {"target", QString::fromStdString(target)}}},
                        QString());
                    r.decisionReason->reason = QString(kUnknownPlaceReason);
                    keep(std::move(r));
                }
                continue;
            }
            // A write below a link the line makes is a write below what the link names, its
            // globs expanded there.
            QStringList paths{path};
            for (const QString& reached : throughLinks(path, links)) {
                if (!reached.isEmpty())
                    paths << reached;
                else
                    keep(protectedWriteAsk({I18N_NOOP("{command} writes '{path}' through a link the line makes, to a "
                                                      "place the line does not show — review carefully before approving."),
                                            {{"command", QString::fromStdString(program)}, {"path", path}}},
                                           path));
            }
            for (const QString& p : paths)
                for (const WrittenTarget& t : pathsOfTarget(p, certainty, below))
                    judgeOne(program, QString::fromStdString(t.path), t.certainty, t.below);
        }
    };
    for (const std::string& target : redirected)
        judge(">", target, WriteCertainty::writes, false);
    for (const std::string& target : textRedirectTargets(command))
        judge(">", target, WriteCertainty::writes, false);
    for (const auto& [words, own] : commands) {
        if (words.empty())
            continue;
        const ProgramWrites writes = programWrites(words, own);
        for (const WrittenTarget& t : writes.targets) {
            // A removal however spelled faces the critical-folder check rm's own words do, whose
            // question comes first.
            if (t.removes)
                keep(checkDangerousRemovalPaths("rm", {t.below ? "-rf" : "-f", t.path}, cwd, style));
            judge(words.front(), t.path, t.certainty, t.below);
        }
        if (writes.unseen && worst.verdict == BashPathVerdict::passthrough)
            worst = protectedWriteAsk({I18N_NOOP("{command} writes the files its own commands name, which the line does not "
                                                 "show — review carefully before approving."),
                                       {{"command", QString::fromStdString(words.front())}}},
                                      QString());
    }
    return worst;
}

// Whether the program reads every file below a folder operand, and files whose name starts
// with a dot among them.
bool readsFoldersWhole(const std::string& command, const Args& args, bool* hidden)
{
    *hidden = true;
    if (command == "rg") {
        *hidden = std::any_of(args.begin(), args.end(), [](const std::string& a) {
            return a == "--hidden" || a == "-." || a.starts_with("-uu") || a == "--unrestricted";
        });
        return true;
    }
    if (command == "git")
        return !args.empty() && args.front() == "grep";
    if (command != "grep" && command != "egrep" && command != "fgrep")
        return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--")
            break;
        if (a == "--recursive" || a == "--dereference-recursive" || a == "--directories=recurse" ||
            ((a == "-d" || a == "--directories") && i + 1 < args.size() && args[i + 1] == "recurse"))
            return true;
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("rR") != std::string::npos &&
            a.find_first_of("efmABCdD") > a.find_first_of("rR"))
            return true;
    }
    return false;
}

// A question about a read that no mode lifts and no classifier settles.
BashPathResult heldReadAsk(ShownText text, const QString& why, const QString& path,
                           std::optional<PermissionDecisionReason> base = std::nullopt)
{
    BashPathResult r;
    r.verdict = BashPathVerdict::ask;
    say(r, std::move(text));
    PermissionDecisionReason reason = base.value_or(PermissionDecisionReason{});
    reason.type = QStringLiteral("safetyCheck");
    reason.reason = why;
    reason.classifierApprovable = false;
    r.decisionReason = reason;
    r.blockedPath = path;
    return r;
}

// A folder read whole that holds the application's own state (its settings, MCP files, other
// conversations) asks, as the reading tools' search roots do: the agent's Read asks for each of
// those files, and a recursive read must not hand them over in one go.
std::optional<BashPathResult> applicationStateBelow(const std::string& program, const QString& folder)
{
    if (!folderHoldsApplicationState(folder))
        return std::nullopt;
    return heldReadAsk({I18N_NOOP("{command} reads every file below '{path}', which holds the application's own settings, MCP "
                                  "files or other conversations. Name the files to read instead."),
                        {{"command", QString::fromStdString(program)}, {"path", folder}}},
                       QStringLiteral("Recursive read of the application's own state"), folder);
}

// A program the tables cannot show reads only what it shows is given a file a Read rule covers,
// or a folder holding one: a question no mode lifts.
BashPathResult unprovenRead(const std::string& program, const QString& path, std::optional<PermissionDecisionReason> rule)
{
    return heldReadAsk({I18N_NOOP("{command} may read '{path}', which a Read rule covers or holds files it covers, and the "
                                  "permission tables cannot tell what it reads — review carefully before approving."),
                        {{"command", QString::fromStdString(program)}, {"path", path}}},
                       QStringLiteral("Possible read of a file a Read rule covers"), path, std::move(rule));
}

// A Read ask rule holds for a shell command's reads as for the Read tool's: asked in every mode.
std::optional<BashPathResult> readAskRule(const std::string& program, const QString& path, bool sure, const QvPermissionContext& context)
{
    const PathStyle style = context.workingDirectories.style();
    const std::vector<std::string> forms = identityForms(path, FsPaths::canonForms(path, style), context);
    const std::optional<PermissionRuleMatch> m = pathRuleMatchOf(context, path, path.toStdString(), "Read", forms, true);
    if (!m || m->behavior != "ask")
        return std::nullopt;
    if (!sure)
        return unprovenRead(program, path, std::nullopt);
    return heldReadAsk({I18N_NOOP("{command} reads '{path}', and a {layer} Read rule asks before it is read."),
                        {{"command", QString::fromStdString(program)}, {"path", path}, ruleLayerArg(m->layer)}},
                       QStringLiteral("Read ask rule for a file the command reads"), path);
}

// The words of a command that may name a file: each operand, each word after "--", and the
// value of each "--name=value".
Args possibleFileWords(const Args& args)
{
    Args out;
    bool afterDashes = false;
    for (const std::string& w : args) {
        if (afterDashes || w.size() < 2 || w[0] != '-') {
            out.push_back(w);
        } else if (w == "--") {
            afterDashes = true;
        } else if (const std::size_t eq = w.find('='); w.starts_with("--") && eq != std::string::npos) {
            out.push_back(w.substr(eq + 1));
        }
    }
    return out;
}

// Every file the line's commands read past the plain file commands (an upload, a sourced file, a
// pager's, a folder packed into an archive) and every read through a link the line makes: a
// file a Read deny rule covers is denied, a folder read whole is denied when such a file lies
// below it, and a read through a link whose target the line does not show asks. The same in
// every mode.
BashPathResult readerRefusal(const std::string& command, const QString& cwd, const QvPermissionContext& context)
{
    const PathStyle style = context.workingDirectories.style();
    const std::vector<QString> folders = foldersOfLine(command, cwd, style);
    const std::vector<LineLink> links = linksOfLine(command, cwd, style);
    BashPathResult worst;
    const auto keep = [&worst](BashPathResult r) {
        if (refusalRank(r) > refusalRank(worst))
            worst = std::move(r);
    };
    // A read the tables are sure of: a file a Read deny covers is denied, one a Read ask rule
    // covers asks. A read they cannot rule out (`sure` false) asks for either.
    const auto judgeFile = [&](const std::string& program, const QString& path, bool below, bool sure, bool hidden) {
        const PathValidation v = validatePath(path, cwd, context, FileOperationType::read);
        BashPathResult r;
        if (!v.allowed && v.blockReason == BlockReasonKind::rule) {
            if (!sure) {
                keep(unprovenRead(program, path, v.decisionReason));
                return;
            }
            r.verdict = BashPathVerdict::deny;
            if (v.shown)
                say(r, *v.shown);
            r.decisionReason = v.decisionReason;
            keep(std::move(r));
            return;
        }
        if (std::optional<BashPathResult> asked = readAskRule(program, path, sure, context)) {
            keep(std::move(*asked));
            return;
        }
        if (!below || QFileInfo(path).isFile())
            return;
        const std::optional<DenyBelow> d = denyRuleBelow(path, "Read", FileOperationType::read, hidden, cwd, context);
        if (!d) {
            if (std::optional<BashPathResult> state = applicationStateBelow(program, path))
                keep(std::move(*state));
            return;
        }
        if (!sure) {
            keep(unprovenRead(program, path, d->reason));
            return;
        }
        r.verdict = d->found == true ? BashPathVerdict::deny : BashPathVerdict::ask;
        say(r, {I18N_NOOP("{command} reads every file below '{path}', and a Read deny rule covers files there: "
                          "{rule}. Name the files to read instead."),
                {{"command", QString::fromStdString(program)}, {"path", path}, {"rule", QString::fromStdString(d->rule)}}});
        r.decisionReason = d->reason;
        keep(std::move(r));
    };
    // The folder before a cd of the line is one of the line's folders; without a cd, the
    // session's, which the line does not show.
    std::vector<QString> previousFolders{QString()};
    if (folders.size() > 1)
        previousFolders = folders;
    const auto judge = [&](const std::string& program, const std::string& target, bool below, bool throughLinksOnly,
                           bool sure = true, bool hidden = true) {
        if (target.empty() || containsAnyPlaceholder(target))
            return;
        for (const QString& folder : folders)
            for (const QString& previous : namesPreviousFolder(target) ? previousFolders : std::vector<QString>{QString()}) {
            const QString path = writeTargetPath(target, folder, style, previous);
            if (path.isEmpty())
                continue;
            // A folder only run time knows may be any folder: a rule for the name wherever it
            // lies still covers it, though nothing proves the read.
            if (path.startsWith(QStringLiteral("/__unknown__"))) {
                if (!throughLinksOnly)
                    judgeFile(program, path, below, false, hidden);
                continue;
            }
            if (!throughLinksOnly) {
                judgeFile(program, path, below, sure, hidden);
                // A glob reads what it matches: each file, and each folder read whole.
                for (const QString& match : globMatchesOf(path))
                    judgeFile(program, match, below, sure, hidden);
            }
            for (const QString& reached : throughLinks(path, links)) {
                if (!reached.isEmpty()) {
                    judgeFile(program, reached, below, sure, hidden);
                    continue;
                }
                keep(safetyAsk({I18N_NOOP("{command} reads '{path}' through a link the line makes, to a place the "
                                          "line does not show — review carefully before approving."),
                                {{"command", QString::fromStdString(program)}, {"path", path}}},
                               QStringLiteral("Possible read through a link the line makes"), path));
            }
        }
    };
    // An input redirection reads its file whichever command it is given to.
    for (const std::string& target : textInputRedirectTargets(command)) {
        judge("<", target, false, false);
        if (worst.verdict == BashPathVerdict::deny)
            return worst;
    }
    const std::vector<Args> commands = everyCommandOf(command);
    // A command that reads the files its input names reads whatever the line names, and the
    // working folder a listing of it would show.
    const auto lister = std::find_if(commands.begin(), commands.end(), [](const Args& w) { return readsNamesFromInput(w); });
    const bool namesFromInput = lister != commands.end();
    for (const Args& words : commands) {
        if (words.empty())
            continue;
        const std::string& program = words.front();
        for (const ReadTarget& t : programReads(words))
            judge(program, t.path, t.below, false);
        const Args args(words.begin() + 1, words.end());
        const CommandSpec* spec = commandSpec(program);
        if (spec && spec->operation == FileOperationType::read && !readsNoFileContent(program)) {
            // The plain file commands' reads, held here in every spelling and every mode.
            bool hidden = true;
            const bool whole = readsFoldersWhole(program, args, &hidden);
            for (const std::string& path : spec->extract(args))
                judge(program, path, whole, false, true, hidden);
        } else if (!spec && !readerKnowsEveryOperand(program) && !readsNoFileContent(program)) {
            // A program the tables do not know may read any file it is given.
            for (const std::string& path : possibleFileWords(args))
                judge(program, path, true, false, false);
        }
        if (namesFromInput) {
            for (const std::string& path : possibleFileWords(args))
                judge(program, path, true, false, false);
        }
        // find hands each file below its starting folders to an action that reads "{}".
        if (words.front() == "find") {
            Args starts;
            std::size_t i = 1;
            for (; i < words.size() && (words[i] == "-H" || words[i] == "-L" || words[i] == "-P" ||
                                        !(words[i].starts_with("-") || words[i] == "(" || words[i] == "!"));
                 ++i)
                if (!words[i].starts_with("-"))
                    starts.push_back(words[i]);
            if (starts.empty())
                starts.push_back(".");
            for (; i < words.size(); ++i) {
                if (words[i] != "-exec" && words[i] != "-execdir" && words[i] != "-ok" && words[i] != "-okdir")
                    continue;
                Args action;
                for (++i; i < words.size() && words[i] != ";" && words[i] != "+"; ++i)
                    action.push_back(words[i]);
                if (action.empty())
                    continue;
                const auto namesFound = [](const std::string& path) { return path.find("{}") != std::string::npos; };
                const std::vector<ReadTarget> reads = programReads(action);
                bool readsFound = std::any_of(reads.begin(), reads.end(), [&](const ReadTarget& t) { return namesFound(t.path); });
                // A plain file command reading "{}" (cat, head, grep) reads each file as well.
                if (const CommandSpec* spec = commandSpec(action.front()); !readsFound && spec && spec->operation == FileOperationType::read) {
                    const Args operands = spec->extract(Args(action.begin() + 1, action.end()));
                    readsFound = std::any_of(operands.begin(), operands.end(), namesFound);
                }
                if (readsFound)
                    for (const std::string& start : starts)
                        judge(action.front(), start, true, false);
            }
        }
        // The plain file commands' own paths are judged elsewhere; a link the line made before
        // them points their read at its target.
        if (const CommandSpec* entry = commandSpec(words.front());
            entry && !links.empty() && entry->operation == FileOperationType::read)
            for (const std::string& path : entry->extract(Args(words.begin() + 1, words.end())))
                judge(words.front(), path, false, true);
        if (worst.verdict == BashPathVerdict::deny)
            return worst;
    }
    if (namesFromInput)
        judge(lister->front(), ".", true, false, false);
    return worst;
}

// A write anywhere on the dangerous-paths list, however the path is spelled: a safety check that
// no mode lifts.
std::optional<BashPathResult> sensitiveWrite(const std::string& command, const QString& cwd, const QvPermissionContext& context)
{
    const PathStyle style = context.workingDirectories.style();
    std::vector<std::string> targets = writeTargetsOf(command);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    const std::vector<QString> folders = foldersOfLine(command, cwd, style);
    const std::vector<LineLink> links = linksOfLine(command, cwd, style);
    const auto sensitive = [&](const std::string& target) {
        for (const QString& folder : folders) {
            if (folder.isEmpty())
                continue;
            const QString path = writeTargetPath(target, folder, style);
            if (isSensitiveWriteTarget(path, style))
                return path;
            for (const QString& reached : throughLinks(path, links))
                if (isSensitiveWriteTarget(reached, style))
                    return reached;
            // A glob may stand for a protected name in any of its parts: one that spells some of
            // the name, as the shell matches it (a leading dot only by a dot).
            static const QRegularExpression glob(QStringLiteral("[*?\\[]"));
            static const QRegularExpression onlyWildcards(QStringLiteral("^[*?]*$"));
            if (path.contains(glob)) {
                QStringList parts = path.split(u'/');
                for (QString& part : parts)
                    for (const QString& name : sensitiveWriteNames())
                        if (part.contains(glob) && !part.contains(onlyWildcards) && shellGlobMatchesName(part, name, true))
                            part = name;
                if (const QString named = parts.join(u'/'); isSensitiveWriteTarget(named, style))
                    return named;
            }
        }
        return QString();
    };
    for (const std::string& target : targets) {
        const QString path = sensitive(target);
        if (path.isEmpty())
            continue;
        return safetyAsk({I18N_NOOP("Sensitive location ({path} is protected by the dangerous-paths list) — review "
                                    "carefully before approving."),
                          {{"path", path}}},
                         QStringLiteral("Sensitive write location"), path);
    }
    return std::nullopt;
}

} // namespace

std::vector<QString> lineFolders(const std::string& command, const QString& cwd, PathStyle style)
{
    return foldersOfLine(command, cwd, style);
}

BashPathResult judgeRewrittenFiles(const std::string& program, const std::vector<WrittenTarget>& files, const QString& cwd,
                                   const QvPermissionContext& context)
{
    const PathStyle style = context.workingDirectories.style();
    BashPathResult worst;
    const auto keep = [&worst](BashPathResult r) {
        if (refusalRank(r) > refusalRank(worst))
            worst = std::move(r);
    };
    for (const WrittenTarget& f : files) {
        const QString path = shellPath(QString::fromStdString(f.path), cwd, style);
        keep(judgeWrittenFile(program, path, f.certainty, f.below, cwd, context));
        if (worst.verdict == BashPathVerdict::deny)
            return worst;
        const std::optional<PermissionRuleMatch> ruled =
            context.rules.match(path.toStdString(), "Edit", std::vector<std::string>{path.toStdString()}, true, style);
        if (isSensitiveWriteTarget(path, style) || (ruled && ruled->behavior == "ask"))
            keep(protectedWriteAsk({I18N_NOOP("{command} rewrites '{path}', a file that is protected or that a rule asks "
                                              "about — review carefully before approving."),
                                    {{"command", QString::fromStdString(program)}, {"path", path}}},
                                   path));
    }
    return worst;
}

BashPathResult judgePrintedFiles(const std::string& program, const std::vector<QString>& files, const QString& cwd,
                                 const QvPermissionContext& context)
{
    // Only a file whose name a Read deny rule's last part matches can be denied: the rest of a
    // large tree is passed over unmatched.
    std::vector<QRegularExpression> lastParts;
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const PermissionRule& rule : context.rules.layer(layer).deny)
            if (rule.toolName == "Read" && rule.ruleContent)
                lastParts.emplace_back(QRegularExpression::wildcardToRegularExpression(
                    QString::fromStdString(*rule.ruleContent).section(u'/', -1, -1, QString::SectionSkipEmpty)));
    for (const QString& file : files) {
        const QString name = file.section(u'/', -1);
        if (std::none_of(lastParts.begin(), lastParts.end(), [&](const QRegularExpression& re) { return re.match(name).hasMatch(); }))
            continue;
        const PathValidation v = validatePath(file, cwd, context, FileOperationType::read);
        if (v.allowed || v.blockReason != BlockReasonKind::rule)
            continue;
        BashPathResult r = safetyAsk({I18N_NOOP("{command} may print '{path}', a tracked file that a Read deny rule covers. "
                                                "Name the paths to show instead."),
                                      {{"command", QString::fromStdString(program)}, {"path", file}}},
                                     QStringLiteral("Possible read of a denied file"), file);
        return r;
    }
    return {};
}

std::vector<std::string> filterOutFlags(const std::vector<std::string>& args)
{
    Args out;
    bool afterDoubleDash = false;
    for (const std::string& a : args) {
        if (afterDoubleDash)
            out.push_back(a);
        else if (a == "--")
            afterDoubleDash = true;
        else if (!startsWith(a, "-"))
            out.push_back(a);
    }
    return out;
}

std::vector<std::string> parsePatternCommand(const std::vector<std::string>& args,
                                             const std::set<std::string>& valueFlags,
                                             const std::vector<std::string>& defaults)
{
    static const std::set<std::string> patternFlags{"-e", "--regexp", "-f", "--file"};
    static const ValueFlagRoles roles{{"-f", "--file"}, {}};
    return patternPaths(args, patternFlags, valueFlags, defaults, roles);
}

std::optional<FileOperationType> bashCommandOperation(const std::string& command)
{
    const CommandSpec* entry = commandSpec(command);
    return entry ? std::optional<FileOperationType>(entry->operation) : std::nullopt;
}

std::optional<std::vector<std::string>> extractBashCommandPaths(const std::string& command,
                                                                const std::vector<std::string>& args)
{
    const CommandSpec* entry = commandSpec(command);
    if (!entry)
        return std::nullopt;
    return entry->extract(args);
}

namespace {
// The line whose paths are being judged: an expansion it spells may make a path any file.
thread_local std::string_view judgedShellLine;
} // namespace

BashPathResult validateCommandPaths(const std::string& command, const std::vector<std::string>& args,
                                    const QString& cwd, const QvPermissionContext& context, bool compoundCommandHasCd,
                                    std::optional<FileOperationType> operationOverride)
{
    const CommandSpec* entry = commandSpec(command);
    if (!entry)
        return {};
    const Args paths = entry->extract(args);
    const FileOperationType operation = operationOverride.value_or(entry->operation);
    // Copying or moving a file reads it: a Read deny holds for its sources as it does for cat,
    // whatever options the line gives.
    if (operation != FileOperationType::read && writerReadsItsOperands(command))
        for (const std::string& path : paths)
            if (const PathValidation v = validatePath(QString::fromStdString(path), cwd, context, FileOperationType::read);
                v.blockReason == BlockReasonKind::rule) {
                BashPathResult r;
                r.verdict = BashPathVerdict::deny;
                if (v.shown)
                    say(r, *v.shown);
                r.decisionReason = v.decisionReason;
                return r;
            }
    if (!commandMayBeValidated(command, args))
        return ask({I18N_NOOP("{command} with flags requires manual approval to ensure path safety. For security, "
                              "commands like --target-directory=PATH can bypass path validation."),
                    {{"command", QString::fromStdString(command)}}});
    if (compoundCommandHasCd && operation != FileOperationType::read)
        return ask({I18N_NOOP("Commands that change directories and perform write operations require explicit "
                              "approval to ensure paths are evaluated correctly.")});
    BashPathResult worst;
    // A folder the line only moves into opens no file by itself.
    const std::string_view line = command != "cd" && command != "pushd" ? judgedShellLine : std::string_view();
    for (const std::string& path : paths) {
        const PathValidation v = validatePath(QString::fromStdString(path), cwd, context, operation, line);
        if (v.allowed)
            continue;
        BashPathResult r;
        r.verdict = v.blockReason == BlockReasonKind::rule ? BashPathVerdict::deny : BashPathVerdict::ask;
        if (v.shown)
            say(r, *v.shown);
        else if (changeInsideWorkingDirectories(v, context, operation))
            say(r, insideWorkingDirectoriesMessage(command, args, v.resolvedPath));
        else
            say(r, {I18N_NOOP("{command} in '{path}' was blocked. For security, the app may only {action} the allowed working "
                              "directories for this session: {directories}."),
                    {{"command", QString::fromStdString(command)},
                     {"path", v.resolvedPath},
                     {"action", QString::fromUtf8(entry->phrase), true},
                     {"directories", workingDirectoryList(context)}}});
        r.decisionReason = v.decisionReason;
        if (r.verdict == BashPathVerdict::ask)
            r.blockedPath = v.resolvedPath;
        if (refusalRank(r) > refusalRank(worst))
            worst = r;
    }
    return worst;
}

namespace {

// A recursive read of a folder meets each file a Read deny names below it: the rule's trailing
// parts, each pattern part made one name, joined to the folder. Denied when such a file is there,
// asked when a pattern only may match one.
BashPathResult recursiveReadRefusal(const std::string& command, const Args& args, Args folders, const QString& cwd,
                                    const QvPermissionContext& context)
{
    bool hidden = true;
    if (!readsFoldersWhole(command, args, &hidden))
        return {};
    if (folders.empty())
        folders.push_back(".");
    const PathStyle style = context.workingDirectories.style();
    // A glob reads each folder it names.
    Args named;
    for (const std::string& raw : folders) {
        named.push_back(raw);
        for (const QString& match : globMatchesOf(shellPathAsWritten(FsPaths::expandTilde(QString::fromStdString(raw), style), cwd, style)))
            named.push_back(match.toStdString());
    }
    for (const std::string& raw : named) {
        const QString folder = FsPaths::expandTilde(QString::fromStdString(raw), style);
        const QString absolute = shellPath(folder, cwd, style);
        if (QFileInfo(absolute).isFile())
            continue;
        const std::optional<DenyBelow> d = denyRuleBelow(folder, "Read", FileOperationType::read, hidden, cwd, context);
        if (!d) {
            if (std::optional<BashPathResult> state = applicationStateBelow(command, absolute))
                return *state;
            continue;
        }
        BashPathResult r;
        r.verdict = d->found ? BashPathVerdict::deny : BashPathVerdict::ask;
        say(r, {I18N_NOOP("{command} reads every file below '{path}', and a Read deny rule covers files there: "
                          "{rule}. Name the files to search instead."),
                {{"command", QString::fromStdString(command)}, {"path", folder}, {"rule", QString::fromStdString(d->rule)}}});
        r.decisionReason = d->reason;
        return r;
    }
    return {};
}

} // namespace

namespace {
thread_local const FoldersLookedBelow* foldersLookedBelow = nullptr;
} // namespace

FoldersLookedBelowScope::FoldersLookedBelowScope(const FoldersLookedBelow* known) : previous_(foldersLookedBelow)
{
    foldersLookedBelow = known;
}

FoldersLookedBelowScope::~FoldersLookedBelowScope() { foldersLookedBelow = previous_; }

FoldersLookedBelow lookBelowFolders(const QList<std::pair<QString, QString>>& folders, const QvPermissionContext& context)
{
    FoldersLookedBelow out{context.rules, {}};
    const CompiledRulesScope rules(context.rules);
    for (const auto& [folder, cwd] : folders)
        if (!out.byFolder.contains(folder) && !QFileInfo(folder).isFile())
            out.byFolder.insert(folder, {cwd, readDenyRuleBelow(folder, cwd, context)});
    return out;
}

std::optional<ReadDenyBelow> readDenyRuleBelow(const QString& folder, const QString& cwd, const QvPermissionContext& context)
{
    if (const FoldersLookedBelow* known = foldersLookedBelow; known && known->rules == context.rules)
        if (const auto it = known->byFolder.constFind(folder); it != known->byFolder.constEnd() && it->cwd == cwd)
            return it->found;
    const std::optional<DenyBelow> d = denyRuleBelow(folder, "Read", FileOperationType::read, true, cwd, context);
    if (!d)
        return std::nullopt;
    return ReadDenyBelow{d->rule, d->found, d->reason};
}

BashPathResult createPathChecker(const std::string& command, const std::vector<std::string>& args, const QString& cwd,
                                 const QvPermissionContext& context, bool compoundCommandHasCd,
                                 std::optional<FileOperationType> operationOverride)
{
    const BashPathResult r = validateCommandPaths(command, args, cwd, context, compoundCommandHasCd, operationOverride);
    if (r.verdict == BashPathVerdict::deny)
        return r;
    if (const CommandSpec* entry = commandSpec(command); entry && entry->operation == FileOperationType::read) {
        BashPathResult whole = recursiveReadRefusal(command, args, entry->extract(args), cwd, context);
        if (whole.verdict != BashPathVerdict::passthrough)
            return whole;
    }
    const PathStyle style = context.workingDirectories.style();
    if (command == "rm" || command == "rmdir") {
        BashPathResult removal = checkDangerousRemovalPaths(command, args, cwd, style);
        if (removal.verdict != BashPathVerdict::passthrough)
            return removal;
    }
    if (r.verdict != BashPathVerdict::ask)
        return r;
    const auto operation = operationOverride ? operationOverride : bashCommandOperation(command);
    BashPathResult out = r;
    out.suggestions.clear();
    if (r.blockedPath) {
        const std::vector<std::string> forms = directoryForms(*r.blockedPath, style);
        if (operation == FileOperationType::read) {
            if (!forms.empty()) {
                AddRulesUpdate rules{SessionSource{}, "allow", {}};
                for (const std::string& form : forms)
                    rules.rules.push_back(PermissionRule{"Read", form + "/**"});
                out.suggestions.push_back(rules);
            }
        } else {
            out.suggestions.push_back(AddSessionDirectoriesUpdate{forms});
        }
    }
    if (operation != FileOperationType::read && context.mode == PermissionMode::defaultMode)
        out.suggestions.push_back(acceptEditsForSession());
    return out;
}

namespace {

// The line's paths past the writer registry: its redirections and the paths its commands name.
BashPathResult linePathConstraints(const std::string& command, const QString& cwd, const QvPermissionContext& context)
{
    static const JsRegExp processSubstitution =
        JsRegExp::compile(QStringLiteral(R"(>>\s*>\s*\(|>\s*>\s*\(|>\s*\(|<\s*\()"));
    // Every form of the expression holds a "(".
    if (command.find('(') != std::string::npos && patternFound(processSubstitution, command, true))
        return ask({I18N_NOOP("Process substitution (>(...) or <(...)) can execute arbitrary commands and "
                              "requires manual approval")});
    const auto shell = shellSegmentsCached(command);
    if (!shell->parsed)
        return ask({I18N_NOOP("Command could not be parsed for path validation — manual approval required")});
    const RedirectExtraction redirects = extractOutputRedirectionsFromTokens(shell->tokens);
    if (redirects.hasDangerousRedirection)
        return ask({I18N_NOOP("Shell expansion syntax in paths requires manual approval")});
    const auto& segments = shell->segments;
    const auto parse = parseBashForSecurityCached(command);
    const auto* walked = std::get_if<BashParseSimple>(parse.get());
    bool hasCd = commandHasAnyCd(segments, cwd.toStdString());
    if (walked)
        for (const BashSimpleCommand& c : walked->commands) {
            const Args words = stripWrappersFromArgv(c.argv);
            if (!words.empty() && (words.front() == "pushd" || words.front() == "popd" ||
                                   (words.front() == "cd" && !(words.size() == 2 && words[1] == cwd.toStdString()))))
                hasCd = true;
        }
    if (hasCd && !redirects.redirections.empty())
        return ask({I18N_NOOP("Commands that change directories and write via output redirection require "
                              "explicit approval to ensure paths are evaluated correctly.")});

    const PathStyle style = context.workingDirectories.style();
    BashPathResult worst;
    const auto keep = [&worst](BashPathResult r) {
        if (refusalRank(r) > refusalRank(worst))
            worst = std::move(r);
    };
    // Nothing when the target may be used; a deny ends the check.
    const auto judgeRedirect = [&](const std::string& target, FileOperationType operation) -> std::optional<BashPathResult> {
        if (target == "/dev/null")
            return std::nullopt;
        PathValidation v = validatePath(QString::fromStdString(target), cwd, context, operation);
        if (v.allowed)
            return std::nullopt;
        BashPathResult r;
        r.decisionReason = v.decisionReason;
        if (v.blockReason == BlockReasonKind::rule) {
            r.verdict = BashPathVerdict::deny;
            if (v.shown)
                say(r, *v.shown);
            return r;
        }
        r.verdict = BashPathVerdict::ask;
        if (v.shown)
            say(r, *v.shown);
        else if (changeInsideWorkingDirectories(v, context, operation))
            say(r, {I18N_NOOP("Output redirection to '{path}' changes a file inside the allowed working directories. In this "
                              "permission mode changes to files ask before they run, unless edits are accepted for this session."),
                    {{"path", v.resolvedPath}}});
        else if (operation == FileOperationType::read)
            say(r, {I18N_NOOP("Input redirection from '{path}' was blocked. For security, the app may only read files in the "
                              "allowed working directories for this session: {directories}."),
                    {{"path", v.resolvedPath}, {"directories", workingDirectoryList(context)}}});
        else
            say(r, {I18N_NOOP("Output redirection to '{path}' was blocked. For security, the app may only write to files in the "
                              "allowed working directories for this session: {directories}."),
                    {{"path", v.resolvedPath}, {"directories", workingDirectoryList(context)}}});
        r.blockedPath = v.resolvedPath;
        r.suggestions.push_back(AddSessionDirectoriesUpdate{directoryForms(v.resolvedPath, style)});
        if (operation != FileOperationType::read && context.mode == PermissionMode::defaultMode)
            r.suggestions.push_back(acceptEditsForSession());
        keep(r);
        return std::nullopt;
    };
    std::set<std::string> judgedTargets;
    for (const OutputRedirection& redirect : redirects.redirections) {
        judgedTargets.insert(redirect.target);
        if (auto denied = judgeRedirect(redirect.target, FileOperationType::create))
            return *denied;
    }

    // Nothing unless a rule denies.
    const auto judgeCommand = [&](const Args& words) -> std::optional<BashPathResult> {
        if (words.empty() || !commandSpec(words.front()))
            return std::nullopt;
        const Args args(words.begin() + 1, words.end());
        std::optional<FileOperationType> override;
        if (words.front() == "sed") {
            if (sedCommandIsAllowedByAllowlist(words, false))
                override = FileOperationType::read;
            else if (!(context.mode == PermissionMode::acceptEdits && sedCommandIsAllowedByAllowlist(words, true))) {
                keep(ask({I18N_NOOP("sed command requires approval (contains potentially dangerous operations)")}));
                return std::nullopt;
            }
        }
        BashPathResult r = createPathChecker(words.front(), args, cwd, context, hasCd, override);
        if (r.verdict == BashPathVerdict::deny)
            return r;
        keep(std::move(r));
        return std::nullopt;
    };
    std::set<Args> judgedCommands;
    for (const auto& segment : segments) {
        Args words = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
        if (auto denied = judgeCommand(words))
            return *denied;
        judgedCommands.insert(std::move(words));
    }

    // The commands the walk finds, those inside substitutions included, and each of their
    // redirections, the input ones too.
    if (walked) {
        const BashPathResult unknowable = ask({I18N_NOOP("Shell expansion syntax in paths requires manual approval")});
        for (const BashSimpleCommand& c : walked->commands) {
            for (const BashRedirect& r : c.redirects) {
                if (((r.op == ">&" || r.op == "<&") && isDescriptor(r.target)) || r.op == "<<<")
                    continue;
                if (containsAnyPlaceholder(r.target)) {
                    keep(unknowable);
                    continue;
                }
                const bool input = r.op == "<" || r.op == "<&";
                if (!input && judgedTargets.count(r.target))
                    continue;
                if (auto denied = judgeRedirect(r.target, input ? FileOperationType::read : FileOperationType::create))
                    return *denied;
            }
            const Args words = stripWrappersFromArgv(c.argv);
            if (words.empty() || !commandSpec(words.front()) || judgedCommands.count(words))
                continue;
            if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return containsAnyPlaceholder(w); })) {
                keep(unknowable);
                continue;
            }
            if (auto denied = judgeCommand(words))
                return *denied;
            judgedCommands.insert(words);
        }
    }
    // The commands a shell string, eval or a wrapper runs (bash -c "rm -rf ~") name paths of
    // their own, which the same checks hold to.
    for (const Args& argv : nameBashCommandsCached(command)->commands) {
        const Args words = stripWrappersFromArgv(argv);
        if (words.empty() || !commandSpec(words.front()) || !judgedCommands.insert(words).second)
            continue;
        if (auto denied = judgeCommand(words))
            return *denied;
    }
    return worst;
}

} // namespace

bool isUnknownPlaceAsk(const BashPathResult& r)
{
    return r.verdict == BashPathVerdict::ask && r.decisionReason && r.decisionReason->reason == kUnknownPlaceReason;
}

namespace {

thread_local const LinePathsJudged* linePathsJudged = nullptr;

BashPathResult judgeLine(const std::string& command, const QString& cwd, const QvPermissionContext& context)
{
    const std::string_view outer = std::exchange(judgedShellLine, command);
    const auto restore = qScopeGuard([outer] { judgedShellLine = outer; });
    ShellGlobOptions globOptions = shellGlobOptionsOfLine(command);
    // One command expands its words before it makes anything.
    globOptions.filesMadeEarlier = everyCommandOf(command).size() > 1;
    const ShellGlobOptionsScope globs(globOptions);
    const BashPathResult reads = readerRefusal(command, cwd, context);
    if (reads.verdict == BashPathVerdict::deny)
        return reads;
    const BashPathResult writes = writerRefusal(command, cwd, context);
    if (writes.verdict == BashPathVerdict::deny)
        return writes;
    if (auto sensitive = sensitiveWrite(command, cwd, context))
        return *sensitive;
    if (reads.verdict == BashPathVerdict::ask && writes.verdict == BashPathVerdict::passthrough) {
        BashPathResult rest = linePathConstraints(command, cwd, context);
        return rest.verdict == BashPathVerdict::deny ? rest : reads;
    }
    const bool unknownPlace = isUnknownPlaceAsk(writes);
    if (writes.verdict != BashPathVerdict::passthrough && !unknownPlace)
        return writes;
    BashPathResult rest = linePathConstraints(command, cwd, context);
    if (writes.verdict == BashPathVerdict::passthrough || rest.verdict == BashPathVerdict::deny)
        return rest;
    if (rest.verdict == BashPathVerdict::passthrough)
        return writes;
    // The line's own question, which no mode lifts: what it writes may be a denied file. A
    // question no mode lifts either (a dangerous removal) keeps its reason.
    const bool kept = rest.decisionReason && (rest.decisionReason->type == QStringLiteral("safetyCheck") ||
                                              rest.decisionReason->reason == QStringLiteral("Dangerous removal operation"));
    if (!kept)
        rest.decisionReason = writes.decisionReason;
    return rest;
}

} // namespace

LinePathsJudged judgeLinePaths(const std::string& command, const QString& cwd, const QvPermissionContext& context)
{
    const CompiledRulesScope rules(context.rules);
    const SensitiveWritePatternsScope sensitivePatterns;
    return {command, cwd, pathCheckInputs(context), judgeLine(command, cwd, context)};
}

LinePathsJudgedScope::LinePathsJudgedScope(const LinePathsJudged* known) : previous_(linePathsJudged)
{
    linePathsJudged = known;
}

LinePathsJudgedScope::~LinePathsJudgedScope() { linePathsJudged = previous_; }

BashPathResult checkPathConstraints(const std::string& command, const QString& cwd, const QvPermissionContext& context)
{
    if (const LinePathsJudged* known = linePathsJudged;
        known && known->command == command && known->cwd == cwd && known->inputs == pathCheckInputs(context))
        return known->result;
    return judgeLine(command, cwd, context);
}

} // namespace tallisk
