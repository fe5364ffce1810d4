/*
 * Wraps a command into shell text that appends its output to a file and then saves the working
 * folder it ended in. The bash side joins its set-up steps with && in a fixed order: snapshot,
 * PATH, prelude, session script, glob options, command. buildExecCommand must finish before
 * getSpawnArgs is called, since it records whether a snapshot was found and the arguments depend
 * on that. The PowerShell side keeps no such state.
 */
#include "utils/shell/shell_provider.h"

#include "services/work_environment/work_environment_manager.h"
#include "utils/async/shared_task.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/session_environment.h"
#include "utils/shell/shell_command_text.h"
#include "utils/shell/shell_snapshot.h"

#include <QtCore/QFileInfo>

namespace tallisk {

namespace {
QString forwardSlashes(QString path)
{
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

class BashProvider : public ShellProvider {
public:
    // path_ is declared before snapshot_, so it is already filled when the snapshot task reads it
    // here; swapping the two members would read path_ before it is constructed.
    explicit BashProvider(QString path) : path_(std::move(path)), snapshot_(shareTask(createAndSaveSnapshot(path_))) {}

    QString shellPath() const override { return path_; }

    QStringList getSpawnArgs(const QString& wrapped) const override
    {
        QStringList args{QStringLiteral("-c")};
        // Without a snapshot a login shell reads the user's profile instead.
        if (!currentSnapshot_)
            args << QStringLiteral("-l");
        args << wrapped;
        return args;
    }

    Task<QString> buildExecCommand(QString command, QString outputFile, QString cwdFile) override
    {
        std::optional<QString> snapshot;
        try {
            snapshot = co_await snapshot_;
        } catch (const std::exception&) {
            snapshot.reset();
        }
        // The file can vanish between commands, so each wrap looks again; without it the command
        // falls back to a login shell.
        if (snapshot && !QFileInfo(*snapshot).isFile())
            snapshot.reset();
        currentSnapshot_ = snapshot;

        command = rewriteWindowsNullRedirect(command);
        outputFile = forwardSlashes(outputFile);
        cwdFile = forwardSlashes(cwdFile);
        const std::optional<QString> sessionScript = getSessionEnvironmentScript();
        const QString prelude = WorkEnvironmentManager::instance().shellPrelude();
        QStringList managed;
        if (!prelude.isEmpty())
            managed = managedWindowsBashBinPaths(std::nullopt, path_);

        QStringList parts;
        if (snapshot)
            parts << QStringLiteral("source ") + posixQuote(forwardSlashes(*snapshot)) + QStringLiteral(" 2>/dev/null || true");
        if (!managed.isEmpty()) {
            QStringList posix;
            for (const QString& f : managed)
                posix << windowsPathToPosixPath(f);
            // The snapshot assigns PATH outright, so this has to follow it. Only the managed
            // folders are quoted as literal text; $PATH is left for the shell to expand, which
            // puts those folders in front.
            parts << QStringLiteral("export PATH=") + posixQuote(posix.join(QLatin1Char(':'))) + QStringLiteral(":\"$PATH\"");
        }
        if (!prelude.isEmpty())
            parts << prelude;
        if (sessionScript && !sessionScript->isEmpty())
            parts << *sessionScript;
        const QString globs = defaultGlobOptionsCommand(path_);
        if (!globs.isEmpty())
            parts << globs;
        // The newline before the brace keeps a trailing comment in the command from swallowing it.
        // pwd runs only if the command succeeds; otherwise the command's own exit status is the
        // result and the cwd file is not written. >| overwrites even where noclobber is set.
        parts << QStringLiteral("{ ") + command + QStringLiteral("\n} >> ") + posixQuote(outputFile)
                     + QStringLiteral(" 2>&1 && pwd -P >| ") + posixQuote(cwdFile);
        const QString joined = parts.join(QStringLiteral(" && "));
        if (const auto prefix = shellPrefixFromEnvironment())
            co_return formatShellPrefixCommand(*prefix, joined);
        co_return joined;
    }

private:
    QString path_;
    SharedFuture<std::optional<QString>> snapshot_;
    std::optional<QString> currentSnapshot_;
};

// The caller supplies the outer quotes; o'b comes back as o''b.
QString psQuoted(QString path)
{
    return path.replace(QLatin1String("'"), QLatin1String("''"));
}

class PowerShellProvider : public ShellProvider {
public:
    explicit PowerShellProvider(QString path) : path_(std::move(path)) {}
    QString shellPath() const override { return path_; }
    QStringList getSpawnArgs(const QString& wrapped) const override { return buildPowerShellArgs(wrapped); }
    // The exit code is stored in $_ec before the folder is written, so that step cannot change it:
    // a program that ended with 3 still gives exit 3.
    Task<QString> buildExecCommand(QString command, QString outputFile, QString cwdFile) override
    {
        // The block takes every statement's output, and a trailing comment ends at its line.
        co_return QStringLiteral(". {\n") + command + QStringLiteral("\n} >> '") + psQuoted(outputFile) + QStringLiteral("' 2>&1")
            + QStringLiteral("\n; $_ec = if ($null -ne $LASTEXITCODE) { $LASTEXITCODE } elseif ($?) { 0 } else { 1 }\n; "
                             "(Get-Location).Path | Out-File -FilePath '")
            + psQuoted(cwdFile) + QStringLiteral("' -Encoding utf8 -NoNewline\n; exit $_ec");
    }

private:
    QString path_;
};
} // namespace

QString defaultGlobOptionsCommand(const QString& shellPath)
{
    // The user's rc file (restored by the snapshot) may have changed them; the permission check
    // expands a command's globs as the shell does by default.
    static const char* bash = "shopt -u extglob dotglob nocaseglob globstar nullglob failglob";
    static const char* zsh = "setopt NO_EXTENDED_GLOB NO_GLOB_DOTS NO_NULL_GLOB CASE_GLOB";
    // With a prefix the path no longer decides: shopt is tried first, and where it fails, as in
    // zsh, setopt runs instead.
    if (shellPrefixFromEnvironment())
        return QStringLiteral("{ %1 || %2; } >/dev/null 2>&1 || true").arg(QLatin1String(bash), QLatin1String(zsh));
    if (shellPath.contains(QLatin1String("bash")))
        return QLatin1String(bash) + QStringLiteral(" 2>/dev/null || true");
    if (shellPath.contains(QLatin1String("zsh")))
        return QLatin1String(zsh) + QStringLiteral(" 2>/dev/null || true");
    return {};
}

std::shared_ptr<ShellProvider> createBashShellProvider(const QString& bashPath)
{
    return std::make_shared<BashProvider>(bashPath);
}

std::shared_ptr<ShellProvider> createPowerShellProvider(const QString& powerShellPath)
{
    return std::make_shared<PowerShellProvider>(powerShellPath);
}

} // namespace tallisk
