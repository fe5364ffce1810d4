#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// Rows held in memory while the disk is full (sessions, one-time token marks) are acknowledged
// only once the reserve file keeps them: every place that holds one writes the reserve, or
// takes the row back, right after.
TEST(HeldRowsRules, EveryRowHeldOnAFullDiskIsKeptInTheReserve)
{
    static const QRegularExpression holds(QStringLiteral(R"(held(Sessions|TokenMarks)_\[)"));
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& rel, const QString& text) {
        for (auto m = holds.globalMatch(text); m.hasNext();) {
            const auto hit = m.next();
            const QString after = text.mid(hit.capturedEnd(), 500);
            // Restoring a row taken back, or reading one back at start, is no new hold.
            const QString line = text.mid(text.lastIndexOf(u'\n', hit.capturedStart()) + 1, 200).section(u'\n', 0, 0);
            if (line.contains(QLatin1String("= *before")) || line.contains(QLatin1String("refreshTokens.removeLast")) || text.left(hit.capturedStart()).endsWith(QLatin1String("HeldSessionRows& rows = ")) || text.left(hit.capturedStart()).endsWith(QLatin1String("HeldTokenMarks& marks = ")))
                continue;
            if (!after.contains(QLatin1String("persistHeld()")) && !after.contains(QLatin1String("keepHeldMarkOrRefuse(")))
                offenders << rel + u':' + QString::number(text.left(hit.capturedStart()).count(u'\n') + 1);
        }
    });
    EXPECT_TRUE(offenders.isEmpty()) << "a row held on a full disk without the reserve:\n" << offenders.join(u'\n').toStdString();
}
