/*
 * Races overlapping saves on worker threads and checks the order of what they wrote, then checks
 * that a write's exception reaches whoever awaits the save.
 */
#include "utils/async/ordered_saves.h"

#include "tests/support/async_test.h"
#include "utils/error.h"

#include <QtCore/QList>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace tallisk;

TEST(OrderedSaves, ALaterSaveIsNeverUndoneByAnEarlierOneAndFailuresReachTheirCaller)
{
    // While one save holds the disk, the next ones wait for it in no set order: the file may
    // skip a state, never go back to one.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        OrderedSaves saves;
        std::mutex logged;
        QList<int> written;
        std::atomic<bool> release = false;
        // Writer 0 spins until release, so if it begins first it keeps the later saves queued
        // behind it.
        const auto writer = [&](int n) -> std::function<void()> {
            return [&, n] {
                while (n == 0 && !release)
                    std::this_thread::yield();
                const std::lock_guard lock(logged);
                written << n;
            };
        };
        std::vector<Task<void>> running;
        for (int n = 0; n < 4; ++n)
            running.push_back(saves.save(QStringLiteral("state.json"), writer(n)));
        // Another file's saves keep their own turns.
        running.push_back(saves.save(QStringLiteral("other.json"), writer(10)));
        // Must come before the waits below: a spinning writer 0 would never finish and they would
        // hang.
        release = true;
        for (Task<void>& task : running)
            test::runTask(std::move(task));
        // Save 3 has the newest turn of its key, so it is never dropped. Workers starting in the
        // order 0, 2, 1, 3 write 0, 2, 3, because save 1 finds a later turn begun.
        EXPECT_TRUE(written.contains(3));
        EXPECT_TRUE(written.contains(10));
        // The other key's 10 may land anywhere, so it is taken out before the order check.
        QList<int> ours = written;
        ours.removeAll(10);
        EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end())) << ours.size();
    }

    OrderedSaves saves;
    std::function<void()> failing = [] { throw Error(ErrorKind::file, QStringLiteral("disk full")); };
    const std::optional<Error> failed = test::failureOf<Error>(saves.save(QStringLiteral("state.json"), std::move(failing)));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::file);
}
