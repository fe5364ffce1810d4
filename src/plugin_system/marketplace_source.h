#pragma once

#include "plugin_system/plugin_manifest.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>
#include <variant>

namespace tallisk {

// Marketplace names are chosen by whoever publishes a catalog; a few are trusted as official.
bool isOfficialMarketplaceName(const QString& name);
bool isBlockedOfficialName(const QString& name);
// Throws FormatError with the first rule the name breaks.
void validateMarketplaceName(const QString& name);
// autoUpdate: the known marketplace's own switch, or none for the default.
bool isMarketplaceAutoUpdate(const QString& name, std::optional<bool> autoUpdate);

// The public git hosts that shorthands and source archives refer to. Settings: tests point
// them at loopback servers.
struct PluginGitHosts {
    QString primary;
    QString secondary;
    // Archive URLs use this scheme; the public hosts are https only.
    QString archiveScheme = QStringLiteral("https");
};
const PluginGitHosts& pluginGitHosts();
void setPluginGitHosts(PluginGitHosts hosts);

using StringPairs = QList<std::pair<QString, QString>>;

struct UrlMarketplaceSource {
    QString url;
    std::optional<StringPairs> headers;
    bool operator==(const UrlMarketplaceSource&) const = default;
};
struct GithubMarketplaceSource {
    QString repo;
    std::optional<QString> ref, path;
    std::optional<QStringList> sparsePaths;
    bool operator==(const GithubMarketplaceSource&) const = default;
};
struct GitMarketplaceSource {
    QString url;
    std::optional<QString> ref, path;
    std::optional<QStringList> sparsePaths;
    bool operator==(const GitMarketplaceSource&) const = default;
};
struct NpmMarketplaceSource {
    QString package;
    bool operator==(const NpmMarketplaceSource&) const = default;
};
struct ZipMarketplaceSource {
    QString url;
    bool operator==(const ZipMarketplaceSource&) const = default;
};
struct FileMarketplaceSource {
    QString path;
    bool operator==(const FileMarketplaceSource&) const = default;
};
struct DirectoryMarketplaceSource {
    QString path;
    bool operator==(const DirectoryMarketplaceSource&) const = default;
};
struct HostPatternMarketplaceSource {
    QString hostPattern;
    bool operator==(const HostPatternMarketplaceSource&) const = default;
};
struct PathPatternMarketplaceSource {
    QString pathPattern;
    bool operator==(const PathPatternMarketplaceSource&) const = default;
};

struct SettingsMarketplacePlugin {
    QString name;
    PluginSource source;
    std::optional<QString> description, version;
    std::optional<bool> strict;
    bool operator==(const SettingsMarketplacePlugin&) const = default;

    static SettingsMarketplacePlugin fromJson(const Json& object);
    Json toJson() const;
};
struct SettingsMarketplaceSource {
    QString name;
    QList<SettingsMarketplacePlugin> plugins;
    std::optional<PluginAuthor> owner;
    bool operator==(const SettingsMarketplaceSource&) const = default;
};

using MarketplaceSource =
    std::variant<UrlMarketplaceSource, GithubMarketplaceSource, GitMarketplaceSource, NpmMarketplaceSource, ZipMarketplaceSource,
                 FileMarketplaceSource, DirectoryMarketplaceSource, HostPatternMarketplaceSource, PathPatternMarketplaceSource,
                 SettingsMarketplaceSource>;

// Throws FormatError (or JsonTypeError for a field of the wrong type).
MarketplaceSource marketplaceSourceFromJson(const Json& value);
Json marketplaceSourceToJson(const MarketplaceSource& source);
// The JSON "source" value: "url", "github", ….
QString marketplaceSourceKind(const MarketplaceSource& source);

// The typed text of the add-marketplace field: an error text, a source, or neither when the
// text is not recognised. Touches the disk only for local paths.
struct ParsedMarketplaceInput {
    std::optional<QString> error;
    std::optional<MarketplaceSource> source;
};
ParsedMarketplaceInput parseMarketplaceInput(const QString& input);

} // namespace tallisk
