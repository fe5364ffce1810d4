#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::sourceFilesMatching;

// A plugin reaches the hooks, servers, language servers and commands only through the load that
// compares what it would start with what the user agreed to: its folder is read into a plugin in
// that load, in the consent's own summary and for the names removal forgets, nowhere else.
TEST(PluginConsentRules, PluginsAreStartedOnlyThroughTheLoadThatChecksTheConsent)
{
    EXPECT_EQ(sourceFilesMatching(R"(\bcreatePluginFromPath\s*\()",
                                  {"plugin_system/plugin_loader_core.h", "plugin_system/plugin_loader_core.cpp", "plugin_system/plugin_manager.cpp",
                                   "plugin_system/plugin_components.cpp", "plugin_system/plugin_removal.cpp"}),
              QStringList());
}

// A consent is recorded where the user was shown what the plugin runs (the enabling dialog), or
// reset to nothing agreed where the user was shown nothing of it (the install tool, whether given
// an archive or a folder: its request shows the model's call, not a consent).
TEST(PluginConsentRules, ConsentsAreRecordedOnlyWhereTheUserWasAsked)
{
    EXPECT_EQ(sourceFilesMatching(R"(\bPluginConsent::record(Installed)?\s*\()", {"app/settings/plugins/plugin_detail_page.cpp"}), QStringList());
    EXPECT_EQ(sourceFilesMatching(R"(\bPluginConsent::reset\s*\()", {"tools/install_plugin_tool.cpp"}), QStringList());
    EXPECT_EQ(sourceFilesMatching(R"("consented_plugins\.json")", {"plugin_system/plugin_consent.cpp"}), QStringList());
    const QString tool = tallisk::test::sourceText(QStringLiteral("src/tools/install_plugin_tool.cpp"));
    EXPECT_FALSE(tool.contains(QRegularExpression(QStringLiteral(R"(\bPluginConsent::record(Installed)?\s*\()"))))
        << "the install tool records nothing agreed, never what a plugin runs";
    EXPECT_TRUE(tool.contains(QRegularExpression(QStringLiteral(R"(\bPluginConsent::reset\s*\()"))))
        << "what the tool installs starts with nothing agreed, whatever a plugin of its name had";
}

// Only the load of enabled plugins turns an enabling from before consents were kept into a
// record; every other look at a consent (pages, lists, the install tool) writes nothing.
TEST(PluginConsentRules, OnlyTheLoadTakesAnEarlierEnablingAsAgreed)
{
    EXPECT_EQ(sourceFilesMatching(R"(\bPluginConsent::(unagreedAtLoad|endOfLoad)\s*\()", {"plugin_system/plugin_manager.cpp"}), QStringList());
    const QString consent = tallisk::test::sourceText(QStringLiteral("src/plugin_system/plugin_consent.cpp"));
    const QString asking = tallisk::test::definitionStartingWith(consent, QStringLiteral("QStringList unagreedLines("));
    ASSERT_FALSE(asking.isEmpty());
    EXPECT_FALSE(asking.contains(QStringLiteral("writeRecords"))) << "asking what is agreed writes nothing";
}

// A bundle runs from an extraction the application made afresh in its own folder: the one call
// that unpacks an archive fills an empty staging folder, never one a plugin could have shipped.
TEST(PluginConsentRules, BundlesAreExtractedOnlyIntoAFreshFolderOfTheApplications)
{
    EXPECT_EQ(sourceFilesMatching(R"(\bextractDxtArchive\s*\()",
                                  {"plugin_system/dxt/dxt_zip.h", "plugin_system/dxt/dxt_zip.cpp", "plugin_system/plugin_mcpb_handler.cpp"}),
              QStringList());
    const QString handler = tallisk::test::sourceText(QStringLiteral("src/plugin_system/plugin_mcpb_handler.cpp"));
    const QString extract = tallisk::test::definitionStartingWith(handler, QStringLiteral("McpbExtracted checkAndExtractMcpb("));
    ASSERT_FALSE(extract.isEmpty());
    EXPECT_TRUE(extract.contains(QStringLiteral("extractDxtArchive(archive, staging.path())")));
    EXPECT_EQ(handler.count(QRegularExpression(QStringLiteral(R"(\bextractDxtArchive\s*\()"))), 1);
    const QString cache = tallisk::test::definitionStartingWith(handler, QStringLiteral("QString mcpbCacheDir("));
    ASSERT_FALSE(cache.isEmpty());
    EXPECT_TRUE(cache.contains(QStringLiteral("StandardFolders::applicationSupport()"))) << "the bundle cache is the application's own";
}

