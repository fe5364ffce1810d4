#include "source_lines.h"

#include <gtest/gtest.h>

// Every store the application keeps secrets in is made by createSecureStore or is the
// application's default store, both of which tell the redactors what passes through them; a store
// made anywhere else would keep its secrets out of their reach.
TEST(SecureStoreRules, OnlyThePlatformMakesAConcreteSecretStore)
{
    static const QRegularExpression concrete(
        QStringLiteral(R"(\b(?:InMemorySecureStore|FileSecureStore|SecretServiceSecureStore|DpapiSecureStore|KeyringOverFile|createPlatformSecureStore)\b)"));
    const QStringList platform{QStringLiteral("platform/secure_store.cpp"),        QStringLiteral("platform/secure_store.h"),
                               QStringLiteral("platform/secure_store_win.cpp"),    QStringLiteral("platform/file_secure_store.cpp"),
                               QStringLiteral("platform/file_secure_store.h"),     QStringLiteral("platform/in_memory_secure_store.cpp"),
                               QStringLiteral("platform/in_memory_secure_store.h"), QStringLiteral("platform/secret_service_secure_store.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(concrete, [&](const QString& rel) { return !platform.contains(rel); });
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
    // The rule reads the file that makes the stores: the wrapper is there.
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/platform/secure_store.cpp")).contains(u"rememberStoredSecret"));
}
