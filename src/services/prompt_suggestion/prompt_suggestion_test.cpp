/*
 * Drives the suggestion filter and the request flow with small fake runners in place of an agent.
 * ready builds a request that would succeed; each table row then changes a field or two and
 * expects the matching reason, while deliveries collect in a list. The last test parks a run
 * inside its runner and aborts it through the process-wide slot.
 */
#include "services/prompt_suggestion/prompt_suggestion.h"

#include "services/api/llm_errors.h"
#include "tests/support/async_test.h"
#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

TEST(PromptSuggestion, FilterTable)
{
    struct Case {
        const char* text;
        bool filtered;
    };
    // Some rows sit on both sides of a limit: 提 against 提交, thirteen words against twelve. Others
    // are caught by a less obvious rule: "(no suggestion)" falls to its brackets, since the phrase
    // itself is looked for only at the start.
    const Case cases[] = {
        {"run the tests", false},
        {"Fix it. Then deploy", true},
        {"make it **bold**", true},
        {"yes", false},
        {"/compact", false},
        {"提交", false},
        {"提", true},
        {"refactor", true},
        {"one two three four five six seven eight nine ten eleven twelve thirteen", true},
        {"one two three four five six seven eight nine ten eleven twelve", false},
        {"great, ship it", true},
        {"that works for me", true},
        {"add a pinned tab", false},
        {"run the tests nicely", true}, // "nice" inside another word counts too
        {"make the cards uniced", true},
        {"(no suggestion)", true},
        {"[run tests]", true},
        {"Done", true},
        {"nothing found.", true},
        {"I'd stay silent here", true},
        {"...silence...", true},
        {"Suggestion: run it", true},
        {"API Error: overloaded now", true},
        {"Let me check it", true},
        {"sure, go ahead", true},
        {"two lines\nhere", true},
        {"ok", false},
        {"", true},
        {"   ", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shouldFilterSuggestion(QString::fromUtf8(c.text)), c.filtered) << c.text;
    // 50 + 1 + 49 = 100 characters are rejected, 50 + 1 + 48 = 99 pass. The space makes two words,
    // which keeps the one-word rule out of it.
    EXPECT_TRUE(shouldFilterSuggestion(QString(50, QLatin1Char('a')) + QLatin1Char(' ') + QString(49, QLatin1Char('b'))));
    EXPECT_FALSE(shouldFilterSuggestion(QString(50, QLatin1Char('a')) + QLatin1Char(' ') + QString(48, QLatin1Char('b'))));
}

namespace {

// Each round adds one assistant message, so replies is the number that the early_conversation
// check counts.
QList<MessagePtr> historyWith(int replies)
{
    QList<MessagePtr> h;
    for (int i = 0; i < replies; ++i)
        h << std::make_shared<UserMessage>(QStringLiteral("q")) << std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"a"}});
    return h;
}

// The request keeps the raw list pointer, so the list must outlive its runs. Two replies are the
// fewest that get past the first check.
PromptSuggestionRequest ready(QList<PromptSuggestion>* delivered, PromptSuggestionRunner runner)
{
    PromptSuggestionRequest r;
    r.enabled = true;
    r.history = historyWith(2);
    r.deliver = [delivered](const PromptSuggestion& s) { delivered->append(s); };
    r.runner = std::move(runner);
    return r;
}

// A coroutine lambda reads its captures through the lambda object, so the runner must outlive its
// task. runPromptSuggestion sees to that by holding the request by value.
PromptSuggestionRunner answering(std::optional<QString> text)
{
    return [text](QList<MessagePtr>, std::shared_ptr<AbortSignal>) -> Task<std::optional<QString>> { co_return text; };
}

} // namespace

