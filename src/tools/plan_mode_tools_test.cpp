/*
 * Exercises the tools that enter and leave plan mode against a SessionScope and a plan file under
 * a temporary app root. The fixture ties the tools' callbacks to that scope, so a tool call
 * changes the mode that the tests read back. A typical test enters plan mode, writes a plan or
 * leaves it out, asks checkPermissions for the approval card, then calls the exit tool with the
 * user's answers. The readPlanFile test needs no session and works on plain paths.
 */
#include "tools/plan_mode_tools.h"

#include "services/state/session_scope.h"
#include "tests/support/async_test.h"
#include "tests/support/tool_call.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;

namespace {

class PlanModeToolsTest : public ::testing::Test {
protected:
    PlanModeToolsTest()
    {
        // Members are built before this body runs, so appRoot is already in place when the sandbox
        // warms its data root.
        FileToolsSandbox::warmAppDataRoot();
        scope.initializePermissionMode(PermissionMode::defaultMode, false, true);
        PlanModeCallbacks cb;
        cb.userId = [] { return QStringLiteral("u1"); };
        cb.projectId = [] { return QStringLiteral("p1"); };
        cb.conversationId = [] { return QStringLiteral("c1"); };
        // The lambdas capture the fixture and read scope, bypass and toolSearch when called. A
        // test can therefore change a flag after the tools are built and see the effect at once.
        cb.enterPlanMode = [this] { scope.enterPlanMode(); };
        cb.currentMode = [this] { return scope.permissionMode().value_or(PermissionMode::defaultMode); };
        cb.exitPlanMode = [this](std::optional<PermissionMode> m) { scope.exitPlanMode(m); };
        cb.bypassOffered = [this] { return bypass; };
        cb.toolSearchAvailable = [this] { return toolSearch; };
        enter = std::make_shared<EnterPlanModeTool>(cb);
        exit = std::make_shared<ExitPlanModeTool>(cb);
        registry.registerTool(enter);
        registry.registerTool(exit);
    }
    // The body of a destructor runs before the members are destroyed, so the sandbox is reset
    // while appRoot still exists.
    ~PlanModeToolsTest() override { FileToolsSandbox::resetForTests(); }

    // The model sends no keys; the approval adds the user's answers before execution.
    Json call(const QString& tool, const Json& input) { return test::callTool(registry, tool, Json::object(), std::optional<Json>(std::in_place, input)); }
    // For calls that must succeed. EXPECT is used because ASSERT needs a void function; after a
    // failed call without data the test goes on with an empty object. Refusals are tested through
    // call().
    Json data(const QString& tool, const Json& input)
    {
        const Json r = call(tool, input);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("data", Json::object());
    }
    // The three ids must match the ones the callbacks give, or the tests would look at another
    // file than the tools do.
    QString planPath() const { return FileToolsSandbox::planFilePath("u1", "p1", "c1"); }
    // Replaces the whole file, since WriteOnly truncates. It does not create the folder, so
    // EnterPlanMode has to run first.
    void writePlan(const QByteArray& text)
    {
        QFile f(planPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    test::TempAppRoot appRoot;
    SessionScope scope{QStringLiteral("c1")};
    bool bypass = false;
    bool toolSearch = false;
    std::shared_ptr<EnterPlanModeTool> enter;
    std::shared_ptr<ExitPlanModeTool> exit;
    ToolRegistry registry;
};

TEST_F(PlanModeToolsTest, EnteringTwiceKeepsTheFirstModeAndLeavingRestoresIt)
{
    // A mode other than the default, so that the last check can tell a restored mode from a
    // fallback to defaultMode.
    scope.changePermissionMode(PermissionMode::acceptEdits);
    EXPECT_FALSE(call("ExitPlanMode", Json::object()).value("ok", true));
    const Json d = data("EnterPlanMode", Json::object());
    EXPECT_EQ(jsonString(d, "plan_file_path"), planPath());
    EXPECT_TRUE(QFileInfo(QFileInfo(planPath()).absolutePath()).isDir());
    EXPECT_FALSE(QFileInfo::exists(planPath()));
    EXPECT_TRUE(enter->formatToolResult(d)->contains("Your plan file is: " + planPath()));
    // The second entry happens while the mode is already plan. If it saved the current mode again,
    // leaving would lead back to plan instead of acceptEdits.
    data("EnterPlanMode", Json::object());
    EXPECT_EQ(scope.permissionMode(), PermissionMode::plan);

    // No plan written: an empty card message, a null plan.
    const PermissionDecision decision = exit->checkPermissions(Json::object());
    const auto ask = std::get_if<PermissionAskConfirm>(&decision);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->message, "");
    EXPECT_EQ(ask->extraChoices, std::vector<PlanExitApproval>{acceptEditsApproval()});
    EXPECT_EQ(ask->planFilePath, planPath());
    // The choice dontAsk does not take effect here: the mode ends at the one held before planning.
    const Json out = data("ExitPlanMode", Json{{"confirmed", true}, {"mode_choice", "dontAsk"}});
    EXPECT_TRUE(out["plan"].is_null());
    EXPECT_EQ(*exit->formatToolResult(out), "User has approved exiting plan mode. You can now proceed.");
    EXPECT_EQ(scope.permissionMode(), PermissionMode::acceptEdits);
}

TEST_F(PlanModeToolsTest, ApprovalWithAChoiceAndAnEditedPlan)
{
    data("EnterPlanMode", Json::object());
    writePlan("# Plan\n1. parse\n");
    // With bypass on offer the card has two extra choices, against the single acceptEdits choice
    // in the test above.
    bypass = true;
    const PermissionDecision decision = exit->checkPermissions(Json::object());
    const auto ask = std::get_if<PermissionAskConfirm>(&decision);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->message, "# Plan\n1. parse\n");
    EXPECT_EQ(ask->extraChoices.size(), 2u);
    // Input that already carries the approval is allowed without a second question.
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(exit->checkPermissions(Json{{"confirmed", true}})));

