#include "services/sync/session_sync_service.h"

#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_cleanup.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/session_body_codec.h"
#include "tests/support/date_rewriting_front.h"
#include "tests/support/device_roots.h"
#include "tests/support/skewed_clock.h"
#include "tests/support/sync_devices.h"
#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

constexpr int kSessionSyncWaitMs = 20000;

template <typename T>
T runSessionSync(Task<T> t)
{
    return runTask(std::move(t), kSessionSyncWaitMs);
}

// One desktop: its own app-data root, local.db, transcripts and transcript sync.
struct Desktop {
    int root = 0;
    test::SyncDevice* device = nullptr;
    InMemorySecureStore secure;
    std::unique_ptr<FixedDeviceInfo> info;
    std::shared_ptr<SessionStore> store;
    std::unique_ptr<SessionSyncService> sync;
    bool localOnly = false;

    QString user() const { return device->sync->userId(); }
};

class SessionSyncTest : public ::testing::Test {
protected:
    Desktop& desktop(const QString& email, int flushDelayMs = SessionSyncService::kFlushDelayMs, const QString& url = {})
    {
        auto d = std::make_unique<Desktop>();
        d->root = roots.add();
        d->device = &devices.device(email, url);
        d->info = std::make_unique<FixedDeviceInfo>(QStringLiteral("machine-%1").arg(desktops.size()));
        auto cache = std::make_shared<DriftSessionMetadataCache>(d->device->db, d->user());
        d->store = std::make_shared<SessionStore>(d->user(), cache, d->secure, *d->info);
        Desktop* raw = d.get();
        d->sync = std::make_unique<SessionSyncService>(
            d->device->db, [raw](const QString&) { return raw->localOnly; }, std::make_shared<SessionRemoteDataSource>(d->device->client.get()),
            d->store, d->user(), flushDelayMs);
        desktops.push_back(std::move(d));
        return *desktops.back();
    }

    Desktop& on(Desktop& d)
    {
        roots.use(d.root);
        return d;
    }

    QString newConversation(Desktop& d, const QStringList& lines, const QString& project = QStringLiteral("default-sandbox"))
    {
        on(d);
        const QString id = runSessionSync(d.store->createSession(project));
        QList<MessagePtr> messages;
        for (const QString& text : lines)
            messages.push_back(std::make_shared<UserMessage>(text));
        runSessionSync(d.store->appendEntries(id, messages));
        runSessionSync(d.store->drainWrites(id));
        return id;
    }

    // A conversation written on a and pulled by b.
    QString conversationOnBoth(Desktop& a, Desktop& b, const QStringList& lines)
    {
        const QString id = newConversation(a, lines);
        on(a);
        EXPECT_TRUE(runSessionSync(a.sync->push(id)));
        on(b);
        EXPECT_EQ(runSessionSync(b.sync->pull()).applied, 1);
        return id;
    }

    QString transcript(Desktop& d, const QString& id)
    {
        on(d);
        return runSessionSync(d.store->readRawJsonl(id));
    }

    void setFileTime(Desktop& d, const QString& id, const QDateTime& t, const QString& project = QStringLiteral("default-sandbox"))
    {
        on(d);
        QFile f(SessionPaths::sessionFile(d.user(), project, id));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(t, QFileDevice::FileModificationTime));
    }

    std::vector<PendingOp> outbox(Desktop& d)
    {
        return runSessionSync(d.device->db->pendingOps().readPendingForKinds(d.user(), {QString::fromLatin1(SessionSyncService::kOutboxKind)}));
    }

    Json serviceRow(const QString& user, const QString& id)
    {
        BackendQuery q = devices.service().from(QStringLiteral("cc_chat_sessions"));
        q.select().eq(QStringLiteral("user_id"), user.toStdString()).eq(QStringLiteral("session_id"), id.toStdString());
        const Json rows = runSessionSync(q.execute());
        return rows.empty() ? Json() : rows[0];
    }

    void serviceUpsert(Json row)
    {
        BackendQuery q = devices.service().from(QStringLiteral("cc_chat_sessions"));
        q.upsert(row);
        runSessionSync(q.execute());
    }

    // A turn written and pushed on d, from inside back's request; back's files are current after.
    Task<void> turnAndPush(Desktop& d, Desktop& back, QString id, QString text)
    {
        on(d);
        QList<MessagePtr> turn{std::make_shared<UserMessage>(text)};
        co_await d.store->appendEntries(id, std::move(turn));
        const bool pushed = co_await d.sync->push(id);
        EXPECT_TRUE(pushed);
        on(back);
    }

    test::SyncDevices devices;
    test::DeviceRoots roots;
    std::vector<std::unique_ptr<Desktop>> desktops;
};

} // namespace

