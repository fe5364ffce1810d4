/*
 * Checks the task detail bodies at two levels: first the text helpers on hand-made states, then
 * whole widgets built through the factory against a registry. The widget tests change the
 * registered state and read the lines back at once, which relies on the bodies rebuilding inside
 * the registry's change signal. Timer behaviour is driven by hand through ManualTimers rather than
 * by waiting. The last test also pins which icon each listed task type gets.
 */
#include "app/dodedov_chat/tasks/task_detail_bodies.h"

#include "app/components/test_drawn_text.h"
#include "app/dodedov_chat/tasks/background_task_views.h"
#include "tasks/dream/dream_task.h"
#include "tasks/local_agent/local_agent_state.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tool.h"
#include "tool_registry.h"
#include "utils/delay_timer.h"

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A tool with its own name for the user and a one-line summary of its input.
class NamedTool : public DataOnlyAiTool {
public:
    explicit NamedTool(const char* name, bool throws = false) : name_(std::move(name)), throws_(throws) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }
    QString userFacingName(const Json&) const override
    {
        // Stands for a tool that fails while naming itself; the caller is expected to fall back to
        // the registered name.
        if (throws_)
            throw std::runtime_error("no name");
        return QStringLiteral("Search");
    }
    std::optional<QString> getToolUseSummary(const Json& input) const override
    {
        // Without a "pattern" key there is no summary, which exercises the form without
        // parentheses.
        return input.contains("pattern") ? std::optional(QString::fromStdString(input["pattern"].get<std::string>())) : std::nullopt;
    }

protected:
    Task<Json> executeData(Json) override { co_return Json::object(); }

private:
    QString name_;
    bool throws_;
};

// Makes a task that started ranMs ago. Terminal states end at the same instant the start was
// measured from, so their duration is exactly ranMs; other states have no end and keep growing.
std::shared_ptr<LocalAgentTaskState> agent(TaskStatus status, qint64 ranMs)
{
    auto t = std::make_shared<LocalAgentTaskState>("scan", "a00000001", QString(), QStringLiteral("call-a"));
    t->status = status;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    t->startTime = now.addMSecs(-ranMs);
    if (isTerminalTaskStatus(status))
        t->endTime = now;
    return t;
}

// Splits the total so that the two counters add up to it again: 1200 becomes 1000 in and 200 out.
// Pass at least 200, or the input count goes negative.
AgentProgress progress(int uses, qint64 tokens, QList<ToolActivity> acts = {})
{
    AgentProgress p;
    p.toolUseCount = uses;
    p.inputTokens = tokens - 200;
    p.outputTokens = 200;
    p.recentActivities = std::move(acts);
    return p;
}

TEST(TaskDetailText, AgentSummaryPromptAndActivities)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto running = agent(TaskStatus::running, 0);
    // The start is set again from this test's own clock reading, so the result is exactly 65 s,
    // "1m 5s", however long the setup took.
    running->startTime = now.addMSecs(-65000);
    running->progress = progress(3, 1200);
    EXPECT_EQ(agentTaskSummary(*running, now), QString::fromUtf8("1m 5s · 1200 tokens · 3 tools"));
    running->progress = progress(1, 1200);
    EXPECT_EQ(agentTaskSummary(*running, now), QString::fromUtf8("1m 5s · 1200 tokens · 1 tool"));
    // A result replaces the live counters; a start in the future never gives a negative time.
    auto done = agent(TaskStatus::completed, 2500);
    // These counters are deliberately far from the result's 42 tokens and 2 uses, so a summary
    // that still read the progress would show.
    done->progress = progress(9, 9999);
    done->result = AgentToolResult{QStringLiteral("ok"), 42, 2, 2500, std::nullopt};
    EXPECT_EQ(agentTaskSummary(*done, *done->endTime), QString::fromUtf8("Completed · 2s · 42 tokens · 2 tools"));
    auto pending = agent(TaskStatus::pending, 0);
    // The start lies 30 s ahead, so the time must be clamped to "0s". With no status word, tokens
    // or tools, that is the whole line.
    pending->startTime = now.addSecs(30);
    EXPECT_EQ(agentTaskSummary(*pending, now), "0s");

    // Both sides of the limit: 300 characters pass whole, 301 are cut to 297 and the ellipsis.
    EXPECT_EQ(agentPromptShown(QString(300, u'p')), QString(300, u'p'));
    EXPECT_EQ(agentPromptShown(QString(301, u'p')), QString(297, u'p') + QChar(0x2026));

    ToolRegistry tools;
    tools.registerTool(std::make_shared<NamedTool>("Grep"));
    tools.registerTool(std::make_shared<NamedTool>("Bad", true));
    // The activity carries the registered name "Grep", while the text shows the user-facing
    // "Search". The next cases cover no summary, a throwing tool, an unknown tool and no registry.
    EXPECT_EQ(agentActivityText({"Grep", Json{{"pattern", "caller"}}}, &tools), "Search(caller)");
    EXPECT_EQ(agentActivityText({"Grep", Json::object()}, &tools), "Search");
    EXPECT_EQ(agentActivityText({"Bad", Json::object()}, &tools), "Bad");
    EXPECT_EQ(agentActivityText({"Unknown", Json::object()}, &tools), "Unknown");
    EXPECT_EQ(agentActivityText({"Grep", Json::object()}, nullptr), "Grep");
}

