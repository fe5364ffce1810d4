// The full compaction against the scripted model server: summary, boundary, re-attachments and
// the retry that drops the head of a request that is too long.
#include "services/compact/compactor.h"

#include "query/read_file_state.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/compact/compact_prompt.h"
#include "services/compact/compact_summariser.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/model/chat_endpoint.h"
#include "services/state/session_scope.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"

#include <QtCore/QThread>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Gives each test its own server, client and compactor, so request counts start at zero. Member
// order matters: the client is built from the server's URL, and the compactor's summariser copies
// the client pointer, so server must stay first and compactor last.
struct CompactorFixture {
    ScriptedModelServer server;
    std::shared_ptr<OpenAiClient> client =
        std::make_shared<OpenAiClient>(LlmProviderConfig{server.openAiBaseUrl(), "sk-test", "summary-model", 0.2, 1024, {}});
    // This lambda is a coroutine, so c lives in the closure held by the compactor, while packed
    // and signal are copied into the coroutine's own frame. The compactor must therefore outlive
    // any running request.
    Compactor compactor{[c = client](Json packed, std::shared_ptr<AbortSignal> signal) -> Task<QString> {
        OpenAiClient::CallArgs args;
        args.signal = std::move(signal);
        // The packed messages go out as they are, which lets requestMessages compare the request
        // body with what the compactor built.
        Task<LlmResponse> call = c->chatCompletionRaw(std::move(packed), std::move(args));
        const LlmResponse r = co_await std::move(call);
        co_return r.content;
    }};

    // Parses the body of the i-th request, counted from 0 in order of arrival, and gives its
    // "messages" array. The index must be below the number of requests received.
    Json requestMessages(int i) const { return Json::parse(server.requests().at(i).body.toStdString())["messages"]; }
};

// Builds two messages a turn, the user's first, so conversation(10) gives 20 messages with
// "question n" at index 2n and "answer n" at 2n+1. The size and index checks below rest on this
// layout.
QList<MessagePtr> conversation(int turns)
{
    QList<MessagePtr> out;
    for (int i = 0; i < turns; ++i) {
        out << std::make_shared<UserMessage>(QStringLiteral("question %1").arg(i));
        out << std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("answer %1").arg(i)}});
    }
    return out;
}

// The refusal that makes the compactor shorten its request: status 400 together with a message
// about the context length. The tests below search for part of this wording in the final error.
ModelTurn tooLong()
{
    return ModelTurn::failure(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens","type":"invalid_request_error"}})");
}

// One complete model turn holding a single piece of text.
ModelTurn replyTurn(const QString& text) { return ModelTurn::reply({ModelStep::text({text})}); }

// Runs the task to its end and turns a std::exception into its text. When nothing is thrown the
// marker comes back, which matches none of the expected reasons, so an unexpected success fails
// the caller's check.
std::string failureText(Task<CompactionResult> task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

} // namespace

