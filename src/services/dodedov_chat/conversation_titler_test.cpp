/*
 * Checks the titler from its text rules up to a real HTTP call. The first tests call the static
 * helpers directly; the next ones inject model functions that log or delay their replies, and read
 * the outcome through generate. The last one runs an OpenAiClient against a scripted local server
 * to show that stop reaches the request itself. Where the models give nothing, the expected title
 * is the user's own words.
 */
#include "services/dodedov_chat/conversation_titler.h"

#include "services/api/openai_client.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "utils/async/timeout.h"

#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

TEST(ConversationTitles, RepliesAreCleaned)
{
    // The second row keeps its brackets because the final 。 is what the quote loop sees last. The
    // emoji row has eleven signs, each a surrogate pair, and expects ten whole ones, which a cut
    // by UTF-16 units would not give.
    const struct {
        const char* reply;
        const char* title;
    } cases[] = {
        {"标题：「柠檬黄叶诊断」", "柠檬黄叶诊断"},
        {"「柠檬黄叶诊断」。", "「柠檬黄叶诊断」"},
        {"Title: \"Lemon leaves turning yellow\"", "Lemon leav"},
        {"  TITLE : 《柿子施肥》  ", "柿子施肥"},
        {"\"'`nested`'\"", "nested"},
        {"。！？", ""},
        {"“”", ""},
        {"🍋🍊🍎🍐🍑🍒🍓🥝🍅🥥🥑", "🍋🍊🍎🍐🍑🍒🍓🥝🍅🥥"},
        {"柠檬施肥方案？", "柠檬施肥方案"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConversationTitler::cleanReply(QString::fromUtf8(c.reply)), QString::fromUtf8(c.title)) << c.reply;
}

TEST(ConversationTitles, FallbackFromTheUsersWords)
{
    EXPECT_EQ(ConversationTitler::fallbackTitle("How do I prune?"), "HowdoIprun");
    EXPECT_EQ(ConversationTitler::fallbackTitle(QString::fromUtf8("  柠檬（黄叶）怎么办？\u3000")), QString::fromUtf8("柠檬黄叶怎么办"));
    // The emoji counts as one code point, which leaves room for nine letters: "j" is the eleventh
    // and falls off.
    EXPECT_EQ(ConversationTitler::fallbackTitle(QString::fromUtf8("🍋 a b c d e f g h i j")), QString::fromUtf8("🍋abcdefghi"));
    EXPECT_FALSE(ConversationTitler::fallbackTitle(QString::fromUtf8(" 。，！ ?\t\n")));
}

TEST(ConversationTitles, PromptCutsBothTextsByCodePoints)
{
    const QString emoji = QString::fromUtf8("🍋");
    // 250 emoji are 500 UTF-16 units. The expected 200 emoji are 400 units, so a cut at 200 units
    // would show here as 100 emoji.
    const QString prompt = ConversationTitler::userPrompt(emoji.repeated(250), QString(400, 'a'));
    EXPECT_TRUE(prompt.startsWith(QString::fromUtf8("用户刚刚说：\n") + emoji.repeated(200) + QString::fromUtf8("\n\n助手回复：\n") +
                                  QString(300, 'a') + QString::fromUtf8("\n\n请给这段对话起一个标题")));
}

TEST(ConversationTitles, AsksTheVendorOnlyWhenTheOpenAiClientGivesNothing)
{
    QStringList calls;
    // Builds a titler whose two models log their name and the conversation id to calls, so a test
    // can check both who was asked and in what order. The lambdas refer to calls, which must
    // outlive the tasks.
    const auto make = [&](QString openAiReply, QString vendorReply, bool openAiFails) {
        TitleModelClients clients;
        clients.openAiCompletion = [&calls, openAiReply, openAiFails](Json messages, QString id, AbortSignal) -> Task<QString> {
            calls << "openai:" + id;
            // The system prompt travels as a message of its own here, whereas the vendor's pack
            // carries it in a separate field.
            EXPECT_EQ(messages.size(), 2u);
            if (openAiFails)
                throw std::runtime_error("down");
            co_return openAiReply;
        };
        clients.vendorCompletion = [&calls, vendorReply](RarudarudPack pack, QString id, AbortSignal) -> Task<QString> {
            calls << "vendor:" + id;
            EXPECT_EQ(pack.system, ConversationTitler::systemPrompt());
            co_return vendorReply;
        };
        return ConversationTitler([clients] { return clients; });
    };
    EXPECT_EQ(runTask(make("标题：修剪", "x", false).generate("How do I prune?", "Cut", "c1")), QString::fromUtf8("修剪"));
    EXPECT_EQ(calls, QStringList{"openai:c1"});
    calls.clear();
    // "。。" is a reply, but cleaning leaves nothing of it, so the vendor is asked as if the first
    // had failed.
    EXPECT_EQ(runTask(make("。。", "「剪枝」", false).generate("How do I prune?", "Cut", "c2")), QString::fromUtf8("剪枝"));
    EXPECT_EQ(calls, (QStringList{"openai:c2", "vendor:c2"}));
    calls.clear();
    // One model throws and the other returns empty text: both are logged, and the title comes from
    // the user's words.
    EXPECT_EQ(runTask(make("", "", true).generate("How do I prune?", "Cut", "")), "HowdoIprun");
    EXPECT_EQ(calls, (QStringList{"openai:", "vendor:"}));
    // No clients, or a source that fails, and nothing usable from the user: no title at all.
    EXPECT_FALSE(runTask(ConversationTitler([]() -> TitleModelClients { throw std::runtime_error("no"); }).generate("?!", "", "")));
}

TEST(ConversationTitles, ASilentModelIsGivenUpOn)
{
    TitleModelClients clients;
    // This model ignores its signal and would sleep for 60 seconds, so it is the call's limit that
    // must end the wait.
    clients.openAiCompletion = [](Json, QString, AbortSignal) -> Task<QString> {
        co_await sleepFor(60000);
        co_return QStringLiteral("late");
    };
    // Set up before generate starts, so that the limit is registered with timers moved by hand and
    // no real seconds pass.
    ManualTimers timers;
    ConversationTitler titler([clients] { return clients; });
    auto title = titler.generate("prune", "", "");
    ASSERT_TRUE(test::waitUntil([&] { return timers.pending() == 1; })) << "the call's limit waits";
    // At 11999 ms the title must still be open; the next millisecond reaches the limit of 12000.
    timers.advanceMs(ConversationTitler::kCallTimeoutMs - 1);
    EXPECT_FALSE(title.isDone());
    timers.advanceMs(1);
    EXPECT_EQ(runTask(std::move(title)), "prune");
}

// Closing the conversation ends the title's model call at once: the request is dropped, and the
// user's own words stand as the title.
TEST(ConversationTitles, TheConversationsStopEndsTheCall)
{
    test::ScriptedModelServer server;
    test::ModelTurn held = test::ModelTurn::reply({test::ModelStep::text({QStringLiteral("修剪")})});
    // The gate holds back the server's reply, so the request is certain to be under way when stop
    // fires.
    held.headGate = QStringLiteral("held");
    server.enqueue(held);
    auto client = std::make_shared<OpenAiClient>(LlmProviderConfig{server.openAiBaseUrl(), "sk-test", "small-model", 0.2, 256, {}});
    TitleModelClients clients;
    clients.openAiCompletion = [client](Json messages, QString, AbortSignal signal) -> Task<QString> {
        OpenAiClient::CallArgs args;
        // Passing the signal on to the client is what lets stop reach the HTTP request.
        args.signal = std::make_shared<AbortSignal>(signal);
        const LlmResponse reply = co_await client->chatCompletionRaw(messages, std::move(args));
        co_return reply.content;
    };
    AbortSignal stop;
    QTimer poll;
    // Aborts only once the server has the request waiting at the gate; an earlier abort would not
    // test a call in flight.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server.http().waitingAt(QStringLiteral("held")) == 1) {
            poll.stop();
            stop.abort();
        }
    });
    poll.start(2);
    // Well inside the call's own 12 second limit.
    EXPECT_EQ(runTask(ConversationTitler([clients] { return clients; }).generate("prune", "", "c1", stop), 8000), "prune");
    // Checked by waiting, since the title may be ready before the server has noticed the dropped
    // connection.
    EXPECT_TRUE(test::waitUntil([&] { return server.http().waitingAt(QStringLiteral("held")) == 0; }, 5000)) << "the request was dropped";
}

} // namespace
} // namespace tallisk
