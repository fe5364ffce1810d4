/*
 * Checks shell text conversion and the layering of child environments. Several tests are tables of
 * input and expected result run through one loop. The layering tests hand
 * buildProcessEnvironment() its overlay and parent maps directly, so the machine's own variables
 * take no part. Two tests reach outside: one starts bash to read quoted words back, and one sets a
 * variable in this process's environment and removes it at the end.
 */
#include "utils/shell/process_environment.h"

#include "utils/shell/shell_command_text.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(ShellCommandText, QuotesConvertsAndRewrites)
{
    struct Case {
        QString in;
        QString quoted;
    };
    // A plain path stays bare, while the empty word needs '' or it would vanish from the command
    // line. In it's, the quoting is closed, an escaped quote is added and the quoting reopens,
    // which gives 'it'\''s'.
    const Case quotes[] = {
        {QStringLiteral("a b"), QStringLiteral("'a b'")},
        {QStringLiteral("it's"), QStringLiteral("'it'\\''s'")},
        {QStringLiteral("/c/Users/a"), QStringLiteral("/c/Users/a")},
        {QString(), QStringLiteral("''")},
        {QStringLiteral("$(rm -rf ~)"), QStringLiteral("'$(rm -rf ~)'")},
        {QStringLiteral("caf\u00E9"), QStringLiteral("'caf\u00E9'")},
    };
    for (const Case& c : quotes)
        EXPECT_EQ(posixQuote(c.in), c.quoted) << c.in.toStdString();

    EXPECT_EQ(windowsPathToPosixPath(QStringLiteral("C:\\Users\\a")), QStringLiteral("/c/Users/a"));
    EXPECT_EQ(windowsPathToPosixPath(QStringLiteral("D:\\x\\y")), QStringLiteral("/d/x/y"));
    EXPECT_EQ(windowsPathToPosixPath(QStringLiteral("relative\\p")), QStringLiteral("relative/p"));

    // nul is replaced where it is the whole target of a redirect, in either case and with or
    // without a space before it; nul.txt as an argument and nullable as a longer target stay.
    const std::pair<QString, QString> redirects[] = {
        {QStringLiteral("dir 2>nul"), QStringLiteral("dir 2>/dev/null")},
        {QStringLiteral("x >NUL|y"), QStringLiteral("x >/dev/null|y")},
        {QStringLiteral("a &> nul; b"), QStringLiteral("a &> /dev/null; b")},
        {QStringLiteral("cat nul.txt"), QStringLiteral("cat nul.txt")},
        {QStringLiteral("echo >nullable"), QStringLiteral("echo >nullable")},
    };
    for (const auto& [in, out] : redirects)
        EXPECT_EQ(rewriteWindowsNullRedirect(in), out) << in.toStdString();

    // The command becomes a single quoted argument, while the prefix stays unquoted so that --log
    // remains a word of its own. An empty prefix leaves the command as it was, without quotes.
    EXPECT_EQ(formatShellPrefixCommand(QStringLiteral("/opt/wrap --log"), QStringLiteral("echo hi")),
              QStringLiteral("/opt/wrap --log 'echo hi'"));
    EXPECT_EQ(formatShellPrefixCommand(QStringLiteral("wrapper"), QStringLiteral("echo hi")), QStringLiteral("wrapper 'echo hi'"));
    EXPECT_EQ(formatShellPrefixCommand(QString(), QStringLiteral("echo hi")), QStringLiteral("echo hi"));
    EXPECT_EQ(buildPowerShellArgs(QStringLiteral("Get-Date")),
              (QStringList{"-NoProfile", "-NonInteractive", "-Command", "Get-Date"}));
}

TEST(ShellCommandText, AQuotedWordReachesBashUnchanged)
{
    // Whatever the word holds, bash must read back exactly it, and run nothing of it.
    const QString words[] = {QStringLiteral("it's"), QStringLiteral("a\nb"), QStringLiteral("$(touch pwned)"),
                             QStringLiteral("`id`"), QStringLiteral("\\'\"!"), QStringLiteral(" lead")};
    for (const QString& w : words) {
        QProcess p;
        // printf %s adds no newline and leaves backslashes in its argument alone, so the output
        // can be compared with the word as it stands.
        p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("printf %s ") + posixQuote(w)});
        ASSERT_TRUE(p.waitForFinished(5000));
        EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), w);
    }
}

TEST(ProcessEnvironment, MergesByNameWithoutLetterCaseOnWindowsRules)
{
    // The last argument forces Windows name rules, so Path and PATH are one variable on whatever
    // system the test runs.
    const EnvironmentMap parent({{"Path", "C:\\Windows"}, {"HOME", "C:\\Users\\a"}}, true);
    const EnvironmentMap overlay({{"PATH", "C:\\env\\bin"}, {"PYTHONUTF8", "1"}}, true);
    const EnvironmentMap env = buildProcessEnvironment({std::nullopt, overlay, parent});
    int pathEntries = 0;
    for (const auto& [name, value] : env.entries())
        pathEntries += name.compare(QLatin1String("path"), Qt::CaseInsensitive) == 0;
    EXPECT_EQ(pathEntries, 1);
    EXPECT_EQ(env.value(QStringLiteral("path")), QStringLiteral("C:\\env\\bin"));
    EXPECT_EQ(env.value(QStringLiteral("PYTHONUTF8")), QStringLiteral("1"));
    EXPECT_EQ(env.value(QStringLiteral("HOME")), QStringLiteral("C:\\Users\\a"));
}

