#include "source_lines.h"

#include <gtest/gtest.h>

// A FileChanged watch is registered for the account its hooks belong to (registerPathsFor, or
// the account generation a hook answer ran under): the bare form would watch for whoever is
// signed in when a late set-up or answer arrives.
TEST(HookWatchAccountRules, EveryWatchNamesTheAccountItIsFor)
{
    const QStringList bare = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bregisterPaths\s*\([^,()]*(?:\([^()]*\))?[^,()]*\)\s*;)")),
        [](const QString& rel) { return !rel.startsWith(QLatin1String("utils/hooks/file_changed_watcher.")); });
    EXPECT_TRUE(bare.isEmpty()) << "name the account (registerPathsFor) or the generation:\n" << bare.join(u'\n').toStdString();
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/setup.cpp")).contains(QLatin1String("registerHookWatchPaths(r.userId")));
}
