#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A plugin's folder may hold links its author shipped, so its own JSON files, the manifest
// included, are read through readPluginComponentJson, which refuses a file that resolves outside
// the plugin. The raw reader is left to the app's own records.
TEST(PluginComponentReadsRules, APluginsOwnJsonFilesAreReadThroughTheInsideCheck)
{
    const QStringList allowed{
        QStringLiteral("plugin_system/plugin_json.h"),
        QStringLiteral("plugin_system/plugin_json.cpp"),
        // readPluginComponentJson itself.
        QStringLiteral("plugin_system/plugin_loader_core.cpp"),
        // The app's records: installed plugins, known marketplaces, the bundle cache's metadata,
        // the consents.
        QStringLiteral("plugin_system/installed_plugins_manager.cpp"),
        QStringLiteral("plugin_system/plugin_consent.cpp"),
        QStringLiteral("plugin_system/known_marketplaces.cpp"),
        QStringLiteral("plugin_system/plugin_mcpb_handler.cpp"),
    };
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\breadPluginJsonFile\s*\()"), allowed), QStringList());
}