TEST_F(SessionSyncTest, ATranscriptWrittenOnOneDesktopAppearsOnAnotherAndItsDeletionFollows)
{
    Desktop& a = desktop(QStringLiteral("writer@example.test"));
    Desktop& b = desktop(QStringLiteral("writer@example.test"));
    const QString id = newConversation(a, {QStringLiteral("你好 🌱"), QStringLiteral("second\tline")});

    on(a);
    runSessionSync(a.sync->markDirty(id));
    EXPECT_TRUE(a.sync->isFlushArmed());
    EXPECT_EQ(runSessionSync(a.sync->flushNow()), 1);
    EXPECT_FALSE(a.sync->isFlushArmed());
    EXPECT_TRUE(outbox(a).empty());
    const Json row = serviceRow(a.user(), id);
    ASSERT_TRUE(row.is_object());
    EXPECT_TRUE(QString::fromStdString(row["body_gz"].get<std::string>()).startsWith(QStringLiteral("\\x1f8b08")));
    EXPECT_EQ(row["device_id"], runSessionSync(a.store->deviceId()).toStdString());
    EXPECT_EQ(row["deleted"], false);
    EXPECT_TRUE(runSessionSync(a.sync->readLastSyncAt()).has_value());

    on(b);
    const SessionPullResult pulled = runSessionSync(b.sync->pull());
    EXPECT_TRUE(pulled.ok);
    EXPECT_EQ(pulled.applied, 1);
    EXPECT_EQ(transcript(b, id), transcript(a, id));
    on(b);
    const QList<MessagePtr> chain = runSessionSync(b.store->loadSession(id));
    ASSERT_EQ(chain.size(), 2);
    // The pulled file carries the row's time, so pushing it back sends the same version.
    const QFileInfo pulledFile(SessionPaths::sessionFile(b.user(), QStringLiteral("default-sandbox"), id));
    EXPECT_EQ(pulledFile.lastModified().toUTC().toMSecsSinceEpoch(), parseIsoUtc(QString::fromStdString(row["mtime"].get<std::string>()))->toMSecsSinceEpoch());
    // Nothing new: the same row is not judged twice.
    EXPECT_EQ(runSessionSync(b.sync->pull()).applied, 0);

    // A deletes the conversation; the tombstone reaches B and holds there.
    on(a);
    runSessionSync(a.store->deleteSession(id));
    EXPECT_TRUE(runSessionSync(a.sync->push(id)));
    EXPECT_EQ(serviceRow(a.user(), id)["deleted"], true);
    on(b);
    EXPECT_EQ(runSessionSync(b.sync->pull()).applied, 1);
    EXPECT_TRUE(runSessionSync(b.store->getMetadata(id))->deleted);
    EXPECT_EQ(runSessionSync(b.sync->pull()).applied, 0);
    EXPECT_TRUE(runSessionSync(b.store->getMetadata(id))->deleted);
}

// A last line torn by a kill or a full disk never goes out (the push sets it aside), so it does
// not make this desktop's copy count as ahead: a pull takes the other desktop's turn without
// marking the conversation for an upload or re-dating the file, whichever way the line was torn.
TEST_F(SessionSyncTest, ATornLastLineDoesNotMakeEveryPullUploadTheConversationAgain)
{
    const struct {
        const char* name;
        QByteArray tail;
    } tears[] = {
        {"cut in ASCII", R"({"type":"user","uuid":"torn","message":{"content":"hal)"},
        {"a block of NULs", QByteArray(512, '\0')},
        {"cut inside a character", QByteArray(R"({"type":"user","uuid":"torn","message":{"content":")") + "\xe7\xbb"},
    };
    int account = 0;
    for (const auto& tear : tears) {
        SCOPED_TRACE(tear.name);
        // An account of its own each, so that each pull brings only this conversation.
        const QString email = QStringLiteral("torn%1@example.test").arg(++account);
        Desktop& a = desktop(email);
        Desktop& b = desktop(email);
        const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});
        on(a);
        {
            QFile f(SessionPaths::sessionFile(a.user(), QStringLiteral("default-sandbox"), id));
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write(tear.tail);
        }
        on(b);
        runSessionSync(b.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("turn of B"))}));
        runSessionSync(b.store->drainWrites(id));
        ASSERT_TRUE(runSessionSync(b.sync->push(id)));

        on(a);
        EXPECT_EQ(runSessionSync(a.sync->pull()).applied, 1);
        EXPECT_TRUE(transcript(a, id).contains(QStringLiteral("turn of B")));
        EXPECT_FALSE(a.sync->isFlushArmed()) << "the pull marked the conversation for an upload";
        EXPECT_TRUE(outbox(a).empty());
        const Json row = serviceRow(a.user(), id);
        const QFileInfo file(SessionPaths::sessionFile(a.user(), QStringLiteral("default-sandbox"), id));
        EXPECT_EQ(file.lastModified().toUTC().toMSecsSinceEpoch(), parseIsoUtc(QString::fromStdString(row["mtime"].get<std::string>()))->toMSecsSinceEpoch())
            << "the file was re-dated past the row it took";
        on(a);
        EXPECT_EQ(runSessionSync(a.sync->pull()).applied, 0);
    }
}

TEST_F(SessionSyncTest, TwoDesktopsEditingOfflineKeepEveryTurnWhenTheyReconnect)
{
    Desktop& a = desktop(QStringLiteral("late@example.test"));
    Desktop& b = desktop(QStringLiteral("late@example.test"));
    const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});

    // Both go offline. A's turn is the older one, so B's copy is the newer row once B is back.
    const quint16 port = devices.server.backend->port();
    devices.server.stop();
    const auto offlineTurn = [&](Desktop& d, const QString& text) {
        on(d);
        runSessionSync(d.store->appendEntries(id, {std::make_shared<UserMessage>(text)}));
        runSessionSync(d.store->drainWrites(id));
        runSessionSync(d.sync->markDirty(id));
        EXPECT_EQ(runSessionSync(d.sync->flushNow()), 0);
    };
    offlineTurn(a, QStringLiteral("turn of A"));
    setFileTime(a, id, QDateTime::currentDateTimeUtc().addSecs(-3600));
    offlineTurn(b, QStringLiteral("turn of B"));
    devices.server.start(port);

    // B syncs first, then A (whose outbox push meets B's newer row), then B again.
    for (Desktop* d : {&b, &a, &b}) {
        on(*d);
        runSessionSync(d->sync->forceSyncNow());
        EXPECT_TRUE(outbox(*d).empty());
    }
    const QString stored = *decodeSessionBody(serviceRow(a.user(), id)["body_gz"]);
    for (const QString& text : {QStringLiteral("first"), QStringLiteral("turn of A"), QStringLiteral("turn of B")}) {
        EXPECT_TRUE(stored.contains(text)) << text.toStdString();
        EXPECT_TRUE(transcript(a, id).contains(text)) << text.toStdString();
        EXPECT_TRUE(transcript(b, id).contains(text)) << text.toStdString();
    }
    // Each line once, and both devices hold the same transcript.
    EXPECT_EQ(transcript(a, id), transcript(b, id));
    EXPECT_EQ(transcript(a, id).count(QStringLiteral("turn of A")), 1);
    on(a);
    EXPECT_EQ(runSessionSync(a.store->getMetadata(id))->lineCount, 4);
}

