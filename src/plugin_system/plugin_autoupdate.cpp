#include "plugin_system/plugin_autoupdate.h"

#include <QtCore/QLoggingCategory>

#include <memory>

namespace tallisk {

namespace {
Q_LOGGING_CATEGORY(lcAutoUpdate, "tallisk.plugins.autoupdate")

struct AutoUpdateState {
    std::shared_ptr<PluginsAutoUpdatedCallback> callback;
    QStringList pending;
};

AutoUpdateState& autoUpdateState()
{
    static AutoUpdateState state;
    return state;
}
} // namespace

std::function<void()> onPluginsAutoUpdated(PluginsAutoUpdatedCallback callback)
{
    auto& s = autoUpdateState();
    auto installed = std::make_shared<PluginsAutoUpdatedCallback>(std::move(callback));
    s.callback = installed;
    if (!s.pending.isEmpty()) {
        const QStringList pending = std::exchange(s.pending, {});
        (*installed)(pending);
    }
    std::weak_ptr<PluginsAutoUpdatedCallback> weak = installed;
    return [weak] {
        auto& state = autoUpdateState();
        if (auto current = weak.lock(); current && state.callback == current)
            state.callback.reset();
    };
}

void reportPluginsAutoUpdated(const QStringList& pluginIds)
{
    if (pluginIds.isEmpty())
        return;
    auto& s = autoUpdateState();
    if (s.callback) {
        // A copy: the callback may replace itself.
        const auto callback = s.callback;
        (*callback)(pluginIds);
        return;
    }
    s.pending = pluginIds;
}

Task<void> autoUpdateMarketplacesAndPluginsInBackground(QString userId, bool enabled,
                                                        std::optional<QString> projectFolder)
{
    Q_UNUSED(userId);
    Q_UNUSED(projectFolder);
    if (!enabled)
        co_return;
    // The marketplace catalogs and the installer that would refresh and update are not part of
    // this build, so no marketplace can auto-update.
    qCInfo(lcAutoUpdate, "plugin auto-update skipped: marketplaces are not supported in this build");
}

} // namespace tallisk
