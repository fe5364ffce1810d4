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
