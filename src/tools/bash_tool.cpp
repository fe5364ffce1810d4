/*
 * Runs shell lines, for the model in the foreground or as a background task and for the user's
 * shell mode, and judges them before they run. validateInput refuses a line that reaches another
 * account's data, and checkMandatoryPermissions reads git commands through their aliases and holds
 * the files they would rewrite against the permission rules. executeData then runs the line and
 * turns foreground failures into ToolArgumentError. The runs share one ShellProvider, resolved on
 * first use by bashProvider. runShellMode starts in the folder kept by ShellCwdStore and stores
 * the folder the line ended in.
 */
#include "tools/bash_tool.h"

#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tools/shell_tool_support.h"
#include "tools/command_semantics.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/files/fs_paths.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"
#include "utils/shell/mingit_binary_manager.h"
#include "utils/shell/session_environment.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/inspection_git.h"
#include "utils/shell/shell_exec.h"
#include "utils/shell/shell_provider.h"
#include "utils/failures.h"
#include "utils/bash/bash_named_commands.h"
#include "utils/error.h"
#include "utils/git.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_readers.h"
#include "utils/permissions/decision_context.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/bash_writers.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/sed_validation.h"
#include "utils/bash/bash_security.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <cmath>
#include <map>

namespace tallisk {

namespace {
// Holds a dash written as UTF-8 bytes, so it has to be read with fromUtf8; kNoRoot below is plain
// ASCII, for which fromLatin1 is enough.
const char kReadOnlyRefusal[] =
    "read-only bash mode: only read-only shell commands are permitted (ls, find, grep, cat, stat, wc, head, tail, and "
    "similar). Unquoted globs (*, ?) and $ expansions are not allowed \xE2\x80\x94 pass the directory instead of a glob, "
    "or use the Glob/Grep/Read tools.";
const char kNoRoot[] = "project has no working directory (rootPath)";
const QString kEllipsis = QString(QChar(0x2026));

// A missing, non-string or blank description gives nullopt and not an empty text, so that the
// callers' value_or falls back to shortCommandLabel.
std::optional<QString> llmDescription(const Json& input)
{
    const auto it = input.find("description");
    if (it == input.end() || !it->is_string())
        return std::nullopt;
    const QString d = QString::fromStdString(it->get<std::string>()).trimmed();
    if (d.isEmpty())
        return std::nullopt;
    return d;
}

// Truncates toward zero; a value that is no number fails the call.
int timeoutSecondsOf(const Json& input)
{
    const auto it = input.find("timeout_seconds");
    // An explicit null counts as not given. A number inside a string, such as "60", is not
    // converted but throws.
    if (it == input.end() || it->is_null())
        return BashTool::kDefaultTimeoutSeconds;
    if (!it->is_number())
        throw std::invalid_argument("timeout_seconds must be a number");
    const double v = it->get<double>();
    // Converting a double outside the range of int is undefined, so large values are pinned before
    // the cast: 1e12 gives INT_MAX, -1e12 gives INT_MIN. Inside the range 90.9 gives 90 and -0.5
    // gives 0.
    if (!std::isfinite(v) || v > 1e9 || v < -1e9)
        return v > 0 ? INT_MAX : INT_MIN;
    return int(std::trunc(v));
}

} // namespace

QString BashTool::truncateCommand(const QString& command)
{
    QString text = command;
    bool cut = false;
    const QStringList lines = command.split(QLatin1Char('\n'));
    // The line limit is applied first and the length limit to what it leaves. "a\nb\nc" becomes
    // "a\nb" and an ellipsis. The ellipsis comes on top of the 160 characters, so a cut text may
    // have 161.
    if (lines.size() > 2) {
        text = lines[0] + QLatin1Char('\n') + lines[1];
        cut = true;
    }
    if (text.size() > 160) {
        text = text.left(160);
        cut = true;
    }
    return cut ? text + kEllipsis : command;
}

namespace {

Json backgroundMap(const LocalShellTaskState& task, const QString& command, const QString& cwd)
{
    // Both ways into the background answer with these keys: a task started there by executeData,
    // and a foreground run moved there, to which runForeground adds two more.
    Json m = Json::object();
    m["status"] = "async_launched";
    m["taskId"] = task.id;
    m["command"] = command;
    m["cwd"] = cwd;
    m["outputFile"] = task.outputFile;
    return m;
}

QString finalFolderForm(const QString& folder)
{
#ifdef Q_OS_WIN
    // runShellMode compares the result with the stored folder and writes it back to the store, so
    // the form bash uses must be turned into the Windows one first.
    return gitBashPathToWindowsPath(folder);
#else
    return folder;
#endif
}

} // namespace

BashTool::BashTool(ProjectProvider projectProvider, UserIdProvider userIdProvider, Options options)
    : projectProvider_(std::move(projectProvider)), userIdProvider_(std::move(userIdProvider)), options_(std::move(options))
{
    ensureLocalShellKillerRegistered();
}

BashTool::~BashTool() = default;

QString BashTool::description() const
{
    // The limits in this text, and those in parametersSchema, are typed by hand: a change to the
    // constants that set the default timeout or the output cap does not reach them.
    static const char* const lines[] = {
        "Executes a given shell command and returns its output. Desktop-only: mobile builds never expose this tool.",
        "",
        "The working directory persists between commands, but shell state does not.",
        "",
        "Each command:",
        "- runs with the active project's rootPath as cwd.",
        "- has a 120-second default timeout (override via `timeout_seconds`, max 600s).",
        "- captures up to 200 KiB of stdout + stderr; output past the cap is truncated with a notice.",
        "- triggers the host-side permission gate (classifier + ask card).",
        "",
        "IMPORTANT: Avoid using this tool to run `find`, `grep`, `cat`, `head`, `tail`, `sed`, `awk`, or `echo` commands, "
        "unless explicitly instructed or after you have verified that a dedicated tool cannot accomplish your task. "
        "Instead, use the appropriate dedicated tool as this will provide a much better experience for the user:",
        "- File search: Use Glob (NOT find or ls)",
        "- Content search: Use Grep (NOT grep or rg)",
        "- Read files: Use Read (NOT cat/head/tail)",
        "- Edit files: Use Edit (NOT sed/awk)",
        "- Write files: Use Write (NOT echo >/cat <<EOF)",
        "- Communication: Output text directly (NOT echo/printf)",
        "While the Bash tool can do similar things, it's better to use the built-in tools as they provide a better user "
        "experience and make it easier to review tool calls and give permission.",
        "",
        "# Instructions",
        "- If your command will create new directories or files, first use this tool to run `ls` to verify the parent "
        "directory exists and is the correct location.",
        "- Always quote file paths that contain spaces with double quotes in your command (e.g., cd \"path with "
        "spaces/file.txt\").",
        "- Try to maintain your current working directory throughout the session by using absolute paths and avoiding "
        "usage of `cd`. You may use `cd` if the User explicitly requests it.",
        "- You may specify an optional timeout in seconds via `timeout_seconds` (up to 600 seconds / 10 minutes). By "
        "default, your command will timeout after 120 seconds (2 minutes).",
        "- You can use the `run_in_background` parameter to run the command in the background. Only use this if you "
        "don't need the result immediately and are OK being notified when the command completes later. You do not need "
        "to check the output right away \xE2\x80\x94 you'll be notified when it finishes. You do not need to use '&' at "
        "the end of the command when using this parameter.",
        "- When issuing multiple commands:",
        "  - If the commands are independent and can run in parallel, make multiple Bash tool calls in a single message. "
        "Example: if you need to run \"git status\" and \"git diff\", send a single message with two Bash tool calls in "
        "parallel.",
        "  - If the commands depend on each other and must run sequentially, use a single Bash call with '&&' to chain "
        "them together.",
        "  - Use ';' only when you need to run commands sequentially but don't care if earlier commands fail.",
        "  - DO NOT use newlines to separate commands (newlines are ok in quoted strings).",
        "- For git commands:",
        "  - Prefer to create a new commit rather than amending an existing commit.",
        "  - Before running destructive operations (e.g., git reset --hard, git push --force, git checkout --), consider "
        "whether there is a safer alternative that achieves the same goal. Only use destructive operations when they are "
        "truly the best approach.",
        "  - Never skip hooks (--no-verify) or bypass signing (--no-gpg-sign, -c commit.gpgsign=false) unless the user "
        "has explicitly asked for it. If a hook fails, investigate and fix the underlying issue.",
        "- Avoid unnecessary `sleep` commands:",
        "  - Do not sleep between commands that can run immediately \xE2\x80\x94 just run them.",
        "  - If your command is long running and you would like to be notified when it finishes \xE2\x80\x94 use "
        "`run_in_background`. No sleep needed.",
        "  - Do not retry failing commands in a sleep loop \xE2\x80\x94 diagnose the root cause.",
        "  - If waiting for a background task you started with `run_in_background`, you will be notified when it "
        "completes \xE2\x80\x94 do not poll.",
        "  - If you must poll an external process, use a check command (e.g. `gh run view`) rather than sleeping first.",
        "  - If you must sleep, keep the duration short (1-5 seconds) to avoid blocking the user.",
    };
    QStringList out;
    for (const char* l : lines)
        out << QString::fromUtf8(l);
    return out.join(QLatin1Char('\n'));
}

Json BashTool::parametersSchema() const
{
    Json props = Json::object();
    props["command"] = {{"type", "string"},
                        {"description", "The shell command to execute. Use POSIX (bash) semantics; on Windows this runs in "
                                        "Git Bash, never cmd."}};
    props["description"] = {
        {"type", "string"},
        {"description",
         "Clear, concise description of what this command does in active voice. Never use words like \"complex\" or "
         "\"risk\" in the description - just describe what it does.\nFor simple commands (git, npm, standard CLI tools), "
         "keep it brief (5-10 words): ls \xE2\x86\x92 \"List files in current directory\", git status \xE2\x86\x92 "
         "\"Show working tree status\".\nFor commands that are harder to parse at a glance (piped commands, obscure "
         "flags, etc.), add enough context to clarify what it does: curl -s url | jq '.data[]' \xE2\x86\x92 \"Fetch JSON "
         "from URL and extract data array elements\"."}};
    props["timeout_seconds"] = {{"type", "integer"}, {"description", "Optional execution timeout. Default 120 s; max 600 s."}};
    props["run_in_background"] = {
        {"type", "boolean"},
        {"description", "When true, spawn the command as a `local_bash` task and return immediately with a `taskId` + "
                        "`outputFile`. You will be notified via a <task-notification> synthetic user message when the "
                        "command terminates. Use for long-running monitors / dev servers / build watches."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = props;
    // Only the command is required; each reader of the other keys has its own fallback for a
    // missing one.
    schema["required"] = Json::array({"command"});
    schema["additionalProperties"] = false;
    return schema;
}

namespace {

// The words of a command that may name files: every argument, the value of "--flag=value",
// redirection targets and assignment values. Unparsed text is split at blanks and shell
// punctuation instead, so nothing goes unlooked at.
QStringList operandWords(const QString& command)
{
    QStringList words;
    const auto parse = parseBashForSecurityCached(command.toStdString());
    // A parsed line gives its words one by one. argv starts with the program itself, so a program
    // named by a path is looked at like any argument.
    if (const auto* simple = std::get_if<BashParseSimple>(parse.get())) {
        for (const BashSimpleCommand& c : simple->commands) {
            for (const std::string& w : c.argv)
                words << QString::fromStdString(w);
            for (const BashRedirect& r : c.redirects)
                words << QString::fromStdString(r.target);
            for (const BashEnvVar& v : c.envVars)
                words << QString::fromStdString(v.value);
        }
    } else {
        // The fallback for a line that is no plain list of simple commands. It cuts at quotes and
        // dollar signs too: cat "$HOME/x" gives the words cat and HOME/x.
        static const QRegularExpression split(QStringLiteral(R"([\s;|&<>()`'"$]+)"));
        words = command.split(split, Qt::SkipEmptyParts);
    }
    QStringList out;
    for (const QString& w : std::as_const(words)) {
        out << w;
        // "--file=/a/b" is returned whole and again as "/a/b". The second entry matters because
        // otherAccountOperand skips words that start with a dash. A word that starts with the
        // equals sign gets no second entry.
        const qsizetype eq = w.indexOf(u'=');
        if (eq > 0)
            out << w.mid(eq + 1);
    }
    return out;
}

// Whether a word holds a part only the shell spells out: a glob, a substitution, a variable.
bool isOpenWord(const QString& word)
{
    // The placeholders are looked for as well as the shell's own signs, since a parsed word may
    // hold a mark where a substitution or a variable stood.
    return word.contains(u'*') || word.contains(u'?') || word.contains(u'[') || word.contains(u'$') ||
           word.contains(u'`') || containsAnyPlaceholder(word.toStdString());
}

// The folder a word's text fixes before its first open part.
QString literalFolderOf(const QString& word)
{
    qsizetype open = word.size();
    for (const QChar c : {u'*', u'?', u'[', u'$', u'`'})
        if (const qsizetype at = word.indexOf(c); at >= 0)
            open = std::min(open, at);
    for (std::string_view p : {kCmdSubOutput, kTrackedVar})
        if (const qsizetype at = word.indexOf(QString::fromLatin1(p.data(), qsizetype(p.size()))); at >= 0)
            open = std::min(open, at);
    const qsizetype slash = word.left(open).lastIndexOf(u'/');
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : word.left(slash);
}

// Programs of the line that read a whole tree below a folder they are given.
bool readsTrees(const QString& command)
{
    const auto parse = parseBashForSecurityCached(command.toStdString());
    const auto* simple = std::get_if<BashParseSimple>(parse.get());
    // A line that could not be split into simple commands counts as reading whole trees, so doubt
    // leads to the stricter checks in otherAccountOperand.
    if (!simple)
        return true;
    for (const BashSimpleCommand& c : simple->commands) {
        if (c.argv.empty())
            continue;
        // Compared by file name, so "/usr/bin/find" counts as find.
        const std::string program = QFileInfo(QString::fromStdString(c.argv.front())).fileName().toStdString();
        for (std::string_view always : {"find", "rg", "ag", "tar", "rsync", "zip", "7z", "du", "tree", "bsdtar", "cpio"})
            if (program == always)
                return true;
        // These read a tree only with a flag. Short flags may be bundled, so one of r, R or a
        // anywhere behind a single dash is enough: "grep -rn x" and "ls -la" both count. Long
        // flags must match one of the three spellings exactly.
        for (std::string_view flagged : {"grep", "egrep", "fgrep", "cp", "ls", "chmod", "chown", "scp"})
            if (program == flagged)
                for (const std::string& w : c.argv)
                    if (w == "--recursive" || w == "--dereference-recursive" || w == "--archive" ||
                        (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("rRa") != std::string::npos))
                        return true;
    }
    return false;
}

} // namespace

std::optional<QString> BashTool::otherAccountOperand(const QString& command) const
{
    // Before start-up settled the root there is no account data to keep apart.
    if (!FileToolsSandbox::isWarmed())
        return std::nullopt;
    // An id that cannot be had is treated as empty and does not stop the check.
    QString userId;
    try {
        userId = userIdProvider_ ? userIdProvider_() : QString();
    } catch (const std::exception&) {
        userId.clear();
    }
    // Without a project the data root stands in, so that relative words still have a folder to be
    // read from.
    const QString root = rootPath().value_or(FileToolsSandbox::appDataRootPathSync());
    const QString cwd = ShellCwdStore::instance().resolve(root);
    const OtherAccountTrees others(userId);
    // The working folder is tested before any word, since a line such as "ls" names no path and
    // yet reads from it.
    if (others.reaches(cwd))
        return cwd;
    // A folder at or above the data root holds every account's tree: a word the shell completes
    // there may spell any account's name, and a program reading the whole tree reaches them all.
    const QString realRoot = FileToolsSandbox::kernelPath(FileToolsSandbox::appDataRootPathSync());
    // Stays empty for an id that is not valid. Each user folder found below then counts as another
    // account's, so a missing id makes the check stricter and not looser.
    const QString own = AppDataLayout::isValidUserId(userId) ? AppDataLayout::userDirName(userId) : QString();
    bool othersThere = false;
    // Hidden and system folders are listed too. With no other account's folder in the data root,
    // othersThere stays false and the tests through holdsTheRoot never refuse; only others.reaches
    // is left to do so.
    for (const QString& name : QDir(realRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        othersThere = othersThere || (AppDataLayout::isUserDirName(name) && name != own);
    const PathStyle style = hostPathStyle();
    const auto holdsTheRoot = [&](const QString& folder) {
        // True for the data root itself and for each folder above it. With the root at
        // /srv/app/data, "/srv" holds it and "/srv/app/data/x" does not. Both sides go through
        // kernelPath, so they are compared in the same form.
        return othersThere && !realRoot.isEmpty() && FsPaths::isWithin(FsPaths::kernelPath(folder, style), realRoot, style);
    };
    const bool trees = readsTrees(command);
    // Every folder the line's relative words may be read from: the cwd and each cd of the line.
    const std::vector<QString> folders = lineFolders(command.toStdString(), cwd, style);
    // The folder is returned here because no single word is to blame: "cd /srv && find ." reaches
    // the tree through the place it runs in.
    for (const QString& folder : folders)
        if (others.reaches(folder) || (trees && holdsTheRoot(folder)))
            return folder;
    for (const QString& word : operandWords(command)) {
        // Options are skipped, but the value of "--flag=value" has an entry of its own from
        // operandWords.
        if (word.isEmpty() || word.startsWith(u'-'))
            continue;
        const QString expanded = FsPaths::expandTilde(word);
        for (const QString& folder : folders) {
            // A word is tried in each folder the line may be in, as it is not known here which one
            // holds when the word is read. What is returned is the word as written, without the
            // tilde expanded.
            const QString absolute = shellPath(expanded, folder, style);
            if (others.reaches(absolute) || (trees && holdsTheRoot(absolute)))
                return word;
            // The open part itself cannot be resolved, so its fixed folder is judged: with the
            // data root at /srv/data, "/srv/data/us*" may become any name in /srv/data and is
            // refused.
            if (isOpenWord(expanded) && holdsTheRoot(shellPath(literalFolderOf(expanded), folder, style)))
                return word;
            // Beside an expansion a word naming a place in the root may be completed to any name
            // there ("d=ROOT/use; cat ${d}r_u2", "$(dirname ROOT/x)/user_u2").
            if ((command.contains(u'$') || command.contains(u'`')) && holdsTheRoot(pathDirname(absolute, style)))
                return word;
        }
    }
    return std::nullopt;
}

Task<ToolValidation> BashTool::validateInput(const Json& input)
{
    // The timeout is checked with the same function executeData reads it with, so both agree on
    // what a valid value is.
    ToolValidation basic = validateShellInput(input, timeoutSecondsOf);
    if (!basic.isValid)
        co_return basic;
    // Refused here, before any permission mode is asked, so that bypassing prompts reaches no
    // other account either.
    if (const std::optional<QString> path = otherAccountOperand(shellCommandOf(input)))
        co_return ToolValidation::invalid(QStringLiteral("The command names a path in another account's data tree: ") + *path, 1);
    co_return basic;
}

std::optional<QString> BashTool::rootPath() const
{
    return shellProjectRoot(projectProvider_);
}

bool BashTool::isReadOnly(const Json& input) const
{
    const QString command = shellCommandOf(input);
    if (command.isEmpty())
        return false;
    const std::string root = rootPath().value_or(QString()).toStdString();
    const std::string text = command.toStdString();
    // An unset or empty root is passed as nullopt and not as an empty path. The result goes into
    // the judgement below as a fact about the whole line.
    const bool hasCd = commandHasAnyCdFromString(text, root.empty() ? std::nullopt : std::optional<std::string>(root));
    // Of the three verdicts only allow counts: ask and passthrough both mean that the line is not
    // known to read only. In read-only mode executeData refuses on that answer.
    return checkReadOnlyConstraints(text, hasCd, root).verdict == ReadOnlyVerdict::allow;
}

std::optional<QString> BashTool::toAutoClassifierInput(const Json& input) const
{
    return shellClassifierInput(input);
}

std::optional<QString> BashTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    const QString command = shellCommandOf(input);
    // A call without a command yet gives an empty text, not nullopt.
    if (command.isEmpty())
        return QString();
    // An edit made through sed is shown as the file it changes. The full path appears when
    // verbose, else a path shortened against the project's and the user's folders; an id that
    // cannot be had must not stop the display.
    if (const auto sed = parseSedEditCommand(command.toStdString())) {
        const QString path = QString::fromStdString(sed->filePath);
        if (verbose)
            return path;
        const std::optional<ResolvedProject> project = projectProvider_ ? projectProvider_() : std::nullopt;
        QString userId;
        try {
            userId = userIdProvider_ ? userIdProvider_() : QString();
        } catch (const std::exception&) {
            userId.clear();
        }
        const QStringList roots = FileToolsSandbox::displaySearchRoots(
            project ? project->additionalWorkingDirectories() : QStringList(), project ? project->id() : QString(), userId,
            project ? project->local.rootPath : std::nullopt);
        return FsPaths::getDisplayPath(path, roots);
    }
    if (!verbose) {
        // A label taken from the command's comment goes before the shortened command. It is cut by
        // length alone, since truncateCommand's limit of two lines is not applied to it.
        if (const auto label = extractBashCommentLabel(command.toStdString())) {
            const QString text = QString::fromStdString(*label);
            return text.size() <= 160 ? text : text.left(160) + kEllipsis;
        }
        return truncateCommand(command);
    }
    return command;
}

QString BashTool::clipOutput(const QString& text, qint64 omittedBytes)
{
    // omittedBytes is what the run had already dropped before this text was made. A short text
    // with omitted output keeps all its characters and still gets the notice.
    if (text.size() <= kMaxOutputChars && omittedBytes == 0)
        return text;
    // Adds both losses: a text 5 characters over the cap, with 100 bytes dropped earlier, reports
    // 105.
    const qint64 cut = std::max<qint64>(0, text.size() - kMaxOutputChars) + omittedBytes;
    return text.left(kMaxOutputChars) + QStringLiteral("\n[truncated ") + QString::number(cut) + QStringLiteral(" bytes]");
}

QString BashTool::formatDuration(qint64 ms)
{
    // Below a minute the time is cut down to whole seconds: 59999 gives "59s".
    if (ms < 60000)
        return QString::number(ms / 1000) + QLatin1Char('s');
    // From a minute on it is rounded to the nearest second, so 119600 gives 120 seconds and "2m
    // 0s". Above a day the seconds are left out: 90061000 is one day, one hour, one minute and one
    // second, shown as "1d 1h 1m".
    qint64 total = (ms + 500) / 1000;
    const qint64 days = total / 86400;
    total %= 86400;
    const qint64 hours = total / 3600;
    total %= 3600;
    const qint64 minutes = total / 60;
    const qint64 seconds = total % 60;
    if (days > 0)
        return QStringLiteral("%1d %2h %3m").arg(days).arg(hours).arg(minutes);
    if (hours > 0)
        return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
    return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
}

QString BashTool::shortCommandLabel(const QString& command)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // value(0) gives an empty text for a blank command, where indexing would be out of range. "npm
    // run build" is labelled "npm".
    const QString first = command.trimmed().split(blanks, Qt::SkipEmptyParts).value(0);
    if (first.isEmpty())
        return QStringLiteral("shell");
    return first.left(40);
}

TaskRegistry* BashTool::registry() const
{
    return shellTaskRegistry(options_.tasksProvider);
}

Task<std::shared_ptr<ShellProvider>> BashTool::resolveProvider()
{
    co_await MinGitBinaryManager::instance().ensureReady();
    // bashPath() is asked only after ensureReady() has finished, as its answer is what the shell
    // search is given to work with.
    const QString bash = co_await findSuitableShell(MinGitBinaryManager::instance().bashPath());
    co_return createBashShellProvider(bash);
}

Task<std::shared_ptr<ShellProvider>> BashTool::bashProvider()
{
    co_await scope_.enter();
    if (provider_)
        co_return provider_;
    // Calls that arrive while the first resolution runs wait for it.
    if (!resolving_)
        resolving_ = shareTask(resolveProvider());
    // Copied out of the member, because the first caller to resume resets resolving_ while others
    // may still be waiting on the same future.
    const SharedFuture<std::shared_ptr<ShellProvider>> resolving = *resolving_;
    try {
        std::shared_ptr<ShellProvider> provider = co_await resolving;
        // Each waiter stores the same pointer, so it does not matter which one comes first. From
        // then on calls return at the test above.
        provider_ = provider;
        resolving_.reset();
        co_return provider;
    } catch (...) {
        // Without the reset a failed resolution would be kept and handed to later calls; now the
        // next call starts a new one.
        resolving_.reset();
        throw;
    }
}

namespace {

// What git prints, split at NUL, or nullopt when it fails. Nothing the repository configures
// runs while the line is only judged.
Task<std::optional<QStringList>> gitOutput(QString folder, QStringList gitOptions, QStringList command)
{
    const std::optional<QByteArray> printed = co_await runInspectionGit(folder, gitOptions, command);
    // nullopt means that git failed, an empty list that it had nothing to print. commitsOf and the
    // diff in filesRewritten rely on the difference.
    if (!printed)
        co_return std::nullopt;
    QStringList out;
    // Output made with -z ends in a NUL, which leaves an empty last part to drop. Commands without
    // -z, such as rev-parse, give one part whose closing newline the trim removes.
    for (const QByteArray& part : printed->split('\0'))
        if (!part.trimmed().isEmpty())
            out << QFile::decodeName(part.trimmed());
    co_return out;
}

} // namespace

namespace {

QStringList qstrings(const std::vector<std::string>& words)
{
    QStringList out;
    for (const std::string& w : words)
        out << QString::fromStdString(w);
    return out;
}

std::string lowerAscii(std::string s)
{
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which a plain char may have for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool isGitBuiltin(const std::string& word)
{
    // A subcommand in this table is not looked up as an alias, in keeping with git, which ignores
    // an alias named like one of its own commands.
    const auto all = gitTreeWriters();
    return std::any_of(all.begin(), all.end(), [&](const auto& w) { return w.first == word; });
}

// What one git command of the line runs once its aliases are read as git reads them: git's
// words, or the shell text of a "!" alias.
struct GitResolved {
    std::vector<std::string> words;
    std::optional<std::string> shell;
    bool aliased = false;
};

Task<GitResolved> resolveGitAliases(std::vector<std::string> words, QString folder, std::map<std::string, std::string> line)
{
    GitResolved out{words, std::nullopt, false};
    std::optional<std::map<std::string, std::string>> configured;
    // Each round replaces one alias, and the value may name another. The bound ends a circle such
    // as a = b, b = a; after eight rounds the words are returned as far as they got.
    for (int depth = 0; depth < 8; ++depth) {
        const std::size_t sub = gitSubcommandAt(out.words);
        if (sub >= out.words.size() || isGitBuiltin(out.words[sub]))
            co_return out;
        // Read again in each round, because an expansion may bring in alias definitions of its
        // own. `line` is a copy, so these stay within this command.
        for (const auto& [name, value] : gitAliasesDefined(out.words))
            line[name] = value;
        std::optional<std::string> value;
        // Aliases set on the line are tried before the configured ones, as git lets options given
        // on the command line override its files.
        if (const auto it = line.find(lowerAscii(out.words[sub])); it != line.end())
            value = it->second;
        if (!value) {
            // The configuration is read at most once for each call, and not at all while the
            // line's own aliases answer.
            if (!configured) {
                // The configuration as this line's git reads it: its folder and repository, no hooks.
                QStringList args;
                for (std::size_t i = 1; i < sub; ++i) {
                    const std::string& w = out.words[i];
                    if (!w.starts_with("--git-dir") && !w.starts_with("--work-tree"))
                        continue;
                    // The value may be a word of its own: "--git-dir x" is joined to "--git-dir=x"
                    // and the next word is skipped. Other options before the subcommand are not
                    // passed on.
                    const bool apart = w.find('=') == std::string::npos && i + 1 < sub;
                    args << QString::fromStdString(apart ? w + "=" + out.words[i + 1] : w);
                    i += apart ? 1 : 0;
                }
                const QStringList query{QStringLiteral("config"), QStringLiteral("-z"), QStringLiteral("--get-regexp"),
                                        QStringLiteral("^alias\\.")};
                configured.emplace();
                for (const QString& entry : (co_await gitOutput(folder, args, query)).value_or(QStringList())) {
                    // With -z each entry is the key, a newline and the value. "alias.co\ncheckout
                    // -q" has its newline at 8, so the name is the 2 characters from position 6,
                    // "co". A key without a value has no newline and is skipped, as is an empty
                    // name.
                    const qsizetype nl = entry.indexOf(u'\n');
                    if (nl > 6)
                        (*configured)[lowerAscii(entry.mid(6, nl - 6).toStdString())] = entry.mid(nl + 1).toStdString();
                }
            }
            if (const auto it = configured->find(lowerAscii(out.words[sub])); it != configured->end())
                value = it->second;
        }
        if (!value)
            co_return out;
        out.aliased = true;
        if (value->starts_with("!")) {
            // A "!" alias is shell text to which git adds the remaining arguments, quoted here so
            // that each stays one word: with b = "!make", "git b all" becomes "make all".
            std::string text = value->substr(1);
            for (std::size_t i = sub + 1; i < out.words.size(); ++i)
                text += " " + shellEscapeArg(out.words[i]);
            out.shell = text;
            co_return out;
        }
        // git splits the value as a shell splits words.
        const auto named = nameBashCommandsCached("git " + *value);
        if (named->commands.empty())
            co_return out;
        // Options before the alias and arguments after it keep their places; the added "git" is
        // left out by starting at the second word. With co = "checkout -q", "git -C x co main"
        // becomes "git -C x checkout -q main".
        std::vector<std::string> expanded(out.words.begin(), out.words.begin() + long(sub));
        expanded.insert(expanded.end(), named->commands.front().begin() + 1, named->commands.front().end());
        expanded.insert(expanded.end(), out.words.begin() + long(sub) + 1, out.words.end());
        out.words = std::move(expanded);
    }
    co_return out;
}

// The commit a revision names, or for a name only a remote has the branch checkout makes from it.
Task<QStringList> commitsOf(QString folder, QStringList git, QString revision)
{
    // ^{commit} leads from a tag to the commit it points at, and --end-of-options keeps a revision
    // that starts with a dash from being taken for an option.
    const QStringList verify{QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("-q"),
                             QStringLiteral("--end-of-options"), revision + QStringLiteral("^{commit}")};
    if (const std::optional<QStringList> commit = co_await gitOutput(folder, git, verify))
        co_return *commit;
    // Tried only when the name is no revision here: "topic" matches refs/remotes/origin/topic. The
    // list is empty when no remote has it either, which the callers read as not being a revision.
    const QStringList remotes{QStringLiteral("for-each-ref"), QStringLiteral("--format=%(refname)"),
                              QStringLiteral("refs/remotes/*/") + revision};
    co_return (co_await gitOutput(folder, git, remotes)).value_or(QStringList());
}

WrittenTarget rewrittenFile(const QString& root, const QString& name)
{
    WrittenTarget t;
    t.path = QDir(root).absoluteFilePath(name).toStdString();
    return t;
}

// The files of the tree the rewrite changes, absolute; nullopt when only run time knows.
Task<std::optional<std::vector<WrittenTarget>>> filesRewritten(GitTreeRewrite tree, QString folder, bool fetchedInLine)
{
    using Files = std::optional<std::vector<WrittenTarget>>;
    // The command's own git options go along with each query, so that the queries look at the same
    // repository and work tree.
    const QStringList git = qstrings(tree.gitOptions);
    const QStringList top{QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")};
    const std::optional<QStringList> root = co_await gitOutput(folder, git, top);
    if (!root || root->isEmpty())
        co_return Files(std::vector<WrittenTarget>()); // no repository: git does nothing
    const QString rootPath = root->front();
    // Any file below the root: judged as a folder a command changes whole.
    const auto unknown = [&] {
        WrittenTarget all = rewrittenFile(rootPath, QStringLiteral("."));
        // Marked as a possible write and as covering what lies below, since it stands for files
        // that cannot be listed one by one.
        all.certainty = WriteCertainty::mayWrite;
        all.below = true;
        return Files(std::vector<WrittenTarget>(1, all));
    };
    if (tree.how == GitTreeWrite::unknown)
        co_return unknown();
    // A revision the line fetches before it goes there is not the one the repository holds now.
    if (fetchedInLine && tree.how != GitTreeWrite::stashPush && tree.how != GitTreeWrite::none &&
        !(tree.how == GitTreeWrite::paths && tree.revisions.empty()))
        co_return unknown();
    std::vector<WrittenTarget> out;
    const auto diff = [&](QStringList range, QStringList paths) -> Task<bool> {
        // --no-renames makes a moved file show up under both its old and its new name, and both
        // are written. --no-ext-diff and --no-textconv keep configured programs from running. The
        // names are relative to the top level, which is why rewrittenFile joins them to rootPath.
        const QStringList args = QStringList{QStringLiteral("diff"), QStringLiteral("--name-only"), QStringLiteral("-z"),
                                             QStringLiteral("--no-renames"), QStringLiteral("--no-ext-diff"),
                                             QStringLiteral("--no-textconv")} +
                                 range + QStringList{QStringLiteral("--")} + paths;
        const std::optional<QStringList> names = co_await gitOutput(folder, git, args);
        for (const QString& name : names.value_or(QStringList()))
            out.push_back(rewrittenFile(rootPath, name));
        // A failed diff adds no file, which alone would look like a command that changes nothing,
        // so success is reported apart from the list.
        co_return names.has_value();
    };
    const QString head = QStringLiteral("HEAD");
    const QStringList nothing;
    switch (tree.how) {
    case GitTreeWrite::none:
    case GitTreeWrite::unknown:
        break;
    case GitTreeWrite::switchTo: {
        const QStringList commits = co_await commitsOf(folder, git, QString::fromStdString(tree.revisions.front()));
        if (commits.isEmpty() && tree.revisionMayBePath) // not a revision: a path put back from the index
            co_await diff(nothing, qstrings(tree.revisions));
        for (const QString& commit : commits) {
            // A checkout changes only files that differ between the two commits, so HEAD is
            // compared with the target. For a name found on several refs each one's differences
            // are added.
            const QStringList range{head, commit};
            co_await diff(range, nothing);
        }
        break;
    }
    case GitTreeWrite::resetTo:
    case GitTreeWrite::merges:
        for (const std::string& revision : tree.revisions) {
            const QStringList commits = co_await commitsOf(folder, git, QString::fromStdString(revision));
            // Here a revision that cannot be resolved makes the whole tree suspect, and the files
            // found so far are given up for that one entry.
            if (commits.isEmpty())
                co_return unknown();
            for (const QString& commit : commits) {
                // reset puts the tree itself back, local changes included; a merge or a rebase
                // brings what the revision changed since the two parted.
                const QStringList range{tree.how == GitTreeWrite::merges ? head + QStringLiteral("...") + commit : commit};
                co_await diff(range, nothing);
            }
        }
        break;
    case GitTreeWrite::paths: {
        // In a form such as "git checkout a b" the first word may be a revision or a path. If it
        // names no commit it joins the paths, and the work tree is compared with the index; else
        // it is compared with that commit.
        QStringList paths = qstrings(tree.paths);
        QStringList source;
        if (!tree.revisions.empty()) {
            const QString revision = QString::fromStdString(tree.revisions.front());
            if ((co_await commitsOf(folder, git, revision)).isEmpty())
                paths.prepend(revision);
            else
                source << revision;
        }
        // diff without paths would list each changed file of the tree, though the command was
        // given none to restore.
        if (!paths.isEmpty())
            co_await diff(source, paths);
        break;
    }
    case GitTreeWrite::stashPush: {
        // A stash puts the tracked files back to HEAD, so those that differ from it now are the
        // ones rewritten, limited to the given paths if there are any.
        const QStringList range{head};
        co_await diff(range, qstrings(tree.paths));
        break;
    }
    case GitTreeWrite::stashApply: {
        const QString stash = QString::fromStdString(tree.revisions.front());
        const QStringList range{head, stash};
        // When the stash cannot be compared with HEAD, its untracked files are not asked for
        // either.
        if (!co_await diff(range, nothing))
            break;
        // The untracked files it kept come back too.
        const QStringList untracked{QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"),
                                    QStringLiteral("--name-only"), stash + QStringLiteral("^3")};
        // The third parent exists only for a stash made with untracked files. For others git fails
        // here and the empty list adds nothing.
        for (const QString& name : (co_await gitOutput(folder, git, untracked)).value_or(QStringList()))
            out.push_back(rewrittenFile(rootPath, name));
        break;
    }
    case GitTreeWrite::picks:
        for (const std::string& revision : tree.revisions) {
            const QString r = QString::fromStdString(revision);
            // "a..b" is a range already and is passed as it is; a single commit c is compared with
            // its parent, as c^ and c. A first commit has no parent, so the diff fails and the
            // whole tree is suspected.
            const qsizetype dots = r.indexOf(QStringLiteral(".."));
            QStringList range{r};
            if (dots < 0)
                range.prepend(r + QStringLiteral("^"));
            if (!co_await diff(range, nothing))
                co_return unknown();
        }
        break;
    }
    co_return out;
}

// The rules' answer for what an alias runs, judged as the line itself would be.
std::optional<PermissionDecision> aliasRuleDecision(const QvPermissionContext& context, const std::string& text, const Json& input)
{
    // The alias text is matched like a command typed directly, so a rule cannot miss a command
    // because it goes by another name. No matching rule means no decision here.
    const std::optional<NamedCommandRuleMatch> m = matchNamedCommandRules(context.rules, *namedCommandRuleForms(text));
    if (!m)
        return std::nullopt;
    const ShownText shown{QString::fromUtf8(I18N_NOOP("git runs '{command}' through an alias, which the rule '{rule}' "
                                                      "names.")),
                          {{QStringLiteral("command"), QString::fromStdString(text)},
                           {QStringLiteral("rule"), QString::fromStdString(m->rule.toolName + "(" + m->rule.ruleContent.value_or("") + ")")}}};
    PermissionDecisionReason reason;
    reason.type = QStringLiteral("rule");
    reason.rule = m->rule;
    reason.behavior = QString::fromStdString(m->behavior);
    reason.source = QString::fromStdString(m->layer);
    // A deny carries the same reason as a question would; any other behaviour of the matched rule
    // becomes a question.
    if (m->behavior == "deny")
        return PermissionDeny{shown.english(), reason, std::nullopt, std::nullopt};
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("Bash");
    ask.message = shown.english();
    ask.shownMessage = shown;
    ask.reason = reason;
    ask.updatedInput = input;
    return PermissionDecision(ask);
}

std::optional<PermissionDecision> pathDecision(const BashPathResult& r, const Json& input)
{
    // passthrough becomes nullopt, which lets judgeGitLine go on to its next check; it is not an
    // approval.
    if (r.verdict == BashPathVerdict::passthrough)
        return std::nullopt;
    if (r.verdict == BashPathVerdict::deny)
        return PermissionDeny{r.message, r.decisionReason, std::nullopt, std::nullopt};
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("Bash");
    ask.message = r.message;
    ask.shownMessage = r.shown;
    ask.blockedPath = r.blockedPath;
    ask.reason = r.decisionReason;
    ask.updatedInput = input;
    return PermissionDecision(ask);
}

} // namespace

namespace {

// What the git commands of a line rewrite and run, judged against the context's rules: a deny
// as soon as one is found, else the first question. A shell alias is a line of its own, judged
// the same way to a small depth.
Task<std::optional<PermissionDecision>> judgeGitLine(QvPermissionContext context, std::string command, QString cwd, Json input,
                                                     int depth)
{
    const std::vector<QString> folders = lineFolders(command, cwd, context.workingDirectories.style());
    // Only whether some Edit deny rule exists is noted, without its paths. It is used below for
    // folders that are not known, where no path could be matched.
    bool editDenied = false;
    for (const std::string& layer : PermissionRules::denyAskLayerOrder())
        for (const PermissionRule& rule : context.rules.layer(layer).deny)
            editDenied = editDenied || rule.toolName == "Edit";
    // A cd to a place the text does not name: git may work in any repository.
    bool unknownFolder = false;
    for (const auto& segment : shellSegmentsCached(command)->segments) {
        // "cd sub" leaves the folder known. A bare cd, one with more than one argument, or one
        // with a variable, a substitution or a tilde does not, as the folder then depends on run
        // time.
        const std::vector<std::string> words = stripRedirectsFromArgv(segment);
        if (!words.empty() && (words[0] == "cd" || words[0] == "pushd") &&
            (words.size() != 2 || words[1].find_first_of("$`~") != std::string::npos || containsAnyPlaceholder(words[1])))
            unknownFolder = true;
    }
    std::vector<std::vector<std::string>> gits;
    std::map<std::string, std::string> lineAliases;
    for (const std::vector<std::string>& argv : nameBashCommandsCached(command)->commands) {
        // Wrappers are taken off first, then the program is compared by its last path part, so
        // "/usr/bin/git" counts. Without a slash npos + 1 wraps to 0 and the whole word is
        // compared.
        std::vector<std::string> words = stripWrappersFromArgv(argv);
        if (words.empty() || words.front().substr(words.front().find_last_of('/') + 1) != "git")
            continue;
        // Collected over the whole line before any command is resolved, so an alias defined on one
        // git command is known when the others are read.
        for (const auto& [name, value] : gitAliasesDefined(words))
            lineAliases[name] = value;
        gits.push_back(std::move(words));
    }
    // Every git of the line, in every folder the line may be in, read through its aliases; the
    // folder it works in is read from the words the aliases leave (an alias may hold a -C).
    std::vector<std::pair<GitResolved, QString>> resolved;
    bool fetches = false;
    for (const std::vector<std::string>& words : gits)
        for (const QString& folder : folders) {
            // The words are read twice. The first reading finds the folder whose configuration
            // holds the aliases; the second, after they are replaced, finds the folder git works
            // in. A relative folder is taken from the line's folder, an absolute one as it is.
            const std::optional<GitTreeRewrite> before = gitTreeRewriteOf(words);
            const QString config = QDir(folder).absoluteFilePath(QString::fromStdString(before && !before->folder.empty() ? before->folder : "."));
            GitResolved r = co_await resolveGitAliases(words, config, lineAliases);
            const std::optional<GitTreeRewrite> read = gitTreeRewriteOf(r.words);
            // A shell alias counts as fetching, because its text is not read for that here. The
            // flag must cover the whole line before filesRewritten is asked, which is why
            // resolving and judging are two loops. Two git commands in three folders give six
            // entries.
            fetches = fetches || r.shell || (read && read->fetches);
            resolved.emplace_back(std::move(r), QDir(folder).absoluteFilePath(QString::fromStdString(read && !read->folder.empty() ? read->folder : ".")));
        }
    std::optional<PermissionDecision> asked;
    const auto take = [&asked](std::optional<PermissionDecision> d) {
        // Holds on to the first question and goes on looking, so that a question found early does
        // not hide a deny from a later command.
        if (d && !asked && !std::holds_alternative<PermissionDeny>(*d))
            asked = std::move(d);
    };
    for (const auto& [r, at] : resolved) {
        if (r.aliased) {
            std::string text;
            // The words are quoted again, so that the rules see the same word limits as git does.
            for (const std::string& w : r.words)
                text += (text.empty() ? "" : " ") + shellEscapeArg(w);
            std::optional<PermissionDecision> d = aliasRuleDecision(context, r.shell.value_or(text), input);
            if (d && std::holds_alternative<PermissionDeny>(*d))
                co_return d;
            take(std::move(d));
            if (r.shell) {
                // What the shell line writes, and what its own git commands rewrite.
                // Its path checks walk what it reads whole: off the loop thread.
                std::function<BashPathResult()> judging = [line = *r.shell, at, context] {
                    // The line, the folder and the context are captured by value, since this runs
                    // on another thread.
                    return judgeLinePaths(line, at, context).result;
                };
                const BashPathResult judged = co_await onWorker<BashPathResult>(std::move(judging));
                std::optional<PermissionDecision> p = pathDecision(judged, input);
                if (p && std::holds_alternative<PermissionDeny>(*p))
                    co_return p;
                // The call from checkMandatoryPermissions starts at 0, so shell aliases are
                // followed down to depth 3, and one that calls itself comes to an end. At that
                // depth the rule and path checks above still run.
                if (depth < 3) {
                    std::optional<PermissionDecision> inner = co_await judgeGitLine(context, *r.shell, at, input, depth + 1);
                    if (inner && std::holds_alternative<PermissionDeny>(*inner))
                        co_return inner;
                    take(std::move(inner));
                }
                // The words still hold the alias name here, so the checks below would have no git
                // command to read.
                continue;
            }
        }
        const std::optional<GitTreeRewrite> tree = gitTreeRewriteOf(r.words);
        // What it prints of the tracked files: one a Read deny rule covers may be among them.
        if (const std::optional<std::vector<std::string>> specs = gitTrackedContentPrinted(r.words); specs && tree) {
            // ls-files names the tracked files that the printed paths select. Its names are
            // relative to the folder it runs in, unlike those of diff, so they are joined to that
            // folder and not to the top level.
            const QStringList args = QStringList{QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("--")} +
                                     qstrings(*specs);
            std::vector<QString> files;
            for (const QString& name : (co_await gitOutput(at, qstrings(tree->gitOptions), args)).value_or(QStringList()))
                files.push_back(QDir(at).absoluteFilePath(name));
            std::optional<PermissionDecision> d = pathDecision(judgePrintedFiles("git " + tree->command, files, cwd, context), input);
            take(std::move(d));
        }
        if (!tree || tree->how == GitTreeWrite::none)
            continue;
        // As for any write to a place only run time knows: a question while Edit deny rules exist.
        if (editDenied && (unknownFolder || !QFileInfo(at).isDir() || containsAnyPlaceholder(tree->folder))) {
            // The text stays apart from its argument, so that `shown` can carry both for display
            // while the message uses the English form.
            const ShownText shown{QString::fromUtf8(I18N_NOOP("git {command} rewrites files in a folder the line does not "
                                                              "name or that is not there yet — review carefully before "
                                                              "approving.")),
                                  {{QStringLiteral("command"), QString::fromStdString(tree->command)}}};
            BashPathResult r;
            r.verdict = BashPathVerdict::ask;
            r.message = shown.english();
            r.shown = shown;
            PermissionDecisionReason reason;
            reason.type = QStringLiteral("safetyCheck");
            reason.reason = QStringLiteral("Possible write to a protected file");
            reason.classifierApprovable = true;
            r.decisionReason = reason;
            take(pathDecision(r, input));
            // In a folder that does not exist yet git cannot be asked for files, so the question
            // has to do. If the folder exists the files are still listed, as one of them may lead
            // to a deny.
            if (!QFileInfo(at).isDir())
                continue;
        }
        std::optional<std::vector<WrittenTarget>> files;
        try {
            files = co_await filesRewritten(*tree, at, fetches);
        } catch (const Error&) {
            // git could not be asked safely: any file below where it runs, or anywhere when the
            // line names another repository or work tree.
            WrittenTarget all = rewrittenFile(tree->gitOptions.empty() ? at : QStringLiteral("/"), QStringLiteral("."));
            // The same marks as filesRewritten uses for an unknown tree, so the rules judge both
            // cases alike.
            all.certainty = WriteCertainty::mayWrite;
            all.below = true;
            files = std::vector<WrittenTarget>(1, all);
        }
        std::optional<PermissionDecision> d =
            pathDecision(judgeRewrittenFiles("git " + tree->command, files.value_or(std::vector<WrittenTarget>()), cwd, context), input);
        if (d && std::holds_alternative<PermissionDeny>(*d))
            co_return d;
        take(std::move(d));
    }
    co_return asked;
}

} // namespace

Task<std::optional<PermissionDecision>> BashTool::checkMandatoryPermissions(const Json& input, std::shared_ptr<AbortSignal>)
{
    const std::shared_ptr<const QvPermissionContext> decision = currentDecisionContext();
    const auto it = input.find("command");
    // A cheap test on the text: a line without "git" in it needs neither parsing nor a git
    // process, and is given no decision here.
    if (it == input.end() || !it->is_string() || it->get<std::string>().find("git") == std::string::npos)
        co_return std::nullopt;
    const std::optional<QString> root = rootPath();
    // Without a project folder there is nothing to judge against; executeData refuses such a call
    // itself.
    if (!root)
        co_return std::nullopt;
    const QString cwd = ShellCwdStore::instance().resolve(*root);
    // Named, not a temporary in the awaited call: gcc 12 copies such a temporary from nowhere.
    const QvPermissionContext context = decision ? *decision : QvPermissionContext();
    const std::string command = it->get<std::string>();
    co_return co_await judgeGitLine(context, command, cwd, input, 0);
}

Task<Json> BashTool::executeData(Json input)
{
    co_await scope_.enter();
    // Tested before anything else is looked up, so a refused line starts no shell and no provider
    // search.
    if (options_.readOnlyMode && !isReadOnly(input))
        throw ToolArgumentError(QString::fromUtf8(kReadOnlyRefusal));
    const std::optional<QString> root = rootPath();
    if (!root)
        throw ToolArgumentError(QString::fromLatin1(kNoRoot));
    const QString command = shellCommandOf(input);
    const QString label = llmDescription(input).value_or(shortCommandLabel(command));

    if (jsonBool(input, "run_in_background")) {
        // This branch returns once the task is spawned. timeout_seconds is not read on this path,
        // and a failure leaves as it was thrown, without the wrapping below.
        std::shared_ptr<ShellProvider> provider = co_await bashProvider();
        const QString userId = userIdProvider_ ? userIdProvider_() : QString();
        const auto task = co_await spawnShellTask(command, *root, label, provider, registry(), userId);
        co_return backgroundMap(*task, command, *root);
    }

    // Read while the input is still whole; the call below moves it away. The value is also needed
    // by the timeout handler.
    const int timeoutSeconds = timeoutSecondsOf(input);
    try {
        // co_await inside the try is what brings failures of the run into the handlers here;
        // returning the task itself would let them pass by.
        co_return co_await runForeground(std::move(input), *root, command, timeoutSeconds);
    } catch (const ToolArgumentError&) {
        throw;
    } catch (const CancelledError&) {
        throw;
    } catch (const TimeoutError&) {
        // The command is filled in last, so that a "%1" in its text is not taken for a
        // placeholder.
        throw ToolArgumentError(QStringLiteral("command timed out after %1s: %2").arg(timeoutSeconds).arg(command));
    } catch (const StateError& e) {
        throw ToolArgumentError(e.message());
    } catch (const std::exception& e) {
        throw ToolArgumentError(QStringLiteral("command failed: ") + QString::fromUtf8(e.what()));
    }
}

Task<Json> BashTool::runForeground(Json input, QString root, QString command, int timeoutSeconds)
{
    QElapsedTimer clock;
    // Started before the provider is there, so the reported duration includes the wait for a first
    // shell search. runShellMode starts its clock after that step.
    clock.start();
    std::shared_ptr<ShellProvider> provider = co_await bashProvider();
    // The signal of this one call goes before the wider one. With neither, the run gets no abort
    // signal at all.
    std::shared_ptr<AbortSignal> signal = currentToolCallAbortSignal();
    if (!signal)
        signal = currentToolAbortSignal();
    const std::optional<QString> toolUseId = jsonOptString(input, "_tool_use_id");
    ExecShellOptions options;
    options.runId = toolUseId;
    std::optional<AbortSignal> abort;
    if (signal)
        abort = *signal;
    const ShellExecResult run = co_await execShell(provider, command, root, abort, std::chrono::seconds(timeoutSeconds), options);

    // The user may send a running command to the background. The process is then adopted as a task
    // with the output file it already has, and not started again. Both conditions are needed,
    // since there must be a process to hand over.
    if (run.backgrounded && run.process) {
        const QString label = llmDescription(input).value_or(shortCommandLabel(command));
        const auto task = co_await adoptShellTask(command, run.cwdFile, label, run.outputFile, run.process, registry(),
                                                  toolUseId);
        Json m = backgroundMap(*task, command, root);
        m["backgroundedByUser"] = true;
        m["message"] = QString(QStringLiteral("Command was manually backgrounded by user with ID: ") + task->id
                               + QStringLiteral(". Output is being written to: ") + task->outputFile);
        co_return m;
    }

    const QString out = clipOutput(run.stdoutText, run.stdoutOmittedBytes);
    const qint64 duration = clock.elapsed();
    // Tested before the timeout, so a run with both marks is reported as interrupted by the user.
    if (run.interrupted)
        co_return shellForegroundResult(root, command, run.exitCode, out, QStringLiteral("Command was aborted before completion"),
                                duration, QStringLiteral("Interrupted by the user before completion"), out.isEmpty(), true);
    if (run.timedOut) {
        // The wait is worded by formatDuration, so a limit of 120 seconds reads "2m 0s". What the
        // command had written to stderr follows it, and the exit code is given as a fixed 143 in
        // place of the run's own.
        QString err = QStringLiteral("Command timed out after ") + formatDuration(qint64(timeoutSeconds) * 1000);
        if (!run.stderrText.isEmpty())
            err += QLatin1Char(' ') + run.stderrText;
        co_return shellForegroundResult(root, command, 143, out, err, duration,
                                QStringLiteral("Command timed out after %1s").arg(timeoutSeconds), out.isEmpty(), true);
    }
    const QString err = clipOutput(run.stderrText);
    // The meaning is read from the full output, not from the clipped texts that go into the
    // result. It decides whether the exit code counts as an error, as the code alone need not.
    const CommandInterpretation meaning = interpretCommandResult(command, run.exitCode, run.stdoutText, run.stderrText);
    co_return shellForegroundResult(root, command, run.exitCode, out, err, duration, meaning.returnCodeInterpretation,
                            out.isEmpty() && err.isEmpty(), meaning.isError);
}

Task<ShellModeRunResult> BashTool::runShellMode(QString command, std::function<void(const ShellProgress&)> onProgress,
                                                std::optional<AbortSignal> signal)
{
    co_await scope_.enter();
    const std::optional<QString> root = rootPath();
    if (!root)
        throw StateError(QString::fromLatin1(kNoRoot));
    // The folder is kept for the result and for the comparison after the run, both of which need
    // the one the line started in.
    const QString cwd = ShellCwdStore::instance().resolve(*root);
    std::shared_ptr<ShellProvider> provider = co_await bashProvider();
    QElapsedTimer clock;
    clock.start();
    ExecShellOptions options;
    options.onProgress = std::move(onProgress);
    options.runId = QStringLiteral("bash-mode");
    const ShellExecResult run = co_await execShell(provider, command, cwd, signal,
                                                   std::chrono::seconds(kDefaultTimeoutSeconds), options);
    ShellModeRunResult result;
    result.cwd = cwd;
    result.durationMs = clock.elapsed();
    if (run.backgrounded && run.process) {
        const auto task = co_await adoptShellTask(command, run.cwdFile, shortCommandLabel(command), run.outputFile,
                                                  run.process, registry());
        // The process is still running and has no exit code, so -1 fills the place;
        // backgroundTaskId tells the two cases apart. The stored folder is left alone on this
        // path.
        result.exitCode = -1;
        result.backgroundTaskId = task->id;
        result.outputFile = task->outputFile;
        co_return result;
    }

    std::optional<QString> finalCwd;
    // Converted before it is stored or compared, since a folder in another spelling would look
    // like a change.
    if (run.finalCwd)
        finalCwd = finalFolderForm(*run.finalCwd);
    ShellCwdStore::instance().update(*root, finalCwd);
    // Announced only for a real change and with a session to name. The env files that belong to
    // the old folder are cleared first, so that clearing cannot touch what the announcement leads
    // to.
    if (finalCwd && *finalCwd != cwd && options_.sessionId && !options_.sessionId->isEmpty()) {
        clearCwdEnvFiles();
        dispatchShellCwdChanged(*options_.sessionId, cwd, *finalCwd);
    }
    const CommandInterpretation meaning = interpretCommandResult(command, run.exitCode, run.stdoutText, run.stderrText);
    result.stdoutText = run.stdoutText;
    // Only the notice is added for bytes the run left out; the text is not cut by clipOutput here.
    if (run.stdoutOmittedBytes > 0)
        result.stdoutText += QStringLiteral("\n[truncated %1 bytes]").arg(run.stdoutOmittedBytes);
    result.stderrText = run.stderrText;
    result.exitCode = run.exitCode;
    result.timedOut = run.timedOut;
    result.interrupted = run.interrupted;
    // A timeout or an interruption is an error whatever the exit code was taken to mean.
    result.isError = meaning.isError || run.timedOut || run.interrupted;
    co_return result;
}

} // namespace tallisk
