#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::sourceFilesMatching;

// What a plugin stored (options, secrets, its servers' OAuth tokens and client ids) goes with its
// last installation and with its marketplace, so every uninstall and every marketplace removal
// goes through plugin_removal, which forgets it; the operations underneath are called only there.
TEST(PluginStateRules, PluginsLeaveOnlyThroughTheRemovalThatForgetsWhatTheyStored)
{
    EXPECT_EQ(sourceFilesMatching(R"(\b(uninstallPlugin|removeMarketplace|forgetStoredPluginState)\s*\()",
                                  {"plugin_system/plugin_removal.cpp", "plugin_system/plugin_manager.h", "plugin_system/plugin_manager.cpp",
                                   "plugin_system/marketplace_operations.h", "plugin_system/marketplace_operations.cpp",
                                   "plugin_system/plugin_options_persistence.h", "plugin_system/plugin_options_persistence.cpp"}),
              QStringList());
}

// A package one registry served must never be handed out for a request naming another: the
// npm cache folder is chosen in one place, per registry.
TEST(PluginStateRules, TheNpmCacheIsChosenPerRegistryInOnePlace)
{
    EXPECT_EQ(sourceFilesMatching(R"("npm-cache")", {"plugin_system/plugin_installers.cpp"}), QStringList());
    EXPECT_EQ(sourceFilesMatching(R"(\bnpmInstallArguments\s*\()", {"plugin_system/plugin_installers.h", "plugin_system/plugin_installers.cpp"}),
              QStringList());
}

// Whether "Acme" and "acme" are one folder is the disk's to say (macOS disks fold case, Linux
// ones keep it), asked through PluginDirectories::nameCaseIn, never fixed by the platform.
TEST(PluginStateRules, NameCaseIsAskedOfTheDisk)
{
    EXPECT_EQ(tallisk::test::sourceLinesMatching(
                  QRegularExpression(R"(constexpr\s+Qt::CaseSensitivity|Qt::CaseSensitivity\s+\w+\s*=\s*Qt::Case)"),
                  [](const QString& rel) { return rel.startsWith(QLatin1String("plugin_system/")) && rel != u"plugin_system/plugin_directories.cpp"; }),
              QStringList());
}

// An archive of thousands of entries takes seconds to write out: the loop awaits the worker's
// extraction, and only the installer that already runs on a worker extracts in place.
TEST(PluginStateRules, ArchivesAreExtractedOnAWorker)
{
    const QStringList allowed{"plugin_system/plugin_installers.h", "plugin_system/plugin_installers.cpp", "plugin_system/plugin_installation.cpp"};
    EXPECT_EQ(tallisk::test::sourceLinesMatching(QRegularExpression(R"(\bextractZip\s*\()"),
                                                  [&](const QString& rel) { return rel.startsWith(QLatin1String("plugin_system/")) && !allowed.contains(rel); }),
              QStringList());
}

// A plugin's MCP server is named in one place, with its marketplace, so that its rules, token and
// client id are its own; the language servers' names are not kept anywhere.
TEST(PluginStateRules, PluginServerNamesAreBuiltInOnePlace)
{
    EXPECT_EQ(sourceFilesMatching(R"("plugin:"\)?\s*\+)", {"plugin_system/plugin_mcp_loader.cpp", "plugin_system/plugin_lsp_loader.cpp"}), QStringList());
}

// An id that passes to a plugin from another source passes without what the one before stored
// or was agreed to: a marketplace replaced by another of its name is added only through
// plugin_removal, and a caller that resets an id's consent forgets its stored state too.
TEST(PluginStateRules, AnIdTakenByAnotherSourceStartsWithNothingStored)
{
    EXPECT_EQ(sourceFilesMatching(R"(\baddMarketplace\s*\([^;]*,[^;]*,)",
                                  {"plugin_system/plugin_removal.cpp", "plugin_system/marketplace_operations.h", "plugin_system/marketplace_operations.cpp"}),
              QStringList());
    QStringList resetting;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (text.contains(QRegularExpression(R"(\bPluginConsent::reset\s*\()")) && !text.contains(QLatin1String("forgetPluginBefore")))
            resetting << rel;
    });
    EXPECT_EQ(resetting, QStringList());
}
