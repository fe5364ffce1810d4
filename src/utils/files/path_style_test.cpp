/*
 * Checks the path functions for both styles on whatever system runs the tests, since the style is
 * an argument. The tests but the last keep a local table of rows, each with its input and the
 * exact text or answer wanted, and one loop feeds them to the functions. The checks are EXPECT
 * ones, so a row that fails does not stop those after it. As rows carry no names, the message
 * show() builds is what tells which one failed.
 */
#include "utils/files/path_style.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

constexpr PathStyle P = PathStyle::posix;
constexpr PathStyle W = PathStyle::windows;

// Builds the message for a failing row. The second path is shown only when it is not null, which
// lets tests with one path leave it out.
std::string show(PathStyle style, const QString& a, const QString& b = {})
{
    return (style == W ? "windows " : "posix ") + a.toStdString() + (b.isNull() ? "" : " | " + b.toStdString());
}

TEST(PathStyle, RootsAndAbsolutePaths)
{
    struct Row {
        PathStyle style;
        QString path;
        bool absolute;
        QString root;
    };
    // A root and an absolute path are separate answers: "C:foo" has the root "C:" and "\foo" the
    // root "\", yet neither is absolute. "\\server" names no share, so it is no UNC path and only
    // its first separator counts. The root of "c:/a" gets its separator rewritten but keeps the
    // small letter. For posix, a backslash or a drive letter is just part of a name.
    const Row rows[] = {
        {P, u"/a"_qs, true, u"/"_qs},
        {P, u"a/b"_qs, false, u""_qs},
        {P, u""_qs, false, u""_qs},
        {P, u"C:\\a"_qs, false, u""_qs},
        {P, u"\\\\server\\share"_qs, false, u""_qs},
        {W, u"C:\\a"_qs, true, u"C:\\"_qs},
        {W, u"c:/a"_qs, true, u"c:\\"_qs},
        {W, u"C:"_qs, false, u"C:"_qs},
        {W, u"C:foo"_qs, false, u"C:"_qs},
        {W, u"\\foo"_qs, false, u"\\"_qs},
        {W, u"/foo"_qs, false, u"\\"_qs},
        {W, u"\\\\server\\share\\x"_qs, true, u"\\\\server\\share\\"_qs},
        {W, u"//server/share"_qs, true, u"\\\\server\\share\\"_qs},
        {W, u"\\\\server"_qs, false, u"\\"_qs},
        {W, u"\\\\?\\C:\\x"_qs, true, u"\\\\?\\C:\\"_qs},
        {W, u"\\\\.\\COM1"_qs, true, u"\\\\.\\COM1\\"_qs},
        {W, u"\\\\?\\UNC\\srv\\sh\\x"_qs, true, u"\\\\?\\UNC\\srv\\sh\\"_qs},
        {W, u"1:\\x"_qs, false, u""_qs},
        {W, u"foo\\bar"_qs, false, u""_qs},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(isAbsolutePath(r.path, r.style), r.absolute) << show(r.style, r.path);
        EXPECT_EQ(pathRoot(r.path, r.style), r.root) << show(r.style, r.path);
    }
}

TEST(PathStyle, NormalizeAndJoin)
{
    struct Row {
        PathStyle style;
        QString base;
        QString child; // null: normalize `base` alone
        QString expected;
    };
    // What ".." does at the front depends on the root. "a/../../b" cancels "a" and keeps the
    // second "..", giving "../b", while "/../a" drops it. "C:" stands for a folder that is not
    // known, so "C:a\..\.." keeps one and gives "C:..", but "\" cannot be climbed although it is
    // not absolute. Joining "C:" and "x" must give "C:x": a separator between them would turn the
    // path into one from the drive's root.
    const Row rows[] = {
        {P, u"/a/./b/../c//d/"_qs, {}, u"/a/c/d"_qs},
        {P, u"/../a"_qs, {}, u"/a"_qs},
        {P, u"a/../../b"_qs, {}, u"../b"_qs},
        {P, u""_qs, {}, u"."_qs},
        {P, u"a/.."_qs, {}, u"."_qs},
        {P, u"//a"_qs, {}, u"/a"_qs},
        {P, u"/"_qs, {}, u"/"_qs},
        {P, u"a\\b"_qs, {}, u"a\\b"_qs},
        {W, u"C:/a/../b\\c\\"_qs, {}, u"C:\\b\\c"_qs},
        {W, u"C:\\.."_qs, {}, u"C:\\"_qs},
        {W, u"C:a\\..\\.."_qs, {}, u"C:.."_qs},
        {W, u"\\\\server\\share\\..\\x"_qs, {}, u"\\\\server\\share\\x"_qs},
        {W, u"\\\\?\\C:\\a\\..\\.."_qs, {}, u"\\\\?\\C:\\"_qs},
        {W, u"\\a\\..\\..\\b"_qs, {}, u"\\b"_qs},
        {W, u"a/b\\\\c"_qs, {}, u"a\\b\\c"_qs},
        {W, u"..\\a"_qs, {}, u"..\\a"_qs},
        {W, u"C:\\work\\a\\..\\b\\"_qs, {}, u"C:\\work\\b"_qs},
        {W, u"c:/work//./x.txt"_qs, {}, u"c:\\work\\x.txt"_qs},
        {W, u"C:rel\\x"_qs, {}, u"C:rel\\x"_qs},
        {P, u"/a"_qs, u"b/c"_qs, u"/a/b/c"_qs},
        {P, u"/a"_qs, u"../.."_qs, u"/"_qs},
        {P, u"a"_qs, u"/b"_qs, u"a/b"_qs},
        {P, u""_qs, u"x"_qs, u"x"_qs},
        {P, u"/a/"_qs, u""_qs, u"/a"_qs},
        {W, u"C:\\a"_qs, u"b"_qs, u"C:\\a\\b"_qs},
        {W, u"\\\\srv\\sh"_qs, u"x/y"_qs, u"\\\\srv\\sh\\x\\y"_qs},
        {W, u"C:"_qs, u"x"_qs, u"C:x"_qs},
        {W, u"C:\\"_qs, u"..\\x"_qs, u"C:\\x"_qs},
    };
    for (const Row& r : rows) {
        const QString got = r.child.isNull() ? normalizePath(r.base, r.style) : joinPath(r.base, r.child, r.style);
        EXPECT_EQ(got, r.expected) << show(r.style, r.base, r.child);
    }
}

