/*
 * Feeds tables of command strings to the read-only check, the accept-edits check and the link
 * detection, and compares each verdict with the expected one. The parsed() helper builds the parse
 * that the checks receive, and the permission checks also get the raw text, so both must come from
 * the same string. Many rows differ from a neighbour in one trait, which pins down the trait that
 * decides the verdict. Failures print the command, since the loops would otherwise not show which
 * row broke.
 */
#include "utils/powershell/powershell_read_only.h"

#include "tests/support/powershell_stand_in.h"
#include "utils/powershell/powershell_mode_validation.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Goes through the production transform rather than filling the structure by hand, so the rows
// also depend on how transformRawPowerShellOutput maps raw output.
ParsedPowerShellCommand parsed(const QString& command)
{
    return transformRawPowerShellOutput(ps::simple(command));
}

} // namespace

TEST(PowerShellReadOnly, CommandsThatOnlyRead)
{
    // Read neighbouring rows as pairs: `hostname` only prints while `hostname newname` sets a
    // name, and `route -4 print` shows that a flag may come before the verb. Redirections split
    // the same way: $null and stream merging leave the command read-only, a file target does not.
    const struct {
        QString command;
        bool readOnly;
    } cases[] = {
        {QStringLiteral("Get-ChildItem -Recurse -Filter *.txt"), true},
        {QStringLiteral("gci -Rec"), false}, // abbreviations are not recognised
        {QStringLiteral("Get-Content -Path:a.txt"), true},
        {QStringLiteral("Get-Content -Path:$env:USERPROFILE\\x"), false},
        {QStringLiteral("Get-ChildItem -VERBOSE -ErrorAction:Stop"), true},
        {QStringLiteral("Get-ChildItem \u2013Verbose"), true},
        {QStringLiteral("Write-Output \"hi $x\""), false},
        {QStringLiteral("echo hello"), true},
        {QStringLiteral("Format-Table -AutoSize"), true},
        {QStringLiteral("Format-Table {$_}"), false},
        {QStringLiteral("Get-Process | Sort-Object CPU | Select-Object -First 5"), true},
        {QStringLiteral("Get-Process | Sort-Object CPU | Out-File a.txt"), false},
        {QStringLiteral("Get-Process | Out-Null"), true},
        {QStringLiteral("Get-Process | C:\\x\\tool.exe"), false},
        {QStringLiteral("where.exe git"), true},
        {QStringLiteral("ipconfig.exe /all"), false},
        {QStringLiteral("ipconfig /all"), true},
        {QStringLiteral("ipconfig /release"), false},
        {QStringLiteral("ipconfig foo"), false},
        {QStringLiteral("route print"), true},
        {QStringLiteral("route -4 print"), true},
        {QStringLiteral("route"), false},
        {QStringLiteral("route add"), false},
        {QStringLiteral("hostname"), true},
        {QStringLiteral("hostname newname"), false},
        {QStringLiteral("git status"), true},
        {QStringLiteral("git log --oneline"), true},
        {QStringLiteral("git --no-pager log"), true},
        {QStringLiteral("git -C x status"), false},
        {QStringLiteral("git -c core.pager=x log"), false},
        {QStringLiteral("git --git-dir=x log"), false},
        {QStringLiteral("git ls-remote origin"), true},
        {QStringLiteral("git ls-remote https://x/y"), false},
        {QStringLiteral("git ls-remote git@host:x"), false},
        {QStringLiteral("git push"), false},
        {QStringLiteral("docker ps -a"), true},
        {QStringLiteral("docker logs $x"), false},
        {QStringLiteral("dotnet --info"), true},
        {QStringLiteral("dotnet"), false},
        {QStringLiteral("dotnet build"), false},
        {QStringLiteral("gh pr list"), false},
        {QStringLiteral("Set-Location x; Get-ChildItem"), false},
        {QStringLiteral("Set-Location x"), true},
        {QStringLiteral("Get-ChildItem > $null"), true},
        {QStringLiteral("Get-ChildItem 2>&1"), true},
        {QStringLiteral("Get-ChildItem > out.txt"), false},
        {QStringLiteral("Remove-Item a.txt"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isReadOnlyCommand(c.command, parsed(c.command)), c.readOnly) << c.command.toStdString();
    // Blank text is refused even though the parse passed with it holds a command, so the text has
    // to be checked as well.
    EXPECT_FALSE(isReadOnlyCommand(QStringLiteral("  "), parsed(QStringLiteral("x"))));
}

TEST(PowerShellReadOnly, NamesAndValueLeaks)
{
    for (const char* name : {"ls", "Get-ChildItem", "GCI", "get-childitem"})
        EXPECT_EQ(resolveToCanonical(QString::fromUtf8(name)), QStringLiteral("get-childitem")) << name;
    EXPECT_EQ(resolveToCanonical(QStringLiteral("git.exe")), QStringLiteral("git"));
    // The suffix goes first and the alias is resolved second: where.exe becomes where, which is
    // the alias of Where-Object.
    EXPECT_EQ(resolveToCanonical(QStringLiteral("where.exe")), QStringLiteral("where-object"));
    // A name with a path is only lower-cased. It keeps its folder and suffix, so a program in some
    // folder does not turn into the plain name git.
    EXPECT_EQ(resolveToCanonical(QStringLiteral("C:\\x\\git.exe")), QStringLiteral("c:\\x\\git.exe"));
    // ndr and mount are aliases of New-PSDrive, which maps a drive instead of moving to a folder,
    // yet they must count here too.
    for (const char* name : {"cd", "Push-Location", "popd", "ndr", "mount"})
        EXPECT_TRUE(isCwdChangingCmdlet(QString::fromUtf8(name))) << name;

    // The element pointer refers into the local parse p, so the call has to finish before p goes
    // out of scope. at(0) throws if the parse yields no statement or command.
    const auto leaks = [](const QString& command) {
        const ParsedPowerShellCommand p = parsed(command);
        return argLeaksValue(command, &p.statements.at(0).commands.at(0));
    };
    EXPECT_TRUE(leaks(QStringLiteral("Write-Output $secret")));
    // The variable sits behind a colon inside the parameter's own argument, so looking at separate
    // arguments alone would not find it.
    EXPECT_TRUE(leaks(QStringLiteral("Write-Output -InputObject:$secret")));
    EXPECT_TRUE(leaks(QStringLiteral("Select-Object @(1)")));
    // Single quotes make the dollar sign literal in PowerShell, so nothing is expanded.
    EXPECT_FALSE(leaks(QStringLiteral("Write-Output 'a$b'")));
    EXPECT_FALSE(argLeaksValue(QString(), nullptr));
}

TEST(PowerShellAcceptEdits, FileCmdletsWithConstantArguments)
{
    // The first two rows hold the same command and differ only in acceptEdits, which shows that
    // the mode grants the permission. In a pipeline, Out-Null and Format-Table may follow the
    // write, while Out-File may not because it writes a second file.
    const struct {
        QString command;
        bool acceptEdits;
        bool allowed;
    } cases[] = {
        {QStringLiteral("Set-Content a.txt hello"), false, false},
        {QStringLiteral("Set-Content a.txt hello"), true, true},
        {QStringLiteral("Add-Content a.txt x | Out-Null"), true, true},
        {QStringLiteral("Remove-Item a.txt"), true, true},
        {QStringLiteral("rm a.txt"), true, true},
        {QStringLiteral("Remove-Item $x"), true, false},
        {QStringLiteral("Remove-Item $(Get-Item)"), true, false},
        {QStringLiteral("Remove-Item {x}"), true, false},
        {QStringLiteral("Set-Content a.txt x | Format-Table"), true, true},
        {QStringLiteral("Set-Content a.txt x | Out-File b.txt"), true, false},
        {QStringLiteral("New-Item a.txt"), true, false},
        {QStringLiteral("Copy-Item a b"), true, false},
        {QStringLiteral("Set-Location sub; Set-Content a.txt x"), true, false},
        {QStringLiteral("Set-Location sub"), true, false},
        {QStringLiteral("Set-Content a.txt x; New-Item -ItemType SymbolicLink l"), true, false},
        {QStringLiteral("C:\\x\\tool.exe a"), true, false},
    };
    // Only the allow verdict counts as allowed; the comparison treats the remaining verdicts
    // alike.
    for (const auto& c : cases)
        EXPECT_EQ(checkPowerShellPermissionMode(parsed(c.command), c.command, c.acceptEdits).verdict == PsModeVerdict::allow, c.allowed)
            << c.command.toStdString();

    // Built by hand to get an IfStatementAst with a nested command. A Set-Content with the same
    // constant arguments is allowed in the table above, so the passthrough here comes from the
    // surrounding if.
    ps::Statement s;
    s.type = QStringLiteral("IfStatementAst");
    s.text = QStringLiteral("if ($true) { Set-Content a.txt x }");
    s.nested = {ps::command(QStringLiteral("Set-Content a.txt x"), {QStringLiteral("Set-Content"), QStringLiteral("a.txt"), QStringLiteral("x")})};
    ps::Parse p;
    p.statements = {ps::statement(s)};
    EXPECT_EQ(checkPowerShellPermissionMode(transformRawPowerShellOutput(ps::parse(p, s.text)), s.text, true).verdict,
              PsModeVerdict::passthrough);
}

TEST(PowerShellAcceptEdits, LinkCreatingNewItem)
{
    // The true rows vary the spelling: a shortened name, the Type alias, a slash or em dash as
    // prefix, a value after a colon or in quotes. The false rows change one condition each: `-i`
    // is too short, File is no link type, and Set-Content is not New-Item.
    const struct {
        QString command;
        bool link;
    } cases[] = {
        {QStringLiteral("New-Item -ItemType SymbolicLink -Path l -Target t"), true},
        {QStringLiteral("New-Item -it:junction l"), true},
        {QStringLiteral("ni /Type HardLink l"), true},
        {QStringLiteral("New-Item \u2014ItemType 'SymbolicLink' l"), true},
        {QStringLiteral("New-Item -i SymbolicLink l"), false},
        {QStringLiteral("New-Item -ItemType File l"), false},
        {QStringLiteral("Set-Content -ItemType SymbolicLink"), false},
    };
    // Only the first command of the first statement is examined, so each row must hold a single
    // command.
    for (const auto& c : cases)
        EXPECT_EQ(isSymlinkCreatingCommand(parsed(c.command).statements.at(0).commands.at(0)), c.link) << c.command.toStdString();
}
