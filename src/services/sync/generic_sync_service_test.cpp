#include "services/sync/generic_sync_service.h"

#include "platform/backend/backend_error.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/skewed_clock.h"
#include "tests/support/sync_devices.h"
#include "utils/error.h"
#include "utils/network_error.h"
#include "utils/async/completer.h"
#include "utils/time.h"

#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtTest/QSignalSpy>

#include <future>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::SyncDevice;
using tallisk::test::SyncDevices;

namespace {

constexpr int kGenericSyncWaitMs = 20000;

template <typename T>
T runGenericSync(Task<T> t)
{
    return runTask(std::move(t), kGenericSyncWaitMs);
}

Json tree(const QString& id, const QString& name, const QString& updatedAt = {})
{
    Json row{{"id", id}, {"name", name}};
    if (!updatedAt.isEmpty())
        row["updated_at"] = updatedAt;
    return row;
}

// The backend's copy of one of the user's rows.
std::optional<Json> serverRow(SyncDevices& devices, const QString& table, const QString& user, const QString& id)
{
    for (const Json& r : devices.serviceRows(table, user))
        if (r["id"] == id.toStdString())
            return std::optional<Json>(std::in_place, r);
    return std::nullopt;
}
std::vector<PendingOp> outbox(SyncDevice& d) { return runGenericSync(d.db->pendingOps().readPendingKindPrefix(d.sync->userId())); }

// Two devices back from being apart: first one sends what it queued, then the other; both pull.
void drainThenPull(SyncDevice& first, SyncDevice& second, const QString& table)
{
    for (SyncDevice* d : {&first, &second})
        runGenericSync(d->sync->drainPending());
    for (SyncDevice* d : {&first, &second})
        runGenericSync(d->sync->pullTable(table));
}

int countOf(const QStringList& requests, const QString& text) { return int(requests.filter(text).size()); }

class GenericSyncTest : public ::testing::Test {
protected:
    SyncDevices devices;
};

TEST_F(GenericSyncTest, TwoDevicesOfOneUserConvergeThroughPushesAndPulls)
{
    SyncDevice& a = devices.device(QStringLiteral("grower@example.test"));
    SyncDevice& b = devices.device(QStringLiteral("grower@example.test"));
    ASSERT_EQ(a.sync->userId(), b.sync->userId());

    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(tree(QStringLiteral("t1"), QStringLiteral("Fig 🌱")), QStringLiteral("orchard_trees"))), GenericPushResult::uploaded);
    // The local row comes from the backend's answer, with its sequence number.
    const auto onA = runGenericSync(a.db->trees().getTree(QStringLiteral("t1")));
    ASSERT_TRUE(onA);
    EXPECT_GT(onA->userSeq.value_or(0), 0);

    EXPECT_EQ(runGenericSync(b.sync->pullTable(QStringLiteral("orchard_trees"))), 1);
    const auto onB = runGenericSync(b.db->trees().getTree(QStringLiteral("t1")));
    ASSERT_TRUE(onB);
    EXPECT_EQ(parseJson(onB->entityJson)["name"], "Fig 🌱");

    // B edits a bucket row and deletes the tree; A sees both.
    EXPECT_EQ(runGenericSync(b.sync->pushUpsert(Json{{"id", "p1"}, {"name", "Balcony"}, {"kind", "user"}}, QStringLiteral("projects"))), GenericPushResult::uploaded);
    EXPECT_EQ(runGenericSync(b.sync->pushDelete(QStringLiteral("t1"), QStringLiteral("orchard_trees"))), GenericPushResult::uploaded);
    const GenericPullResult pulled = runGenericSync(a.sync->pull());
    EXPECT_FALSE(pulled.error) << pulled.toString().toStdString();
    EXPECT_EQ(pulled.counts.value(QStringLiteral("orchard_trees")), 1);
    EXPECT_EQ(pulled.counts.value(QStringLiteral("projects")), 1);
    EXPECT_TRUE(runGenericSync(a.db->trees().getTree(QStringLiteral("t1")))->deletedAt);
    EXPECT_EQ(runGenericSync(a.db->genericRows().listGenericRows(QStringLiteral("projects"), a.sync->userId())).size(), 1u);

    // Nothing new: no rows, cursors stay.
    const qint64 cursor = runGenericSync(a.db->cursors().readCursor(a.sync->userId(), QStringLiteral("orchard_trees")));
    EXPECT_EQ(runGenericSync(a.sync->pullTable(QStringLiteral("orchard_trees"))), 0);
    EXPECT_EQ(runGenericSync(a.db->cursors().readCursor(a.sync->userId(), QStringLiteral("orchard_trees"))), cursor);
}

TEST_F(GenericSyncTest, OfflineUpsertsQueueCoalescedAndDrainWhenTheBackendIsBack)
{
    SyncDevice& a = devices.device(QStringLiteral("offline@example.test"));
    const quint16 port = devices.server.backend->port();
    devices.server.stop();
    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(tree(QStringLiteral("t1"), QStringLiteral("first")), QStringLiteral("orchard_trees"))), GenericPushResult::queued);
    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(tree(QStringLiteral("t1"), QStringLiteral("second")), QStringLiteral("orchard_trees"))), GenericPushResult::queued);
    EXPECT_EQ(runGenericSync(a.sync->pushDelete(QStringLiteral("gone"), QStringLiteral("projects"))), GenericPushResult::queued);
    ASSERT_EQ(outbox(a).size(), 2u) << "the second upsert of t1 replaced the first";
    // Still offline: the drain keeps everything and counts the attempts.
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 0);
    EXPECT_EQ(outbox(a)[0].attempts, 1);

    devices.server.start(port);
    // The delete of a row the backend never had keeps failing and stays queued; the upsert goes.
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 1);
    const auto left = outbox(a);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, QStringLiteral("generic_delete:projects"));
    const Json rows = devices.serviceRows(QStringLiteral("orchard_trees"), a.sync->userId());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "second");
    EXPECT_TRUE(runGenericSync(a.db->trees().getTree(QStringLiteral("t1"))));
}

// Its owner stops the service before the backend client goes: a push in flight and any later
// one end without a query, and the change waits in the outbox.
TEST_F(GenericSyncTest, AStoppedServiceSendsNothingAndKeepsTheChangeQueued)
{
    SyncDevice& a = devices.device(QStringLiteral("stopped@example.test"));
    Task<GenericPushResult> inFlight = a.sync->pushUpsert(tree(QStringLiteral("t1"), QStringLiteral("first")), QStringLiteral("orchard_trees"));
    a.sync->stop();
    EXPECT_THROW(runGenericSync(std::move(inFlight)), CancelledError);
    EXPECT_THROW(runGenericSync(a.sync->drainPending()), CancelledError);
    EXPECT_EQ(outbox(a).size(), 1u);
    EXPECT_TRUE(devices.serviceRows(QStringLiteral("orchard_trees"), a.sync->userId()).empty());
}

TEST_F(GenericSyncTest, ARefusedPushIsReportedAndKeptUntilALaterWriteOfTheRow)
{
    SyncDevice& a = devices.device(QStringLiteral("refused@example.test"));
    QSignalSpy rejected(a.sync.get(), &GenericSyncService::pushRejected);
    // A column the table does not have is the backend's refusal, not an outage.
    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(Json{{"id", "t1"}, {"no_such_column", 1}}, QStringLiteral("orchard_trees"))), GenericPushResult::error);
    ASSERT_EQ(rejected.size(), 1);
    const auto refusal = rejected[0][0].value<PushRefusal>();
    EXPECT_EQ(refusal.table, QStringLiteral("orchard_trees"));
    EXPECT_EQ(refusal.rowId, QStringLiteral("t1"));
    EXPECT_EQ(refusal.reason, PushRefusal::Reason::kept);
    // A schema this device is ahead of is not the row's fault: it waits, and the drain reports it again.
    ASSERT_EQ(outbox(a).size(), 1u);
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 0);
    EXPECT_EQ(rejected.size(), 2);
    EXPECT_EQ(outbox(a)[0].attempts, 1);
    // A later write of the row takes its place.
    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(tree(QStringLiteral("t1"), QStringLiteral("fixed")), QStringLiteral("orchard_trees"))),
              GenericPushResult::uploaded);
    EXPECT_TRUE(outbox(a).empty());
    // Another user's row cannot be taken over either.
    SyncDevice& other = devices.device(QStringLiteral("other@example.test"));
    EXPECT_EQ(runGenericSync(other.sync->pushUpsert(Json{{"id", "x"}, {"user_id", a.sync->userId()}}, QStringLiteral("projects"))), GenericPushResult::error);
    EXPECT_TRUE(devices.serviceRows(QStringLiteral("projects"), a.sync->userId()).empty());
}

