#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A reply of the auth service may land after its account signed out or another signed in. Every
// step that changes the session with a reply awaits it through callUnder, which drops it then;
// a plain call (or a send of its own) there writes a gone account's reply into the current session.
TEST(BackendAuthReplyRules, RepliesThatChangeTheSessionAreAwaitedUnderTheirAccount)
{
    const QString text = tallisk::test::sourceText(QStringLiteral("src/platform/backend/backend_auth.cpp"));
    ASSERT_FALSE(text.isEmpty());
    static const QRegularExpression definition(QStringLiteral(R"(^\S.*\bBackendAuth::(\w+)\()"));
    static const QRegularExpression await(QStringLiteral(R"(co_await\s+(call|http_->send)\s*\()"));
    // The functions that may await the plain call or the transport, and why.
    const QHash<QString, QString> allowed{
        {QStringLiteral("callUnder"), QStringLiteral("call")},        // the check itself
        {QStringLiteral("getUser"), QStringLiteral("call")},          // reads, changes nothing
        {QStringLiteral("signInWithOtp"), QStringLiteral("call")},    // sends a mail, no session in the reply
        {QStringLiteral("call"), QStringLiteral("http_->send")},      // the one request path
        {QStringLiteral("signOut"), QStringLiteral("http_->send")},   // clears in any case after its reply
    };
    QStringList offenders;
    QString function;
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (const auto d = definition.match(lines[i]); d.hasMatch())
            function = d.captured(1);
        const auto m = await.match(lines[i]);
        if (m.hasMatch() && allowed.value(function) != m.captured(1))
            offenders << QStringLiteral("backend_auth.cpp:%1 (%2): %3").arg(i + 1).arg(function, lines[i].trimmed());
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
    // The rule reads the definitions it names.
    for (const QString& name : allowed.keys())
        EXPECT_TRUE(text.contains(QStringLiteral("BackendAuth::") + name + u'(')) << name.toStdString();
}
