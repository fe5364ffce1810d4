/*
 * Drives a GlobalSyncController through sign-in, merged requests, backoff, account changes,
 * timeouts, resume and outbox draining. The adapters built by the fixture read their behaviour
 * from a shared record and log there what started, finished or was cancelled, so tests can check
 * order and counts without a backend. Backoff and the resume window follow the manual clock, while
 * script waits and run timeouts pass in real time. Three later tests plug in a real generic
 * service owned by a test device, and there the controller has to be disposed before the device
 * goes away.
 */
#include "services/sync/global_sync_controller.h"

#include "services/sync/dictionary_sync_service.h"
#include "services/sync/generic_sync_service.h"
#include "tests/support/async_test.h"
#include "tests/support/sync_devices.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/time.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// What a scripted domain run does: wait, then answer or fail.
struct Script {
    int waitMs = 0;
    DomainSyncResult result{true, false, std::nullopt};
    // Looked at only after the wait, so a failing run is listed in finished as well before it
    // throws.
    bool fail = false;
};

// Shared by the fixture and the adapters through a shared_ptr, so a run can still log here after
// its adapter has been destroyed.
struct Runs {
    // A domain without an entry gets a default Script on first lookup: no wait and a successful
    // answer.
    std::map<SyncDomain, Script> scripts;
    std::vector<SyncDomain> started;
    std::vector<SyncDomain> finished;
    std::vector<SyncDomain> cancelled;
};

class ScriptedAdapter final : public SyncDomainAdapter {
public:
    ScriptedAdapter(SyncDomain d, std::shared_ptr<Runs> runs) : d_(d), runs_(std::move(runs)) {}
    SyncDomain domain() const override { return d_; }
    // Copies what it needs into the coroutine before the first co_await, so after the wait it no
    // longer touches the adapter. The script is a copy as well: a test that edits it mid-run
    // changes the next run, not this one.
    Task<DomainSyncResult> run() override
    {
        std::shared_ptr<Runs> runs = runs_;
        const SyncDomain d = d_;
        const Script script = runs->scripts[d];
        runs->started.push_back(d);
        try {
            co_await sleepFor(script.waitMs);
        } catch (const CancelledError&) {
            // Logged and passed on: swallowing the cancellation here would let the run carry on
            // and answer as if it had ended normally.
            runs->cancelled.push_back(d);
            throw;
        }
        runs->finished.push_back(d);
        if (script.fail)
            throw std::runtime_error("scripted failure");
        co_return script.result;
    }

private:
    SyncDomain d_;
    std::shared_ptr<Runs> runs_;
};

class ControllerTest : public ::testing::Test {
protected:
    std::shared_ptr<Runs> runs = std::make_shared<Runs>();
    // Declared before the controller, which is given its address, so it is destroyed after it.
    ManualClock clock;
    std::unique_ptr<GlobalSyncController> controller;

    void make(GlobalSyncController::Timings timings = GlobalSyncController::defaultTimings(),
              std::function<std::shared_ptr<GenericSyncService>()> generic = {})
    {
        GlobalSyncController::Services s;
        s.buildAdapters = [runs = runs] {
            SyncDomainAdapters m;
            for (SyncDomain d : kAllSyncDomains)
                m[d] = std::make_unique<ScriptedAdapter>(d, runs);
            return m;
        };
        s.genericService = std::move(generic);
        controller = std::make_unique<GlobalSyncController>(std::move(s), &clock, timings);
    }

    DomainSyncResult pull(SyncDomain d, SyncPriority p = SyncPriority::normal)
    {
        return runTask(controller->requestDomainPull(d, QStringLiteral("test"), p), 10000);
    }
};

