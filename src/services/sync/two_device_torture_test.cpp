// Two devices of one user against the local backend, driven by seeded random sequences of
// writes, syncs, outages, failed replies, refusals and restarts; after both come back every write
// that a device acknowledged must be on both devices and on the server, and both must show the
// same. A failure prints the seed; TALLISK_TORTURE_SEED replays one sequence.
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/dodedov_chat_repository.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/local_database.h"
#include "services/sync/session_body_codec.h"
#include "services/sync/session_sync_service.h"
#include "tests/support/device_roots.h"
#include "tests/support/sync_devices.h"
#include "utils/network_error.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

constexpr int kTortureWaitMs = 30000;
constexpr int kTortureRuns = 12;
constexpr int kTortureSteps = 40;
// No new run starts after this much time: a loaded machine runs fewer sequences, never longer.
constexpr qint64 kTortureBudgetMs = 120000;
const QString kTortureProject = QStringLiteral("default-sandbox");

template <typename T>
T tortureRun(Task<T> t)
{
    return runTask(std::move(t), kTortureWaitMs);
}

// What the network between a device and the backend does to the device's requests.
enum class Link { up, offline, replyLost, unavailable, serializationFailure };

const char* linkName(Link l)
{
    switch (l) {
    case Link::up:
        return "up";
    case Link::offline:
        return "offline";
    case Link::replyLost:
        return "reply lost after commit";
    case Link::unavailable:
        return "503";
    case Link::serializationFailure:
        return "409 40001";
    }
    return "?";
}

BackendHttpResponse tortureRefusal(int status, const char* code)
{
    BackendHttpResponse r;
    r.status = status;
    r.body = toJsonBytes(Json{{"code", code}, {"message", "injected"}});
    return r;
}

bool isUpload(const BackendHttpRequest& r)
{
    return r.method != "GET" && r.url.path().endsWith(QLatin1String("/cc_chat_sessions"));
}

struct TortureDevice {
    int root = 0;
    test::SyncDevice* device = nullptr;
    InMemorySecureStore secure;
    std::unique_ptr<FixedDeviceInfo> info;
    std::shared_ptr<SessionStore> store;
    std::unique_ptr<SessionSyncService> sync;
    std::unique_ptr<SessionStoreDodedovChatRepository> repository;
    Link link = Link::up;
    // Runs once, just before this device's next upload reaches the backend.
    std::function<Task<void>()> beforeUpload;
    qint64 clockSkewMs = 0;

    QString user() const { return device->sync->userId(); }

    // A fresh process on the same disk: nothing held in memory survives.
    void restart()
    {
        repository.reset();
        sync.reset();
        store.reset();
        auto cache = std::make_shared<DriftSessionMetadataCache>(device->db, user());
        store = std::make_shared<SessionStore>(user(), cache, secure, *info);
        sync = std::make_unique<SessionSyncService>(
            device->db, [](const QString&) { return false; }, std::make_shared<SessionRemoteDataSource>(device->client.get()), store,
            user(), SessionSyncService::kFlushDelayMs);
        repository = std::make_unique<SessionStoreDodedovChatRepository>(
            store, [s = sync.get()](QString id) { return s->markDirty(std::move(id)); }, user());
    }
};

class TwoDeviceTortureTest : public ::testing::Test {
public:
    TortureDevice& on(TortureDevice& d)
    {
        roots.use(d.root);
        return d;
    }

protected:
    TortureDevice& add(const QString& email, const QString& machine)
    {
        auto d = std::make_unique<TortureDevice>();
        d->root = roots.add();
        d->device = &devices.device(email);
        d->info = std::make_unique<FixedDeviceInfo>(machine);
        TortureDevice* raw = d.get();
        d->device->client->http().addInterceptor([raw](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            if (r.isAuthCall)
                co_return co_await next(std::move(r));
            if (isUpload(r) && raw->beforeUpload)
                co_await std::exchange(raw->beforeUpload, {})();
            switch (raw->link) {
            case Link::up:
                break;
            case Link::offline:
                throw NetworkError(NetworkFailure::refused, QStringLiteral("offline"), r.url.toString());
            case Link::replyLost:
                if (r.method != "GET") {
                    co_await next(std::move(r));
                    throw NetworkError(NetworkFailure::reset, QStringLiteral("reply lost"));
                }
                break;
            case Link::unavailable:
                co_return tortureRefusal(503, "PGRST000");
            case Link::serializationFailure:
                if (r.method != "GET")
                    co_return tortureRefusal(409, "40001");
                break;
            }
            co_return co_await next(std::move(r));
        });
        d->restart();
        all.push_back(std::move(d));
        return *all.back();
    }

