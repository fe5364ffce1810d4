#pragma once

#include "utils/async/task.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

using PluginsAutoUpdatedCallback = std::function<void(const QStringList& pluginIds)>;

// Installs the callback for plugins that a background update changed, replacing an earlier
// one; updates that finished while none was installed are delivered to it at once. The
// returned function uninstalls it (only if it is still the installed one).
std::function<void()> onPluginsAutoUpdated(PluginsAutoUpdatedCallback callback);

// Hands the ids of updated plugins to the callback, or keeps them for the next one.
void reportPluginsAutoUpdated(const QStringList& pluginIds);

// The sign-in run: refreshes the auto-update marketplaces and updates their plugins. Never
// fails.
Task<void> autoUpdateMarketplacesAndPluginsInBackground(QString userId, bool enabled,
                                                        std::optional<QString> projectFolder);

// Lower-cased names of the known marketplaces that update themselves.
QSet<QString> getAutoUpdateEnabledMarketplaces(const QString& userId);
// The ids of the plugins of those marketplaces that changed; one installation at a time.
Task<QStringList> updatePluginsForMarketplaces(QString userId, QSet<QString> marketplaces, std::optional<QString> projectFolder);

} // namespace tallisk
