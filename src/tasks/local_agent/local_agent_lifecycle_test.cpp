/*
 * Exercises the subagent task life cycle, the progress tracker, the pill labels, and the forking
 * and resuming of conversations. The life-cycle tests go through a fixture that owns a registry
 * and captures the notification texts, while the fork and resume tests build small message lists
 * by hand. Many expectations compare whole strings or exact counts, so a change of wording, order
 * or limit shows up here.
 */
#include "tasks/local_agent/local_agent_lifecycle.h"

#include "agents/subagent_definitions.h"
#include "services/subagent/local_agent_runner.h"
#include "tasks/local_agent/agent_resume.h"
#include "tasks/local_agent/fork_subagent.h"
#include "tasks/pill_label.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Dereferences the lookup directly, so these tests depend on the default registry holding this
// type.
SubagentDefinition generalPurpose()
{
    return *buildDefaultSubagentRegistry().find(QStringLiteral("general-purpose"));
}

// The notification sink is global and its lambda captures this, so the destructor must clear it;
// otherwise a later notification would write into a destroyed list. For the same reason only one
// fixture should be alive at a time.
struct Registry {
    TaskRegistry tasks{QStringLiteral("conv-1")};
    QStringList sent;
    Registry()
    {
        setTaskNotificationSink([this](const std::optional<QString>&, const QString& text) { sent << text; });
    }
    ~Registry() { setTaskNotificationSink({}); }

    // Registers a running background agent and returns the shared state, so a test can look at it
    // directly. The output file follows from the id: a1 gives /o/a1.
    std::shared_ptr<LocalAgentTaskState> start(const QString& id, QString description = QStringLiteral("look"),
                                               std::optional<QString> toolUseId = std::nullopt)
    {
        auto s = newLocalAgentTaskState(generalPurpose(), std::move(description), true, QStringLiteral("/o/") + id, QStringLiteral("p"), id,
                                        std::nullopt, std::move(toolUseId));
        registerAsyncAgent(&tasks, s);
        return s;
    }
};

TEST(LocalAgentLifecycle, NotificationsTellEachEndOnceAndEscapeTheirTexts)
{
    Registry r;
    r.start(QStringLiteral("a1"), QStringLiteral("say \"<hi>\" & 'bye'"), QStringLiteral("call-7"));
    completeAgentTask(&r.tasks, AgentToolResult{QStringLiteral("x < y & z"), 120, 3, 4500, std::nullopt}, QStringLiteral("a1"));
    // Arrives after completion, so it must change nothing: the text below still says completed and
    // has no trace of the error.
    failAgentTask(QStringLiteral("late"), &r.tasks, QStringLiteral("a1"));
    enqueueAgentNotification(&r.tasks, QStringLiteral("a1"));
    // The first call set the notified flag, so this one sends nothing and the count stays at one.
    enqueueAgentNotification(&r.tasks, QStringLiteral("a1"));
    ASSERT_EQ(r.sent.size(), 1);
    // The description's own quotes and the pair the summary puts around it are both escaped, which
    // is why two &quot; entities frame the name. The elements have a fixed order, and the usage
    // figures are the 120, 3 and 4500 given above.
    EXPECT_EQ(r.sent[0], QStringLiteral("<task-notification>\n"
                                        "  <task-id>a1</task-id>\n"
                                        "  <task-type>local_agent</task-type>\n"
                                        "  <tool-use-id>call-7</tool-use-id>\n"
                                        "  <output-file>/o/a1</output-file>\n"
                                        "  <status>completed</status>\n"
                                        "  <summary>Agent &quot;say &quot;&lt;hi&gt;&quot; &amp; &apos;bye&apos;&quot; completed</summary>\n"
                                        "  <result>x &lt; y &amp; z</result>\n"
                                        "  <usage><total_tokens>120</total_tokens><tool_uses>3</tool_uses><duration_ms>4500</duration_ms></usage>\n"
                                        "</task-notification>"));

    // Killed: the last reported text stands in for the result; without texts there is none.
    r.start(QStringLiteral("a2"));
    appendMessageToLocalAgent(QStringLiteral("a2"), QStringLiteral("first"), &r.tasks);
    appendMessageToLocalAgent(QStringLiteral("a2"), QStringLiteral("working on it"), &r.tasks);
    test::runTask(killAsyncAgent(QStringLiteral("a2"), &r.tasks));
    enqueueAgentNotification(&r.tasks, QStringLiteral("a2"));
    r.start(QStringLiteral("a3"));
    // Killed without having reported a text, so its notification carries no result element.
    test::runTask(killAsyncAgent(QStringLiteral("a3"), &r.tasks));
    enqueueAgentNotification(&r.tasks, QStringLiteral("a3"));
    r.start(QStringLiteral("a4"));
    failAgentTask(QString(), &r.tasks, QStringLiteral("a4"));
    // The error was stored as an empty string, which would still count as present and leave
    // nothing after "failed: ". Resetting it to no value is what brings out the "unknown"
    // fallback.
    r.tasks.updateTaskState<LocalAgentTaskState>(QStringLiteral("a4"), [](LocalAgentTaskState& s) { s.error.reset(); });
    enqueueAgentNotification(&r.tasks, QStringLiteral("a4"));
    // One notification from a1 and one each from a2, a3 and a4, in that order; the indexes below
    // rely on it.
    ASSERT_EQ(r.sent.size(), 4);
    EXPECT_TRUE(r.sent[1].contains(QStringLiteral("<summary>Agent &quot;look&quot; was stopped</summary>\n  <result>working on it</result>\n")));
    EXPECT_FALSE(r.sent[1].contains(QStringLiteral("<usage>")));
    EXPECT_FALSE(r.sent[2].contains(QStringLiteral("<result>")));
    EXPECT_TRUE(r.sent[3].contains(QStringLiteral("failed: unknown</summary>")));
    EXPECT_FALSE(r.sent[3].contains(QStringLiteral("tool-use-id")));
}

