/*
 * Tests the four task tools through a real registry and an in-memory controller, with a scripted
 * hook runner in place of configured hooks. Most tests go through data() or text(), which run a
 * tool and require the call itself to succeed, then compare JSON or formatted text. The fixture's
 * blocking list decides what the hooks answer, and hookCalls records when they ran. Validation is
 * also tested directly, without the registry's call path.
 */
#include "tools/todo_tools.h"

#include "services/todo_controller.h"
#include "tests/support/async_test.h"
#include "tests/support/tool_call.h"
#include "tool_registry.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

class TodoToolsTest : public ::testing::Test {
protected:
    TodoToolsTest()
    {
        // Both lambdas capture the fixture, so a test can change blocking or clear hookCalls after
        // the tools were registered and the next call sees it.
        auto getter = [this] { return todos; };
        auto hookRunner = [this](HookEvent event, TodoEntry task) -> Task<QStringList> {
            // Logs event and subject, such as "created:Ship", before answering, so refused calls
            // are recorded too.
            hookCalls << QStringLiteral("%1:%2").arg(event == HookEvent::taskCreated ? "created" : "completed", task.subject);
            co_return blocking;
        };
        registry.registerTool(std::make_shared<TaskCreateTool>(getter, hookRunner));
        registry.registerTool(std::make_shared<TaskGetTool>(getter));
        registry.registerTool(std::make_shared<TaskListTool>(getter));
        registry.registerTool(std::make_shared<TaskUpdateTool>(getter, hookRunner));
    }

    Json call(const QString& tool, const Json& input) { return test::callTool(registry, tool, input); }
    // Only the call has to be ok. A refused completion passes this check, because its failure is
    // in the data's own success flag.
    Json data(const QString& tool, const Json& input)
    {
        const Json r = call(tool, input);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("data", Json::object());
    }
    // Runs the tool and formats its result. Both dereferences need a registered tool whose
    // formatter returns text.
    QString text(const QString& tool, const Json& input) { return *registry.lookup(tool)->formatToolResult(data(tool, input)); }
    // Returns the generated id, which later calls need; the description is always "d".
    QString create(const QString& subject)
    {
        return jsonString(data("TaskCreate", Json{{"subject", subject}, {"description", "d"}})["task"], "id");
    }

    std::shared_ptr<TodoController> todos = std::make_shared<TodoController>();
    ToolRegistry registry;
    // Empty by default, so hooks let everything pass until a test fills it.
    QStringList blocking;
    QStringList hookCalls;
};

TEST_F(TodoToolsTest, BlockersFollowCompletionAndDeletion)
{
    // The padding checks that the subject is trimmed before it is stored; the list text below
    // expects it without spaces.
    const QString a = create("  Write parser  ");
    const QString b = create("Test parser");
    const QString c = create("Ship");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^o[0-9a-z]{8}$")).match(a).hasMatch());
    const Json linked = data("TaskUpdate", Json{{"taskId", b}, {"addBlockedBy", Json::array({a, "nope"})}});
    // The unknown id "nope" is dropped, and the change is reported under the stored field's name,
    // not the argument's.
    EXPECT_EQ(linked["updatedFields"], Json::array({"blockedBy"}));
    // Links from the other side: adding c to what a blocks must make a show up as a blocker of c.
    data("TaskUpdate", Json{{"taskId", a}, {"addBlocks", Json::array({c})}});

    EXPECT_EQ(text("TaskList", Json::object()),
              "#" + a + " [pending] Write parser\n#" + b + " [pending] Test parser [blocked by #" + a + "]\n#" + c +
                  " [pending] Ship [blocked by #" + a + "]");

    // A completed blocker leaves the list view but stays on the task itself.
    const Json done = data("TaskUpdate", Json{{"taskId", a}, {"status", "completed"}});
    EXPECT_EQ(done["statusChange"], (Json{{"from", "pending"}, {"to", "completed"}}));
    // Two tasks are still pending, so the nudge stays off whatever the feature flag says.
    EXPECT_EQ(done["verificationNudgeNeeded"], false);
    EXPECT_FALSE(text("TaskList", Json::object()).contains("blocked by"));
    EXPECT_EQ(text("TaskGet", Json{{"taskId", b}}),
              "Task #" + b + ": Test parser\nStatus: pending\nDescription: d\nBlocked by: #" + a);

    // Deleting a task drops it from the others' links; its other keys are not applied.
    const Json del = data("TaskUpdate", Json{{"taskId", a}, {"status", "deleted"}, {"subject", "x"}});
    EXPECT_EQ(del["updatedFields"], Json::array({"deleted"}));
    EXPECT_EQ(del["statusChange"]["to"], "deleted");
    // The link to a survived its completion and is removed only now.
    EXPECT_EQ(data("TaskGet", Json{{"taskId", c}})["task"]["blockedBy"], Json::array());
    EXPECT_EQ(text("TaskGet", Json{{"taskId", a}}), "Task not found");
    // A single completed entry shows that neither linking nor deletion runs the completion hook.
    EXPECT_EQ(hookCalls, QStringList({"created:Write parser", "created:Test parser", "created:Ship", "completed:Write parser"}));
}

