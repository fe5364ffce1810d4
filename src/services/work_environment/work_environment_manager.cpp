#include "services/work_environment/work_environment_manager.h"

#include "utils/async/task_scope.h"
#include "utils/shell/shell_command_text.h"

namespace tallisk {

namespace {
QString singleQuoted(QString value)
{
    return QLatin1Char('\'') + value.replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}
} // namespace

WorkEnvironmentManager::WorkEnvironmentManager()
{
    setWorkEnvironmentOverlaySource([this] { return overlay(); },
                                    [this] { spawnDetached(refreshInventory(), "work environment inventory"); });
}

WorkEnvironmentManager& WorkEnvironmentManager::instance()
{
    static WorkEnvironmentManager manager;
    return manager;
}

void WorkEnvironmentManager::setEnabled(bool enabled, QStringList folders, EnvironmentMap overlay)
{
    enabled_ = enabled;
    folders_ = std::move(folders);
    overlay_ = std::move(overlay);
}

QString WorkEnvironmentManager::shellPrelude() const
{
    if (!enabled_)
        return {};
    QStringList parts;
    QStringList posix;
    for (const QString& f : folders_)
        posix << posixQuote(windowsPathToPosixPath(f));
    parts << QStringLiteral("export PATH=") + posix.join(QLatin1Char(':')) + QStringLiteral(":\"$PATH\"");
    for (const auto& [name, value] : overlay_.entries()) {
        if (name.compare(QLatin1String("PATH"), Qt::CaseInsensitive) == 0)
            continue;
        const QString assign = QStringLiteral("export ") + name + QLatin1Char('=') + singleQuoted(value);
        if (name == QLatin1String("VIRTUAL_ENV") || name == QLatin1String("CONDA_PREFIX"))
            parts << QStringLiteral("[ -n \"${") + name + QStringLiteral("}\" ] || ") + assign;
        else
            parts << assign;
    }
    parts << QStringLiteral("if [ -n \"$VIRTUAL_ENV\" ]; then export PATH=\"$VIRTUAL_ENV/Scripts:$PATH\"; fi");
    return parts.join(QStringLiteral("; "));
}

Task<void> WorkEnvironmentManager::refreshInventory()
{
    // Nothing is deployed yet, so there is nothing to rescan.
    co_return;
}

} // namespace tallisk
