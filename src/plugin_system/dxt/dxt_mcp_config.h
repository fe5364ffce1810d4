#pragma once

#include "plugin_system/dxt/dxt_manifest.h"
#include "services/mcp/mcp_config.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <utility>

namespace tallisk {

// Placeholder name (HOME, DESKTOP, DOCUMENTS, DOWNLOADS) to folder; empty when unknown.
using DxtSystemDirectories = QList<std::pair<QString, QString>>;
DxtSystemDirectories getSystemDirectories();

// The bundle's start description (its Windows override applied) as a stdio server entry, with
// ${__dirname}, ${/}, the system folders and ${user_config.KEY} filled in. Throws FormatError
// when the manifest gives no command.
McpServerConfig getMcpConfigForManifest(const QString& folder, const McpbManifest& manifest, const DxtSystemDirectories& systemDirectories,
                                        const Json& values);

QString dxtSubstitute(const QString& text, const QString& folder, const DxtSystemDirectories& systemDirectories, const Json& values);
// An argument that is exactly one list option becomes one argument per item.
QStringList dxtSubstituteArg(const QString& argument, const QString& folder, const DxtSystemDirectories& systemDirectories, const Json& values);

} // namespace tallisk
