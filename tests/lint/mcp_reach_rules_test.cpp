#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// A tool that talks to an MCP server is judged by that server's rules only when the permission
// engine can tell which server it reaches: it is an MCP tool itself, or it says so through
// McpServerReach. A tool class that holds the manager, a client or a transport of MCP without
// either is a path around the server's deny and ask rules.
TEST(McpReachRules, EveryToolThatHoldsAnMcpServerSaysWhichItReaches)
{
    const QString base = tallisk::test::sourceDir() + QStringLiteral("/");
    const QRegularExpression toolClass(QStringLiteral(R"(\bclass\s+(\w+)\s*(?:final\s*)?:([^{;]*AiTool\b[^{;]*)\{)"));
    const QRegularExpression mcpHandle(QStringLiteral(R"(\b(?:McpConnectionManager|McpClient|McpManagerGetter|McpTransport)\b)"));
    QStringList offenders;
    int seen = 0;
    QDirIterator it(base + QStringLiteral("src"), {"*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(f.readAll());
        for (auto m = toolClass.globalMatch(text); m.hasNext();) {
            const QRegularExpressionMatch c = m.next();
            const qsizetype end = text.indexOf(QStringLiteral("\n};"), c.capturedEnd());
            const QString body = text.mid(c.capturedEnd(), end < 0 ? -1 : end - c.capturedEnd());
            if (!mcpHandle.match(body).hasMatch())
                continue;
            ++seen;
            const bool says = c.captured(2).contains(QStringLiteral("McpServerReach")) ||
                              body.contains(QRegularExpression(QStringLiteral(R"(isMcpTool\(\)\s*const\s*override\s*\{\s*return\s+true;)")));
            if (!says)
                offenders << path.mid(base.size()) + QStringLiteral(": ") + c.captured(1);
        }
    }
    EXPECT_GT(seen, 0) << "the rule no longer finds the MCP tools it guards";
    EXPECT_TRUE(offenders.isEmpty()) << "reaches an MCP server without saying which (McpServerReach or isMcpTool):\n"
                                     << offenders.join(u'\n').toStdString();
}
