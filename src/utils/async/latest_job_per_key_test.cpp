#include "utils/async/latest_job_per_key.h"

#include <QtCore/QList>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace tallisk;

// While a job of a key runs, the ones asked for after it collapse into the newest: a key's jobs
// run in the order asked, the last one always, and another key's job is not lost among them.
TEST(LatestJobPerKey, ABurstRunsItsNewestJobLastAndNoKeyIsLost)
{
    LatestJobPerKey jobs;
    std::mutex logged;
    QList<int> ran;
    QList<QString> others;
    std::atomic<bool> started = false, release = false;
    jobs.ask(QStringLiteral("draft"), [&] {
        started = true;
        while (!release)
            std::this_thread::yield();
        const std::lock_guard lock(logged);
        ran << 0;
    });
    while (!started)
        std::this_thread::yield();
    for (int n = 1; n <= 200; ++n)
        jobs.ask(QStringLiteral("draft"), [&, n] {
            const std::lock_guard lock(logged);
            ran << n;
        });
    jobs.ask(QStringLiteral("other"), [&] {
        const std::lock_guard lock(logged);
        others << QStringLiteral("other");
    });
    release = true;
    jobs.drain();
    EXPECT_EQ(ran, (QList<int>{0, 200}));
    EXPECT_EQ(others, QList<QString>{QStringLiteral("other")});
}
