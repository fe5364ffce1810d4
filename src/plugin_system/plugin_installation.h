#pragma once

#include "plugin_system/plugin_installers.h"
#include "plugin_system/plugin_manifest.h"
#include "plugin_system/plugin_types.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Installing plugins into the versioned cache and updating them there. The registry records
// every installation.
namespace PluginInstallation {

struct DirectoryInstallOptions {
    std::optional<PluginManifest> manifestOverride;
    std::optional<QString> pluginIdOverride;
    std::optional<QString> projectPath;
    PluginScope scope = PluginScope::user;
    std::optional<QString> versionOverride;
    // Cancel ends the copy; the install then keeps nothing.
    std::optional<ArchiveWatch> watch;
};

// A plugin folder, or a bare skill folder turned into a plugin. The plugin id (name@local
// unless overridden). Synchronous; throws on failure.
QString installPluginFromDirectory(const QString& userId, const QString& sourceFolder, const DirectoryInstallOptions& options = {});

// Fetches a remote source into a temporary folder and installs it for the user scope.
Task<QString> installPluginFromSource(QString userId, PluginSource source, QString marketplaceName, PluginManifest manifest);

// A plugin or bare skill in a zip archive: extracted to a temporary folder, its root found
// (the top or one folder down), installed as a folder. The plugin id. A watch given reports the
// unpacking and stops it when cancelled (CancelledError), keeping nothing.
QString installFromZip(const QString& userId, const QString& zipPath, const std::optional<QString>& projectPath, PluginScope scope,
                       const std::optional<ArchiveWatch>& watch = std::nullopt);

} // namespace PluginInstallation

struct PluginUpdateResult {
    bool success = false;
    QString message;
    QString pluginId;
    std::optional<bool> alreadyUpToDate;
    PluginScope scope = PluginScope::user;
};

// Expected conditions become unsuccessful results; download and copy failures are thrown.
// Unattended, a version that would start a hook or server the installed one does not is left
// alone (an unsuccessful result): the user agreed to what runs now, not to that.
enum class PluginUpdateMode { asked, unattended };
Task<PluginUpdateResult> updatePluginOp(QString userId, QString pluginId, PluginScope scope = PluginScope::user,
                                        std::optional<QString> projectPath = std::nullopt,
                                        PluginUpdateMode mode = PluginUpdateMode::asked);

// The version a fetched plugin is cached under.
Task<QString> calculatePluginVersion(PluginSource source, QString folder, std::optional<PluginManifest> manifest,
                                     std::optional<QString> entryVersion, std::optional<QString> gitCommitSha = std::nullopt);
Task<std::optional<QString>> getGitCommitSha(QString folder);

} // namespace tallisk
