#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A time limit (withTimeout) waits on a DelayTimer, so a test that holds a ManualTimers moves past
// it; a QTimer for it would wait in real time again.
TEST(TimeLimitRules, TheRuntimesTimeLimitWaitsOnADelayTimer)
{
    const QString source = tallisk::test::sourceText(QStringLiteral("src/utils/async/timeout.cpp"));
    const qsizetype from = source.indexOf(QLatin1String("detail::startTimer("));
    ASSERT_GE(from, 0);
    const QString body = source.mid(from, source.indexOf(QLatin1String("\n}\n"), from) - from);
    EXPECT_TRUE(body.contains(QLatin1String("DelayTimer"))) << body.toStdString();
    EXPECT_FALSE(body.contains(QLatin1String("QTimer"))) << body.toStdString();
    // The limits of the header's helpers all come from that timer.
    EXPECT_FALSE(tallisk::test::sourceText(QStringLiteral("src/utils/async/timeout.h")).contains(QLatin1String("QTimer")));
}

// A test whose watchdog is sized from a delay the code names ("Foo::kLimitMs + 3000") waits that
// delay out in real time; it holds a ManualTimers and moves past the delay instead.
TEST(TimeLimitRules, NoTestsWatchdogIsSizedFromADelayTheCodeNames)
{
    const QRegularExpression sizedFromDelay(
        QStringLiteral(R"(\b(runTask|waitUntil|failureOf\s*<[^>]*>)\s*\(.*,\s*(\w+::)+k[A-Z]\w*Ms\s*(\+|\*|\)))"));
    EXPECT_EQ(tallisk::test::testLinesMatching(sizedFromDelay), QStringList());
}