// Follows one compaction through three refusals to the fourth, accepted request, then checks the
// packed entries, the shrinking head, the boundary message and the formatted summary.
TEST(Compactor, SummaryBoundaryAndShorterRetries)
{
    CompactorFixture f;
    // The reply carries an analysis block, a run of four newlines and padded summary text, so one
    // answer exercises each formatting step that the summary check below looks for.
    f.server.enqueue({tooLong(), tooLong(), tooLong(),
                      replyTurn("<analysis>\nthinking\n</analysis>\nPreface.\n\n\n\n<summary>\n  1. Primary Request: tests  \n</summary>")});
    // The history ends up with 23 messages: 20 from the turns, then the image message, the tool
    // use and the tool result.
    QList<MessagePtr> history = conversation(10);
    auto image = std::make_shared<UserMessage>(QStringLiteral("look"));
    // The two references have ids 1 and 2; packing turns them into the text markers "[Image #1]
    // [Image #2]" on a line after the message's own text.
    image->photoRefs = QList<ChatImageRef>{{1, "a.png", std::nullopt}, {2, "b.png", std::nullopt}};
    history << image;
    auto call = std::make_shared<AssistantMessage>(QList<ContentBlock>{ToolUseBlock{"t1", "Read", Json{{"file_path", "/x"}}}});
    // The result's text is left empty on purpose, so that the packed entry has to show "(empty)"
    // instead of a blank.
    auto result = std::make_shared<UserMessage>(QString());
    result->toolCallId = QStringLiteral("t1");
    result->toolName = QStringLiteral("Read");
    history << call << result;

    // Null dispatcher and registry mean that no hooks run. The flag true and the count 4242 come
    // back in the boundary's payload as "auto" and pre_tokens.
    const CompactionResult r = runTask(f.compactor.compactConversation(history, nullptr, nullptr, true, 4242,
                                                                       std::make_shared<ReadFileState>(), "s1", nullptr,
                                                                       {std::nullopt, true, QStringLiteral("/t/s1.jsonl")}));
    ASSERT_EQ(f.server.requests().size(), 4);
    // Each retry sends fewer entries, always starting with a user entry and ending with the prompt.
    std::size_t previous = SIZE_MAX;
    // Starting previous at SIZE_MAX lets the first request pass the size check; from then on each
    // request must be strictly smaller than the one before.
    for (int i = 0; i < 4; ++i) {
        const Json m = f.requestMessages(i);
        EXPECT_LT(m.size(), previous);
        previous = m.size();
        EXPECT_EQ(m.front()["role"], "user");
        EXPECT_TRUE(QString::fromStdString(m.back()["content"]).startsWith("CRITICAL: Respond with TEXT ONLY."));
    }
    const Json first = f.requestMessages(0);
    ASSERT_EQ(first.size(), 24u); // 20 + image + tool use + tool result + prompt
    // Indexes 0 to 19 hold the ten turns, so the image message is entry 20 and the tool pair
    // follows at 21 and 22.
    EXPECT_EQ(first[20]["content"], "look\n[Image #1] [Image #2]");
    EXPECT_EQ(first[21]["content"], R"([tool_use name="Read" input={"file_path":"/x"}])");
    EXPECT_EQ(first[22]["content"], R"([tool_result name="Read"]: (empty))");
    // 23 entries before the prompt: a fifth of them (4) dropped.
    EXPECT_EQ(f.requestMessages(1).size(), 20u);
    // Dropping entries 0 to 3 removes turns 0 and 1 whole. The head is then a user entry already,
    // so no marker is added and the size is 19 entries plus the prompt.
    EXPECT_EQ(f.requestMessages(1)[0]["content"], "question 2");
    // When the first entry left is the assistant's, a user marker goes in front.
    const Json six = Compactor::packForSummary(conversation(3));
    // No prompt was appended here, so the last entry, "answer 2", stands in the prompt's place. A
    // fifth of the five entries before it is one, so "question 0" goes. The marker then takes the
    // front, giving 1 + 4 + 1 = 6 entries.
    const std::optional<Json> cut = Compactor::truncateHeadForRetry(six);
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)[0], (Json{{"role", "user"}, {"content", "[earlier conversation truncated for compaction retry]"}}));
    EXPECT_EQ((*cut)[1]["content"], "answer 0");
    EXPECT_EQ(cut->size(), 6u);

    const auto* boundary = messageAs<SystemMessage>(r.boundaryMessage);
    ASSERT_TRUE(boundary);
    EXPECT_EQ(boundary->subtype, SystemSubtype::compactBoundary);
    EXPECT_EQ(boundary->text, std::optional<QString>("Conversation compacted"));
    // The count covers the 23 messages of the history that the summary replaces, although the
    // accepted request carried fewer of them after the head was dropped.
    EXPECT_EQ(boundary->payload, (Json{{"trigger", "auto"}, {"pre_tokens", 4242}, {"messages_summarized", 23}}));
    const auto* summary = messageAs<UserMessage>(r.summaryMessage);
    ASSERT_TRUE(summary);
    // Both flags must be set: one marks the message as a compaction summary, the other limits
    // where it is shown.
    EXPECT_TRUE(summary->isCompactSummary && summary->isVisibleInTranscriptOnly);
    // The analysis block is gone, the four newlines have shrunk to two, the summary tags have
    // become the "Summary:" label and the padding around the body is trimmed. The text before the
    // summary tag is kept.
    EXPECT_TRUE(summary->text.contains("earlier portion of the conversation.\n\nPreface.\n\nSummary:\n1. Primary Request: tests\n\nIf you need"));
    EXPECT_TRUE(summary->text.contains("read the full transcript at: /t/s1.jsonl\nContinue the conversation"));
    EXPECT_EQ(r.messagesSummarized, 23);
    // Without hooks the optional stays unset, which differs from an empty text.
    EXPECT_FALSE(r.hookDisplayText);
    EXPECT_TRUE(r.messagesToKeep.isEmpty());
}