// A row id that is another account's on the backend is refused at every send: the change leaves
// the outbox instead of waiting there for good, and the user hears which item and why, whether
// it was refused when made or when a later drain sent it.
TEST_F(GenericSyncTest, AChangeRefusedForGoodLeavesTheOutboxAndNamesTheItem)
{
    SyncDevice& owner = devices.device(QStringLiteral("owner@example.test"));
    SyncDevice& other = devices.device(QStringLiteral("taker@example.test"));
    const QString table = QStringLiteral("projects");
    for (const char* id : {"p-direct", "p-drained"})
        ASSERT_EQ(runGenericSync(owner.sync->pushUpsert(Json{{"id", id}, {"name", "Orchard"}, {"kind", "user"}}, table)), GenericPushResult::uploaded);
    QSignalSpy rejected(other.sync.get(), &GenericSyncService::pushRejected);
    auto offline = test::offlineSwitch(*other.client);

    EXPECT_EQ(runGenericSync(other.sync->pushUpsert(Json{{"id", "p-direct"}, {"name", "Balcony"}, {"kind", "user"}}, table)), GenericPushResult::error);
    *offline = true;
    EXPECT_EQ(runGenericSync(other.sync->pushUpsert(Json{{"id", "p-drained"}, {"name", "Roof"}, {"kind", "user"}}, table)), GenericPushResult::queued);
    EXPECT_EQ(outbox(other).size(), 1u) << "an outage keeps the change";
    *offline = false;
    EXPECT_EQ(runGenericSync(other.sync->drainPending()), 1);
    EXPECT_TRUE(outbox(other).empty());
    EXPECT_EQ(runGenericSync(other.sync->drainPending()), 0);

    ASSERT_EQ(rejected.size(), 2) << "each refusal is told once";
    const std::pair<const char*, const char*> told[] = {{"p-direct", "Balcony"}, {"p-drained", "Roof"}};
    for (int i = 0; i < 2; ++i) {
        const auto r = rejected[i][0].value<PushRefusal>();
        EXPECT_EQ(r.rowId, QString::fromLatin1(told[i].first));
        EXPECT_EQ(r.itemName, QString::fromLatin1(told[i].second));
        EXPECT_EQ(r.reason, PushRefusal::Reason::notOwner) << r.message.toStdString();
        EXPECT_TRUE(r.leftOutbox());
    }
    const Json rows = devices.serviceRows(table, owner.sync->userId());
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& row : rows)
        EXPECT_EQ(row["name"], "Orchard");
}

// B sends an edit of a row A wrote again after B last pulled it: B's edit goes out only over
// the version it was made on. An older edit than A's is dropped for A's; a newer one goes out
// on A's version; one made without a newer row B could not read is refused and kept.
TEST_F(GenericSyncTest, AChangeGoesOutOnlyOverTheVersionItWasMadeOn)
{
    enum class Theirs { older, newer, unreadable };
    struct Case {
        const char* name;
        Theirs theirs;
    };
    const Case cases[] = {{"their edit is newer", Theirs::newer}, {"their edit is older", Theirs::older}, {"their row is unreadable here", Theirs::unreadable}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("version%1@example.test").arg(n);
        // Row ids are the backend's keys across users: each case has its own.
        const QString id = QStringLiteral("t%1").arg(n++);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        const QString table = QStringLiteral("orchard_trees");
        const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-60);
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("first"), isoUtc(t0)), table)), GenericPushResult::uploaded);
        runGenericSync(b.sync->pullTable(table));
        const QString mine = isoUtc(t0.addSecs(20));
        const QString theirs = isoUtc(t0.addSecs(c.theirs == Theirs::older ? 10 : 30));
        // A writes the row again between B's pull and B's send.
        auto raced = std::make_shared<bool>(false);
        const Theirs kind = c.theirs;
        b.client->http().addInterceptor([this, &a, &b, raced, kind, table, theirs, id](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            if (!*raced && r.method != "GET" && r.url.path().endsWith(QLatin1String("/orchard_trees"))) {
                *raced = true;
                if (kind == Theirs::unreadable) {
                    BackendQuery q = devices.service().from(table);
                    q.update(Json{{"name", "theirs"}, {"created_at", nullptr}}).eq(QStringLiteral("id"), id);
                    co_await q.execute();
                    co_await b.sync->pullTable(table);
                } else {
                    co_await a.sync->pushUpsert(tree(id, QStringLiteral("theirs"), theirs), table);
                }
            }
            co_return co_await next(std::move(r));
        });
        QSignalSpy rejected(b.sync.get(), &GenericSyncService::pushRejected);
        const GenericPushResult result = runGenericSync(b.sync->pushUpsert(tree(id, QStringLiteral("mine"), mine), table));
        const Json onServer = devices.serviceRows(table, b.sync->userId());
        ASSERT_EQ(onServer.size(), 1u);
        const auto onB = runGenericSync(b.db->trees().getTree(id));
        ASSERT_TRUE(onB);
        switch (c.theirs) {
        case Theirs::newer:
            EXPECT_EQ(onServer[0]["name"], "theirs");
            EXPECT_EQ(parseJson(onB->entityJson)["name"], "theirs");
            EXPECT_TRUE(outbox(b).empty());
            break;
        case Theirs::older:
            EXPECT_EQ(result, GenericPushResult::uploaded);
            EXPECT_EQ(onServer[0]["name"], "mine");
            EXPECT_EQ(parseJson(onB->entityJson)["name"], "mine");
            EXPECT_EQ(onB->userSeq, onServer[0]["user_seq"].get<qint64>());
            EXPECT_TRUE(outbox(b).empty());
            break;
        case Theirs::unreadable:
            EXPECT_EQ(result, GenericPushResult::error);
            EXPECT_EQ(rejected.size(), 1);
            EXPECT_EQ(onServer[0]["name"], "theirs");
            ASSERT_EQ(outbox(b).size(), 1u);
            // The drain keeps it back too.
            runGenericSync(b.sync->drainPending());
            EXPECT_EQ(devices.serviceRows(table, b.sync->userId())[0]["name"], "theirs");
            EXPECT_EQ(outbox(b).size(), 1u);
            break;
        }
    }
}