TEST(LocalAgentLifecycle, MessagesQueueAndProgressStayBounded)
{
    Registry r;
    const auto s = r.start(QStringLiteral("a1"));
    // One more than kMaxMessages: adding the 51st text pushes out "1", leaving "2" to "51".
    for (int i = 1; i <= 51; ++i)
        appendMessageToLocalAgent(QStringLiteral("a1"), QString::number(i), &r.tasks);
    ASSERT_EQ(s->messages.size(), 50);
    EXPECT_EQ(s->messages.first(), QStringLiteral("2"));

    queuePendingMessage(QStringLiteral("a1"), QStringLiteral("one"), &r.tasks);
    queuePendingMessage(QStringLiteral("a1"), QStringLiteral("two"), &r.tasks);
    EXPECT_EQ(drainPendingMessages(QStringLiteral("a1"), &r.tasks), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    // The first drain emptied the queue, so nothing is delivered twice.
    EXPECT_TRUE(drainPendingMessages(QStringLiteral("a1"), &r.tasks).isEmpty());
    EXPECT_TRUE(drainPendingMessages(QStringLiteral("missing"), &r.tasks).isEmpty());

    ProgressTracker t;
    // Seven calls are counted, but the snapshot keeps the newest five, T3 to T7.
    for (int i = 1; i <= 7; ++i)
        t.recordToolCall(QStringLiteral("T%1").arg(i), Json::object());
    EXPECT_EQ(t.toolUseCount, 7);
    ASSERT_EQ(t.snapshot().recentActivities.size(), 5);
    EXPECT_EQ(t.snapshot().recentActivities.first().toolName, QStringLiteral("T3"));
    // Input is expected to follow the latest report while output adds up. The first gives 10 in
    // and 4 out; the second replaces the input with 20 + 5 cached = 25 and brings the output to 5;
    // the third has no input figure, so 25 stays, and the output ends at 4 + 1 + 2 = 7.
    t.recordUsage(Json{{"prompt_tokens", 10}, {"completion_tokens", 4}});
    t.recordUsage(Json{{"input_tokens", 20}, {"cache_read_input_tokens", 5}, {"output_tokens", 1}});
    t.recordUsage(Json{{"output_tokens", 2}});
    EXPECT_EQ(t.inputTokens, 25);
    EXPECT_EQ(t.outputTokens, 7);
    // Covers valid JSON that is not an object, such as a list or a number, as well as torn, blank
    // and non-JSON text. Each has to give an empty object rather than an error.
    for (const char* bad : {"[1,2]", "not json", "", "  ", "3", "{\"a\":"})
        EXPECT_EQ(parseArgsSafe(QString::fromUtf8(bad)), Json::object()) << bad;
    // A non-ASCII value has to survive the way through QString and UTF-8 unchanged.
    EXPECT_EQ(parseArgsSafe(QStringLiteral("{\"a\":\"é\"}")), (Json{{"a", "é"}}));
}

TEST(LocalAgentLifecycle, PillLabelsAndBackgroundTasks)
{
    Registry r;
    // Created with isBackground false and registered as foreground: it runs, yet does not count as
    // a background task.
    const auto fg = newLocalAgentTaskState(generalPurpose(), QStringLiteral("d"), false, {}, {}, QStringLiteral("f"));
    registerAgentForeground(&r.tasks, fg);
    // The signal table outlives the fixture, so the entry made by the registration is taken out
    // again.
    unregisterAgentForeground(QStringLiteral("f"));
    EXPECT_EQ(fg->status, TaskStatus::running);
    EXPECT_FALSE(isBackgroundTask(*fg));
    const auto a = r.start(QStringLiteral("a"));
    const auto b = r.start(QStringLiteral("b"));
    EXPECT_TRUE(isBackgroundTask(*a));
    auto shell = std::make_shared<TaskStateBase>(QStringLiteral("s"), QStringLiteral("s"), QString(), std::nullopt, TaskType::localBash);
    EXPECT_TRUE(isBackgroundTask(*shell)) << "pending";
    auto dream = std::make_shared<TaskStateBase>(QStringLiteral("d"), QStringLiteral("d"), QString(), std::nullopt, TaskType::dream);
    auto remote = std::make_shared<TaskStateBase>(QStringLiteral("r"), QStringLiteral("r"), QString(), std::nullopt, TaskType::remoteAgent);
    // Agents and shells have a label of their own when the list holds one kind, with singular and
    // plural forms for agents. A mixed list falls back to "background tasks", as a lone remote
    // agent does in the singular, and a dream task has wording without a count.
    const std::vector<std::pair<QList<std::shared_ptr<TaskStateBase>>, QString>> cases{
        {{a, b}, QStringLiteral("2 local agents")},
        {{a}, QStringLiteral("1 local agent")},
        {{a, shell}, QStringLiteral("2 background tasks")},
        {{dream}, QStringLiteral("dreaming")},
        {{remote}, QStringLiteral("1 background task")},
        {{shell, shell}, QStringLiteral("2 shells")},
    };
    for (const auto& [states, label] : cases)
        EXPECT_EQ(getPillLabel(states), label);
}

// Builds a text block followed by one Agent call per id, so the number of ids sets how many
// results the message needs.
std::shared_ptr<AssistantMessage> callingAssistant(QStringList ids, QString text = QStringLiteral("let me"))
{
    QList<ContentBlock> blocks{TextBlock{text}};
    for (const QString& id : ids) {
        ToolUseBlock use;
        use.toolCallId = id;
        use.toolName = QStringLiteral("Agent");
        blocks << use;
    }
    return std::make_shared<AssistantMessage>(blocks);
}

// The toolCallId is what ties this message to its call; the text plays no part in the matching.
std::shared_ptr<UserMessage> toolResult(const QString& id)
{
    auto m = std::make_shared<UserMessage>(QStringLiteral("r"));
    m->toolCallId = id;
    m->toolName = QStringLiteral("Agent");
    return m;
}

TEST(ForkAndResume, ForkMessagesAnswerEveryCallAndHistoriesAreTrimmed)
{
    const QList<MessagePtr> forked = buildForkedMessages(QStringLiteral("check the tests"), *callingAssistant({QStringLiteral("c1"), QStringLiteral("c2")}));
    // A copy of the assistant message, one placeholder result for each of c1 and c2, and the
    // directive: 1 + 2 + 1 = 4.
    ASSERT_EQ(forked.size(), 4);
    EXPECT_EQ(messageAs<UserMessage>(forked[1])->toolCallId, QStringLiteral("c1"));
    EXPECT_EQ(messageAs<UserMessage>(forked[2])->text, QStringLiteral("Fork started — processing in background"));
    EXPECT_TRUE(messageAs<UserMessage>(forked[3])->text.endsWith(QStringLiteral("\n\nYour directive: check the tests")));
    // The last message wraps its rules in the boilerplate tag, which is what marks the history as
    // a fork's; plain user text does not.
    EXPECT_TRUE(isInForkChild(forked));
    EXPECT_FALSE(isInForkChild({std::make_shared<UserMessage>(QStringLiteral("plain"))}));
    // Without a tool call there is nothing to answer, so the assistant message is left out and the
    // directive stands alone.
    EXPECT_EQ(buildForkedMessages(QStringLiteral("d"), AssistantMessage({TextBlock{QStringLiteral("x")}})).size(), 1);

    // An assistant message with one unanswered call goes whole; the answered result stays.
    const QList<MessagePtr> parent{std::make_shared<UserMessage>(QStringLiteral("hi")), callingAssistant({QStringLiteral("k1"), QStringLiteral("k2")}),
                                   toolResult(QStringLiteral("k1"))};
    const QList<MessagePtr> filtered = filterIncompleteToolCalls(parent);
    // The greeting and the result of k1 remain. k2 has no result, so the message holding both
    // calls is gone, and the result is passed on as the same object.
    ASSERT_EQ(filtered.size(), 2);
    EXPECT_EQ(filtered[1], parent[2]);

    // Resume drops the trailing tool traffic and empty replies.
    const QList<MessagePtr> sidechain{std::make_shared<UserMessage>(QStringLiteral("task")), std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("  ")}}),
                                      std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("found it")}}),
                                      callingAssistant({QStringLiteral("z1")}), toolResult(QStringLiteral("z1"))};
    const QList<MessagePtr> resumed = sanitizeHistoryForResume(sidechain);
    // Of five messages, "task" and "found it" stay. The blank reply counts as empty although it
    // holds two spaces, and the call z1 goes together with its result because both are at the end.
    ASSERT_EQ(resumed.size(), 2);
    EXPECT_EQ(resumed[1], sidechain[2]);

    // A sidechain with torn and foreign lines reads what it can.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.jsonl"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Two good lines surround an empty one, a JSON list and an object cut off in the middle of a
    // key. The bad lines are skipped and reading goes on behind them, hence the two messages
    // expected.
    f.write(sidechain[0]->toJsonLine() + "\n\n[1,2]\n{\"type\":\"user\",\"text\n" + sidechain[2]->toJsonLine() + "\n");
    f.close();
    EXPECT_EQ(readSidechain(file).size(), 2);
    EXPECT_TRUE(readSidechain(dir.filePath(QStringLiteral("missing.jsonl"))).isEmpty());
}

