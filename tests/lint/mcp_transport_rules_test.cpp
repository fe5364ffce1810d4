#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// What reads, builds or tests every MCP transport walks kMcpTransports, so that a transport
// added there reaches the configuration's reader and the hostile-peer and live-peer tests
// unasked. A list of transports written out by hand (two enumerators in one list) is a path
// around it; tests count too.
TEST(McpTransportRules, EveryTransportIsWalkedFromTheOneList)
{
    const QString base = tallisk::test::sourceDir() + QStringLiteral("/");
    const QString home = QStringLiteral("src/services/mcp/mcp_client.h");
    const QRegularExpression handList(QStringLiteral(R"(McpTransport::\w+\s*,\s*McpTransport::)"));
    QStringList offenders;
    for (const QString& top : {QStringLiteral("src"), QStringLiteral("tests")}) {
        QDirIterator it(base + top, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = path.mid(base.size());
            if (relative == home || relative.startsWith(QLatin1String("tests/lint/")))
                continue;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly) && handList.match(QString::fromUtf8(f.readAll())).hasMatch())
                offenders << relative;
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << "lists MCP transports by hand instead of walking kMcpTransports:\n"
                                     << offenders.join(u'\n').toStdString();
}
