/*
 * Finds the bash and PowerShell programs that commands run with, and keeps the answers for the
 * process. Each public search starts one shared task and stores it in a function-local static, so
 * callers that arrive during a search wait for the same result. The bash lookup depends on what
 * MinGit path it was given and whether it failed, the PowerShell one on a key built from its
 * inputs. The statics have no lock, so the calls belong on one thread.
 */
#include "utils/shell/shell_discovery.h"

#include "services/work_environment/work_environment_manager.h"
#include "utils/async/shared_task.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/system_programs.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include "utils/shell/shell_exec.h"
#include "utils/shell/owned_process.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <qcoro/qcoroprocess.h>

namespace tallisk {

namespace {
const char kGitDownloadPage[] = "https://git-scm.com/download/win";

// Holds the bash search as a task, so a failure is kept just like a found path. argument is the
// MinGit path the latest search was started with, and failed is set once a caller has seen that
// search throw.
struct ShellLookup {
    std::optional<SharedFuture<QString>> outcome;
    std::optional<QString> argument;
    bool failed = false;
};
ShellLookup& shellLookup()
{
    static ShellLookup lookup;
    return lookup;
}

// The outer optional of outcome tells whether a search was started, the inner one whether it found
// anything. A search that found nothing is therefore kept too, until the key changes.
struct PowerShellLookup {
    std::optional<QString> key;
    std::optional<SharedFuture<std::optional<QString>>> outcome;
};
PowerShellLookup& powerShellLookup()
{
    static PowerShellLookup lookup;
    return lookup;
}

bool fileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// Runs `where <name>` and gives its trimmed output when it exits with 0.
Task<std::optional<QString>> runWhere(QString name, std::optional<EnvironmentMap> environment)
{
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    process.setProgram(windowsSystemProgram(QStringLiteral("where.exe")));
    process.setArguments({name});
    // Without an environment given, the child inherits the application's own, as the git search
    // does; the PowerShell search passes the one its cache key was built from.
    if (environment)
        process.setProcessEnvironment(environment->toProcessEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    ChildOutput output(process, 64 << 10, 64 << 10);
    const ProcessWait wait = co_await runProcessToEnd(process, 10000);
    // A failed start, a wait beyond ten seconds and a non-zero exit all give nullopt, so callers
    // cannot tell them from a name that was not found.
    if (wait != ProcessWait::finished)
        co_return std::nullopt;
    output.drain();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return std::nullopt;
    co_return QString::fromLocal8Bit(output.standardOutput()).trimmed();
}

#ifdef Q_OS_WIN
Task<std::optional<QString>> findGitExecutable()
{
    for (const char* fixed : {"C:\\Program Files\\Git\\cmd\\git.exe", "C:\\Program Files (x86)\\Git\\cmd\\git.exe"})
        if (fileExists(QString::fromLatin1(fixed)))
            co_return QString::fromLatin1(fixed);
    const std::optional<QString> output = co_await runWhere(QStringLiteral("git"), std::nullopt);
    if (!output)
        co_return std::nullopt;
    co_return pickGitFromWhereOutput(*output, QDir::currentPath(), PathStyle::windows);
}
#endif

Task<QString> lookUpShell(std::optional<QString> minGitBashPath)
{
    const QString configured = qEnvironmentVariable("QV_GIT_BASH_PATH");
    // Asks whether the variable is set, not whether it has text. A value that names no file throws
    // here and does not fall through to the other places, so a wrong setting is noticed.
    if (qEnvironmentVariableIsSet("QV_GIT_BASH_PATH")) {
        if (fileExists(configured))
            co_return configured;
        throw StateError(QStringLiteral("The configured Git Bash path does not exist: \"") + configured + QLatin1Char('"'));
    }
#ifdef Q_OS_WIN
    if (const std::optional<QString> git = co_await findGitExecutable()) {
        const QString candidate = gitBashBesideGit(*git, PathStyle::windows);
        // An installed git without a bash at the expected place is no error; the search goes on to
        // MinGit.
        if (fileExists(candidate))
            co_return candidate;
    }
    if (minGitBashPath && fileExists(*minGitBashPath))
        co_return *minGitBashPath;
    throw StateError(QStringLiteral("Git Bash is required on Windows. Download it from ") + QLatin1String(kGitDownloadPage)
                     + QStringLiteral(", then retry. If already installed but not on PATH, set the QV_GIT_BASH_PATH "
                                      "environment variable to your bash.exe path."));
#else
    if (minGitBashPath && fileExists(*minGitBashPath))
        co_return *minGitBashPath;
    if (fileExists(QStringLiteral("/bin/bash")))
        co_return QStringLiteral("/bin/bash");
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (!onPath.isEmpty())
        co_return onPath;
    throw StateError(QStringLiteral("bash is required to run shell commands, and none was found. Install bash, or set "
                                    "the QV_GIT_BASH_PATH environment variable to your bash path."));
#endif
}

// Takes its arguments by value, because the shared task can outlive the call that started it. The
// order of names makes pwsh.exe win over powershell.exe even when the latter comes earlier on the
// PATH.
Task<std::optional<QString>> searchPowerShell(std::optional<QString> pwsh, EnvironmentMap environment)
{
    if (pwsh && fileExists(*pwsh))
        co_return *pwsh;
    for (const char* name : {"pwsh.exe", "powershell.exe"}) {
        const std::optional<QString> out = co_await runWhere(QLatin1String(name), environment);
        if (out) {
            // where prints one path per line in PATH order, so the first line is the one a shell
            // would run; trimmed() also removes the carriage return.
            const QString first = out->split(QLatin1Char('\n')).value(0).trimmed();
            if (!first.isEmpty())
                co_return first;
        }
    }
    co_return std::nullopt;
}

// Each findSuitableShell call awaits through here, so a failure is marked before its caller sees
// the exception. The future is a copy, which lets a retry replace the stored one while earlier
// callers still wait.
Task<QString> recordOutcome(SharedFuture<QString> outcome)
{
    try {
        co_return co_await outcome;
    } catch (...) {
        shellLookup().failed = true;
        throw;
    }
}
} // namespace

QString gitBashBesideGit(const QString& gitPath, PathStyle style)
{
    // The first ".." removes git.exe and the second its folder, so "C:\Git\cmd\git.exe" gives
    // "C:\Git\bin\bash.exe".
    return joinPath(gitPath, QStringLiteral("../../bin/bash.exe"), style);
}

std::optional<QString> pickGitFromWhereOutput(const QString& output, const QString& currentFolder, PathStyle style)
{
    const QChar sep = pathSeparator(style);
    // Both sides are lower-cased, so that "C:\Work\Repo" and "c:\work\repo" compare as the same
    // folder.
    const QString current = normalizePath(currentFolder, style).toLower();
    for (const QString& raw : output.trimmed().split(QLatin1Char('\n'))) {
        const QString line = QString(raw).remove(QLatin1Char('\r'));
        if (line.trimmed().isEmpty())
            continue;
        // A relative line is resolved against the current folder, so plain "git.exe" is rejected
        // as well.
        const QString absolute = isAbsolutePath(line, style) ? line : joinPath(currentFolder, line, style);
        const QString form = normalizePath(absolute, style).toLower();
        const QString folder = pathDirname(form, style);
        // The first test catches a git directly in the folder, the second one further below; the
        // added separator leaves "C:\work2" acceptable when the folder is "C:\work".
        if (folder == current || form.startsWith(current + sep))
            continue;
        return line;
    }
    return std::nullopt;
}

Task<QString> findSuitableShell(std::optional<QString> minGitBashPath)
{
    ShellLookup& lookup = shellLookup();
    // A failure seen before MinGit was ready must not outlive MinGit's arrival.
    const bool retry = lookup.failed && minGitBashPath && !minGitBashPath->isEmpty() && lookup.argument != minGitBashPath;
    // The fields are set before the first suspension, so a second call already finds the new
    // outcome. After a retry, argument equals the path that was tried, and the same path does not
    // start another search.
    if (!lookup.outcome || retry) {
        lookup.failed = false;
        lookup.argument = minGitBashPath;
        lookup.outcome = shareTask(lookUpShell(minGitBashPath));
    }
    co_return co_await recordOutcome(*lookup.outcome);
}

Task<std::optional<QString>> findPowerShell()
{
    const EnvironmentMap environment = buildProcessEnvironment();
    const std::optional<QString> pwsh = WorkEnvironmentManager::instance().executableFor();
    // The null character cannot occur in a path or a variable's value, so it keeps the two parts
    // apart: "a" with "bc" and "ab" with "c" give different keys.
    const QString key = pwsh.value_or(QString()) + QChar(0) + environment.joinedValues(QStringLiteral("PATH"));
    PowerShellLookup& lookup = powerShellLookup();
    // A changed PATH or work environment drops the old outcome, so the next step searches again.
    if (lookup.key != key) {
        lookup.key = key;
        lookup.outcome.reset();
    }
    if (!lookup.outcome) {
        lookup.outcome = shareTask(searchPowerShell(pwsh, environment));
    }
    co_return co_await *lookup.outcome;
}

void resetShellDiscoveryForTests()
{
    shellLookup() = ShellLookup{};
    powerShellLookup() = PowerShellLookup{};
}

} // namespace tallisk