// Each case queues a usable or extra reply after the failure where a wrong retry could pick it up,
// or counts the requests, so both the reason and the moment of giving up are checked.
TEST(Compactor, FailuresThatLeaveTheCompaction)
{
    {
        CompactorFixture f; // a fourth too-long answer is not retried
        // The first attempt and three retries use up the four refusals. The fifth turn stays
        // queued; were it fetched, the request count would be 5.
        f.server.enqueue({tooLong(), tooLong(), tooLong(), tooLong(), replyTurn("<summary>never</summary>")});
        EXPECT_NE(failureText(f.compactor.compactConversation(conversation(10), nullptr, nullptr, false, 0, nullptr, "s", nullptr))
                      .find("maximum context length"),
                  std::string::npos);
        EXPECT_EQ(f.server.requests().size(), 4);
    }
    {
        CompactorFixture f; // one message and the prompt: nothing can be dropped
        // With a single entry before the prompt a fifth rounds down to zero, so
        // truncateHeadForRetry gives nothing and the first refusal is final.
        f.server.enqueue({tooLong(), replyTurn("<summary>never</summary>")});
        QList<MessagePtr> one{std::make_shared<UserMessage>(QStringLiteral("hi"))};
        EXPECT_NE(failureText(f.compactor.compactConversation(one, nullptr, nullptr, false, 0, nullptr, "s", nullptr)).find("maximum context"),
                  std::string::npos);
        EXPECT_EQ(f.server.requests().size(), 1);
    }
    {
        CompactorFixture f; // another status is not retried
        // The message alone speaks of a too-long prompt, but the status is 500, so wording without
        // the right status must not start a retry. The error text is ignored here; the single
        // request is the proof.
        f.server.enqueue({ModelTurn::failure(500, R"({"error":{"message":"prompt is too long"}})"), replyTurn("x")});
        failureText(f.compactor.compactConversation(conversation(3), nullptr, nullptr, false, 0, nullptr, "s", nullptr));
        EXPECT_EQ(f.server.requests().size(), 1);
    }
    // A reply that is no summary fails the compaction with its reason instead of replacing the
    // conversation.
    const std::pair<const char*, const char*> noSummaries[] = {
        {"<analysis>only thoughts</analysis>", "The model returned an empty summary."},
        {"lol", "The model's summary is too short to stand for the conversation: \"lol\"."},
        {"<summary>ok.</summary>", "The model's summary is too short to stand for the conversation: \"Summary:\nok.\"."},
    };
    // The reasons are compared whole. The last one quotes "Summary:\nok.", which shows that the
    // length is judged on the formatted text and not on the raw reply; an analysis block alone
    // formats to nothing.
    for (const auto& [reply, reason] : noSummaries) {
        SCOPED_TRACE(reply);
        CompactorFixture f;
        f.server.enqueue(replyTurn(reply));
        EXPECT_EQ(failureText(f.compactor.compactConversation(conversation(2), nullptr, nullptr, false, 0, nullptr, "s", nullptr)), reason);
    }
    {
        CompactorFixture f;
        // A system message of this kind does not enter the model's view, so the view is empty
        // although the history is not. The compaction throws before it sends a request, as the
        // count of 0 confirms.
        QList<MessagePtr> onlySystem{std::make_shared<SystemMessage>(SystemSubtype::informational)};
        EXPECT_EQ(failureText(f.compactor.compactConversation(onlySystem, nullptr, nullptr, false, 0, nullptr, "s", nullptr)),
                  "Compactor: LLM view is empty — nothing to summarise.");
        EXPECT_EQ(f.server.requests().size(), 0);
    }
}

