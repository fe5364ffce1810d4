#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// Log lines quote what servers, pages and peers sent. Every message handler passes its
// message on through logSafeText, so the outermost one escapes control characters for all the
// handlers behind it; and the MCP client's own lines to stderr go through it as well.
TEST(LogLineRules, EveryLogSinkEscapesControlCharacters)
{
    QStringList offenders;
    int sinks = 0;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.endsWith(QLatin1String("_test.cpp")))
            return;
        const bool handler = text.contains(QLatin1String("qInstallMessageHandler("));
        const bool mcp = rel.startsWith(QLatin1String("services/mcp/")) || rel.startsWith(QLatin1String("tools/mcp"));
        if (!handler && !mcp)
            return;
        const QStringList lines = text.split(u'\n');
        for (int i = 0; i < lines.size(); ++i) {
            const QString& line = lines[i];
            if (handler && line.contains(QRegularExpression(QStringLiteral(R"(\bg_previous\w*\s*\(\s*type)")))) {
                ++sinks;
                if (!line.contains(QLatin1String("logSafeText(")))
                    offenders << QStringLiteral("%1:%2").arg(rel).arg(i + 1);
            }
            if (mcp && line.contains(QRegularExpression(QStringLiteral(R"(\bfprintf\s*\(\s*stderr)")))) {
                ++sinks;
                if (!line.contains(QLatin1String("logSafeText(")))
                    offenders << QStringLiteral("%1:%2").arg(rel).arg(i + 1);
            }
        }
    });
    EXPECT_GT(sinks, 0) << "the rule no longer finds the log sinks";
    EXPECT_TRUE(offenders.isEmpty()) << "logs outside text without logSafeText:\n" << offenders.join(u'\n').toStdString();
}