TEST_F(ControllerTest, SignInPullsTheFiveDomainsInOrderAndSkipsWhileSignedOut)
{
    make();
    EXPECT_EQ(pull(SyncDomain::memory), DomainSyncResult::skippedResult());
    EXPECT_TRUE(runs->started.empty());

    runTask(controller->onSignedIn(QStringLiteral("u1")));
    // The adapter logs its finish before the controller has recorded the outcome, so five finishes
    // do not yet mean that the statuses are up to date. The wait for the runCount of projectFiles,
    // the last of the five, closes that gap.
    ASSERT_TRUE(waitUntil([&] { return runs->finished.size() == 5; }));
    EXPECT_EQ(runs->started, (std::vector<SyncDomain>{SyncDomain::friendChat, SyncDomain::dodedovChat, SyncDomain::memory,
                                                       SyncDomain::agentMemory, SyncDomain::projectFiles}));
    ASSERT_TRUE(waitUntil([&] { return controller->value().statusOf(SyncDomain::projectFiles).runCount == 1; }));
    const DomainSyncStatus s = controller->value().statusOf(SyncDomain::memory);
    EXPECT_TRUE(s.syncedOnce);
    EXPECT_FALSE(s.inFlight || s.queued);
    EXPECT_TRUE(s.lastSuccessAt);
    EXPECT_FALSE(controller->value().statusOf(SyncDomain::generic).syncedOnce) << "generic is pulled table by table";
}

TEST_F(ControllerTest, RequestsMergeShareInFlightRunsAndTakeTheFirstOfABurstAlone)
{
    make();
    runs->scripts[SyncDomain::dictionary].waitMs = 50;
    runs->scripts[SyncDomain::memory].waitMs = 50;
    runTask(controller->onSignedIn(QStringLiteral("u1")));
    // Lets the sign-in pulls end before the log is cleared, so that only the runs asked for below
    // are compared.
    ASSERT_TRUE(waitUntil([&] { return runs->finished.size() == 5; }));
    runs->started.clear();

    // Low first, then high in the same stretch: the low one is taken alone, then the high one.
    auto low = controller->requestDomainPull(SyncDomain::dictionary, QStringLiteral("a"), SyncPriority::low);
    auto high = controller->requestDomainPull(SyncDomain::memory, QStringLiteral("b"), SyncPriority::high);
    // Two requests for generic, low then high, end in one run. It follows memory, which was asked
    // for earlier at high priority.
    auto lowAgain = controller->requestDomainPull(SyncDomain::generic, QStringLiteral("c"), SyncPriority::low);
    auto raised = controller->requestDomainPull(SyncDomain::generic, QStringLiteral("d"), SyncPriority::high);
    // The dictionary run is in flight by now: a second request shares it.
    auto shared = controller->requestDomainPull(SyncDomain::dictionary, QStringLiteral("e"), SyncPriority::high);
    runTask(std::move(low));
    runTask(std::move(high));
    runTask(std::move(lowAgain));
    runTask(std::move(raised));
    runTask(std::move(shared));
    EXPECT_EQ(runs->started, (std::vector<SyncDomain>{SyncDomain::dictionary, SyncDomain::memory, SyncDomain::generic}));
}

TEST_F(ControllerTest, FailuresBackOffLowPriorityRequestsOnly)
{
    make();
    runTask(controller->onSignedIn(QStringLiteral("u1")));
    ASSERT_TRUE(waitUntil([&] { return runs->finished.size() == 5; }));
    runs->scripts[SyncDomain::generic].fail = true;
    // These pulls have normal priority, so all three really run and fail instead of being skipped
    // by the backoff.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(pull(SyncDomain::generic).ok);
    const DomainSyncStatus s = controller->value().statusOf(SyncDomain::generic);
    EXPECT_EQ(s.lastError, QStringLiteral("scripted failure"));
    EXPECT_EQ(s.runCount, 3);
    // Deadline 20 s after the third failure.
    clock.advanceMs(15000);
    // 15 s have passed and 5 s of the backoff remain, so the low request is skipped without
    // starting a run, while the normal one below goes through.
    const size_t before = runs->started.size();
    EXPECT_EQ(pull(SyncDomain::generic, SyncPriority::low), DomainSyncResult::skippedResult());
    EXPECT_EQ(runs->started.size(), before);
    runs->scripts[SyncDomain::generic].fail = false;
    EXPECT_TRUE(pull(SyncDomain::generic, SyncPriority::normal).ok);
    // Only 15.001 s after the third failure, still before the 20 s deadline, so this low pull can
    // pass only because the success reset the backoff.
    clock.advanceMs(1);
    EXPECT_TRUE(pull(SyncDomain::generic, SyncPriority::low).ok) << "a success clears the backoff";
}

