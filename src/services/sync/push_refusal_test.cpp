// How an outbox settles a send the backend answered: a change too large for the backend is
// refused again at every send, so it leaves the outbox and the user is told which item and why.
#include "services/sync/generic_sync_service.h"
#include "services/sync/push_refusal.h"

#include "platform/backend/backend_error.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tests/support/sync_devices.h"

#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::SyncDevice;
using tallisk::test::SyncDevices;

namespace {

std::vector<PendingOp> waiting(SyncDevice& d)
{
    return runTask(d.db->pendingOps().readPendingKindPrefix(d.sync->userId()), 20000);
}

TEST(PushRefusal, AChangeTooLargeForTheBackendLeavesTheOutboxAndNamesTheItem)
{
    SyncDevices devices;
    SyncDevice& d = devices.device(QStringLiteral("large@example.test"));
    // The backend's answer to a body past its limit, for every write of the table.
    auto tooLarge = std::make_shared<bool>(true);
    d.client->http().addInterceptor([tooLarge](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (*tooLarge && r.method != "GET" && r.url.path().endsWith(QLatin1String("/projects")))
            co_return BackendHttpResponse{413, {}, toJsonBytes(Json{{"message", "Payload too large"}})};
        co_return co_await next(std::move(r));
    });
    auto offline = test::offlineSwitch(*d.client);
    QSignalSpy rejected(d.sync.get(), &GenericSyncService::pushRejected);
    const QString table = QStringLiteral("projects");

    EXPECT_EQ(runTask(d.sync->pushUpsert(Json{{"id", "p-direct"}, {"name", "Field notes"}, {"kind", "user"}}, table), 20000), GenericPushResult::error);
    *offline = true;
    EXPECT_EQ(runTask(d.sync->pushUpsert(Json{{"id", "p-drained"}, {"name", "Seed list"}, {"kind", "user"}}, table), 20000), GenericPushResult::queued);
    *offline = false;
    EXPECT_EQ(runTask(d.sync->drainPending(), 20000), 1);
    EXPECT_TRUE(waiting(d).empty()) << "a change the backend can never take does not wait for it";

    ASSERT_EQ(rejected.size(), 2);
    const std::pair<const char*, const char*> told[] = {{"p-direct", "Field notes"}, {"p-drained", "Seed list"}};
    for (int i = 0; i < 2; ++i) {
        const auto r = rejected[i][0].value<PushRefusal>();
        EXPECT_EQ(r.rowId, QString::fromLatin1(told[i].first));
        EXPECT_EQ(r.itemName, QString::fromLatin1(told[i].second));
        EXPECT_EQ(r.reason, PushRefusal::Reason::tooLarge) << r.message.toStdString();
    }
}

} // namespace
