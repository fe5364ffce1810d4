#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A git run the application makes on its own to look at a repository goes through
// runInspectionGit (utils/shell/inspection_git), which switches off every program the
// repository's configuration or attributes could have git start. Starting git anywhere else
// would run a committed git folder's filter while the application only looks.
TEST(InspectionGitRules, GitIsStartedOnlyThroughTheInspectionRunOrThePluginFetch)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bgitExecutable\s*\(|\b(setProgram|start|execFileNoThrow)\s*\(\s*QStringLiteral\(\s*"git(\.exe)?"\s*\))")),
        [](const QString& rel) {
            return !rel.startsWith(QLatin1String("utils/git.")) && rel != QLatin1String("utils/shell/inspection_git.cpp");
        });
    EXPECT_EQ(found, QStringList());
    // Plugin installs fetch from the plugin's remote into a folder the install creates, with the
    // transports they need; nothing else runs the plugin git.
    const QStringList plugin = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bpluginGitExecutable\s*\()")),
        [](const QString& rel) { return !rel.startsWith(QLatin1String("plugin_system/plugin_installers.")); });
    EXPECT_EQ(plugin, QStringList());
}