TEST(PromptSuggestion, ReasonsBeforeAndAfterTheRun)
{
    QList<PromptSuggestion> delivered;
    struct Case {
        const char* reason;
        std::function<void(PromptSuggestionRequest&)> change;
    };
    // Rows that set two fields fix the order of the checks: disabled is reported even while a
    // permission is pending. In the cache_cold row all three counts are needed: 9000 + 600 + 500 =
    // 10100 is over 10000, while no two of them are.
    const Case cases[] = {
        {"early_conversation", [](PromptSuggestionRequest& r) { r.history = historyWith(1); }},
        {"last_response_error", [](PromptSuggestionRequest& r) { r.lastResponseWasError = true; }},
        {"cache_cold", [](PromptSuggestionRequest& r) { r.lastUsage = UsageSnapshot{9000, 600, 500, 0, 0}; }},
        {"disabled", [](PromptSuggestionRequest& r) { r.enabled = false; r.pendingPermission = true; }},
        {"pending_permission", [](PromptSuggestionRequest& r) { r.pendingPermission = true; r.planMode = true; }},
        {"elicitation_active", [](PromptSuggestionRequest& r) { r.elicitationActive = true; r.planMode = true; }},
        {"plan_mode", [](PromptSuggestionRequest& r) { r.planMode = true; }},
        {"no_suggestion", [](PromptSuggestionRequest& r) { r.runner = answering(QString()); }},
        {"filtered", [](PromptSuggestionRequest& r) { r.runner = answering(QStringLiteral("Looks good to me")); }},
        {"error(LlmHttpException)", [](PromptSuggestionRequest& r) {
             r.runner = [](QList<MessagePtr>, std::shared_ptr<AbortSignal>) -> Task<std::optional<QString>> {
                 // The reason keeps only the class name; the namespace, the status and the message
                 // are dropped.
                 throw LlmHttpException(503, QStringLiteral("busy"));
                 co_return std::nullopt;
             };
         }},
    };
    for (const Case& c : cases) {
        // A fresh request per row keeps changes from carrying over. The rows share one list, which
        // must still be empty after the loop.
        PromptSuggestionRequest r = ready(&delivered, answering(QStringLiteral("run the tests")));
        c.change(r);
        EXPECT_EQ(runTask(runPromptSuggestion(r)), std::optional<QString>(QString::fromUtf8(c.reason))) << c.reason;
    }
    EXPECT_TRUE(delivered.isEmpty());

    // A warm cache: 100,000 cache-read tokens alone do not hold the suggestion back.
    PromptSuggestionRequest r = ready(&delivered, answering(QStringLiteral("run the tests")));
    r.lastUsage = UsageSnapshot{10, 10, 0, 100000, 0};
    EXPECT_EQ(runTask(runPromptSuggestion(r)), std::nullopt);
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered.first(), (PromptSuggestion{"run the tests", "user_intent", 0, 0}));
    EXPECT_EQ(delivered.first().copyWith(5).shownAt, 5);
    EXPECT_EQ(delivered.first().copyWith(5, 9).acceptedAt, 9);
}

TEST(PromptSuggestion, TypingAbortsTheRunningRequest)
{
    QList<PromptSuggestion> delivered;
    bool sawAbort = false;
    // After the abort this runner ends normally with a text that the filter accepts, so only the
    // abort can explain the result.
    PromptSuggestionRequest r = ready(&delivered, [&](QList<MessagePtr>, std::shared_ptr<AbortSignal> signal) -> Task<std::optional<QString>> {
        SharedFuture<void> aborted = signal->whenAborted();
        co_await aborted;
        sawAbort = true;
        co_return QStringLiteral("run the tests");
    });
    // The run has to publish its signal before the abort below, so this relies on the task running
    // up to its first suspension as soon as it is called.
    Task<std::optional<QString>> running = runPromptSuggestion(r);
    abortPromptSuggestion();
    EXPECT_EQ(runTask(std::move(running)), std::optional<QString>("aborted"));
    EXPECT_TRUE(sawAbort);
    EXPECT_TRUE(delivered.isEmpty());
    abortPromptSuggestion(); // nothing current: no effect
}

