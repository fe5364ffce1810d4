#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::definitionStartingWith;
using tallisk::test::sourceLinesMatching;
using tallisk::test::sourceText;

// Every load lists a plugin's bundle by its SHA-256 on the loader's thread. That hash is taken
// once per version of the file (rememberedMcpbSha256); a hash of the bundle's bytes of its own in
// the load's code would read the whole archive again at each load.
TEST(PluginBundleHashRules, ALoadHashesABundleOncePerVersion)
{
    const QString handler = sourceText(QStringLiteral("src/plugin_system/plugin_mcpb_handler.cpp"));
    const QString listed = definitionStartingWith(handler, QStringLiteral("QString mcpbBundleSha256("));
    ASSERT_FALSE(listed.isEmpty());
    EXPECT_TRUE(listed.contains(QLatin1String("rememberedMcpbSha256")));
    EXPECT_FALSE(listed.contains(QLatin1String("mcpbFileSha256")));
    const QStringList loadFiles{QStringLiteral("plugin_system/plugin_components.cpp"), QStringLiteral("plugin_system/plugin_manager.cpp"),
                                QStringLiteral("plugin_system/plugin_loader.cpp"), QStringLiteral("plugin_system/plugin_loader_core.cpp"),
                                QStringLiteral("plugin_system/plugin_mcp_loader.cpp")};
    const QRegularExpression hash(QStringLiteral(R"(\bQCryptographicHash\b)"));
    EXPECT_EQ(sourceLinesMatching(hash, [&](const QString& rel) { return loadFiles.contains(rel); }), QStringList());
}

// Every path that lists a bundle by its hash (the loader, the plugin providers, the settings
// pages, the install tool) goes through mcpbBundleSha256 and the one remembered hash, which on
// the loop reads nothing: a bundle not hashed yet is noted for the read-ahead on a worker.
TEST(PluginBundleHashRules, TheLoopNeverReadsABundle)
{
    const QString handler = sourceText(QStringLiteral("src/plugin_system/plugin_mcpb_handler.cpp"));
    const QString remembered = definitionStartingWith(handler, QStringLiteral("QString rememberedMcpbSha256("));
    ASSERT_FALSE(remembered.isEmpty());
    const qsizetype loopCheck = remembered.indexOf(QLatin1String("onTheLoop()"));
    EXPECT_GE(loopCheck, 0);
    EXPECT_LT(loopCheck, remembered.indexOf(QLatin1String("mcpbFileSha256(")));
    const QRegularExpression outside(QStringLiteral(R"(\b(mcpbBundleSha256|pluginFileSha256|rememberedMcpbSha256|mcpbFileSha256)\s*\()"));
    EXPECT_EQ(sourceLinesMatching(outside,
                                  [](const QString& rel) {
                                      return rel != u"plugin_system/plugin_mcpb_handler.cpp" && rel != u"plugin_system/plugin_mcpb_handler.h"
                                          && rel != u"plugin_system/plugin_components.cpp";
                                  }),
              QStringList());
}
