/*
 * Turns a plugin's folder into a LoadedPlugin: it reads the manifest, finds where commands, agents
 * and skills lie, and merges the hooks. createPluginFromPath() drives the rest, and
 * pluginPathInside() is the gate that component paths from the manifest pass before they are
 * looked up here. An unusable manifest ends the load with an exception, whereas a path that is
 * missing or leads outside is added to the errors and skipped. Command and skill files are only
 * located here, not parsed.
 */
#include "plugin_system/plugin_loader_core.h"

#include "plugin_system/plugin_hooks.h"
#include "plugin_system/plugin_manifest.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <filesystem>
#include <system_error>

namespace tallisk {

namespace {

// Relative to the plugin's root, and used when the caller names no manifest.
const char* kManifestRelative = ".dovivo-plugin/plugin.json";

// other covers what exists but is neither folder nor regular file, such as a socket; callers below
// report it like a missing path.
enum class PathKind { missing, folder, file, other };

// What is at path, following links. An operating-system failure other than "no such entry"
// escapes as a file error, so a folder we may not read is not reported as missing.
PathKind pathKind(const QString& path, const char* failure)
{
    // The native call would stop at a NUL and look at a shorter path.
    if (path.contains(QChar(0)))
        return PathKind::missing;
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::path(path.toStdU16String()), ec);
    // The type decides, not ec: status() gives not_found for a missing entry and none for a failed
    // query. ec only supplies the text of the message.
    switch (status.type()) {
    case std::filesystem::file_type::not_found:
        return PathKind::missing;
    case std::filesystem::file_type::none:
        throw Error(ErrorKind::file,
                    QStringLiteral("%1, path = '%2' (OS Error: %3, errno = %4)")
                        .arg(QLatin1String(failure), path, QString::fromLocal8Bit(ec.message()), QString::number(ec.value())));
    case std::filesystem::file_type::directory:
        return PathKind::folder;
    case std::filesystem::file_type::regular:
        return PathKind::file;
    default:
        return PathKind::other;
    }
}

// The added slash keeps "/p/acme-old" from counting as inside "/p/acme". Both paths must already
// be cleaned, since this compares text only; the folder itself counts as inside.
bool isInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

} // namespace

// Returns the cleaned absolute path, or nullopt if it leaves the root. With root "/p/acme",
// "./x/../a.md" gives "/p/acme/a.md", while "../b.md" is refused. The target need not exist, so
// callers can report it as not found themselves.
std::optional<QString> pluginPathInside(const QString& root, const QString& relative)
{
    // isAbsolutePath() follows the platform's rules; the further tests refuse drive letters and
    // leading backslashes on systems that do not treat them as absolute.
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) || relative.startsWith(u'\\') || relative.startsWith(u'/')
        || (relative.size() >= 2 && relative[1] == u':'))
        return std::nullopt;
    const QString base = QDir::cleanPath(root);
    // Backslashes are turned before cleaning, so that "..\b.md" is folded like "../b.md" and
    // caught by the test below.
    const QString full = QDir::cleanPath(base + u'/' + QString(relative).replace(u'\\', u'/'));
    if (!isInside(full, base))
        return std::nullopt;
    // A path with a NUL names nothing the system can reach; the existence test says so.
    if (full.contains(QChar(0)))
        return full;
    // A link inside the plugin may still lead out of it: judge where it resolves to.
    const QString realBase = QFileInfo(base).canonicalFilePath();
    const QString realFull = QFileInfo(full).canonicalFilePath();
    // canonicalFilePath() is empty for something that does not exist, and then the comparison of
    // the texts above decides. The root is resolved as well, because it may itself be reached
    // through a link.
    if (!realBase.isEmpty() && !realFull.isEmpty() && !isInside(realFull, realBase))
        return std::nullopt;
    return full;
}

// An absent file is nullopt, a path leading out throws, so callers can tell "not provided" from
// "not allowed". Without reads the disk is asked directly.
std::optional<Json> readPluginComponentJson(const QString& root, const QString& relative, PluginFileReads* reads)
{
    const std::optional<QString> full = pluginPathInside(root, relative);
    if (!full)
        throw Error(ErrorKind::file, QStringLiteral("Path escapes the plugin folder: %1").arg(relative));
    if (reads) {
        // What the first read found stands, a file removed or added since included.
        const RegularFileRead::Status status = reads->read(*full, root, kMaxPluginJsonBytes).status;
        // Only these two count as absent; any other status goes on to readPluginContentJson() with
        // the same reads.
        if (status == RegularFileRead::Status::missing || status == RegularFileRead::Status::notRegular)
            return std::nullopt;
    } else if (!QFileInfo(*full).isFile()) {
        return std::nullopt;
    }
    return readPluginContentJson(*full, root, reads);
}

