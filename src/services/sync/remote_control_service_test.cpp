/*
 * Runs RemoteControlService against the backend that SyncDevices supplies, with one Desk for each
 * simulated desktop. The cases cover presence and signals between two devices of one account, the
 * conditions under which start() joins nothing, the choice of a device name, and a start that is
 * overtaken while it waits. Each desk records what its service emits, and the tests wait for those
 * records to change, because delivery between devices is asynchronous.
 */
#include "services/sync/remote_control_service.h"

#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_realtime.h"
#include "tests/support/sync_devices.h"
#include "utils/async/completer.h"

#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

constexpr int kRemoteWaitMs = 15000;

// The lambdas that call this are not coroutines themselves: they pass the id by value, so the
// task's frame owns it and does not read the lambda's capture later.
Task<QString> fixedId(QString id) { co_return id; }

struct Desk {
    test::SyncDevice* device = nullptr;
    // Read by the permission lambda on each call, so a test can flip it after the service was
    // built.
    bool allowed = true;
    std::unique_ptr<RemoteControlService> service;
    RemotePresence lastPresence;
    QList<RemoteSignal> received;
};

class RemoteControlTest : public ::testing::Test {
protected:
    Desk& desk(const QString& email, const QString& deviceId, bool allowed = true)
    {
        auto d = std::make_unique<Desk>();
        d->device = &devices.device(email);
        d->allowed = allowed;
        // The lambdas need an address that outlives the move of d into desks. The vector holds
        // pointers, so the Desk itself stays in place, and references returned earlier remain
        // valid when more desks are added.
        Desk* raw = d.get();
        d->service = std::make_unique<RemoteControlService>(
            d->device->client.get(), [deviceId] { return fixedId(deviceId); }, [raw] { return raw->allowed; },
            [deviceId] { return fixedId(QStringLiteral("desk of ") + deviceId); });
        QObject::connect(d->service.get(), &RemoteControlService::presence, [raw](const RemotePresence& p) { raw->lastPresence = p; });
        QObject::connect(d->service.get(), &RemoteControlService::signalReceived, [raw](const RemoteSignal& s) { raw->received << s; });
        desks.push_back(std::move(d));
        return *desks.back();
    }

    test::SyncDevices devices;
    // Declared after devices and therefore destroyed first: each service still has its client when
    // its destructor leaves the channel.
    std::vector<std::unique_ptr<Desk>> desks;
};

} // namespace

TEST_F(RemoteControlTest, ASecondDesktopShowsInPresenceAndTheirSignalsCarryTheSender)
{
    Desk& a = desk(QStringLiteral("remote@example.test"), QStringLiteral("dev-a"));
    Desk& b = desk(QStringLiteral("remote@example.test"), QStringLiteral("dev-b"));
    runTask(a.service->start(), kRemoteWaitMs);
    // Returns at the started_ check, before the id and name are asked for again.
    runTask(a.service->start(), kRemoteWaitMs);
    EXPECT_EQ(a.device->client->realtime().channelCount(), 1) << "a second start does nothing";
    runTask(b.service->start(), kRemoteWaitMs);

    // Both directions are awaited, since each desk learns of the other at its own time.
    ASSERT_TRUE(waitUntil([&] { return a.lastPresence.contains(QStringLiteral("dev-b")) && b.lastPresence.contains(QStringLiteral("dev-a")); }, kRemoteWaitMs));
    // The service filters its own device out of presence, so only the other desk is left to count.
    EXPECT_FALSE(a.lastPresence.contains(QStringLiteral("dev-a")));
    EXPECT_EQ(a.lastPresence.size(), 1);
    EXPECT_EQ(a.lastPresence.value(QStringLiteral("dev-b"))["name"], "desk of dev-b");

    // A data entry cannot claim another sender or replace the type's place first.
    runTask(b.service->sendSignal(QStringLiteral("attach"), Json{{"session_id", "s1"}, {"sender", "dev-x"}}), kRemoteWaitMs);
    ASSERT_TRUE(waitUntil([&] { return !a.received.isEmpty(); }, kRemoteWaitMs));
    EXPECT_EQ(a.received[0].type, QStringLiteral("attach"));
    EXPECT_EQ(a.received[0].payload["sender"], "dev-b");
    EXPECT_EQ(a.received[0].payload["session_id"], "s1");
    EXPECT_TRUE(b.received.isEmpty()) << "no broadcast comes back to its sender";

    // A connection of the same user that is not present, and messages without a type, are ignored.
    BackendChannel* raw = devices.device(QStringLiteral("remote@example.test")).client->realtime().channel(QStringLiteral("remote:") + a.device->sync->userId());
    raw->privateChannel(true).subscribe();
    ASSERT_TRUE(waitUntil([&] { return raw->status() == BackendChannel::Status::Joined; }, kRemoteWaitMs));
    // The first message names a sender that is not present, the second has no type, the third has
    // a number as its type; onBroadcast() drops each of these forms. The fourth is well formed and
    // borrows the id of a device that is present.
    raw->sendBroadcast(QStringLiteral("remote"), Json{{"type", "input"}, {"sender", "ghost"}});
    raw->sendBroadcast(QStringLiteral("remote"), Json{{"sender", "dev-b"}});
    raw->sendBroadcast(QStringLiteral("remote"), Json{{"type", 7}, {"sender", "dev-b"}});
    raw->sendBroadcast(QStringLiteral("remote"), Json{{"type", "probe"}, {"sender", "dev-b"}});
    // The backend drops what a member without presence sends: b's own next signal arrives alone.
    runTask(b.service->sendSignal(QStringLiteral("probe"), Json::object()), kRemoteWaitMs);
    ASSERT_TRUE(waitUntil([&] { return a.received.size() >= 2; }, kRemoteWaitMs));
    // The two are the earlier "attach" and b's own "probe": none of the four raw messages had been
    // passed on by then.
    EXPECT_EQ(a.received.size(), 2);
    EXPECT_EQ(a.received.last().type, QStringLiteral("probe"));
    EXPECT_EQ(a.received.last().payload["sender"], "dev-b");

    // Leaving: the other desktop sees it go; after stop nothing is sent.
    runTask(b.service->stop(), kRemoteWaitMs);
    EXPECT_FALSE(b.service->isStarted());
    ASSERT_TRUE(waitUntil([&] { return a.lastPresence.isEmpty(); }, kRemoteWaitMs));
    // With the channel gone this returns without sending, and the second stop() returns at the
    // started_ check. Both only have to finish without an error.
    runTask(b.service->sendSignal(QStringLiteral("attach"), Json::object()), kRemoteWaitMs);
    runTask(b.service->stop(), kRemoteWaitMs);
}

