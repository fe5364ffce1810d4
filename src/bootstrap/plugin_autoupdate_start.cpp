/*
 * Connects the plugin auto-update to the app: one part gathers the account's switch and project
 * folder and starts the run, the other words and shows the toast for the plugins that were
 * updated. The two do not call each other; whoever starts the run passes the updated ids on.
 */
#include "bootstrap/plugin_autoupdate_start.h"

#include "app/components/app_toast.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "plugin_system/plugin_autoupdate.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtWidgets/QWidget>

namespace tallisk {

namespace {
constexpr int kToastDurationMs = 5000;

// A task with no work in it, for callers that must return one.
Task<void> nothingToRun()
{
    co_return;
}

QString pluginName(const QString& id)
{
    const qsizetype at = id.indexOf(QLatin1Char('@'));
    // Cuts at the first @ unless it leads the id: "b@m@x" gives "b", while "@scope/tool" has it at
    // 0 and stays whole.
    return at > 0 ? id.left(at) : id;
}
} // namespace

QString pluginAutoupdateToastText(const QStringList& pluginIds)
{
    QString list;
    // Two ids are still named, as in "a, b"; three become "3 plugins".
    if (pluginIds.size() > 2) {
        list = ICount(pluginIds.size(), QStringLiteral("1 plugin"), QStringLiteral("{count} plugins"));
    } else {
        QStringList names;
        for (const QString& id : pluginIds)
            names << pluginName(id);
        list = IJoined(names, I(QStringLiteral(", "), {}, QStringLiteral("list separator")));
    }
    return I(QStringLiteral("Plugins updated: {plugins} · reload the plugins to apply them"), {{QStringLiteral("plugins"), list}});
}

void showPluginAutoupdateToast(QWidget* window, const QStringList& pluginIds)
{
    if (!window)
        return;
    AppToast::showOnOverlay(window->window(), pluginAutoupdateToastText(pluginIds),
                            AppToastOptions{.type = AppToastType::success, .durationMs = kToastDurationMs});
}

// Not a coroutine itself, so the container is read during the call, whenever the returned task
// gets to run. Only copied values go on into the run.
Task<void> runPluginAutoupdate(StateContainer& container, const QString& userId)
{
    // Read before the run starts: the container may be gone by the time it awaits anything.
    std::optional<QString> projectFolder;
    // Holds when no settings are loaded: updating is on unless a loaded document turns it off.
    bool enabled = true;
    try {
        const QString projectId = container.read(activeProjectIdProvider).value();
        // Without an active project the folder stays empty, and the run starts all the same.
        if (!projectId.isEmpty())
            projectFolder = FileToolsSandbox::projectDirPathSync(userId, projectId);
        if (const std::optional<UserSettings> settings = container.read(userSettingsProvider).value())
            enabled = settings->pluginAutoUpdate;
        // Made once per account; it also hands the marketplaces their secure store for headers.
        (void)container.read(pluginSecretsStoreProvider);
    } catch (const std::exception&) {
        // A container already disposed belongs to an account that has gone.
        return nothingToRun();
    }
    return autoUpdateMarketplacesAndPluginsInBackground(userId, enabled, std::move(projectFolder));
}

} // namespace tallisk
