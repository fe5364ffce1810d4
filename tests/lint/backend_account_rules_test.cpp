#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// An account's address and password change in one place each, behind the check that its owner
// asks (the current password or a mailed code; for the address, the new address's link). A
// statement elsewhere that sets either lets whoever holds a session take the account.
TEST(BackendAccountRules, TheAddressAndPasswordChangeOnlyBehindTheirChecks)
{
    static const QRegularExpression sets(QStringLiteral(R"(UPDATE\s+auth_users\s+SET\s+[^"]*\b(email|password_hash)\s*=)"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression definition(QStringLiteral(R"(^\S.*\b(\w+)::(\w+)\()"));
    // The column and the one function that may set it.
    const QHash<QString, QString> allowed{{QStringLiteral("email"), QStringLiteral("AuthRoutes::applyEmailChange")},
                                          {QStringLiteral("password_hash"), QStringLiteral("AuthRoutes::finishUserUpdate")}};
    QStringList offenders;
    int seen = 0;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        const QStringList lines = text.split(u'\n');
        QString function;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (const auto d = definition.match(lines[i]); d.hasMatch())
                function = d.captured(1) + QStringLiteral("::") + d.captured(2);
            const auto m = sets.match(lines[i]);
            if (!m.hasMatch())
                continue;
            ++seen;
            if (relative != QLatin1String("localbackend/local_auth.cpp") || allowed.value(m.captured(1)) != function)
                offenders << QStringLiteral("%1:%2 (%3): %4").arg(relative).arg(i + 1).arg(function, lines[i].trimmed());
        }
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
    // The rule reads the statements it guards.
    EXPECT_GE(seen, 2);
}

// An update sets the password only after the re-authentication check has passed (its second
// half, once the hashing pool has checked the passwords).
TEST(BackendAccountRules, APasswordChangeFollowsTheReauthenticationCheck)
{
    const QString body = tallisk::test::definitionStartingWith(tallisk::test::sourceText(QStringLiteral("localbackend/local_auth.cpp")),
                                                               QStringLiteral("HttpResponse AuthRoutes::finishUserUpdate("));
    ASSERT_FALSE(body.isEmpty());
    const qsizetype check = body.indexOf(QLatin1String("refuseWithoutReauthentication("));
    const qsizetype write = body.indexOf(QLatin1String("SET password_hash"));
    ASSERT_GE(check, 0);
    ASSERT_GE(write, 0);
    EXPECT_LT(check, write);
    EXPECT_TRUE(body.contains(QLatin1String("if (setPassword || setEmail)")));
}
