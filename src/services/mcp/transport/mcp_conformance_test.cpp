// The client scenarios of the MCP conformance suite that the client's protocol revision and
// transports cover, run against the conformance client program.
#include "tests/support/node_peer_process.h"
#include "tests/support/npm_peer.h"
#include "test_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(McpConformanceTest, ClientScenarios)
{
    const QString client = QDir(tallisk::test::binaryDir()).filePath(QStringLiteral("bin/mcp_conformance_client"));
    if (!test::npmPeerAvailable(QStringLiteral("@modelcontextprotocol/conformance")) || !QFileInfo::exists(client))
        GTEST_SKIP() << "conformance suite or client program missing";
    for (const QString& scenario : {QStringLiteral("initialize"), QStringLiteral("tools_call")}) {
        SCOPED_TRACE(scenario.toStdString());
        QProcess runner;
        runner.setProcessChannelMode(QProcess::MergedChannels);
        runner.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                     {test::npmModulePath(QStringLiteral("@modelcontextprotocol/conformance/dist/index.js")), QStringLiteral("client"),
                      QStringLiteral("--command"), client, QStringLiteral("--scenario"), scenario, QStringLiteral("--timeout"), QStringLiteral("20000")});
        ASSERT_TRUE(runner.waitForFinished(60000));
        const QString output = QString::fromUtf8(runner.readAll());
        EXPECT_TRUE(output.contains(QStringLiteral("OVERALL: PASSED"))) << output.toStdString();
        EXPECT_EQ(runner.exitCode(), 0);
    }
}

} // namespace
} // namespace tallisk
