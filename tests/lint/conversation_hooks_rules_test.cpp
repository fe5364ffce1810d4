#include "source_lines.h"

#include <gtest/gtest.h>

// Settings hooks reach a conversation through keepConversationHooks (or the set-up, which watches
// them itself): a snapshot taken anywhere else would run the hooks while the paths its FileChanged
// hooks name go unwatched until the next set-up.
TEST(ConversationHooksRules, EverySnapshotOfSettingsHooksWatchesTheirPaths)
{
    const QStringList around = tallisk::test::sourceFilesMatching(
        QStringLiteral(R"(\b(captureHooksConfigSnapshot|updateHooksConfigSnapshot|capturePendingHooksConfigSnapshots)\s*\()"),
        {QStringLiteral("utils/hooks/hooks_config_snapshot.cpp"), QStringLiteral("utils/hooks/hooks_config_snapshot.h"),
         QStringLiteral("app/settings/settings_target.cpp"), QStringLiteral("setup.cpp"), QStringLiteral("main.cpp")});
    EXPECT_TRUE(around.isEmpty()) << "go through keepConversationHooks:\n" << around.join(u'\n').toStdString();
    // Every account container follows its settings.
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/app/auth_scope.cpp")).contains(QLatin1String("std::make_unique<AccountHookWatches>(*container_)")));
}