TEST(TaskDetailText, DreamShowsTheLastSixTurnsWithText)
{
    DreamTaskState d(QStringLiteral("d00000001"), TurnCancelToken());
    d.status = TaskStatus::running;
    d.sessionsReviewing = 1;
    EXPECT_EQ(dreamTaskLines(d), (QStringList{"Reviewing 1 session", QString::fromUtf8("Starting…")}));
    d.status = TaskStatus::completed;
    EXPECT_EQ(dreamTaskLines(d).last(), "(no text output)");

    d.sessionsReviewing = 3;
    d.writtenPaths = {"a.md", "b.md"};
    // Turn 5 has neither text nor tool uses, so 8 of the 9 turns count. Two of them become the
    // earlier-turns line, and the list starts at turn 3 and skips 5.
    for (int i = 1; i <= 9; ++i)
        d.turns << DreamTurn{i == 5 ? QString() : QStringLiteral("turn %1").arg(i), i == 9 ? 4 : 0};
    d.turns[8].text.clear(); // tool uses alone still count
    EXPECT_EQ(dreamTaskLines(d), (QStringList{QString::fromUtf8("Reviewing 3 sessions · 2 files touched"), "(2 earlier turns)", "turn 3", "turn 4",
                                              "turn 6", "turn 7", "turn 8", "(4 tool uses)"}));
    // Only five turns with text: one short of the six, no earlier-turns line.
    d.turns.removeLast();
    // After three removals turns 1 to 6 are left, and 5 is still blank. Five countable turns fit,
    // so "turn 1" follows the head line directly.
    d.turns.removeLast();
    d.turns.removeLast();
    EXPECT_EQ(dreamTaskLines(d)[1], "turn 1");
}