// B's clock ran an hour fast when it wrote a turn and was set right before the turn went out: the
// conversation is dated when the turn was written, by the offset known then, not an hour ahead.
TEST_F(SessionSyncTest, ATurnGoesOutDatedWhenItWasWrittenThoughTheClockWasSetSince)
{
    Desktop& a = desktop(QStringLiteral("set-before-push@example.test"));
    Desktop& b = desktop(QStringLiteral("set-before-push@example.test"));
    test::SkewedClock clock(test::kHourMs);
    b.sync->useClock(clock);
    b.store->setBackendOffset([&b, &clock]() -> std::optional<qint64> {
        const BackendClockOffset o = b.device->client->http().clockOffsetAgainst(clock);
        return o.isKnown() ? std::optional<qint64>(o.ms()) : std::nullopt;
    });
    const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});

    on(b);
    auto turn = std::make_shared<UserMessage>(QStringLiteral("turn of B"));
    turn->timestamp = MessageTime::fromMicrosSinceEpoch(clock.nowUtc().toMSecsSinceEpoch() * 1000);
    runSessionSync(b.store->appendEntries(id, {turn}));
    runSessionSync(b.store->drainWrites(id));
    setFileTime(b, id, clock.nowUtc());
    const QDateTime written = QDateTime::currentDateTimeUtc();
    clock.skewMs = 0;
    on(b);
    ASSERT_TRUE(runSessionSync(b.sync->push(id)));
    const std::optional<QDateTime> mtime = parseIsoUtc(QString::fromStdString(serviceRow(a.user(), id)["mtime"].get<std::string>()));
    ASSERT_TRUE(mtime);
    EXPECT_LT(std::abs(mtime->msecsTo(written)), 60 * 1000) << mtime->toString(Qt::ISODateWithMs).toStdString();
}

// B reaches the backend through a front that leaves every reply's Date unreadable, and its clock
// is set from an hour fast to right while the application runs. What the backend stamped on B's
// first write still tells B's clock: a row edit and a turn made after the step keep their places
// against A's, in either order.
TEST_F(SessionSyncTest, RepliesWhoseDateCannotBeReadLoseAndReorderNothing)
{
    const QString table = QStringLiteral("orchard_trees");
    const struct {
        const char* date;
        bool bIsNewer;
    } cases[] = {{"not a date", true}, {"not a date", false}, {"Sat, 19 Dec 2026 21:00:00 +0000", true}, {"", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.date) + (c.bIsNewer ? ", B newer" : ", A newer"));
        const QString email = QStringLiteral("unreadable-date%1@example.test").arg(n);
        const QString tree = QStringLiteral("unreadable-date-tree%1").arg(n++);
        test::DateRewritingFront front(devices.server.backend->port(), c.date);
        Desktop& a = desktop(email);
        Desktop& b = desktop(email, SessionSyncService::kFlushDelayMs, front.url());
        test::SkewedClock clock(test::kHourMs);
        b.sync->useClock(clock);
        b.device->sync->useClock(clock);
        b.store->setBackendOffset([&b, &clock]() -> std::optional<qint64> {
            const BackendClockOffset o = b.device->client->http().clockOffsetAgainst(clock);
            return o.isKnown() ? std::optional<qint64>(o.ms()) : std::nullopt;
        });
        const auto treeRow = [&](const char* name, const QDateTime& at) {
            return Json{{"id", tree.toStdString()}, {"name", name}, {"updated_at", isoUtc(at).toStdString()}};
        };
        ASSERT_EQ(runSessionSync(b.device->sync->pushUpsert(treeRow("first", clock.nowUtc()), table)), GenericPushResult::uploaded);
        ASSERT_EQ(runSessionSync(a.device->sync->pullTable(table)), 1);
        const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});

        clock.skewMs = 0;
        const auto offline = test::offlineSwitch(*b.device->client);
        *offline = true;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime bAt = c.bIsNewer ? now : now.addSecs(-5);
        const QDateTime aAt = c.bIsNewer ? now.addSecs(-5) : now;
        EXPECT_EQ(runSessionSync(b.device->sync->pushUpsert(treeRow("from b", bAt), table)), GenericPushResult::queued);
        ASSERT_EQ(runSessionSync(a.device->sync->pushUpsert(treeRow("from a", aAt), table)), GenericPushResult::uploaded);
        on(b);
        auto turn = std::make_shared<UserMessage>(QStringLiteral("turn of B"));
        turn->timestamp = MessageTime::fromMicrosSinceEpoch(bAt.toMSecsSinceEpoch() * 1000);
        runSessionSync(b.store->appendEntries(id, {turn}));
        runSessionSync(b.store->drainWrites(id));
        setFileTime(b, id, bAt);
        *offline = false;
        runSessionSync(b.device->sync->drainPending());
        runSessionSync(b.device->sync->pullTable(table));
        on(b);
        ASSERT_TRUE(runSessionSync(b.sync->push(id)));

        const Json rows = devices.serviceRows(table, a.user());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["name"], c.bIsNewer ? "from b" : "from a");
        EXPECT_EQ(parseJson(runSessionSync(b.device->db->trees().getTree(tree))->entityJson)["name"], c.bIsNewer ? "from b" : "from a");
        const std::optional<QDateTime> mtime = parseIsoUtc(QString::fromStdString(serviceRow(a.user(), id)["mtime"].get<std::string>()));
        ASSERT_TRUE(mtime);
        EXPECT_LT(std::abs(mtime->msecsTo(bAt)), 60 * 1000) << mtime->toString(Qt::ISODateWithMs).toStdString();
    }
}