TEST(PathStyle, DirnameBasenameExtension)
{
    struct Row {
        PathStyle style;
        QString path;
        QString dirname;
        QString basename;
        QString extension;
    };
    // These functions cut the text and do not resolve it: the last name of "x/.." is "..", and its
    // folder is "x". Separators after the last name and right before it are dropped, so "//a//b//"
    // gives "//a" and keeps the doubled one in front. Only a dot inside the last name starts an
    // extension, so "d.x\e" has none, and a leading dot as in ".bashrc" does not count.
    const Row rows[] = {
        {P, u"/a/b.txt"_qs, u"/a"_qs, u"b.txt"_qs, u".txt"_qs},
        {P, u"/a/b/"_qs, u"/a"_qs, u"b"_qs, u""_qs},
        {P, u"/"_qs, u"/"_qs, u""_qs, u""_qs},
        {P, u"/a"_qs, u"/"_qs, u"a"_qs, u""_qs},
        {P, u"a"_qs, u"."_qs, u"a"_qs, u""_qs},
        {P, u"a.tar.gz"_qs, u"."_qs, u"a.tar.gz"_qs, u".gz"_qs},
        {P, u".bashrc"_qs, u"."_qs, u".bashrc"_qs, u""_qs},
        {P, u"a."_qs, u"."_qs, u"a."_qs, u"."_qs},
        {P, u"x/.."_qs, u"x"_qs, u".."_qs, u""_qs},
        {P, u"//a//b//"_qs, u"//a"_qs, u"b"_qs, u""_qs},
        {P, u"a\\b.c"_qs, u"."_qs, u"a\\b.c"_qs, u".c"_qs},
        {W, u"C:\\a\\b.TXT"_qs, u"C:\\a"_qs, u"b.TXT"_qs, u".TXT"_qs},
        {W, u"C:\\a"_qs, u"C:\\"_qs, u"a"_qs, u""_qs},
        {W, u"C:\\"_qs, u"C:\\"_qs, u""_qs, u""_qs},
        {W, u"C:a.txt"_qs, u"C:"_qs, u"a.txt"_qs, u".txt"_qs},
        {W, u"\\\\srv\\sh\\f.x"_qs, u"\\\\srv\\sh\\"_qs, u"f.x"_qs, u".x"_qs},
        {W, u"\\\\srv\\sh"_qs, u"\\\\srv\\sh\\"_qs, u""_qs, u""_qs},
        {W, u"a/b\\c"_qs, u"a/b"_qs, u"c"_qs, u""_qs},
        {W, u"d.x\\e"_qs, u"d.x"_qs, u"e"_qs, u""_qs},
        // The folder part is returned as written, only a root is put in normal form.
        {W, u"C:\\work\\a\\..\\b\\"_qs, u"C:\\work\\a\\.."_qs, u"b"_qs, u""_qs},
        {W, u"c:/work//./x.txt"_qs, u"c:/work//."_qs, u"x.txt"_qs, u".txt"_qs},
        {W, u"C:rel\\x"_qs, u"C:rel"_qs, u"x"_qs, u""_qs},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(pathDirname(r.path, r.style), r.dirname) << show(r.style, r.path);
        EXPECT_EQ(pathBasename(r.path, r.style), r.basename) << show(r.style, r.path);
        EXPECT_EQ(pathExtension(r.path, r.style), r.extension) << show(r.style, r.path);
    }
}