// Checks which files and skills come back after a compaction, in what order and at what length,
// using more candidates than are kept.
TEST(Compactor, ReattachesNewestFilesAndSkillsWithinBudgets)
{
    CompactorFixture f;
    // The summary has to be long enough to be accepted; a very short one would fail the compaction
    // before the attachments could be checked.
    f.server.enqueue(replyTurn("<summary>the user asked three questions</summary>"));
    auto files = std::make_shared<ReadFileState>();
    for (int i = 0; i < 6; ++i)
        files->set(QStringLiteral("/w/f%1.txt").arg(i), QStringLiteral("content %1").arg(i), false, 1000 + i);
    // The last argument orders the files by age. At 999 the big file is older than f0 to f5 and
    // falls outside the five newest, as does f0 at 1000.
    files->set("/w/big.txt", QString(30000, QLatin1Char('b')), false, 999);
    // This file and the memory note below have the newest times, yet neither may be attached. They
    // show that entries set with true and files in the memory directory are left out before the
    // newest are chosen.
    files->set("/w/partial.txt", "part", true, 5000);
    files->set("/u/user_1/projects/p/memory/note.md", "note", false, 9000);
    auto skills = std::make_shared<SessionSkillState>();
    for (int i = 0; i < 7; ++i) {
        // Each skill is 24000 characters of a letter that takes two bytes in UTF-8. The limit
        // checked below is 20000 QString units, so counting bytes would give another length.
        skills->addSkill(QStringLiteral("skill%1").arg(i), QStringLiteral("/skills/s%1").arg(i), QString(24000, QChar(u'é')));
        // Without the pause several skills could share one time, and the newest-first order
        // checked below would no longer be certain.
        QThread::msleep(3); // distinct invocation times
    }
    const CompactionResult r =
        runTask(f.compactor.compactConversation(conversation(2), nullptr, nullptr, false, 0, files, "s", skills, {QStringLiteral("focus")}));
    EXPECT_EQ(files->length(), 0); // every file counts as unread after a compaction
    QStringList attached;
    for (const MessagePtr& m : r.attachments) {
        EXPECT_TRUE(m->isMeta);
        // Takes the text between the first and second quotation marks, which is the path in the
        // opening file tag.
        attached << m->content()->section(QLatin1Char('"'), 1, 1);
    }
    // The newest file comes first, and the list stops after five.
    EXPECT_EQ(attached, QStringList({"/w/f5.txt", "/w/f4.txt", "/w/f3.txt", "/w/f2.txt", "/w/f1.txt"}));
    EXPECT_EQ(*r.attachments.first()->content(), "<file path=\"/w/f5.txt\">\ncontent 5\n</file>");

    const auto* entry = messageAs<UserMessage>(r.skillsMessage);
    ASSERT_TRUE(entry && entry->invokedSkills);
    QStringList names;
    for (const InvokedSkill& s : *entry->invokedSkills) {
        names << s.name;
        // The closing note counts towards the limit, so text and note together are exactly 20000
        // characters.
        EXPECT_EQ(s.content.size(), 20000);
        EXPECT_TRUE(s.content.endsWith("use Read on the skill path if you need the full text]"));
    }
    // Seven skills were added and the five invoked last are kept, newest first; skill0 and skill1
    // drop out.
    EXPECT_EQ(names, QStringList({"skill6", "skill5", "skill4", "skill3", "skill2"}));
    EXPECT_TRUE(entry->text.startsWith("<skill name=\"skill6\" path=\"/skills/s6\">\n"));
    // The custom instructions sit between the prompt's main text and its closing reminder, so the
    // reminder stays the last thing the model reads.
    EXPECT_TRUE(QString::fromStdString(f.requestMessages(0).back()["content"]).contains("\n\nAdditional Instructions:\nfocus\n\nREMINDER:"));
}

// Here the big file is the sole candidate, so it is attached and the cut itself can be measured.
TEST(Compactor, LargeFileIsCutToTwentyThousandCharacters)
{
    CompactorFixture f;
    f.server.enqueue(replyTurn("<summary>the user asked three questions</summary>"));
    auto files = std::make_shared<ReadFileState>();
    files->set("/w/big.txt", QString(30000, QLatin1Char('b')), false, 1);
    const CompactionResult r = runTask(f.compactor.compactConversation(conversation(1), nullptr, nullptr, false, 0, files, "s", nullptr));
    ASSERT_EQ(r.attachments.size(), 1);
    // Fields 1 to -2 leave out the first and last lines, the opening and closing file tags, and
    // keep line breaks inside the body.
    const QString body = r.attachments.first()->content()->section(QLatin1Char('\n'), 1, -2);
    EXPECT_EQ(body.size(), 20000);
    EXPECT_TRUE(body.endsWith("[... file content truncated for compaction; use Read on the path if you need the full text]"));
}