// Accepts one string or an array: "a.md" gives one path, ["a.md", 3, "b.md"] gives two, and any
// other value gives none.
QStringList pluginPathList(const Json& value)
{
    QStringList out;
    if (value.is_string()) {
        out << QString::fromStdString(value.get<std::string>());
    } else if (value.is_array()) {
        for (const Json& e : value)
            if (e.is_string())
                out << QString::fromStdString(e.get<std::string>());
    }
    return out;
}

PluginManifest loadPluginManifest(const QString& root, const QString& relative, const QString& defaultName, const QString& source)
{
    // Serves the messages only; reading goes through relative, so that the check against leaving
    // the root applies.
    const QString manifestPath = QDir(root).filePath(relative);
    std::optional<Json> read;
    try {
        // As every other file of the plugin: a manifest that leads out of it is refused.
        read = readPluginComponentJson(root, relative);
    } catch (const std::exception& e) {
        throw FormatError(QStringLiteral("Corrupt plugin manifest at %1: %2").arg(manifestPath, QString::fromUtf8(e.what())));
    }
    // A plugin needs no manifest file: one with just a name and a description is made up for it.
    if (!read) {
        PluginManifest m;
        m.name = defaultName;
        m.description = QStringLiteral("Plugin from ") + source;
        return m;
    }
    const Json& json = *read;
    if (!json.is_object())
        throw FormatError(QStringLiteral("Invalid plugin manifest at %1: top level must be a JSON object").arg(manifestPath));
    // Caught only to add the manifest's path to the message; other exception types pass through
    // unchanged.
    try {
        return PluginManifest::fromJson(json);
    } catch (const FormatError& e) {
        throw FormatError(QStringLiteral("Invalid plugin manifest at %1: %2").arg(manifestPath, e.message()));
    }
}

// Keeps the order of the input and drops bad entries, each with an error, so the result may be
// shorter than paths. An operating-system failure in pathKind() is not collected but thrown to the
// caller.
QStringList validatePluginPaths(const QStringList& paths, const QString& root, const QString& pluginName,
                                const QString& pluginId, PluginComponent component, PluginErrors& errors)
{
    QStringList out;
    for (const QString& entry : paths) {
        const std::optional<QString> full = pluginPathInside(root, entry);
        if (!full) {
            errors << PluginError::generic(pluginId, pluginName,
                                           QStringLiteral("Path escapes the plugin folder: %1 (%2)").arg(entry, pluginComponentName(component)));
            continue;
        }
        const PathKind kind = pathKind(*full, "Exists failed");
        if (kind == PathKind::folder || kind == PathKind::file)
            out << *full;
        else
            errors << PluginError::pathNotFound(pluginId, pluginName, *full, component);
    }
    return out;
}

// Keeps nothing but "agent": {"agent": {"a": 1}, "b": 2} becomes {"agent": {"a": 1}}. An agent
// that is absent, empty or not an object gives nullopt, the same as no settings.
std::optional<Json> parsePluginSettings(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto it = value.find("agent");
    if (it == value.end() || !it->is_object() || it->empty())
        return std::nullopt;
    Json out = Json::object();
    out["agent"] = *it;
    return out;
}

// The two sources are not merged: a usable settings.json wins outright. One without a usable agent
// falls back to the manifest just as a missing one does.
std::optional<Json> loadPluginSettings(const QString& root, const PluginManifest& manifest)
{
    try {
        if (const std::optional<Json> json = readPluginComponentJson(root, QStringLiteral("settings.json")))
            if (std::optional<Json> parsed = parsePluginSettings(*json))
                return parsed;
    } catch (const std::exception&) {
        // A broken settings file, or one leading out of the plugin, falls back to the manifest's settings.
    }
    if (manifest.settings)
        return parsePluginSettings(*manifest.settings);
    return std::nullopt;
}

