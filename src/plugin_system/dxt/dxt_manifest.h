#pragma once

#include "plugin_system/plugin_manifest.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace tallisk {

// Name to value, in the order the manifest gave them.
using McpbStringMap = QList<std::pair<QString, QString>>;

struct McpbPlatformOverride {
    std::optional<QString> command;
    std::optional<QStringList> args;
    std::optional<McpbStringMap> env;
    bool operator==(const McpbPlatformOverride&) const = default;
};

struct McpbMcpConfig {
    std::optional<QString> command;
    QStringList args;
    McpbStringMap env;
    QList<std::pair<QString, McpbPlatformOverride>> platformOverrides;
    bool operator==(const McpbMcpConfig&) const = default;
};

struct McpbServer {
    std::optional<McpbMcpConfig> mcpConfig;
    bool operator==(const McpbServer&) const = default;
};

// What a bundle's manifest.json keeps once checked; the name is also its MCP server's name.
struct McpbManifest {
    QString name;
    QString version;
    McpbServer server;
    std::optional<PluginUserConfigMap> userConfig;
    bool operator==(const McpbManifest&) const = default;
};

// Strict UTF-8 first; malformed bytes are a FormatError.
McpbManifest parseAndValidateManifestFromBytes(const QByteArray& bytes);
// Throws FormatError with the message of the first rule broken.
McpbManifest parseAndValidateManifestFromText(const QString& text);

} // namespace tallisk
