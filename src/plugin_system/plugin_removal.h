#pragma once

#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_types.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class StateContainer;

// The ways plugins leave. With a plugin's last installation goes everything stored for it: its
// options and secrets, its servers' values, OAuth tokens and client ids. A later plugin or
// catalog of the same name starts with none of them.
Task<void> uninstallPluginAndForget(StateContainer& container, QString userId, QString pluginId, std::optional<QString> projectPath,
                                    std::optional<PluginScope> scope);
// Removes the marketplace and its plugins, and forgets what any plugin of that marketplace stored,
// installed now or not.
Task<void> removeMarketplaceAndForget(StateContainer& container, QString userId, QString name, EnabledPluginsWriter onEnabledChanged);

// Another plugin now goes by the ids owns accepts (a folder or an archive installed under a name
// only, a marketplace replaced by one from another source): what the plugins before stored (options,
// secrets, their servers' values, OAuth tokens and client ids) and what was agreed for them do not
// pass to it.
Task<void> forgetPluginsBefore(StateContainer& container, QString userId, std::function<bool(const QString& pluginId)> owns);
// addMarketplace; when the added catalog takes the name of one from another source, its plugins'
// ids pass to the newcomer's plugins and forgetPluginsBefore runs for them.
Task<AddMarketplaceResult> addMarketplaceAndForgetReplaced(StateContainer& container, QString userId, QString input, bool replaceTaken);

} // namespace tallisk