// A plugin's servers start with the option values the consent line showed: the loaders take them
// from what the checking load read, never from the settings again.
TEST(PluginConsentRules, ServersStartWithTheOptionValuesTheirConsentShowed)
{
    const QString mcp = tallisk::test::sourceText(QStringLiteral("src/plugin_system/plugin_mcp_loader.cpp"));
    const QString asRead = tallisk::test::definitionStartingWith(mcp, QStringLiteral("std::optional<PluginOptionValues> pluginMcpUserConfig("));
    ASSERT_FALSE(asRead.isEmpty());
    EXPECT_TRUE(asRead.contains(QStringLiteral("plugin.reads->options(")));
    EXPECT_EQ(mcp.count(QRegularExpression(QStringLiteral(R"(\bbuildMcpUserConfig\s*\()"))), 2) << "its definition and the reading that keeps it";
    for (const QString& line : mcp.split(u'\n'))
        if (line.contains(QRegularExpression(QStringLiteral(R"(\bresolvePluginMcpEnvironment\s*\()"))) && !line.startsWith(QLatin1String("McpServerConfig ")))
            EXPECT_TRUE(line.contains(QStringLiteral("pluginMcpUserConfig("))) << line.toStdString();
    const QString lsp = tallisk::test::sourceText(QStringLiteral("src/plugin_system/plugin_lsp_loader.cpp"));
    EXPECT_FALSE(lsp.contains(QRegularExpression(QStringLiteral(R"(\bloadPluginOptions\s*\()"))));
    const QString storage = tallisk::test::sourceText(QStringLiteral("src/plugin_system/plugin_options_storage.cpp"));
    EXPECT_TRUE(tallisk::test::definitionStartingWith(storage, QStringLiteral("PluginOptionValues pluginOptionsAsRead(")).contains(QStringLiteral("plugin.reads->options(")));
}

// Earlier enablings turn into records only through the consent store, which alone reads and sets
// the registry's mark that consents are kept.
TEST(PluginConsentRules, OnlyTheConsentStoreReadsTheMarkThatConsentsAreKept)
{
    EXPECT_EQ(sourceFilesMatching(R"(\b(markConsentsKept|writtenBeforeConsentsKept)\s*\()",
                                  {"plugin_system/installed_plugins_manager.h", "plugin_system/installed_plugins_manager.cpp", "plugin_system/plugin_consent.cpp"}),
              QStringList());
}

// The first load over the user's settings ends the taking of earlier enablings as agreed, so a
// load is never handed a map made up in place of settings not read yet: an empty object there
// would read as "none enabled" and leave a plugin enabled afterwards taken as agreed.
TEST(PluginConsentRules, ALoadIsGivenTheUsersMapOrNone)
{
    for (const QString& file : tallisk::test::sourceFilesMatching(R"(\bloadAllPlugins\s*\()", {}))
        for (const QString& line : tallisk::test::sourceText(QStringLiteral("src/") + file).split(u'\n'))
            if (line.contains(QRegularExpression(QStringLiteral(R"(\bloadAllPlugins\s*\()"))))
                EXPECT_FALSE(line.contains(QStringLiteral("Json::object()"))) << file.toStdString() << ": " << line.toStdString();
    const QString list = tallisk::test::sourceText(QStringLiteral("src/plugin_system/plugin_list_provider.cpp"));
    const QString user = tallisk::test::definitionStartingWith(list, QStringLiteral("Json userEnabledPlugins("));
    ASSERT_FALSE(user.isEmpty());
    EXPECT_TRUE(user.contains(QStringLiteral("if (!settings)\n        return Json();"))) << "settings not read give no map";
}
