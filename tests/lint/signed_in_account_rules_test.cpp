#include "source_lines.h"

#include <gtest/gtest.h>

// The container's account id outlives an expired session (its state waits for its return), so
// what the menus enable and what the commands do for an account ask who is signed in now
// (signedInAccountProvider), never the kept id.
TEST(SignedInAccountRules, MenusAndCommandsAskWhoIsSignedInNow)
{
    auto deciding = [](const QString& rel) {
        return rel.startsWith(QLatin1String("app/menu/")) || rel.startsWith(QLatin1String("keybindings/"))
               || rel == QLatin1String("app/state/app_menu_inputs.cpp") || rel.startsWith(QLatin1String("app/app_command_environment."));
    };
    const QStringList kept = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bcurrentUserIdProvider\b|\bCurrentUserIdCache\b|\bcurrentUserProvider\b)")), deciding);
    EXPECT_TRUE(kept.isEmpty()) << "ask signedInAccount(container) instead of the kept account id:\n" << kept.join(u'\n').toStdString();

    // The rule reads the files it names.
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/app/state/app_menu_inputs.cpp")).contains(QLatin1String("signedInAccount")));
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/app/menu/app_diagnostic_export.cpp")).contains(QLatin1String("signedInAccount")));
}