TEST_F(TodoToolsTest, UnchangedFieldsAndRepeatedCompletionReportNothing)
{
    const QString a = create("Same");
    // Setting the same subject changes nothing, so the field list is empty and the trailing space
    // remains.
    EXPECT_EQ(text("TaskUpdate", Json{{"taskId", a}, {"subject", "Same"}}), "Updated task #" + a + " ");
    data("TaskUpdate", Json{{"taskId", a}, {"status", "completed"}});
    hookCalls.clear();
    // The status is a repeat, but the metadata sent along must still be applied.
    const Json again = data("TaskUpdate", Json{{"taskId", a}, {"status", "completed"}, {"metadata", Json{{"k", 1}}}});
    EXPECT_FALSE(again.contains("statusChange"));
    EXPECT_EQ(again["updatedFields"], Json::array({"metadata"}));
    EXPECT_TRUE(hookCalls.isEmpty());
    data("TaskUpdate", Json{{"taskId", a}, {"metadata", Json{{"k", nullptr}}}});
    // Removing the last key leaves the metadata empty, and TaskGet then omits it.
    EXPECT_FALSE(data("TaskGet", Json{{"taskId", a}})["task"].contains("metadata"));
    EXPECT_EQ(text("TaskUpdate", Json{{"taskId", "o00000000"}, {"owner", "me"}}), "Task not found");
}

TEST_F(TodoToolsTest, InternalTasksAreHiddenFromTheListOnly)
{
    const QString id = jsonString(
        data("TaskCreate", Json{{"subject", "s"}, {"description", "d"}, {"metadata", Json{{"_internal", true}}}})["task"], "id");
    // This is the only task, so hiding it makes the list report that there are none.
    EXPECT_EQ(text("TaskList", Json::object()), "No tasks found");
    EXPECT_EQ(data("TaskGet", Json{{"taskId", id}})["task"]["metadata"]["_internal"], true);
}

TEST_F(TodoToolsTest, BlockingHooksUndoCreationAndRefuseCompletion)
{
    const QString a = create("Kept");
    // Set after the first task is created, so that one is kept and every later hook call objects
    // with two messages.
    blocking = {"no", "never"};
    const Json refused = call("TaskCreate", Json{{"subject", "Refused"}, {"description", "d"}});
    EXPECT_FALSE(refused.value("ok", true));
    EXPECT_TRUE(jsonString(refused, "message").contains("TaskCreated hook feedback:\nno\nTaskCreated hook feedback:\nnever"))
        << refused.dump();
    // Only "Kept" is left, which shows that the refused task was deleted again.
    EXPECT_EQ(todos->list().size(), 1);

    const Json r = data("TaskUpdate", Json{{"taskId", a}, {"status", "completed"}});
    // Refusal differs by tool: creation fails as a call, while completion is an ok call carrying
    // success false.
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "TaskCompleted hook feedback:\nno\nTaskCompleted hook feedback:\nnever");
    EXPECT_EQ(todos->get(a)->status, TodoStatus::pending);
}

TEST_F(TodoToolsTest, ValidationNamesTheFirstBadKey)
{
    const QString a = create("x");
    struct Case {
        const char* tool;
        Json input;
        const char* message;
    };
    // The case with both a bad status and a numeric owner fixes the order of checks: status is
    // reported first.
    const Case cases[] = {
        {"TaskCreate", Json{{"subject", "  "}, {"description", "d"}}, "`subject` is required"},
        {"TaskCreate", Json{{"subject", "s"}}, "`description` is required"},
        {"TaskUpdate", Json{{"taskId", a}, {"status", "done"}, {"owner", 3}},
         "Invalid `status` \"done\". Must be one of: pending, in_progress, completed, deleted."},
        {"TaskUpdate", Json{{"taskId", a}, {"owner", nullptr}}, "`owner` must be a string"},
        {"TaskUpdate", Json{{"taskId", a}, {"addBlocks", "o1"}}, "`addBlocks` must be an array of strings"},
        {"TaskUpdate", Json{{"taskId", a}, {"metadata", Json::array()}}, "`metadata` must be an object"},
        {"TaskGet", Json{{"taskId", ""}}, "taskId is required"},
    };
    // The tools' own checks, past the schema check that would catch some first.
    for (const Case& c : cases) {
        // TaskGet does not override validateInput; its empty id is caught during execution, so the
        // message is taken from the failed call.
        if (QLatin1String(c.tool) == QLatin1String("TaskGet")) {
            EXPECT_EQ(jsonString(call(c.tool, c.input), "message"), c.message);
            continue;
        }
        const ToolValidation v = test::runTask(registry.lookup(c.tool)->validateInput(c.input));
        EXPECT_FALSE(v.isValid) << c.message;
        EXPECT_EQ(v.message.value_or(QString()), c.message);
    }
    // Rejected input must leave the task as it was.
    EXPECT_EQ(todos->get(a)->subject, "x");
}

} // namespace
