/*
 * Runs the user's shell once on a generated script that loads the rc file and writes the resulting
 * functions, options, aliases and PATH to a new file. Two readers depend on that file: commands
 * source it, and its text is parsed here into the definitions used for permission decisions. The
 * script is put together from a part common to the shells and a part for bash or zsh. A failed
 * step yields no snapshot rather than an exception, so the caller can carry on without one.
 */
#include "utils/shell/shell_snapshot.h"

#include "platform/private_temp_folder.h"
#include "utils/files/owner_only_files.h"
#include "utils/permissions/shell_definitions.h"
#include "utils/shell/shell_command_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include "utils/shell/shell_exec.h"
#include "utils/shell/owned_process.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRandomGenerator>

#include <qcoro/qcoroprocess.h>

namespace tallisk {

namespace {
constexpr int kSnapshotTimeoutMs = 10000;

// Slashes are turned before quoting, so C:\Users\o'b\s.sh becomes 'C:/Users/o'\''b/s.sh'.
QString quotedPath(const QString& path)
{
    return posixQuote(QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')));
}

QString randomSuffix()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    // The bound 36 is the length of the alphabet, 26 letters and 10 digits; change both together.
    // Six characters give about 2.2 billion suffixes, which keeps two snapshots of the same
    // millisecond apart.
    for (int i = 0; i < 6; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(36)]);
    return out;
}

QString lines(std::initializer_list<const char*> list)
{
    QString out;
    for (const char* l : list)
        out += QString::fromUtf8(l) + QLatin1Char('\n');
    return out;
}

// Each function is stored as base64 inside an eval line, so quotes and newlines in its body need
// no escaping. The name filter keeps greet and __helper but drops _completion. shopt -p prints
// commands that can be sourced as they are; expand_aliases is written after them because a
// non-interactive bash has it off, and the recorded "off" would otherwise win.
QString userPartBash()
{
    return lines({
        R"(echo "# Functions" >> "$SNAPSHOT_FILE")",
        "",
        "# Force autoload all functions first",
        "declare -f > /dev/null 2>&1",
        "",
        "# Get user function names \xE2\x80\x94 filter completion functions (single underscore",
        "# prefix), keep double-underscore helpers (__zsh_like_cd, __pyenv_init).",
        R"(declare -F | cut -d' ' -f3 | grep -vE '^_[^_]' | while read func; do)",
        "  # Encode the function to base64, preserving all special characters",
        R"(  encoded_func=$(declare -f "$func" | base64 ))",
        // The decode runs when the snapshot is sourced; unescaped, it ran here and wrote empty evals.
        R"(  echo "eval \"\$(echo '$encoded_func' | base64 -d)\" > /dev/null 2>&1" >> "$SNAPSHOT_FILE")",
        "done",
        "",
        R"(echo "# Shell Options" >> "$SNAPSHOT_FILE")",
        R"(shopt -p | head -n 1000 >> "$SNAPSHOT_FILE")",
        R"(set -o | grep "on" | awk '{print "set -o " $1}' | head -n 1000 >> "$SNAPSHOT_FILE")",
        R"(echo "shopt -s expand_aliases" >> "$SNAPSHOT_FILE")",
    });
}

// zsh prints a function as source text, which goes into the file unchanged. setopt prints bare
// option names, so sed makes each a command: extendedglob becomes "setopt extendedglob".
QString userPartZsh()
{
    return lines({
        R"(echo "# Functions" >> "$SNAPSHOT_FILE")",
        "",
        "# Force autoload all functions first",
        "typeset -f > /dev/null 2>&1",
        "",
        "# Get user function names \xE2\x80\x94 filter completion functions (single underscore",
        "# prefix), keep double-underscore helpers (__zsh_like_cd, __pyenv_init).",
        R"(typeset +f | grep -vE '^_[^_]' | while read func; do)",
        R"(  typeset -f "$func" >> "$SNAPSHOT_FILE")",
        "done",
        "",
        R"(echo "# Shell Options" >> "$SNAPSHOT_FILE")",
        R"(setopt | sed 's/^/setopt /' | head -n 1000 >> "$SNAPSHOT_FILE")",
    });
}

// bash prints aliases with a leading "alias " and zsh without it. Stripping the word and adding
// "alias -- " gives one form for both, such as alias -- ll='echo listed'; the -- keeps a name that
// starts with a dash from being read as an option.
QString aliasesPart()
{
    return QStringLiteral("\n") + lines({
        R"(echo "# Aliases" >> "$SNAPSHOT_FILE")",
        "# Git Bash defines winpty aliases (alias node='winpty node.exe') that fail without a",
        "# terminal, and commands here never have one; leave them out of the snapshot.",
        "# Every other alias is kept.",
        R"(if [[ "$OSTYPE" == "msys" ]] || [[ "$OSTYPE" == "cygwin" ]]; then)",
        R"(  alias | grep -v "='winpty " | sed 's/^alias //g' | sed 's/^/alias -- /' | head -n 1000 >> "$SNAPSHOT_FILE")",
        "else",
        R"(  alias | sed 's/^alias //g' | sed 's/^/alias -- /' | head -n 1000 >> "$SNAPSHOT_FILE")",
        "fi",
    });
}
} // namespace

QString shellKindOf(const QString& shellPath)
{
    if (shellPath.contains(QLatin1String("zsh")))
        return QStringLiteral("zsh");
    if (shellPath.contains(QLatin1String("bash")))
        return QStringLiteral("bash");
    // "sh" is the fallback and not a test, because both other names contain it.
    return QStringLiteral("sh");
}

