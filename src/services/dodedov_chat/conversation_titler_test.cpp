#include "services/dodedov_chat/conversation_titler.h"

#include "tests/support/async_test.h"
#include "utils/async/timeout.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

TEST(ConversationTitles, RepliesAreCleaned)
{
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
    EXPECT_EQ(ConversationTitler::fallbackTitle(QString::fromUtf8("🍋 a b c d e f g h i j")), QString::fromUtf8("🍋abcdefghi"));
    EXPECT_FALSE(ConversationTitler::fallbackTitle(QString::fromUtf8(" 。，！ ?\t\n")));
}

TEST(ConversationTitles, PromptCutsBothTextsByCodePoints)
{
    const QString emoji = QString::fromUtf8("🍋");
    const QString prompt = ConversationTitler::userPrompt(emoji.repeated(250), QString(400, 'a'));
    EXPECT_TRUE(prompt.startsWith(QString::fromUtf8("用户刚刚说：\n") + emoji.repeated(200) + QString::fromUtf8("\n\n助手回复：\n") +
                                  QString(300, 'a') + QString::fromUtf8("\n\n请给这段对话起一个标题")));
}

TEST(ConversationTitles, AsksTheVendorOnlyWhenTheOpenAiClientGivesNothing)
{
    QStringList calls;
    const auto make = [&](QString openAiReply, QString vendorReply, bool openAiFails) {
        TitleModelClients clients;
        clients.openAiCompletion = [&calls, openAiReply, openAiFails](Json messages, QString id) -> Task<QString> {
            calls << "openai:" + id;
            EXPECT_EQ(messages.size(), 2u);
            if (openAiFails)
                throw std::runtime_error("down");
            co_return openAiReply;
        };
        clients.vendorCompletion = [&calls, vendorReply](RarudarudPack pack, QString id) -> Task<QString> {
            calls << "vendor:" + id;
            EXPECT_EQ(pack.system, ConversationTitler::systemPrompt());
            co_return vendorReply;
        };
        return ConversationTitler([clients] { return clients; });
    };
    EXPECT_EQ(runTask(make("标题：修剪", "x", false).generate("How do I prune?", "Cut", "c1")), QString::fromUtf8("修剪"));
    EXPECT_EQ(calls, QStringList{"openai:c1"});
    calls.clear();
    EXPECT_EQ(runTask(make("。。", "「剪枝」", false).generate("How do I prune?", "Cut", "c2")), QString::fromUtf8("剪枝"));
    EXPECT_EQ(calls, (QStringList{"openai:c2", "vendor:c2"}));
    calls.clear();
    EXPECT_EQ(runTask(make("", "", true).generate("How do I prune?", "Cut", "")), "HowdoIprun");
    EXPECT_EQ(calls, (QStringList{"openai:", "vendor:"}));
    // No clients, or a source that fails, and nothing usable from the user: no title at all.
    EXPECT_FALSE(runTask(ConversationTitler([]() -> TitleModelClients { throw std::runtime_error("no"); }).generate("?!", "", "")));
}

TEST(ConversationTitles, ASilentModelIsGivenUpOn)
{
    TitleModelClients clients;
    clients.openAiCompletion = [](Json, QString) -> Task<QString> {
        co_await sleepFor(60000);
        co_return QStringLiteral("late");
    };
    // The real limit is 12 seconds; the watchdog here allows it.
    EXPECT_EQ(runTask(ConversationTitler([clients] { return clients; }).generate("prune", "", ""), 20000), "prune");
}

} // namespace
} // namespace tallisk
