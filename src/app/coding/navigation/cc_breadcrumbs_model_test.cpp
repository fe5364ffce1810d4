/*
 * Checks the breadcrumb model without widgets, mostly through tables of inputs and expected
 * results: path splitting for Windows and POSIX styles, name order, and picker placement. The
 * folder listing runs against a real temporary directory and through the Task version, so the hop
 * to the worker is covered too.
 */
#include "app/coding/navigation/cc_breadcrumbs_model.h"
#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Flattens segments to "kind name", so that a mismatch prints readably. Paths are left out and
// therefore not compared here.
QStringList shown(const QList<BreadcrumbSegment>& segments)
{
    QStringList out;
    for (const BreadcrumbSegment& s : segments)
        out << QStringLiteral("%1 %2").arg(s.kind == BreadcrumbKind::file ? "file" : s.kind == BreadcrumbKind::folder ? "folder" : "root", s.name);
    return out;
}

TEST(BreadcrumbsModelTest, SegmentsFollowTheLongestRootAndTheMode)
{
    // Each case names its path style, so Windows paths are tested on whatever system runs the
    // test.
    struct Case {
        QString file;
        QString mode;
        QStringList roots;
        PathStyle style;
        QStringList segments;
    };
    const QStringList two{"C:\\work\\app", "C:\\work\\lib"};
    // The less obvious cases: forward slashes and other letter case still match a Windows root, an
    // empty root does not count as a second one, an unknown mode acts like "on", and /home/u/pp is
    // not inside /home/u/p.
    const QList<Case> cases{
        {"C:\\work\\app\\src\\main.c", "on", two, PathStyle::windows, {"root app", "folder src", "file main.c"}},
        {"C:\\work\\app\\src\\main.c", "on", {"C:\\work\\app"}, PathStyle::windows, {"folder src", "file main.c"}},
        {"c:/WORK/app/src/main.c", "on", {"C:\\work\\app"}, PathStyle::windows, {"folder src", "file main.c"}},
        {"D:\\tmp\\x\\y.txt", "on", two, PathStyle::windows, {"folder tmp", "folder x", "file y.txt"}},
        {"C:\\work\\app", "on", two, PathStyle::windows, {"root app"}},
        {"C:\\work\\app", "on", {"C:\\work\\app", ""}, PathStyle::windows, {}},
        {"C:\\work\\app\\a.c", "on", {"C:\\work", "C:\\work\\app"}, PathStyle::windows, {"root app", "file a.c"}},
        {"D:\\tmp\\x\\y.txt", "last", two, PathStyle::windows, {"file y.txt"}},
        {"/home/u/p/src/a.ts", "off", {"/home/u/p"}, PathStyle::posix, {}},
        {"/home/u/p/src/a.ts", "bogus", {"/home/u/p"}, PathStyle::posix, {"folder src", "file a.ts"}},
        {"/home/u/pp/a.ts", "on", {"/home/u/p"}, PathStyle::posix, {"folder home", "folder u", "folder pp", "file a.ts"}},
        {"", "on", {"/home/u/p"}, PathStyle::posix, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(computeBreadcrumbSegments(c.file, c.mode, c.roots, c.style)), c.segments) << c.file.toStdString();
    EXPECT_EQ(BreadcrumbSegment({"/a/b.txt", "b.txt", BreadcrumbKind::file}).toString(), "BreadcrumbSegment(file, /a/b.txt)");
}

TEST(BreadcrumbsModelTest, NamesSortNaturallyAndListingsSkipClutter)
{
    // In each pair the first must sort before the second. The last pair has 23 and 24 digits, too
    // many for a 64-bit integer, and a01 against a1 needs the final comparison of the original
    // text.
    const QList<std::pair<QString, QString>> ordered{
        {"file2", "file10"}, {"abc", "abcd"}, {"a01", "a1"}, {"Readme", "readme"}, {"Img9.png", "img9.png"}, {"img9.png", "img10.png"},
        {"v99999999999999999999999.txt", "v100000000000000000000000.txt"},
    };
    // Both directions are checked, because std::sort needs a comparison that never puts two names
    // before each other.
    for (const auto& [a, b] : ordered) {
        EXPECT_LT(compareFileNames(a, b), 0) << a.toStdString() << " < " << b.toStdString();
        EXPECT_GT(compareFileNames(b, a), 0) << b.toStdString() << " > " << a.toStdString();
    }
    EXPECT_EQ(compareFileNames("same", "same"), 0);

    QTemporaryDir dir;
    for (const char* d : {".git", "node_modules", "src"})
        QDir(dir.path()).mkdir(d);
    for (const char* f : {".env", "Thumbs.db", "b.txt"})
        QFile(dir.filePath(f)).open(QIODevice::WriteOnly);
    // One link leads to a folder and one to nothing: the first must be listed as a folder, the
    // second must still appear, as a file.
    QFile::link(dir.filePath("src"), dir.filePath("linked"));
    QFile::link(dir.filePath("gone"), dir.filePath("dangling"));
    QStringList names;
    for (const BreadcrumbEntry& e : test::runTask(listBreadcrumbDirectory(dir.path())))
        names << e.name + (e.isDirectory ? "/" : "");
    // Folders come first, then files. Dot files such as .env stay in, while .git and Thumbs.db are
    // dropped.
    EXPECT_EQ(names, (QStringList{"linked/", "node_modules/", "src/", ".env", "b.txt", "dangling"}));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(test::runTask(listBreadcrumbDirectory(dir.filePath("missing"))).isEmpty());
}

TEST(BreadcrumbsModelTest, PickerStaysInsideTheOverlay)
{
    // Holds just the inputs that vary; the anchor's height of 22, its width of 40 and the
    // overlay's width of 1000 are fixed in the call below.
    struct Case {
        std::optional<double> mouseX;
        double anchorLeft, anchorTop, overlayHeight;
        BreadcrumbPickerGeometry g;
    };
    const double w = 240; // 992 / 4.17 is raised to the minimum
    // In order: no click near the right edge, no click with room, a click that cannot push the box
    // further than 752, a click that moves it from 100 to 176, a click that moves nothing, and an
    // anchor so low that no height is left.
    const QList<Case> cases{
        {std::nullopt, 900, 0, 800, {752, 30, w, 300, 900 + 0.3 * 40 - 752}},
        {std::nullopt, 100, 0, 800, {100, 30, w, 300, 12}},
        {990, 700, 0, 800, {752, 30, w, 300, w - 16}},
        {400, 100, 0, 800, {176, 30, w, 300, w - 16}},
        {150, 100, 0, 800, {100, 30, w, 300, 50}},
        {std::nullopt, 100, 380, 420, {100, 410, w, 0, 12}},
    };
    // Compared field by field with a floating-point tolerance, as values such as 0.3 * 40 need not
    // be exact.
    for (const Case& c : cases) {
        const BreadcrumbPickerGeometry g = computeBreadcrumbPickerGeometry(c.mouseX, 22, c.anchorLeft, c.anchorTop, 40, c.overlayHeight, 1000);
        EXPECT_DOUBLE_EQ(g.left, c.g.left);
        EXPECT_DOUBLE_EQ(g.top, c.g.top);
        EXPECT_DOUBLE_EQ(g.width, c.g.width);
        EXPECT_DOUBLE_EQ(g.maxHeight, c.g.maxHeight);
        EXPECT_DOUBLE_EQ(g.arrowX, c.g.arrowX);
    }
}

} // namespace
} // namespace tallisk
