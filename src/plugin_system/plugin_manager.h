#pragma once

#include "plugin_system/plugin_types.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Turns the installed-plugins registry into loaded plugins and uninstalls installations.
// Stateless and synchronous: an uninstall saves the registry and removes folders, so the loop
// runs it on a worker.
class PluginManager {
public:
    // enabledPlugins: plugin id -> true/false (only true enables); not an object while the
    // user's settings are not read yet. Never fails: plugins that cannot be found or loaded are
    // left out.
    PluginLoadResult loadAllPlugins(const QString& userId, const Json& enabledPlugins,
                                    const std::optional<QString>& currentProjectPath = std::nullopt) const;

    // False when the plugin has no installation. With a scope, the one installation of that
    // scope and project; a missing one throws StateError and changes nothing.
    bool uninstallPlugin(const QString& userId, const QString& pluginId, const std::optional<PluginScope>& scope = std::nullopt,
                         const std::optional<QString>& projectPath = std::nullopt) const;

    // The enabled plugins a load refuses for their name (the refused id -> the id that holds the
    // name): of the enabled plugins of one name (as the disk compares names) from several
    // marketplaces, the one installed first holds it. Reads the registry.
    static QHash<QString, QString> refusedForTheirName(const QString& userId, const Json& enabledPlugins,
                                                       const std::optional<QString>& currentProjectPath = std::nullopt);

    bool isPluginInstalledForProject(const QString& userId, const QString& pluginId, const std::optional<QString>& projectPath,
                                     const Json& enabledPlugins) const;
};

} // namespace tallisk
