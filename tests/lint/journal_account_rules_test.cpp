#include "source_lines.h"

#include <gtest/gtest.h>

// The journal stamps each line with an account: the one whose state container runs. After an
// expiry that container keeps running for the account's return, and on sign-out or a switch it is
// torn down before the next one is built, so the stamp follows the container's account
// (currentUserId), set in auth_scope.cpp only; a stamp from signedInAccount would leave those lines
// to nobody, and so to every other account's export. The hook watches follow who is signed in now.
TEST(JournalAccountRules, TheStampIsTheRunningContainersAccount)
{
    const QStringList setters = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bjournal\(\)\s*\.\s*setAccount\s*\()")),
                                                                   [](const QString&) { return true; });
    EXPECT_EQ(setters.size(), 2) << setters.join(u'\n').toStdString();
    for (const QString& at : setters)
        EXPECT_TRUE(at.startsWith(QLatin1String("src/app/auth_scope.cpp:"))) << at.toStdString();
    const QString text = tallisk::test::sourceText(QStringLiteral("src/app/auth_scope.cpp"));
    const QString build = tallisk::test::definitionStartingWith(text, QStringLiteral("void AuthScope::buildContainer()"));
    EXPECT_TRUE(build.contains(QLatin1String("journal().setAccount(userId_)"))) << build.toStdString();
    const QString changed = tallisk::test::definitionStartingWith(text, QStringLiteral("void AuthScope::onUserIdChanged()"));
    EXPECT_TRUE(changed.contains(QLatin1String("journal().setAccount(now)"))) << changed.toStdString();
    const QString stamp = tallisk::test::definitionStartingWith(text, QStringLiteral("void AuthScope::followSignedInAccount()"));
    EXPECT_TRUE(stamp.contains(QLatin1String("signedInAccount(*container_)"))) << stamp.toStdString();
    EXPECT_TRUE(stamp.contains(QLatin1String("FileChangedWatcher::instance().useAccount(account"))) << stamp.toStdString();
    const QStringList watchers = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(FileChangedWatcher::instance\(\)\s*\.\s*useAccount\s*\()")), [](const QString&) { return true; });
    EXPECT_EQ(watchers.size(), 1) << watchers.join(u'\n').toStdString();
}
