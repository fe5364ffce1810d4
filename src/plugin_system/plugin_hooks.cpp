/*
 * Turns a plugin's hook definitions into hooks grouped by event. Loading and use are separate
 * stages: loadAndMergePluginHooks gathers one plugin's definitions from its default file and its
 * manifest into a HooksConfig, and loadPluginHooksResolved later walks the loaded plugins, maps
 * event names to events and fills in plugin variables. During the merge each failing source
 * becomes an entry in errors and the remaining sources still load.
 */
#include "plugin_system/plugin_hooks.h"

#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// Format errors read as "FormatException: …", as every stored error text of the system does.
QString reasonText(const std::exception_ptr& error)
{
    // Rethrowing is how the stored exception's type is found. Errors with another code, and
    // exceptions of other types, leave the try block and get their text from failureText.
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (e.code() == u"format")
            return QStringLiteral("FormatException: ") + e.message();
    } catch (...) {
    }
    return failureText(error);
}

// The key for spotting duplicate files: two spellings or links that lead to one file give the same
// string. canonicalFilePath is empty for a path that doesn't exist, so the cleaned absolute path
// stands in.
QString realPath(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

// Each list value's object elements as groups; other values and elements are skipped.
HooksConfig groupsOf(const Json& events)
{
    HooksConfig out;
    for (auto it = events.begin(); it != events.end(); ++it) {
        // An event whose value is no list gets no entry, while an empty list gives an entry
        // without groups.
        if (!it->is_array())
            continue;
        HooksConfigEntry entry{QString::fromStdString(it.key()), {}};
        for (const Json& g : *it)
            if (g.is_object())
                entry.groups << HookMatcherGroup::fromJson(Json(g));
        out << std::move(entry);
    }
    return out;
}

// Appends the groups of an event already present and adds a new event at the end. With A:[1]
// merged and B:[2], A:[3] incoming, the result is A:[1,3], B:[2]. Even an empty incoming config
// makes merged non-empty as an optional.
void mergeInto(std::optional<HooksConfig>& merged, const HooksConfig& incoming)
{
    if (!merged) {
        merged = incoming;
        return;
    }
    // Working on a copy leaves merged as it was if an exception interrupts the loop.
    HooksConfig copy = *merged;
    for (const HooksConfigEntry& e : incoming) {
        auto it = std::find_if(copy.begin(), copy.end(), [&](const HooksConfigEntry& c) { return c.eventName == e.eventName; });
        if (it == copy.end())
            copy << e;
        else
            it->groups += e.groups;
    }
    merged = std::move(copy);
}

// Gives a resolved copy, so the plugin's stored configuration keeps its placeholders.
HookConfigPtr resolveHook(const HookConfig& hook, const LoadedPlugin& plugin, const QString& userId)
{
    std::shared_ptr<HookConfig> copy = hookWithResolvedTexts(
        hook, [&](const QString& text) { return substitutePluginVariables(text, plugin.path, plugin.source, userId); });
    // Only command hooks run in the background.
    if (copy->type() != HookType::command)
        copy->async = copy->asyncRewake = false;
    copy->pluginRoot = plugin.path;
    copy->source = HookSource::plugin;
    return copy;
}

} // namespace

HooksConfig loadPluginHooks(const QString& root, const QString& relative, const QString& pluginName)
{
    const std::optional<Json> read = readPluginComponentJson(root, relative);
    if (!read)
        throw Error(ErrorKind::file, QStringLiteral("Hooks file not found at %1 for plugin %2").arg(QDir(root).filePath(relative), pluginName));
    const Json& json = *read;
    if (!json.is_object())
        throw FormatError(QStringLiteral("hooks.json must contain a \"hooks\" object"));
    // A file needs the "hooks" wrapper; inline manifest objects go straight to groupsOf and hold
    // the events at their top level.
    const auto hooks = json.find("hooks");
    if (hooks == json.end() || !hooks->is_object())
        throw FormatError(QStringLiteral("hooks.json must contain a \"hooks\" object"));
    return groupsOf(*hooks);
}

std::optional<HooksConfig> loadAndMergePluginHooks(const PluginManifest& manifest, const QString& root,
                                                   const QString& pluginId, PluginErrors& errors)
{
    QStringList loaded;
    std::optional<HooksConfig> merged;
    const QString name = manifest.name;
    const QString defaultFile = QDir(root).filePath(QStringLiteral("hooks/hooks.json"));
    // A missing default file is no error, unlike a missing file the manifest names.
    if (QFileInfo::exists(defaultFile)) {
        try {
            merged = loadPluginHooks(root, QStringLiteral("hooks/hooks.json"), name);
            loaded << realPath(defaultFile);
        } catch (...) {
            errors << PluginError::hookLoadFailed(pluginId, name, reasonText(std::current_exception()));
        }
    }
    if (manifest.hooks.is_null())
        return merged;
    // A single string or object is treated as a list of one.
    const Json entries = manifest.hooks.is_array() ? manifest.hooks : Json::array({manifest.hooks});
    for (const Json& entry : entries) {
        if (entry.is_string()) {
            const QString relative = QString::fromStdString(entry.get<std::string>());
            const std::optional<QString> full = pluginPathInside(root, relative);
            if (!full) {
                errors << PluginError::generic(pluginId, name, QStringLiteral("Path escapes the plugin folder: %1 (hooks)").arg(relative));
                continue;
            }
            if (!QFileInfo(*full).isFile()) {
                errors << PluginError::pathNotFound(pluginId, name, *full, PluginComponent::hooks);
                continue;
            }
            // If the default file loaded, a manifest entry "./hooks/hooks.json" resolves to the
            // same path and is reported instead of adding its hooks twice.
            const QString real = realPath(*full);
            if (loaded.contains(real)) {
                errors << PluginError::hookLoadFailed(pluginId, name, QStringLiteral("Duplicate hooks file: resolves to already-loaded ") + real);
                continue;
            }
            try {
                mergeInto(merged, loadPluginHooks(root, relative, name));
                // Noted after a successful load, so a file that failed isn't later called a
                // duplicate.
                loaded << real;
            } catch (...) {
                errors << PluginError::hookLoadFailed(pluginId, name, reasonText(std::current_exception()));
            }
        } else if (entry.is_object()) {
            try {
                mergeInto(merged, groupsOf(entry));
            } catch (...) {
                errors << PluginError::hookLoadFailed(pluginId, name, reasonText(std::current_exception()));
            }
        }
    }
    return merged;
}

EventHookMap loadPluginHooksResolved(const QList<LoadedPlugin>& plugins, const QString& userId)
{
    EventHookMap result;
    for (const LoadedPlugin& plugin : plugins) {
        if (!plugin.enabled || !plugin.hooksConfig)
            continue;
        for (const HooksConfigEntry& entry : *plugin.hooksConfig) {
            const std::optional<HookEvent> event = HookEventX::fromWireName(entry.eventName);
            if (!event)
                continue;
            // Hooks of one event keep the order of plugins, then entries, groups and hooks within
            // a group.
            for (const HookMatcherGroup& group : entry.groups)
                for (const HookConfigPtr& hook : group.hooks)
                    result[*event].append(resolveHook(*hook, plugin, userId));
        }
    }
    return result;
}

} // namespace tallisk
