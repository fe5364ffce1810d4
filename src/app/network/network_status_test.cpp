/*
 * Tests how failures and successes move the status, how reports reach the hooked notifier, and
 * which errors count as transient. Time has two independent parts: the clock gives failures their
 * age, and the timers trigger the recheck. A recovery therefore needs the clock moved past the
 * window first and a tick afterwards.
 */
#include "app/network/network_status.h"

#include "tests/support/async_test.h"
#include "utils/network_error.h"
#include "utils/time.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// The recovery tick is shortened; the clock decides what counts as recent.
constexpr int kTickMs = 20;

TEST(NetworkStatusTest, DegradesByRecentFailuresAndRecovers)
{
    ManualClock clock;
    ManualTimers timers;
    NetworkStatusNotifier n(clock, kTickMs);
    // Records each change signal, so a needless extra change would show up as well as a wrong
    // final state.
    QList<NetworkStatus> seen;
    QObject::connect(&n, &NotifierBase::changed, [&] { seen << n.state(); });

    n.markFailure();
    EXPECT_EQ(n.state(), NetworkStatus::reconnecting);
    // Ticks while the failure is recent keep waiting.
    clock.advanceMs(30000);
    // The failure is 30 s old, half the window, so these ticks must leave it in the list and start
    // the timer again.
    timers.advanceMs(kTickMs * 3);
    EXPECT_TRUE(n.recoveryPending());
    EXPECT_EQ(n.state(), NetworkStatus::reconnecting);
    // 30 s and 31 s make 61 s, just past the 60 s window, so the next tick drops the failure.
    clock.advanceMs(31000);
    timers.advanceMs(kTickMs);
    ASSERT_TRUE(test::waitUntil([&] { return n.state() == NetworkStatus::online; }));
    EXPECT_EQ(seen, (QList<NetworkStatus>{NetworkStatus::reconnecting, NetworkStatus::online}));
}

TEST(NetworkStatusTest, ThreeFailuresWithinAMinuteAreOfflineUntilASuccess)
{
    ManualClock clock;
    // The long tick keeps the recheck out of the way; here the status moves by reports alone.
    NetworkStatusNotifier n(clock, 60000);
    n.markFailure();
    // 61 s is longer than the window, so each new failure pushes out the one before and the count
    // stays at 1.
    clock.advanceMs(61000);
    n.markFailure();
    clock.advanceMs(61000);
    n.markFailure();
    EXPECT_EQ(n.state(), NetworkStatus::reconnecting); // 61 s apart never reach offline
    // With the failure just reported, these two make three at the same clock time.
    n.markFailure();
    n.markFailure();
    EXPECT_EQ(n.state(), NetworkStatus::offline);
    clock.advanceMs(61000);
    n.markFailure(); // fewer than three recent ones: offline stays offline
    EXPECT_EQ(n.state(), NetworkStatus::offline);
    n.markSuccess();
    EXPECT_EQ(n.state(), NetworkStatus::online);
    // A success also stops the recheck, which would have nothing left to wait for.
    EXPECT_FALSE(n.recoveryPending());
    n.markFailure();
    EXPECT_EQ(n.state(), NetworkStatus::reconnecting); // the earlier failures were forgotten
}

TEST(NetworkStatusTest, ReportsGoToTheHookedNotifierOnly)
{
    ManualClock clock;
    reportNetworkFailure(); // no notifier yet: dropped
    {
        // The block destroys the notifier while the hook still points at it, which sets up the
        // last report below.
        NetworkStatusNotifier n(clock, 60000);
        setNetworkStatusHook(&n);
        reportNetworkFailure();
        EXPECT_EQ(n.state(), NetworkStatus::reconnecting);
        reportNetworkSuccess();
        EXPECT_EQ(n.state(), NetworkStatus::online);
        EXPECT_FALSE(n.recoveryPending());
    }
    reportNetworkFailure(); // the notifier is gone: dropped, not a crash
    // The diagnostics summary cuts this text at its last dot, so the format matters beyond
    // display.
    EXPECT_EQ(toString(NetworkStatus::offline), QStringLiteral("NetworkStatus.offline"));
}

} // namespace
} // namespace tallisk

namespace tallisk {
namespace {

// The type and failure kind decide, not the message: a plain runtime_error that says
// "SocketException" is not transient. The null case must return before the rethrow, which needs a
// real exception.
TEST(TransientNetworkErrorTest, OnlyAnUnreachableBackendCounts)
{
    struct Case {
        std::exception_ptr error;
        bool transient;
    };
    const Case cases[] = {
        {std::make_exception_ptr(NetworkError(NetworkFailure::hostLookup, QStringLiteral("Failed host lookup"))), true},
        {std::make_exception_ptr(NetworkError(NetworkFailure::refused, QStringLiteral("refused"))), true},
        {std::make_exception_ptr(NetworkError(NetworkFailure::reset, QStringLiteral("reset"))), true},
        {std::make_exception_ptr(NetworkError(NetworkFailure::timeout, QStringLiteral("slow"))), true},
        {std::make_exception_ptr(NetworkError(NetworkFailure::tls, QStringLiteral("handshake"))), false},
        {std::make_exception_ptr(NetworkError(NetworkFailure::httpStatus, QStringLiteral("500"), {}, 500)), false},
        {std::make_exception_ptr(NetworkError(NetworkFailure::cancelled, QStringLiteral("gone"))), false},
        {std::make_exception_ptr(std::runtime_error("SocketException")), false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isTransientNetworkError(c.error), c.transient);
}

} // namespace
} // namespace tallisk
