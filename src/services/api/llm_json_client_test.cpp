// The JSON completion client and the model validator against the scripted model server.
#include "services/api/llm_json_client.h"
#include "services/api/model_validator.h"

#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/scripted_model_server.h"
#include "utils/async/timeout.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The sub-model sits under the "chat" key, its base URL picked by protocol, so each client speaks
// to the scripted server in its own wire format. The children list has this one entry, which a
// later test reaches as children[0] to unset the URL.
AiModel customModel(AiModelProtocol protocol, const ScriptedModelServer& server)
{
    AiSubModel sub;
    sub.protocol = protocol;
    sub.baseUrl = protocol == AiModelProtocol::rarudarud ? server.rarudarudBaseUrl() : server.openAiBaseUrl();
    sub.model = QStringLiteral("scripted-model");
    sub.apiKey = QStringLiteral("sk-json-test-key");
    AiModel m;
    m.id = QStringLiteral("custom:j1");
    m.source = AiModelSource::custom;
    m.children = {{QStringLiteral("chat"), sub}};
    return m;
}

// With `finish` left empty the turn names no finish reason of its own; "length" makes the same
// text count as cut at the output limit.
ModelTurn answer(const QString& text, const QString& finish = {})
{
    ModelTurn t = ModelTurn::reply({ModelStep::text({text})});
    t.finishReason = finish;
    return t;
}

// Returns the exception's text, or an empty string when the task succeeds, so a call that wrongly
// succeeds fails the comparison with the expected message.
QString failureOf(Task<Json> task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

TEST(LlmJsonClient, ExtractsTheObjectFromAnswers)
{
    // The two array cases show the limits of cutting from the first "{" to the last "}":
    // [{"one":1}] leaves {"one":1}, which parses, while two elements leave {"one":1},{"two":2},
    // which is no single object, so the result is none.
    struct Case {
        const char* answer;
        const char* json; // nullptr: none
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"Here you go:\n```json\n{\"a\": [1, 2]}\n```\nEnjoy.", R"({"a":[1,2]})"},
        {"Sure! {\"k\": \"v\"} hope it helps", R"({"k":"v"})"},
        {R"([{"one":1}])", R"({"one":1})"},
        {R"([{"one":1},{"two":2}])", nullptr},
        {"   ", nullptr},
        {R"({"open": )", nullptr},
        {"中文说明 {\"名字\": \"苹果\"} 完", R"({"名字":"苹果"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto got = LlmJsonClient::extractJson(QString::fromUtf8(c.answer));
        // A missing result is compared as an empty string, so it fails the check without being
        // dereferenced.
        if (c.json)
            EXPECT_EQ(got ? toJsonText(*got) : QString(), QString::fromUtf8(c.json));
        else
            EXPECT_FALSE(got);
    }
}

TEST(LlmJsonClient, VendorPathRetriesThenFails)
{
    ScriptedModelServer server;
    LlmJsonClient client(customModel(AiModelProtocol::rarudarud, server), QStringLiteral("recipe_gen"), {});
    // One turn for each attempt the default of two retries allows: prose, a server error and a
    // fenced object. Both kinds of failure must lead to another attempt, and the third must still
    // be read.
    server.enqueue({answer("no json here"), ModelTurn::failure(500, R"({"error":{"message":"boom"}})"), answer("```json\n{\"ok\":true}\n```")});
    EXPECT_EQ(runTask(client.completeJson(QStringLiteral("  Make a recipe.  "), QStringLiteral("apple"), {})), (Json{{"ok", true}}));
    ASSERT_EQ(server.requests().size(), 3);
    const Json sent = parseJson(server.requests()[0].body);
    // The spaces around the prompt are gone and the output rules follow it after a blank line.
    EXPECT_TRUE(jsonString(sent, "system").startsWith(QStringLiteral("Make a recipe.\n\n# Output format (STRICT)\nYour ENTIRE response")));
    // Neither the options nor the call sets a temperature or a token limit, so these two are the
    // client's own defaults.
    EXPECT_EQ(sent["temperature"], 0.3);
    EXPECT_EQ(sent["max_tokens"], 2500);

    LlmJsonClient::Call once;
    // No retries means a single attempt, so one queued answer is enough for each of the two calls
    // below.
    once.retries = 0;
    server.enqueue(answer("still prose"));
    EXPECT_EQ(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), once)),
              QStringLiteral("The AI's answer could not be read as JSON, even after retrying: The Rarudarud response could not be read as JSON"));
    // From here on the same failure is expected in Chinese, both the outer sentence and the inner
    // reason.
    auto chinese = test::chineseUntilDone();
    server.enqueue(answer("still prose"));
    EXPECT_EQ(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), once)),
              QStringLiteral("AI 返回无法解析为 JSON（已重试仍失败）: Rarudarud 的回复无法解析为 JSON"));
    // Three requests from the first call and one from each call without retries: 3 + 1 + 1.
    EXPECT_EQ(server.requests().size(), 5);
}