// A tree has one recipe of each kind on the backend, whatever row id a device gave it: a device
// that chose offline meets the other device's row of that tree and kind, and the newer choice
// holds on both devices and the server, with one row.
TEST_F(GenericSyncTest, AChoiceMadeOfflineMeetsTheOtherDevicesRowOfTheSameKey)
{
    struct Case {
        const char* name;
        bool theirsFirst;
        bool theyRemoved;
        bool mineHolds;
    };
    const Case cases[] = {
        {"their choice came first", true, false, true},
        {"their choice came later", false, false, false},
        {"they chose and removed it first", true, true, true},
    };
    const QString table = QStringLiteral("orchard_tree_recipe_selections");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids and trees are the backend's keys across users: each case has its own.
        const QString email = QStringLiteral("choice%1@example.test").arg(++n);
        const QString tree = QStringLiteral("fig%1").arg(n);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        const QString user = a.sync->userId();
        auto offline = test::offlineSwitch(*a.client);
        // The first choice is made well before the second.
        auto choice = [&](const QString& id, const char* recipe, bool first) {
            const QString now = isoUtc(QDateTime::currentDateTimeUtc().addSecs(first ? -20 : 0));
            return Json{{"id", id},         {"user_id", user},       {"tree_id", tree}, {"recipe_kind", "soil"},
                        {"recipe_id", recipe}, {"selected_at", now}, {"created_at", now}, {"updated_at", now}};
        };
        auto theirs = [&] {
            ASSERT_EQ(runGenericSync(b.sync->pushUpsert(choice(QStringLiteral("theirs%1").arg(n), "B", c.theirsFirst), table)), GenericPushResult::uploaded);
            if (c.theyRemoved)
                ASSERT_EQ(runGenericSync(b.sync->pushDelete(QStringLiteral("theirs%1").arg(n), table)), GenericPushResult::uploaded);
        };
        if (c.theirsFirst)
            theirs();
        *offline = true;
        const Json mine = choice(QStringLiteral("mine%1").arg(n), "A", !c.theirsFirst);
        runGenericSync(a.sync->writeLocalUpsert(mine, table, LocalGenericRowsCompanion::insert(table, jsonString(mine, "id"), user, toJsonText(mine),
                                                                                              QDateTime::currentDateTimeUtc()).values()));
        EXPECT_EQ(runGenericSync(a.sync->pushUpsert(mine, table)), GenericPushResult::queued);
        if (!c.theirsFirst)
            theirs();
        *offline = false;
        runGenericSync(a.sync->drainPending());
        runGenericSync(b.sync->pullTable(table));

        const char* holds = c.mineHolds ? "A" : "B";
        const Json onServer = devices.serviceRows(table, user);
        ASSERT_EQ(onServer.size(), 1u) << onServer.dump();
        EXPECT_EQ(onServer[0]["recipe_id"], holds);
        EXPECT_TRUE(onServer[0]["deleted_at"].is_null());
        for (SyncDevice* d : {&a, &b}) {
            const auto shown = runGenericSync(d->db->genericRows().listGenericRows(table, user));
            ASSERT_EQ(shown.size(), 1u) << (d == &a ? "A" : "B");
            EXPECT_EQ(shown[0].id, jsonString(onServer[0], "id"));
            EXPECT_EQ(parseJson(shown[0].entityJson)["recipe_id"], holds);
        }
        EXPECT_TRUE(outbox(a).empty());
    }
}

// The backend dates no write after its own now; a device whose clock is an hour fast dates its
// offline changes by the backend's clock, so they neither win over a later edit nor delete it,
// also when it has only read from the backend so far.
TEST_F(GenericSyncTest, AFastClockNeitherWinsAnEditNorDeletesANewerOne)
{
    const QString table = QStringLiteral("orchard_trees");
    const struct {
        const char* name;
        bool deletes;
        bool wroteFirst;
    } cases[] = {{"an edit", false, true}, {"a delete", true, true}, {"an edit before any write", false, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("fast%1@example.test").arg(n);
        const QString id = QStringLiteral("fast-tree%1").arg(n++);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        const test::SkewedClock fast(test::kHourMs);
        b.sync->useClock(fast);
        auto offline = test::offlineSwitch(*b.client);
        if (c.wroteFirst) {
            // B's first write, online: the backend keeps its own time, not B's later one.
            ASSERT_EQ(runGenericSync(b.sync->pushUpsert(tree(id, QStringLiteral("first"), isoUtc(fast.nowUtc())), table)), GenericPushResult::uploaded);
            const std::optional<QDateTime> stamped = parseIsoUtc(jsonString(devices.serviceRows(table, b.sync->userId())[0], "updated_at"));
            ASSERT_TRUE(stamped);
            EXPECT_LE(*stamped, QDateTime::currentDateTimeUtc());
        } else {
            // B has the tree from a pull and has sent nothing yet.
            ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("first"), isoUtc(QDateTime::currentDateTimeUtc())), table)),
                      GenericPushResult::uploaded);
            EXPECT_EQ(runGenericSync(b.sync->pullTable(table)), 1);
        }

        *offline = true;
        // B's offline edit was made some seconds before A's: more than the second a reply's Date
        // leaves open.
        if (c.deletes)
            EXPECT_EQ(runGenericSync(b.sync->pushDelete(id, table)), GenericPushResult::queued);
        else
            EXPECT_EQ(runGenericSync(b.sync->pushUpsert(tree(id, QStringLiteral("older, fast clock"), isoUtc(fast.nowUtc().addSecs(-5))), table)),
                      GenericPushResult::queued);
        runGenericSync(a.sync->pullTable(table));
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("newer"), isoUtc(QDateTime::currentDateTimeUtc())), table)),
                  GenericPushResult::uploaded);

        *offline = false;
        runGenericSync(b.sync->drainPending());
        const Json onServer = devices.serviceRows(table, b.sync->userId());
        ASSERT_EQ(onServer.size(), 1u);
        EXPECT_EQ(onServer[0]["name"], "newer");
        EXPECT_TRUE(onServer[0]["deleted_at"].is_null());
        const auto onB = runGenericSync(b.db->trees().getTree(id));
        ASSERT_TRUE(onB);
        EXPECT_EQ(parseJson(onB->entityJson)["name"], "newer");
        EXPECT_FALSE(onB->deletedAt);
        EXPECT_TRUE(outbox(b).empty());
    }
}

// A change made offline while the device's clock was off (the offset known from replies) and
// sent after the clock was set right keeps the time it was made: a slow clock's newer edit or
// delete still wins over the other device's older edit, a fast clock's older edit still gives way.
TEST_F(GenericSyncTest, AClockSetBetweenAChangeAndItsSendDoesNotMoveTheChange)
{
    const QString table = QStringLiteral("orchard_trees");
    const struct {
        const char* name;
        qint64 skew;
        bool deletes;
        bool bIsNewer;
    } cases[] = {{"slow clock, newer edit", -test::kHourMs, false, true},
                 {"slow clock, newer delete", -test::kHourMs, true, true},
                 {"fast clock, older edit", test::kHourMs, false, false},
                 {"fast clock, older delete", test::kHourMs, true, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("set-clock%1@example.test").arg(n);
        const QString id = QStringLiteral("set-clock-tree%1").arg(n++);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        test::SkewedClock clock(c.skew);
        b.sync->useClock(clock);
        const auto offline = test::offlineSwitch(*b.client);
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("first"), isoUtc(QDateTime::currentDateTimeUtc().addSecs(-60))), table)),
                  GenericPushResult::uploaded);
        ASSERT_EQ(runGenericSync(b.sync->pullTable(table)), 1);

        // The earlier of the two changes was made some seconds before the other.
        auto aEdits = [&] {
            ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("from a"), isoUtc(QDateTime::currentDateTimeUtc().addSecs(c.bIsNewer ? -5 : 0))), table)),
                      GenericPushResult::uploaded);
        };
        if (c.bIsNewer)
            aEdits();
        *offline = true;
        if (c.deletes)
            runGenericSync(b.sync->writeLocalDelete(id, table, clock.nowUtc().addSecs(c.bIsNewer ? 0 : -5)));
        else
            EXPECT_EQ(runGenericSync(b.sync->pushUpsert(tree(id, QStringLiteral("from b"), isoUtc(clock.nowUtc().addSecs(c.bIsNewer ? 0 : -5))), table)),
                      GenericPushResult::queued);
        if (!c.bIsNewer)
            aEdits();
        clock.skewMs = 0;
        *offline = false;
        runGenericSync(b.sync->drainPending());
        runGenericSync(b.sync->pullTable(table));

        const Json onServer = devices.serviceRows(table, a.sync->userId());
        ASSERT_EQ(onServer.size(), 1u);
        EXPECT_EQ(!onServer[0]["deleted_at"].is_null(), c.deletes && c.bIsNewer);
        if (!c.deletes || !c.bIsNewer)
            EXPECT_EQ(onServer[0]["name"], c.bIsNewer ? "from b" : "from a");
        EXPECT_TRUE(outbox(b).empty());
    }
}