TEST(PathStyle, RelativePath)
{
    struct Row {
        PathStyle style;
        QString from;
        QString to;
        std::optional<QString> expected;
    };
    // Both paths are normalized first, so "x/../y" is "y" and is reached from "x" by "../y".
    // Windows names match whatever their case, but the result is spelled as in `to`: "c:\work" to
    // "C:\Work\A\b.txt" gives "A\b.txt". From "../x" to "y" there is no answer, because the name
    // of the folder that ".." left is not known.
    const Row rows[] = {
        {P, u"/a/b/c"_qs, u"/a/d"_qs, u"../../d"_qs},
        {P, u"/a"_qs, u"/a/"_qs, u"."_qs},
        {P, u"/a"_qs, u"/a/b/c"_qs, u"b/c"_qs},
        {P, u"/A"_qs, u"/a"_qs, u"../a"_qs},
        {P, u"x"_qs, u"x/../y"_qs, u"../y"_qs},
        {P, u"a"_qs, u"/a"_qs, std::nullopt},
        {P, u"../x"_qs, u"y"_qs, std::nullopt},
        {W, u"C:\\Users\\Me"_qs, u"c:\\users\\me\\Docs"_qs, u"Docs"_qs},
        {W, u"C:\\a\\b"_qs, u"C:/"_qs, u"..\\.."_qs},
        {W, u"\\\\srv\\sh\\a"_qs, u"\\\\SRV\\sh\\b"_qs, u"..\\b"_qs},
        {W, u"C:\\a"_qs, u"D:\\a"_qs, std::nullopt},
        {W, u"c:\\work"_qs, u"C:\\Work\\A\\b.txt"_qs, u"A\\b.txt"_qs},
        {W, u"C:\\work\\p"_qs, u"C:\\x"_qs, u"..\\..\\x"_qs},
        {W, u"C:\\a"_qs, u"C:a"_qs, std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(relativePath(r.from, r.to, r.style), r.expected) << show(r.style, r.from, r.to);
}

TEST(PathStyle, ComparesByNameWithTheStylesCaseRule)
{
    struct Row {
        PathStyle style;
        QString path;
        QString other;
        bool equal;
        bool startsWith;
        bool inside;
    };
    // In each row `inside` holds exactly when `startsWith` does and `equal` does not. "/a/../b" is
    // compared as "/b", so it is not below "/a". "." holds relative paths such as "x", but not
    // "../x", which leaves it. Roots must match as well: "\\?\C:\x" is not taken to lie below
    // "C:\".
    const Row rows[] = {
        {P, u"/a/b"_qs, u"/a/b/"_qs, true, true, false},
        {P, u"/a/b/c"_qs, u"/a/b"_qs, false, true, true},
        {P, u"/ab"_qs, u"/a"_qs, false, false, false},
        {P, u"/A/b"_qs, u"/a"_qs, false, false, false},
        {P, u"/a/../b"_qs, u"/a"_qs, false, false, false},
        {P, u"/a/./b"_qs, u"/a/"_qs, false, true, true},
        {P, u"a/b"_qs, u"a"_qs, false, true, true},
        {P, u"x"_qs, u"."_qs, false, true, true},
        {P, u"../x"_qs, u"."_qs, false, false, false},
        {P, u"/a"_qs, u"a"_qs, false, false, false},
        {P, u"/x"_qs, u"/"_qs, false, true, true},
        {W, u"C:\\Users\\ME\\x"_qs, u"c:/users/me"_qs, false, true, true},
        {W, u"C:\\a"_qs, u"c:\\A\\"_qs, true, true, false},
        {W, u"C:\\ab"_qs, u"C:\\a"_qs, false, false, false},
        {W, u"\\\\srv\\share\\x"_qs, u"\\\\SRV\\Share"_qs, false, true, true},
        {W, u"D:\\a"_qs, u"C:\\a"_qs, false, false, false},
        {W, u"C:a"_qs, u"C:\\"_qs, false, false, false},
        {W, u"\\\\?\\C:\\x"_qs, u"C:\\"_qs, false, false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(pathsEqual(r.path, r.other, r.style), r.equal) << show(r.style, r.path, r.other);
        EXPECT_EQ(pathStartsWith(r.path, r.other, r.style), r.startsWith) << show(r.style, r.path, r.other);
        EXPECT_EQ(isPathInside(r.path, r.other, r.style), r.inside) << show(r.style, r.path, r.other);
    }
}

TEST(PathStyle, NativeSeparators)
{
    EXPECT_EQ(toNativeSeparators(u"C:/a\\b/c"_qs, W), u"C:\\a\\b\\c"_qs);
    EXPECT_EQ(fromNativeSeparators(u"C:\\a/b\\c"_qs, W), u"C:/a/b/c"_qs);
    // A backslash may belong to a posix name, so converting it would name another file.
    EXPECT_EQ(toNativeSeparators(u"a\\b/c"_qs, P), u"a\\b/c"_qs);
    EXPECT_EQ(fromNativeSeparators(u"a\\b/c"_qs, P), u"a\\b/c"_qs);
}

} // namespace
