// A Read deny rule speaks for the file, not for one tool: every tool of the registry that reads a
// path is held to it in every mode, and a search rooted above a denied file does not walk into it
// unasked.
#include "services/api/file_search_service.h"
#include "tests/support/async_test.h"
#include "tests/support/file_tools_fixture.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tools/bash_tool.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "utils/async/completer.h"
#include "utils/permissions/permission_engine.h"

#include <map>

namespace tallisk::test {
namespace {

// The decision started on a turn of the loop that runTask watches: a decision that never waits
// would otherwise run whole before the watch begins.
Task<PermissionOutcome> decidedOnLoop(const PermissionEngine& engine, QvPermissionContext x, QString args, QString tool)
{
    Completer<void> turn;
    postToEventLoop([turn]() mutable { turn.complete(); });
    co_await turn.future();
    co_return co_await engine.decide(std::move(x), std::move(args), std::move(tool));
}

class ReadRulesForEveryTool : public FileToolsFixture {
protected:
    void SetUp() override
    {
        auto user = [] { return QStringLiteral("u1"); };
        auto engine = std::make_shared<FileSearchService>();
        registry.registerTool(std::make_shared<GlobTool>(resolver, user, engine));
        registry.registerTool(std::make_shared<GrepTool>(resolver, user, engine));
        QDir().mkpath(path(QStringLiteral("secrets")));
        QDir().mkpath(path(QStringLiteral("src")));
        for (const char* name : {"secrets/a", "src/ok.txt"}) {
            QFile f(path(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("s\n");
        }
        ASSERT_TRUE(QFile::link(path(QStringLiteral("secrets")), path(QStringLiteral("link"))));
    }

    QString path(const QString& rel) const { return QDir(work).filePath(rel); }

    // 15,000 files in 100 folders under tree/, none of them one the deny rules name.
    void makeLargeTree()
    {
        for (int d = 0; d < 100; ++d) {
            const QString folder = path(QStringLiteral("tree/d%1").arg(d));
            QDir().mkpath(folder);
            for (int f = 0; f < 150; ++f) {
                QFile file(QDir(folder).filePath(QStringLiteral("f%1.txt").arg(f)));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            }
        }
    }
    static Json largeProjectDenyRules()
    {
        return Json::array({"Read(secrets/**)", "Read(**/*.pem)", "Read(**/id_*)", "Read(**/.env)", "Read(**/*.key)"});
    }

    std::string decide(const char* mode, const QString& tool, const Json& input)
    {
        const Json c = {{"mode", mode}, {"cwd", work.toStdString()}, {"deny", Json::array({"Read(secrets/**)"})}};
        setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
        const QvPermissionContext x = standInPermissionContext(c);
        const PermissionEngine engine(std::shared_ptr<const ToolRegistry>(&registry, [](const ToolRegistry*) {}));
        Task<PermissionOutcome> task = engine.decide(x, toJsonText(input), tool);
        while (!task.isDone())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        const PermissionDecision& d = task.result().decision;
        return std::holds_alternative<PermissionAllow>(d) ? "allow" : std::holds_alternative<PermissionDeny>(d) ? "deny" : "ask";
    }
};

TEST_F(ReadRulesForEveryTool, EveryReadingToolIsHeldToReadRules)
{
    struct Row {
        Json secret;  // names the denied file, directly or through the link
        Json byLink;
        Json outside; // names a file the rule leaves alone
    };
    const auto file = [this](const char* key, const char* rel) { return Json{{key, path(QString::fromLatin1(rel)).toStdString()}}; };
    const std::map<QString, Row> rows = {
        {QStringLiteral("Read"), {file("file_path", "secrets/a"), file("file_path", "link/a"), file("file_path", "src/ok.txt")}},
        {QStringLiteral("Grep"),
         {{{"pattern", "s"}, {"path", path("secrets").toStdString()}},
          {{"pattern", "s"}, {"path", path("link").toStdString()}},
          {{"pattern", "s"}, {"path", path("src").toStdString()}}}},
        {QStringLiteral("Glob"),
         {{{"pattern", "*"}, {"path", path("secrets").toStdString()}},
          {{"pattern", "*"}, {"path", path("link").toStdString()}},
          {{"pattern", "*"}, {"path", path("src").toStdString()}}}},
        {QStringLiteral("SendUserFile"),
         {{{"files", Json::array({"src/ok.txt", "secrets/a"})}},
          {{"files", Json::array({path("link/a").toStdString()})}},
          {{"files", Json::array({"src/ok.txt"})}}}},
    };
    int reading = 0;
    for (const std::shared_ptr<AiTool>& tool : registry.tools()) {
        if (tool->effect() != ToolEffect::reads)
            continue;
        ++reading;
        const auto row = rows.find(tool->name());
        ASSERT_NE(row, rows.end()) << "a reading tool without a row: " << tool->name().toStdString();
        for (const char* mode : {"defaultMode", "plan", "bypassPermissions"}) {
            const std::string where = std::string(mode) + " " + tool->name().toStdString() + " ";
            EXPECT_EQ(decide(mode, tool->name(), row->second.secret), "deny") << where << row->second.secret.dump();
            EXPECT_EQ(decide(mode, tool->name(), row->second.byLink), "deny") << where << row->second.byLink.dump();
            EXPECT_NE(decide(mode, tool->name(), row->second.outside), "deny") << where << row->second.outside.dump();
        }
    }
    EXPECT_EQ(reading, int(rows.size()));
}

// A search of the whole project would walk into the denied folder: it is asked, in bypass too.
TEST_F(ReadRulesForEveryTool, SearchRootedAboveADeniedFileAsks)
{
    for (const char* mode : {"defaultMode", "plan", "bypassPermissions"})
        for (const QString tool : {QStringLiteral("Grep"), QStringLiteral("Glob")}) {
            const Json input = {{"pattern", "s"}, {"path", work.toStdString()}};
            EXPECT_EQ(decide(mode, tool, input), "ask") << mode << " " << tool.toStdString();
        }
}

// Judging a search walks the tree below it once per deny rule; in a large project that is work for
// a worker, not for the loop that paints.
TEST_F(ReadRulesForEveryTool, JudgingASearchOfALargeProjectLeavesTheLoopTurning)
{
    makeLargeTree();
    const Json c = {{"mode", "defaultMode"}, {"cwd", work.toStdString()}, {"deny", largeProjectDenyRules()}};
    const QvPermissionContext x = standInPermissionContext(c);
    const PermissionEngine engine(std::shared_ptr<const ToolRegistry>(&registry, [](const ToolRegistry*) {}));
    for (const QString tool : {QStringLiteral("Grep"), QStringLiteral("Glob")}) {
        const Json above = {{"pattern", "s"}, {"path", work.toStdString()}};
        const PermissionOutcome asked = runTask(decidedOnLoop(engine, x, toJsonText(above), tool), 60000);
        EXPECT_TRUE(isPermissionAsk(asked.decision)) << tool.toStdString() << " " << asked.logReason.toStdString();
        const Json clean = {{"pattern", "s"}, {"path", path(QStringLiteral("tree")).toStdString()}};
        const PermissionOutcome allowed = runTask(decidedOnLoop(engine, x, toJsonText(clean), tool), 60000);
        EXPECT_FALSE(isPermissionAsk(allowed.decision) || std::holds_alternative<PermissionDeny>(allowed.decision))
            << tool.toStdString() << " " << allowed.logReason.toStdString();
    }
}

// The same for a shell line that reads a folder whole: a recursive grep, or a program the path
// check does not know given the folder. The walk runs off the loop and the answer is the one the
// walk gives.
TEST_F(ReadRulesForEveryTool, JudgingAShellLineOverALargeProjectLeavesTheLoopTurning)
{
    makeLargeTree();
    ToolRegistry tools;
    tools.registerTool(std::make_shared<BashTool>([] { return std::optional<ResolvedProject>(); }, [] { return QStringLiteral("u1"); }));
    const PermissionEngine engine(std::shared_ptr<const ToolRegistry>(&tools, [](const ToolRegistry*) {}));
    struct Row {
        const char* command;
        const char* mode;
        const char* expected;
    };
    const Row rows[] = {
        {"grep -r x .", "defaultMode", "deny"}, // secrets/a lies below the working folder
        {"grep -r x tree", "defaultMode", "allow"},
        {"foo tree", "defaultMode", "ask"},
        {"foo .", "acceptEdits", "ask"},
    };
    for (const Row& row : rows) {
        const Json c = {{"mode", row.mode}, {"cwd", work.toStdString()}, {"deny", largeProjectDenyRules()}};
        const QvPermissionContext x = standInPermissionContext(c);
        const Json input = {{"command", row.command}};
        const PermissionOutcome o = runTask(decidedOnLoop(engine, x, toJsonText(input), QStringLiteral("Bash")), 60000);
        const PermissionDecision& d = o.decision;
        const std::string got =
            std::holds_alternative<PermissionAllow>(d) ? "allow" : std::holds_alternative<PermissionDeny>(d) ? "deny" : "ask";
        EXPECT_EQ(got, row.expected) << row.command << " " << o.logReason.toStdString();
    }
}

} // namespace
} // namespace tallisk::test
