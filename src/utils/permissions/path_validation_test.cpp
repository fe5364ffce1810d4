/*
 * Checks that validatePath gives the same kind of answer for one set of paths under Windows and
 * POSIX rules, whichever system runs the tests. A case is written once as a template, which place
 * turns into a path of the wanted style, while contextFor builds matching working folders and
 * rules. The table test folds each result into a Want value, and the other tests look at exact
 * messages, resolved paths, very deep paths and the application's own files. HOME belongs to the
 * whole process and is not restored, so a test that expands "~" sets it first.
 */
#include "utils/permissions/path_validation.h"
#include "utils/permissions/bundled_rules.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The same repository and scratchpad written in each path style.
struct PathSetup {
    PathStyle style;
    QString repo;
    QString scratch;
    QString home;
};

// In both styles the scratchpad lies outside the repository. A write there in default mode can
// therefore pass only through the scratchpad set, not through the working folder.
const PathSetup windows{PathStyle::windows, "C:\\repo", "C:\\qv\\user_u\\projects\\p\\scratchpad", "C:\\Users\\Ann"};
const PathSetup posix{PathStyle::posix, "/repo", "/qv/user_u/projects/p/scratchpad", "/home/ann"};

// "{r}" is the repository, "{s}" the scratchpad; "/" becomes the style's separator.
QString place(const PathSetup& s, QString text)
{
    // Placeholders go first, so that the separator pass also covers the text around them:
    // "{r}/a.txt" becomes C:\repo/a.txt and then C:\repo\a.txt. The same pass turns
    // "//server/share/x" into a Windows UNC path.
    text.replace("{r}", s.repo).replace("{s}", s.scratch);
    if (s.style == PathStyle::windows)
        text.replace('/', '\\');
    return text;
}

QvPermissionContext contextFor(const PathSetup& s, PermissionMode mode)
{
    QvPermissionContext c;
    c.mode = mode;
    c.workingDirectories = WorkingDirSet({s.repo}, s.style);
    c.scratchpadDirectories = WorkingDirSet({s.scratch}, s.style);
    // The rule names Edit only, so secret/a can still be read while a write to it is refused by
    // the rule.
    c.rules.user.deny = {{"Edit", place(s, "{r}/secret/**").toStdString()}};
    c.rules.user.allow = {{"Read", place(s, "{r}/../shared/**").toStdString()}};
    c.rules.user.ask = {{"Read", place(s, "{r}/../asked/**").toStdString()}};
    return c;
}

// Here refused means not allowed and without a block reason, as for a path outside the folders or
// one under an ask rule. Syntax stands for BlockReasonKind::other, the answer for text such as
// $HOME whose target can't be told from the path alone.
enum class Want { allowed, refused, rule, safety, syntax };