    QString transcriptOnServer(const QString& user, const QString& id)
    {
        BackendQuery q = devices.service().from(QStringLiteral("cc_chat_sessions"));
        q.select().eq(QStringLiteral("user_id"), user.toStdString()).eq(QStringLiteral("session_id"), id.toStdString());
        const Json rows = tortureRun(q.execute());
        if (!rows.is_array() || rows.empty())
            return {};
        return decodeSessionBody(rows[0]["body_gz"]).value_or(QString());
    }

    test::SyncDevices devices;
    test::DeviceRoots roots;
    std::vector<std::unique_ptr<TortureDevice>> all;
};

QStringList chainIds(const QList<MessagePtr>& chain)
{
    QStringList out;
    for (const MessagePtr& m : chain)
        out << m->uuid;
    return out;
}

// One sequence: the steps it took, the writes each device acknowledged.
struct TortureRun {
    quint32 seed = 0;
    QStringList log;
    QStringList acknowledged;
    int steps = 0;
};

class Sequence {
public:
    Sequence(TwoDeviceTortureTest* test, TortureDevice& a, TortureDevice& b, QString conversation, TortureRun& run)
        : test_(test), a_(a), b_(b), id_(std::move(conversation)), run_(run), rng_(run.seed)
    {
    }

    // A turn written on d through its repository: acknowledged once the call returns.
    Task<void> write(TortureDevice& d)
    {
        pick(d);
        const QString tag = QStringLiteral("w%1").arg(++writes_);
        const qint64 now = QDateTime::currentMSecsSinceEpoch() + d.clockSkewMs;
        auto prompt = std::make_shared<UserMessage>(QStringLiteral("prompt ") + tag);
        prompt->timestamp = MessageTime::fromMicrosSinceEpoch(now * 1000);
        auto answer = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("answer ") + tag}});
        answer->timestamp = MessageTime::fromMicrosSinceEpoch((now + 1) * 1000);
        std::optional<QString> failure;
        try {
            QList<MessagePtr> turn{prompt, answer};
            co_await d.repository->appendMessages(id_, std::move(turn));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure) {
            run_.log << QStringLiteral("  write failed: %1").arg(*failure);
            co_return;
        }
        if (d.clockSkewMs != 0) {
            QFile f(SessionPaths::sessionFile(d.user(), kTortureProject, id_));
            if (f.open(QIODevice::ReadWrite))
                f.setFileTime(QDateTime::currentDateTimeUtc().addMSecs(d.clockSkewMs), QFileDevice::FileModificationTime);
        }
        run_.acknowledged << prompt->uuid << answer->uuid;
    }

    Task<void> sync(TortureDevice& d)
    {
        pick(d);
        std::optional<QString> failure;
        try {
            co_await d.sync->forceSyncNow();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure)
            run_.log << QStringLiteral("  sync failed: %1").arg(*failure);
    }

    // The other device writes and sends while d's upload is on its way; d's files are current after.
    Task<void> race(TortureDevice& d, TortureDevice& other)
    {
        co_await write(other);
        co_await sync(other);
        pick(d);
    }

    void step()
    {
        TortureDevice& d = rng_.bounded(2) == 0 ? a_ : b_;
        TortureDevice& other = &d == &a_ ? b_ : a_;
        const char* name = &d == &a_ ? "A" : "B";
        const quint32 roll = rng_.bounded(100);
        ++run_.steps;
        if (roll < 35) {
            run_.log << QStringLiteral("%1 writes").arg(QLatin1String(name));
            tortureRun(write(d));
        } else if (roll < 65) {
            run_.log << QStringLiteral("%1 syncs (%2)").arg(QLatin1String(name), QLatin1String(linkName(d.link)));
            tortureRun(sync(d));
        } else if (roll < 75) {
            run_.log << QStringLiteral("%1 restarts").arg(QLatin1String(name));
            pick(d);
            d.restart();
        } else if (roll < 85) {
            // The other device writes and sends between this device's read and its upload.
            run_.log << QStringLiteral("%1 syncs while the other one writes and syncs").arg(QLatin1String(name));
            d.beforeUpload = [this, &d, &other] { return race(d, other); };
            tortureRun(sync(d));
            d.beforeUpload = {};
        } else {
            static constexpr Link links[] = {Link::up, Link::up, Link::offline, Link::replyLost, Link::unavailable, Link::serializationFailure};
            d.link = links[rng_.bounded(int(std::size(links)))];
            run_.log << QStringLiteral("%1 link: %2").arg(QLatin1String(name), QLatin1String(linkName(d.link)));
        }
    }

