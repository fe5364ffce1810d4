/*
 * Checks tables of command lines and exit codes against the interpretation expected for Bash and
 * for PowerShell. Each row is one call, and the defaulted comparison of the result covers both the
 * error flag and the text.
 */
#include "tools/command_semantics.h"

#include "tools/powershell_command_semantics.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using CI = CommandInterpretation;

struct Case {
    const char* command;
    int code;
    CI expected;
};

TEST(CommandSemantics, BashReadsTheBaseCommandOfTheLastSegment)
{
    // In "grep x f && echo ok" the last segment is echo, so 1 is a plain error, while the quoted
    // semicolon in 'a;b' does not split the grep. The name is compared as written: a path or a
    // leading sudo hides the grep. Code -1 counts as success for grep but as an error for make.
    const Case cases[] = {
        {"cat log | grep ERROR", 1, CI::info(QStringLiteral("No matches found"))},
        {"grep x f && echo ok", 1, CI::error(QStringLiteral("Command failed with exit code 1"))},
        {"rg foo", 2, CI::error(QStringLiteral("Command failed with exit code 2"))},
        {"[ -f x ]", 1, CI::info(QStringLiteral("Condition is false"))},
        {"[ -f x ]", 2, CI::error(QStringLiteral("Command failed with exit code 2"))},
        {"test -d y", 1, CI::info(QStringLiteral("Condition is false"))},
        {"diff a b", 0, CI::success()},
        {"diff a b", 1, CI::info(QStringLiteral("Files differ"))},
        {"find / -name x", 1, CI::info(QStringLiteral("Some directories were inaccessible"))},
        {"grep -r 'a;b' .", 1, CI::info(QStringLiteral("No matches found"))},
        {"/usr/bin/grep x", 1, CI::error(QStringLiteral("Command failed with exit code 1"))},
        {"sudo grep x", 1, CI::error(QStringLiteral("Command failed with exit code 1"))},
        {"grep x", -1, CI::success()},
        {"make", -1, CI::error(QStringLiteral("Command failed with exit code -1"))},
        {"echo 'unterminated", 0, CI::success()},
        {"", 3, CI::error(QStringLiteral("Command failed with exit code 3"))},
    };
    // The command and code are streamed so that a failing row can be told from its neighbours.
    for (const Case& c : cases)
        EXPECT_EQ(interpretCommandResult(QString::fromUtf8(c.command), c.code), c.expected) << c.command << " " << c.code;
}

TEST(CommandSemantics, PowerShellKnowsGrepLikeToolsAndRobocopy)
{
    // Unlike the Bash side, a quoted path, upper case and the .EXE ending still lead to rg here.
    // Robocopy codes 0, 2 and 3 are outcomes with their own texts, and 8 is an error.
    const Case cases[] = {
        {"Get-ChildItem | findstr foo", 1, CI::info(QStringLiteral("No matches found"))},
        {"& 'C:\\Tools\\RG.EXE' x", 1, CI::info(QStringLiteral("No matches found"))},
        {"robocopy src dst /E", 3, CI::info(QStringLiteral("Files copied successfully"))},
        {"robocopy src dst /E", 0, CI::info(QStringLiteral("No files copied (already in sync)"))},
        {"robocopy src dst /E", 2, CI::info(QStringLiteral("Robocopy completed (no errors)"))},
        {"robocopy src dst /E", 8, CI::error(QStringLiteral("Command failed with exit code 8"))},
        {"Get-Date;", 0, CI::success()},
        {"git status", 1, CI::error(QStringLiteral("Command failed with exit code 1"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interpretPowerShellCommandResult(QString::fromUtf8(c.command), c.code), c.expected) << c.command;
}

} // namespace
} // namespace tallisk