// B's clock runs an hour fast and B has only pulled so far: its deletion, made before A's next
// turn, must not pass for a later one and take that turn away.
TEST_F(SessionSyncTest, ADeletionDatedByAFastClockKeepsTurnsWrittenAfterIt)
{
    Desktop& a = desktop(QStringLiteral("fastdelete@example.test"));
    Desktop& b = desktop(QStringLiteral("fastdelete@example.test"));
    const test::SkewedClock fast(test::kHourMs);
    b.sync->useClock(fast);
    const QString id = newConversation(a, {QStringLiteral("first"), QStringLiteral("second")});
    setFileTime(a, id, QDateTime::currentDateTimeUtc().addSecs(-600));
    on(a);
    ASSERT_TRUE(runSessionSync(a.sync->push(id)));
    on(b);
    ASSERT_EQ(runSessionSync(b.sync->pull()).applied, 1);

    // B deletes it some seconds before A's turn, as B's clock dates files.
    on(b);
    runSessionSync(b.store->deleteSession(id));
    {
        QFile mark(SessionPaths::tombstoneFile(SessionPaths::sessionFile(b.user(), QStringLiteral("default-sandbox"), id)));
        ASSERT_TRUE(mark.open(QIODevice::ReadWrite));
        ASSERT_TRUE(mark.setFileTime(fast.nowUtc().addSecs(-5), QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(runSessionSync(b.sync->push(id)));
    ASSERT_EQ(serviceRow(a.user(), id)["deleted"], true);

    on(a);
    runSessionSync(a.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("after the deletion"))}));
    runSessionSync(a.store->drainWrites(id));
    EXPECT_TRUE(runSessionSync(a.sync->push(id)));
    runSessionSync(a.sync->pull());
    const Json row = serviceRow(a.user(), id);
    EXPECT_EQ(row["deleted"], false);
    EXPECT_TRUE(decodeSessionBody(row["body_gz"]).value_or(QString()).contains(QStringLiteral("after the deletion")));
    on(a);
    const std::optional<LogOption> shown = runSessionSync(a.store->getMetadata(id));
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->deleted);
    EXPECT_TRUE(transcript(a, id).contains(QStringLiteral("after the deletion")));
}

// A deletes the conversation without having merged B's turn. A turn B wrote before the deletion
// does not hold the deletion back; one B wrote after it brings the conversation back on A,
// whether A pushes or pulls first.
TEST_F(SessionSyncTest, ADeletionMeetsTheOtherDesktopsTurnByWhenEachWasMade)
{
    const struct {
        const char* name;
        bool turnLater;
        bool deleterPushes;
    } cases[] = {{"turn before the deletion", false, true}, {"turn after the deletion, A pushes", true, true}, {"turn after the deletion, A pulls", true, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("delete-turn%1@example.test").arg(n++);
        Desktop& a = desktop(email);
        Desktop& b = desktop(email);
        const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});

        // The earlier of the two was made some seconds before the other.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        on(a);
        runSessionSync(a.store->deleteSession(id));
        {
            QFile mark(SessionPaths::tombstoneFile(SessionPaths::sessionFile(a.user(), QStringLiteral("default-sandbox"), id)));
            ASSERT_TRUE(mark.open(QIODevice::ReadWrite));
            ASSERT_TRUE(mark.setFileTime(c.turnLater ? now.addSecs(-10) : now, QFileDevice::FileModificationTime));
        }
        on(b);
        runSessionSync(b.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("turn of B"))}));
        runSessionSync(b.store->drainWrites(id));
        setFileTime(b, id, c.turnLater ? now : now.addSecs(-10));
        on(b);
        ASSERT_TRUE(runSessionSync(b.sync->push(id)));

        on(a);
        if (c.deleterPushes)
            EXPECT_TRUE(runSessionSync(a.sync->push(id)));
        else
            EXPECT_TRUE(runSessionSync(a.sync->pull()).ok);
        on(b);
        EXPECT_TRUE(runSessionSync(b.sync->pull()).ok);

        EXPECT_EQ(serviceRow(a.user(), id)["deleted"], !c.turnLater);
        for (Desktop* d : {&a, &b}) {
            on(*d);
            const std::optional<LogOption> shown = runSessionSync(d->store->getMetadata(id));
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->deleted, !c.turnLater);
            if (c.turnLater)
                EXPECT_TRUE(transcript(*d, id).contains(QStringLiteral("turn of B")));
        }
    }
}

