#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Plugin folders hold what their authors shipped, links included, so every file written there
// (and in the plugins and cache folders around them) goes through the confined writer of
// utils/files, which follows no link and replaces a link by the file.
TEST(PluginFilesRules, PluginFilesAreWrittenOnlyByTheConfinedWriter)
{
    const QRegularExpression opensForWriting(QStringLiteral(
        R"(QIODevice::(WriteOnly|ReadWrite|Append)|\bQSaveFile\b|\bwriteFileAtomically\b|\bofstream\b|\bfopen\s*\(|)"
        R"(\bQFile::copy\b|\bcopy_file\b|\bO_(WRONLY|RDWR|CREAT)\b)"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(opensForWriting,
                                                 [](const QString& rel) { return rel.startsWith(QLatin1String("plugin_system/")); }),
              QStringList());
}
