#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// What an installed plugin folder runs and adds once it is enabled, read from the folder itself
// (not from what a catalog says of it), for the user to allow. Each line is display text.
struct PluginComponentSummary {
    QStringList hooks;       // "<event>: <command or url>"
    QStringList mcpServers;  // "<name>: <command line or url>"; bundles as their file
    QStringList lspServers;  // "<name>: <command line>"
    QStringList agents;      // agents by the name they load under below the plugin's: "<sub-folders>:<name>"
    // Commands and skills that bring hooks or let tools run unasked:
    // "<command>: hook <event>: <command or url>", "<command>: allowed tool <tool>".
    QStringList commandGrants;
    QStringList commands;    // commands and skills, by name
    // Each bundle line of mcpServers with its file, for showing what its manifest starts.
    QList<std::pair<QString, QString>> bundleFiles;
    // The folder holds more than its files can be checked by (entries, depth or size): what it
    // runs is refused, since a change past the limits would go unseen.
    bool filesPastLimits = false;

    // Whether enabling the plugin starts anything on this computer.
    bool runsCode() const
    {
        return !hooks.isEmpty() || !mcpServers.isEmpty() || !lspServers.isEmpty() || !commandGrants.isEmpty();
    }
    bool isEmpty() const { return !runsCode() && agents.isEmpty() && commands.isEmpty(); }
};

enum class PluginFolderRole { installed, installSource };

// Read by the loaders' own functions, every entry listed. Never fails: an unreadable part is left
// out. Downloads nothing (a bundle is named, not opened). A folder about to be installed is read
// as the install will lay it out.
PluginComponentSummary summarizePluginFolder(const QString& folder, const QString& pluginId,
                                             PluginFolderRole role = PluginFolderRole::installed);
struct LoadedPlugin;
// The same of a plugin already read from its folder.
PluginComponentSummary summarizeLoadedPlugin(const LoadedPlugin& plugin);
// Only what the consent lists (hooks, servers, language servers, agents, and the commands and
// skills that bring hooks or allowed tools): no other commands or skills.
PluginComponentSummary summarizeWhatPluginStarts(const LoadedPlugin& plugin);

// What the bundle file's manifest starts (its command line, environment and per-platform
// variants), for the user to read beside its line; empty when it cannot be read. Reads the
// archive: off the loop.
QString mcpbBundleRunsShown(const QString& archive);

// The part of a consent line after what it shows first (shown: those fields of the loader's
// output): every other field, as JSON, but those that only say when or how long it runs. Empty
// when nothing else is set.
QString consentLineRest(Json output, const QStringList& shown);

// What enabling starts, counted for the user in the interface language ("2 hooks, 1 MCP server");
// empty when it starts nothing.
QString pluginRunsShown(qsizetype hooks, qsizetype mcpServers, qsizetype lspServers, qsizetype agents);

} // namespace tallisk
