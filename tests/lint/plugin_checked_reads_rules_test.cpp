#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::sourceLinesMatching;

namespace {

// The files that build what a loaded plugin starts: its servers, language servers, agents,
// commands and the consent's lines of them. (The bundle handler extracts only an archive whose
// digest is the one the load read.)
const QStringList& loaderFiles()
{
    static const QStringList files{
        QStringLiteral("plugin_system/plugin_mcp_loader.cpp"), QStringLiteral("plugin_system/plugin_lsp_loader.cpp"),
        QStringLiteral("plugin_system/plugin_agents.cpp"),     QStringLiteral("plugin_system/plugin_loader.cpp"),
        QStringLiteral("plugin_system/plugin_components.cpp"),
    };
    return files;
}

} // namespace

// What a loaded plugin starts is read through the reads its load keeps, so it is what the
// consent was checked on: a read of a plugin file by name in a loader would start whatever the
// file holds by then. Only the building of the record itself (manifest, hooks, settings, parsed
// into it at once) and the install's look at a source folder read without them.
TEST(PluginCheckedReadsRules, LoadersReadAPluginsFilesThroughItsLoadsReads)
{
    const QRegularExpression call(QStringLiteral(
        R"(\b(readPluginPromptFile|readPluginComponentJson|loadMcpServersFromFile|loadLspServersFromFile)\s*\((?![^;]*\breads\b))"));
    const QStringList building{QStringLiteral("plugin_system/plugin_json.h"), QStringLiteral("plugin_system/plugin_json.cpp"),
                               QStringLiteral("plugin_system/plugin_loader_core.h"), QStringLiteral("plugin_system/plugin_loader_core.cpp"),
                               QStringLiteral("plugin_system/plugin_hooks.cpp"), QStringLiteral("plugin_system/plugin_installation.cpp"),
                               QStringLiteral("plugin_system/plugin_mcp_loader.h")};
    EXPECT_EQ(sourceLinesMatching(call, [&](const QString& rel) { return !building.contains(rel); }), QStringList());
    // Nor around them, by a reader of its own: every file a plugin brought is read through
    // readPluginFileWithin, which follows no link out of the plugin and none swapped in since a
    // listing. The record's own building reads the same way, and so does the install, whose copy
    // keeps the plugin's links.
    const QRegularExpression raw(QStringLiteral(
        R"(\b(readRegularFile|readOwnRegularFile|readSameRegularFile|readFileBytes|readPluginJsonFile)\s*\(|\bQFile\s+\w+\s*\(|\bQFile::(copy|rename)\b)"));
    const QStringList recordBuilding{QStringLiteral("plugin_system/plugin_loader_core.cpp"), QStringLiteral("plugin_system/plugin_hooks.cpp"),
                                     QStringLiteral("plugin_system/plugin_installation.cpp")};
    EXPECT_EQ(sourceLinesMatching(raw, [&](const QString& rel) { return loaderFiles().contains(rel) || recordBuilding.contains(rel); }),
              QStringList());
}
