/*
 * Supplies what starting a hook's shell takes: a merged environment, quoted command lines, the
 * interpreter's path and a per-session script path. The functions returning Task finish without
 * suspending. The only state changed here in memory is the invalidation counter, which one cache
 * function raises and the other reads.
 */
#include "utils/hooks/executors/shell_environment_standin.h"

#include "bootstrap/state.h"
#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>

namespace tallisk::shellstandin {

namespace {
int& invalidations()
{
    static int n = 0;
    return n;
}
} // namespace

QProcessEnvironment buildProcessEnvironment(const QList<std::pair<QString, QString>>& explicitEnvironment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : explicitEnvironment) {
        // keys() returns a separate list, so removing entries inside the loop does not disturb it.
        // Dropping each spelling first keeps "Path" and "PATH" from both surviving where names are
        // case-sensitive.
        for (const QString& existing : env.keys()) {
            if (existing.compare(name, Qt::CaseInsensitive) == 0)
                env.remove(existing);
        }
        env.insert(name, value);
    }
    return env;
}

QString windowsPathToPosixPath(const QString& path)
{
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression drive(QStringLiteral("^([A-Za-z]):[\\\\/]*(.*)$"));
    const auto m = drive.match(slashed);
    if (!m.hasMatch())
        return slashed;
    // Slashes after the colon are swallowed and one is put back, so C:\x, C:/x and C:x all give
    // /c/x, and a bare C: gives /c/.
    return QLatin1Char('/') + m.captured(1).toLower() + QLatin1Char('/') + m.captured(2);
}

QString posixQuote(const QString& text)
{
    QString out = text;
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString formatShellPrefixCommand(const QString& prefix, const QString& command)
{
    if (prefix.isEmpty())
        return command;
    // Splits at the last " -": the prefix /opt/my sh -c with the command ls gives '/opt/my sh' -c
    // 'ls'. Without a match, or with one at the very start, where no program name would be left,
    // the whole prefix is quoted.
    const qsizetype i = prefix.lastIndexOf(QStringLiteral(" -"));
    if (i <= 0)
        return posixQuote(prefix) + QLatin1Char(' ') + posixQuote(command);
    return posixQuote(prefix.left(i)) + QLatin1Char(' ') + prefix.mid(i + 1) + QLatin1Char(' ') + posixQuote(command);
}

Task<QString> findSuitableShell()
{
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty())
        throw Error(ErrorKind::generic, QStringLiteral("No suitable shell found: bash is not installed or not on PATH."), QStringLiteral("state"));
    co_return bash;
}

Task<std::optional<QString>> findPowerShell()
{
    for (const char* name : {"pwsh", "powershell"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            co_return path;
    }
    co_return std::nullopt;
}

QStringList buildPowerShellArgs(const QString& command)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), command};
}

Task<std::optional<QString>> hookEnvFilePath(const QString& lowerCaseEventName, int index)
{
    const std::optional<QString> session = processstate::sessionIdOrNone();
    // An empty id is refused like a missing one; otherwise the file would land in the folder that
    // holds the sessions' own folders.
    if (!session || session->isEmpty())
        co_return std::nullopt;
    const QString dir = QDir(QDir::tempPath()).filePath(QStringLiteral("qv_session_env/") + *session);
    QDir().mkpath(dir);
    co_return QDir(dir).filePath(lowerCaseEventName + QStringLiteral("-hook-") + QString::number(index) + QStringLiteral(".sh"));
}

void invalidateSessionEnvCache()
{
    ++invalidations();
}

int sessionEnvCacheInvalidations()
{
    return invalidations();
}

void refreshWorkEnvironmentAfterProcess(QProcess*) {}

} // namespace tallisk::shellstandin
