#include "source_lines.h"

#include <gtest/gtest.h>

namespace {

// The allowed-tools entries of a skill's or a command's shell lines are rules the permission
// engine applies; matching an entry against the line's text would let "ls && rm -rf build" run
// under Bash(ls:*).
TEST(PromptShellRules, AllowedToolsEntriesAreNeverMatchedAsText)
{
    const QRegularExpression textMatch(QStringLiteral(R"re(permissionRuleValueFromString\([^;]*\)\s*\.\s*matches\()re"));
    const QStringList found = tallisk::test::sourceLinesMatching(textMatch, [](const QString& rel) {
        return rel.startsWith(QLatin1String("app/")) || rel.startsWith(QLatin1String("utils/shell/"));
    });
    EXPECT_TRUE(found.isEmpty()) << found.join(QStringLiteral("\n")).toStdString();
}

} // namespace
