#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using tallisk::test::definitionStartingWith;
using tallisk::test::sourceFilesMatching;
using tallisk::test::sourceText;

// Each part of the summary that lists something a plugin starts is a kind of the consent, so its
// lines are recorded under that kind's word: a new part left out of the kinds would be agreed by
// a line of another kind that reads the same, or never asked about. Only the plain names of
// commands and skills are shown without being agreed.
TEST(PluginConsentKindsRules, EveryPartOfWhatAPluginStartsIsAKindOfTheConsent)
{
    const QString header = sourceText(QStringLiteral("src/plugin_system/plugin_components.h"));
    const QString summary = definitionStartingWith(header, QStringLiteral("struct PluginComponentSummary {"));
    ASSERT_FALSE(summary.isEmpty());
    const QString consent = sourceText(QStringLiteral("src/plugin_system/plugin_consent.cpp"));
    const QString kinds = definitionStartingWith(consent, QStringLiteral("const QList<Kind>& kinds()"));
    ASSERT_FALSE(kinds.isEmpty());
    const QStringList shownOnly{QStringLiteral("commands")};
    QStringList parts;
    const QRegularExpression member(QStringLiteral(R"(^\s*QStringList\s+(\w+)\s*;)"), QRegularExpression::MultilineOption);
    for (auto it = member.globalMatch(summary); it.hasNext();) {
        const QString part = it.next().captured(1);
        parts << part;
        if (!shownOnly.contains(part)) {
            EXPECT_TRUE(kinds.contains(QStringLiteral("&PluginComponentSummary::") + part)) << part.toStdString() << " is no kind of the consent";
        }
    }
    EXPECT_GE(parts.size(), 5) << "the summary's parts were not found";

    // The recorded lines are made from the kinds alone, never from a part named on its own.
    const QString lines = definitionStartingWith(consent, QStringLiteral("QStringList runLines("));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.contains(QStringLiteral("kinds()")));
    EXPECT_FALSE(lines.contains(QRegularExpression(QStringLiteral(R"(summary\.\w)"))));
    // and the consent's own lines are the only ones recorded, asked about or compared by an update.
    EXPECT_EQ(sourceFilesMatching(R"(\bPluginConsent::runLines\s*\()",
                                  {"plugin_system/plugin_manager.cpp", "plugin_system/plugin_installation.cpp",
                                   "app/settings/plugins/plugin_detail_page.cpp"}),
              QStringList());
}

// A plugin's language servers run only while it is enabled: the load of the enabled plugins tells
// the language-server managers what is still wanted, and the managers start only servers that the
// plugins' own list gave them.
TEST(PluginConsentKindsRules, LanguageServersFollowTheEnabledPlugins)
{
    EXPECT_EQ(sourceFilesMatching(R"(\bretainLspServers\s*\()",
                                  {"services/lsp/lsp_server_manager.h", "services/lsp/lsp_server_manager.cpp", "plugin_system/plugin_lsp_loader.cpp"}),
              QStringList());
    const QString provider = sourceText(QStringLiteral("src/plugin_system/plugin_list_provider.cpp"));
    const QString loaded = definitionStartingWith(provider, QStringLiteral("const Provider<QList<LoadedPlugin>> loadedPluginsProvider("));
    ASSERT_FALSE(loaded.isEmpty());
    EXPECT_TRUE(loaded.contains(QStringLiteral("retainPluginLspServers(")));
    for (const QString& file : sourceFilesMatching(R"(\binitializeLspServerManager\s*\()",
                                                   {"services/lsp/lsp_server_manager.h", "services/lsp/lsp_server_manager.cpp"}))
        EXPECT_TRUE(sourceText(file).contains(QStringLiteral("extractLspServersFromPlugins(")))
            << file.toStdString() << " starts language servers that are not the plugins' own";
}

// A plugin's programs (git, npm) run only through the installers' runner, which ends them on the
// work's Cancel: a process started anywhere else would run on after the user stopped it.
TEST(PluginConsentKindsRules, PluginProgramsRunOnlyThroughTheRunnerThatHearsCancel)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bQProcess\b|\brunProcessToEnd\s*\()")), [](const QString& rel) {
            return (rel.startsWith(QLatin1String("plugin_system/")) || rel.startsWith(QLatin1String("plugins/")))
                && !rel.startsWith(QLatin1String("plugins/orchard/")) && rel != u"plugin_system/plugin_installers.cpp";
        });
    EXPECT_EQ(found, QStringList());
    const QString runner = definitionStartingWith(sourceText(QStringLiteral("src/plugin_system/plugin_installers.cpp")),
                                                  QStringLiteral("Task<ExecResult> execFileNoThrow("));
    ASSERT_FALSE(runner.isEmpty());
    EXPECT_TRUE(runner.contains(QStringLiteral("addAbortListener(")));
    EXPECT_EQ(runner.count(QStringLiteral("runProcessToEnd(")), 1);
}
