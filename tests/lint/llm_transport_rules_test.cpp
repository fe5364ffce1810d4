// Model and MCP HTTP traffic goes through LlmHttpClient alone: its own HTTP/1.1 reader holds a
// socket with a bounded read buffer, stops reading while the consumer is behind and bounds every
// part of the framing a server controls. Qt's own HTTP stack decodes a chunked body on its thread
// however little the reader takes, so a second client there would reopen that flood.
#include "source_lines.h"

#include <gtest/gtest.h>

using namespace tallisk::test;

namespace {

bool isModelOrMcpTransport(const QString& rel)
{
    return rel.startsWith(QLatin1String("services/api/")) || rel.startsWith(QLatin1String("services/mcp/transport/"));
}

} // namespace

TEST(LlmTransportRules, ModelAndMcpTrafficNeverUsesQtsHttpStack)
{
    // Allowed by name, each with its reason.
    const QStringList allowed = {
        // A WebSocket's opening handshake takes its headers as a QNetworkRequest; the frames that
        // follow are QWebSocket's, not an HTTP body.
        QStringLiteral("services/mcp/transport/mcp_websocket_transport.cpp"),
    };
    const QRegularExpression qtHttp(QStringLiteral(R"(\bQNetwork(AccessManager|Request|Reply)\b)"));
    QStringList offenders = sourceLinesMatching(qtHttp, [&](const QString& rel) { return isModelOrMcpTransport(rel) && !allowed.contains(rel); });
    EXPECT_TRUE(offenders.isEmpty()) << "reaches an endpoint around LlmHttpClient:\n" << offenders.join(u'\n').toStdString();
    // The backend's proxy reads the provider's reply with the same client.
    const QString proxy = sourceText(QStringLiteral("localbackend/llm_proxy.cpp"));
    ASSERT_FALSE(proxy.isEmpty());
    EXPECT_FALSE(proxy.contains(qtHttp)) << "the backend's proxy reads a provider around LlmHttpClient";
    EXPECT_TRUE(proxy.contains(QStringLiteral("LlmHttpClient"))) << "the rule no longer sees how the backend's proxy calls a provider";
}

TEST(LlmTransportRules, OnlyTheOneClientOpensSocketsAndEachHasItsBuffer)
{
    const QString client = QStringLiteral("services/api/llm_http.cpp");
    const QRegularExpression socket(QStringLiteral(R"(\bQ(Tcp|Ssl)Socket\b)"));
    QStringList offenders = sourceLinesMatching(socket, [&](const QString& rel) { return isModelOrMcpTransport(rel) && rel != client; });
    EXPECT_TRUE(offenders.isEmpty()) << "opens a connection of its own instead of going through LlmHttpClient:\n"
                                     << offenders.join(u'\n').toStdString();

    const QString text = sourceText(QStringLiteral("src/") + client);
    ASSERT_FALSE(text.isEmpty());
    const qsizetype made = text.count(QRegularExpression(QStringLiteral(R"(\bnew Q(Tcp|Ssl)Socket\b)")));
    EXPECT_GE(made, 1) << "the rule no longer sees where the client makes its socket";
    EXPECT_GE(text.count(QStringLiteral("setReadBufferSize(kSocketBufferBytes)")), made) << "a socket made without its read buffer takes in a flood as fast as it comes";
    // The body waits in the client only up to its bound; the wire reader is told how much room there is.
    EXPECT_TRUE(text.contains(QStringLiteral("kBodyBufferBytes)"))) << "the decoded body is no longer bounded";
}