TEST_F(SessionSyncTest, AProjectMoveFromAnotherDesktopKeepsNewerLocalTurns)
{
    Desktop& a = desktop(QStringLiteral("mover@example.test"));
    const QString id = newConversation(a, {QStringLiteral("before the move")});
    on(a);
    ASSERT_TRUE(runSessionSync(a.sync->push(id)));
    const QString pushed = transcript(a, id);
    on(a);
    runSessionSync(a.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("local turn after it"))}));
    runSessionSync(a.store->drainWrites(id));

    // Another desktop moved the conversation before it saw the local turn; its row is newer.
    SystemMessage moveLine(SystemSubtype::projectId);
    moveLine.payload = Json{{"project_id", "moved-project"}};
    const QString moved = pushed + QString::fromUtf8(moveLine.toJsonLine()) + QLatin1Char('\n');
    const std::string newer = isoUtc(QDateTime::currentDateTimeUtc().addSecs(5)).toStdString();
    serviceUpsert(Json{{"user_id", a.user().toStdString()}, {"session_id", id.toStdString()}, {"project_id", "moved-project"},
                       {"body_gz", encodeSessionBody(moved).toStdString()}, {"mtime", newer}});
    on(a);
    EXPECT_EQ(runSessionSync(a.sync->pull()).applied, 1);
    EXPECT_FALSE(QFileInfo::exists(SessionPaths::sessionFile(a.user(), QStringLiteral("default-sandbox"), id)));
    const QString here = transcript(a, id);
    EXPECT_TRUE(here.contains(QStringLiteral("before the move")));
    EXPECT_TRUE(here.contains(QStringLiteral("local turn after it")));
    on(a);
    EXPECT_EQ(runSessionSync(a.store->projectIdFor(id)), QStringLiteral("moved-project"));

    // The kept turn goes out, under the new project and newer than the move.
    ASSERT_EQ(outbox(a).size(), 1u);
    EXPECT_EQ(runSessionSync(a.sync->flushNow()), 1);
    const Json row = serviceRow(a.user(), id);
    EXPECT_TRUE(decodeSessionBody(row["body_gz"])->contains(QStringLiteral("local turn after it")));
    EXPECT_EQ(row["project_id"], "moved-project");
    EXPECT_GT(*parseIsoUtc(QString::fromStdString(row["mtime"].get<std::string>())), *parseIsoUtc(QString::fromStdString(newer)));
}

TEST_F(SessionSyncTest, DamagedBodiesAndHostileIdsNeverTouchLocalFiles)
{
    Desktop& a = desktop(QStringLiteral("hostile@example.test"));
    const QString id = newConversation(a, {QStringLiteral("keep me")});
    const QString before = transcript(a, id);
    const std::string later = isoUtc(QDateTime::currentDateTimeUtc().addSecs(60)).toStdString();
    const std::string user = a.user().toStdString();

    // A newer row whose body cannot be read, and one whose marker alone means an empty transcript.
    serviceUpsert(Json{{"user_id", user}, {"session_id", id.toStdString()}, {"body_gz", "\\x1f8b0800zz"}, {"mtime", later}, {"line_count", 3}});
    on(a);
    SessionPullResult pulled = runSessionSync(a.sync->pull());
    EXPECT_TRUE(pulled.ok);
    EXPECT_EQ(pulled.applied, 0);
    EXPECT_EQ(transcript(a, id), before);

    // Ids that would name files outside the transcripts are dropped whole.
    const char* hostileSessions[] = {"../../../../escaped", "..", "a/b", "/tmp/abs"};
    for (const char* s : hostileSessions)
        serviceUpsert(Json{{"user_id", user}, {"session_id", s}, {"body_gz", encodeSessionBody("x").toStdString()}, {"mtime", later}});
    const QString other = QStringLiteral("0b4c2a6e-1f0e-4d8e-9a41-5a3b7e2c9d10");
    serviceUpsert(Json{{"user_id", user}, {"session_id", other.toStdString()}, {"project_id", "../../outside"},
                       {"body_gz", encodeSessionBody("x").toStdString()}, {"mtime", later}});
    on(a);
    pulled = runSessionSync(a.sync->pull());
    EXPECT_TRUE(pulled.ok);
    EXPECT_EQ(pulled.applied, 0);
    QDirIterator it(roots.path(a.root), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = QFileInfo(it.next()).fileName();
        EXPECT_FALSE(f.contains(QStringLiteral("escaped")) || f.contains(QStringLiteral("outside")) || f == QStringLiteral("abs")) << f.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(roots.path(a.root)).filePath(QStringLiteral("escaped"))));
}

TEST_F(SessionSyncTest, FailedPushesWaitInTheOutboxAndTheManualSyncSendsThem)
{
    Desktop& a = desktop(QStringLiteral("offline@example.test"));
    const QString id = newConversation(a, {QStringLiteral("offline words")});
    const quint16 port = devices.server.backend->port();
    devices.server.stop();
    on(a);
    runSessionSync(a.sync->markDirty(id));
    EXPECT_EQ(runSessionSync(a.sync->flushNow()), 0);
    ASSERT_EQ(outbox(a).size(), 1u);
    EXPECT_FALSE(a.sync->isFlushArmed());

    // A new instance (a restart) finds the pending push in the outbox.
    devices.server.start(port);
    auto restarted = std::make_unique<SessionSyncService>(a.device->db, [](const QString&) { return false; },
                                                          std::make_shared<SessionRemoteDataSource>(a.device->client.get()), a.store, a.user());
    on(a);
    runSessionSync(restarted->forceSyncNow());
    EXPECT_TRUE(outbox(a).empty());
    EXPECT_TRUE(serviceRow(a.user(), id).is_object());
}

