/*
 * Tests the backward scan for an existing recap as a table, then the whole path from hiding the
 * application to the appended message against a scripted model server. The tests call
 * onAwayTimerFire and maybePendingAwayRecap themselves instead of waiting five minutes or for a
 * turn-end notification. Results are read from the conversation's messages and from the number of
 * requests the server received.
 */
#include "app/dodedov_chat/away_recap.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "tests/support/stored_conversation_fixture.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

MessagePtr userSaid(const QString& text) { return std::make_shared<UserMessage>(text); }

MessagePtr recapLine()
{
    auto s = std::make_shared<SystemMessage>(SystemSubtype::awaySummary);
    s->text = QStringLiteral("recap");
    return s;
}

class AwayRecapTest : public StoredConversationFixture {
protected:
    QString id;

    void SetUp() override
    {
        StoredConversationFixture::SetUp();
        id = runTask(container->read(dodedovChatsProvider)->createNew()).id;
        giveEndpoint(id, server);
    }

    DodedovChatSessionController& chat() { return *container->read(chatStateProvider(id)); }

    // Counts over the whole conversation, not just after the last user message, so a duplicate
    // recap would show as 2.
    int recaps()
    {
        int n = 0;
        for (const MessagePtr& m : chat().state().messages)
            if (const auto* s = dynamic_cast<const SystemMessage*>(m.get()); s && s->subtype == SystemSubtype::awaySummary)
                ++n;
        return n;
    }
};

} // namespace

TEST(AwayRecapScan, ASummaryCountsUntilTheNextRealUserMessage)
{
    // Meta and compact messages are UserMessage objects too, but the scan must pass over them. In
    // case 3 it skips compact and meta, reaches the recap and returns true.
    auto meta = std::make_shared<UserMessage>(QStringLiteral("<reminder>"));
    meta->isMeta = true;
    auto compact = std::make_shared<UserMessage>(QStringLiteral("summary of earlier"));
    compact->isCompactSummary = true;
    const std::pair<QList<MessagePtr>, bool> cases[] = {
        {{}, false},
        {{userSaid("a")}, false},
        {{userSaid("a"), recapLine()}, true},
        {{userSaid("a"), recapLine(), meta, compact}, true},
        {{userSaid("a"), recapLine(), userSaid("b")}, false},
    };
    int n = 0;
    for (const auto& [messages, expected] : cases)
        EXPECT_EQ(AwayRecap::alreadyHasAwaySummary(messages), expected) << "case " << n++;
}

TEST_F(AwayRecapTest, FiveMinutesAwayAddsOneRecapAndReturningEarlyAddsNone)
{
    smallFastModel = scriptedModel(QStringLiteral("custom:small"));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Le plan est prêt."})}));
    runTask(chat().send(QStringLiteral("Prépare le plan du déménagement")), 30000);
    ASSERT_FALSE(chat().state().isBusy);
    // The new conversation's title and the recap may take these in either order.
    const QString said = QStringLiteral("Vous prépariez le déménagement ; le plan est prêt.");
    // The replies are identical, so the recap's text is the same whichever of them it draws.
    for (int i = 0; i < 3; ++i)
        server.enqueue(ModelTurn::reply({ModelStep::text({said})}));

    AwayRecap recap(*container);
    recap.onAppHidden();
    EXPECT_TRUE(recap.isAwayTimerRunning());
    EXPECT_EQ(recap.awayTimerInterval(), 300000);
    recap.onAppShown();
    EXPECT_FALSE(recap.isAwayTimerRunning()) << "back before five minutes: no recap";

    recap.onAppHidden();
    // Fires while the timer is still running; the handler stops it, so no second firing follows.
    recap.onAwayTimerFire();
    ASSERT_TRUE(waitUntil([&] { return recaps() == 1; }, 20000));
    EXPECT_EQ(chat().state().messages.last()->content(), said);

    // The same stretch never gets a second one.
    QTest::qWait(300);
    // Counted after the pause, so that a title request still under way is less likely to be taken
    // for a second recap request.
    const qsizetype asked = server.requests().size();
    recap.onAwayTimerFire();
    QTest::qWait(300);
    EXPECT_EQ(recaps(), 1);
    // An unchanged count shows that the existing recap stopped the handler before the model was
    // asked, not that a second answer was thrown away.
    EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(AwayRecapTest, AwayWhileTheAgentWorksTheRecapWaitsForTheTurnEnd)
{
    smallFastModel = scriptedModel(QStringLiteral("custom:small"));
    // The stall keeps the turn busy for 1.5 seconds, long enough for the away handler to run in
    // the middle of it.
    server.enqueue(ModelTurn::reply({ModelStep::stall(1500), ModelStep::text({"Terminé."})}));
    for (int i = 0; i < 3; ++i)
        server.enqueue(ModelTurn::reply({ModelStep::text({"Le travail est terminé."})}));
    // Detached, because waiting for the send here would let the turn finish before the recap is
    // tried.
    spawnDetached(chat().send(QStringLiteral("Travaille longtemps")), "send");
    ASSERT_TRUE(waitUntil([&] { return chat().state().isBusy; }, 10000));

    AwayRecap recap(*container);
    recap.onAppHidden();
    recap.onAwayTimerFire();
    EXPECT_TRUE(recap.isPending());
    ASSERT_TRUE(waitUntil([&] { return !chat().state().isBusy; }, 30000));
    EXPECT_EQ(recaps(), 0) << "nothing while the agent worked";
    recap.maybePendingAwayRecap();
    EXPECT_FALSE(recap.isPending());
    ASSERT_TRUE(waitUntil([&] { return recaps() == 1; }, 20000));
    // The first call cleared the pending mark, so this one returns before it looks at the
    // conversation.
    recap.maybePendingAwayRecap();
    QTest::qWait(200);
    EXPECT_EQ(recaps(), 1);
}

TEST_F(AwayRecapTest, WithoutAnAuxiliaryModelNothingIsAsked)
{
    // smallFastModel stays unset in this test, unlike in the others. The conversation is idle and
    // has no recap, so the handler does start the task, which then ends without a request.
    server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
    runTask(chat().send(QStringLiteral("bonjour")), 30000);
    const qsizetype before = server.requests().size();
    AwayRecap recap(*container);
    recap.onAppHidden();
    recap.onAwayTimerFire();
    QTest::qWait(300);
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(recaps(), 0);
}
