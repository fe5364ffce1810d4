/*
 * Checks the exact texts of the formatters, and the symbol lookup against real files. The
 * formatter tests build answers by hand with 0-based positions and compare whole strings counted
 * from 1, so a change in wording, spacing or line breaks shows up here. The lookup test writes its
 * files to a temporary directory and also needs mkfifo() and /dev/zero, so it runs on Unix-like
 * systems.
 */
#include "tools/lsp_formatters.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tallisk {
namespace {
using namespace lsp_format;

// The directory need not exist: paths are shortened against it as text, without touching the disk.
const QString base = QStringLiteral("/work/proj");

// Builds a location from a plain path, with line and character counted from 0 and the range one
// character wide. Going through QUrl gives the file URI form that uriToPath() turns back into a
// path.
Json loc(const QString& path, int line, int character)
{
    return Json{{"uri", QUrl::fromLocalFile(path).toString()},
                {"range", {{"start", {{"line", line}, {"character", character}}}, {"end", {{"line", line}, {"character", character + 1}}}}}};
}

TEST(LspFormatters, LocationsAndDefinitions)
{
    EXPECT_EQ(formatGoToDefinitionResult(loc("/work/proj/src/app.ts", 11, 4), base), "Defined in src/app.ts:12:5");
    // One step up from the base is still shown as relative; the next case would need two and keeps
    // its absolute path.
    EXPECT_EQ(formatLocation(loc("/work/other.ts", 0, 0), base), "../other.ts:1:1");
    EXPECT_EQ(formatLocation(loc("/elsewhere/x.ts", 0, 0), base), "/elsewhere/x.ts:1:1");
    EXPECT_EQ(formatUri(Json(5), base), "<unknown location>");
    // The two ranges start at different places to show which one wins: the selection range gives
    // 3:4, the target range would give 2:1.
    const Json link = {{"targetUri", QUrl::fromLocalFile("/work/proj/a.ts").toString()},
                       {"targetRange", {{"start", {{"line", 1}, {"character", 0}}}}},
                       {"targetSelectionRange", {{"start", {{"line", 2}, {"character", 3}}}}}};
    EXPECT_EQ(formatGoToDefinitionResult(Json::array({link}), base), "Defined in a.ts:3:4");
    EXPECT_EQ(formatGoToDefinitionResult(Json::array({loc("/work/proj/a.ts", 0, 0), loc("/work/proj/b.ts", 1.9, 2)}), base),
              "Found 2 definitions:\n  a.ts:1:1\n  b.ts:2:3");
    EXPECT_TRUE(formatGoToDefinitionResult(Json(), base).startsWith("No definition found."));
    // An object without a uri is dropped, leaving an empty list, while the bare number in the next
    // check is no object and throws.
    EXPECT_TRUE(formatGoToDefinitionResult(Json::array({Json{{"range", {}}}}), base).startsWith("No definition found."));
    EXPECT_THROW(formatGoToDefinitionResult(Json::array({1}), base), std::exception);
    // A server's position past what a line number can be reads as the first line, never a wrapped one.
    const Json far = {{"uri", QUrl::fromLocalFile("/work/proj/a.ts").toString()},
                      {"range", {{"start", {{"line", 1e300}, {"character", 2147483647}}}}}};
    // The character is INT_MAX, which fits an int but not after the 1 is added, so it falls back
    // to 0 just like 1e300.
    EXPECT_EQ(formatLocation(far, base), "a.ts:1:1");
}

TEST(LspFormatters, ReferencesHoverAndSymbols)
{
    // All three share one file, so they must end up under a single heading in the order given.
    const Json refs = Json::array({loc("/work/proj/a.ts", 0, 1), loc("/work/proj/a.ts", 4, 2), loc("/work/proj/a.ts", 9, 0)});
    EXPECT_EQ(formatFindReferencesResult(refs, base),
              "Found 3 references across 1 files:\n\na.ts:\n  Line 1:2\n  Line 5:3\n  Line 10:1");
    EXPECT_EQ(formatFindReferencesResult(Json::array({refs[0]}), base), "Found 1 reference:\n  a.ts:1:2");
    EXPECT_TRUE(formatFindReferencesResult(Json::array(), base).startsWith("No references found."));

    // Mixes both forms an array may hold, a bare string and an object with a value; a blank line
    // separates them.
    EXPECT_EQ(formatHoverResult(Json{{"contents", Json::array({"int x", Json{{"value", "doc"}}})}}), "int x\n\ndoc");
    EXPECT_EQ(formatHoverResult(Json{{"contents", {{"kind", "markdown"}, {"value", "v"}}},
                                     {"range", {{"start", {{"line", 2}, {"character", 3}}}}}}),
              "Hover info at 3:4:\n\nv");
    EXPECT_TRUE(formatHoverResult(Json::object()).startsWith("No hover information available."));

    const Json nested = Json::array({{{"name", "A"}, {"kind", 5}, {"detail", "class"}, {"range", {{"start", {{"line", 0}}}}},
                                      {"children", Json::array({{{"name", "b"}, {"kind", 6}, {"range", {{"start", {{"line", 1}}}}},
                                                                 {"children", Json::array({{{"name", "c"}, {"kind", 99}}})}}})}}});
    EXPECT_EQ(formatDocumentSymbolResult(nested, base),
              "Document symbols:\nA (Class) class - Line 1\n  b (Method) - Line 2\n    c (Unknown) - Line 1");
    // The location in the first entry sends this through the workspace formatter, hence the "in
    // workspace" heading. Only the first symbol has a container, so only its line ends in "in ns".
    const Json flat = Json::array({{{"name", "f"}, {"kind", 12}, {"location", loc("/work/proj/a.ts", 3, 0)}, {"containerName", "ns"}},
                                   {{"name", "g"}, {"kind", 13}, {"location", loc("/work/proj/b.ts", 0, 0)}}});
    EXPECT_EQ(formatDocumentSymbolResult(flat, base),
              "Found 2 symbols in workspace:\n\na.ts:\n  f (Function) - Line 4 in ns\n\nb.ts:\n  g (Variable) - Line 1");
    // A digit in a string is not taken for a number, and 26 is the last kind the table holds.
    EXPECT_EQ(symbolKindToString(Json("5")), "Unknown");
    EXPECT_EQ(symbolKindToString(Json(26)), "TypeParameter");
}

TEST(LspFormatters, CallHierarchy)
{
    const Json item = {{"name", "run"}, {"kind", 12}, {"uri", QUrl::fromLocalFile("/work/proj/m.ts").toString()},
                       {"range", {{"start", {{"line", 4}}}}}, {"detail", "m.ts"}};
    EXPECT_EQ(formatPrepareCallHierarchyResult(Json::array({item}), base), "Call hierarchy item: run (Function) - m.ts:5 [m.ts]");
    // Without a uri the line number is left out along with the path.
    EXPECT_EQ(formatPrepareCallHierarchyResult(Json::array({{{"name", "x"}, {"kind", 1}}}), base),
              "Call hierarchy item: x (File) - <unknown location>");
    // The second element's "from" is no object: it gets no line, yet the heading counts both
    // elements of the array.
    const Json calls = Json::array({{{"from", item}, {"fromRanges", Json::array({{{"start", {{"line", 6}, {"character", 2}}}}})}},
                                    {{"from", 3}}});
    EXPECT_EQ(formatIncomingCallsResult(calls, base), "Found 2 incoming calls:\n\nm.ts:\n  run (Function) - Line 5 [calls at: 7:3]");
    EXPECT_EQ(formatOutgoingCallsResult(Json::array(), base), "No outgoing calls found (this function calls nothing)");
}

TEST(LspFormatters, SymbolUnderThePosition)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.ts");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("const " + QByteArray(40, 'x') + " = (a) => a;\n\nlet $w = 1;\n");
    // Closing flushes the buffered text, which the lookup then reads through a handle of its own.
    f.close();
    EXPECT_EQ(getSymbolAtPosition(path, 0, 8), QString(30, u'x') + QString::fromUtf8("\u2026"));
    EXPECT_EQ(getSymbolAtPosition(path, 0, 54), "=>");
    EXPECT_EQ(getSymbolAtPosition(path, 2, 4), "$w");
    EXPECT_EQ(getSymbolAtPosition(path, 1, 0), std::nullopt);
    // Character 5 is the space after "const": the end of a match is exclusive, so the word next to
    // it does not count.
    EXPECT_EQ(getSymbolAtPosition(path, 0, 5), std::nullopt);
    EXPECT_EQ(getSymbolAtPosition(path, 9, 0), std::nullopt);
    EXPECT_EQ(getSymbolAtPosition(dir.filePath("missing.ts"), 0, 0), std::nullopt);
    // Reading stops at the asked line, yet what the first 64 KB hold decides as before: a line
    // cut by that bound, or one past it, names no symbol.
    QFile large(dir.filePath("large.ts"));
    ASSERT_TRUE(large.open(QIODevice::WriteOnly));
    large.write("let a = 1;\n" + QByteArray(70000, 'y') + "\nlet z = 2;\n");
    large.close();
    EXPECT_EQ(getSymbolAtPosition(large.fileName(), 0, 4), "a");
    EXPECT_EQ(getSymbolAtPosition(large.fileName(), 1, 0), std::nullopt);
    // The bytes read hold a single newline and split into two lines, so index 2 is out of range.
    EXPECT_EQ(getSymbolAtPosition(large.fileName(), 2, 4), std::nullopt);
    // A FIFO with no writer would hold the UI thread that draws the label; a device never ends.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe.ts")).constData(), 0600), 0);
    EXPECT_EQ(getSymbolAtPosition(dir.filePath("pipe.ts"), 0, 0), std::nullopt);
    EXPECT_EQ(getSymbolAtPosition(QStringLiteral("/dev/zero"), 0, 0), std::nullopt);

    const QString big = dir.filePath("big.ts");
    QFile b(big);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    // With no newline in the file, reading goes on until the limit stops it.
    b.write(QByteArray(70000, 'y'));
    b.close();
    EXPECT_EQ(getSymbolAtPosition(big, 0, 3), std::nullopt);  // the only line may be cut
}

} // namespace
} // namespace tallisk
