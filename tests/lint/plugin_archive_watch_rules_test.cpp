#include "tests/lint/source_lines.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

// The plugin pages' installs, updates, marketplace additions and refreshes download and unpack archives:
// each runs with an archive watch set around it (currentArchiveWatch().withValue), so the page
// shows its progress and Cancel stops it.
TEST(PluginArchiveWatchRules, ThePagesArchiveWorkRunsUnderAWatch)
{
    const QRegularExpression call(QStringLiteral(R"(\bMarketplaceOperations::(installFromMarketplace|addMarketplace|refreshMarketplace|updateInstalledPlugin)\s*\()"));
    const QString folder = QStringLiteral("src/app/settings/plugins");
    QStringList unwatched;
    int calls = 0;
    for (const QString& file : QDir(tallisk::test::sourceDir() + u'/' + folder).entryList({"*.cpp"}, QDir::Files)) {
        if (file.endsWith(QLatin1String("_test.cpp")))
            continue;
        const QStringList lines = tallisk::test::sourceText(folder + u'/' + file).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (!call.match(lines[i].section(QLatin1String("//"), 0, 0)).hasMatch())
                continue;
            ++calls;
            const QString around = (i > 0 ? lines[i - 1] : QString()) + lines[i];
            if (!around.contains(QLatin1String("currentArchiveWatch().withValue(")))
                unwatched << QStringLiteral("%1/%2:%3").arg(folder, file).arg(i + 1);
        }
    }
    EXPECT_GT(calls, 0) << "the pages moved: keep the rule on them";
    EXPECT_EQ(unwatched, QStringList());
}
