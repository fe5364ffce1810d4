/*
 * Checks the JSON parsers with hand-written answers and the requests against a real clangd. The
 * parser cases mix good and malformed elements, to show that the bad ones vanish and the good ones
 * keep their order and 1-based positions. The clangd case writes a small project, starts the
 * manager for it, asks for symbols, a definition and references, and shuts the manager down at the
 * end.
 */
#include "app/coding/navigation/cc_lsp_symbols.h"
#include "app/components/test_shown_texts.h"
#include "services/lsp/lsp_server_manager.h"
#include "tests/support/async_test.h"
#include "tests/support/required_peer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// Packs an entry into one string, name@line:column<container>kind, then a space and the path if
// there is one. A missing container shows as "-", so a top-level class named Box at 1:8 reads
// "Box@1:8<->" and its label.
QStringList described(const QList<DocumentSymbolEntry>& entries)
{
    QStringList out;
    for (const DocumentSymbolEntry& e : entries)
        out << QStringLiteral("%1@%2:%3<%4>%5%6").arg(e.name).arg(e.line).arg(e.column).arg(e.containerName.value_or("-"), e.kindLabel,
                                                                                         e.path ? " " + *e.path : QString());
    return out;
}

TEST(LspSymbolsTest, ParsesBothSymbolShapesAndSkipsMalformedOnes)
{
    const auto chinese = test::chineseUntilDone(); // the kinds read in the interface language
    // "broken" and "dropped" have no usable line and take their children "lost" and "kid" with
    // them. "close" has only a range without a character, so it lands on column 1. Kind 27 and the
    // string "12" both give an empty label, and the numeric containerName counts as none.
    const Json answer = Json::parse(R"([
      {"name": "Box", "kind": 5, "range": {"start": {"line": 0, "character": 0}}, "selectionRange": {"start": {"line": 0, "character": 7}},
       "children": [
         {"name": "open", "kind": 6, "selectionRange": {"start": {"line": 1, "character": 2}}},
         {"name": "broken", "kind": 6, "selectionRange": {"start": {"character": 2}}, "children": [{"name": "lost", "range": {"start": {"line": 3}}}]},
         {"name": "close", "kind": 6, "range": {"start": {"line": 2}}, "children": [{"name": "inner", "kind": 27, "range": {"start": {"line": 2, "character": 4}}}]},
         "not a map"
       ]},
      {"name": "dropped", "range": {"start": {"line": "x"}}, "children": [{"name": "kid", "range": {"start": {"line": 9}}}]},
      {"name": "flat", "kind": 12, "containerName": "ns", "location": {"uri": "file:///src/a%20b.cpp", "range": {"start": {"line": 9, "character": 0}}}},
      {"name": "remote", "kind": "12", "containerName": 4, "location": {"uri": "untitled:Untitled-1", "range": {"start": {"line": 0}}}},
      {"name": "nouri", "location": {"range": {"start": {"line": 0}}}},
      7
    ])");
    EXPECT_EQ(described(parseDocumentSymbols(answer)),
              (QStringList{"Box@1:8<->类", "open@2:3<Box>方法", "close@3:1<Box>方法", "inner@3:5<close>", "flat@10:1<ns>函数 /src/a b.cpp",
                           "remote@1:1<->"}));
    EXPECT_TRUE(parseDocumentSymbols(Json::object({{"name", "x"}})).isEmpty());
    EXPECT_TRUE(parseDocumentSymbols(Json()).isEmpty());
    // The valid kinds are 1 to 26, so 0 falls just outside and 26 is the last; 1.5 is refused for
    // not being an integer.
    EXPECT_EQ(symbolKindLabel(0), "");
    EXPECT_EQ(symbolKindLabel(26), "类型参数");
    EXPECT_EQ(symbolKindLabel(1.5), "");
}