QString shellConfigFile(const QString& shellPath)
{
    QString name = QStringLiteral(".profile");
    if (shellPath.contains(QLatin1String("zsh")))
        name = QStringLiteral(".zshrc");
    else if (shellPath.contains(QLatin1String("bash")))
        name = QStringLiteral(".bashrc");
    // USERPROFILE wins over HOME when both are set. With C:\Users\a the zsh file is
    // C:\Users\a/.zshrc.
    QString home = qEnvironmentVariable("USERPROFILE");
    if (home.isEmpty())
        home = qEnvironmentVariable("HOME");
    if (home.endsWith(QLatin1Char('/')))
        return home + name;
    return home + QLatin1Char('/') + name;
}

QString buildSnapshotScript(const QString& snapshotPath, const QString& configFile, bool configExists)
{
    // The rc file's name picks the zsh or bash part, so configFile matters even when configExists
    // is false.
    const bool zsh = configFile.endsWith(QLatin1String(".zshrc"));
    QString script = QStringLiteral("SNAPSHOT_FILE=") + quotedPath(snapshotPath) + QLatin1Char('\n');
    script += configExists ? QStringLiteral("source ") + quotedPath(configFile) + QStringLiteral(" < /dev/null")
                           : QStringLiteral("# No user config file to source");
    // The rc file runs before the snapshot is cleared and filled, so what it defines can be
    // captured. The unalias line comes first in the snapshot because an alias active while a
    // function is being defined would be expanded into its body.
    script += QStringLiteral("\n\n") + lines({
        "# First, create/clear the snapshot file",
        R"(echo "# Snapshot file" >| "$SNAPSHOT_FILE")",
        "",
        "# Unset all aliases to avoid conflicts with functions",
        R"(echo "# Unset all aliases to avoid conflicts with functions" >> "$SNAPSHOT_FILE")",
        R"(echo "unalias -a 2>/dev/null || true" >> "$SNAPSHOT_FILE")",
        "",
    });
    // Without an rc file there is nothing of the user's to copy. Alias expansion is still switched
    // on, except for zsh, which has no shopt.
    if (configExists)
        script += (zsh ? userPartZsh() : userPartBash()) + aliasesPart();
    else if (!zsh)
        script += lines({R"(echo "shopt -s expand_aliases" >> "$SNAPSHOT_FILE")"});
    script += QStringLiteral("\n") + lines({
        "# PATH is captured after the rc file ran, so the PATH edits it makes survive; the",
        "# variable expands now, at snapshot time, and the snapshot restores that value.",
        "# Commands that source the snapshot therefore see the user's own PATH.",
        R"(echo "export PATH=\"$PATH\"" >> "$SNAPSHOT_FILE")",
        "",
        "# Exit silently on success, only report errors",
        R"(if [ ! -f "$SNAPSHOT_FILE" ]; then)",
        R"(  echo "Error: Snapshot file was not created at $SNAPSHOT_FILE" >&2)",
        "  exit 1",
        "fi",
    });
    return script;
}

Task<std::optional<QString>> createAndSaveSnapshot(QString shellPath)
{
    try {
        const QString configFile = shellConfigFile(shellPath);
        const bool configExists = QFileInfo(configFile).isFile();
        const QString folder = QDir(privateTemporaryFolder()).filePath(QStringLiteral("qv_shell_snapshots"));
        if (!makeOwnerOnlyFolders(folder))
            co_return std::nullopt;
        const QString snapshotPath = QDir(folder).filePath(
            QStringLiteral("snapshot-%1-%2-%3.sh")
                .arg(shellKindOf(shellPath))
                .arg(QDateTime::currentMSecsSinceEpoch())
                .arg(randomSuffix()));
        // The shell's redirection would make it 0644; it keeps the mode of the file it finds.
        if (!makeOwnerOnlyFile(snapshotPath))
            co_return std::nullopt;

        OwnedProcess owned = OwnedProcess::create();
        QProcess& process = *owned;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SHELL"), shellPath);
        // The program "true" exits at once, so a git call in an rc file cannot sit waiting in an
        // editor.
        env.insert(QStringLiteral("GIT_EDITOR"), QStringLiteral("true"));
        process.setProcessEnvironment(env);
        process.setProgram(shellPath);
        // -c takes the first argument after the options as its command, so -l can stand between it
        // and the script.
        process.setArguments({QStringLiteral("-c"), QStringLiteral("-l"),
                              buildSnapshotScript(snapshotPath, configFile, configExists)});
        // Output is discarded; an rc file that reads the terminal gets end of input.
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        const ProcessWait wait = co_await runProcessToEnd(process, kSnapshotTimeoutMs);
        // This covers the timeout: a file that was only partly written is never handed out.
        if (wait != ProcessWait::finished)
            co_return std::nullopt;
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            co_return std::nullopt;
        // The file was made before the shell started, so its existence alone proves nothing; a
        // size of 0 means the script wrote nothing to it.
        const QFileInfo info(snapshotPath);
        if (!info.isFile() || info.size() == 0)
            co_return std::nullopt;
        // Every later command runs under these definitions: the permission decision reads them.
        QFile file(snapshotPath);
        // The definitions are set before the path is returned, so a command that waits for the
        // snapshot is built after they are in place.
        if (file.open(QIODevice::ReadOnly))
            setShellDefinitions(readShellSnapshot(QString::fromUtf8(file.readAll())));
        co_return snapshotPath;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

} // namespace tallisk
