#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A tool's card and Delete's check read the path the model named, which may be a FIFO, a device
// or a huge file. They read through readRegularFile on a worker, which judges what the path is
// before opening it and stops at a bound; opening a file of their own would go around that.
// readPlanFile is that reader with the plan's bound.
TEST(ToolCardReadsRules, CardsAndDeleteReadOnlyThroughTheRegularFileReader)
{
    const QRegularExpression ownRead(QStringLiteral(R"(\bQFile\s+\w+\s*\(|\bQFile\s*\(|\.readAll\s*\(|QIODevice::ReadOnly|::open\s*\(|\bifstream\b|\bfopen\s*\(|)"
                                                        R"(\bread(?!RegularFile|PlanFile)\w*File\s*\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(ownRead, [](const QString& rel) {
        return rel.startsWith(QLatin1String("app/state/tool_cards/")) || rel.startsWith(QLatin1String("app/dodedov_chat/cards/"));
    });
    EXPECT_EQ(found, QStringList()) << "a card reads a file of its own";
    const QStringList deleteReads = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\.readAll\s*\(|QIODevice::ReadOnly|::open\s*\(|\bread(?!RegularFile)\w*File\s*\()")),
                                                                      [](const QString& rel) { return rel == QLatin1String("tools/file_delete_tool.cpp"); });
    EXPECT_EQ(deleteReads, QStringList()) << "Delete reads a file of its own";
}