TEST(LspSymbolsTest, ParsesLocationsAndLinksAndNormalizes)
{
    struct Case {
        const char* answer;
        QList<DefinitionLocation> locations;
    };
    // The list case keeps two of its five elements: the link, placed by targetSelectionRange
    // rather than targetRange, and d.ts, whose unreadable character becomes column 1. The others
    // fail on a web address, an empty URI and a null line.
    const QList<Case> cases{
        {R"(null)", {}},
        {R"({"uri": "file:///a.ts", "range": {"start": {"line": 9, "character": 0}}})", {{"/a.ts", 10, 1}}},
        {R"([{"targetUri": "file:///b.ts", "targetRange": {"start": {"line": 0}}, "targetSelectionRange": {"start": {"line": 4, "character": 2}}},
            {"uri": "https://x/y.ts", "range": {"start": {"line": 1}}},
            {"uri": "", "range": {"start": {"line": 1}}},
            {"uri": "file:///c.ts", "range": {"start": {"line": null}}},
            {"uri": "file:///d.ts", "range": {"start": {"line": 2, "character": "x"}}}])",
         {{"/b.ts", 5, 3}, {"/d.ts", 3, 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseLocationList(Json::parse(c.answer)), c.locations) << c.answer;

    const QList<DefinitionLocation> found{{"b.ts", 3, 1}, {"a.ts", 7, 2}, {"a.ts", 7, 2}, {"a.ts", 2, 9}, {"B.ts", 1, 1}};
    EXPECT_EQ(normalizeLocations(found, 5, "a.ts"),
              (QList<DefinitionLocation>{{"B.ts", 1, 1}, {"a.ts", 2, 9}, {"a.ts", 7, 2}, {"b.ts", 3, 1}}));
    EXPECT_EQ(normalizeLocations(found, 7, "a.ts"), (QList<DefinitionLocation>{{"B.ts", 1, 1}, {"a.ts", 2, 9}, {"b.ts", 3, 1}}));
    EXPECT_EQ(DefinitionLocation({"C:\\src\\a.ts", 12, 5}).toString(), "C:\\src\\a.ts:12:5");
}

// No manager was set up for this root, so the requests end at their first check and nothing is
// started.
TEST(LspSymbolsTest, NoManagerGivesEmptyAnswers)
{
    EXPECT_TRUE(runTask(requestDocumentSymbols("int x;", "/nowhere/a.cpp", "/nowhere")).isEmpty());
    EXPECT_TRUE(runTask(requestLocations(1, "", 1, "textDocument/definition", "/nowhere/a.cpp", "/nowhere")).isEmpty());
}

TEST(LspSymbolsTest, AsksClangdAboutAFixture)
{
    TALLISK_REQUIRE_PEERS(test::missingPrograms({"clangd"}));
    const auto chinese = test::chineseUntilDone(); // the kinds read in the interface language
    QTemporaryDir dir;
    // Symbolic links are resolved, since the temporary directory may lie behind one and the paths
    // in the answers are compared with this one as text.
    const QString root = QDir(dir.path()).canonicalPath();
    const QString file = root + "/shapes.cpp";
    {
        QFile f(root + "/compile_flags.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("-std=c++17\n");
    }
    const QString text = QStringLiteral("namespace geo {\n"
                                        "struct Circle {\n"
                                        "  double radius;\n"
                                        "  double area() const { return 3.14 * radius * radius; }\n"
                                        "};\n"
                                        "}\n"
                                        "double twice(const geo::Circle& c) { return c.area() * 2; }\n");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }
    LspServerConfig config;
    config.command = QStandardPaths::findExecutable("clangd");
    // Without background indexing clangd has less to do; the one file asked about holds every
    // symbol the test looks for.
    config.args = {"--log=error", "--background-index=false"};
    config.extensionToLanguage = {{".cpp", "cpp"}};
    initializeLspServerManager({{"clangd", config}}, root);
    // Requests have to wait until the server has started up.
    runTask(waitForInitialization(root));

    // Unsaved text counts: the editor's copy is sent before asking.
    const QList<DocumentSymbolEntry> symbols = runTask(requestDocumentSymbols(text, file, root), 30000);
    EXPECT_EQ(described(symbols), (QStringList{"geo@1:11<->命名空间", "Circle@2:8<geo>类", "radius@3:10<Circle>字段",
                                               "area@4:10<Circle>方法", "twice@7:8<->函数"}));

    const QList<DefinitionLocation> definition = runTask(requestLocations(48, text, 7, "textDocument/definition", file, root), 30000);
    EXPECT_EQ(definition, (QList<DefinitionLocation>{{file, 4, 10}}));
    const QList<DefinitionLocation> references = runTask(requestReferences(10, text, 4, file, root), 30000);
    EXPECT_EQ(normalizeLocations(references, 0, file), (QList<DefinitionLocation>{{file, 4, 10}, {file, 7, 47}}));
    // Shut down while the temporary directory still exists, for it is removed when dir goes out of
    // scope.
    runTask(shutdownLspServerManager(), 10000);
}

} // namespace
} // namespace tallisk
