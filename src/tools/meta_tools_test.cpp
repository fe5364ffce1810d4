/*
 * Checks the question tool and the scheduled-job tools through the tool registry, and in places by
 * calling their permission and validation steps directly. The question tests follow a call from
 * the filtering of its questions to the summary made from the answers. The job tests share a
 * fixture whose tools work on one store that the test can also read, with a fixed clock and
 * session id so that stored values can be compared exactly.
 */
#include "tools/ask_user_choice_tool.h"
#include "tools/cron_tools.h"

#include "services/cron_store.h"
#include "tests/support/async_test.h"
#include "tests/support/tool_call.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

Json runCall(ToolRegistry& registry, const QString& tool, const Json& input) { return test::callTool(registry, tool, input); }

// Leaves out "multiSelect", so a test can see which value the tool fills in.
Json question(const char* text, Json options)
{
    return Json{{"question", text}, {"header", "H"}, {"options", std::move(options)}};
}

Json opt(const char* label) { return Json{{"label", label}, {"description", "d"}}; }

TEST(AskUserChoice, OnlyUsableQuestionsReachTheCard)
{
    AskUserChoiceTool tool;
    const Json good = question("Which DB?", Json::array({opt("SQLite (Recommended)"), opt("Postgres")}));
    // One option leaves nothing to choose and an empty text asks nothing, so these two are the
    // unusable questions of this test.
    const Json single = question("Only one?", Json::array({opt("yes")}));
    const Json blank = question("", Json::array({opt("a"), opt("b")}));
    // The good question stands between the two bad ones, so keeping just the first or the last one
    // would fail the test.
    const PermissionDecision d = tool.checkPermissions(Json{{"questions", Json::array({single, good, blank})}});
    const auto* ask = std::get_if<PermissionAskChoice>(&d);
    ASSERT_TRUE(ask);
    ASSERT_EQ(ask->questions.size(), 1u);
    // Reading the second option's label shows that the options come through complete and in order.
    EXPECT_EQ(ChoiceQuestion::fromJson(ask->questions[0]).options[1].label, "Postgres");
    EXPECT_EQ(ask->questions[0]["multiSelect"], false);

    // Nothing usable: allowed through, and execution refuses the malformed call.
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(tool.checkPermissions(Json{{"questions", Json::array({single})}})));
    // The same kind of malformed input now goes through the whole registry, where execution has to
    // answer with the message.
    ToolRegistry registry;
    registry.registerTool(std::make_shared<AskUserChoiceTool>());
    const Json r = runCall(registry, "AskUserQuestion", Json{{"questions", Json::array({blank})}});
    EXPECT_TRUE(jsonString(r, "message").startsWith("AskUserQuestion: malformed call.")) << r.dump();
    // The reader accepts "choices"; the schema does not.
    EXPECT_EQ(ChoiceQuestion::fromJson(Json{{"q", "x?"}, {"choices", Json::array({Json{{"name", "a"}}, 3})}}).options.size(), 1);
    EXPECT_EQ(jsonString(runCall(registry, "AskUserQuestion", Json{{"questions", Json::array({Json{{"question", "x?"}, {"header", "h"}, {"choices", Json::array({opt("a"), opt("b")})}}})}}), "error"),
              "InputValidationError");
}

TEST(AskUserChoice, AnswersBecomeTheSummary)
{
    ToolRegistry registry;
    registry.registerTool(std::make_shared<AskUserChoiceTool>());
    const Json qs = Json::array({question("Which DB?", Json::array({opt("a"), opt("b")}))});
    // The answers are added by the approval, past the model's schema.
    auto dispatch = [&](Json input) {
        // Dispatches directly and takes the "data" part, since the fields added by the approval
        // have to get past the schema check that applies to the model's own input.
        return test::runTask(registry.dispatch(nullptr, toJsonText(input), "AskUserQuestion", "t1")).result["data"];
    };
    const Json d = dispatch(Json{{"questions", qs}, {"answers", Json{{"Which DB?", "a, b"}, {"Tabs?", 3}}},
                                 {"annotations", Json{{"Which DB?", Json{{"notes", "either"}}}}}});
    // The answer went in as the number 3 and comes out as text. "Tabs?" is not among the questions
    // asked, yet its answer is kept and appears in the summary.
    EXPECT_EQ(d["answers"]["Tabs?"], "3");
    EXPECT_EQ(d["annotations"]["Which DB?"]["notes"], "either");
    EXPECT_EQ(d["human_summary"], "User answered: \"Which DB?\" = \"a, b\", \"Tabs?\" = \"3\". Continue with these answers in mind.");
    // An empty answers object is how a dismissed card arrives here.
    EXPECT_EQ(dispatch(Json{{"questions", qs}, {"answers", Json::object()}})["human_summary"],
              "User dismissed the question without answering.");
}

