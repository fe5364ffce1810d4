/*
 * Runs PromptHookExecutor against fake services, without a real model. The first test drives a
 * table of answers through run() and checks outcome, text and chosen model, then repeats a timeout
 * on an event where failure means refusal. The others cover an executor with no services, a config
 * of another type, and the text promptText() builds. runTask() brings each coroutine to its result
 * before the checks.
 */
#include "utils/hooks/executors/prompt_executor.h"

#include "tests/support/async_test.h"
#include "utils/async/timeout.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

AiModel model(const QString& id)
{
    AiModel m;
    m.id = id;
    return m;
}

// answerOrError is parsed as JSON by the fake askJson unless it equals "throw:timeout". errorText
// is compared whole, with an absent text read as empty.
struct Verdict {
    QString answerOrError; // a JSON answer, or "throw:timeout" / "throw:<text>"
    HookOutcome outcome;
    QString errorText;
};

TEST(PromptHookExecutor, VerdictsBecomeOutcomes)
{
    auto config = std::make_shared<PromptHookConfig>();
    config->prompt = QStringLiteral("Is it done? $ARGUMENTS");
    const QList<Verdict> cases{
        {"{\"ok\": true}", HookOutcome::success, {}},
        {"{\"ok\": false}", HookOutcome::blocking, "Prompt hook condition was not met: "},
        {"{\"ok\": false, \"reason\": \"no tests\"}", HookOutcome::blocking, "Prompt hook condition was not met: no tests"},
        {"{}", HookOutcome::blocking, "Prompt hook condition was not met: "},
        {"{\"ok\": \"yes\"}", HookOutcome::nonBlockingError, "Prompt hook failed with error: the answer is not a verdict object"},
        {"throw:timeout", HookOutcome::nonBlockingError, "Prompt hook timed out: Is it done? $ARGUMENTS"},
    };
    for (const Verdict& k : cases) {
        QString askedModel;
        PromptHookExecutor::Services s;
        // config->model is set but finds nothing, so the executor has to fall back to
        // smallFastModel; askedModel then proves which model was asked.
        s.resolveModel = [](QString) -> Task<std::optional<AiModel>> { co_return std::nullopt; };
        s.smallFastModel = []() -> Task<std::optional<AiModel>> { co_return model("small"); };
        // Captures k and askedModel by reference, which holds because runTask() finishes the
        // coroutine within the same loop pass.
        s.askJson = [&](AiModel m, QString, QString, int, std::optional<AbortSignal>) -> Task<Json> {
            askedModel = m.id;
            if (k.answerOrError == u"throw:timeout")
                throw TimeoutError(QStringLiteral("slow"));
            co_return Json::parse(k.answerOrError.toStdString());
        };
        config->model = QStringLiteral("not-available");
        // For this event a failed hook ends as nonBlockingError; the gate case below gets a
        // different result from the same timeout.
        auto input = std::make_shared<StopInput>();
        const HookExecutionResult r = runTask(PromptHookExecutor(s).run(config, input, std::nullopt, {}, std::nullopt));
        EXPECT_EQ(r.outcome, k.outcome) << k.answerOrError.toStdString();
        EXPECT_EQ(r.errorText.value_or(QString()), k.errorText) << k.answerOrError.toStdString();
        EXPECT_EQ(r.hookName, "prompt:Is it done? $ARGUMENTS");
        EXPECT_EQ(askedModel, "small");
        if (k.outcome == HookOutcome::blocking) {
            EXPECT_EQ(r.blockingCommand, config->prompt);
            EXPECT_FALSE(r.preventContinuation);
        }
    }

    // Before a tool runs, a verdict that never came refuses the call.
    PromptHookExecutor::Services slow;
    // resolveModel stays empty here while config still names a model from the loop, so this also
    // passes through the check for an unset resolver.
    slow.smallFastModel = []() -> Task<std::optional<AiModel>> { co_return model("small"); };
    slow.askJson = [](AiModel, QString, QString, int, std::optional<AbortSignal>) -> Task<Json> {
        throw TimeoutError(QStringLiteral("slow"));
        // Never reached, but the co_return makes the lambda a coroutine, so the exception travels
        // through the Task instead of leaving the call directly.
        co_return Json();
    };
    auto gate = std::make_shared<PreToolUseInput>();
    const HookExecutionResult refused = runTask(PromptHookExecutor(slow).run(config, gate, std::nullopt, {}, std::nullopt));
    EXPECT_EQ(refused.outcome, HookOutcome::blocking);
    EXPECT_EQ(refused.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(refused.permissionDecisionReason, "Prompt hook timed out: Is it done? $ARGUMENTS");
}

TEST(PromptHookExecutor, WithoutAModelOrTheRightConfigItFailsSoftly)
{
    // All three functions are empty, so run() must test them before calling. The first case ends
    // at the missing model, the second earlier still, at the config's type.
    PromptHookExecutor executor(PromptHookExecutor::Services{});
    auto prompt = std::make_shared<PromptHookConfig>();
    prompt->prompt = "x";
    HookExecutionResult r = runTask(executor.run(prompt, std::make_shared<StopInput>(), std::nullopt, {}, std::nullopt));
    EXPECT_EQ(r.outcome, HookOutcome::nonBlockingError);
    EXPECT_EQ(r.errorText, "Prompt hook failed: No active AI model available");

    r = runTask(executor.run(std::make_shared<CommandHookConfig>(), std::make_shared<StopInput>(), std::nullopt, {}, std::nullopt));
    EXPECT_EQ(r.hookName, "prompt:?");
    EXPECT_EQ(r.errorText, "PromptHookExecutor received non-prompt config: CommandHookConfig");
}

TEST(PromptHookExecutor, AStopInputPutsTheConversationFirst)
{
    auto input = std::make_shared<StopInput>();
    input->sessionId = "c1";
    // Setting toolCallId is what turns this message's prefix from "user: " into "tool: ".
    auto result = std::make_shared<UserMessage>(QStringLiteral("42 files"));
    result->toolCallId = QStringLiteral("call-1");
    input->messages = {std::make_shared<UserMessage>(QStringLiteral("count files")), result,
                       std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("There are 42.")}})};
    const QString text = PromptHookExecutor::promptText(QStringLiteral("Check: $ARGUMENTS"), *input);
    // The final "{" shows that the input's JSON took the place of $ARGUMENTS, after the
    // conversation and one blank line.
    EXPECT_TRUE(text.startsWith("user: count files\n\ntool: 42 files\n\nassistant: There are 42.\n\nCheck: {"));
    EXPECT_TRUE(text.contains("\"session_id\":\"c1\""));
    // Without a placeholder the input goes after the prompt.
    EXPECT_TRUE(PromptHookExecutor::promptText("Plain", UserPromptSubmitInput()).startsWith("Plain\n\nARGUMENTS: {"));
}

} // namespace
