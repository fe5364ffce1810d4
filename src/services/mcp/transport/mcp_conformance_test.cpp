// The client scenarios of the MCP conformance suite that the client's protocol revision and
// transports cover, run against the conformance client program.
#include "tests/support/node_peer_process.h"
#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"
#include "test_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace tallisk {
namespace {

QString clientProgram()
{
    return QDir(tallisk::test::binaryDir()).filePath(QStringLiteral("bin/mcp_conformance_client"));
}

class McpConformanceTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("@modelcontextprotocol/conformance")}));
        TALLISK_REQUIRE_PEERS(QFileInfo::exists(clientProgram())
                                  ? QString()
                                  : QStringLiteral("the program bin/mcp_conformance_client (scripts/build mcp_conformance_client)"));
    }
};

// The suite's other client scenarios ask for what the client does not do: resuming an event
// stream the server closed (sse-retry); authorisation metadata only under openid-configuration,
// only at the root or only named in WWW-Authenticate (metadata-var1..3); endpoints guessed
// without metadata (2025-03-26-oauth-endpoint-fallback); client ID metadata documents
// (basic-cimd); scopes (scope-from-*, scope-step-up); client secrets (token-endpoint-auth-basic,
// -post, pre-registration); the client-credentials grant (client-credentials-*); and refusing a
// protected-resource document for another URL (resource-mismatch).
TEST_P(McpConformanceTest, ClientScenarioPasses)
{
    const QString scenario = QString::fromLatin1(GetParam());
    QProcess runner;
    runner.setProcessChannelMode(QProcess::MergedChannels);
    runner.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                 {test::npmModulePath(QStringLiteral("@modelcontextprotocol/conformance/dist/index.js")), QStringLiteral("client"),
                  QStringLiteral("--command"), clientProgram(), QStringLiteral("--scenario"), scenario, QStringLiteral("--timeout"),
                  QStringLiteral("30000")});
    ASSERT_TRUE(runner.waitForFinished(90000));
    const QString output = QString::fromUtf8(runner.readAll());
    EXPECT_TRUE(output.contains(QStringLiteral("OVERALL: PASSED"))) << output.toStdString();
    EXPECT_EQ(runner.exitCode(), 0) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, McpConformanceTest,
                         ::testing::Values("initialize", "tools_call", "elicitation-sep1034-client-defaults", "auth/metadata-default",
                                           "auth/scope-omitted-when-undefined", "auth/scope-retry-limit",
                                           "auth/token-endpoint-auth-none", "auth/2025-03-26-oauth-metadata-backcompat"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

} // namespace
} // namespace tallisk