TEST(TaskDetailBodies, AgentBodyFollowsTheRunAndStopsTickingWhenItEnds)
{
    ManualTimers timers;
    TaskRegistry registry(QStringLiteral("c1"));
    auto task = agent(TaskStatus::running, 65000);
    task->prompt = QStringLiteral("Look around.\n<plan>1. Read **main.cpp**</plan>");
    // The later activity is the current one: it gets the arrow mark, and the one before it gets
    // two spaces.
    task->progress = progress(2, 500, {{"Grep", Json{{"pattern", "main"}}}, {"Grep", Json{{"pattern", "caller"}}}});
    registry.registerTask(task);
    ToolRegistry tools;
    tools.registerTool(std::make_shared<NamedTool>("Grep"));
    std::unique_ptr<QWidget> body(makeBackgroundTaskDetailBody(task, &registry, [&tools] { return &tools; }));
    auto* a = qobject_cast<AgentTaskDetailBody*>(body.get());
    ASSERT_TRUE(a);
    a->resize(420, 400);
    a->show();
    QCoreApplication::processEvents();
    const QStringList t = a->texts();
    EXPECT_EQ(t.value(0), QString::fromUtf8("1m 5s · 500 tokens · 2 tools"));
    EXPECT_EQ(t.mid(1, 3), (QStringList{"Progress", "  Search(main)", QString::fromUtf8("› Search(caller)")}));
    EXPECT_TRUE(t.contains("Plan to implement"));
    EXPECT_FALSE(t.contains("Prompt"));
    // The plan's words are looked for in the drawn text, since the label list covers QLabels
    // alone. The Stop row is also outside that list, as it is not part of the rebuilt content.
    const QString drawn = test::drawnText(a);
    EXPECT_TRUE(drawn.contains("main.cpp")) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains("Stop"));
    EXPECT_TRUE(a->stopShown());
    EXPECT_TRUE(a->ticking());

    // The new prompt has no plan, so the same change also moves the body from the plan card to the
    // shortened prompt. No event loop runs before the lines are read again.
    registry.updateTaskState<LocalAgentTaskState>(task->id, [](LocalAgentTaskState& s) {
        s.status = TaskStatus::failed;
        s.endTime = QDateTime::currentDateTimeUtc();
        s.error = QStringLiteral("model went away");
        s.prompt = QString(400, u'q');
    });
    const QStringList f = a->texts();
    EXPECT_TRUE(f.value(0).startsWith("Failed · "));
    EXPECT_FALSE(f.contains("Progress"));
    EXPECT_TRUE(f.contains("Prompt"));
    EXPECT_TRUE(f.contains(QString(297, u'q') + QChar(0x2026)));
    EXPECT_EQ(f.mid(f.size() - 2), (QStringList{"Error", "model went away"}));
    EXPECT_FALSE(a->stopShown());
    // The tick armed while the task was running is still pending after the failure. It has to fire
    // once before the body finds the terminal status and stops arming.
    timers.advanceMs(AgentTaskDetailBody::kTickMs);
    EXPECT_FALSE(a->ticking());
}

TEST(TaskDetailBodies, EachKindGetsItsBodyAndOthersNone)
{
    TaskRegistry registry(QStringLiteral("c1"));
    auto dream = std::make_shared<DreamTaskState>(QStringLiteral("d00000001"), TurnCancelToken());
    dream->status = TaskStatus::running;
    dream->sessionsReviewing = 2;
    // An empty tools lookup is enough here, because the dream and shell bodies take none.
    std::unique_ptr<QWidget> d(makeBackgroundTaskDetailBody(dream, &registry, {}));
    ASSERT_TRUE(qobject_cast<DreamTaskDetailBody*>(d.get()));
    EXPECT_EQ(static_cast<DreamTaskDetailBody*>(d.get())->texts().value(0), "Reviewing 2 sessions");
    // This body is never shown, so the check depends on visibility being judged relative to the
    // body.
    EXPECT_TRUE(static_cast<DreamTaskDetailBody*>(d.get())->stopShown());

    auto shell = std::make_shared<LocalShellTaskState>("make", "build", "b00000001", QString(), std::nullopt);
    std::unique_ptr<QWidget> s(makeBackgroundTaskDetailBody(shell, &registry, {}));
    EXPECT_TRUE(qobject_cast<ShellTaskDetailBody*>(s.get()));

    // A bare base state matches none of the known classes and must give null rather than an empty
    // widget.
    auto remote = std::make_shared<TaskStateBase>("remote", "r00000001", QString(), std::nullopt, TaskType::remoteAgent);
    EXPECT_EQ(makeBackgroundTaskDetailBody(remote, &registry, {}), nullptr);

    // Each kind's row has its mark; the rest a plain circle.
    const std::pair<TaskType, BackgroundTaskIcon> marks[] = {
        {TaskType::dream, BackgroundTaskIcon::sparkles},      {TaskType::localAgent, BackgroundTaskIcon::person},
        {TaskType::localBash, BackgroundTaskIcon::terminal},   {TaskType::localWorkflow, BackgroundTaskIcon::tree},
        {TaskType::remoteAgent, BackgroundTaskIcon::circle},  {TaskType::monitorMcp, BackgroundTaskIcon::circle},
    };
    for (const auto& [type, mark] : marks)
        EXPECT_EQ(backgroundTaskIcon(type), mark) << taskTypeWireName(type).toStdString();
    BackgroundTaskRow row(remote, &registry, false, {});
    EXPECT_EQ(row.icon(), BackgroundTaskIcon::circle);
}

} // namespace
