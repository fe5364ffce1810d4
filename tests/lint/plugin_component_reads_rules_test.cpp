#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A plugin's folder may hold links its author shipped, so its own JSON files, the manifest
// included, are read through readPluginComponentJson, which reads only a file that resolves inside
// the plugin. The reader by name is left to the app's own records.
TEST(PluginComponentReadsRules, APluginsOwnJsonFilesAreReadThroughTheInsideCheck)
{
    const QStringList allowed{
        QStringLiteral("plugin_system/plugin_json.h"),
        QStringLiteral("plugin_system/plugin_json.cpp"),
        // The app's records: installed plugins, known marketplaces, the bundle cache's metadata,
        // the consents.
        QStringLiteral("plugin_system/installed_plugins_manager.cpp"),
        QStringLiteral("plugin_system/plugin_consent.cpp"),
        QStringLiteral("plugin_system/known_marketplaces.cpp"),
        QStringLiteral("plugin_system/plugin_mcpb_handler.cpp"),
    };
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\breadPluginJsonFile\s*\()"), allowed), QStringList());
}
