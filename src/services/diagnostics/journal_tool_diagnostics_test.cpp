/*
 * Runs real registry dispatches against a private journal and reads the written segment back, to
 * check that the sink turns them into the expected events. One call names an unknown tool and one
 * reaches a tool that throws, which covers a failure before execution and one during it.
 */
#include "services/diagnostics/journal_tool_diagnostics.h"

#include "services/diagnostics/diagnostic_journal.h"
#include "tool_registry.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// A registered tool whose execution fails every time, so that dispatch has an exception to report.
class ThrowingTool : public AiTool {
public:
    QString name() const override { return QStringLiteral("Bash"); }
    QString description() const override { return {}; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return false; }
    Task<ToolOutcome> execute(Json) override
    {
        throw std::runtime_error("disk full");
        // Never reached, but it makes the function a coroutine, so the exception travels through
        // the Task instead of leaving execute() directly.
        co_return ToolOutcome{};
    }
};

// The registry's reports land in the journal as the events the diagnostics readers know.
TEST(JournalToolDiagnostics, DispatchWritesItsEventsToTheJournal)
{
    QTemporaryDir root;
    DiagnosticJournal::Options options;
    options.folder = QDir(root.path()).filePath(QStringLiteral("diagnostics"));
    options.nativeCrashFolder = QString();
    // One hour, so the explicit flush below is what brings the events to disk.
    options.flushDelayMs = 3600000;
    DiagnosticJournal journal(options);
    runTask(journal.initialize());

    setToolDiagnosticsSink(std::make_shared<JournalToolDiagnostics>(journal));
    ToolRegistry registry;
    registry.registerTool(std::make_shared<ThrowingTool>());
    // No tool has this name, so the call leaves a single dispatch_failure event and no start or
    // end.
    runTask(registry.dispatch(nullptr, "{}", "Nope", "t0"));
    // The tool calls itself Bash, yet the lower-case name still reaches it.
    runTask(registry.dispatch(nullptr, "{}", "bash", "t1"));
    // The sink points at the local journal, so it is removed before that journal goes out of
    // scope.
    setToolDiagnosticsSink(nullptr);

    runTask(journal.flush());
    QFile f(QDir(journal.folder()).filePath(QStringLiteral("events_%1_000000.jsonl").arg(journal.runId())));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<Json> events;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        Json e = parseJson(line);
        if (!e["event"].get<std::string>().starts_with("run."))
            events.push_back(std::move(e));
    }
    // One event from the unknown tool plus a start and an end from the throwing one.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["event"], "tool.dispatch_failure");
    EXPECT_EQ(events[0]["fields"]["reason"], "unknown_tool");
    EXPECT_EQ(events[1]["event"], "tool.execute.start");
    EXPECT_EQ(events[1]["fields"]["phase"], "bash");
    EXPECT_EQ(events[2]["event"], "tool.execute.end");
    EXPECT_EQ(events[2]["fields"]["outcome"], "failure");
    EXPECT_TRUE(events[2].contains("error"));
    // The shared id is what ties an end to its start.
    EXPECT_EQ(events[2]["operation_id"], events[1]["operation_id"]);
}

} // namespace