// Fixes the text rules behind the summary: how tags are rewritten, and how the prompt and the
// final user message treat optional parts.
TEST(CompactPrompt, SummaryFormattingTable)
{
    struct Case {
        const char* raw;
        const char* formatted;
    };
    // All analysis blocks are removed, as "mid" shows, but just the first summary pair becomes a
    // label; a second pair stays as written. Text without tags passes unchanged, and longer runs
    // of newlines shrink to two.
    const Case cases[] = {
        {"<analysis>a</analysis><summary> s </summary>", "Summary:\ns"},
        {"lead\n<analysis>\nx\n</analysis>\n\n\n<summary>\nbody\n\n\n\nmore\n</summary>\n", "lead\n\nSummary:\nbody\n\nmore"},
        {"<analysis>1</analysis>mid<analysis>2</analysis>", "mid"},
        {"no tags at all", "no tags at all"},
        {"<summary>first</summary><summary>second</summary>", "Summary:\nfirst<summary>second</summary>"},
        {"ünïcödé <summary>日本</summary>", "ünïcödé Summary:\n日本"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatCompactSummary(QString::fromUtf8(c.raw)), QString::fromUtf8(c.formatted)) << c.raw;

    // Instructions made of spaces alone count as none, so no empty heading enters the prompt.
    EXPECT_FALSE(buildCompactPrompt(QStringLiteral("   ")).contains("Additional Instructions"));
    EXPECT_TRUE(buildCompactPrompt(std::nullopt).endsWith("Tool calls will be rejected and you will fail the task."));
    // The last argument says that recent messages are kept, and its sentence must come after the
    // summary, not before it.
    const QString kept = getCompactUserSummaryMessage("s", false, std::nullopt, true);
    EXPECT_TRUE(kept.endsWith("Summary:\ns") == false && kept.endsWith("\n\nRecent messages are preserved verbatim."));
    // The optional holds a value here, but an empty one. An empty path must act like no path, so
    // the transcript is not mentioned.
    EXPECT_FALSE(getCompactUserSummaryMessage("s", false, QString()).contains("transcript"));
}

TEST(Microcompactor, ClearsOldFileAndShellResultsOnly)
{
    QList<MessagePtr> history;
    const auto toolResult = [&](const char* tool, const char* text) {
        auto m = std::make_shared<UserMessage>(QString::fromUtf8(text));
        // The id is derived from the text, so each result has its own and the cleared message can
        // be traced to its source.
        m->toolCallId = QStringLiteral("id-") + QString::fromUtf8(text);
        m->toolName = QString::fromUtf8(tool);
        // Set so that the check below can show that the replacement message does not carry the
        // flag over.
        m->isMeta = true;
        history << m;
    };
    toolResult("Read", "old read");
    toolResult("TodoWrite", "old todo");
    toolResult("Bash", "old bash");
    // A user message without a tool call id is no tool result: it is neither cleared nor counted
    // among the two newest.
    history << std::make_shared<UserMessage>(QStringLiteral("plain"));
    toolResult("mcp__x__y", "newer mcp");
    toolResult("TodoWrite", "newest todo");
    // Copies the list of pointers, not the messages, so it still refers to the old objects after
    // the slots in history have been replaced.
    const QList<MessagePtr> before = history;
    Microcompactor::clearOldToolResults(history);
    QStringList texts;
    for (const MessagePtr& m : history)
        texts << *m->content();
    EXPECT_EQ(texts, QStringList({"[Old tool result content cleared]", "old todo", "[Old tool result content cleared]", "plain",
                                  "newer mcp", "newest todo"}));
    const auto* cleared = messageAs<UserMessage>(history.at(0));
    // The call id has to survive, since it ties the result to its tool call; the timestamp
    // survives too.
    EXPECT_EQ(cleared->toolCallId, std::optional<QString>("id-old read"));
    EXPECT_EQ(cleared->timestamp.microsSinceEpoch(), before.at(0)->timestamp.microsSinceEpoch());
    // A changed uuid shows that the slot holds a new message. Had the old one been edited, both
    // lists would point to the same object and the ids would be equal.
    EXPECT_NE(cleared->uuid, before.at(0)->uuid);
    EXPECT_FALSE(cleared->isMeta);
    // This compares pointers: an untouched entry stays the very same object.
    EXPECT_EQ(history.at(1), before.at(1));
}

// Covers one hook for each way of ending, plus a success with blank output, and pins the line each
// of them gives.
TEST(Compactor, HookDisplayLines)
{
    AggregatedHookResult agg;
    const auto run = [](const char* name, HookOutcome o, std::optional<QString> out, std::optional<QString> err) {
        HookExecutionResult r = HookExecutionResult::of(QString::fromUtf8(name), o);
        r.stdoutText = std::move(out);
        r.errorText = std::move(err);
        return r;
    };
    // Output and errors are trimmed, and blank or absent text leaves off the colon. A cancelled
    // hook shows the fixed reason instead of its own "x", and a detached one counts as completed.
    agg.results = {run("a", HookOutcome::success, "  saved \n", std::nullopt), run("b", HookOutcome::success, "  ", std::nullopt),
                   run("c", HookOutcome::blocking, std::nullopt, " no "), run("d", HookOutcome::nonBlockingError, std::nullopt, std::nullopt),
                   run("e", HookOutcome::cancelled, std::nullopt, "x"), run("f", HookOutcome::asyncDetached, std::nullopt, std::nullopt)};
    EXPECT_EQ(Compactor::hookDisplayLines("PreCompact", agg),
              QStringList({"PreCompact [a] completed successfully: saved", "PreCompact [b] completed successfully", "PreCompact [c] failed: no",
                           "PreCompact [d] failed", "PreCompact [e] failed: Hook cancelled", "PreCompact [f] completed successfully"}));
}

// Runs one hook of each of the three events through a compaction and checks where its output ends
// up and what input it was given.
TEST(Compactor, HooksAddInstructionsContextAndDisplayLines)
{
    CompactorFixture f;
    f.server.enqueue(replyTurn("<summary>the user asked three questions</summary>"));
    auto registry = std::make_shared<HookRegistry>();
    QList<HookInputPtr> seen;
    // Builds an internal hook that records its input and returns a prepared result. It keeps a
    // reference to seen, so seen must outlive each run of the hook.
    const auto hook = [&seen](HookEvent event, const char* name, HookExecutionResult result) {
        return InternalHookEntry{event, QString::fromUtf8(name), [&seen, result](HookInputPtr input) -> Task<HookExecutionResult> {
                                     seen << input;
                                     co_return result;
                                 }};
    };
    HookExecutionResult pre = HookExecutionResult::of("notes", HookOutcome::success);
    pre.stdoutText = QStringLiteral("Keep the API notes.");
    HookExecutionResult post = HookExecutionResult::of("audit", HookOutcome::nonBlockingError);
    post.errorText = QStringLiteral("audit log full");
    HookExecutionResult start = HookExecutionResult::of("env", HookOutcome::success);
    // This hook gives both plain output and additional context; each becomes a message of its own
    // in hookResults, the output first.
    start.stdoutText = QStringLiteral("branch: main");
    start.additionalContext = QStringLiteral("tests live beside code");
    registry->registerInternal(hook(HookEvent::preCompact, "notes", pre));
    registry->registerInternal(hook(HookEvent::postCompact, "audit", post));
    registry->registerInternal(hook(HookEvent::sessionStart, "env", start));
    HookDispatcher::Callbacks cb;
    cb.internalRunner = &defaultInternalHookCallback;
    auto dispatcher = std::make_shared<const HookDispatcher>(std::move(cb));

    // Both dispatcher and registry are passed, which is the condition for hooks to run.
    const CompactionResult r = runTask(f.compactor.compactConversation(conversation(2), dispatcher, registry, false, 0, nullptr, "s-h",
                                                                       nullptr, {QStringLiteral("Focus on tests.")}));
    EXPECT_TRUE(QString::fromStdString(f.requestMessages(0).back()["content"])
                    .contains("Additional Instructions:\nFocus on tests.\n\nKeep the API notes.\n\nREMINDER"));
    // PreCompact lines come before PostCompact lines, joined by a newline. The SessionStart hook
    // adds none; its output goes to hookResults.
    EXPECT_EQ(r.hookDisplayText,
              std::optional<QString>("PreCompact [notes] completed successfully: Keep the API notes.\nPostCompact [audit] failed: audit log full"));
    ASSERT_EQ(r.hookResults.size(), 2);
    EXPECT_EQ(*r.hookResults.at(0)->content(), "branch: main");
    EXPECT_EQ(*r.hookResults.at(1)->content(), "tests live beside code");
    EXPECT_TRUE(r.hookResults.at(1)->isMeta);
    ASSERT_EQ(seen.size(), 3);
    // The recorded inputs are base pointers, so a failed cast gives null and the assertion stops
    // the test before it is used.
    const auto* preInput = dynamic_cast<const PreCompactInput*>(seen.at(0).get());
    ASSERT_TRUE(preInput);
    EXPECT_EQ(preInput->trigger, "manual");
    // The hook receives the instructions as the user gave them; its own output is added to them
    // afterwards, for the request.
    EXPECT_EQ(preInput->customInstructions, std::optional<QString>("Focus on tests."));
    // The SessionStart hooks run before the PostCompact ones.
    const auto* startInput = dynamic_cast<const SessionStartInput*>(seen.at(1).get());
    ASSERT_TRUE(startInput);
    EXPECT_EQ(startInput->source, "compact");
    const auto* postInput = dynamic_cast<const PostCompactInput*>(seen.at(2).get());
    ASSERT_TRUE(postInput);
    // PostCompact hooks see the formatted summary, with the label in place of the tags.
    EXPECT_EQ(postInput->compactSummary, "Summary:\nthe user asked three questions");
}

// Sends one packed request through both kinds of client and through an endpoint that has none, and
// compares what reaches the server.
TEST(CompactSummariser, SpeaksTheEndpointsProtocol)
{
    ScriptedModelServer server;
    // The system entry tells the two protocols apart: the first request must leave it out, the
    // second must keep it.
    const Json packed = Json::array({Json{{"role", "user"}, {"content", "q"}}, Json{{"role", "assistant"}, {"content", "a"}},
                                     Json{{"role", "system"}, {"content", "dropped for the messages API"}},
                                     Json{{"role", "user"}, {"content", "summarise"}}});
    auto cost = std::make_shared<SessionCostAccumulator>();
    auto endpoint = std::make_shared<ChatEndpoint>();
    AiSubModel sub;
    sub.protocol = AiModelProtocol::rarudarud;
    sub.baseUrl = server.rarudarudBaseUrl();
    sub.model = QStringLiteral("scripted-model");
    sub.apiKey = QStringLiteral("sk-test-key-123456");
    endpoint->rarudarud = std::make_shared<RarudarudChatClient>(sub);
    const CompactSummariser viaMessages = compactSummariserFor([endpoint] { return endpoint; }, cost, "s1");
    server.enqueue(replyTurn("<summary>vendor</summary>"));
    // The tags come back untouched, because formatting is the compactor's work and not the
    // summariser's. A null signal is accepted.
    EXPECT_EQ(runTask(viaMessages(packed, nullptr)), "<summary>vendor</summary>");
    const Json sent = Json::parse(server.requests().at(0).body.toStdString());
    // Four packed entries less the system one leave three, and plain string content is wrapped in
    // a list holding one text block.
    ASSERT_EQ(sent["messages"].size(), 3u);
    EXPECT_EQ(sent["messages"][2], (Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "summarise"}}})}}));
    EXPECT_FALSE(sent.contains("tools"));

    auto openAi = std::make_shared<ChatEndpoint>();
    openAi->openAi = std::make_shared<OpenAiClient>(LlmProviderConfig{server.openAiBaseUrl(), "sk-test", "summary-model", 0.2, 1024, {}});
    server.enqueue(replyTurn("plain"));
    // The temporary summariser lives until the end of the full expression, so it outlasts the task
    // that runTask drives.
    EXPECT_EQ(runTask(compactSummariserFor([openAi] { return openAi; }, cost, "s1")(packed, nullptr)), "plain");
    // Both clients talk to the same server, so this is request 1. The messages must equal the
    // packed input, system entry included.
    EXPECT_EQ(Json::parse(server.requests().at(1).body.toStdString())["messages"], packed);

    // Creating the summariser without a client succeeds; the error comes when it is run, which is
    // why this line can stand outside the try block.
    const CompactSummariser none = compactSummariserFor([] { return std::make_shared<ChatEndpoint>(); }, cost, "s1");
    try {
        runTask(none(packed, nullptr));
        ADD_FAILURE() << "no client must fail";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No chat client for the conversation model");
    }
}
