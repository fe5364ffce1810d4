#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// An explorer copy reads a source only through the open that refuses anything but a regular file
// without waiting on a FIFO; a plain open would hold the copy on a FIFO or read a device for ever.
TEST(ExplorerCopyRules, SourcesAreOpenedOnlyAsRegularFiles)
{
    const QRegularExpression plainOpen(QStringLiteral(R"(\.open\s*\([^)]*ReadOnly|QFile::copy\s*\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(plainOpen, [](const QString& rel) {
        return rel == QLatin1String("app/coding/explorer/cc_explorer_fs_ops.cpp") || rel == QLatin1String("app/coding/explorer/cc_explorer_undo.cpp");
    });
    EXPECT_EQ(found, QStringList());
}
