/*
 * Drives both tools through the tool registry's dispatch, against a task registry for conversation
 * s1 and output files under a temporary app root. Some tests register a task state by hand, others
 * only write an output file so that the tool has to fall back to disk. No command or subagent is
 * run: the states are set directly, and timers end a task or abort a call while the tool waits.
 */
#include "tools/task_output_tools.h"

#include "tasks/local_shell/local_shell_task.h"
#include "tasks/stop_task.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "types/message.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;

namespace {

class TaskOutputToolsTest : public ::testing::Test {
protected:
    TaskOutputToolsTest()
    {
        // Reads the member at each call, so the tools see the tasks that a test registers later.
        auto getter = [this] { return tasks; };
        registry.registerTool(std::make_shared<TaskOutputTool>(getter, [] { return QStringLiteral("u1"); },
                                                               [](const TaskStateBase&) -> std::optional<AgentTaskFields> {
                                                                   // The same fields for each agent task: a result of
                                                                   // "all done" proves that it came through the reader
                                                                   // and not from a file.
                                                                   return AgentTaskFields{QStringLiteral("do it"), QStringLiteral("all done"), {}};
                                                               }));
        registry.registerTool(std::make_shared<TaskStopTool>(getter));
        FileToolsSandbox::warmAppDataRoot();
        // The folder must be that of u1 and s1, the user and the session the tool is given, or the
        // reads from disk would find nothing.
        outDir = test::runTask(ensureTaskOutputDir(QStringLiteral("u1"), QStringLiteral("s1")));
    }

    ~TaskOutputToolsTest() override { FileToolsSandbox::resetForTests(); }