TEST_F(ControllerTest, ARunIsRecordedOnlyForTheAccountItRanFor)
{
    make();
    runTask(controller->onSignedIn(QStringLiteral("u1")));
    ASSERT_TRUE(waitUntil([&] { return runs->finished.size() == 5; }));
    runs->scripts[SyncDomain::dictionary].waitMs = 200;
    runs->scripts[SyncDomain::dictionary].fail = true;
    auto slow = controller->requestDomainPull(SyncDomain::dictionary, QStringLiteral("slow"));
    auto pendingAfter = controller->requestDomainPull(SyncDomain::generic, QStringLiteral("queued"));
    // Without this wait the second sign-in could come before the run has started, and the test
    // would miss the case it is about.
    ASSERT_TRUE(waitUntil([&] { return controller->value().statusOf(SyncDomain::dictionary).inFlight; }));
    runTask(controller->onSignedIn(QStringLiteral("u2")));
    EXPECT_EQ(runTask(std::move(pendingAfter)), DomainSyncResult::skippedResult()) << "a reset answers what still waited";
    // The caller of the old run still gets its failure; it is only kept out of the statuses of u2.
    EXPECT_FALSE(runTask(std::move(slow)).ok);
    const DomainSyncStatus s = controller->value().statusOf(SyncDomain::dictionary);
    EXPECT_EQ(s.runCount, 0);
    EXPECT_FALSE(s.lastError);
    EXPECT_EQ(controller->value().userId, QStringLiteral("u2"));
    // And u2 is not held back by u1's failure.
    runs->scripts[SyncDomain::dictionary] = {};
    EXPECT_TRUE(pull(SyncDomain::dictionary, SyncPriority::low).ok);
}

TEST_F(ControllerTest, ATimedOutRunIsCancelledBeforeTheNextRunOfItsDomain)
{
    GlobalSyncController::Timings t;
    // Well below the 1000 ms the dictionary script waits later, so that run times out. The sign-in
    // runs do not wait at all.
    t.runTimeoutMs = 100;
    make(t);
    runTask(controller->onSignedIn(QStringLiteral("u1")));
    ASSERT_TRUE(waitUntil([&] { return runs->finished.size() == 5; }));
    runs->finished.clear();
    runs->scripts[SyncDomain::dictionary].waitMs = 1000;
    const DomainSyncResult timedOut = pull(SyncDomain::dictionary);
    EXPECT_FALSE(timedOut.ok);
    EXPECT_EQ(controller->value().statusOf(SyncDomain::dictionary).lastError, timedOut.error);
    runs->scripts[SyncDomain::dictionary].waitMs = 0;
    EXPECT_TRUE(pull(SyncDomain::dictionary).ok);
    // The abandoned run stops where it waited: it never comes back to finish after the new one.
    runTask(sleepFor(1100));
    // The 1100 ms pause is longer than the script's 1000 ms, so a run left alive would have
    // finished by now and shown up as a second entry in finished.
    EXPECT_EQ(runs->cancelled, (std::vector<SyncDomain>{SyncDomain::dictionary}));
    EXPECT_EQ(runs->finished, (std::vector<SyncDomain>{SyncDomain::dictionary}));
}

