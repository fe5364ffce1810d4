/*
 * Builds the prompt text shown before a command, and wraps a shell executor in a runner that asks
 * for permission first. The runner passes each command to the check, then to the executor, and
 * turns the result flags into exceptions. The prompt is put together from the host name, the
 * environment and the folder, with a fallback for each.
 */
#include "utils/shell/shell_mode.h"

#include "utils/files/path_style.h"

#include <QtCore/QDir>
#include <QtCore/QSysInfo>

namespace tallisk {

namespace {
QString homeFolder()
{
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = qEnvironmentVariable("USERPROFILE");
    return home;
}

QString absoluteNormal(const QString& path)
{
    const PathStyle style = hostPathStyle();
    return isAbsolutePath(path, style) ? normalizePath(path, style) : joinPath(QDir::currentPath(), path, style);
}

// The parameters are taken by value because a coroutine keeps its own copies: the task can outlive
// the runner and the references it was called with.
Task<PromptShellResult> runPromptCommand(std::shared_ptr<ShellModeExecutor> executor, PromptShellPermissionCheck check,
                                         QString command, AbortSignal stop)
{
    // Stays false when no check was given, so a missing check denies the command.
    bool allowed = false;
    if (check)
        allowed = co_await check(command);
    if (!allowed)
        throw PromptShellPermissionError(QStringLiteral("Permission denied"));
    const ShellModeRunResult result = co_await executor->runShellMode(command, {}, stop);
    // The flags alone decide; exitCode is not looked at here.
    if (result.isError || result.interrupted || result.timedOut)
        throw PromptShellError(result.stdoutText, result.stderrText, result.interrupted);
    co_return PromptShellResult{result.stdoutText, result.stderrText};
}
} // namespace

QString shellPromptPrefix(const QString& folder)
{
    // Only the first label is shown: build.example.org becomes build. A name that starts with a
    // dot stays whole.
    QString host = QSysInfo::machineHostName();
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    else if (const qsizetype dot = host.indexOf(QLatin1Char('.')); dot > 0)
        host = host.left(dot);

    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty())
        user = QStringLiteral("user");

    QString dir;
    const QString home = homeFolder();
    const PathStyle style = hostPathStyle();
    const Qt::CaseSensitivity cs = style == PathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // Both sides are made absolute and normal first, so a trailing slash on the home folder still
    // gives "~".
    if (folder.isEmpty() || (!home.isEmpty() && absoluteNormal(folder).compare(absoluteNormal(home), cs) == 0)) {
        dir = QStringLiteral("~");
    } else {
        // A root such as "/" has no last part, so the whole path is shown instead.
        const QString normal = normalizePath(folder, style);
        dir = pathBasename(normal, style);
        if (dir.isEmpty())
            dir = normal;
    }
    return host + QLatin1Char(':') + dir + QLatin1Char(' ') + user
        + (user == QLatin1String("root") ? QStringLiteral("#") : QStringLiteral("$")) + QLatin1Char(' ');
}

PromptShellRunner buildPromptShellRunner(std::shared_ptr<ShellModeExecutor> executor, PromptShellPermissionCheck check)
{
    return [executor = std::move(executor), check = std::move(check)](const QString& command, const AbortSignal& stop) {
        return runPromptCommand(executor, check, command, stop);
    };
}

} // namespace tallisk