class CronToolsTest : public ::testing::Test {
protected:
    CronToolsTest()
    {
        // The members are built before this body runs, so the temporary app root is already in
        // place.
        FileToolsSandbox::warmAppDataRoot();
        // The tools get the same store that the tests look into, so a job made through a call can
        // be checked with store->get.
        auto get = [this] { return store; };
        // There is no scheduler here, so no job is started by it. The clock value 1000 and the
        // session "c1" are found again in the stored job.
        registry.registerTool(std::make_shared<CronCreateTool>(get, [] { return std::shared_ptr<CronScheduler>(); },
                                                               [] { return qint64(1000); }, [] { return QStringLiteral("c1"); }));
        registry.registerTool(std::make_shared<CronDeleteTool>(get));
        registry.registerTool(std::make_shared<CronListTool>(get));
    }
    ~CronToolsTest() override { FileToolsSandbox::resetForTests(); }
    Json call(const QString& tool, const Json& input) { return runCall(registry, tool, input); }

    // Declared first so that it exists before the store is built and is destroyed after it.
    test::TempAppRoot appRoot;
    std::shared_ptr<CronStore> store = std::make_shared<CronStore>(std::make_unique<FileCronPersistence>(QStringLiteral("u1")));
    ToolRegistry registry;
};

TEST_F(CronToolsTest, CreateListDeleteWithDurableJobsOnDisk)
{
    // Cron and prompt carry outer blanks to show that both are trimmed, and "recurring" is left
    // out to show that it defaults to true.
    const Json made = call("CronCreate", Json{{"cron", " */5 * * * * "}, {"prompt", " check the build "}, {"durable", true}});
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
    const QString id = jsonString(made["data"], "id");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}$").match(id).hasMatch());
    EXPECT_EQ(made["data"]["cron"], "*/5 * * * *");
    EXPECT_EQ(made["data"]["recurring"], true);
    EXPECT_EQ(made["data"]["durable"], true);
    // A second persistence object for the same user is made just to learn the path; the file
    // itself was written by the store under test.
    QFile file(FileCronPersistence("u1").filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("check the build"));
    file.close();
    EXPECT_EQ(store->get(id)->sessionId, "c1");
    EXPECT_EQ(store->get(id)->createdAt, 1000);

    const Json list = call("CronList", Json::object())["data"]["jobs"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["prompt"], "check the build");
    // The answer repeats the id, and the list afterwards has to be an empty array, not null.
    EXPECT_EQ(call("CronDelete", Json{{"id", id}})["data"], (Json{{"id", id}, {"removed", true}}));
    EXPECT_EQ(call("CronList", Json::object())["data"]["jobs"], Json::array());
}

TEST_F(CronToolsTest, ValidationInOrderAndTheJobLimit)
{
    struct Case {
        const char* tool;
        Json input;
        const char* message;
    };
    // Each input fails at the named check. In the second case both fields are bad and the cron
    // message wins, which fixes the order: cron before prompt. The third has five valid fields but
    // asks for 31 February, so syntax and calendar are separate checks.
    const Case cases[] = {
        {"CronCreate", Json{{"cron", "  "}, {"prompt", "p"}}, "`cron` is required"},
        {"CronCreate", Json{{"cron", "* * *"}, {"prompt", " "}}, "Invalid cron expression '* * *'. Expected 5 fields: M H DoM Mon DoW."},
        {"CronCreate", Json{{"cron", "0 0 31 2 *"}, {"prompt", "p"}}, "Cron expression '0 0 31 2 *' does not match any calendar date in the next year."},
        {"CronCreate", Json{{"cron", "0 9 * * *"}, {"prompt", "  "}}, "`prompt` is required"},
        {"CronDelete", Json{{"id", ""}}, "`id` is required"},
        {"CronDelete", Json{{"id", "deadbeef"}}, "No scheduled job with id 'deadbeef'"},
    };
    for (const Case& c : cases) {
        // Calling validateInput directly gives the bare message, without what a full call would
        // wrap around it.
        const ToolValidation v = test::runTask(registry.lookup(c.tool)->validateInput(c.input));
        EXPECT_EQ(v.message.value_or(QString()), c.message);
    }
    QString last;
    // Fills the store to its limit; the last id is kept so that one job can be cancelled below.
    for (int i = 0; i < kMaxCronJobs; ++i)
        last = jsonString(call("CronCreate", Json{{"cron", "0 9 * * *"}, {"prompt", "p"}})["data"], "id");
    EXPECT_EQ(store->length(), 50);
    // With 50 jobs stored, the input that was accepted until now is refused by validation alone.
    const ToolValidation full = test::runTask(registry.lookup("CronCreate")->validateInput(Json{{"cron", "0 9 * * *"}, {"prompt", "p"}}));
    EXPECT_EQ(full.message.value_or(QString()), "Too many scheduled jobs (max 50). Cancel one first.");
    EXPECT_EQ(full.errorCode, 5);
    // Deleting one job frees one place, so the limit counts the jobs present and not those ever
    // made.
    call("CronDelete", Json{{"id", last}});
    EXPECT_TRUE(call("CronCreate", Json{{"cron", "0 9 * * *"}, {"prompt", "p"}}).value("ok", false));
}

} // namespace