    Json call(const QString& tool, const Json& input, std::shared_ptr<AbortSignal> signal = nullptr)
    {
        return test::runTask(registry.dispatch(std::move(signal), toJsonText(input), tool, QStringLiteral("t1")), 20000).result;
    }
    // For calls meant to succeed. Answers such as not_ready, timeout or not_found count as success
    // here; only a tool error fails the check, with the whole answer printed.
    Json data(const QString& tool, const Json& input)
    {
        const Json r = call(tool, input);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("data", Json::object());
    }
    // A running task with its output already written. No process is behind it, so it stays running
    // until a test changes that.
    std::shared_ptr<LocalShellTaskState> shell(const QString& id, const QByteArray& output, const QString& command = "make")
    {
        const QString file = QDir(outDir).filePath(id + ".out");
        QFile f(file);
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(output);
        f.close();
        auto t = std::make_shared<LocalShellTaskState>(command, QStringLiteral("build"), id, file, std::nullopt);
        t->status = TaskStatus::running;
        tasks->registerTask(t);
        return t;
    }
    void writeOut(const QString& name, const QByteArray& bytes)
    {
        QFile f(QDir(outDir).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // One message as one line of JSON, the form in which the tool looks for a subagent's answer.
    static QByteArray line(const MessagePtr& m) { return toJsonBytes(m->toJson()) + "\n"; }

    // Declared first, so the temporary root is set up before the other members and outlives them.
    test::TempAppRoot appRoot;
    std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>(QStringLiteral("s1"));
    ToolRegistry registry;
    QString outDir;
};

TEST_F(TaskOutputToolsTest, NonBlockingReadGivesTheTailOfALargeOutput)
{
    // 20003 bytes in all, so the tail of 8192 holds 8189 letters and the closing END.
    QByteArray big(20000, 'a');
    big += "END";
    shell("b00000001", big);
    // Neither input waits: the first says so, and the second has its timeout clamped to 0.
    for (const Json& input : {Json{{"task_id", "b00000001"}, {"block", false}}, Json{{"task_id", "b00000001"}, {"timeout", -5}}}) {
        const Json d = data("TaskOutput", input);
        EXPECT_EQ(d["retrieval_status"], "timeout");
        EXPECT_EQ(d["task"]["status"], "running");
        EXPECT_EQ(d["task"]["command"], "make");
        const QString out = jsonString(d["task"], "output");
        EXPECT_EQ(out.size(), 8192);
        EXPECT_TRUE(out.endsWith("END"));
    }
    // A wait beyond every integer is refused, not cast unchecked.
    for (const Json& hostile : {Json(1e300), Json(-1e300), Json("10")})
        EXPECT_FALSE(call("TaskOutput", Json{{"task_id", "b00000001"}, {"timeout", hostile}}).value("ok", true)) << hostile.dump();
}

TEST_F(TaskOutputToolsTest, BlockingWaitEndsWithTheTaskOrTheAbort)
{
    auto t = shell("b00000002", "ok\n");
    // Ends the task well inside the 10 s wait, so the call has to notice the change by polling.
    // The exit code 3 then shows that the state was read afresh.
    QTimer::singleShot(250, [this] {
        tasks->updateTaskState<LocalShellTaskState>("b00000002", [](LocalShellTaskState& s) {
            s.status = TaskStatus::completed;
            s.result = ShellResult{3};
        });
    });
    const Json d = data("TaskOutput", Json{{"task_id", "b00000002"}, {"timeout", 10000}});
    EXPECT_EQ(d["retrieval_status"], "success");
    EXPECT_EQ(d["task"]["exitCode"], 3);

    shell("b00000003", "");
    auto signal = std::make_shared<AbortSignal>();
    // This task never ends by itself, so only the abort can finish the call before its ten minutes
    // are over.
    QTimer::singleShot(200, [signal] { signal->abort(); });
    QElapsedTimer clock;
    clock.start();
    const Json r = call("TaskOutput", Json{{"task_id", "b00000003"}, {"timeout", 600000}}, signal);
    // The bound is generous for slow machines yet far below the wait of 600 s.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_FALSE(r.value("ok", true)) << r.dump();
}

TEST_F(TaskOutputToolsTest, RegisteredAgentTaskCarriesItsFields)
{
    auto t = std::make_shared<TaskStateBase>(QStringLiteral("research"), QStringLiteral("a00000001"), QString(), std::nullopt,
                                             TaskType::localAgent);
    // Already at its end, so the call returns at once although it blocks by default.
    t->status = TaskStatus::completed;
    tasks->registerTask(t);
    const Json d = data("TaskOutput", Json{{"task_id", "a00000001"}});
    EXPECT_EQ(d["retrieval_status"], "success");
    EXPECT_EQ(d["task"]["result"], "all done");
    EXPECT_EQ(d["task"]["prompt"], "do it");
    EXPECT_EQ(d["task"]["task_type"], "local_agent");
}

TEST_F(TaskOutputToolsTest, EvictedTasksAreReadFromTheirFiles)
{
    auto first = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"thinking aloud"}});
    // The blank second block must not replace the answer, and the blanks around the first must go.
    auto last = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"  Final answer ✓  "}, TextBlock{"   "}});
    auto user = std::make_shared<UserMessage>(QStringLiteral("not me"));
    // The answer lies between a broken line and a user message; neither may end the search or take
    // its place.
    writeOut("a00000009.out", line(first) + "\n{broken json\n" + line(last) + line(user));
    const Json agent = data("TaskOutput", Json{{"task_id", "a00000009"}});
    EXPECT_EQ(agent, (Json{{"retrieval_status", "success"},
                           {"task", {{"task_id", "a00000009"}, {"task_type", "local_agent"}, {"status", "completed"}, {"result", "Final answer ✓"}}}}));

    writeOut("b00000009.out", "plain shell output\n");
    EXPECT_EQ(data("TaskOutput", Json{{"task_id", "b00000009"}})["task"]["output"], "plain shell output\n");

    writeOut("b0000000a.out", "");
    // These bytes are not valid UTF-8. The strict decoding fails, so the answer is not_ready and
    // not a tail with replacement characters.
    writeOut("b0000000b.out", "\xff\xfe not utf-8");
    const Json notReady{{"retrieval_status", "not_ready"}, {"task", nullptr}};
    EXPECT_EQ(data("TaskOutput", Json{{"task_id", "b0000000a"}}), notReady);
    EXPECT_EQ(data("TaskOutput", Json{{"task_id", "b0000000b"}}), notReady);
    EXPECT_EQ(data("TaskOutput", Json{{"task_id", "gone"}}), notReady);

    // Another conversation's output, or one in the shared folder, is not this conversation's to
    // read back by id.
    for (const QString& folder : {test::runTask(ensureTaskOutputDir(QStringLiteral("u1"), QStringLiteral("s2"))),
                                  FileToolsSandbox::tasksPath(QStringLiteral("u1"))}) {
        // The conversation's own folder has no file for this id, so a result of "theirs" could
        // only have come from one of the other folders.
        QFile other(QDir(folder).filePath("b0000000c.out"));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("theirs\n");
        other.close();
        EXPECT_EQ(data("TaskOutput", Json{{"task_id", "b0000000c"}}), notReady) << folder.toStdString();
    }
}

