#pragma once

#include "utils/async/task.h"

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
// fails. Without marketplace support in this build it updates nothing and logs why.
Task<void> autoUpdateMarketplacesAndPluginsInBackground(QString userId, bool enabled,
                                                        std::optional<QString> projectFolder);

} // namespace tallisk
