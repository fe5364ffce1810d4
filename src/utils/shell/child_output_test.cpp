/*
 * Runs real bash children that write far more than the budgets hold, once with an owner that keeps
 * everything and once with a sink that releases each piece. Both tests wait for the process to
 * finish, then check the byte counts.
 */
#include "utils/shell/child_output.h"

#include "tests/support/async_test.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::waitUntil;

// Starting is left to the test, so that a ChildOutput can connect to the process before any output
// exists.
struct Flood {
    QProcess process;
    bool finished = false;
    explicit Flood(const QString& script)
    {
        process.setProgram(QStringLiteral("bash"));
        process.setArguments({QStringLiteral("-c"), script});
        QObject::connect(&process, &QProcess::finished, [this] { finished = true; });
    }
};

TEST(ChildOutput, KeepsEachStreamWithinItsBudgetAndTheChildRunsToItsEnd)
{
    // 40 MB on each stream through 1 MB and 64 KB budgets: the child is never left blocked on a
    // full pipe, what is kept is the first bytes, and the owner hears of each stream once.
    Flood flood(QStringLiteral("head -c 40000000 /dev/zero | tr '\\0' o & head -c 40000000 /dev/zero | tr '\\0' e >&2; wait"));
    ChildOutput output(flood.process, 1 << 20, 64 << 10);
    QList<QProcess::ProcessChannel> told;
    output.onExceeded([&](QProcess::ProcessChannel c) { told << c; });
    flood.process.start();
    ASSERT_TRUE(waitUntil([&] { return flood.finished; }, 60000));
    EXPECT_EQ(flood.process.exitCode(), 0);
    EXPECT_EQ(output.standardOutput(), QByteArray(1 << 20, 'o'));
    EXPECT_EQ(output.standardError(), QByteArray(64 << 10, 'e'));
    // 38951424 bytes dropped; with the 1048576 kept, every byte written is accounted for.
    EXPECT_EQ(output.droppedBytes(QProcess::StandardOutput), 40000000 - (1 << 20));
    EXPECT_EQ(output.droppedBytes(QProcess::StandardError), 40000000 - (64 << 10));
    // Either stream may pass its budget first, so the order is not checked; a stream told twice
    // would still fail the comparison.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (QList<QProcess::ProcessChannel>{QProcess::StandardOutput, QProcess::StandardError}));
}

TEST(ChildOutput, AStreamThatIsConsumedAndReleasedNeverPassesItsBudget)
{
    Flood flood(QStringLiteral("head -c 20000000 /dev/zero"));
    // The error budget is zero, so a single byte on standard error would also set exceeded.
    ChildOutput output(flood.process, 64 << 10, 0);
    qint64 seen = 0;
    bool exceeded = false;
    output.onStandardOutput([&](const QByteArray& bytes) {
        EXPECT_LE(bytes.size(), 64 << 10);
        seen += bytes.size();
        // Without this, the sink would get the first 65536 bytes and the rest would be dropped.
        output.release(QProcess::StandardOutput, bytes.size());
    });
    output.onExceeded([&](QProcess::ProcessChannel) { exceeded = true; });
    flood.process.start();
    ASSERT_TRUE(waitUntil([&] { return flood.finished; }, 60000));
    EXPECT_EQ(seen, 20000000);
    EXPECT_FALSE(exceeded);
    EXPECT_TRUE(output.standardOutput().isEmpty()) << "a sink keeps nothing back";
}

} // namespace
} // namespace tallisk
