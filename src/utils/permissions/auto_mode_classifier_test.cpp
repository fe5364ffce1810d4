// The auto-mode classifier against the scripted model server, alone and inside the engine.
#include "utils/permissions/auto_mode_classifier.h"

#include "tests/support/async_test.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tests/support/scripted_model_server.h"
#include "utils/permissions/permission_engine.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Points a custom OpenAI-compatible model at the scripted server, so that what the classifier
// sends can be read back from server.requests(). The window is a parameter because the size check
// depends on it.
AiModel scriptedModel(const ScriptedModelServer& server, qint64 contextWindow = 128000)
{
    AiSubModel sub;
    sub.protocol = AiModelProtocol::openaiCompat;
    sub.baseUrl = server.openAiBaseUrl();
    sub.model = QStringLiteral("scripted-classifier");
    sub.apiKey = QStringLiteral("sk-classifier-test");
    AiModel m;
    m.id = QStringLiteral("custom:c1");
    m.source = AiModelSource::custom;
    m.children = {{QStringLiteral("chat"), sub}};
    m.contextWindow = contextWindow;
    return m;
}

// The JSON travels as plain reply text, so a test can script a malformed verdict as easily as a
// good one.
ModelTurn verdict(const char* json) { return ModelTurn::reply({ModelStep::text({QString::fromUtf8(json)})}); }

std::shared_ptr<AutoModeClassifier> classifierFor(const ScriptedModelServer& server, qint64 contextWindow = 128000)
{
    AutoModeClassifier::Config config;
    const AiModel model = scriptedModel(server, contextWindow);
    // This lambda is a coroutine, and its captured model lives in the closure, not in the
    // coroutine frame. The classifier keeps the closure in its Config, so the classifier must
    // outlive the task.
    config.resolveModel = [model]() -> Task<std::optional<AiModel>> { co_return model; };
    config.messages = [] {
        std::vector<MessagePtr> messages;
        messages.push_back(std::make_shared<UserMessage>(QStringLiteral("install the dependencies")));
        return messages;
    };
    return std::make_shared<AutoModeClassifier>(config);
}

TEST(AutoModeClassifier, VerdictsAreReadStrictly)
{
    // Strings count after case and outer spaces are dropped, so "True " is true. Numbers count as
    // zero or not, so 2 is true. Words such as "yes", null and arrays give no value, which leaves
    // the caller to decide what an unclear answer means.
    EXPECT_EQ(readClassifierVerdict(Json(true)), true);
    EXPECT_EQ(readClassifierVerdict(Json("True ")), true);
    EXPECT_EQ(readClassifierVerdict(Json(" false")), false);
    EXPECT_EQ(readClassifierVerdict(Json(0)), false);
    EXPECT_EQ(readClassifierVerdict(Json(2)), true);
    EXPECT_EQ(readClassifierVerdict(Json("yes")), std::nullopt);
    EXPECT_EQ(readClassifierVerdict(Json()), std::nullopt);
    EXPECT_EQ(readClassifierVerdict(Json::array()), std::nullopt);
}

TEST(AutoModeClassifier, StagesAgainstTheModel)
{
    ScriptedModelServer server;
    const auto classifier = classifierFor(server);
    const QString input = QStringLiteral(R"({"command":"npm install"})");

    // One turn is enough, since an allow in the fast stage settles the call without a second
    // request. The reply gives no reason, so the result carries the stock text.
    server.enqueue(verdict(R"({"shouldBlock": false})"));
    AutoModeClassifierResult fast = runTask(classifier->classify(std::nullopt, input, nullptr, QStringLiteral("Bash")));
    EXPECT_FALSE(fast.shouldBlock);
    EXPECT_EQ(fast.reason, QStringLiteral("allowed by auto-mode classifier"));
    EXPECT_EQ(fast.stage, AutoModeClassifierStage::fast);
    // An assertion that stops the test, because the next lines index the first request.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].body.contains("Bash: npm install"));
    EXPECT_TRUE(server.requests()[0].body.contains("USER: install the dependencies"));

    // A block goes to the thinking stage; an ambiguous verdict there blocks too.
    server.enqueue({verdict(R"({"shouldBlock": true, "reason": "deletes files"})"),
                    verdict(R"({"thinking": "hm", "shouldBlock": "maybe"})")});
    AutoModeClassifierResult blocked = runTask(classifier->classify(std::nullopt, input, nullptr, QStringLiteral("Bash")));
    EXPECT_TRUE(blocked.shouldBlock);
    EXPECT_EQ(blocked.stage, AutoModeClassifierStage::thinking);
    // The fast stage's "deletes files" is not carried over: the second reply has no reason of its
    // own, so the stock text stands in.
    EXPECT_EQ(blocked.reason, QStringLiteral("blocked by auto-mode classifier"));

    // No verdict key in either stage: no verdict at all.
    server.enqueue({verdict(R"({"answer": 1})"), ModelTurn::failure(500, R"({"error":{"message":"down"}})")});
    // The second request fails with status 500, which shows that a server error in the last stage
    // also comes back as a result and is not thrown.
    EXPECT_TRUE(runTask(classifier->classify(std::nullopt, input, nullptr, QStringLiteral("Bash"))).unavailable);
}

