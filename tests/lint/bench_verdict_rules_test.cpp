#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A benchmark's verdict on a target is printed by bench::printTarget, which reads a figure that
// was not recorded (NaN) as missed. A verdict of its own ("MISSED" or "met" printed by hand, a
// main that returns success for an absent figure) is a check that cannot fail.
TEST(BenchVerdictRules, EveryVerdictGoesThroughPrintTarget)
{
    const QRegularExpression ownVerdict(QStringLiteral(R"("[^"\n]*\b(MISSED|met)\b[^"\n]*"|//\s*filtered out)"));
    const QString root = tallisk::test::sourceDir() + QStringLiteral("/bench/");
    QStringList found;
    int files = 0;
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("/bench_targets.h")))
            continue;
        ++files;
        const QString text = tallisk::test::sourceText(QStringLiteral("bench/") + path.mid(root.size()));
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (ownVerdict.match(lines[i]).hasMatch())
                found << path.mid(root.size()) + u':' + QString::number(i + 1);
    }
    EXPECT_GT(files, 0) << "the benchmarks were not found under " << root.toStdString();
    EXPECT_EQ(found, QStringList());
}