TEST_F(RemoteControlTest, NothingJoinsUnlessTheUserAllowedItOrWhileSignedOut)
{
    Desk& a = desk(QStringLiteral("cautious@example.test"), QStringLiteral("dev-a"), false);
    runTask(a.service->start(), kRemoteWaitMs);
    EXPECT_FALSE(a.service->isStarted());
    EXPECT_EQ(a.device->client->realtime().channelCount(), 0);
    runTask(a.service->sendSignal(QStringLiteral("attach"), Json::object()), kRemoteWaitMs);

    // Permission is granted before signing out, so the second refusal can come only from the
    // missing session.
    a.allowed = true;
    runTask(a.device->client->auth().signOut(), kRemoteWaitMs);
    runTask(a.service->start(), kRemoteWaitMs);
    EXPECT_FALSE(a.service->isStarted());
    EXPECT_EQ(a.device->client->realtime().channelCount(), 0);
}

TEST(RemoteControlDeviceName, TakesTheFirstPresentEntry)
{
    // Covers the search order, an entry that is present but empty, and input that is no object at
    // all.
    const std::pair<Json, QString> cases[] = {
        {Json{{"name", "Studio"}, {"model", "X1"}}, QStringLiteral("Studio")},
        {Json{{"name", ""}, {"model", "X1"}}, QStringLiteral("windows")},
        {Json{{"model", "X1"}, {"hostName", "h"}}, QStringLiteral("X1")},
        {Json{{"computerName", "PC-7"}}, QStringLiteral("PC-7")},
        {Json{{"hostName", "box"}}, QStringLiteral("box")},
        {Json::object(), QStringLiteral("windows")},
        {Json("not a map"), QStringLiteral("windows")},
    };
    // The dumped input names the failing case, as the table has no labels.
    for (const auto& [info, name] : cases)
        EXPECT_EQ(RemoteControlService::deviceNameFrom(info), name) << info.dump();
}

// A start that waits for the device's id joins nothing once a stop, the switch turned off or a
// sign-out came meanwhile: the device is never announced to the user's other desktops.
TEST_F(RemoteControlTest, AStartOverTakenWhileItWaitsJoinsNothing)
{
    enum class Meanwhile { stopped, switchedOff, signedOut };
    for (const Meanwhile meanwhile : {Meanwhile::stopped, Meanwhile::switchedOff, Meanwhile::signedOut}) {
        SCOPED_TRACE(int(meanwhile));
        test::SyncDevice& device = devices.device(QStringLiteral("racing@example.test"));
        // The lambda below captures a copy, yet complete() is called on this object: the copies
        // share one state.
        Completer<QString> id;
        // Declared before the service, which keeps a reference to it through the permission lambda
        // and so has to be destroyed first.
        bool allowed = true;
        auto service = std::make_unique<RemoteControlService>(
            device.client.get(), [id]() -> Task<QString> { co_return co_await id.future(); }, [&allowed] { return allowed; },
            [] { return fixedId(QStringLiteral("racing desk")); });
        // The start has to be waiting for the id before the switch below runs. If it read the stop
        // counter only afterwards, it would take the stop as past and join.
        Task<void> starting = service->start();
        switch (meanwhile) {
        case Meanwhile::stopped:
            // The service has not started yet, so this stop does no more than raise the counter.
            runTask(service->stop(), kRemoteWaitMs);
            break;
        case Meanwhile::switchedOff:
            allowed = false;
            break;
        case Meanwhile::signedOut:
            runTask(device.client->auth().signOut(), kRemoteWaitMs);
            break;
        }
        // Completing the id only now makes start() resume into its second check, with the change
        // already in effect.
        id.complete(QStringLiteral("dev-racing"));
        runTask(std::move(starting), kRemoteWaitMs);
        EXPECT_FALSE(service->isStarted());
        EXPECT_EQ(device.client->realtime().channelCount(), 0);
    }
}
