#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Edit and Write scan what they would write for credentials through the two refusals of
// file_write_collaborators.cpp, which run the scan on a worker: the text can be most of a
// large file. A scan called anywhere else in the tools would run on the loop.
TEST(WriteSecretScanRules, TheToolsScanOnlyThroughTheRefusalsThatRunOffTheLoop)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bsecretScan\s*\(|\bscanForSecrets\s*\(|\bsecretRuleIds\s*\()")),
        [](const QString& rel) { return rel.startsWith(QLatin1String("tools/")) && rel != QLatin1String("tools/file_write_collaborators.cpp"); });
    EXPECT_EQ(found, QStringList()) << "a tool scans for secrets outside the refusals that run on a worker";
}