TEST_F(SessionSyncTest, MarksWithinTheWindowBecomeOneUploadAndLocalOnlyProjectsStayHome)
{
    Desktop& a = desktop(QStringLiteral("window@example.test"), 300);
    const QString id = newConversation(a, {QStringLiteral("busy")});
    on(a);
    for (int i = 0; i < 10; ++i)
        runSessionSync(a.sync->markDirty(id));
    EXPECT_EQ(outbox(a).size(), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return outbox(a).empty(); }, kSessionSyncWaitMs));
    EXPECT_EQ(a.device->requests.filter(QStringLiteral("POST cc_chat_sessions")).size(), 1);

    a.localOnly = true;
    const QString secret = newConversation(a, {QStringLiteral("never leaves")}, QStringLiteral("private-project"));
    on(a);
    runSessionSync(a.sync->markDirty(secret));
    EXPECT_EQ(runSessionSync(a.sync->flushNow()), 1);
    EXPECT_TRUE(outbox(a).empty());
    EXPECT_FALSE(serviceRow(a.user(), secret).is_object());
    // Its turns are only here: the clean-up never counts its old copy on the backend as all of it.
    const TranscriptAcknowledgements acks = runSessionSync(a.sync->acknowledgements({id, secret}));
    EXPECT_TRUE(acks.pending.contains(secret));
    EXPECT_TRUE(acks.backendNow.isValid());
}

TEST_F(SessionSyncTest, ATombstoneOfAnEmptyConversationKeepsLocalContentAndMovesTheCursor)
{
    Desktop& a = desktop(QStringLiteral("tomb@example.test"));
    const QString id = newConversation(a, {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
    setFileTime(a, id, QDateTime::currentDateTimeUtc().addSecs(-600));
    const QString before = transcript(a, id);
    const std::string later = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    serviceUpsert(Json{{"user_id", a.user().toStdString()}, {"session_id", id.toStdString()}, {"deleted", true}, {"line_count", 1}, {"mtime", later}});
    on(a);
    EXPECT_EQ(runSessionSync(a.sync->pull()).applied, 0);
    EXPECT_FALSE(runSessionSync(a.store->getMetadata(id))->deleted);
    EXPECT_EQ(transcript(a, id), before);
    EXPECT_EQ(runSessionSync(a.device->db->keyValues().readKv(a.user(), QStringLiteral("dodedov.session.") + id)), QString::fromStdString(later));

    // Moved to another project elsewhere: the old file goes, the new one comes.
    const std::string newer = isoUtc(QDateTime::currentDateTimeUtc().addSecs(5)).toStdString();
    serviceUpsert(Json{{"user_id", a.user().toStdString()}, {"session_id", id.toStdString()}, {"deleted", false}, {"project_id", "moved-project"},
                       {"body_gz", encodeSessionBody(before).toStdString()}, {"mtime", newer}});
    on(a);
    EXPECT_EQ(runSessionSync(a.sync->pull()).applied, 1);
    EXPECT_FALSE(QFileInfo::exists(SessionPaths::sessionFile(a.user(), QStringLiteral("default-sandbox"), id)));
    EXPECT_TRUE(QFileInfo::exists(SessionPaths::sessionFile(a.user(), QStringLiteral("moved-project"), id)));
}

// What the backend answers one desktop's uploads of conversations, set by the test.
struct UploadFaults {
    std::function<Task<void>()> beforeNext;
    std::optional<BackendHttpResponse> answer;
    int uploads = 0;
};

void injectUploadFaults(test::SyncDevice& device, UploadFaults& faults)
{
    device.client->http().addInterceptor([&faults](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (r.method == "GET" || !r.url.path().endsWith(QLatin1String("/cc_chat_sessions")))
            co_return co_await next(std::move(r));
        ++faults.uploads;
        if (faults.beforeNext)
            co_await std::exchange(faults.beforeNext, {})();
        if (faults.answer)
            co_return *faults.answer;
        co_return co_await next(std::move(r));
    });
}

TEST_F(SessionSyncTest, AnUploadNeverReplacesARowWrittenAfterItWasRead)
{
    Desktop& a = desktop(QStringLiteral("race@example.test"));
    Desktop& b = desktop(QStringLiteral("race@example.test"));
    const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});
    UploadFaults faults;
    injectUploadFaults(*a.device, faults);

    // B's turn reaches the backend between A's read of the row and A's upload, both when the
    // row exists and when the conversation is new on both.
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh);
        QString conversation = id;
        if (fresh) {
            conversation = newConversation(a, {QStringLiteral("fresh start")});
            const QString copy = transcript(a, conversation);
            on(b);
            runSessionSync(b.store->writeRawJsonl(conversation, QStringLiteral("default-sandbox"), copy, QDateTime::currentDateTimeUtc()));
        }
        const QString mine = fresh ? QStringLiteral("A on a new one") : QStringLiteral("turn of A");
        const QString theirs = fresh ? QStringLiteral("B on a new one") : QStringLiteral("turn of B");
        on(a);
        runSessionSync(a.store->appendEntries(conversation, {std::make_shared<UserMessage>(mine)}));
        faults.beforeNext = [this, &a, &b, conversation, theirs] { return turnAndPush(b, a, conversation, theirs); };
        ASSERT_TRUE(runSessionSync(a.sync->push(conversation)));
        on(b);
        runSessionSync(b.sync->pull());
        const QString stored = decodeSessionBody(serviceRow(a.user(), conversation)["body_gz"]).value_or(QString());
        for (const QString& text : {mine, theirs}) {
            EXPECT_TRUE(stored.contains(text)) << text.toStdString();
            EXPECT_TRUE(transcript(a, conversation).contains(text)) << text.toStdString();
            EXPECT_TRUE(transcript(b, conversation).contains(text)) << text.toStdString();
        }
    }
}