TEST(ValidatePath, BothPathStylesAgree)
{
    const struct {
        const char* path;
        FileOperationType op;
        PermissionMode mode;
        Want want;
    } cases[] = {
        {"\"{r}/a.txt\"", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"'{r}/a.txt", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"src/*.txt", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"src/*.txt", FileOperationType::write, PermissionMode::acceptEdits, Want::syntax},
        {"~bob/x", FileOperationType::read, PermissionMode::defaultMode, Want::syntax},
        {"~+", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"~+/a.txt", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"~-/a.txt", FileOperationType::read, PermissionMode::defaultMode, Want::syntax},
        {"$HOME/x", FileOperationType::read, PermissionMode::defaultMode, Want::syntax},
        {"%APPDATA%/x", FileOperationType::read, PermissionMode::defaultMode, Want::syntax},
        {"=cmd", FileOperationType::read, PermissionMode::defaultMode, Want::syntax},
        {"//server/share/x", FileOperationType::read, PermissionMode::defaultMode, Want::syntax},
        {"../outside.txt", FileOperationType::read, PermissionMode::defaultMode, Want::refused},
        {"{r}/notes.txt", FileOperationType::write, PermissionMode::defaultMode, Want::refused},
        {"{r}/notes.txt", FileOperationType::write, PermissionMode::acceptEdits, Want::allowed},
        {"{r}/.git/config", FileOperationType::write, PermissionMode::acceptEdits, Want::safety},
        {"{r}/.git", FileOperationType::create, PermissionMode::acceptEdits, Want::safety},
        {"{r}/.git/config", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"{s}/.git/config", FileOperationType::write, PermissionMode::defaultMode, Want::allowed},
        {"{s}/notes.txt", FileOperationType::create, PermissionMode::defaultMode, Want::allowed},
        {"{r}/secret/a", FileOperationType::write, PermissionMode::acceptEdits, Want::rule},
        {"{r}/secret", FileOperationType::write, PermissionMode::acceptEdits, Want::rule},
        {"{r}/secret/a", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"{r}/../shared/doc.md", FileOperationType::read, PermissionMode::defaultMode, Want::allowed},
        {"{r}/../asked/doc.md", FileOperationType::read, PermissionMode::defaultMode, Want::refused},
        {"{r}/数据 文件.txt", FileOperationType::write, PermissionMode::acceptEdits, Want::allowed},
    };
    for (const PathSetup& s : {windows, posix}) {
        // Set anew for each style, so that the home folder is written the way the paths under test
        // are.
        qputenv("HOME", s.home.toUtf8());
        for (const auto& c : cases) {
            const QString path = place(s, c.path);
            const PathValidation v = validatePath(path, s.repo, contextFor(s, c.mode), c.op);
            // A missing block reason is ruled out before the later branches dereference it.
            const Want got = v.allowed ? Want::allowed
                : !v.blockReason       ? Want::refused
                : *v.blockReason == BlockReasonKind::rule ? Want::rule
                : *v.blockReason == BlockReasonKind::safetyCheck ? Want::safety
                                                                : Want::syntax;
            EXPECT_EQ(got, c.want) << path.toStdString() << (s.style == PathStyle::windows ? " (windows)" : " (posix)");
            // Message and decision reason come together or not at all, for allowed results too.
            EXPECT_EQ(v.message.has_value(), v.decisionReason.has_value()) << path.toStdString();
        }
    }
}

TEST(ValidatePath, WindowsOnlyForms)
{
    qputenv("HOME", "C:\\Users\\Ann");
    // In acceptEdits an ordinary write inside the repository passes, so the refusals below come
    // from the form of the path.
    const QvPermissionContext c = contextFor(windows, PermissionMode::acceptEdits);
    // In order: a short 8.3 name, an alternate data stream, a trailing dot and a device name used
    // as extension. Windows may open something other than what such a text seems to name.
    for (const char* path : {"C:\\repo\\PROGRA~1\\x", "C:\\repo\\file.txt:stream", "C:\\repo\\name.", "C:\\repo\\out.nul"}) {
        const PathValidation w = validatePath(path, "C:\\repo", c, FileOperationType::write);
        EXPECT_EQ(w.blockReason, BlockReasonKind::safetyCheck) << path;
        EXPECT_EQ(w.decisionReason->reason, "Suspicious Windows write path");
        EXPECT_EQ(w.decisionReason->classifierApprovable, false);
        // The same forms are no obstacle to reading.
        EXPECT_TRUE(validatePath(path, "C:\\repo", c, FileOperationType::read).allowed) << path;
    }
    // A drive-rooted glob is that drive's root, never a folder inside cwd.
    EXPECT_EQ(validatePath("C:\\*.txt", "C:\\repo", c, FileOperationType::read).resolvedPath, "C:\\");
    EXPECT_EQ(validatePath("..\\outside.txt", "C:\\repo", c, FileOperationType::read).resolvedPath, "C:\\outside.txt");
    EXPECT_EQ(validatePath("\\\\server\\share\\x", "C:\\repo", c, FileOperationType::read).message,
              "UNC network paths require manual approval");
    // The home folder comes from HOME, and the slash after "~" ends up as a backslash.
    EXPECT_EQ(validatePath("~/notes.txt", "C:\\repo", c, FileOperationType::read).resolvedPath, "C:\\Users\\Ann\\notes.txt");

    // Windows paths match without regard to case, so this hits the rule written for
    // C:\repo\secret. The message quotes the path as it was given, while the reason carries the
    // rule as it was written.
    const PathValidation denied = validatePath("c:\\REPO\\secret\\a", "C:\\repo", c, FileOperationType::write);
    EXPECT_EQ(denied.message, "write to 'c:\\REPO\\secret\\a' was blocked by a user deny rule.");
    EXPECT_EQ(denied.decisionReason->type, "rule");
    EXPECT_EQ(denied.decisionReason->source, "user");
    EXPECT_EQ(denied.decisionReason->rule, (PermissionRule{"Edit", "C:\\repo\\secret\\**"}));

    const PathValidation sensitive = validatePath("C:\\repo\\.git\\config", "C:\\repo", c, FileOperationType::write);
    EXPECT_EQ(sensitive.message,
              "Sensitive location (C:\\repo\\.git\\config is protected by the dangerous-paths list) — review carefully before approving.");
    // A classifier may approve a sensitive location, unlike the suspicious path forms above.
    EXPECT_EQ(sensitive.decisionReason->classifierApprovable, true);
}