TEST(AutoModeClassifier, OversizedPromptIsNotSent)
{
    ScriptedModelServer server;
    // A window of 2500 tokens is too small for the 9000-character command below together with the
    // prompt around it.
    const auto classifier = classifierFor(server, 2500);
    const QString big = QString::fromStdString(Json{{"command", std::string(9000, 'x')}}.dump());
    const AutoModeClassifierResult r = runTask(classifier->classify(std::nullopt, big, nullptr, QStringLiteral("Write")));
    EXPECT_TRUE(r.transcriptTooLong);
    // No turn was queued either: the size is checked before anything is sent.
    EXPECT_TRUE(server.requests().isEmpty());
    // An empty handoff has nothing to judge and gets its own fixed result. The comparison covers
    // the whole struct, so the flags, the reason and the stage must all agree.
    EXPECT_EQ(runTask(classifier->classifyHandoff({}, nullptr)), AutoModeClassifierResult::emptyTranscriptResult());
}

TEST(AutoModeClassifier, TranscriptAndActionTexts)
{
    std::vector<MessagePtr> messages;
    // Of messages 0 to 29 the transcript has to start at 6: the six oldest are dropped, which
    // leaves room for 24. The empty formatter does no harm here, as there are no tool calls to
    // format.
    for (int i = 0; i < 30; ++i)
        messages.push_back(std::make_shared<UserMessage>(QStringLiteral("message %1").arg(i)));
    const QString transcript = formatTranscript(messages, {});
    EXPECT_FALSE(transcript.contains(QStringLiteral("message 5\n")));
    EXPECT_TRUE(transcript.startsWith(QStringLiteral("USER: message 6")));
    // The key is "cmd" and not "command", so no short form is found and the raw JSON follows the
    // tool name, without the colon seen in "Bash: npm install".
    EXPECT_EQ(formatActionForClassifier(QStringLiteral(R"({"cmd":"x"})"), QStringLiteral("Bash")),
              QStringLiteral(R"(Bash {"cmd":"x"})"));
    EXPECT_TRUE(buildAutoModeUserPrompt(QStringLiteral("Bash: ls"), AutoModeClassifierStage::fast, QString())
                    .contains(QStringLiteral("(no prior conversation)")));
}

// Auto mode in the engine: the classifier settles asks, and after three denials in a row the
// user is asked instead.
TEST(AutoModeEngine, ClassifierAllowsAndDenialsEscalate)
{
    ScriptedModelServer server;
    QvPermissionContext x;
    x.mode = PermissionMode::autoMode;
    x.workingDirectory = QStringLiteral("/work/proj");
    x.workingDirectories = WorkingDirSet({x.workingDirectory});
    x.autoModeClassifier = classifierFor(server);
    std::vector<AutoModeDenial> denials;
    // Collects what the engine reports as denied, to be compared below with the number of blocks.
    x.onAutoModeDenial = [&](const AutoModeDenial& d) { denials.push_back(d); };
    const PermissionEngine engine(standInToolRegistry());
    const QString install = QStringLiteral(R"({"command":"npm install"})");

    server.enqueue(verdict(R"({"shouldBlock": false, "reason": "routine install"})"));
    PermissionOutcome o = runTask(engine.decide(x, install, QStringLiteral("Bash")));
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(o.decision));
    EXPECT_EQ(o.logReason, QStringLiteral("auto mode classifier allowed (fast stage: routine install)"));

    // Each blocked call uses two turns, one for each stage, so three calls need six.
    for (int i = 0; i < 3; ++i)
        server.enqueue({verdict(R"({"shouldBlock": true, "reason": "risky"})"),
                        verdict(R"({"shouldBlock": true, "reason": "still risky"})")});
    for (int i = 0; i < 2; ++i) {
        o = runTask(engine.decide(x, install, QStringLiteral("Bash")));
        ASSERT_TRUE(std::holds_alternative<PermissionDeny>(o.decision)) << o.logReason.toStdString();
        EXPECT_EQ(o.logReason, QStringLiteral("auto mode classifier (thinking stage): still risky"));
    }
    // The third block in a row still goes through both stages, but reaches the limit and comes
    // back as an ask instead of a denial.
    o = runTask(engine.decide(x, install, QStringLiteral("Bash")));
    EXPECT_TRUE(isPermissionAsk(o.decision)) << o.logReason.toStdString();
    // The count sits behind a pointer in the context, so it carries over from one decide call to
    // the next.
    EXPECT_EQ(x.autoModeDenials->consecutive, 3);
    // Three blocks but two reports: the one that became an ask is not passed to onAutoModeDenial.
    EXPECT_EQ(denials.size(), 2u);

    // Headless, the same limit ends the agent.
    x.shouldAvoidPermissionPrompts = true;
    // The count already stands at 3, so one more blocked call is enough. With prompts ruled out
    // there is nobody to ask, and decide throws.
    server.enqueue({verdict(R"({"shouldBlock": true})"), verdict(R"({"shouldBlock": true})")});
    EXPECT_THROW(runTask(engine.decide(x, install, QStringLiteral("Bash"))), AutoModeHeadlessAbort);
}

} // namespace
