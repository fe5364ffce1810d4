// The automatic compaction as the turn driver calls it: notes first, else the model's summary.
#include "services/compact/turn_compaction.h"

#include "services/api/openai_client.h"
#include "services/compact/compactor.h"
#include "services/session_memory/session_memory.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/session_notes_root.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Joins a real compactor to a scripted server, without hooks or state getters. The member order
// matters: the client needs the server's address, and the compaction captures the client.
struct TurnCompactionFixture {
    SessionNotesRoot root;
    ScriptedModelServer server;
    std::shared_ptr<OpenAiClient> client =
        std::make_shared<OpenAiClient>(LlmProviderConfig{server.openAiBaseUrl(), "sk-test", "summary-model", 0.2, 1024, {}});
    TurnCompaction compaction = makeTurnCompaction({std::make_shared<const Compactor>([c = client](Json packed, std::shared_ptr<AbortSignal>) -> Task<QString> {
                                                        Task<LlmResponse> call = c->chatCompletionRaw(std::move(packed), {});
                                                        const LlmResponse r = co_await std::move(call);
                                                        co_return r.content;
                                                    }),
                                                    std::make_shared<const AutoCompactor>(),
                                                    nullptr,
                                                    nullptr,
                                                    {},
                                                    {}});

    // No earlier boundary is simulated, so the whole history is also the part after it. The
    // estimate of 123 is there to be found again in the boundary message.
    CompactRequest request(const QList<MessagePtr>& history)
    {
        CompactRequest r;
        r.history = history;
        r.afterBoundary = history;
        r.estimate = 123;
        r.threshold = 100000;
        r.sessionId = QStringLiteral("s-turn");
        r.projectId = QStringLiteral("p1");
        r.transcriptPath = QStringLiteral("/t/s-turn.jsonl");
        return r;
    }
};

// Three call and result pairs make six messages, with the results at indexes 1, 3 and 5.
QList<MessagePtr> historyWithOldRead()
{
    QList<MessagePtr> h;
    for (int i = 0; i < 3; ++i) {
        // The same id on the call and on its result ties the pair together.
        h << std::make_shared<AssistantMessage>(QList<ContentBlock>{ToolUseBlock{QStringLiteral("r%1").arg(i), "Read", Json::object()}});
        auto result = std::make_shared<UserMessage>(QStringLiteral("file body %1").arg(i));
        result->toolCallId = QStringLiteral("r%1").arg(i);
        result->toolName = QStringLiteral("Read");
        h << result;
    }
    return h;
}

} // namespace

// The notes alone must yield the summary, with the whole short history kept beside it.
TEST(TurnCompaction, NotesFeedTheCheapCompaction)
{
    TurnCompactionFixture f;
    // The added line gives the summary a phrase that the bare template lacks.
    f.root.writeNotes("s-turn", "p1", loadSessionMemoryTemplate().replace("# Current State\n", "# Current State\nwiring compaction\n"));
    const QList<MessagePtr> history = historyWithOldRead();
    // The notes claim to cover everything up to the last message, yet all six messages are
    // expected back as the kept tail.
    f.root.markSummarized("s-turn", "p1", history.last()->uuid);
    const CompactionResult r = runTask(f.compaction.compact(f.request(history)));
    // No request at the server proves that the summary came from the notes.
    EXPECT_EQ(f.server.requests().size(), 0);
    EXPECT_TRUE(r.summaryMessage->content()->contains("wiring compaction"));
    EXPECT_EQ(r.messagesToKeep.size(), history.size());
    EXPECT_EQ(messageAs<SystemMessage>(r.boundaryMessage)->payload["trigger"], "auto");
}

// No notes are written for the session, so the first attempt gives nothing and the scripted reply
// becomes the summary.
TEST(TurnCompaction, WithoutNotesTheModelSummarisesAClearedCopy)
{
    TurnCompactionFixture f;
    f.server.enqueue(ModelTurn::reply({ModelStep::text({"<summary>read three files</summary>"})}));
    const QList<MessagePtr> history = historyWithOldRead();
    const CompactionResult r = runTask(f.compaction.compact(f.request(history)));
    ASSERT_EQ(f.server.requests().size(), 1);
    // The sent messages line up with the history here: index 1 is the oldest result and index 5
    // the newest.
    const Json sent = Json::parse(f.server.requests().at(0).body.toStdString())["messages"];
    EXPECT_EQ(sent[1]["content"], R"([tool_result name="Read"]: [Old tool result content cleared])");
    // The newest result goes out in full while the oldest was replaced by a placeholder.
    EXPECT_EQ(sent[5]["content"], R"([tool_result name="Read"]: file body 2)");
    EXPECT_EQ(*history.at(1)->content(), "file body 0"); // the caller's list is untouched
    // Unlike the notes path, a full summary keeps no tail.
    EXPECT_TRUE(r.messagesToKeep.isEmpty());
    EXPECT_TRUE(r.summaryMessage->content()->contains("read the full transcript at: /t/s-turn.jsonl\nContinue the conversation"));
    EXPECT_EQ(messageAs<SystemMessage>(r.boundaryMessage)->payload["pre_tokens"], 123);
    // The threshold callback must pass on the auto compactor's own answer.
    EXPECT_EQ(f.compaction.threshold(AiModel{}), AutoCompactor().autoCompactThreshold(AiModel{}));
}