TEST_F(ControllerTest, ResumeCompensatesOnceWithinItsWindow)
{
    make();
    runTask(controller->onSignedIn(QStringLiteral("u1")));
    ASSERT_TRUE(waitUntil([&] { return runs->finished.size() == 5; }));
    runs->started.clear();
    controller->onResumed();
    // 14 s after the first resume is still inside the window, so the second call starts nothing.
    clock.advanceMs(14000);
    controller->onResumed();
    ASSERT_TRUE(waitUntil([&] { return runs->started.size() >= 5; }));
    // Waiting for at least five runs would not notice extra ones; the short pause gives them time
    // to show up.
    runTask(sleepFor(50));
    EXPECT_EQ(runs->started.size(), 5u) << "generic and dictionary never synced, so they are left out";

    EXPECT_TRUE(pull(SyncDomain::generic).ok);
    runs->started.clear();
    // Now 29 s after the resume that started runs, so the window has passed. Generic has synced
    // once by now and joins as the sixth run.
    clock.advanceMs(15000);
    controller->onResumed();
    ASSERT_TRUE(waitUntil([&] { return runs->started.size() >= 6; }));
    EXPECT_EQ(runs->started.back(), SyncDomain::generic);
}

// Table readiness and single-table pulls against a real generic service.
TEST_F(ControllerTest, TableReadinessAndDebouncedTablePulls)
{
    test::SyncDevices devices;
    test::SyncDevice& device = devices.device(QStringLiteral("tables@example.test"));
    // The device owns the service. The empty deleter lets the controller hold a shared_ptr without
    // deleting it a second time.
    std::shared_ptr<GenericSyncService> service(device.sync.get(), [](GenericSyncService*) {});
    make(GlobalSyncController::defaultTimings(), [service] { return service; });
    runTask(controller->onSignedIn(device.sync->userId()));

    device.requests.clear();
    runTask(controller->ensureTableReady(QStringLiteral("not_a_synced_table")));
    EXPECT_FALSE(controller->isTableReady(QStringLiteral("not_a_synced_table")));
    runTask(controller->ensureTableReady(QStringLiteral("orchard_trees")));
    EXPECT_TRUE(controller->isTableReady(QStringLiteral("orchard_trees")));
    runTask(controller->ensureTableReady(QStringLiteral("orchard_trees")));
    EXPECT_EQ(device.requests.filter(QStringLiteral("GET orchard_trees")).size(), 1);

    // Five calls in a row become a single GET; the 700 ms sleep leaves time for the debounce delay
    // and the pull.
    for (int i = 0; i < 5; ++i)
        controller->requestTablePull(QStringLiteral("orchard_care_logs"));
    runTask(sleepFor(700));
    EXPECT_EQ(device.requests.filter(QStringLiteral("GET orchard_care_logs")).size(), 1);
    EXPECT_TRUE(controller->isTableReady(QStringLiteral("orchard_care_logs")));
    // The device is local to this test, while the controller belongs to the fixture and is
    // destroyed later, so it must stop using the service here.
    controller->dispose();
}

// A dictionary table counts as ready only after a pull that succeeded: a failed pull leaves it
// unready and the next read pulls again.
TEST_F(ControllerTest, ADictionaryTableIsReadyOnlyAfterASuccessfulPull)
{
    make();
    runTask(controller->onSignedIn(QStringLiteral("u1")));
    const QString table = QStringLiteral("orchard_species");
    // Both ways to fail: an answer with ok false, and an exception from the adapter.
    for (const Script& failing : {Script{0, DomainSyncResult{false, false, QStringLiteral("offline")}, false}, Script{0, {}, true}}) {
        runs->scripts[SyncDomain::dictionary] = failing;
        runTask(controller->ensureTableReady(table));
        EXPECT_FALSE(controller->isTableReady(table));
    }
    runs->scripts[SyncDomain::dictionary] = Script{};
    runTask(controller->ensureTableReady(table));
    EXPECT_TRUE(controller->isTableReady(table));
    const auto started = runs->started.size();
    runTask(controller->ensureTableReady(table));
    EXPECT_EQ(runs->started.size(), started) << "a ready table is not pulled again";
    controller->dispose();
}

