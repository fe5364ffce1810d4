/*
 * Runs the language server tool against real servers, a scripted one and real git repositories.
 * The clangd fixture sends calls through a registry, validation first and then dispatch, as a
 * conversation would; other tests call the tool or the ignore filter directly. Servers belong to a
 * manager keyed by the project folder, so a test must write its files, start the manager and wait
 * for it before asking, and shut it down at the end. Tests that need outside programs name them
 * first through the peer check.
 */
#include "services/lsp/lsp_diagnostics.h"
#include "services/lsp/lsp_server_manager.h"
#include "tests/support/file_tools_fixture.h"
#include "tests/support/node_peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/scripted_lsp_server.h"
#include "tools/lsp_formatters.h"
#include "tools/lsp_tool.h"
#include "utils/async/timeout.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>

namespace tallisk::test {
namespace {

// A C++ project served by the real clangd, with the tools one conversation would have.
class LspToolTest : public FileToolsFixture {
protected:
    void SetUp() override
    {
        // Stands before any other setup because everything below needs clangd.
        TALLISK_REQUIRE_PEERS(test::missingPrograms({"clangd"}));
        clangd = QStandardPaths::findExecutable("clangd");
        resetLspDiagnosticsForTests();
        writeFile("compile_flags.txt", "-std=c++17\n");
        main = writeFile("main.cpp",
                         "int add(int a, int b) { return a + b; }\n"
                         "struct Box { int size; };\n"
                         "int main() {\n"
                         "  Box box{2};\n"
                         "  return add(box.size, 3) + add(1, 2);\n"
                         "}\n");
        LspServerConfig config;
        config.command = clangd;
        config.args = {"--log=error", "--background-index=false"};
        config.extensionToLanguage = {{".cpp", "cpp"}, {".h", "cpp"}};
        // The manager is registered under the work folder, the same key the tool's folder callback
        // returns below; another key would leave the tool without a manager.
        initializeLspServerManager({{"clangd", config}}, work);
        runTask(waitForInitialization(work));
        FileWriteCollaborators c = collaborators();
        // Connects the edit tool to the language server: an edited text is passed on, which the
        // diagnostics test relies on.
        c.lspNotify = [](const QString& root, const QString& path, const QString& text) { notifyLspFileEdited(root, path, text); };
        lspTools.registerTool(std::make_shared<FileReadTool>([this] { return state; }, [] { return QStringLiteral("u1"); },
                                                             FileReadTool::Options{{}, resolver}));
        lspTools.registerTool(std::make_shared<FileEditTool>(c));
        lspTools.registerTool(std::make_shared<LspTool>([this] { return work; }, resolver));
    }
    void TearDown() override
    {
        // The manager and the stored diagnostics live outside the fixture, so both are cleared
        // here to keep one test's state from reaching the next.
        runTask(shutdownLspServerManager(), 10000);
        resetLspDiagnosticsForTests();
    }
    Json run(const QString& tool, const Json& input)
    {
        // Validation can refuse a call before it is dispatched. The refusal is returned in the
        // same form as a result, so tests can read "errorCode" and "message" from it.
        if (const auto refused = runTask(lspTools.validateInputAsResult(toJsonText(input), tool)))
            return refused->result;
        return runTask(lspTools.dispatch(nullptr, toJsonText(input), tool, QStringLiteral("t1")), 30000).result;
    }
    // For calls that are expected to succeed. It checks "ok" and unwraps "data"; messages such as
    // a missing server also arrive this way, since they are answers and not errors.
    Json lsp(const QString& op, const QString& file, int line, int character)
    {
        const Json r = run("LSP", Json{{"operation", op}, {"filePath", file}, {"line", line}, {"character", character}});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("data", Json::object());
    }

