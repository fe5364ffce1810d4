// What a peer sends (a model endpoint, a caller of the model proxy, an MCP, language or
// authorization server, a friend) is read through the readers that refuse objects too wide to build
// (tryParsePeerJson, llmReplyObject, PayloadJson); every JSON text is built by utils/json's
// linear builder, never by the library's own; and every
// reply's tool calls get ids of their own before anything pairs results with them.
#include "source_lines.h"

#include <gtest/gtest.h>

using namespace tallisk::test;

namespace {

// The places whose JSON comes from peers. The MCP configuration and the token store read the
// user's own files, and the headers helper the output of the user's own command.
bool readsPeerJson(const QString& rel)
{
    static const QStringList own = {QStringLiteral("services/mcp/mcp_config.cpp"), QStringLiteral("services/mcp/auth/mcp_oauth_token_store.cpp"),
                                    QStringLiteral("services/mcp/headers_helper.cpp")};
    if (own.contains(rel))
        return false;
    return rel.startsWith(QLatin1String("services/api/")) || rel == QLatin1String("query_engine/build_assistant_message.cpp")
        || rel.startsWith(QLatin1String("services/mcp/")) || rel.startsWith(QLatin1String("services/lsp/")) || rel.startsWith(QLatin1String("app/friend_chat/"));
}

} // namespace

// The ordered JSON type builds an object in the square of its width: the general readers there
// would let one reply hold the thread for seconds.
TEST(ModelReplyRules, PeersJsonIsReadOnlyThroughTheBoundedReaders)
{
    const QRegularExpression general(QStringLiteral(R"(\b(parseJson|tryParseJson|Json::parse)\s*\()"));
    QStringList offenders = sourceLinesMatching(general, readsPeerJson);
    forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("localbackend/llm_proxy")) && general.match(text).hasMatch())
            offenders << rel;
    });
    EXPECT_TRUE(offenders.isEmpty()) << "reads a peer's JSON with the general reader instead of tryParsePeerJson or llmReplyObject:\n"
                                     << offenders.join(u'\n').toStdString();
}

// The library's own builder finds each key by walking the ones before it: an object of 100,000
// keys held the loop for seconds. Only utils/json builds a tree from text.
TEST(ModelReplyRules, OnlyTheLinearBuilderParsesJsonText)
{
    const QRegularExpression library(QStringLiteral(R"(\b(Json|json|ordered_json|basic_json<[^>]*>)::(parse|sax_parse)\s*\()"));
    const QStringList offenders = sourceLinesMatching(library, [](const QString& rel) { return rel != QLatin1String("utils/json.cpp"); });
    EXPECT_TRUE(offenders.isEmpty()) << "parses JSON text with the library's builder instead of parseJson or tryParsePeerJson:\n"
                                     << offenders.join(u'\n').toStdString();
}

// Results, spilled output and the request's pairing go by call id: a loop that turns a reply into
// history without making its ids unique first pairs one call's result with another.
TEST(ModelReplyRules, EveryLoopGivesCallsTheirOwnIdsBeforeKeepingAReply)
{
    QStringList offenders;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("query_engine/build_assistant_message")))
            return;
        if (text.contains(QLatin1String("buildAssistantMessage(")) && !text.contains(QLatin1String("giveToolCallsTheirOwnIds(")))
            offenders << rel;
    });
    EXPECT_TRUE(offenders.isEmpty()) << "builds assistant messages from replies without giveToolCallsTheirOwnIds:\n" << offenders.join(u'\n').toStdString();
}

