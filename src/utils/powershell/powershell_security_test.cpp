#include "utils/powershell/powershell_security.h"

#include "tests/support/powershell_stand_in.h"
#include "utils/powershell/powershell_clm_types.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Compares as std::string because GoogleTest prints that readably on a mismatch. Both sides go
// through QString first, so literals and QString values can be mixed.
#define EXPECT_EQ_TEXT(a, b) EXPECT_EQ(QString(a).toStdString(), QString(b).toStdString())

// Uses the real transform and does not fill ParsedPowerShellCommand by hand, so a change in how
// raw output is converted shows up in these verdicts too.
ParsedPowerShellCommand standInParsed(const QString& command)
{
    return transformRawPowerShellOutput(ps::simple(command));
}

// An ask result with an empty message comes out as an empty string, which matches no expected text
// here, so it still fails.
QString verdictOf(const ParsedPowerShellCommand& p)
{
    const PsSecurityResult r = powershellCommandIsSafe(p);
    return r.verdict == PsSecurityVerdict::passthrough ? QStringLiteral("pass") : r.message;
}

} // namespace

// Each row pins one message even where several checks could apply, so the table also guards which
// check answers. `Invoke-Command {Get-Process}` must give the dangerous-cmdlet text and not the
// general script-block one.
TEST(PowerShellSecurity, CommandsAndTheirVerdicts)
{
    const QString elevated = QStringLiteral("Command requests elevated privileges");
    const QString nested = QStringLiteral("Command spawns a nested PowerShell process which cannot be validated");
    const QString encoded = QStringLiteral("Command uses encoded parameters which obscure intent");
    // Neighbouring rows mark where a rule starts and stops. Reading `$env:PATH` with Get-Content
    // passes while Remove-Item on `$env:FOO` asks. In the `-ArgumentList x
    // System.Text.StringBuilder` row, x belongs to the parameter, so the type has to come from the
    // next positional word.
    const struct {
        // Parameters appear in forms the check has to treat alike: shortened (`-EncodedC`), with a
        // slash, with an en or em dash for the hyphen, and with the value joined by a colon. The
        // row with the quoted, backticked RunAs also needs both removed before the value matches.
        QString command;
        // Compared in full, so rewording a message in the checker means changing its rows. Some
        // messages quote the name as typed (`icm`), others the full cmdlet name (`% Kill` reports
        // ForEach-Object).
        QString verdict;
    } cases[] = {
        {QStringLiteral("Get-ChildItem -Recurse"), QStringLiteral("pass")},
        {QStringLiteral("iex $code"), QStringLiteral("Command uses Invoke-Expression which can execute arbitrary code")},
        {QStringLiteral("Get-Date | IEX"), QStringLiteral("Command uses Invoke-Expression which can execute arbitrary code")},
        {QStringLiteral("& $tool -x"), QStringLiteral("Command name is a dynamic expression which cannot be statically validated")},
        {QStringLiteral("powershell -e SQBFAFgA"), encoded},
        // -ec is the host's alias of -EncodedCommand, in every spelling a parameter takes.
        {QStringLiteral("pwsh -ec SQBFAFgA"), encoded},
        {QStringLiteral("pwsh /EC SQBFAFgA"), encoded},
        {QStringLiteral("pwsh \u2014ec:SQBFAFgA"), encoded},
        {QStringLiteral("pwsh -EncodedC SQBFAFgA"), encoded},
        {QStringLiteral("C:\\Windows\\powershell.exe -EncodedCommand SQBFAFgA"), encoded},
        {QStringLiteral("pwsh /e SQBFAFgA"), encoded},
        {QStringLiteral("pwsh \u2013enc SQBFAFgA"), encoded},
        {QStringLiteral("pwsh -c {Get-Process}"), nested},
        {QStringLiteral("pwsh -NoProfile"), nested},
        {QStringLiteral("Start-BitsTransfer -Source http://x/a"), QStringLiteral("Command downloads files via BITS transfer")},
        {QStringLiteral("certutil.exe -URLcache -f http://x/a a.exe"), QStringLiteral("Command uses certutil to download from a URL")},
        {QStringLiteral("bitsadmin /transfer j http://x/a C:\\a"), QStringLiteral("Command downloads files via BITS transfer")},
        {QStringLiteral("Add-Type -TypeDefinition x"), QStringLiteral("Command compiles and loads .NET code")},
        {QStringLiteral("New-Object -com WScript.Shell"), QStringLiteral("Command instantiates a COM object which may have execution capabilities")},
        {QStringLiteral("New-Object System.Net.WebClient"),
         QStringLiteral("New-Object instantiates .NET type 'System.Net.WebClient' outside the ConstrainedLanguage allowlist")},
        {QStringLiteral("New-Object -Ty System.Diagnostics.Process"),
         QStringLiteral("New-Object instantiates .NET type 'System.Diagnostics.Process' outside the ConstrainedLanguage allowlist")},
        {QStringLiteral("New-Object -TypeName:System.IO.FileInfo"),
         QStringLiteral("New-Object instantiates .NET type 'System.IO.FileInfo' outside the ConstrainedLanguage allowlist")},
        {QStringLiteral("New-Object -ArgumentList x System.Text.StringBuilder"),
         QStringLiteral("New-Object instantiates .NET type 'System.Text.StringBuilder' outside the ConstrainedLanguage allowlist")},
        {QStringLiteral("New-Object PSObject"), QStringLiteral("pass")},
        {QStringLiteral("New-Object System.Object"), QStringLiteral("pass")},
        {QStringLiteral("Start-Job -FilePath x.ps1"), QStringLiteral("Start-Job -FilePath executes an arbitrary script file")},
        {QStringLiteral("icm x.ps1"), QStringLiteral("icm with positional string argument binds to -FilePath and executes a script file")},
        {QStringLiteral("ii a.exe"), QStringLiteral("Invoke-Item opens files with the default handler (ShellExecute). On executable files this runs arbitrary code.")},
        {QStringLiteral("schtasks /CREATE /tn x"), QStringLiteral("schtasks with create/change modifies scheduled tasks (persistence primitive)")},
        {QStringLiteral("Register-ScheduledTask -TaskName x"), QStringLiteral("Register-ScheduledTask creates or modifies a scheduled task (persistence primitive)")},
        {QStringLiteral("Get-Process | ForEach-Object -Mem Kill"),
         QStringLiteral("ForEach-Object -MemberName invokes methods by string name which cannot be validated")},
        {QStringLiteral("Get-Process | % Kill"),
         QStringLiteral("ForEach-Object with positional string argument binds to -MemberName and invokes methods by name")},
        {QStringLiteral("Start-Process cmd -Verb RunAs"), elevated},
        {QStringLiteral("saps cmd -Verb:RunAs"), elevated},
        {QStringLiteral("start cmd /v:runas"), elevated},
        {QStringLiteral("Start-Process cmd \u2013Verb runas"), elevated},
        {QStringLiteral("Start-Process cmd -Verb:'Run`As'"), elevated},
        {QStringLiteral("Start-Process pwsh.exe"), QStringLiteral("Start-Process launches a nested PowerShell process which cannot be validated")},
        {QStringLiteral("Start-Process 'C:\\x\\powershell.exe'"),
         QStringLiteral("Start-Process launches a nested PowerShell process which cannot be validated")},
        {QStringLiteral("Invoke-Command {Get-Process}"),
         QStringLiteral("Command contains script block with dangerous cmdlet that may execute arbitrary code")},
        {QStringLiteral("Get-ChildItem | Where-Object {$_}"), QStringLiteral("Command contains script block that may execute arbitrary code")},
        {QStringLiteral("where {$_} | Sort-Object {$_} | ft"), QStringLiteral("pass")},
        {QStringLiteral("Get-Item $(Get-Location)"), QStringLiteral("Command contains subexpressions $()")},
        {QStringLiteral("Write-Output \"$HOME\""), QStringLiteral("Command contains expandable strings with embedded expressions")},
        {QStringLiteral("Get-ChildItem @params"), QStringLiteral("Command uses splatting (@variable)")},
        {QStringLiteral("Get-Item $f.FullName"), QStringLiteral("Command invokes .NET methods")},
        {QStringLiteral("Get-Content $env:PATH"), QStringLiteral("pass")},
        {QStringLiteral("Remove-Item $env:FOO"), QStringLiteral("Command modifies environment variables")},
        {QStringLiteral("ipmo evil"), QStringLiteral("Command loads, installs, or downloads a PowerShell module or script, which can execute arbitrary code")},
        {QStringLiteral("Set-Alias ls rm"), QStringLiteral("Command creates or modifies an alias or variable that can affect future command resolution")},
        {QStringLiteral("sv x 1"), QStringLiteral("Command creates or modifies an alias or variable that can affect future command resolution")},
        {QStringLiteral("Invoke-CimMethod -ClassName Win32_Process"),
         QStringLiteral("Invoke-CimMethod can spawn arbitrary processes via WMI/CIM (Win32_Process Create)")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdictOf(standInParsed(c.command)).toStdString(), c.verdict.toStdString()) << c.command.toStdString();
}

// Covers verdicts that rest on facts about the whole parse and not on one command's name or
// arguments.
TEST(PowerShellSecurity, ParseLevelFacts)
{
    // Get-ChildItem raises nothing by itself, so only the cleared flag can produce this message:
    // an invalid parse has to ask and must not fall through to a pass.
    ParsedPowerShellCommand bad = standInParsed(QStringLiteral("Get-ChildItem"));
    bad.valid = false;
    EXPECT_EQ_TEXT(verdictOf(bad), QStringLiteral("Could not parse command for security analysis"));

    ParsedPowerShellCommand stop = standInParsed(QStringLiteral("cmd --% /c dir"));
    stop.hasStopParsing = true;
    EXPECT_EQ_TEXT(verdictOf(stop), QStringLiteral("Command uses stop-parsing token (--%)"));

    // An assignment is a statement and not a command, so it is assembled by hand. The statement
    // type marks the write, and the variable list names its target without the dollar sign.
    ps::Parse assign;
    ps::Statement s;
    s.type = QStringLiteral("AssignmentStatementAst");
    s.text = QStringLiteral("$env:PATH = 'x'");
    assign.statements = {ps::statement(s)};
    assign.variables = {QStringLiteral("env:PATH")};
    EXPECT_EQ_TEXT(verdictOf(transformRawPowerShellOutput(ps::parse(assign, s.text))), QStringLiteral("Command modifies environment variables"));

    ParsedPowerShellCommand typed = standInParsed(QStringLiteral("Get-Date"));
    // The first two literals reduce to allowed names, int and system.string, so the third is the
    // one reported. The message quotes it as written, not normalized.
    typed.typeLiterals = QStringList{QStringLiteral("int"), QStringLiteral("System.String[]"), QStringLiteral("Collections.Generic.List[string]")};
    EXPECT_EQ_TEXT(verdictOf(typed), QStringLiteral("Command uses .NET type [Collections.Generic.List[string]] outside the ConstrainedLanguage allowlist"));
    // Letter case and an array suffix must not matter: `hashtable[]` is looked up as hashtable.
    typed.typeLiterals = QStringList{QStringLiteral("INT"), QStringLiteral("system.string"), QStringLiteral("hashtable[]")};
    EXPECT_EQ_TEXT(verdictOf(typed), QStringLiteral("pass"));
}

TEST(PowerShellSecurity, TypeNamesAndExecutables)
{
    // Pins the size so that an entry added to or dropped from the allowlist is noticed; a
    // deliberate change has to update this number.
    EXPECT_EQ(clmAllowedTypes().size(), 139);
    EXPECT_EQ(normalizeTypeName(QStringLiteral("System.String[]")), QStringLiteral("system.string"));
    // Generic arguments are cut off, so a generic type is looked up by its outer name alone.
    EXPECT_EQ(normalizeTypeName(QStringLiteral("Dictionary[string,int]")), QStringLiteral("dictionary"));
    // Only the last path component counts, with either slash, in any letter case and with an
    // optional .exe.
    for (const char* yes : {"pwsh", "PowerShell.EXE", "C:\\x\\pwsh.exe", "/usr/bin/pwsh"})
        EXPECT_TRUE(isPowerShellExecutable(QString::fromUtf8(yes))) << yes;
    // The name must match whole: pwsh2 does not count, nor does a folder called pwsh that holds
    // another program.
    for (const char* no : {"pwsh2", "powershell_ise.exe", "C:\\pwsh\\x.exe"})
        EXPECT_FALSE(isPowerShellExecutable(QString::fromUtf8(no))) << no;
}