// A device's clock stepped while the application runs (set right, set wrong, nudged by a time
// service) between its last answered write and its next change: that change is dated by the
// backend's clock to the same precision as before the step, so a change of the other device
// made a quarter of a second earlier or later still keeps its place, whichever way the step went.
TEST_F(GenericSyncTest, AClockSteppedMidRunDatesTheNextChangeAsFinelyAsBefore)
{
    const QString table = QStringLiteral("orchard_trees");
    const struct {
        const char* name;
        qint64 stepMs;
        bool bIsNewer;
    } cases[] = {{"set an hour ahead, newer change", test::kHourMs, true},  {"set an hour ahead, older change", test::kHourMs, false},
                 {"set an hour back, newer change", -test::kHourMs, true},  {"set an hour back, older change", -test::kHourMs, false},
                 {"nudged ahead, older change", 1500, false},               {"nudged back, newer change", -1500, true}};
    constexpr qint64 kApartMs = 250;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("stepped-clock%1@example.test").arg(n);
        const QString id = QStringLiteral("stepped-clock-tree%1").arg(n++);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        test::SkewedClock clock;
        b.sync->useClock(clock);
        // Each device has had a write stamped by the backend, which tells its clock to the millisecond.
        for (SyncDevice* d : {&a, &b})
            ASSERT_EQ(runGenericSync(d->sync->pushUpsert(tree(QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("warm-up"),
                                                               isoUtc(d->sync->clock().nowUtc().addSecs(30))),
                                                          table)),
                      GenericPushResult::uploaded);
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("first"), isoUtc(QDateTime::currentDateTimeUtc().addSecs(-60))), table)),
                  GenericPushResult::uploaded);
        ASSERT_GE(runGenericSync(b.sync->pullTable(table)), 1);

        const auto offline = test::offlineSwitch(*b.client);
        *offline = true;
        clock.skewMs = c.stepMs;
        const auto aEdits = [&](qint64 earlierMs) {
            ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("from a"), isoUtc(QDateTime::currentDateTimeUtc().addMSecs(-earlierMs))), table)),
                      GenericPushResult::uploaded);
        };
        if (c.bIsNewer)
            aEdits(kApartMs);
        EXPECT_EQ(runGenericSync(b.sync->pushUpsert(tree(id, QStringLiteral("from b"), isoUtc(clock.nowUtc().addMSecs(c.bIsNewer ? 0 : -kApartMs))), table)),
                  GenericPushResult::queued);
        if (!c.bIsNewer)
            aEdits(0);
        *offline = false;
        runGenericSync(b.sync->drainPending());
        runGenericSync(b.sync->pullTable(table));
        runGenericSync(a.sync->pullTable(table));

        const std::optional<Json> row = serverRow(devices, table, a.sync->userId(), id);
        ASSERT_TRUE(row);
        EXPECT_EQ((*row)["name"], c.bIsNewer ? "from b" : "from a");
        for (SyncDevice* d : {&a, &b}) {
            const auto local = runGenericSync(d->db->trees().getTree(id));
            ASSERT_TRUE(local);
            EXPECT_EQ(parseJson(local->entityJson)["name"], c.bIsNewer ? "from b" : "from a");
        }
        EXPECT_TRUE(outbox(b).empty());
    }
}

// What the backend told of its clock is kept against a clock that no setting of the time moves,
// so a restart that finds no backend after the clock was set still dates changes by the backend's
// time. After the machine itself restarted only the offset as the clock read when it was saved is
// left.
TEST_F(GenericSyncTest, TheBackendsClockIsKnownAfterARestartThoughTheClockWasSetBefore)
{
    const struct {
        const char* name;
        qint64 stepMs;
        bool machineRestarted;
        qint64 expectedMs;
    } cases[] = {{"set an hour ahead", test::kHourMs, false, -test::kHourMs},
                 {"set an hour back", -test::kHourMs, false, test::kHourMs},
                 {"nudged ahead", 1500, false, -1500},
                 {"set an hour ahead, machine restarted", test::kHourMs, true, 0}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice& b = devices.device(QStringLiteral("restart-after-step%1@example.test").arg(n++));
        test::SkewedClock clock;
        b.sync->useClock(clock);
        ASSERT_EQ(runGenericSync(b.sync->pushUpsert(tree(QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("warm-up"),
                                                       isoUtc(clock.nowUtc().addSecs(30))),
                                                  QStringLiteral("orchard_trees"))),
                  GenericPushResult::uploaded);
        if (c.machineRestarted) {
            const auto saved = runGenericSync(b.db->keyValues().readKv(b.sync->userId(), QStringLiteral("sync.backend_clock_offset_boot")));
            ASSERT_TRUE(saved);
            runGenericSync(b.db->keyValues().writeKv(b.sync->userId(), QStringLiteral("sync.backend_clock_offset_boot"),
                                                     QStringLiteral("another-start ") + saved->section(QLatin1Char(' '), 1)));
        }
        clock.skewMs = c.stepMs;
        // A run that has had no reply yet: only what was saved tells the offset.
        const qint64 offset = runGenericSync(backendClockOffsetMs(*b.db, b.sync->userId(), nullptr, clock));
        EXPECT_NEAR(double(offset), double(c.expectedMs), 1000.0);
    }
}

// A change queued with its local row first and pushed afterwards (the background pushes of the
// domain repositories) keeps the dating it was queued with: a clock set between the two must not
// re-date it, or the other device's older edit wins.
TEST_F(GenericSyncTest, AChangeQueuedBeforeItsPushKeepsItsDatingWhenTheClockIsSetBetween)
{
    const QString table = QStringLiteral("fc_chat_sticker_favorites");
    const struct {
        const char* name;
        qint64 stepMs;
    } cases[] = {{"set an hour ahead", test::kHourMs}, {"set an hour back", -test::kHourMs}};
    constexpr qint64 kApartMs = 250;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("queued-then-pushed%1@example.test").arg(n);
        const QString id = QStringLiteral("queued-then-pushed%1").arg(n++);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        const QString user = a.sync->userId();
        test::SkewedClock clock;
        b.sync->useClock(clock);
        const auto sticker = [&](const char* path, const QDateTime& at) {
            return Json{{"id", id.toStdString()}, {"user_id", user.toStdString()}, {"object_path", path}, {"updated_at", isoUtc(at).toStdString()}};
        };
        // Each device has had a write stamped by the backend, which tells its clock to the millisecond.
        for (SyncDevice* d : {&a, &b}) {
            const Json warm{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}, {"user_id", user.toStdString()}, {"object_path", "warm.png"}};
            ASSERT_EQ(runGenericSync(d->sync->pushUpsert(warm, table)), GenericPushResult::uploaded);
        }
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(sticker("first.png", QDateTime::currentDateTimeUtc().addSecs(-60)), table)), GenericPushResult::uploaded);
        ASSERT_GE(runGenericSync(b.sync->pullTable(table)), 1);

        const auto offline = test::offlineSwitch(*b.client);
        *offline = true;
        // A's edit is older than B's by a quarter of a second.
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(sticker("from-a.png", QDateTime::currentDateTimeUtc().addMSecs(-kApartMs)), table)),
                  GenericPushResult::uploaded);
        const Json fromB = sticker("from-b.png", clock.nowUtc());
        runGenericSync(b.sync->writeLocalUpsert(fromB, table, LocalGenericRowsCompanion::insert(table, id, user, toJsonText(fromB), clock.nowUtc()).values()));
        clock.skewMs = c.stepMs;
        EXPECT_EQ(runGenericSync(b.sync->pushUpsert(fromB, table)), GenericPushResult::queued);
        *offline = false;
        runGenericSync(b.sync->drainPending());
        runGenericSync(a.sync->pullTable(table));

        const std::optional<Json> row = serverRow(devices, table, user, id);
        ASSERT_TRUE(row);
        EXPECT_EQ((*row)["object_path"], "from-b.png");
        EXPECT_TRUE(outbox(b).empty());
    }
}