TEST(LlmJsonClient, OpenAiPathDropsTheFormatAfterARefusal)
{
    ScriptedModelServer server;
    LlmJsonClient client(customModel(AiModelProtocol::openaiCompat, server), QStringLiteral("auto_mode"), {});
    // Each turn changes the next request: the 400 about response_format makes the client drop that
    // field, and the prose answer makes it add a reminder to the end of the second message. The
    // third answer is the object.
    server.enqueue({ModelTurn::failure(400, R"({"error":{"message":"response_format unsupported"}})"), answer("prose"), answer(R"({"x":2})")});
    EXPECT_EQ(runTask(client.completeJson(QStringLiteral("Classify."), QStringLiteral("ls"), {})), (Json{{"x", 2}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(parseJson(requests[0].body)["response_format"]["type"], "json_object");
    EXPECT_FALSE(parseJson(requests[1].body).contains("response_format"));
    EXPECT_TRUE(jsonString(parseJson(requests[2].body)["messages"][1], "content").endsWith(QStringLiteral("不要加任何 markdown 或解释文字。")));

    // A 401 ends it at once; a truncated answer ends it with the length message.
    server.enqueue(ModelTurn::failure(401, R"({"error":{"message":"bad key"}})"));
    // Only one turn is queued: an authentication failure must not be tried again.
    EXPECT_TRUE(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), {})).startsWith(QStringLiteral("LLM HTTP 401")));
    server.enqueue(answer(R"({"long": "cut off)", QStringLiteral("length")));
    // The 17 characters are the cut answer itself, {"long": "cut off, with its braces, quotes and
    // spaces counted. Only one turn is queued here too, since a cut answer is not retried.
    EXPECT_TRUE(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), {}))
                    .startsWith(QStringLiteral("The AI's output was cut off at the length limit (finish_reason=length): it returned 17 characters")));
    // Three different answers show which one the message quotes: the last, c.
    server.enqueue({answer("a"), answer("b"), answer("c")});
    EXPECT_EQ(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), {})),
              QStringLiteral("The AI's answer could not be read as JSON, even after retrying · lastContent=c"));
    // The Chinese screen reads them as before.
    auto chinese = test::chineseUntilDone();
    server.enqueue(answer(R"({"long": "cut off)", QStringLiteral("length")));
    // The whole message is compared here, including the head of the cut answer that follows the
    // explanation.
    EXPECT_EQ(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), {})),
              QStringLiteral("AI 输出超出长度限制被截断（finish_reason=length），返回了 17 字符但 JSON 不完整。请提高 maxTokens 或让模型精简输出。 · head={\"long\": \"cut off"));
    server.enqueue({answer("a"), answer("b"), answer("c")});
    EXPECT_EQ(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), {})), QStringLiteral("AI 返回无法解析为 JSON（已重试） · lastContent=c"));
}

TEST(LlmJsonClient, TheTimeLimitHoldsForTheWholeCallAndEndsItAsATimeout)
{
    // A head that never comes: the first attempt takes all the time there is, so no other is
    // sent, and the caller sees the time-out it waits for rather than a JSON failure.
    ModelTurn silent = answer(QStringLiteral("{}"));
    // Nothing opens this gate, so the server takes the request but never sends the reply's head.
    silent.headGate = QStringLiteral("never");
    for (AiModelProtocol protocol : {AiModelProtocol::rarudarud, AiModelProtocol::openaiCompat}) {
        SCOPED_TRACE(protocol == AiModelProtocol::rarudarud ? "vendor" : "openai");
        ScriptedModelServer server;
        // Three turns are queued although one should be used, so that a wrongly sent retry would
        // have an answer waiting and would show in the request count.
        server.enqueue({silent, silent, silent});
        LlmJsonClient client(customModel(protocol, server), QStringLiteral("prompt_hook"), {});
        LlmJsonClient::Call call;
        // The 300 ms cover all attempts together. If each attempt had its own 300 ms, the second
        // would still be sent and the count below would be more than one.
        call.timeoutMs = 300;
        EXPECT_THROW(runTask(client.completeJson(QStringLiteral("Judge."), QStringLiteral("x"), call)), TimeoutError);
        EXPECT_EQ(server.requests().size(), 1);
    }
}

