/*
 * Runs failing detached tasks through the start-up error hooks and watches whether the network
 * status leaves online. The hooks are installed and made network aware first, and then each case
 * spawns a task that throws a prepared error. The cases share one notifier and nothing in the loop
 * sets it back, so the case that changes the status has to come last.
 */
#include "app/startup_error_hooks.h"

#include "app/network/network_status.h"
#include "utils/async/task.h"
#include "utils/async/timeout.h"
#include "utils/network_error.h"
#include "utils/time.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

Task<void> failWith(std::exception_ptr error)
{
    co_await sleepFor(0);
    std::rethrow_exception(error);
}

// Before the graceful shutdown handlers exist, unawaited work that only found the backend out
// of reach shows as a network failure, and nothing else does.
TEST(StartupErrorHooks, OnlyTransientNetworkErrorsReachTheNetworkStatus)
{
    test::TempAppRoot root;
    NetworkStatusNotifier status(Clock::system());
    setNetworkStatusHook(&status);
    installStartupErrorHooks();
    makeStartupErrorHooksNetworkAware();

    struct Case {
        const char* name;
        std::exception_ptr error;
        bool network;
    };
    const Case cases[] = {
        {"HTTP answer", std::make_exception_ptr(NetworkError(NetworkFailure::httpStatus, QStringLiteral("503"), {}, 503)), false},
        {"plain error", std::make_exception_ptr(std::runtime_error("broken")), false},
        {"host lookup", std::make_exception_ptr(NetworkError(NetworkFailure::hostLookup, QStringLiteral("no host"))), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spawnDetached(failWith(c.error), "start-up test");
        // An expected change may take up to 3000 ms and ends the wait early, while an expected
        // absence has to sit out the whole 200 ms.
        const bool reported = waitUntil([&] { return status.state() != NetworkStatus::online; }, c.network ? 3000 : 200);
        EXPECT_EQ(reported, c.network);
    }
    // The hook points at the local notifier, so it is cleared before that goes out of scope.
    setNetworkStatusHook(nullptr);
}

} // namespace
