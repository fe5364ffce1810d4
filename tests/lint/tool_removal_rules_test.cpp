#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A tool that removes a file the model named removes it through removeJudgedFile, which takes
// away only the file that was judged and leaves a link, a folder or another file put at the
// name since. A removal of its own would go by the name alone.
TEST(ToolRemovalRules, ToolsRemoveFilesOnlyThroughTheJudgedRemoval)
{
    const QRegularExpression ownRemoval(QStringLiteral(R"(QFile::remove\s*\(|\.remove\s*\(\s*\)|::unlink(at)?\s*\(|\bremove\s*\(\s*\w+\.constData|)"
                                                       R"(removeRecursively\s*\(|std::filesystem::remove|QDir\s*\(\s*\)\s*\.remove)"));
    const QStringList found = tallisk::test::sourceLinesMatching(ownRemoval, [](const QString& rel) {
        return rel.startsWith(QLatin1String("tools/"));
    });
    EXPECT_EQ(found, QStringList()) << "a tool removes a file by its name";
}