// A push that waits behind another send of the device keeps the dating it was queued with: a clock
// set before its turn comes must not re-date it, or the other device's older edit wins.
TEST_F(GenericSyncTest, APushWaitingForItsTurnKeepsItsDatingWhenTheClockIsSetMeanwhile)
{
    const QString table = QStringLiteral("fc_chat_sticker_favorites");
    constexpr qint64 kApartMs = 250;
    const QString email = QStringLiteral("push-waits@example.test");
    const QString id = QStringLiteral("push-waits");
    SyncDevice& a = devices.device(email);
    SyncDevice& b = devices.device(email);
    const QString user = a.sync->userId();
    test::SkewedClock clock;
    b.sync->useClock(clock);
    const auto sticker = [&](const QString& rowId, const char* path, const QDateTime& at) {
        return Json{{"id", rowId.toStdString()}, {"user_id", user.toStdString()}, {"object_path", path}, {"updated_at", isoUtc(at).toStdString()}};
    };
    // Each device has had a write stamped by the backend, which tells its clock to the millisecond.
    for (SyncDevice* d : {&a, &b})
        ASSERT_EQ(runGenericSync(d->sync->pushUpsert(sticker(QUuid::createUuid().toString(QUuid::WithoutBraces), "warm.png", QDateTime::currentDateTimeUtc()), table)),
                  GenericPushResult::uploaded);
    ASSERT_EQ(runGenericSync(a.sync->pushUpsert(sticker(id, "first.png", QDateTime::currentDateTimeUtc().addSecs(-60)), table)), GenericPushResult::uploaded);
    ASSERT_GE(runGenericSync(b.sync->pullTable(table)), 1);

    // B's next request waits until it is let go.
    std::optional<SharedFuture<void>> hold;
    bool held = false;
    b.client->http().addInterceptor([&](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (hold && !r.isAuthCall) {
            SharedFuture<void> h = *std::exchange(hold, std::nullopt);
            held = true;
            co_await h;
        }
        co_return co_await next(std::move(r));
    });
    Completer<void> release;
    hold = release.future();
    Task<GenericPushResult> earlier = b.sync->pushUpsert(sticker(QStringLiteral("other-") + id, "other.png", clock.nowUtc()), table);
    ASSERT_TRUE(test::waitUntil([&] { return held; }, kGenericSyncWaitMs));
    // A's edit is older than B's by a quarter of a second.
    ASSERT_EQ(runGenericSync(a.sync->pushUpsert(sticker(id, "from-a.png", QDateTime::currentDateTimeUtc().addMSecs(-kApartMs)), table)),
              GenericPushResult::uploaded);
    Task<GenericPushResult> fromB = b.sync->pushUpsert(sticker(id, "from-b.png", clock.nowUtc()), table);
    // Set an hour ahead: dated by the offset known now, B's edit would pass for an hour older.
    clock.skewMs = test::kHourMs;
    release.complete();
    EXPECT_EQ(runGenericSync(std::move(earlier)), GenericPushResult::uploaded);
    runGenericSync(std::move(fromB));
    runGenericSync(b.sync->drainPending());

    const Json onServer = devices.serviceRows(table, user);
    const auto row = std::find_if(onServer.begin(), onServer.end(), [&](const Json& r) { return r["id"] == id.toStdString(); });
    ASSERT_NE(row, onServer.end());
    EXPECT_EQ((*row)["object_path"], "from-b.png");
    EXPECT_TRUE(outbox(b).empty());
}

// A delete and an edit of one row, both made offline on two devices, are decided by when each was
// made, whichever device comes back first: an edit made after the delete brings the row back, a
// delete made after the edit stands.
TEST_F(GenericSyncTest, ADeleteAndAnEditMadeOfflineAreDecidedByWhenTheyWereMade)
{
    const QString table = QStringLiteral("orchard_trees");
    const struct {
        const char* name;
        bool editLater;
        bool deleterFirst;
    } cases[] = {{"edit after the delete, deleter back first", true, true},
                 {"edit after the delete, editor back first", true, false},
                 {"delete after the edit, deleter back first", false, true},
                 {"delete after the edit, editor back first", false, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("delete-edit%1@example.test").arg(n);
        const QString id = QStringLiteral("delete-edit-tree%1").arg(n++);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        const auto offlineA = test::offlineSwitch(*a.client);
        const auto offlineB = test::offlineSwitch(*b.client);
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("first"), isoUtc(QDateTime::currentDateTimeUtc())), table)),
                  GenericPushResult::uploaded);
        ASSERT_EQ(runGenericSync(b.sync->pullTable(table)), 1);

        *offlineA = *offlineB = true;
        // The earlier of the two was made some seconds before the other: more than the second
        // a reply's Date leaves open.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime deletedAt = c.editLater ? now.addSecs(-5) : now;
        const QDateTime editedAt = c.editLater ? now : now.addSecs(-5);
        runGenericSync(a.sync->writeLocalDelete(id, table, deletedAt));
        ASSERT_EQ(runGenericSync(b.sync->pushUpsert(tree(id, QStringLiteral("edited"), isoUtc(editedAt)), table)), GenericPushResult::queued);

        QSignalSpy toldA(a.sync.get(), &GenericSyncService::rowConflict);
        QSignalSpy toldB(b.sync.get(), &GenericSyncService::rowConflict);
        *offlineA = *offlineB = false;
        drainThenPull(c.deleterFirst ? a : b, c.deleterFirst ? b : a, table);

        const Json onServer = devices.serviceRows(table, a.sync->userId());
        ASSERT_EQ(onServer.size(), 1u);
        EXPECT_EQ(onServer[0]["deleted_at"].is_null(), c.editLater);
        if (c.editLater)
            EXPECT_EQ(onServer[0]["name"], "edited");
        for (SyncDevice* d : {&a, &b}) {
            const auto row = runGenericSync(d->db->trees().getTree(id));
            ASSERT_TRUE(row);
            EXPECT_EQ(!row->deletedAt, c.editLater);
            EXPECT_TRUE(outbox(*d).empty());
        }
        // The device back second sets its change aside when the other's was later, and says so.
        const bool setAside = c.editLater != c.deleterFirst;
        QSignalSpy& second = c.deleterFirst ? toldB : toldA;
        ASSERT_EQ(toldA.size() + toldB.size(), setAside ? 1 : 0);
        if (setAside) {
            ASSERT_EQ(second.size(), 1);
            EXPECT_EQ(second[0][0].value<RowConflict>().outcome,
                      c.deleterFirst ? RowConflict::Outcome::editSetAside : RowConflict::Outcome::deleteSetAside);
            EXPECT_EQ(second[0][0].value<RowConflict>().itemName, QStringLiteral("edited"));
        }
    }
}

