/*
 * Names the per-session files that hooks write their environment to, and empties those tied to
 * folder and file changes. Each path starts from the current session id, so without a session the
 * path functions give nothing and clearing returns early.
 */
#include "utils/shell/session_environment.h"

#include "bootstrap/state.h"
#include "platform/private_temp_folder.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {
QHash<QString, std::optional<QString>>& scriptCache()
{
    static QHash<QString, std::optional<QString>> cache;
    return cache;
}
} // namespace

std::optional<QString> sessionEnvironmentFolder()
{
    const std::optional<QString> session = processstate::sessionIdOrNone();
    // An empty id counts as none, since joining it would name the parent folder that the sessions
    // share.
    if (!session || session->isEmpty())
        return std::nullopt;
    return QDir(privateTemporaryFolder()).filePath(QStringLiteral("qv_session_env/") + *session);
}

std::optional<QString> hookEnvFilePath(const QString& hookName, int index)
{
    const std::optional<QString> folder = sessionEnvironmentFolder();
    if (!folder)
        return std::nullopt;
    makeOwnerOnlyFolders(*folder);
    return QDir(*folder).filePath(hookName + QStringLiteral("-hook-") + QString::number(index) + QStringLiteral(".sh"));
}

void clearCwdEnvFiles()
{
    const std::optional<QString> folder = sessionEnvironmentFolder();
    if (!folder)
        return;
    static const QRegularExpression hookEnv(QStringLiteral("^(setup|sessionstart|cwdchanged|filechanged)-hook-(\\d+)\\.sh$"));
    const QDir dir(*folder);
    if (!dir.exists())
        return;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        // The pattern below also accepts setup and sessionstart files, so this prefix test is what
        // spares them. "cwdchanged-hook-3.sh" passes both tests, while "cwdchanged-hook-x.sh"
        // fails the second for want of digits.
        if (!name.startsWith(QLatin1String("filechanged-hook-")) && !name.startsWith(QLatin1String("cwdchanged-hook-")))
            continue;
        if (!hookEnv.match(name).hasMatch())
            continue;
        QFile f(dir.filePath(name));
        // Opening with Truncate does the emptying. The first file that cannot be opened ends the
        // loop, and those after it keep their content.
        if (!openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Truncate))
            return;
    }
}

std::optional<QString> getSessionEnvironmentScript()
{
    return std::nullopt;
}

void invalidateSessionEnvCache()
{
    scriptCache().clear();
}

} // namespace tallisk