// What waits in the generic outbox goes out at sign-in, on resume and when the backend is back,
// without a pull of the generic domain.
TEST_F(ControllerTest, TheOutboxDrainsAtSignInOnResumeAndWhenTheBackendIsBack)
{
    test::SyncDevices devices;
    test::SyncDevice& device = devices.device(QStringLiteral("outbox@example.test"));
    std::shared_ptr<GenericSyncService> service(device.sync.get(), [](GenericSyncService*) {});
    make(GlobalSyncController::defaultTimings(), [service] { return service; });
    const QString user = device.sync->userId();
    const QString table = QStringLiteral("cooking_recipes");
    // The server is restarted on the same port, so the device finds it again at the address it
    // already uses.
    const quint16 port = devices.server.backend->port();
    // Polls the rows stored on the server, not the device's own database, so true means the upload
    // arrived.
    auto arrived = [&](const char* id) {
        return waitUntil(
            [&] {
                for (const Json& r : devices.serviceRows(table, user))
                    if (jsonString(r, "id") == QLatin1String(id))
                        return true;
                return false;
            },
            15000);
    };
    // Order matters: the first case signs the user in, and the other two run in that session.
    const struct {
        const char* id;
        std::function<void()> trigger;
    } cases[] = {
        {"at-sign-in", [&] { runTask(controller->onSignedIn(user)); }},
        {"on-resume", [&] { controller->onResumed(); }},
        {"backend-back", [&] { controller->onBackendReachable(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // With the server down the upsert ends in the outbox, and it is the trigger fired after
        // the restart that has to send it.
        devices.server.stop();
        EXPECT_EQ(runTask(device.sync->pushUpsert(Json{{"id", c.id}, {"title", "waited"}}, table), 15000), GenericPushResult::queued);
        devices.server.start(port);
        c.trigger();
        EXPECT_TRUE(arrived(c.id));
    }
    // A row on the server does not yet mean that its outbox entry was removed, so the empty outbox
    // is awaited separately.
    EXPECT_TRUE(waitUntil([&] { return runTask(device.db->pendingOps().readPendingKindPrefix(user)).empty(); }, 5000));
    EXPECT_FALSE(controller->value().statusOf(SyncDomain::generic).syncedOnce) << "no pull of the generic domain was asked";
    controller->dispose();
}

TEST_F(ControllerTest, AReconnectingDeviceNeverReplacesANewerEditWithItsOlderOne)
{
    test::SyncDevices devices;
    test::SyncDevice& away = devices.device(QStringLiteral("reconnect@example.test"));
    test::SyncDevice& other = devices.device(QStringLiteral("reconnect@example.test"));
    std::shared_ptr<GenericSyncService> service(away.sync.get(), [](GenericSyncService*) {});
    make(GlobalSyncController::defaultTimings(), [service] { return service; });
    const QString user = away.sync->userId();
    const QString table = QStringLiteral("cooking_recipes");
    const QDateTime t = QDateTime::currentDateTimeUtc();
    const quint16 port = devices.server.backend->port();
    runTask(controller->onSignedIn(user));

    // Edited offline first, then on the other device a minute later.
    devices.server.stop();
    // This edit carries t but reaches the server last; the other one carries t plus 60 s and is
    // uploaded first. The edit time has to decide, not the order of arrival.
    EXPECT_EQ(runTask(away.sync->pushUpsert(Json{{"id", "r1"}, {"title", "older"}, {"updated_at", isoUtc(t)}}, table), 15000),
              GenericPushResult::queued);
    devices.server.start(port);
    EXPECT_EQ(runTask(other.sync->pushUpsert(Json{{"id", "r1"}, {"title", "newer"}, {"updated_at", isoUtc(t.addSecs(60))}}, table), 15000),
              GenericPushResult::uploaded);
    controller->onBackendReachable();
    // An empty outbox shows that the older edit was dealt with; checking the row sooner could pass
    // before it was ever sent.
    EXPECT_TRUE(waitUntil([&] { return runTask(away.db->pendingOps().readPendingKindPrefix(user)).empty(); }, 15000));
    const Json rows = devices.serviceRows(table, user);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "newer");
    controller->dispose();
}

} // namespace