// A delete goes out only over the version of the row its device last had: another device's edit
// that reached the backend in between, made after the delete, keeps the row and is told.
TEST_F(GenericSyncTest, ADeleteSentOverAnotherDevicesLaterEditGivesWayToIt)
{
    const QString table = QStringLiteral("orchard_trees");
    const struct {
        const char* name;
        bool editLater;
    } cases[] = {{"edit made after the delete", true}, {"delete made after the edit", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("delete-over-edit%1@example.test").arg(n);
        const QString id = QStringLiteral("delete-over-edit-tree%1").arg(n++);
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(tree(id, QStringLiteral("first"), isoUtc(now.addSecs(-20))), table)), GenericPushResult::uploaded);
        ASSERT_EQ(runGenericSync(b.sync->pullTable(table)), 1);
        const QDateTime deletedAt = c.editLater ? now.addSecs(-5) : now;
        const QDateTime editedAt = c.editLater ? now : now.addSecs(-5);
        ASSERT_EQ(runGenericSync(b.sync->pushUpsert(tree(id, QStringLiteral("edited"), isoUtc(editedAt)), table)), GenericPushResult::uploaded);

        QSignalSpy told(a.sync.get(), &GenericSyncService::rowConflict);
        runGenericSync(a.sync->pushDelete(id, table, deletedAt));
        const Json onServer = devices.serviceRows(table, a.sync->userId());
        ASSERT_EQ(onServer.size(), 1u);
        EXPECT_EQ(onServer[0]["deleted_at"].is_null(), c.editLater);
        EXPECT_EQ(onServer[0]["name"], "edited");
        ASSERT_EQ(told.size(), c.editLater ? 1 : 0);
        if (c.editLater) {
            EXPECT_EQ(told[0][0].value<RowConflict>().outcome, RowConflict::Outcome::deleteSetAside);
            EXPECT_EQ(told[0][0].value<RowConflict>().itemName, QStringLiteral("edited"));
            const auto row = runGenericSync(a.db->trees().getTree(id));
            ASSERT_TRUE(row);
            EXPECT_FALSE(row->deletedAt) << "the kept row is back on the deleting device";
        }
        EXPECT_TRUE(outbox(a).empty());
    }
}

// Two devices change one row while apart: what only one of them changed stays, and a field both
// changed goes to the later change, the device whose value gave way saying so.
TEST_F(GenericSyncTest, EditsOfOneRowFromTwoDevicesMergeFieldByField)
{
    const QString table = QStringLiteral("orchard_plant_groups");
    enum class Told { nobody, aGaveWay, bGaveWay };
    const struct {
        const char* name;
        Json aChange, bChange;
        bool bFirst;
        Json expect;
        Told told;
    } cases[] = {
        {"different fields", Json{{"name", "Balcony south"}}, Json{{"tree_ids", Json::array({"t1", "t2"})}}, false,
         Json{{"name", "Balcony south"}, {"tree_ids", Json::array({"t1", "t2"})}}, Told::nobody},
        {"different fields, later change first", Json{{"name", "Balcony south"}}, Json{{"tree_ids", Json::array({"t1", "t2"})}}, true,
         Json{{"name", "Balcony south"}, {"tree_ids", Json::array({"t1", "t2"})}}, Told::nobody},
        // B's change is the later one in both orders.
        {"one field, earlier change first", Json{{"name", "A's name"}, {"sort_order", 3}}, Json{{"name", "B's name"}}, false,
         Json{{"name", "B's name"}, {"sort_order", 3}}, Told::aGaveWay},
        {"one field, later change first", Json{{"name", "A's name"}, {"sort_order", 3}}, Json{{"name", "B's name"}}, true,
         Json{{"name", "B's name"}, {"sort_order", 3}}, Told::aGaveWay},
        {"the same value", Json{{"name", "Same"}}, Json{{"name", "Same"}}, false, Json{{"name", "Same"}}, Told::nobody},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("fields%1@example.test").arg(n);
        const std::string id = QStringLiteral("fields-group%1").arg(n++).toStdString();
        SyncDevice& a = devices.device(email);
        SyncDevice& b = devices.device(email);
        const auto offlineA = test::offlineSwitch(*a.client);
        const auto offlineB = test::offlineSwitch(*b.client);
        const QDateTime t0 = QDateTime::currentDateTimeUtc();
        const Json base{{"id", id}, {"user_id", a.sync->userId()}, {"name", "Balcony"}, {"sort_order", 0},
                        {"tree_ids", Json::array({"t1"})}, {"created_at", isoUtc(t0.addSecs(-20))}, {"updated_at", isoUtc(t0.addSecs(-20))}};
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(base, table)), GenericPushResult::uploaded);
        ASSERT_EQ(runGenericSync(b.sync->pullTable(table)), 1);

        *offlineA = *offlineB = true;
        Json onA = base, onB = base;
        onA.update(c.aChange);
        onA["updated_at"] = isoUtc(t0.addSecs(-10));
        onB.update(c.bChange);
        onB["updated_at"] = isoUtc(t0);
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(onA, table)), GenericPushResult::queued);
        ASSERT_EQ(runGenericSync(b.sync->pushUpsert(onB, table)), GenericPushResult::queued);
        QSignalSpy toldA(a.sync.get(), &GenericSyncService::rowConflict);
        QSignalSpy toldB(b.sync.get(), &GenericSyncService::rowConflict);
        *offlineA = *offlineB = false;
        drainThenPull(c.bFirst ? b : a, c.bFirst ? a : b, table);

        const std::optional<Json> onServer = serverRow(devices, table, a.sync->userId(), QString::fromStdString(id));
        ASSERT_TRUE(onServer);
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
            EXPECT_EQ((*onServer)[it.key()], it.value()) << it.key();
        for (SyncDevice* d : {&a, &b}) {
            const auto row = runGenericSync(d->db->genericRows().getGenericRow(QString::fromStdString(id), table));
            ASSERT_TRUE(row);
            const Json local = parseJson(row->entityJson);
            for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
                EXPECT_EQ(local[it.key()], it.value()) << it.key();
            EXPECT_TRUE(outbox(*d).empty());
        }
        // Told on the device that settled the meeting, whichever value gave way there.
        const int told = toldA.size() + toldB.size();
        EXPECT_EQ(told, c.told == Told::nobody ? 0 : 1);
        for (const QSignalSpy* spy : {&toldA, &toldB})
            for (const QList<QVariant>& signal : *spy) {
                const auto conflict = signal[0].value<RowConflict>();
                EXPECT_EQ(conflict.fields, QStringList{QStringLiteral("name")});
                EXPECT_EQ(conflict.itemName.isEmpty(), false);
                const bool aWasTold = spy == &toldA;
                EXPECT_EQ(conflict.outcome, aWasTold == (c.told == Told::aGaveWay) ? RowConflict::Outcome::theirsKept : RowConflict::Outcome::mineKept);
            }
    }
}

// Episode rows carry no updated_at, so nothing but the outbox itself can tell an older queued
// change from the row sent since.
TEST_F(GenericSyncTest, ADirectPushSupersedesWhatWaitedForTheRowSoTheDrainDoesNotRevertIt)
{
    const QString table = QStringLiteral("g_user_episodes");
    const struct {
        const char* name;
        bool queuedDelete;
    } cases[] = {{"a queued upsert", false}, {"a queued delete", true}};
    SyncDevice& a = devices.device(QStringLiteral("supersede@example.test"));
    const QString user = a.sync->userId();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("e%1").arg(n++);
        ASSERT_EQ(runGenericSync(a.sync->pushUpsert(Json{{"id", id}, {"title", "older"}}, table)), GenericPushResult::uploaded);
        a.features = {};
        if (c.queuedDelete)
            EXPECT_EQ(runGenericSync(a.sync->pushDelete(id, table)), GenericPushResult::queued);
        else
            EXPECT_EQ(runGenericSync(a.sync->pushUpsert(Json{{"id", id}, {"title", "queued"}}, table)), GenericPushResult::queued);
        a.features = {QStringLiteral("general_episodes")};
        EXPECT_EQ(runGenericSync(a.sync->pushUpsert(Json{{"id", id}, {"title", "newest"}}, table)), GenericPushResult::uploaded);
        EXPECT_TRUE(outbox(a).empty());

        runGenericSync(a.sync->drainPending());
        const Json rows = devices.serviceRows(table, user);
        ASSERT_EQ(rows.size(), size_t(n));
        EXPECT_EQ(rows[n - 1]["id"], id.toStdString());
        EXPECT_EQ(rows[n - 1]["title"], "newest");
        EXPECT_TRUE(rows[n - 1]["deleted_at"].is_null());
    }
}