LoadedPluginResult createPluginFromPath(const QString& root, const QString& pluginId, bool enabled, const QString& defaultName,
                                        const std::optional<QString>& manifestPath)
{
    LoadedPluginResult result;
    PluginErrors& errors = result.errors;
    // A manifest path outside the root turns into one starting with ".." here and is refused while
    // loading. Exceptions from this call are not caught, so there is no result without a manifest.
    const PluginManifest manifest = loadPluginManifest(
        root, manifestPath ? QDir(root).relativeFilePath(*manifestPath) : QString::fromLatin1(kManifestRelative), defaultName, pluginId);
    LoadedPlugin& p = result.plugin;
    // Held by shared pointer, so copies of the plugin work with the same record of reads. The
    // manifest was read before it existed and is not part of it.
    p.reads = std::make_shared<PluginFileReads>();
    const QDir dir(root);
    // The default folder counts only when the manifest leaves the key null. An empty array is not
    // null, so it switches the folder off without naming another.
    auto defaultFolder = [&](const Json& key, const char* folder) -> std::optional<QString> {
        if (!key.is_null())
            return std::nullopt;
        const QString path = dir.filePath(QLatin1String(folder));
        if (QFileInfo(path).isDir())
            return path;
        return std::nullopt;
    };
    p.commandsPath = defaultFolder(manifest.commands, "commands");
    p.agentsPath = defaultFolder(manifest.agents, "agents");
    p.skillsPath = defaultFolder(manifest.skills, "skills");

    if (!manifest.commands.is_null()) {
        const Json& commands = manifest.commands;
        // The first entry alone decides the form: {"ship": {"source": "ship.md"}} is read as
        // metadata. Any other object goes to pluginPathList(), which finds no paths in it.
        const bool objectForm = commands.is_object() && !commands.empty() && commands.begin()->is_object()
                                && (commands.begin()->contains("source") || commands.begin()->contains("content"));
        if (objectForm) {
            QList<std::pair<QString, CommandMetadata>> metadata;
            for (auto it = commands.begin(); it != commands.end(); ++it) {
                if (!it->is_object())
                    continue;
                const QString key = QString::fromStdString(it.key());
                CommandMetadata m;
                try {
                    m = CommandMetadata::fromJson(*it);
                } catch (const FormatError& e) {
                    errors << PluginError::componentLoadFailed(pluginId, manifest.name, PluginComponent::commands, key, e.message());
                    continue;
                }
                if (m.source) {
                    const std::optional<QString> full = pluginPathInside(root, *m.source);
                    if (!full) {
                        errors << PluginError::generic(pluginId, manifest.name,
                                                       QStringLiteral("Path escapes the plugin folder: %1 (commands)").arg(*m.source));
                    } else if (pathKind(*full, "Cannot check existence of file") == PathKind::file) {
                        // Both lists are needed: commandsPaths makes Build visit the file, and the
                        // metadata lets it find the key that names the command.
                        p.commandsPaths << *full;
                        metadata.append({key, m});
                    } else {
                        errors << PluginError::pathNotFound(pluginId, manifest.name, *full, PluginComponent::commands);
                    }
                } else {
                    // Without a source there is no path to check; Build takes the command from the
                    // entry's content.
                    metadata.append({key, m});
                }
            }
            if (!metadata.isEmpty())
                p.commandsMetadata = std::move(metadata);
        } else {
            p.commandsPaths = validatePluginPaths(pluginPathList(commands), root, manifest.name, pluginId, PluginComponent::commands, errors);
        }
    }
    if (!manifest.agents.is_null())
        p.agentsPaths = validatePluginPaths(pluginPathList(manifest.agents), root, manifest.name, pluginId, PluginComponent::agents, errors);
    if (!manifest.skills.is_null())
        p.skillsPaths = validatePluginPaths(pluginPathList(manifest.skills), root, manifest.name, pluginId, PluginComponent::skills, errors);
    // The paths are not kept; the call is made for the errors it adds.
    if (!manifest.outputStyles.is_null())
        (void)validatePluginPaths(pluginPathList(manifest.outputStyles), root, manifest.name, pluginId, PluginComponent::outputStyles, errors);

    p.hooksConfig = loadAndMergePluginHooks(manifest, root, pluginId, errors);
    (void)loadPluginSettings(root, manifest);

    // What the plugin brings (agents, skills, servers) is named after the plugin the user
    // installed, never after one its manifest claims to be.
    const QString installedName = parsePluginIdentifier(pluginId).name;
    // This name prefixes the commands and skills. p.manifest keeps the name the manifest gave,
    // which the errors above also use.
    p.name = installedName.isEmpty() ? manifest.name : installedName;
    p.manifest = manifest;
    p.path = root;
    p.source = pluginId;
    p.repository = pluginId;
    p.enabled = enabled;
    p.isBuiltin = false;
    return result;
}

} // namespace tallisk
