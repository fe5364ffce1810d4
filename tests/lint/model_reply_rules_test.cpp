// What a model endpoint or a caller of the model proxy sends is read through the readers that
// refuse objects too wide to build (tryParseReplyJson, llmReplyObject, PayloadJson), and every
// reply's tool calls get ids of their own before anything pairs results with them.
#include "source_lines.h"

#include <gtest/gtest.h>

using namespace tallisk::test;

namespace {

// The places whose JSON comes from model endpoints or proxy callers.
bool readsModelReplies(const QString& rel)
{
    return rel.startsWith(QLatin1String("services/api/")) || rel == QLatin1String("query_engine/build_assistant_message.cpp");
}

} // namespace

// The ordered JSON type builds an object in the square of its width: the general readers there
// would let one reply hold the thread for seconds.
TEST(ModelReplyRules, ModelRepliesAreReadOnlyThroughTheBoundedReaders)
{
    const QRegularExpression general(QStringLiteral(R"(\b(parseJson|tryParseJson|Json::parse)\s*\()"));
    QStringList offenders = sourceLinesMatching(general, readsModelReplies);
    forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("localbackend/llm_proxy")) && general.match(text).hasMatch())
            offenders << rel;
    });
    EXPECT_TRUE(offenders.isEmpty()) << "reads model replies with the general JSON reader instead of tryParseReplyJson or llmReplyObject:\n"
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