// A long answer is searched and parsed for its object off the loop.
TEST(LlmJsonClient, ALongAnswerIsReadOffTheLoop)
{
    // 16 << 20 is 16,777,216 characters, enough for a search or parse on the loop to be noticed.
    const QString notes(16 << 20, u'n');
    const QString object = QStringLiteral("Here it is:\n```json\n{\"notes\": \"") + notes + QStringLiteral("\"}\n```");
    for (AiModelProtocol protocol : kAiModelProtocols) {
        SCOPED_TRACE(protocol == AiModelProtocol::rarudarud ? "vendor" : "openai");
        ScriptedModelServer server;
        // Rendered before the call, so that the loop checker sees the client's work alone.
        const QByteArray body = ScriptedModelServer::renderJson(protocol == AiModelProtocol::rarudarud ? ModelProtocol::rarudarud : ModelProtocol::openai,
                                                               answer(object));
        server.enqueue(ModelTurn::flooded(200, {body, QByteArray(), 0, 0, false}));
        LlmJsonClient client(customModel(protocol, server), QStringLiteral("prompt_hook"), {});
        const Json got = runTask(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), {}));
        // A missing "notes" falls back to an empty string and fails on size; equal sizes show that
        // the long value came through uncut.
        EXPECT_EQ(got.value("notes", std::string()).size(), std::size_t(notes.size()));
    }
}

TEST(LlmJsonClient, UnconfiguredModelFailsBeforeAnyRequest)
{
    ScriptedModelServer server;
    AiModel m = customModel(AiModelProtocol::openaiCompat, server);
    // Without a base URL the chat sub-model still exists, so the constructor accepts the model,
    // and it is completeJson that reports the missing setup.
    m.children[0].second.baseUrl.clear();
    LlmJsonClient client(m, QStringLiteral("insights"), {});
    EXPECT_EQ(failureOf(client.completeJson(QStringLiteral("s"), QStringLiteral("u"), {})), QStringLiteral("Set up the assistant model in Settings first"));
    EXPECT_EQ(server.requests().size(), 0);
}

TEST(ModelValidator, ChecksFieldsCachesSuccessAndExplainsFailures)
{
    ScriptedModelServer server;
    AiSubModel sub = customModel(AiModelProtocol::openaiCompat, server).chat();
    // A key of spaces alone must count as empty.
    sub.apiKey = QStringLiteral("   ");
    EXPECT_EQ(runTask(validateModel(sub)).message, std::optional<QString>(QStringLiteral("API key cannot be empty")));
    // Now name, URL and key are all unusable, and the message shows that the name is checked
    // first.
    sub.model = QString();
    sub.baseUrl = QString();
    EXPECT_EQ(runTask(validateModel(sub)).message, std::optional<QString>(QStringLiteral("Model name cannot be empty")));
    EXPECT_EQ(server.requests().size(), 0);

    for (AiModelProtocol protocol : {AiModelProtocol::openaiCompat, AiModelProtocol::rarudarud}) {
        AiSubModel ok = customModel(protocol, server).chat();
        // Each protocol gets its own key, and the failure cases below use yet another, so a
        // success remembered here does not stand in for them.
        ok.apiKey = QStringLiteral("sk-validate-%1").arg(int(protocol));
        server.enqueue(answer("hello"));
        EXPECT_TRUE(runTask(validateModel(ok)).success);
        const qsizetype after = server.requests().size();
        EXPECT_EQ(parseJson(server.requests().last().body)["max_tokens"], 1);
        // No turn is queued for this second check: it must succeed from the remembered result,
        // which the unchanged request count confirms.
        EXPECT_TRUE(runTask(validateModel(ok)).success);
        EXPECT_EQ(server.requests().size(), after);
    }

    AiSubModel bad = customModel(AiModelProtocol::openaiCompat, server).chat();
    bad.apiKey = QStringLiteral("sk-validate-bad");
    // A 400 whose error type is not_found_error reads the same as a 404, and a body that is not
    // JSON is quoted as it stands.
    struct Case {
        ModelTurn turn;
        const char* message;
    } cases[] = {
        {ModelTurn::failure(404, "{}"), "Model 'scripted-model' not found"},
        {ModelTurn::failure(401, "{}"), "Authentication failed. Please check your API credentials."},
        {ModelTurn::failure(400, R"({"error":{"type":"not_found_error","message":"model: scripted-model"}})"), "Model 'scripted-model' not found"},
        {ModelTurn::failure(500, R"({"error":{"message":"exploded"}})"), "API error: exploded"},
        {ModelTurn::failure(500, "plain failure"), "API error: plain failure"},
    };
    // The same sub-model is checked in every round and must give that round's message, so a
    // failure must not be remembered as a success is.
    for (const Case& c : cases) {
        server.enqueue(c.turn);
        EXPECT_EQ(runTask(validateModel(bad)).message, std::optional<QString>(QString::fromUtf8(c.message)));
    }
    // A request that runs past its limit.
    server.enqueue(ModelTurn::reply({ModelStep::stall(0, QStringLiteral("never"))}));
    // The route answers this path with a reply whose head is held back for good, so only the 300
    // ms limit passed below can end the check. The user then sees the network message, not a
    // separate one for time-outs.
    server.http().route(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"), [](const RecordedRequest&) {
        HttpReply r = HttpReply::json(200, "{}");
        r.headerGate = QStringLiteral("never");
        return r;
    });
    EXPECT_EQ(runTask(validateModel(bad, 300)).message, std::optional<QString>(QStringLiteral("Network error. Please check your internet connection.")));
}