// A reply cut by the output limit may carry cut arguments: every loop that runs a reply's calls
// (each gives them their ids) drops a cut reply's calls through the one check.
TEST(ModelReplyRules, EveryLoopKeepsTheCallsOfACutReplyFromRunning)
{
    QStringList loops;
    QStringList offenders;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("query_engine/build_assistant_message")) || !text.contains(QLatin1String("giveToolCallsTheirOwnIds(")))
            return;
        loops << rel;
        if (!text.contains(QLatin1String("dropCallsOfACutReply(")))
            offenders << rel;
    });
    EXPECT_TRUE(loops.contains(QStringLiteral("services/subagent/local_agent_runner.cpp"))) << "the rule no longer sees the loops";
    EXPECT_TRUE(offenders.isEmpty()) << "runs the calls of a reply without dropCallsOfACutReply:\n" << offenders.join(u'\n').toStdString();
}

// The cap on calls per reply holds for streamed and one-shot replies of both protocols: every
// reader that adds a call to a reply counts it through takeReplyToolCall.
TEST(ModelReplyRules, EveryReplyReaderCountsItsCalls)
{
    const QRegularExpression addsCall(QStringLiteral(R"(\btoolCalls\s*(<<|\.append\(|\.push_back\(|\.emplace_back\()|\bcalls_\[)"));
    QStringList readers;
    QStringList offenders;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("services/api/")) || !addsCall.match(text).hasMatch())
            return;
        readers << rel;
        if (!text.contains(QLatin1String("takeReplyToolCall(")))
            offenders << rel;
    });
    EXPECT_GE(readers.size(), 3) << "the rule no longer sees the reply readers";
    EXPECT_TRUE(offenders.isEmpty()) << "adds a reply's calls without takeReplyToolCall:\n" << offenders.join(u'\n').toStdString();
}

// A one-shot reply is read on a worker: its body by readOneShotReply (decode, summary, evidence,
// status, parse), its object by the protocol's reader handed to readReplyObject, a JSON answer's
// search by the JSON client's worker. Each read over a long body held the loop on its own.
TEST(ModelReplyRules, OneShotRepliesAreReadOnAWorker)
{
    QStringList offenders;
    const QStringList readerHomes = {QStringLiteral("services/api/llm_errors.h"), QStringLiteral("services/api/llm_errors.cpp"),
                                     QStringLiteral("services/api/llm_client_support.cpp")};
    for (const QString& line : sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bllmReplyObject\s*\()")),
                                                   [&](const QString& rel) { return !readerHomes.contains(rel); }))
        offenders << line + QStringLiteral(" parses a reply body outside readOneShotReply");
    bool sawPost = false;
    bool sawParse = false;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("services/api/")))
            return;
        if (text.contains(QRegularExpression(QStringLiteral(R"(\bpost\(std::move\()")))) {
            sawPost = true;
            if (!text.contains(QLatin1String("readOneShotReply(")))
                offenders << rel + QStringLiteral(" makes one-shot calls and reads their bodies around readOneShotReply");
        }
        // Every protocol reading of a reply object sits inside the reader handed to readReplyObject.
        const QRegularExpression call(QStringLiteral(R"((?<![:\w])parseResponse\((?!const))"));
        for (auto it = call.globalMatch(text); it.hasNext();) {
            const qsizetype at = it.next().capturedStart();
            sawParse = true;
            const qsizetype reader = text.lastIndexOf(QLatin1String("readReplyObject("), at);
            if (reader < 0 || text.mid(reader, at - reader).contains(QLatin1String("\n    });")))
                offenders << rel + QStringLiteral(" reads a reply object on the loop at offset ") + QString::number(at);
        }
    });
    EXPECT_TRUE(sawPost && sawParse) << "the rule no longer sees the one-shot calls or their readers";
    for (const QString& line : sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bextractJson\()")), [](const QString&) { return true; })) {
        const QString rel = line.section(u':', 0, 0).mid(4);
        const int n = line.section(u':', 1, 1).toInt();
        const QString code = sourceText(QStringLiteral("src/") + rel).split(u'\n').value(n - 1);
        if (!code.contains(QLatin1String("onWorker")) && !code.contains(QLatin1String("std::optional<Json>")))
            offenders << line + QStringLiteral(" searches an answer for its object on the loop");
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
