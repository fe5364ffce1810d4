#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>
#include <variant>

namespace tallisk {

// Format errors of this module are FormatError (utils/failures.h); a value of the wrong JSON
// type is a JsonTypeError, which callers treat as any other failed load.

struct PluginAuthor {
    QString name;
    std::optional<QString> email;
    std::optional<QString> url;
    bool operator==(const PluginAuthor&) const = default;

    // A plain string is the name alone.
    static PluginAuthor fromJson(const Json& value);
    Json toJson() const;
};

enum class PluginUserConfigType { string, number, boolean, directory, file };
QString pluginUserConfigTypeName(PluginUserConfigType type);

struct PluginUserConfigOption {
    PluginUserConfigType type = PluginUserConfigType::string;
    QString title;
    QString description;
    std::optional<bool> required;
    Json defaultValue; // null when absent
    std::optional<bool> multiple;
    std::optional<bool> sensitive;
    std::optional<double> min;
    std::optional<double> max;
    bool operator==(const PluginUserConfigOption&) const = default;

    static PluginUserConfigOption fromJson(const Json& object);
    Json toJson() const;
};

// Option key -> declaration, in document order.
using PluginUserConfigMap = QList<std::pair<QString, PluginUserConfigOption>>;
std::optional<PluginUserConfigMap> parseUserConfigMap(const Json& value);
Json userConfigMapToJson(const PluginUserConfigMap& map);
const PluginUserConfigOption* findUserConfigOption(const PluginUserConfigMap& map, const QString& key);

struct PluginManifestChannel {
    QString server;
    std::optional<QString> displayName;
    std::optional<PluginUserConfigMap> userConfig;
    bool operator==(const PluginManifestChannel&) const = default;

    static PluginManifestChannel fromJson(const Json& object);
    Json toJson() const;
};

// One value of the object form of a manifest's "commands": exactly one of source and content.
struct CommandMetadata {
    std::optional<QString> source;
    std::optional<QString> content;
    std::optional<QString> description;
    std::optional<QString> argumentHint;
    std::optional<QString> model;
    std::optional<QStringList> allowedTools;
    bool operator==(const CommandMetadata&) const = default;

    static CommandMetadata fromJson(const Json& object);
    Json toJson() const;
};

// The keys a manifest and a marketplace entry share, from "version" to "userConfig". Raw values
// stay as parsed (null when absent).
struct PluginManifestBody {
    std::optional<QString> version;
    std::optional<QString> description;
    std::optional<QString> descriptionZh;
    std::optional<PluginAuthor> author;
    std::optional<QString> homepage;
    std::optional<QString> repository;
    std::optional<QString> license;
    QStringList keywords;
    QStringList dependencies; // normalised references
    Json hooks;
    Json commands;
    Json agents;
    Json skills;
    Json outputStyles;
    std::optional<QList<PluginManifestChannel>> channels;
    Json mcpServers;
    Json lspServers;
    std::optional<Json> settings;
    std::optional<PluginUserConfigMap> userConfig;
    bool operator==(const PluginManifestBody&) const = default;

    static PluginManifestBody fromJson(const Json& object);
    void writeJson(Json& out) const;
};

struct PluginManifest : PluginManifestBody {
    QString name;
    bool operator==(const PluginManifest&) const = default;

    static PluginManifest fromJson(const Json& object);
    Json toJson() const;
};

struct LocalPluginSource {
    QString source;
    bool operator==(const LocalPluginSource&) const = default;
};
struct NpmPluginSource {
    QString package;
    std::optional<QString> version, registry;
    bool operator==(const NpmPluginSource&) const = default;
};
struct PipPluginSource {
    QString package;
    std::optional<QString> version, registry;
    bool operator==(const PipPluginSource&) const = default;
};
struct UrlPluginSource {
    QString url;
    std::optional<QString> ref, sha;
    bool operator==(const UrlPluginSource&) const = default;
};
struct GithubPluginSource {
    QString repo;
    std::optional<QString> ref, sha;
    bool operator==(const GithubPluginSource&) const = default;
};
struct GitSubdirPluginSource {
    QString url;
    QString path;
    std::optional<QString> ref, sha;
    bool operator==(const GitSubdirPluginSource&) const = default;
};
using PluginSource = std::variant<LocalPluginSource, NpmPluginSource, PipPluginSource, UrlPluginSource, GithubPluginSource,
                                  GitSubdirPluginSource>;
PluginSource pluginSourceFromJson(const Json& value);
Json pluginSourceToJson(const PluginSource& source);

struct PluginMarketplaceEntry : PluginManifestBody {
    QString name;
    PluginSource source;
    std::optional<QString> category;
    std::optional<QStringList> tags;
    bool strict = true;
    bool operator==(const PluginMarketplaceEntry&) const = default;

    static PluginMarketplaceEntry fromJson(const Json& object);
    Json toJson() const;
};

// Throws FormatError for an empty name or one with a space.
void validatePluginName(const QString& name);
// A name or name@marketplace with any "@^version" constraint removed; none when invalid.
std::optional<QString> normalizeDependencyRef(const Json& value);

struct ParsedPluginIdentifier {
    QString name;
    std::optional<QString> marketplace;
    bool operator==(const ParsedPluginIdentifier&) const = default;
};
ParsedPluginIdentifier parsePluginIdentifier(const QString& identifier);

QString localizedPluginDescription(const std::optional<QString>& description, const std::optional<QString>& descriptionZh,
                                   bool preferChinese);

} // namespace tallisk
