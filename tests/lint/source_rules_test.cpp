/*
 * Enforces two source conventions by reading the checkout's C++ files as text: no capturing lambda
 * inside a co_await expression, and no project include that climbs to a higher layer. The first
 * check is one self-contained scan. The second runs in two steps: parseLayerTable turns the table
 * text into a LayerTable, then checkLayers walks a source tree against it and returns its findings
 * as text lines, where an empty list means the tree conforms. Parsing errors travel inside the
 * table and come out with the other findings, so a caller has one list to look at. The checker is
 * tried on small temporary trees as well as on the real src folder.
 */
#include <QtCore/QDirIterator>
#include "test_paths.h"
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

// g++ 12 destroys the captures of a lambda that is written inside a co_await expression
// twice (a double free at run time). Build the lambda, or the task, in a named variable first.
TEST(SourceRules, NoCapturingLambdaInsideCoAwait)
{
    // At least one character is required between the brackets, so `[this] {` and `[&](int n)
    // mutable -> int {` match while the captureless `[] {` does not. The parameter list, mutable
    // and the return type are each optional, but an opening brace must follow.
    const QRegularExpression lambda(QStringLiteral(R"(\[[^\]\[]+\]\s*(\([^()]*\))?\s*(mutable)?\s*(->\s*[\w:<>, ]+)?\s*\{)"));
    QStringList offenders;
    for (const char* dir : {"src", "localbackend", "tests", "devtools", "bench"}) {
        QDirIterator it((tallisk::test::sourceDir() + QStringLiteral("/")) + QLatin1String(dir), {"*.cpp", "*.h"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            QString text = QString::fromUtf8(f.readAll());
            // Comments may talk about co_await; blank them out but keep the line count.
            static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
            text.replace(comment, QString());
            qsizetype at = 0;
            while ((at = text.indexOf(QLatin1String("co_await "), at)) >= 0) {
                // The awaited expression runs to the end of its statement.
                qsizetype end = text.indexOf(u';', at);
                if (end < 0)
                    end = text.size();
                // The first semicolon may lie inside the lambda's own body, which is enough: for
                // `co_await run([x] { f(x); });` the text taken is `co_await run([x] { f(x)`, and
                // it already holds the capture list and the brace.
                const QString expr = text.mid(at, end - at);
                if (lambda.match(expr).hasMatch() && !expr.contains(QLatin1String("source-rules: ok")))
                    offenders << path.mid(qsizetype((tallisk::test::sourceDir().size() + 1))) + QStringLiteral(":")
                                     + QString::number(text.left(at).count(u'\n') + 1);
                // Going on from the end of the statement reports it once even if it holds a second
                // co_await, and moves the search forward so the loop ends.
                at = end;
            }
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << "capturing lambda inside a co_await expression at:\n"
                                     << offenders.join(u'\n').toStdString();
}

namespace {

// The layer table (src/layers.txt): layers lowest first, where each source folder and each
// file pair of a mixed folder sits, and the few upward includes allowed for now.
struct LayerTable {
    // A layer's position here is its rank, 0 being the lowest. The numbers in folders and stems
    // are indexes into this list.
    QStringList layers;
    QHash<QString, int> folders; // "utils/async"; "." is src itself
    QHash<QString, int> stems;   // "utils/messages" for utils/messages.h, .cpp and _test.cpp
    QSet<std::pair<QString, QString>> allowed; // (file, header), both relative to src
    // Parsing goes on after a bad line and collects the messages here, so one run shows all of
    // them.
    QStringList errors;
};

LayerTable parseLayerTable(const QString& text)
{
    LayerTable t;
    const QStringList lines = text.split(u'\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString where = QStringLiteral("layer table line %1").arg(n + 1);
        static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
        // Text after # is dropped before the split, so a line holding just a comment counts as
        // blank. It is skipped but still numbered, which keeps the reported line numbers equal to
        // those in the file.
        const QStringList words = lines[n].section(u'#', 0, 0).split(blanks, Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        // This test has to precede the general two-word case, which would otherwise take "layer
        // base" for the placement of a folder called "layer".
        if (words.size() == 2 && words[0] == u"layer") {
            if (t.layers.contains(words[1]))
                t.errors << where + QStringLiteral(": layer %1 declared twice").arg(words[1]);
            t.layers << words[1];
        } else if (words.size() == 3 && words[0] == u"allow") {
            t.allowed.insert({words[1], words[2]});
        } else if (words.size() == 2) {
            const int layer = int(t.layers.indexOf(words[1]));
            const bool stem = words[0].endsWith(QLatin1String(".*"));
            QString path = stem ? words[0].chopped(2) : words[0];
            // Trailing slashes are trimmed so that "a" and "a/" share one key and the second is
            // reported as placed twice. The size test keeps a lone "/" from becoming empty.
            while (path.size() > 1 && path.endsWith(u'/'))
                path.chop(1);
            // Stems and folders have separate maps, so "mixed mid" and "mixed/pure.* base" can
            // stand side by side.
            QHash<QString, int>& entries = stem ? t.stems : t.folders;
            if (layer < 0)
                t.errors << where + QStringLiteral(": unknown layer %1").arg(words[1]);
            else if (entries.contains(path))
                t.errors << where + QStringLiteral(": %1 placed twice").arg(words[0]);
            else
                entries.insert(path, layer);
        } else {
            t.errors << where + QStringLiteral(": expected \"layer NAME\", \"PATH LAYER\" or \"allow FILE HEADER\"");
        }
    }
    return t;
}

QString folderOf(const QString& relative)
{
    // A file directly in src has no slash and gets ".", the same key the table uses for src
    // itself.
    const qsizetype slash = relative.lastIndexOf(u'/');
    return slash < 0 ? QStringLiteral(".") : relative.left(slash);
}

// "utils/messages" for utils/messages.h and utils/messages_test.cpp: a test sits with its code.
QString stemOf(const QString& relative)
{
    const qsizetype slash = relative.lastIndexOf(u'/');
    // The name is cut at its first dot after the folder is split off, so dots in folder names play
    // no part. "mixed/pure_test.cpp" becomes "pure_test", then "pure", and ends as "mixed/pure".
    QString name = relative.mid(slash + 1).section(u'.', 0, 0);
    if (name.endsWith(QLatin1String("_test")))
        name.chop(5);
    return slash < 0 ? name : relative.left(slash + 1) + name;
}

// -1 when the table does not place the file.
int layerOf(const LayerTable& t, const QString& relative)
{
    // A stem entry overrides its folder's: with "mixed mid" and "mixed/pure.* base", mixed/pure.h
    // is in base and mixed/helper.h in mid.
    if (auto it = t.stems.find(stemOf(relative)); it != t.stems.end())
        return *it;
    // The folder must match exactly. A subfolder does not inherit its parent's layer and needs a
    // line of its own.
    return t.folders.value(folderOf(relative), -1);
}

// Every problem of the sources below srcDir against the table, one line each.
QStringList checkLayers(const QString& srcDir, const LayerTable& t)
{
    QStringList problems = t.errors;
    const QDir src(srcDir);
    QStringList files;
    QDirIterator it(srcDir, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << src.relativeFilePath(it.next());
    // Directory iteration has no fixed order; sorting makes the order of the findings repeatable,
    // which the comparison with a whole expected list relies on.
    std::sort(files.begin(), files.end());

    QSet<QString> sourceFolders;
    QSet<QString> stemsSeen;
    for (const QString& f : files) {
        sourceFolders.insert(folderOf(f));
        stemsSeen.insert(stemOf(f));
    }
    QStringList unplaced;
    // A folder needs its own entry even when stem entries cover the files in it.
    for (const QString& folder : sourceFolders)
        if (!t.folders.contains(folder))
            unplaced << QStringLiteral("folder %1 holds sources but the layer table does not place it").arg(folder);
    // The reverse direction catches stale entries. A folder counts as holding sources only through
    // files directly in it, so a parent with nothing but subfolders must not be listed.
    for (auto e = t.folders.begin(); e != t.folders.end(); ++e)
        if (!sourceFolders.contains(e.key()))
            unplaced << QStringLiteral("the layer table places %1, which holds no sources").arg(e.key());
    for (auto e = t.stems.begin(); e != t.stems.end(); ++e)
        if (!stemsSeen.contains(e.key()))
            unplaced << QStringLiteral("the layer table places %1.*, which matches no file").arg(e.key());
    // These came out of hash containers, whose iteration order can differ between runs.
    std::sort(unplaced.begin(), unplaced.end());
    problems << unplaced;

    // Anchored at the line start and limited to quoted names: `  #  include "mixed/helper.h"`
    // matches, while an include behind // or one in angle brackets does not.
    static const QRegularExpression include(QStringLiteral(R"re(^\s*#\s*include\s*"([^"]+)")re"));
    QSet<std::pair<QString, QString>> allowanceUsed;
    for (const QString& f : files) {
        const int from = layerOf(t, f);
        QFile file(src.filePath(f));
        // A file without a layer has nothing to compare with. Its folder was already reported
        // above, so skipping it here avoids repeating that for its includes.
        if (from < 0 || !file.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        for (qsizetype n = 0; n < lines.size(); ++n) {
            const QRegularExpressionMatch m = include.match(lines[n]);
            if (!m.hasMatch())
                continue;
            // A project header is named from src/, or from the including file's folder.
            QString header = QDir::cleanPath(m.captured(1));
            // For low/pure.cpp, "pure.h" does not exist directly under src, so low/pure.h is tried
            // and becomes the header's name. The table and the allowances know headers by that
            // path relative to src.
            if (!QFileInfo::exists(src.filePath(header))) {
                const QString beside = QDir::cleanPath(folderOf(f) + u'/' + header);
                if (!QFileInfo::exists(src.filePath(beside)) || beside.startsWith(QLatin1String("..")))
                    continue; // a library's, a generated or a test-support header
                header = beside;
            }
            const int to = layerOf(t, header);
            // Equal ranks are fine. An unplaced header has -1, which is below any from reached
            // here, so it also stops at this test and never indexes t.layers below.
            if (to <= from)
                continue;
            // Allowances are consulted only for includes already found to go upward. One whose
            // include has gone, or no longer climbs, therefore stays unused and is reported at the
            // end.
            if (t.allowed.contains({f, header})) {
                allowanceUsed.insert({f, header});
                continue;
            }
            problems << QStringLiteral("%1:%2: %3 includes %4: %5").arg(f).arg(n + 1).arg(t.layers[from], t.layers[to], header);
        }
    }
    for (const auto& a : t.allowed)
        if (!allowanceUsed.contains(a))
            problems << QStringLiteral("allowance %1 -> %2 matches no upward include; delete it").arg(a.first, a.second);
    return problems;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not the test
// that called it. The file is closed on return, so its content can be read by the checker
// afterwards.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

// Comparing the joined text checks order as well as content and prints one finding per line on
// failure.
std::string joined(const QStringList& lines)
{
    return lines.join(u'\n').toStdString();
}

} // namespace

// The checker itself, on a small tree whose every line is a case.
TEST(LayerRules, CheckerFindsUpwardIncludesAndUnplacedFolders)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString src = dir.path();
    const QString table = QStringLiteral(R"(
layer base
layer mid   # a comment
layer top
.          top
low        base
low/pure.* base
mixed      mid
mixed/pure.* base
high       top
allow low/allowed.cpp high/ui.h
allow low/gone.cpp high/ui.h
)");
    writeFile(src + "/main.cpp", "#include \"high/ui.h\"\n");
    writeFile(src + "/low/pure.h", "#pragma once\n#include <QtCore/QString>\n#include \"low/pure.h\"\n");
    writeFile(src + "/low/pure.cpp", "#include \"pure.h\"\n#include \"tests/support/fixture.h\"\n");
    writeFile(src + "/low/up.cpp", "#include \"low/pure.h\"\n// #include \"high/ui.h\"\n  #  include \"mixed/helper.h\"\n");
    writeFile(src + "/low/allowed.cpp", "#include \"high/ui.h\"\n");
    writeFile(src + "/mixed/helper.h", "#include \"low/pure.h\"\n#include \"mixed/pure.h\"\n");
    // The stem entry puts this header in base while helper.h stays in mid, so an include within
    // one folder can still go upward.
    writeFile(src + "/mixed/pure.h", "#include \"mixed/helper.h\"\n");
    writeFile(src + "/mixed/pure_test.cpp", "#include \"mixed/pure.h\"\n#include \"high/ui.h\"\n");
    writeFile(src + "/high/ui.h", "#include \"mixed/helper.h\"\n#include \"low/pure.h\"\n");
    writeFile(src + "/fresh/new.h", "#include \"high/ui.h\"\n");
    // Neither a .cpp nor a .h file, so high/testdata needs no place in the table and this include
    // is not read.
    writeFile(src + "/high/testdata/notes.txt", "#include \"high/ui.h\"\n");

    // The order is part of the expectation: placement problems, then upward includes by file and
    // line, then unused allowances. low/allowed.cpp is absent because its allowance was used.
    const QStringList expected = {
        "folder fresh holds sources but the layer table does not place it",
        "low/up.cpp:3: base includes mid: mixed/helper.h",
        "mixed/pure.h:1: base includes mid: mixed/helper.h",
        "mixed/pure_test.cpp:2: base includes top: high/ui.h",
        "allowance low/gone.cpp -> high/ui.h matches no upward include; delete it",
    };
    EXPECT_EQ(joined(checkLayers(src, parseLayerTable(table))), joined(expected));

    // A table that places nothing finds every folder.
    const QStringList bare = checkLayers(src, parseLayerTable(QStringLiteral("layer base\n")));
    for (const char* folder : {".", "low", "mixed", "high", "fresh"})
        EXPECT_TRUE(bare.contains(QStringLiteral("folder %1 holds sources but the layer table does not place it").arg(folder)))
            << folder;
}

TEST(LayerRules, MalformedOrStaleTableLinesFail)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.path() + "/a/x.h", "#pragma once\n");
    const struct {
        const char* table;
        const char* problem;
    } cases[] = {
        {"layer base\na nowhere\n", "layer table line 2: unknown layer nowhere"},
        {"a base\nlayer base\n", "layer table line 1: unknown layer base"},
        {"layer base\nlayer base\na base\n", "layer table line 2: layer base declared twice"},
        {"layer base\na base\na/ base\n", "layer table line 3: a/ placed twice"},
        {"layer base\na base\nallow a/x.h b c\n", "layer table line 3: expected"},
        {"layer base\na base\ngone base\n", "the layer table places gone, which holds no sources"},
        {"layer base\na base\na/y.* base\n", "the layer table places a/y.*, which matches no file"},
    };
    for (const auto& c : cases) {
        const QStringList problems = checkLayers(dir.path(), parseLayerTable(QString::fromUtf8(c.table)));
        // A prefix found anywhere in the list is enough, since one bad line can cause further
        // findings: "a nowhere" also leaves folder a unplaced.
        EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [&](const QString& p) { return p.startsWith(QLatin1String(c.problem)); }))
            << c.table << "\n" << joined(problems);
    }
}

// Every include of a project header goes to its own layer or a lower one (src/layers.txt).
TEST(LayerRules, SourcesFollowTheLayerTable)
{
    QFile tableFile((tallisk::test::sourceDir() + QStringLiteral("/src/layers.txt")));
    ASSERT_TRUE(tableFile.open(QIODevice::ReadOnly));
    const LayerTable table = parseLayerTable(QString::fromUtf8(tableFile.readAll()));
    // The number of layers is fixed here too, so adding or removing one in src/layers.txt means
    // changing this count.
    ASSERT_EQ(table.layers.size(), 5) << joined(table.layers);
    const QStringList problems = checkLayers((tallisk::test::sourceDir() + QStringLiteral("/src")), table);
    EXPECT_TRUE(problems.isEmpty()) << joined(problems);
}