TEST(ForkAndResume, AResumedAgentKeepsItsTypesToolRules)
{
    // Stands in for a conversation's own agent types and knows only "reviewer", which is limited
    // to the Read tool.
    const auto find = [](const QString& type) -> std::optional<SubagentDefinition> {
        if (type != u"reviewer")
            return std::nullopt;
        SubagentDefinition d = generalPurpose();
        d.agentType = type;
        d.tools = QStringList{QStringLiteral("Read")};
        return d;
    };
    const QStringList all{QStringLiteral("Read"), QStringLiteral("Edit"), QStringLiteral("Write"), QStringLiteral("Bash")};
    // Plan and Explore resolve although the lookup does not know them, and reviewer resolves
    // through it. A type neither side offers for resuming, fork included, falls back to
    // general-purpose, as does a missing type.
    const std::vector<std::pair<std::optional<QString>, QString>> cases{
        {QStringLiteral("Plan"), QStringLiteral("Plan")},
        {QStringLiteral("Explore"), QStringLiteral("Explore")},
        {QStringLiteral("reviewer"), QStringLiteral("reviewer")},
        {QStringLiteral("fork"), QStringLiteral("general-purpose")},
        {QStringLiteral("session-memory"), QStringLiteral("general-purpose")},
        {QStringLiteral("gone"), QStringLiteral("general-purpose")},
        {std::nullopt, QStringLiteral("general-purpose")},
    };
    for (const auto& [type, expected] : cases)
        EXPECT_EQ(resumeDefinitionFor(type, find).agentType, expected) << type.value_or(QStringLiteral("(none)")).toStdString();
    // Checks that the tool rules follow the type and not just its name: a resumed Plan agent gets
    // no Edit, and the reviewer gets Read alone out of the four tools offered.
    EXPECT_FALSE(filterAgentTools(resumeDefinitionFor(QStringLiteral("Plan"), find), all).contains(QStringLiteral("Edit")));
    EXPECT_EQ(filterAgentTools(resumeDefinitionFor(QStringLiteral("reviewer"), find), all), QStringList{QStringLiteral("Read")});
}

} // namespace
} // namespace tallisk