// A finished task's file is read off the loop and within bounds: a FIFO in its place (made by a
// command the task ran) would hold the reader for good, and a subagent's transcript of many
// megabytes is read only at its end, where the last answer is.
TEST_F(TaskOutputToolsTest, AnOutputThatIsNoRegularFileOrIsHugeIsReadWithinBounds)
{
    // Opening a FIFO for a blocking read waits for a writer, and none comes here, so a tool that
    // opened it that way would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(outDir).filePath("b0000000e.out")).constData(), 0600), 0);
    EXPECT_EQ(data("TaskOutput", Json{{"task_id", "b0000000e"}}), (Json{{"retrieval_status", "not_ready"}, {"task", nullptr}}));
    // A live task's tail is read on the loop: what is not a regular file is never opened.
    EXPECT_EQ(taskOutputTail(QDir(outDir).filePath("b0000000e.out")), std::nullopt);

    auto early = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QString(1024 * 1024, u'e')}});
    auto last = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"the answer"}});
    QByteArray transcript;
    // Twenty messages of 1 MiB exceed the 16 MiB limit. The read therefore starts within one of
    // them, and the answer must be found on the last line.
    for (int i = 0; i < 20; ++i)
        transcript += line(early);
    writeOut("a0000000e.out", transcript + line(last));
    EXPECT_EQ(data("TaskOutput", Json{{"task_id", "a0000000e"}})["task"]["result"], "the answer");
}

TEST_F(TaskOutputToolsTest, IdsThatLeaveTheTasksFolderAreNeverRead)
{
    // A readable file one folder up: an id with separators must not reach it.
    QFile outside(QDir(outDir).filePath("../secret.out"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("private\n");
    outside.close();
    const Json notReady{{"retrieval_status", "not_ready"}, {"task", nullptr}};
    // Separators of both kinds, an absolute path and a line break. The answer equals that for an
    // unknown id, so it does not reveal whether such a file exists.
    for (const char* id : {"../secret", "..\\secret", "/etc/passwd", "a/../../secret", "a\nb"})
        EXPECT_EQ(data("TaskOutput", Json{{"task_id", id}}), notReady) << id;
    // An empty id is an argument error, not a not_ready answer.
    EXPECT_EQ(jsonString(call("TaskOutput", Json{{"task_id", ""}}), "message"), "task_id is required");
}

TEST_F(TaskOutputToolsTest, StopReportsEachOutcome)
{
    ensureMonitorMcpKillerRegistered();
    // Not a shell task, so the answer must show this description as its command. The first stop
    // passes the id as shell_id to cover that way in as well.
    auto running = std::make_shared<TaskStateBase>(QStringLiteral("watch the logs"), QStringLiteral("m00000001"), QString(), std::nullopt,
                                                   TaskType::monitorMcp);
    running->status = TaskStatus::running;
    tasks->registerTask(running);
    EXPECT_EQ(data("TaskStop", Json{{"shell_id", "m00000001"}}),
              (Json{{"success", true}, {"task_id", "m00000001"}, {"task_type", "monitor_mcp"}, {"command", "watch the logs"},
                    {"message", "Task stopped"}}));
    // The stopped task is still known to the registry, so the second stop is refused as notRunning
    // and not as not_found.
    const Json again = data("TaskStop", Json{{"task_id", "m00000001"}});
    EXPECT_EQ(again["success"], false);
    EXPECT_EQ(again["error"], "notRunning");
    EXPECT_EQ(data("TaskStop", Json{{"task_id", "zzz"}}), (Json{{"success", false}, {"error", "not_found"}, {"task_id", "zzz"}}));
    // Read through call, since a missing id is a tool error and data expects success.
    EXPECT_EQ(jsonString(call("TaskStop", Json::object()), "message"), "Missing required parameter: task_id");
}

} // namespace
