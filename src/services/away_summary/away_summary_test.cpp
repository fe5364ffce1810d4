// The recap request against the scripted model server.
#include "services/away_summary/away_summary.h"

#include "services/api/openai_client.h"
#include "services/session_memory/session_memory.h"
#include "services/state/session_cost_accumulator.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/session_notes_root.h"
#include "utils/async/abort_signal.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Connects a real client to the scripted server, so that a test can inspect the request as it was
// sent. Each instance has its own server, signal and pack counter, so cases that need a clean
// count build a new fixture.
struct AwaySummaryFixture {
    SessionNotesRoot root;
    ScriptedModelServer server;
    std::shared_ptr<OpenAiClient> client =
        std::make_shared<OpenAiClient>(LlmProviderConfig{server.openAiBaseUrl(), "sk-test", "small-model", 0.2, 256, {}});
    std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    std::shared_ptr<AbortSignal> signal = std::make_shared<AbortSignal>();
    int packs = 0;
    // Called from inside the packer, which is after the first abort check and before the second.
    std::function<void()> whilePacking;

    OpenAiMessagePacker packer()
    {
        return [this](QList<MessagePtr> messages) -> Task<Json> {
            // Counted before anything else, so a test can tell whether the generation got as far
            // as packing.
            ++packs;
            if (whilePacking)
                whilePacking();
            Json out = Json::array();
            for (const MessagePtr& m : messages)
                out.push_back(Json{{"role", m->role() == Role::user ? "user" : "assistant"}, {"content", m->content().value_or(QString())}});
            co_return out;
        };
    }
    std::optional<QString> recap(const QList<MessagePtr>& messages)
    {
        return runTask(generateAwaySummary(cost, messages, client, packer(), QStringLiteral("p1"), QStringLiteral("s1"), signal));
    }
    Json sent(int i) const { return Json::parse(server.requests().at(i).body.toStdString())["messages"]; }
};

// The texts run from m1 to mn, so the content of a message shows its place in the history.
QList<MessagePtr> numbered(int n)
{
    QList<MessagePtr> out;
    for (int i = 1; i <= n; ++i)
        out << std::make_shared<UserMessage>(QStringLiteral("m%1").arg(i));
    return out;
}

} // namespace

TEST(AwaySummary, SendsTheLastThirtyMessagesAndThePrompt)
{
    AwaySummaryFixture f;
    f.server.enqueue(ModelTurn::reply({ModelStep::text({"Building the parser; next, run its tests."})}));
    EXPECT_EQ(f.recap(numbered(45)), std::optional<QString>("Building the parser; next, run its tests."));
    const Json m = f.sent(0);
    // Of 45 messages the last 30 remain, m16 to m45, and the prompt is the 31st.
    ASSERT_EQ(m.size(), 31u);
    EXPECT_EQ(m[0]["content"], "m16");
    EXPECT_EQ(m[29]["content"], "m45");
    EXPECT_EQ(QString::fromStdString(m[30]["content"]), awaySummaryPrompt(std::nullopt));
    EXPECT_TRUE(awaySummaryPrompt(std::nullopt).startsWith("The user stepped away and is coming back."));
}

TEST(AwaySummary, NotesGoFirstAsBroaderContext)
{
    AwaySummaryFixture f;
    // These are the session and project ids that recap() passes on, so the lookup finds the notes.
    f.root.writeNotes(QStringLiteral("s1"), QStringLiteral("p1"), QStringLiteral("# Current State\nparser tests\n"));
    f.server.enqueue(ModelTurn::reply({ModelStep::text({"Parser tests next."})}));
    EXPECT_TRUE(f.recap(numbered(3)));
    // Three line breaks in a row: one ends the notes themselves and two are added by the prompt.
    EXPECT_TRUE(QString::fromStdString(f.sent(0).back()["content"])
                    .startsWith("Session memory (broader context):\n# Current State\nparser tests\n\n\nThe user stepped away"));
}

TEST(AwaySummary, NothingOnAbortErrorOrEmptyReply)
{
    {
        AwaySummaryFixture f;
        // The abort lands during packing, so the check after it must stop the run: one pack, but
        // no request at the server.
        f.whilePacking = [&] { f.signal->abort(); };
        EXPECT_FALSE(f.recap(numbered(5)));
        EXPECT_EQ(f.packs, 1);
        EXPECT_EQ(f.server.requests().size(), 0);
    }
    {
        AwaySummaryFixture f;
        // An empty history returns before the packer is called.
        EXPECT_FALSE(f.recap({}));
        EXPECT_EQ(f.packs, 0);
    }
    {
        AwaySummaryFixture f;
        // A server error has to come back as an empty result, not as an exception.
        f.server.enqueue(ModelTurn::failure(500, R"({"error":{"message":"down"}})"));
        EXPECT_FALSE(f.recap(numbered(2)));
    }
    {
        AwaySummaryFixture f;
        // A reply of blanks is empty once trimmed and counts as no recap.
        f.server.enqueue(ModelTurn::reply({ModelStep::text({"   "})}));
        EXPECT_FALSE(f.recap(numbered(2)));
    }
}