TEST_F(SessionSyncTest, UploadsThatDoNotArriveStayQueuedAndTheManualSyncSaysSo)
{
    Desktop& a = desktop(QStringLiteral("honest@example.test"));
    const QString id = newConversation(a, {QStringLiteral("kept words")});
    UploadFaults faults;
    injectUploadFaults(*a.device, faults);
    int reported = 0;
    QObject::connect(a.sync.get(), &SessionSyncService::transcriptTooLarge, [&](const QString& s, qint64) { reported += s == id; });

    // A server that fails, then one that refuses the body as too large.
    const std::pair<int, const char*> answers[] = {{503, "PGRST000"}, {500, "XX000"}, {413, ""}};
    for (const auto& [status, code] : answers) {
        SCOPED_TRACE(status);
        faults.answer = BackendHttpResponse{status, {}, toJsonBytes(Json{{"code", code}, {"message", "injected"}})};
        on(a);
        runSessionSync(a.sync->markDirty(id));
        EXPECT_THROW(runSessionSync(a.sync->forceSyncNow()), Error);
        EXPECT_EQ(outbox(a).size(), 1u);
        EXPECT_FALSE(serviceRow(a.user(), id).is_object());
    }
    // Reported once; the same bytes are not sent again, and the manual sync names the
    // conversation instead of promising to send it later.
    EXPECT_EQ(reported, 1);
    const int uploads = faults.uploads;
    faults.answer.reset();
    on(a);
    try {
        runSessionSync(a.sync->forceSyncNow());
        ADD_FAILURE() << "a conversation that cannot go out is no complete sync";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("Too large to upload"))) << e.message().toStdString();
        EXPECT_FALSE(e.message().contains(QStringLiteral("sent again later"))) << e.message().toStdString();
    }
    EXPECT_EQ(faults.uploads, uploads);
    EXPECT_EQ(outbox(a).size(), 1u);

    // Once it changes it goes out again.
    runSessionSync(a.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("more"))}));
    runSessionSync(a.sync->markDirty(id));
    runSessionSync(a.sync->forceSyncNow());
    EXPECT_TRUE(outbox(a).empty());
    EXPECT_EQ(reported, 1);

    // A newer server copy that cannot be read is not passed over as sent.
    serviceUpsert(Json{{"user_id", a.user().toStdString()}, {"session_id", id.toStdString()}, {"body_gz", "\\x1f8b0800zz"},
                       {"mtime", isoUtc(QDateTime::currentDateTimeUtc().addSecs(60)).toStdString()}});
    runSessionSync(a.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("after the damage"))}));
    runSessionSync(a.sync->markDirty(id));
    EXPECT_FALSE(runSessionSync(a.sync->push(id)));
    EXPECT_EQ(outbox(a).size(), 1u);
    EXPECT_EQ(serviceRow(a.user(), id)["body_gz"], "\\x1f8b0800zz");
}

// A conversation the backend refuses for good (its access rule, a value it cannot take) would be
// refused at every push for ever: it leaves the outbox, whether refused as it is pushed or when
// the outbox is replayed, the transcript stays here as it was (the age-out does not take it for
// one the backend holds), and the user is told which conversation. A refusal for now or a lost
// race keeps it queued, and an outage is not told.
TEST_F(SessionSyncTest, AConversationRefusedForGoodLeavesTheOutboxAndIsNamed)
{
    Desktop& a = desktop(QStringLiteral("refused@example.test"));
    UploadFaults faults;
    injectUploadFaults(*a.device, faults);
    std::vector<PushRefusal> told;
    QObject::connect(a.sync.get(), &SessionSyncService::pushRejected, [&](const PushRefusal& r) { told.push_back(r); });
    const struct {
        const char* name;
        int status;
        const char* code;
        std::optional<PushRefusal::Reason> reason;
    } cases[] = {
        {"its access rule refuses it", 403, "42501", PushRefusal::Reason::notOwner},
        {"a value it cannot take", 400, "22P02", PushRefusal::Reason::notAccepted},
        {"a schema not caught up with", 400, "PGRST204", PushRefusal::Reason::kept},
        {"a lost race", 409, "40001", std::nullopt},
        {"an outage", 503, "PGRST000", std::nullopt},
    };
    int n = 0;
    for (const bool replayed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (replayed ? ", replayed" : ", pushed"));
            const QString title = QStringLiteral("Pruning the fig %1").arg(n++);
            const QString id = newConversation(a, {title, QStringLiteral("and the pear")});
            // The backend holds an earlier copy: the turn refused is this device's alone.
            faults.answer.reset();
            on(a);
            ASSERT_TRUE(runSessionSync(a.sync->push(id)));
            runSessionSync(a.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("and the quince"))}));
            const QString before = transcript(a, id);
            told.clear();
            faults.answer = BackendHttpResponse{replayed ? 503 : c.status, {}, toJsonBytes(Json{{"code", replayed ? "PGRST000" : c.code}, {"message", "injected"}})};
            on(a);
            runSessionSync(a.sync->markDirty(id));
            EXPECT_EQ(runSessionSync(a.sync->flushNow()), 0);
            if (replayed) {
                faults.answer = BackendHttpResponse{c.status, {}, toJsonBytes(Json{{"code", c.code}, {"message", "injected"}})};
                told.clear();
            }
            const bool leaves = c.reason && *c.reason != PushRefusal::Reason::kept;
            if (replayed) {
                // The manual sync names what the backend refused, and promises what waits.
                QString said = QStringLiteral("complete");
                try {
                    runSessionSync(a.sync->forceSyncNow());
                } catch (const Error& e) {
                    said = e.message();
                }
                EXPECT_EQ(said.contains(QStringLiteral("Refused by the server")) && said.contains(title), leaves) << said.toStdString();
                EXPECT_EQ(said.contains(QStringLiteral("sent again later")), !leaves) << said.toStdString();
            }
            EXPECT_EQ(outbox(a).size(), leaves ? 0u : 1u);
            EXPECT_EQ(transcript(a, id), before) << "the local transcript is the user's";
            // Nor may the age-out take it for a copy the backend holds whole.
            EXPECT_TRUE(runSessionSync(a.sync->acknowledgements({id})).pending.contains(id));
            ASSERT_EQ(told.size(), c.reason ? 1u : 0u);
            if (c.reason) {
                EXPECT_EQ(told[0].reason, *c.reason);
                EXPECT_EQ(told[0].rowId, id);
                EXPECT_EQ(told[0].itemName, title);
                EXPECT_EQ(told[0].leftOutbox(), leaves);
            }
            // Every case starts from an empty outbox.
            for (const PendingOp& op : outbox(a))
                runSessionSync(a.device->db->pendingOps().deletePending(op.id));
            // Once a push goes through, the backend holds it whole again.
            if (leaves) {
                faults.answer.reset();
                on(a);
                ASSERT_TRUE(runSessionSync(a.sync->push(id)));
                EXPECT_FALSE(runSessionSync(a.sync->acknowledgements({id})).pending.contains(id));
            }
        }
    }
}

