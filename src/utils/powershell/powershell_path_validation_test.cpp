#include "utils/powershell/powershell_path_validation.h"

#include "tests/support/powershell_stand_in.h"
#include "utils/permissions/permission_context.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

QvPermissionContext repoContext(PermissionMode mode = PermissionMode::acceptEdits, const QString& repo = QStringLiteral("/repo"))
{
    QvPermissionContext c;
    c.mode = mode;
    c.workingDirectories = WorkingDirSet({repo}, PathStyle::posix);
    c.workingDirectory = repo;
    c.rules.user.deny = {{"Edit", "/repo/secret/**"}};
    return c;
}

BashPathResult check(const QString& command, bool cwdChanged = false, const QString& cwd = QStringLiteral("/repo"))
{
    return checkPowerShellPathConstraints(transformRawPowerShellOutput(ps::simple(command)), repoContext(PermissionMode::acceptEdits, cwd),
                                          cwd, cwdChanged);
}

const char* verdictName(BashPathVerdict v)
{
    return v == BashPathVerdict::passthrough ? "pass" : v == BashPathVerdict::ask ? "ask" : "deny";
}

} // namespace

TEST(PowerShellPathConstraints, VerdictsAndMessages)
{
    const QString unvalidatable =
        QStringLiteral(" uses a parameter or complex path expression that cannot be statically validated and requires manual approval");
    const struct {
        QString command;
        const char* verdict;
        QString message; // checked when not empty
    } cases[] = {
        {QStringLiteral("Get-Content /outside/f.txt"), "ask",
         QStringLiteral("get-content in '/outside/f.txt' was blocked. For security, the app may only access files in the allowed working "
                        "directories for this session: '/repo'.")},
        {QStringLiteral("gc /outside/f.txt"), "ask", QStringLiteral("get-content in '/outside/f.txt' was blocked.")},
        {QStringLiteral("Get-Content a.txt"), "pass", {}},
        {QStringLiteral("Remove-Item /etc -Recurse"), "deny",
         QStringLiteral("Remove-Item on system path '/etc' is blocked. This path is protected from removal.")},
        {QStringLiteral("del '~'"), "deny", {}},
        {QStringLiteral("Set-Content -Path $f -Value x"), "ask", QStringLiteral("set-content") + unvalidatable},
        {QStringLiteral("Set-Content -Path a.txt -Value $x"), "ask", QStringLiteral("set-content") + unvalidatable},
        {QStringLiteral("Invoke-WebRequest https://example.com/a"), "pass", {}},
        {QStringLiteral("Invoke-WebRequest https://example.com/a -OutFile /outside/x.zip"), "ask", {}},
        {QStringLiteral("New-Item -Name a.txt"), "pass", {}},
        {QStringLiteral("New-Item -Path /repo -Name sub/a.txt"), "ask", QStringLiteral("new-item") + unvalidatable},
        {QStringLiteral("Get-Process | Out-File"), "ask",
         QStringLiteral("out-file is a write operation but no target path could be determined; requires manual approval")},
        {QStringLiteral("Get-ChildItem -Recurse -Filter *.txt"), "pass", {}},
        {QStringLiteral("Get-Content -Path:/a,/b"), "ask", QStringLiteral("get-content") + unvalidatable},
        {QStringLiteral("Get-Content -Pa /outside/x"), "ask", QStringLiteral("get-content in '/outside/x' was blocked.")},
        {QStringLiteral("Get-Content -Foo /outside/x"), "ask", QStringLiteral("get-content") + unvalidatable},
        {QStringLiteral("Get-ChildItem > /outside/log.txt"), "ask",
         QStringLiteral("Output redirection to '/outside/log.txt' was blocked. For security, the app may only write to files in the "
                        "allowed working directories for this session: '/repo'.")},
        {QStringLiteral("Get-ChildItem 2>&1 > $null"), "pass", {}},
        {QStringLiteral("Remove-Item /repo/secret/k.txt"), "deny", {}},
        {QStringLiteral("Get-Content /outside/a; Remove-Item /repo/secret/k.txt"), "deny", {}},
        {QStringLiteral("Get-Content /outside/a; Get-Content /outside/b"), "ask", QStringLiteral("get-content in '/outside/a' was blocked.")},
    };
    for (const auto& c : cases) {
        const BashPathResult r = check(c.command);
        EXPECT_STREQ(verdictName(r.verdict), c.verdict) << c.command.toStdString();
        if (!c.message.isEmpty())
            EXPECT_TRUE(r.message.startsWith(c.message)) << c.command.toStdString() << "\n  got: " << r.message.toStdString();
        EXPECT_TRUE(r.suggestions.empty());
        // The user's screen draws these asks from their catalog templates; the model reads the English.
        if (r.verdict == BashPathVerdict::ask && !c.message.isEmpty())
            EXPECT_TRUE(r.shown) << c.command.toStdString();
        if (r.shown)
            EXPECT_EQ(r.shown->english(), r.message) << c.command.toStdString();
    }
}

TEST(PowerShellPathConstraints, DirectoryChangesAndRelativeRemovals)
{
    const BashPathResult cd = check(QStringLiteral("Set-Location sub; Set-Content f.txt hi"), true);
    EXPECT_EQ(cd.verdict, BashPathVerdict::ask);
    EXPECT_EQ(cd.message.toStdString(), "Commands that change directories and write require approval.");
    ASSERT_TRUE(cd.decisionReason);
    EXPECT_EQ(cd.decisionReason->reason, QStringLiteral("Compound command changes directories before writing"));

    // Relative to "/", ./build is a first-level folder.
    const BashPathResult root = check(QStringLiteral("Remove-Item ./build"), false, QStringLiteral("/"));
    EXPECT_EQ(root.verdict, BashPathVerdict::deny);
    EXPECT_EQ(root.message.toStdString(), std::string("Remove-Item on system path './build' is blocked. This path is protected from removal."));

    ParsedCommandElement e = transformRawPowerShellOutput(ps::simple(QStringLiteral("Get-Content x"))).statements[0].commands[0];
    e.args = {QStringLiteral("\u2013Path"), QStringLiteral("x")};
    e.elementTypes.reset();
    EXPECT_EQ(extractPowerShellCommandPaths(e).paths, QStringList{QStringLiteral("x")});
}
