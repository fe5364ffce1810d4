/*
 * Checks the text forms of FsPaths in both path styles, and its link resolution on real links in a
 * temporary folder. The text cases pass their style explicitly, so Windows forms are checked on
 * whatever host runs them, while resolution follows the host's own rules. Tests whose result
 * depends on the home folder hold a HomeGuard, because HOME and USERPROFILE belong to the whole
 * process. Tables of cases print the failing path, as one loop serves them all.
 */
#include "utils/files/fs_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;

namespace {

constexpr PathStyle kWindows = PathStyle::windows;
constexpr PathStyle kPosix = PathStyle::posix;

// Sets HOME and USERPROFILE for one test and puts the old values back.
class HomeGuard {
public:
    // The old values are saved in the initialisers, before the body overwrites them. Leaving out
    // profile unsets USERPROFILE for the test.
    HomeGuard(std::optional<QString> home, std::optional<QString> profile = std::nullopt)
        : home_(save("HOME")), profile_(save("USERPROFILE"))
    {
        apply("HOME", home);
        apply("USERPROFILE", profile);
    }
    ~HomeGuard()
    {
        apply("HOME", home_);
        apply("USERPROFILE", profile_);
    }

private:
    static std::optional<QString> save(const char* name)
    {
        // Unset is kept apart from empty: homeFolder() takes an empty HOME as set, so restoring ""
        // for an unset variable would change later tests.
        return qEnvironmentVariableIsSet(name) ? std::optional<QString>(qEnvironmentVariable(name)) : std::nullopt;
    }
    static void apply(const char* name, const std::optional<QString>& v)
    {
        if (v)
            qputenv(name, v->toUtf8());
        else
            qunsetenv(name);
    }
    std::optional<QString> home_, profile_;
};

TEST(FsPaths, CanonicalFormsAndContainment)
{
    HomeGuard home("/home/u");
    // Trimming comes first, then "\" becomes "/", ".." removes Sub, the last slash goes and the
    // case is folded.
    EXPECT_EQ(FsPaths::canon("  C:\\Work\\Sub\\..\\A.txt\\ ", kWindows), "c:/work/a.txt");
    EXPECT_EQ(FsPaths::canon("c:/work/a.txt", kWindows), "c:/work/a.txt");
    EXPECT_EQ(FsPaths::canon("ÄÖ\\X", kWindows), "äö/x");
    // Case is kept where the file system tells cases apart.
    EXPECT_EQ(FsPaths::canon("/Work/Sub/../A.txt/", kPosix), "/Work/A.txt");
    // In a POSIX name a backslash is an ordinary character, not a separator.
    EXPECT_EQ(FsPaths::canon("/a\\b", kPosix), "/a\\b");
    EXPECT_EQ(FsPaths::canon("~/Docs", kPosix), "/home/u/Docs");
    EXPECT_EQ(FsPaths::toPosix("a\\b", kWindows), "a/b");

    struct Case {
        PathStyle style;
        QString folder;
        QString path;
        bool within;
    };
    // "c:/workspace/a" begins with "c:/work" but not with "c:/work/". The roots "c:/" and "/"
    // already end in a slash and get no second one. "/work/../etc" is folded to "/etc" before the
    // comparison.
    const QList<Case> cases = {
        {kWindows, "c:/work", "c:/workspace/a", false}, {kWindows, "c:/work", "c:/work/a", true},
        {kWindows, "c:/work", "c:/work", true},         {kWindows, "C:\\Work\\", "c:/work/A", true},
        {kWindows, "c:/", "c:/x", true},                {kPosix, "/", "/x", true},
        {kPosix, "/Work", "/work/a", false},          {kPosix, "/work", "/work/../etc", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FsPaths::isWithin(c.folder, c.path, c.style), c.within)
            << c.folder.toStdString() << " / " << c.path.toStdString();
}

TEST(FsPaths, SuspiciousWindowsForms)
{
    // The colon search starts at index 2, which passes over a drive's colon but finds the one in
    // "ab:c" and the one before "stream".
    for (const char* p : {"C:\\work\\a.txt:stream", "C:\\PROGRA~1\\x", "C:\\work\\a.txt ", "C:\\work\\a.",
                          "C:\\work\\..", "C:\\work\\file.CON", "c:\\x\\a.lpt3", "C:\\work\\...\\x", ".../x",
                          "\\\\server\\share", "//server/share", "\\\\?\\C:\\x", "\\\\.\\pipe\\x", "ab:c"})
        EXPECT_TRUE(FsPaths::hasSuspiciousWindowsPattern(p)) << p;
    // Unicode blanks count as white space at the end, like any other.
    for (const QString& p : {QStringLiteral(u"C:\\work\\a.txt\u00A0"), QStringLiteral(u"C:\\work\\a.txt\u3000"),
                             QStringLiteral(u"C:\\work\\a.\u2003"), QStringLiteral(u"C:\\work\\a.txt\uFEFF")})
        EXPECT_TRUE(FsPaths::hasSuspiciousWindowsPattern(p)) << p.toStdString();
    // The blank pattern is anchored to the end, so a blank inside the name is accepted.
    EXPECT_FALSE(FsPaths::hasSuspiciousWindowsPattern(QStringLiteral(u"C:\\work\\a\u00A0b.txt")));
    // Near misses: "CON" has no dot before it, ".." is shorter than three dots and not at the end,
    // "~b" has no digit, and "C:" has its colon at index 1.
    for (const char* p : {"C:\\work\\a.txt", "C:\\work\\CON", "C:\\work\\..\\x", "C:\\a~b\\x", "/home/u/a.txt", "C:"})
        EXPECT_FALSE(FsPaths::hasSuspiciousWindowsPattern(p)) << p;
}

TEST(FsPaths, TildeAndExpansion)
{
    {
        // With neither variable set there is no home, and the tilde stays as written.
        HomeGuard none(std::nullopt);
        EXPECT_EQ(FsPaths::expandTilde("~", kWindows), "~");
        EXPECT_EQ(FsPaths::expandTilde("~/x", kPosix), "~/x");
    }
    {
        HomeGuard profileOnly(std::nullopt, "C:\\Users\\u");
        EXPECT_EQ(FsPaths::expandTilde("~", kWindows), "C:\\Users\\u");
        EXPECT_EQ(FsPaths::expandTilde("~\\a", kWindows), "C:\\Users\\u\\a");
        // Only "~" alone or followed by a slash or backslash is expanded, so another user's form
        // is left alone.
        EXPECT_EQ(FsPaths::expandTilde("~user", kWindows), "~user");
        // A tilde path never uses the base; the expanded text is normalised, which folds "a/.."
        // away.
        EXPECT_EQ(FsPaths::expandPath("~/a/../b", "D:\\base", kWindows), "C:\\Users\\u\\b");
    }
    struct Case {
        PathStyle style;
        QString path;
        QString base;
        QString expected;
    };
    // For "/c/Users/x/a.txt" the Windows style makes "C:" from the letter and turns the slashes of
    // the rest. A blank path is trimmed to nothing and yields the normalised base.
    const QList<Case> cases = {
        {kWindows, "/c/Users/x/a.txt", "D:\\base", "C:\\Users\\x\\a.txt"},
        {kWindows, "  ", "D:\\base\\.", "D:\\base"},
        {kWindows, "sub\\..\\f.txt", "D:\\base", "D:\\base\\f.txt"},
        {kWindows, "E:\\x\\", "D:\\base", "E:\\x"},
        // Rooted but not fully qualified: kept as written, not joined onto the base.
        {kWindows, "\\top\\x", "D:\\base", "\\top\\x"},
        {kWindows, "C:rel\\x", "D:\\base", "C:rel\\x"},
        {kPosix, "/c/Users/x", "/base", "/c/Users/x"},
        {kPosix, "sub/./f", "/base", "/base/sub/f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FsPaths::expandPath(c.path, c.base, c.style), c.expected) << c.path.toStdString();
    for (const auto& [path, base] : QList<std::pair<QString, QString>>{{QString("a") + QChar(0), "/b"}, {"a", QString("/b") + QChar(0)}}) {
        try {
            FsPaths::expandPath(path, base, kPosix);
            // Reached only when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << "accepted a NUL character";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Path contains null bytes");
        }
    }
}

TEST(FsPaths, DisplayForms)
{
    HomeGuard home("C:\\Users\\u");
    // Order matters: the first root that holds the path wins, so a file under p is shown relative
    // to p and not as "p\\src\\a.c".
    const QStringList roots = {"C:\\work\\p", "C:\\work"};
    // The root itself has the relative path ".", which is shown as an empty string.
    EXPECT_EQ(FsPaths::getDisplayPath("C:\\work\\p", roots, kWindows), "");
    EXPECT_EQ(FsPaths::getDisplayPath("C:\\work\\p\\src\\a.c", roots, kWindows), "src\\a.c");
    // A relative path is expanded against the first root and so comes back unchanged.
    EXPECT_EQ(FsPaths::getDisplayPath("src\\a.c", roots, kWindows), "src\\a.c");
    // Seen from the first root this is "..\\other\\b", which is passed over; the second root gives
    // the answer.
    EXPECT_EQ(FsPaths::getDisplayPath("C:\\work\\other\\b", roots, kWindows), "other\\b");
    EXPECT_EQ(FsPaths::getDisplayPath("C:\\Users\\u\\notes\\n.md", roots, kWindows), "~\\notes\\n.md");
    EXPECT_EQ(FsPaths::getDisplayPath("D:\\x", roots, kWindows), "D:\\x");
    EXPECT_EQ(FsPaths::getDisplayPath("", roots, kWindows), "");

    EXPECT_EQ(FsPaths::relativizeForDisplay("C:\\work\\p\\src\\a.c", "C:\\work\\p", kWindows), "src/a.c");
    // The relative form would climb with "..", so the whole path is kept and only its separators
    // change.
    EXPECT_EQ(FsPaths::relativizeForDisplay("C:\\other\\a.c", "C:\\work\\p", kWindows), "C:/other/a.c");
    EXPECT_EQ(FsPaths::relativizeForDisplay("D:\\a.c", "C:\\work", kWindows), "D:/a.c");
    EXPECT_EQ(FsPaths::relativizeForDisplay("/w/p/a\\b", "/w/p", kPosix), "a\\b");
}

TEST(FsPaths, ResolvesLinksAsFarAsThePathExists)
{
    QTemporaryDir dir;
    // The temporary folder may itself lie behind a link, so expected values are built from its
    // canonical path.
    const QString real = QDir(dir.path()).canonicalPath() + "/real";
    ASSERT_TRUE(QDir().mkpath(real + "/inner"));
    ASSERT_TRUE(QFile::link(real, dir.path() + "/link"));

    EXPECT_EQ(FsPaths::realpathBestEffort(dir.path() + "/link/inner"), real + "/inner");
    EXPECT_EQ(FsPaths::realpathBestEffort(dir.path() + "/link/new/file.txt"), real + "/new/file.txt");
    // The form as given comes first, then the resolved one; when both are equal, as in the next
    // check, only one is kept.
    EXPECT_EQ(FsPaths::canonForms(dir.path() + "/link/new.txt", kPosix),
              (QStringList{FsPaths::canon(dir.path() + "/link/new.txt", kPosix), real + "/new.txt"}));
    EXPECT_EQ(FsPaths::canonForms(real, kPosix), QStringList{real});

    // Paths with and without links on the way, existing as far as they go: each resolves as far
    // as it exists, the rest kept as written.
    const QString base = QDir(dir.path()).canonicalPath();
    {
        QFile f(real + "/file.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(base + "/nowhere/target", base + "/dangling"));
    // The target is relative and must be read from the link's own folder, not from the working
    // directory.
    ASSERT_TRUE(QFile::link("real/inner", base + "/relative"));
    // Dangling links, the kind a cloned repository may hold: each resolves to where a write
    // through it would land, relative targets from the link's own folder, chains followed.
    ASSERT_TRUE(QDir().mkpath(base + "/proj/.git/hooks"));
    ASSERT_TRUE(QFile::link(".git/hooks/pre-commit", base + "/proj/notes.md"));
    ASSERT_TRUE(QFile::link("../nowhere/chained", base + "/proj/up.md"));
    ASSERT_TRUE(QFile::link("notes.md", base + "/proj/chain.md"));
    // Two links that name each other never reach a file; resolution gives up after a bounded
    // number of hops and returns nothing.
    ASSERT_TRUE(QFile::link("loop-b", base + "/proj/loop-a"));
    ASSERT_TRUE(QFile::link("loop-a", base + "/proj/loop-b"));
    // "file.txt/under" asks for a name below a regular file, which counts as missing and is kept
    // as written. For "dangling/x" the x is set aside, the link is replaced by its target, and x
    // is appended again. Doubled or trailing slashes and ".." take the full resolution.
    const QList<std::pair<QString, std::optional<QString>>> cases{
        {base + "/real/inner", base + "/real/inner"},
        {base + "/real/missing/deeper.txt", base + "/real/missing/deeper.txt"},
        {base + "/real/file.txt/under", base + "/real/file.txt/under"},
        {base + "/link/file.txt", real + "/file.txt"},
        {base + "/link/missing", real + "/missing"},
        {base + "/relative/x.txt", real + "/inner/x.txt"},
        {base + "/dangling", base + "/nowhere/target"},
        {base + "/dangling/x", base + "/nowhere/target/x"},
        {base + "/proj/notes.md", base + "/proj/.git/hooks/pre-commit"},
        {base + "/proj/chain.md", base + "/proj/.git/hooks/pre-commit"},
        {base + "/proj/up.md", base + "/nowhere/chained"},
        {base + "/proj/loop-a", std::nullopt},
        {base + "/real/inner/../file.txt", real + "/file.txt"},
        {base + "//real/inner/", base + "/real/inner"},
        {"/", "/"},
    };
    for (const auto& [path, resolved] : cases)
        EXPECT_EQ(FsPaths::realpathBestEffort(path), resolved) << path.toStdString();
}

} // namespace