// A's clock was off while it wrote its last turn (it knew the backend's clock then, so the turn
// carries the backend's time) and was corrected since; B's deletion is weighed against when A's
// turn was really made, not against A's file time read by the corrected offset.
TEST_F(SessionSyncTest, ADeletionMeetsATurnByItsBackendTimeThoughTheClockWasCorrectedSince)
{
    const struct {
        const char* name;
        qint64 skewMs;        // how far A's clock was ahead of the backend's while it wrote
        bool turnAfterDelete; // A's turn came after B's deletion
    } cases[] = {{"fast clock, deleted after the turn", test::kHourMs, false}, {"slow clock, turn after the deletion", -test::kHourMs, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("corrected%1@example.test").arg(n++);
        Desktop& a = desktop(email);
        Desktop& b = desktop(email);
        const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});
        const auto aTurn = [&] {
            on(a);
            a.store->setBackendOffset([skew = c.skewMs] { return std::optional<qint64>(-skew); });
            runSessionSync(a.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("A's turn"))}));
            runSessionSync(a.store->drainWrites(id));
            setFileTime(a, id, QDateTime::currentDateTimeUtc().addMSecs(c.skewMs));
        };
        const auto bDeletes = [&] {
            on(b);
            runSessionSync(b.store->deleteSession(id));
            ASSERT_TRUE(runSessionSync(b.sync->push(id)));
        };
        if (c.turnAfterDelete) {
            bDeletes();
            aTurn();
        } else {
            aTurn();
            on(a);
            ASSERT_TRUE(runSessionSync(a.sync->push(id)));
            on(b);
            runSessionSync(b.sync->pull());
            bDeletes();
        }
        // Corrected: the device's clock is the backend's now.
        a.store->setBackendOffset([] { return std::optional<qint64>(0); });
        on(a);
        EXPECT_TRUE(runSessionSync(a.sync->pull()).ok);
        const std::optional<LogOption> shown = runSessionSync(a.store->getMetadata(id));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->deleted, !c.turnAfterDelete);
        if (c.turnAfterDelete)
            EXPECT_TRUE(transcript(a, id).contains(QStringLiteral("A's turn")));
    }
}

// The same for A's own deletion: B's turn made after it brings the conversation back on A, though
// A's clock ran an hour fast when it deleted and was corrected since.
TEST_F(SessionSyncTest, ATurnAfterADeletionMadeOnAFastClockBringsTheConversationBack)
{
    Desktop& a = desktop(QStringLiteral("mark-corrected@example.test"));
    Desktop& b = desktop(QStringLiteral("mark-corrected@example.test"));
    const QString id = conversationOnBoth(a, b, {QStringLiteral("first")});
    on(a);
    a.store->setBackendOffset([] { return std::optional<qint64>(-test::kHourMs); });
    runSessionSync(a.store->deleteSession(id));
    {
        QFile mark(SessionPaths::tombstoneFile(SessionPaths::sessionFile(a.user(), QStringLiteral("default-sandbox"), id)));
        ASSERT_TRUE(mark.open(QIODevice::ReadWrite));
        ASSERT_TRUE(mark.setFileTime(QDateTime::currentDateTimeUtc().addMSecs(test::kHourMs), QFileDevice::FileModificationTime));
    }
    a.store->setBackendOffset([] { return std::optional<qint64>(0); });
    on(b);
    runSessionSync(b.store->appendEntries(id, {std::make_shared<UserMessage>(QStringLiteral("turn of B"))}));
    runSessionSync(b.store->drainWrites(id));
    ASSERT_TRUE(runSessionSync(b.sync->push(id)));
    on(a);
    EXPECT_TRUE(runSessionSync(a.sync->pull()).ok);
    const std::optional<LogOption> shown = runSessionSync(a.store->getMetadata(id));
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->deleted);
    EXPECT_TRUE(transcript(a, id).contains(QStringLiteral("turn of B")));
}
