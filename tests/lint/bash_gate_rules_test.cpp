#include "test_paths.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace {

// The asks of the Bash gate that a mode could settle: each must come from unanalysedAsk, which
// lets a mode settle it only once every command of the line is proved to only read. Any other ask
// carries the rule that asks (no mode settles a rule's ask) or is made immune on the spot.
QStringList asksAModeCouldSettle(const QString& text)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    QString code = text;
    code.replace(comment, QString());
    static const QRegularExpression ask(QStringLiteral(R"(terminal\("ask")"));
    static const QRegularExpression function(QStringLiteral(R"(\n[A-Za-z][\w:<>, ]*\s(\w+)\([^;{]*\)\s*\n\{)"));
    QStringList out;
    for (QRegularExpressionMatchIterator it = ask.globalMatch(code); it.hasNext();) {
        const qsizetype at = it.next().capturedStart();
        QString enclosing;
        for (QRegularExpressionMatchIterator f = function.globalMatch(code.left(at)); f.hasNext();)
            enclosing = f.next().captured(1);
        const qsizetype end = code.indexOf(u';', at);
        const QString statement = code.mid(at, end - at);
        const QString after = code.mid(end, 200).section(u'\n', 0, 2);
        if (enclosing == QLatin1String("unanalysedAsk") || statement.contains(QLatin1String("rule)")) ||
            after.contains(QLatin1String("bypassImmune = true")))
            continue;
        out << QStringLiteral("%1: %2").arg(enclosing, statement.simplified());
    }
    return out;
}

} // namespace

TEST(BashGateRules, EveryAskAModeCouldSettleIsProvedToOnlyRead)
{
    // The rule sees what it is for.
    EXPECT_EQ(asksAModeCouldSettle(QStringLiteral("\nBashAstGateTerminal unanalysedAsk(int x)\n{\n    return terminal(\"ask\", m);\n}\n"
                                                  "\nBashAstGateResult other(int y)\n{\n    return terminal(\"ask\", m);\n}\n"
                                                  "\nBashAstGateResult ruled(int y)\n{\n    return terminal(\"ask\", m, l, rule);\n}\n")),
              QStringList{QStringLiteral("other: terminal(\"ask\", m)")});

    QFile f(tallisk::test::sourceDir() + QStringLiteral("/src/utils/permissions/bash_ast_gate.cpp"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains(QLatin1String("unanalysedAsk(")));
    EXPECT_EQ(asksAModeCouldSettle(text), QStringList());
}
