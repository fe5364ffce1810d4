/*
 * Runs hook prompts through the chat controller and answers them by clicking the card. The
 * fixture's prompt() starts the request as a detached coroutine, waits until the controller
 * publishes it and shows a card wired to answerHookPrompt. The answer then comes back through the
 * coroutine into the test's variable. The header wording is checked separately, without a
 * controller.
 */
#include "app/dodedov_chat/cards/hook_prompt_card.h"

#include "tests/support/chat_card_fixture.h"

#include <QtWidgets/QPushButton>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class HookPromptCardTest : public ChatCardFixture {
protected:
    // Asks through the controller, as a running hook does, and shows the card the chat area builds.
    HookPromptCard* prompt(HookPromptRequest request, std::optional<std::optional<QString>>* answer)
    {
        // The lambda captures nothing and takes all it needs as parameters, because parameters are
        // copied into the coroutine's frame while captures would die with the temporary lambda.
        // The answer is written through a pointer, so the test's variable must outlive the wait.
        spawnDetached([](DodedovChatSessionController* c, HookPromptRequest r, std::optional<std::optional<QString>>* out) -> Task<void> {
            *out = co_await c->handleHookPrompt(r);
        }(&chat(), request, answer), "test hook prompt");
        // Comparing the prompt id makes sure that the state holds this question and not an earlier
        // one.
        EXPECT_TRUE(waitUntil([&] { return chat().state().hookPrompt && chat().state().hookPrompt->prompt == request.prompt; }));
        DodedovChatSessionController* c = &chat();
        return show(new HookPromptCard(*chat().state().hookPrompt, [c](std::optional<QString> key) { c->answerHookPrompt(key); }));
    }
};

TEST_F(HookPromptCardTest, AnOptionAnswersWithItsKeyAndSkipWithNothing)
{
    const HookPromptRequest request{"p1",
                                    "Deploy to staging first?",
                                    {{"yes", "Yes, staging", QStringLiteral("Runs the smoke tests")}, {"no", "No", std::nullopt}},
                                    QStringLiteral("command:/opt/hooks/deploy-guard.sh --strict")};
    // The outer optional says whether an answer has arrived, the inner one holds the key or is
    // empty for Skip.
    std::optional<std::optional<QString>> answer;
    HookPromptCard* card = prompt(request, &answer);
    const QString seen = drawn(card);
    EXPECT_TRUE(seen.startsWith("/opt/hooks/deploy-guard.sh --strict is asking")) << seen.toStdString();
    for (const char* t : {"Deploy to staging first?", "Yes, staging", "Runs the smoke tests", "No", "Skip"})
        EXPECT_TRUE(seen.contains(t)) << t;
    const QList<QPushButton*> options = card->findChildren<QPushButton*>("hook-prompt-option");
    // This has to be an ASSERT, since the next lines index the list.
    ASSERT_EQ(options.size(), 2);
    click(options[0]);
    click(options[1]); // a second press finds the question settled
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, QStringLiteral("yes"));
    // The controller must drop the question once it is answered, which leaves room for the second
    // prompt below.
    EXPECT_TRUE(waitUntil([&] { return !chat().state().hookPrompt; }));
    delete card;

    std::optional<std::optional<QString>> skipped;
    // No options and no hook name: just Skip is left to press, and the header falls back to its
    // general wording.
    card = prompt({"p2", "Anything else?", {}, std::nullopt}, &skipped);
    EXPECT_TRUE(drawn(card).startsWith("A hook is asking"));
    EXPECT_TRUE(card->findChildren<QPushButton*>("hook-prompt-option").isEmpty());
    click(find(card, "hook-prompt-skip"));
    ASSERT_TRUE(waitUntil([&] { return skipped.has_value(); }));
    // The outer optional was checked above, so this tests the inner one: Skip arrived as an answer
    // without a key.
    EXPECT_FALSE(*skipped);
}

TEST(HookPromptCardHeaderTest, TheAskingHookIsNamedWithoutItsKind)
{
    EXPECT_EQ(HookPromptCard::headerText(QStringLiteral("command:./check.sh")), "./check.sh is asking");
    EXPECT_EQ(HookPromptCard::headerText(QStringLiteral("policy")), "policy is asking");
    // QString() makes an optional that holds an empty string, which takes a different path from
    // nullopt but must read the same.
    EXPECT_EQ(HookPromptCard::headerText(QString()), "A hook is asking");
    EXPECT_EQ(HookPromptCard::headerText(std::nullopt), "A hook is asking");
}

} // namespace
