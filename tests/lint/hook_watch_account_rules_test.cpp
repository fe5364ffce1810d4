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
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/setup.cpp")).contains(QLatin1String("registerHookWatchPaths(r.userId.value_or(QString()), r.sessionId")));
}

// What hooks configurations name is watched per conversation and replaced with each new reading
// (useConfiguredPaths, through registerHookWatchPaths); only a hook answer's paths are added for
// good. Added anywhere else, a path taken out of the hooks would stay watched until sign-out.
TEST(HookWatchAccountRules, OnlyHookAnswersAddPathsThatStay)
{
    const QStringList adding = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bregisterPaths\s*\()")), [](const QString& rel) {
            return !rel.startsWith(QLatin1String("utils/hooks/file_changed_watcher.")) && rel != QLatin1String("utils/hooks/outside_loop.cpp");
        });
    EXPECT_TRUE(adding.isEmpty()) << "watch a configuration's paths with registerHookWatchPaths(account, conversation, paths):\n"
                                  << adding.join(u'\n').toStdString();
    const QStringList configured = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bfileChangedWatchPaths\s*\()")),
                                                                      [](const QString& rel) { return rel != QLatin1String("setup.h"); });
    for (const QString& at : configured)
        EXPECT_TRUE(at.startsWith(QLatin1String("src/setup.cpp:")) || at.startsWith(QLatin1String("src/app/settings/settings_target.cpp:")))
            << "a configuration's watch paths reach the watcher only through the set-up and keepConversationHooks: " << at.toStdString();
    // An ended conversation's hooks watch nothing.
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/app/state/conversation/conversation_shell.cpp"))
                    .contains(QLatin1String("forgetConfiguredPaths(conversationId)")));
}