// A local-first write queues its change with the local row; the push that follows sends it,
// and a push that never comes leaves it for the drain.
TEST_F(GenericSyncTest, LocalFirstWritesAreQueuedWithTheLocalRow)
{
    SyncDevice& a = devices.device(QStringLiteral("local-first@example.test"));
    const QString user = a.sync->userId();
    const QString table = QStringLiteral("fc_chat_sticker_favorites");
    const Json row{{"id", "s1"}, {"user_id", user}, {"object_path", "a.png"}};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    runGenericSync(a.sync->writeLocalUpsert(row, table, LocalGenericRowsCompanion::insert(table, QStringLiteral("s1"), user, toJsonText(row), now).values()));
    ASSERT_TRUE(runGenericSync(a.db->genericRows().getActiveGenericRow(table, QStringLiteral("s1"))));
    ASSERT_EQ(outbox(a).size(), 1u);
    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(row, table)), GenericPushResult::uploaded);
    EXPECT_TRUE(outbox(a).empty());

    runGenericSync(a.sync->writeLocalDelete(QStringLiteral("s1"), table, now));
    EXPECT_FALSE(runGenericSync(a.db->genericRows().getActiveGenericRow(table, QStringLiteral("s1"))));
    const auto left = outbox(a);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, GenericSyncService::opDelete(table));
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 1);
    EXPECT_FALSE(devices.serviceRows(table, user)[0]["deleted_at"].is_null());
}

// A copy of a row read before this device's later write of it was answered never replaces that
// write: not the answer of the push that the write replaced on its way (the write lands between
// that push's check of its operation and its local write), nor a pull's page read before the
// write went out. Either showed the older row, and an edit made from it lost the later write.
TEST_F(GenericSyncTest, ACopyReadBeforeTheDevicesLaterWriteNeverReplacesIt)
{
    SyncDevice& a = devices.device(QStringLiteral("read-before@example.test"));
    const QString user = a.sync->userId();
    const QString table = QStringLiteral("fc_chat_sticker_favorites");
    auto row = [&](const char* id, const char* path) {
        return Json{{"id", id}, {"user_id", user}, {"object_path", path}, {"updated_at", isoUtc(QDateTime::currentDateTimeUtc())}};
    };
    auto writeLocal = [&](const Json& r) {
        return a.sync->writeLocalUpsert(
            r, table, LocalGenericRowsCompanion::insert(table, jsonString(r, "id"), user, toJsonText(r), QDateTime::currentDateTimeUtc()).values());
    };
    auto localPath = [&](const QString& id) {
        const auto r = runGenericSync(a.db->genericRows().getActiveGenericRow(table, id));
        return r ? jsonString(parseJson(r->entityJson), "object_path").toStdString() : std::string();
    };
    // Runs once when a write of the table has its answer, before the push sees it.
    std::function<void()> afterWrite;
    // A read of the table waits for it once it has its page.
    std::optional<SharedFuture<void>> holdPage;
    a.client->http().addInterceptor([&](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        const bool ours = r.url.path().endsWith(table);
        const bool read = r.method == "GET";
        BackendHttpResponse out = co_await next(std::move(r));
        if (ours && !read && afterWrite)
            std::exchange(afterWrite, {})();
        if (ours && read && holdPage) {
            const SharedFuture<void> hold = *std::exchange(holdPage, std::nullopt);
            co_await hold;
        }
        co_return out;
    });

    // The answer: the worker is held so that the push's check and then the edit queue behind it.
    const Json first = row("f1", "first.png");
    runGenericSync(writeLocal(first));
    const Json edit = row("f1", "edited.png");
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    std::optional<Task<void>> blocker;
    std::optional<Task<void>> editing;
    afterWrite = [&] {
        blocker.emplace(a.db->database().run([open](SqlConnection&) { open.wait(); }));
        QTimer::singleShot(0, [&] {
            editing.emplace(writeLocal(edit));
            gate.set_value();
        });
    };
    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(first, table)), GenericPushResult::uploaded);
    ASSERT_TRUE(editing);
    runGenericSync(std::move(*editing));
    runGenericSync(std::move(*blocker));
    EXPECT_EQ(localPath(QStringLiteral("f1")), "edited.png");
    // The edit goes out over the version it was made on, not as a new row the backend refuses.
    a.requests.clear();
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 1);
    EXPECT_EQ(countOf(a.requests, QStringLiteral("POST ") + table), 0) << a.requests.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(localPath(QStringLiteral("f1")), "edited.png");

    // The page: read before the row's next write went out, written after its answer.
    ASSERT_EQ(runGenericSync(a.sync->pushUpsert(row("f2", "second.png"), table)), GenericPushResult::uploaded);
    Completer<void> release;
    holdPage = release.future();
    Task<qint64> pulling = a.sync->pullTable(table);
    ASSERT_TRUE(test::waitUntil([&] { return !holdPage; }, kGenericSyncWaitMs));
    ASSERT_EQ(runGenericSync(a.sync->pushUpsert(row("f2", "newer.png"), table)), GenericPushResult::uploaded);
    release.complete();
    runGenericSync(std::move(pulling));
    EXPECT_EQ(localPath(QStringLiteral("f2")), "newer.png");

    EXPECT_TRUE(outbox(a).empty());
    const Json onServer = devices.serviceRows(table, user);
    ASSERT_EQ(onServer.size(), 2u);
    EXPECT_EQ(onServer[0]["object_path"], "edited.png");
    EXPECT_EQ(onServer[1]["object_path"], "newer.png");
}

TEST(GenericSyncErrors, OnlyTheBackendsOwnRefusalsAreFinal)
{
    struct Case {
        BackendError error;
        bool transient;
    };
    const Case cases[] = {
        {BackendError(BackendError::Kind::Rest, 400, QStringLiteral("PGRST204"), QStringLiteral("no column")), false},
        {BackendError(BackendError::Kind::Rest, 403, QStringLiteral("42501"), QStringLiteral("rls")), false},
        {BackendError(BackendError::Kind::Rest, 500, QStringLiteral("57014"), QStringLiteral("statement timeout")), true},
        {BackendError(BackendError::Kind::Rest, 502, QString(), QStringLiteral("bad gateway page")), true},
        {BackendError(BackendError::Kind::Rest, 404, QString(), QStringLiteral("no code")), false},
        {BackendError(NetworkFailure::refused, QStringLiteral("refused")), true},
        {BackendError(BackendError::Kind::Rest, 503, QStringLiteral("PGRST000"), QStringLiteral("database unreachable")), true},
        {BackendError(BackendError::Kind::Rest, 500, QStringLiteral("XX000"), QStringLiteral("internal error")), true},
        {BackendError(BackendError::Kind::Rest, 409, QStringLiteral("40001"), QStringLiteral("serialization failure")), true},
        {BackendError(BackendError::Kind::Rest, 409, QStringLiteral("23505"), QStringLiteral("duplicate key")), false},
        {BackendError(BackendError::Kind::Rest, 429, QString(), QStringLiteral("rate limited")), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isTransientPushError(c.error), c.transient) << c.error.message.toStdString();
    EXPECT_TRUE(isTransientPushError(std::runtime_error("local write failed")));
}

TEST_F(GenericSyncTest, FeatureGatesAndTheEpisodeSwitchHoldTablesBackUntilEnabled)
{
    SyncDevice& a = devices.device(QStringLiteral("gates@example.test"));
    a.features = {};
    a.episodes = false;
    a.requests.clear();
    EXPECT_EQ(runGenericSync(a.sync->pullTable(QStringLiteral("orchard_pest_reports"))), 0);
    EXPECT_EQ(runGenericSync(a.sync->pushUpsert(Json{{"id", "e1"}, {"title", "walk"}}, QStringLiteral("g_user_episodes"))), GenericPushResult::queued);
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 0);
    EXPECT_TRUE(a.requests.isEmpty()) << a.requests.join(QLatin1Char(',')).toStdString();
    const GenericPullResult all = runGenericSync(a.sync->pull());
    EXPECT_EQ(countOf(a.requests, QStringLiteral("g_user_episodes")), 0);
    EXPECT_EQ(countOf(a.requests, QStringLiteral("orchard_pest_reports")), 0);
    EXPECT_EQ(countOf(a.requests, QStringLiteral("GET projects")), 1) << "ungated tables are always pulled";

    // The feature alone is not enough while episodes are off.
    a.features = {QStringLiteral("general_episodes")};
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 0);
    a.episodes = true;
    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 1);
    EXPECT_EQ(devices.serviceRows(QStringLiteral("g_user_episodes"), a.sync->userId()).size(), 1u);
}

