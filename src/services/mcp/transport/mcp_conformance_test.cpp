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

// The suite's other client scenarios ask for what the client does not do:
// - sse-retry: resuming an event stream the server closed;
// - auth/metadata-var1: authorisation server metadata only under openid-configuration;
// - auth/metadata-var2: a protected-resource document only at the origin's root;
// - auth/metadata-var3: a protected-resource document only where WWW-Authenticate points;
// - auth/2025-03-26-oauth-endpoint-fallback: endpoints guessed without any metadata;
// - auth/basic-cimd: client ID metadata documents in place of registration;
// - auth/scope-from-www-authenticate, auth/scope-from-scopes-supported, auth/scope-step-up:
//   requesting scopes;
// - auth/token-endpoint-auth-basic, auth/token-endpoint-auth-post, auth/pre-registration:
//   client secrets (the client is a public client);
// - auth/client-credentials-jwt, auth/client-credentials-basic: the client-credentials grant.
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
                                           "auth/token-endpoint-auth-none", "auth/2025-03-26-oauth-metadata-backcompat",
                                           "auth/resource-mismatch"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

} // namespace
} // namespace tallisk