TEST(PathHelpers, GlobBaseAndDirectoryList)
{
    // The cut falls at the last separator before the glob, so "/tmp*" gives "/" and not "/tmp".
    // The drive root keeps its slash, because "C:" alone means the current folder of that drive. A
    // brace counts as a glob character too.
    const struct {
        const char* path;
        const char* base;
    } cases[] = {{"src/**/*.txt", "src"}, {"*.txt", "."}, {"/tmp*", "/"}, {"C:/*.txt", "C:/"},
                 {"C:\\a\\b*.txt", "C:\\a"}, {"a/b/c", "a/b/c"}, {"a\\b/c{1,2}", "a\\b"}};
    for (const auto& c : cases)
        EXPECT_EQ(getGlobBaseDirectory(c.path), c.base) << c.path;
    EXPECT_EQ(formatDirectoryList({"a", "b"}), "'a', 'b'");
    // Five names are the most that are written out; with seven, the last two become a count.
    EXPECT_EQ(formatDirectoryList({"1", "2", "3", "4", "5"}), "'1', '2', '3', '4', '5'");
    EXPECT_EQ(formatDirectoryList({"1", "2", "3", "4", "5", "6", "7"}), "'1', '2', '3', '4', '5', and 2 more");
    EXPECT_EQ(formatDirectoryList({}), "");
    EXPECT_EQ(getDirectoryForPath("/", PathStyle::posix), "/");
    // The file does not exist, so the answer is its parent, which need not exist either.
    EXPECT_EQ(getDirectoryForPath("/no/such/file.txt", PathStyle::posix), "/no/such");
}

TEST(ValidatePath, DeepPathsInsideAndOutside)
{
    QString deep = "/repo";
    for (int i = 0; i < 300; ++i)
        deep += "/d" + QString::number(i);
    const QvPermissionContext c = contextFor(posix, PermissionMode::acceptEdits);
    EXPECT_TRUE(validatePath(deep + "/f.txt", "/repo", c, FileOperationType::write).allowed);
    // The path starts like the allowed one above, so this holds only if the parts are checked down
    // to the 301st folder below the repository.
    EXPECT_FALSE(validatePath(deep + "/.git/config", "/repo", c, FileOperationType::write).allowed);
    // One ".." leaves /repo for the root, and the other 299 stay there, since the root is its own
    // parent.
    QString up = "/repo";
    for (int i = 0; i < 300; ++i)
        up += "/..";
    const PathValidation outside = validatePath(up + "/etc/passwd", "/repo", c, FileOperationType::read);
    EXPECT_FALSE(outside.allowed);
    EXPECT_EQ(outside.resolvedPath, "/etc/passwd");
}

} // namespace

namespace tallisk {
namespace {

// A shell command's read of the application's own files is asked for even from the project
// folder that holds them, where every other read needs no question.
TEST(ValidatePath, ApplicationStateInsideTheWorkingFolderIsNotReadFreely)
{
    const QString project = QStringLiteral("/home/ann/Documents/qv_files/user_u1/projects/p1");
    QvPermissionContext c;
    c.workingDirectories = WorkingDirSet({project}, PathStyle::posix);
    c.rules.bundled = bundledDefaultRules();
    // The last path climbs from p1 over projects to user_u1, so the application's file above the
    // project folder is covered as well.
    for (const char* path : {"mcp.json", "mcp.local.json", "sessions/c2.jsonl", "../../mcp.json"})
        EXPECT_FALSE(validatePath(QString::fromLatin1(path), project, c, FileOperationType::read).allowed) << path;
    // An ordinary file beside them is still read freely, so the refusals don't come from the
    // folder as a whole.
    EXPECT_TRUE(validatePath(QStringLiteral("notes.md"), project, c, FileOperationType::read).allowed);
}

} // namespace
} // namespace tallisk