TEST_F(GenericSyncTest, StaleAndMalformedOperationsAreDroppedOrLeft)
{
    SyncDevice& a = devices.device(QStringLiteral("stale@example.test"));
    const QString user = a.sync->userId();
    const auto now = QDateTime::currentDateTimeUtc();
    auto enqueue = [&](const QString& kind, const QString& rowId, const Json& payload, const QDateTime& at) {
        runGenericSync(a.db->pendingOps().enqueue({user, kind, rowId, toJsonText(payload), at}, true));
    };
    // Local rows written after the queued changes: the queued ones are outdated.
    runGenericSync(a.db->genericRows().upsertGenericRow(LocalGenericRowsCompanion::insert(QStringLiteral("projects"), QStringLiteral("newer"), user,
                                                                                 toJsonText(Json{{"id", "newer"}, {"updated_at", isoUtc(now)}}), now)
                                                 .values()));
    runGenericSync(a.db->genericRows().upsertGenericRow(LocalGenericRowsCompanion::insert(QStringLiteral("projects"), QStringLiteral("deleted"), user,
                                                                                 toJsonText(Json{{"id", "deleted"}}), now)
                                                 .values()));
    runGenericSync(a.db->genericRows().softDeleteGenericRow(QStringLiteral("deleted"), QStringLiteral("projects"), now));
    runGenericSync(a.db->genericRows().upsertGenericRow(LocalGenericRowsCompanion::insert(QStringLiteral("projects"), QStringLiteral("timeless"), user,
                                                                                 toJsonText(Json{{"id", "timeless"}}), now)
                                                 .values()));
    enqueue(GenericSyncService::opUpsert(QStringLiteral("projects")), QStringLiteral("newer"),
            Json{{"id", "newer"}, {"updated_at", isoUtc(now.addSecs(-60))}}, now);
    enqueue(GenericSyncService::opUpsert(QStringLiteral("projects")), QStringLiteral("deleted"), Json{{"id", "deleted"}}, now);
    enqueue(GenericSyncService::opDelete(QStringLiteral("projects")), QStringLiteral("newer"), Json::object(), now.addSecs(-120));
    enqueue(GenericSyncService::opUpsert(QStringLiteral("projects")), QStringLiteral("timeless"), Json{{"id", "timeless"}, {"name", "sent"}}, now);
    enqueue(QStringLiteral("generic_upsert:projects:extra"), QStringLiteral("odd"), Json{{"id", "odd"}}, now);
    a.requests.clear();

    EXPECT_EQ(runGenericSync(a.sync->drainPending()), 4) << "three stale operations dropped, one sent";
    EXPECT_EQ(countOf(a.requests, QStringLiteral("POST projects")), 1);
    const auto left = outbox(a);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rowId, QStringLiteral("odd"));
    EXPECT_EQ(left[0].attempts, 0) << "a kind that does not split in two is never tried";
}

TEST_F(GenericSyncTest, PagesOf500AndAnUnreadableRowIsSetAside)
{
    SyncDevice& a = devices.device(QStringLiteral("pages@example.test"));
    const QString user = a.sync->userId();
    Json rows = Json::array();
    for (int i = 0; i < 1200; ++i)
        rows.push_back(Json{{"id", QStringLiteral("r%1").arg(i)}, {"user_id", user}, {"name", QStringLiteral("row %1").arg(i)}});
    // One row the tree sink cannot map (no creation time).
    rows[700]["created_at"] = nullptr;
    BackendQuery insert = devices.service().from(QStringLiteral("orchard_trees"));
    insert.insert(rows);
    runGenericSync(insert.execute());
    a.requests.clear();

    EXPECT_EQ(runGenericSync(a.sync->pullTable(QStringLiteral("orchard_trees"))), 1200);
    EXPECT_EQ(countOf(a.requests, QStringLiteral("GET orchard_trees")), 3);
    const Json stored = devices.serviceRows(QStringLiteral("orchard_trees"), user);
    EXPECT_EQ(runGenericSync(a.db->cursors().readCursor(user, QStringLiteral("orchard_trees"))), stored.back()["user_seq"].get<qint64>());
    EXPECT_TRUE(runGenericSync(a.db->trees().getTree(QStringLiteral("r1199"))));
    EXPECT_FALSE(runGenericSync(a.db->trees().getTree(QStringLiteral("r700"))));
    const auto aside = runGenericSync(a.db->keyValues().readKv(user, QStringLiteral("sync.set_aside.orchard_trees.r700")));
    ASSERT_TRUE(aside);
    EXPECT_EQ(parseJson(*aside)["name"], "row 700");
}

TEST_F(GenericSyncTest, ExactlyFiveHundredRowsAskOnceMore)
{
    SyncDevice& a = devices.device(QStringLiteral("exact@example.test"));
    Json rows = Json::array();
    for (int i = 0; i < 500; ++i)
        rows.push_back(Json{{"id", QStringLiteral("s%1").arg(i)}, {"user_id", a.sync->userId()}, {"object_path", "x.png"}});
    BackendQuery insert = devices.service().from(QStringLiteral("fc_chat_sticker_favorites"));
    insert.insert(rows);
    runGenericSync(insert.execute());
    a.requests.clear();
    EXPECT_EQ(runGenericSync(a.sync->pullTable(QStringLiteral("fc_chat_sticker_favorites"))), 500);
    EXPECT_EQ(countOf(a.requests, QStringLiteral("GET fc_chat_sticker_favorites")), 2);
}

TEST_F(GenericSyncTest, SharedProjectsArePulledFromTheirOwners)
{
    SyncDevice& owner = devices.device(QStringLiteral("owner@example.test"));
    SyncDevice& member = devices.device(QStringLiteral("member@example.test"));
    EXPECT_EQ(runGenericSync(owner.sync->pushUpsert(Json{{"id", "shared"}, {"name", "Orchard"}, {"kind", "user"}}, QStringLiteral("projects"))),
              GenericPushResult::uploaded);
    member.requests.clear();
    EXPECT_EQ(runGenericSync(member.sync->pullSharedProjects()), 0);
    EXPECT_EQ(countOf(member.requests, QStringLiteral("GET projects")), 0) << "no membership, no request";

    EXPECT_EQ(runGenericSync(member.sync->pushUpsert(Json{{"id", "m1"}, {"project_id", "shared"}, {"owner_id", owner.sync->userId()}},
                                           QStringLiteral("project_members"))),
              GenericPushResult::uploaded);
    // The backend lets no one read another user's rows; the pull asks and applies what it gets.
    member.requests.clear();
    EXPECT_EQ(runGenericSync(member.sync->pullSharedProjects()), 0);
    EXPECT_EQ(countOf(member.requests, QStringLiteral("GET projects")), 1);
}

} // namespace