TEST(ProcessEnvironment, TheUsersOwnEnvironmentsLeadAndExplicitVariablesWin)
{
    const QChar sep = defaultPathListSeparator();
    // The user's active virtual or conda environment leads in its own layout; under Linux rules a name
    // spelled in another case is another variable and leads nothing.
    const struct {
        const char* name;
        bool windowsRules;
        const char* venvName;
        QString path;
    } cases[] = {
        {"Linux", false, "VIRTUAL_ENV", QStringLiteral("/home/a/venv/bin") + sep + "/env/bin" + sep + "/usr/bin"},
        {"Linux, another case", false, "virtual_env", QStringLiteral("/env/bin") + sep + "/usr/bin"},
        {"Windows", true, "VIRTUAL_ENV", QStringLiteral("/home/a/venv/Scripts") + sep + "/env/bin" + sep + "/usr/bin"},
        {"Windows, another case", true, "virtual_env", QStringLiteral("/home/a/venv/Scripts") + sep + "/env/bin" + sep + "/usr/bin"},
        // A conda environment keeps its programs in bin on Linux, in its root and four folders on Windows.
        {"Linux conda", false, "CONDA_PREFIX", QStringLiteral("/home/a/venv/bin") + sep + "/env/bin" + sep + "/usr/bin"},
        {"Windows conda", true, "CONDA_PREFIX",
         QStringList{"/home/a/venv", "/home/a/venv/Library/mingw-w64/bin", "/home/a/venv/Library/usr/bin", "/home/a/venv/Library/bin",
                     "/home/a/venv/Scripts", "/home/a/venv/bin", "/env/bin", "/usr/bin"}
             .join(sep)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvironmentMap parent({{"PATH", "/usr/bin"}, {c.venvName, "/home/a/venv"}, {"NODE_PATH", "/home/a/node"}}, c.windowsRules);
        // The overlay repeats /usr/bin because its PATH replaces the parent's. In the Linux case
        // that gives /env/bin:/usr/bin, and /home/a/venv/bin, from the parent's VIRTUAL_ENV, is
        // then put in front.
        const EnvironmentMap overlay({{"PATH", QStringLiteral("/env/bin") + sep + "/usr/bin"}, {"NODE_PATH", "/env/node"}}, c.windowsRules);
        // Before this layer NODE_PATH holds /home/a/node and then /env/node; the explicit value
        // replaces both.
        const EnvironmentMap explicitVars({{"NODE_PATH", "/mine"}}, c.windowsRules);
        const EnvironmentMap env = buildProcessEnvironment({explicitVars, overlay, parent});
        EXPECT_EQ(env.value(QStringLiteral("PATH")), c.path);
        EXPECT_EQ(env.value(QStringLiteral("NODE_PATH")), QStringLiteral("/mine"));
    }
    const EnvironmentMap parent({{"PATH", "/usr/bin"}, {"VIRTUAL_ENV", "/home/a/venv"}});
    // Both maps name a virtual environment; the one active in the parent has to win over the
    // overlay's.
    const EnvironmentMap overlay({{"PATH", "/env/bin"}, {"VIRTUAL_ENV", "/env/venv"}});
    EXPECT_EQ(buildProcessEnvironment({std::nullopt, overlay, parent}).value(QStringLiteral("VIRTUAL_ENV")), QStringLiteral("/home/a/venv"));

    // Without an overlay the parent passes as it is.
    const EnvironmentMap plain = buildProcessEnvironment({std::nullopt, EnvironmentMap(), parent});
    // The comparison covers the order of the entries too: PATH and VIRTUAL_ENV are merged in the
    // parent's order, and with an empty overlay nothing is merged again.
    EXPECT_EQ(plain, parent);
}

TEST(ProcessEnvironment, MergedPathDropsBlanksAndLaterDuplicates)
{
    // Once case and slashes are evened out, c:\b repeats C:/B and C:\A repeats C:\a, and the two
    // blanks go, so D:\d alone is added from the path value.
    EXPECT_EQ(mergeWorkEnvironmentPath({QStringLiteral("C:\\a"), QStringLiteral("C:/B")},
                                       QStringLiteral(";c:\\b;;C:\\A;D:\\d"), PathStyle::windows),
              QStringLiteral("C:\\a;C:/B;D:\\d"));
}

TEST(ProcessEnvironment, ManagedBashFoldersComeFromTheConfiguredAndSelectedShells)
{
    const EnvironmentMap env({{"QV_GIT_BASH_PATH", "/opt/git/bin/bash"}});
    const QStringList folders = managedWindowsBashBinPaths(env, QStringLiteral("/usr/local/bin/bash"));
    // At least two, not exactly two: an installed MinGit source may add a third folder. The
    // assertion also stops the test before the indexing below could run past the list.
    ASSERT_GE(folders.size(), 2);
    EXPECT_EQ(folders[0], QStringLiteral("/opt/git/bin"));
    EXPECT_EQ(folders[1], QStringLiteral("/usr/local/bin"));
}

TEST(ProcessEnvironment, TheToolSwitchTakesOnlyOneOrTrue)
{
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"", false}};
    for (const auto& [value, enabled] : cases) {
        qputenv("QV_USE_POWERSHELL_TOOL", value);
        EXPECT_EQ(isPowerShellToolEnabled(), enabled) << value;
    }
    qunsetenv("QV_USE_POWERSHELL_TOOL");
}

} // namespace
} // namespace tallisk
