#include "source_lines.h"

#include <gtest/gtest.h>

// The copies a rewind keeps of the files an agent changed are the account's: one place names
// their folder (below the account folder the history is given), and the one scope a signed-in
// conversation runs in is built with that folder. A scope built without it keeps no copies.
TEST(FileHistoryAccountRules, BackupsLieOnlyInTheFolderOfTheAccountTheHistoryWasGiven)
{
    // The app-data layout names it among the kept files the agent asks before reading.
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"("file-history)"),
                                                 {QStringLiteral("utils/files/file_history.cpp"), QStringLiteral("platform/app_data_layout.cpp")}),
              QStringList());
    const QString body = tallisk::test::definitionStartingWith(tallisk::test::sourceText(QStringLiteral("src/utils/files/file_history.cpp")),
                                                               QStringLiteral("QString fileHistoryBackupDir(const QString& accountFolder"));
    EXPECT_FALSE(body.contains(QLatin1String("applicationSupport"))) << body.toStdString();
    EXPECT_TRUE(body.contains(QLatin1String("QDir(accountFolder)"))) << body.toStdString();

    // Memory agents rewrite notes, never the user's files, so they keep no rewind history.
    const QStringList allowed{QStringLiteral("src/app/state/session_scope_providers.cpp"), QStringLiteral("src/memdir/engine_memory_agent_runner.cpp")};
    for (const QString& at : tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(make_shared<SessionScope>\s*\(|\bSessionScope\s+\w+\s*[({])")),
                                                                [](const QString&) { return true; }))
        EXPECT_TRUE(allowed.contains(at.section(u':', 0, 0))) << at.toStdString();
    const QString provider = tallisk::test::sourceText(QStringLiteral("src/app/state/session_scope_providers.cpp"));
    EXPECT_TRUE(provider.contains(QLatin1String("make_shared<SessionScope>(conversationId, accountFolder)"))) << "the scope is given the account's folder";
}
