#include "source_lines.h"

#include <gtest/gtest.h>

// The journal stamps each line with an account. After an expiry the container keeps the account's
// id for its return while nobody is signed in, so the stamp is set in one place, from
// signedInAccount; a stamp taken from the kept id would give the sign-in page's lines to the
// account that expired.
TEST(JournalAccountRules, TheStampComesFromWhoIsSignedInNow)
{
    const QStringList setters = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bjournal\(\)\s*\.\s*setAccount\s*\()")),
                                                                   [](const QString&) { return true; });
    EXPECT_EQ(setters.size(), 1) << setters.join(u'\n').toStdString();
    for (const QString& at : setters)
        EXPECT_TRUE(at.startsWith(QLatin1String("src/app/auth_scope.cpp:"))) << at.toStdString();
    const QString stamp = tallisk::test::definitionStartingWith(tallisk::test::sourceText(QStringLiteral("src/app/auth_scope.cpp")),
                                                                QStringLiteral("void AuthScope::followSignedInAccount()"));
    EXPECT_TRUE(stamp.contains(QLatin1String("signedInAccount(*container_)"))) << stamp.toStdString();
    EXPECT_TRUE(stamp.contains(QLatin1String("journal().setAccount(account)"))) << stamp.toStdString();
    // The hook watches follow the same answer.
    EXPECT_TRUE(stamp.contains(QLatin1String("FileChangedWatcher::instance().useAccount(account"))) << stamp.toStdString();
    const QStringList watchers = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(FileChangedWatcher::instance\(\)\s*\.\s*useAccount\s*\()")), [](const QString&) { return true; });
    EXPECT_EQ(watchers.size(), 1) << watchers.join(u'\n').toStdString();
}
