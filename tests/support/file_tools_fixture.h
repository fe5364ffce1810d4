/*
 * Drives the file tools from tests through one registry against real files in a temporary folder.
 * Most tools reach the fixture through lambdas that capture it and read its members at call time,
 * so a test can swap the read state, cost or history between calls and the next call sees the new
 * object. Calls go in as JSON and come back as the result map, which two helpers unwrap for the
 * expected success or failure.
 */
#pragma once

#include "query/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_delete_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/file_tools_sandbox.h"
#include "tools/file_write_tool.h"
#include "tools/send_user_file_tool.h"
#include "tools/tool_path_resolver.h"
#include "utils/files/file_history.h"
#include "utils/project/project_path_store.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk::test {

// One signed-in user "u1" with project "p1" rooted in a temporary work folder, and the file
// tools of one conversation registered the way the composition root wires them.
class FileToolsFixture : public ::testing::Test {
protected:
    FileToolsFixture()
    {
        FileToolsSandbox::warmAppDataRoot();
        root = FileToolsSandbox::appDataRootPathSync();
        work = QDir(workDir.path()).filePath(QStringLiteral("work"));
        QDir().mkpath(work);
        ProjectPathStore::instance().set(QStringLiteral("p1"), {{}, work});
        // Made before the registrations below, which hand it to the tools.
        resolver = std::make_shared<ToolPathResolver>(QStringLiteral("u1"), QStringLiteral("p1"), true);
        registry.registerTool(std::make_shared<FileReadTool>([this] { return state; }, [] { return QStringLiteral("u1"); },
                                                             FileReadTool::Options{{}, resolver}));
        registry.registerTool(std::make_shared<FileEditTool>(collaborators()));
        registry.registerTool(std::make_shared<FileWriteTool>(collaborators()));
        registry.registerTool(std::make_shared<SendUserFileTool>(resolver));
    }
    ~FileToolsFixture() override
    {
        // The path store is process-wide, so the entry for "p1" must not outlast this test. This
        // body runs before the members are destroyed, while the temporary folders still exist.
        ProjectPathStore::instance().clear();
        FileToolsSandbox::resetForTests();
    }

    FileWriteCollaborators collaborators()
    {
        FileWriteCollaborators c;
        c.readState = [this] { return state; };
        c.resolver = resolver;
        c.costProvider = [this] { return cost; };
        c.fileHistoryProvider = [this] { return history; };
        // The path is taken by value so that the coroutine frame owns its copy; a reference could
        // dangle if the task runs later.
        c.postWriteHook = [this](QString path) -> Task<void> {
            hooked << path;
            co_return;
        };
        c.writeContentGate = [](const QString&, const std::optional<QString>&, const QString&) {
            return std::optional<QString>();
        };
        return c;
    }

    // The result map of one call as the turn loop runs it: input validation, then dispatch.
    Json call(const QString& tool, const Json& input)
    {
        // A refusal returns before dispatch, so lastExtras still holds the messages of the last
        // dispatched call.
        if (const auto refused = runTask(registry.validateInputAsResult(toJsonText(input), tool)))
            return refused->result;
        DispatchResult r = runTask(registry.dispatch(nullptr, toJsonText(input), tool, QStringLiteral("t1")));
        lastExtras = r.extraMessages;
        return r.result;
    }
    Json data(const QString& tool, const Json& input)
    {
        // A result without "ok" counts as failed here and as succeeded in message(), so either
        // helper reports it. The expectation doesn't stop the test: missing data comes back as an
        // empty object.
        const Json r = call(tool, input);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.contains("data") ? r["data"] : Json::object();
    }
    QString message(const QString& tool, const Json& input)
    {
        const Json r = call(tool, input);
        EXPECT_FALSE(r.value("ok", true)) << r.dump();
        return jsonString(r, "message");
    }

    QString path(const QString& name) const { return QDir(work).filePath(name); }
    QString writeFile(const QString& name, const QByteArray& bytes) const
    {
        // The name may hold folders, as in "a/b.txt". The write goes around the tools and leaves
        // the read state untouched.
        const QString p = path(name);
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return p;
    }
    static QByteArray readFile(const QString& p)
    {
        QFile f(p);
        // The marker tells a file that can't be opened from an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Moves the file's modification time forward without changing its bytes.
    static void touchLater(const QString& p, int seconds = 5)
    {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Counts from the file's present time, so two default calls move it 10 seconds.
        ASSERT_TRUE(f.setFileTime(QFileInfo(p).lastModified().addSecs(seconds), QFileDevice::FileModificationTime));
    }

    TempAppRoot appRoot;
    QTemporaryDir workDir;
    QString root;
    QString work;
    std::shared_ptr<ToolPathResolver> resolver;
    std::shared_ptr<ReadFileState> state = std::make_shared<ReadFileState>();
    std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    // Null until a test assigns one.
    std::shared_ptr<FileHistoryState> history;
    QStringList hooked;
    // Declared after the members the tools' lambdas read, so it is destroyed before them.
    ToolRegistry registry;
    QList<ExtraMessage> lastExtras;
};

} // namespace tallisk::test