private:
    void pick(TortureDevice& d) { test_->on(d); }

    TwoDeviceTortureTest* test_;
    TortureDevice& a_;
    TortureDevice& b_;
    QString id_;
    TortureRun& run_;
    QRandomGenerator rng_;
    int writes_ = 0;
};

} // namespace

TEST_F(TwoDeviceTortureTest, EveryAcknowledgedTurnReachesBothDevicesAndTheServer)
{
    const QByteArray fixed = qgetenv("TALLISK_TORTURE_SEED");
    const quint32 firstSeed = fixed.isEmpty() ? QRandomGenerator::global()->generate() : fixed.toUInt();
    const int runs = fixed.isEmpty() ? kTortureRuns : 1;
    QElapsedTimer clock;
    clock.start();
    int totalSteps = 0;
    int ran = 0;
    for (int r = 0; r < runs && clock.elapsed() < kTortureBudgetMs; ++r) {
        TortureRun run;
        run.seed = firstSeed + quint32(r);
        SCOPED_TRACE(QStringLiteral("TALLISK_TORTURE_SEED=%1").arg(run.seed).toStdString());
        const QString email = QStringLiteral("torture%1@example.test").arg(run.seed);
        TortureDevice& a = add(email, QStringLiteral("machine-a%1").arg(r));
        TortureDevice& b = add(email, QStringLiteral("machine-b%1").arg(r));
        b.clockSkewMs = run.seed % 2 == 0 ? 3600 * 1000 : 0;

        on(a);
        const QString id = tortureRun(a.repository->create(kTortureProject, a.user())).id;
        Sequence seq(this, a, b, id, run);
        tortureRun(seq.write(a));
        tortureRun(seq.sync(a));
        tortureRun(seq.sync(b));
        for (int s = 0; s < kTortureSteps; ++s)
            seq.step();

        a.link = b.link = Link::up;
        for (int round = 0; round < 3; ++round) {
            tortureRun(seq.sync(a));
            tortureRun(seq.sync(b));
        }
        const QString history = run.log.join(QLatin1Char('\n'));
        on(a);
        const QStringList shownA = chainIds(tortureRun(a.store->loadSession(id)));
        on(b);
        const QStringList shownB = chainIds(tortureRun(b.store->loadSession(id)));
        EXPECT_EQ(shownA, shownB) << history.toStdString();
        const QString server = transcriptOnServer(a.user(), id);
        for (const QString& uuid : std::as_const(run.acknowledged)) {
            EXPECT_TRUE(shownA.contains(uuid)) << "A does not show " << uuid.toStdString() << "\n" << history.toStdString();
            EXPECT_TRUE(shownB.contains(uuid)) << "B does not show " << uuid.toStdString() << "\n" << history.toStdString();
            EXPECT_TRUE(server.contains(uuid)) << "the server lacks " << uuid.toStdString() << "\n" << history.toStdString();
        }
        for (TortureDevice* d : {&a, &b}) {
            on(*d);
            const auto left = tortureRun(d->device->db->pendingOps().readPendingForKinds(
                d->user(), {QString::fromLatin1(SessionSyncService::kOutboxKind)}));
            EXPECT_TRUE(left.empty()) << "an upload is still waiting\n" << history.toStdString();
        }
        totalSteps += run.steps;
        ++ran;
        if (HasFailure())
            break;
    }
    RecordProperty("runs", ran);
    RecordProperty("steps", totalSteps);
    std::printf("[torture] %d runs, %d steps, %lld ms, first seed %u\n", ran, totalSteps, qint64(clock.elapsed()), firstSeed);
}
