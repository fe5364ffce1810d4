// Compaction runs inside a turn, so whatever it waits on ends with the turn's stop.
#include "source_lines.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk::test;

// A hook dispatched by compaction without the turn's signal keeps a Stopped turn open for as
// long as the hook's process runs.
TEST(CompactionStopRules, CompactionHooksTakeTheTurnsSignal)
{
    QStringList offenders;
    for (const QString& line : sourceLinesMatching(QRegularExpression(QStringLiteral(R"(->dispatch\()")),
                                                   [](const QString& rel) { return rel.startsWith(QLatin1String("services/compact/")); })) {
        const QString rel = line.section(u':', 0, 0);
        const int number = line.section(u':', 1, 1).toInt();
        QFile f(sourceDir() + u'/' + rel);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << rel.toStdString();
        const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        if (number < 1 || number > lines.size() || !lines.at(number - 1).contains(QLatin1String("stoppedBy(")))
            offenders << line + QStringLiteral(" (pass the turn's signal: stoppedBy(options.signal))");
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