    // The check mark takes more than one byte in UTF-8, so the file comparison also covers the
    // encoding. The blank feedback must leave no trace: the result text still ends with the plan's
    // last line.
    const Json out = data("ExitPlanMode", Json{{"confirmed", true}, {"edited_plan", "# Plan ✓\n1. parse\n2. test"},
                                               {"accept_feedback", "   "}, {"mode_choice", "acceptEdits"}});
    EXPECT_EQ(QFile(planPath()).open(QIODevice::ReadOnly), true);
    QFile f(planPath());
    f.open(QIODevice::ReadOnly);
    EXPECT_EQ(QString::fromUtf8(f.readAll()), "# Plan ✓\n1. parse\n2. test");
    // Planning began in defaultMode, so acceptEdits can only come from mode_choice.
    EXPECT_EQ(scope.permissionMode(), PermissionMode::acceptEdits);
    const QString text = *exit->formatToolResult(out);
    EXPECT_TRUE(text.contains("## Approved Plan (edited by user):\n# Plan ✓\n1. parse\n2. test")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("2. test"));
}

TEST_F(PlanModeToolsTest, AFailedPlanWriteIsReported)
{
    data("EnterPlanMode", Json::object());
    // A folder where the plan file should be makes the write fail.
    ASSERT_TRUE(QDir().mkpath(planPath()));
    // A failed save does not stop the exit. The call still succeeds, the edited text comes back in
    // "plan", the error has its own key, and the earlier mode returns.
    const Json out = data("ExitPlanMode", Json{{"confirmed", true}, {"edited_plan", "new plan"}});
    EXPECT_TRUE(out.contains("plan_write_error"));
    EXPECT_EQ(out["plan"], "new plan");
    EXPECT_TRUE(exit->formatToolResult(out)->startsWith("Note: the edited plan could not be saved"));
    EXPECT_EQ(scope.permissionMode(), PermissionMode::defaultMode);
}

// The plan is read where its card is drawn: something other than a regular file in its place
// gives no plan instead of a window that waits for a writer.
TEST(PlanFileRead, OnlyARegularFileIsAPlan)
{
    QTemporaryDir dir;
    const QString plan = dir.filePath(QStringLiteral("plan.md"));
    QFile f(plan);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("# Plan\n1. test");
    // Closed before the read, so that the buffered text has reached the file.
    f.close();
    const QString fifo = dir.filePath(QStringLiteral("fifo.md"));
    // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(readPlanFile(plan), QStringLiteral("# Plan\n1. test"));
    EXPECT_EQ(readPlanFile(fifo), std::nullopt);
    // This device never reports an end, so reading it to the end would not return.
    EXPECT_EQ(readPlanFile(QStringLiteral("/dev/zero")), std::nullopt);
    EXPECT_EQ(readPlanFile(dir.filePath(QStringLiteral("none.md"))), std::nullopt);
}

TEST_F(PlanModeToolsTest, DeferredOnlyWhereAToolSearchCanLoadThem)
{
    EXPECT_FALSE(enter->shouldDefer());
    EXPECT_FALSE(exit->shouldDefer());
    toolSearch = true;
    EXPECT_TRUE(enter->shouldDefer());
    EXPECT_TRUE(exit->shouldDefer());
    EXPECT_FALSE(exit->isActive(SessionToolContext{true}));
}

} // namespace