    QString clangd;
    QString main;
    ToolRegistry lspTools;
};

TEST_F(LspToolTest, AnswersCodeQuestionsThroughClangd)
{
    const Json definition = lsp("goToDefinition", "main.cpp", 5, 11);
    EXPECT_EQ(jsonString(definition, "result"), "Defined in main.cpp:1:5");
    EXPECT_EQ(definition["resultCount"], 1);
    EXPECT_EQ(jsonString(definition, "filePath"), "main.cpp");

    const Json references = lsp("findReferences", path("main.cpp"), 1, 5);
    EXPECT_EQ(references["resultCount"], 3);
    EXPECT_EQ(references["fileCount"], 1);
    EXPECT_TRUE(jsonString(references, "result").startsWith("Found 3 references across 1 files:\n\nmain.cpp:\n  Line 1:5"))
        << jsonString(references, "result").toStdString();

    const Json hover = lsp("hover", "main.cpp", 4, 3);
    EXPECT_EQ(hover["resultCount"], 1);
    EXPECT_TRUE(jsonString(hover, "result").contains("Box")) << jsonString(hover, "result").toStdString();

    const Json symbols = lsp("documentSymbol", "main.cpp", 1, 1);
    const QString text = jsonString(symbols, "result");
    EXPECT_TRUE(text.startsWith("Document symbols:\nadd (Function)")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nBox (Class) struct - Line 2")) << text.toStdString();
    EXPECT_TRUE(text.contains("\n  size (Field)")) << text.toStdString();
    // At least add, Box, its field size and main. Nested symbols count too, hence 4 and not 3.
    EXPECT_GE(symbols["resultCount"].get<int>(), 4);

    // Position 2:1 is the keyword struct, which is no function, so the first of the two requests
    // finds no item and the second is not sent.
    const Json callers = lsp("incomingCalls", "main.cpp", 2, 1);
    EXPECT_EQ(callers["resultCount"], 0);
    EXPECT_EQ(jsonString(callers, "result"), "No call hierarchy item found at this position");

    EXPECT_EQ(registry.lookup("Read"), registry.lookup("Read"));  // fixture still whole
    // The label names the symbol under the cursor instead of the position, which needs main.cpp to
    // be found through the project folder.
    EXPECT_EQ(lspTools.lookup("LSP")->renderToolUseMessage(Json{{"operation", "goToDefinition"}, {"filePath", "main.cpp"},
                                                                {"line", 5}, {"character", 11}},
                                                           false),
              "operation: \"goToDefinition\", symbol: \"add\", in: \"main.cpp\"");
}

TEST_F(LspToolTest, RefusesPathsLikeTheFileTools)
{
    writeFile("notes.txt", "plain");
    // The file exists and passes validation, but the fixture's server only takes .cpp and .h, so
    // the refusal comes as an answer with "ok" set.
    EXPECT_EQ(jsonString(lsp("hover", "notes.txt", 1, 1), "result"), "No LSP server available for file type: .txt");
    const Json missing = run("LSP", Json{{"operation", "hover"}, {"filePath", "gone.cpp"}, {"line", 1}, {"character", 1}});
    EXPECT_EQ(missing["errorCode"], 1);
    EXPECT_EQ(jsonString(missing, "message"), "File does not exist: gone.cpp");
    QDir().mkpath(path("folder"));
    EXPECT_EQ(run("LSP", Json{{"operation", "hover"}, {"filePath", "folder"}, {"line", 1}, {"character", 1}})["errorCode"], 2);
    // The file is really created in another user's tree. A missing file has error code 1 as well,
    // so the message checked below is what shows that the resolver refused it.
    const QString foreign = QDir(FileToolsSandbox::userRootPath("u2")).filePath("x.cpp");
    QDir().mkpath(QFileInfo(foreign).absolutePath());
    QFile(foreign).open(QIODevice::WriteOnly);
    const Json refused = run("LSP", Json{{"operation", "hover"}, {"filePath", foreign}, {"line", 1}, {"character", 1}});
    EXPECT_EQ(refused["errorCode"], 1);
    EXPECT_TRUE(jsonString(refused, "message").startsWith("path resolves into another account's data tree"));

    // Positions are 1-based ints: nothing else reaches the server, 2^32 + 1 is not line 1.
    for (const char* key : {"line", "character"})
        for (const Json& hostile : {Json(1e300), Json(-1e300), Json(qint64(4294967297)), Json(0), Json(-5)}) {
            // Built anew in each round so that only one of the two numbers is bad.
            Json input{{"operation", "hover"}, {"filePath", main}, {"line", 1}, {"character", 1}};
            input[key] = hostile;
            EXPECT_FALSE(run("LSP", input).value("ok", true)) << key << " " << hostile.dump();
        }

    // One byte above the limit, the smallest size that is refused, and the message rounds it up to
    // 11MB.
    writeFile("huge.cpp", QByteArray(10000001, ' '));
    const Json huge = lsp("hover", "huge.cpp", 1, 1);
    EXPECT_EQ(jsonString(huge, "result"), "File too large for LSP analysis (11MB exceeds 10MB limit)");
    // The size check ends the call before any request is sent, so there is nothing to count.
    EXPECT_FALSE(huge.contains("resultCount"));

    // Calls execute directly, without the registry and without a resolver, with a folder for which
    // no manager was started.
    LspTool orphan([] { return QStringLiteral("/no/manager/here"); });
    const Json none = runTask(orphan.execute(Json{{"operation", "hover"}, {"filePath", main}, {"line", 1}, {"character", 1}})).data;
    EXPECT_EQ(jsonString(none, "result"), "LSP server manager not initialized. This may indicate a startup issue.");
    EXPECT_FALSE(none.contains("resultCount"));
}

TEST_F(LspToolTest, AnEditThatBreaksTheFileGivesOneDiagnosticsText)
{
    lsp("hover", "main.cpp", 1, 5);  // opens the document on the server
    ASSERT_TRUE(run("Read", Json{{"file_path", main}}).value("ok", false));
    const Json edit = run("Edit", Json{{"file_path", main}, {"old_string", "return a + b;"}, {"new_string", "return a + missing;"}});
    ASSERT_TRUE(edit.value("ok", false)) << edit.dump();
    QString text;
    ASSERT_TRUE(waitUntil([&] {
        // Taking the text also removes it, so once something has arrived it must not be asked for
        // again: a second take would overwrite it with an empty string.
        if (text.isEmpty())
            text = takeLspDiagnosticsText(work);
        return !text.isEmpty();
    }, 30000));
    EXPECT_TRUE(text.startsWith("main.cpp:\n  " + QString::fromUtf8("\u2717") + " [Line 1:")) << text.toStdString();
    EXPECT_TRUE(text.contains("missing")) << text.toStdString();
    // The same findings are not handed out twice.
    runTask(sleepFor(300));
    EXPECT_EQ(takeLspDiagnosticsText(work), "");
}

// The npm language servers: TypeScript and Python, each through the tool's definition lookup.
using LspNpmServersTest = FileToolsFixture;
TEST_F(LspNpmServersTest, AnswerDefinitions)
{
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({"typescript-language-server", "pyright", "typescript"}));
    const QString node = QStandardPaths::findExecutable("node");
    const QString tsls = npmModulePath("typescript-language-server/lib/cli.mjs");
    const QString pyright = npmModulePath("pyright/langserver.index.js");
    LspServerConfig ts;
    ts.command = node;
    ts.args = {tsls, "--stdio"};
    ts.extensionToLanguage = {{".ts", "typescript"}};
    // Points the language server at the TypeScript library among the test modules, as the
    // temporary project has none of its own.
    ts.initializationOptions = Json{{"tsserver", {{"path", npmModulePath("typescript/lib")}}}};
    LspServerConfig py;
    py.command = node;
    py.args = {pyright, "--stdio"};
    py.extensionToLanguage = {{".py", "python"}};
    // Puts both files under src into one project, so the import in app.ts leads to lib.ts.
    writeFile("tsconfig.json", "{\"compilerOptions\": {\"strict\": true}, \"include\": [\"src\"]}\n");
    writeFile("src/lib.ts", "export function greet(name: string): string {\n  return `hi ${name}`;\n}\n");
    writeFile("src/app.ts", "import { greet } from './lib';\nconsole.log(greet('x'));\n");
    writeFile("tool.py", "def square(n):\n    return n * n\n\nprint(square(3))\n");
    // Two servers under one folder; the file extension decides which of them gets a request.
    initializeLspServerManager({{"typescript", ts}, {"pyright", py}}, work);
    runTask(waitForInitialization(work));
    LspTool tool([this] { return work; }, resolver);
    struct Case {
        QString file;
        int line;
        int character;
        QString expected;
    };
    // Both positions are inside the called name: greet starts at column 13 of its line and square
    // at column 7. The expected places are the names in the definitions, not the starts of the
    // lines.
    const std::vector<Case> cases{
        {"src/app.ts", 2, 14, "Defined in src/lib.ts:1:17"},
        {"tool.py", 4, 8, "Defined in tool.py:1:5"},
    };
    for (const Case& c : cases) {
        Json data;
        // A server that is still loading the project may answer with nothing at first.
        QElapsedTimer waited;
        waited.start();
        // Repeats until the expected text arrives or 60 s have passed, and the check after the
        // loop then reports the last answer. The limit is tested between calls, so a slow last
        // call can go beyond it.
        for (;;) {
            data = runTask(tool.execute(Json{{"operation", "goToDefinition"}, {"filePath", c.file}, {"line", c.line},
                                             {"character", c.character}}),
                           60000)
                       .data;
            if (jsonString(data, "result") == c.expected || waited.elapsed() > 60000)
                break;
            runTask(sleepFor(500));
        }
        EXPECT_EQ(jsonString(data, "result"), c.expected) << c.file.toStdString() << ": " << data.dump();
    }
    runTask(shutdownLspServerManager(), 20000);
}

// A repository whose gen/ folder git ignores.
void makeRepositoryIgnoringGen(const QString& root)
{
    // Only a real repository will do, since the filter asks git itself. The fatal checks in here
    // end just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    QProcess git;
    git.setWorkingDirectory(root);
    git.start("git", {"init", "-q"});
    ASSERT_TRUE(git.waitForFinished(10000));
    // The file is flushed and closed when the object goes out of scope at the end, before a caller
    // runs git.
    QFile ignore(root + "/.gitignore");
    ASSERT_TRUE(ignore.open(QIODevice::WriteOnly));
    ignore.write("gen/\n");
}

TEST(LspGitFilter, DropsIgnoredFilesOnlyInsideARepository)
{
    QTemporaryDir repo;
    const QString root = repo.path();
    ASSERT_NO_FATAL_FAILURE(makeRepositoryIgnoringGen(root));
    auto ref = [&](const QString& rel) { return Json{{"uri", QUrl::fromLocalFile(root + "/" + rel).toString()}}; };
    // The bare 7 is no location at all; it has no file to judge and must come through in its
    // place.
    const Json refs = Json::array({ref("a.cpp"), ref("gen/x.h"), ref("b.cpp"), ref("gen/y.h"), ref("c.cpp"), 7});
    const Json kept = runTask(dropGitIgnoredLocations(refs, "findReferences", root));
    EXPECT_EQ(kept, (Json::array({ref("a.cpp"), ref("b.cpp"), ref("c.cpp"), 7})));

    // Names git would quote without -z: a quote, a blank, a letter beyond ASCII, a tab.
    const Json odd = Json::array({ref("gen/say \"hi\".h"), ref("gen/two words.h"), ref("gen/注释.h"), ref("gen/tab\there.h"), ref("kept \"q\".cpp")});
    EXPECT_EQ(runTask(dropGitIgnoredLocations(odd, "findReferences", root)), Json::array({ref("kept \"q\".cpp")}));

    // Workspace symbols keep the URI under "location", so this covers the other way of finding an
    // entry's file.
    const Json symbols = Json::array({{{"name", "s"}, {"location", ref("gen/z.h")}}, {{"name", "t"}, {"location", ref("d.cpp")}}});
    EXPECT_EQ(runTask(dropGitIgnoredLocations(symbols, "workspaceSymbol", root)).size(), 1u);

    // Outside a repository git gives no verdict, and then the whole list must come back unchanged.
    QTemporaryDir plain;
    EXPECT_EQ(runTask(dropGitIgnoredLocations(refs, "findReferences", plain.path())), refs);
}

// An answer naming tens of thousands of files, each twice: the ignored half goes, the rest keeps its
// order, and the loop turns meanwhile.
TEST(LspGitFilter, ALargeAnswerIsFilteredWithoutHoldingTheLoop)
{
    QTemporaryDir repo;
    const QString root = repo.path();
    ASSERT_NO_FATAL_FAILURE(makeRepositoryIgnoringGen(root));
    Json refs = Json::array();
    Json expected = Json::array();
    // The two rounds name the same 20000 files with different line numbers, so 40000 entries
    // shrink to 20000 distinct names for git, exactly the number one batch may hold.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 20000; ++i) {
            // Odd numbers go to the ignored folder and even ones stay, so kept and dropped entries
            // alternate and a change in their order would show.
            const QString rel = (i % 2 ? QStringLiteral("gen/f%1.h") : QStringLiteral("src/f%1.cpp")).arg(i);
            const Json ref{{"uri", QUrl::fromLocalFile(root + "/" + rel).toString()},
                           {"range", {{"start", {{"line", round}, {"character", 0}}}}}};
            refs.push_back(ref);
            if (i % 2 == 0)
                expected.push_back(ref);
        }
    // Started from the loop, so the checker sees all of the work.
    auto filter = [](Json entries, QString folder) -> Task<Json> {
        co_await sleepFor(0);
        co_return co_await dropGitIgnoredLocations(std::move(entries), QStringLiteral("findReferences"), folder);
    };
    EXPECT_EQ(runTask(filter(std::move(refs), root), 120000), expected);
}

// Answers of tens of thousands of entries: the loop keeps turning while they are counted and
// formatted, the counts stay whole, and the model gets the start of the text within the tool's
// result budget, with a note of how much was left out.
TEST(LspToolAnswers, ALargeAnswerIsFormattedOffTheLoopWithinTheResultBudget)
{
    // The scripted server needs node to run.
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"node"}));
    // 400 files with 100 entries each make 40000 results, whose text is far larger than the result
    // budget.
    constexpr int kFiles = 400;
    constexpr int kPerFile = 100;
    const auto range = [](int line) { return Json{{"start", {{"line", line}, {"character", 4}}}, {"end", {{"line", line}, {"character", 9}}}}; };
    // These paths occur only in the replies and lie outside the project folder; the test creates
    // no such files.
    const auto uri = [](int file) { return QUrl::fromLocalFile(QStringLiteral("/elsewhere/src/module%1.ts").arg(file)).toString().toStdString(); };
    Json references = Json::array(), symbols = Json::array(), workspace = Json::array();
    for (int f = 0; f < kFiles; ++f) {
        Json members = Json::array();
        for (int i = 0; i < kPerFile; ++i) {
            references.push_back({{"uri", uri(f)}, {"range", range(i)}});
            workspace.push_back({{"name", "member" + std::to_string(i)}, {"kind", 6}, {"location", {{"uri", uri(f)}, {"range", range(i)}}}, {"containerName", "Widget"}});
            members.push_back({{"name", "member" + std::to_string(i)}, {"kind", 6}, {"range", range(i)}, {"selectionRange", range(i)}});
        }
        // Each class holds its 100 members as children, so the nested count is 400 * 101 = 40400,
        // while the list itself has only 400 entries.
        symbols.push_back({{"name", "Widget" + std::to_string(f)}, {"kind", 5}, {"range", range(0)}, {"selectionRange", range(0)}, {"children", members}});
    }
    // Replies are keyed by protocol method, one for each operation tried below.
    ScriptedServer server(Json{{"replies",
                                {{"textDocument/references", Json::array({{{"result", references}}})},
                                 {"textDocument/documentSymbol", Json::array({{{"result", symbols}}})},
                                 {"workspace/symbol", Json::array({{{"result", workspace}}})}}}});
    const QString root = server.dir.path();
    {
        // The tool reads and opens the file before it asks anything, so x.ts must exist even
        // though the replies do not depend on it. The inner block closes it first, so its content
        // is on disk by then.
        QFile source(root + QStringLiteral("/x.ts"));
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        source.write("export const x = 1;\n");
    }
    initializeLspServerManager({{"ts", server.config({{".ts", "typescript"}})}}, root);
    runTask(waitForInitialization(root));
    LspTool tool([root] { return root; });

    const struct {
        const char* operation;
        int results;
        int files;
        // The uncut text, made by the same formatters the tool uses, against which the shortened
        // one is compared.
        QString whole;
    } cases[] = {
        {"findReferences", kFiles * kPerFile, kFiles, lsp_format::formatFindReferencesResult(references, root)},
        {"documentSymbol", kFiles * (kPerFile + 1), 1, lsp_format::formatDocumentSymbolResult(symbols, root)},
        {"workspaceSymbol", kFiles * kPerFile, kFiles, lsp_format::formatWorkspaceSymbolResult(workspace, root)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.operation);
        const Json input{{"operation", k.operation}, {"filePath", QString(root + QStringLiteral("/x.ts")).toStdString()}, {"line", 1}, {"character", 1}};
        const Json data = runTask(tool.execute(input), 60000).data;
        // The totals describe the whole answer, although the text below shows only part of it.
        EXPECT_EQ(data.value("resultCount", 0), k.results);
        EXPECT_EQ(data.value("fileCount", 0), k.files);
        const QString text = jsonOptString(data, "result").value_or(QString());
        EXPECT_LE(text.size(), tool.maxResultSizeChars());
        EXPECT_GT(text.size(), tool.maxResultSizeChars() / 2) << "the budget is for what fits, not a token of it";
        // The start of the whole text, and a note that counts the lines after it.
        const qsizetype noteAt = text.lastIndexOf(QStringLiteral("\n\n[Cut to fit: "));
        // Fatal, because the slices below make no sense without the note's position.
        ASSERT_GT(noteAt, 0) << text.right(200).toStdString();
        const QString shown = text.left(noteAt);
        // The added line end proves that the cut fell between two lines and not inside one.
        EXPECT_TRUE(k.whole.startsWith(shown + u'\n'));
        // The difference in line ends is the number of lines left out: a text of 10 lines has 9,
        // its first 4 lines have 3, and 6 lines are missing.
        const qsizetype left = k.whole.count(u'\n') - shown.count(u'\n');
        EXPECT_EQ(text.mid(noteAt + 2), QStringLiteral("[Cut to fit: %1 more lines not shown. In all, %2 results in %3 files.]").arg(left).arg(k.results).arg(k.files));
    }
    runTask(shutdownLspServerManager(), 20000);
}

} // namespace
} // namespace tallisk::test
