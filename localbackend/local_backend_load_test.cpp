// A few hundred clients through the real backend while slow and hostile clients run beside
// them: every ordinary client is answered, no acknowledged write is lost, no change is missed,
// each hostile client meets its bound, and the process stays within a memory budget.
#include "tests/support/backend_load.h"

#include <cstdio>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// The ordinary clients' buffers, the server's capped queues and the hostile bytes in flight
// take far less; an unread socket's queue without a cap took over a gigabyte.
constexpr qint64 kGrowthBudgetBytes = 200LL * 1024 * 1024;

TEST(BackendLoad, OrdinaryClientsAreAnsweredAndHostileOnesMeetTheirBounds)
{
    test::ScriptedModelServer fast;
    test::ScriptedModelServer silent;
    const test::BackendLoadOptions load;
    TestBackend server([&](LocalBackendOptions& o) { test::boundForLoad(o, load); }, test::BackendLoad::proxySettings(fast, silent));
    const test::BackendLoadResult r = test::BackendLoad(server, fast, silent, load).run();

    EXPECT_TRUE(r.finished) << "not every client was done within the guard";
    EXPECT_TRUE(r.failures.isEmpty()) << r.failures.size() << " failures, the first: " << r.failures.mid(0, 5).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(r.requests, load.clients * (load.rounds * 4 + 1));
    EXPECT_EQ(r.lostWrites, 0);
    EXPECT_EQ(r.missedChanges, 0);
    EXPECT_TRUE(r.hostileSurprises.isEmpty()) << r.hostileSurprises.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(r.hostile.size(), test::BackendLoad::hostileKinds().size());
    EXPECT_TRUE(r.unmet().isEmpty()) << r.unmet().join(QLatin1Char('\n')).toStdString();
    EXPECT_LT(r.peakGrowthBytes, kGrowthBudgetBytes) << r.peakGrowthBytes / (1024 * 1024) << " MB";
    std::printf("[load] %d requests, p99 %.1f ms, peak growth %lld MB\n", r.requests, r.p99Ms(), r.peakGrowthBytes / (1024 * 1024));
}

} // namespace
