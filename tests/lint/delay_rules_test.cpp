#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

// A delay the code names (a long press, a poll, a debounce, a freeze, a limit) runs on a
// DelayTimer, and a test moves its ManualTimers past it: sleeping through it makes the suite as
// slow as the delay and passes or fails with the machine's load.
TEST(DelayRules, NoTestSleepsThroughADelayTheCodeNames)
{
    // qWait, or a wait for a condition that never holds, for as long as such a delay.
    const QRegularExpression sleepOnDelay(QStringLiteral(
        R"((\bqWait\s*\(|\bwaitUntil\s*\(\s*\[[^\]]*\]\s*\{\s*return false;\s*\}\s*,)[^;]*(\bk[A-Z]\w*Ms\b|mousePressAndHoldInterval|Interval\s*\(\)))"));
    // An animation's duration runs on Qt's animation clock, which no timer of ours drives.
    const QStringList animations{QStringLiteral("ComposerDockArea::kOutMs")};
    QStringList found;
    for (const QString& at : tallisk::test::testLinesMatching(sleepOnDelay)) {
        QFile f(tallisk::test::sourceDir() + QLatin1Char('/') + at.section(u':', 0, 0));
        f.open(QIODevice::ReadOnly);
        const QString line = QString::fromUtf8(f.readAll()).split(u'\n').value(at.section(u':', 1).toInt() - 1);
        if (std::none_of(animations.begin(), animations.end(), [&](const QString& a) { return line.contains(a); }))
            found << at;
    }
    EXPECT_EQ(found, QStringList());
}

// A press held for the platform's interval is timed by a DelayTimer, so its tests hold it on
// their own time; a QTimer beside the interval is a second way around that.
TEST(DelayRules, APressAndHoldIsTimedByADelayTimer)
{
    const QRegularExpression holdInterval(QStringLiteral(R"(mousePressAndHoldInterval|\bk\w*(LongPress|Hold)\w*Ms\b)"));
    const QRegularExpression qtTimer(QStringLiteral(R"(\bQTimer\b)"));
    QStringList holders;
    for (const QString& at : tallisk::test::sourceLinesMatching(holdInterval, [](const QString&) { return true; }))
        holders << at.section(u':', 0, 0).mid(4);
    holders.removeDuplicates();
    QStringList found;
    for (const QString& rel : holders) {
        const QString stem = rel.section(u'.', 0, 0);
        const QStringList pair{stem + QStringLiteral(".h"), stem + QStringLiteral(".cpp")};
        found << tallisk::test::sourceLinesMatching(qtTimer, [&](const QString& r) { return pair.contains(r); });
    }
    found.removeDuplicates();
    EXPECT_EQ(found, QStringList());
}
