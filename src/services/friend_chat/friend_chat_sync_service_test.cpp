/*
 * Runs friend chat sync against a local test backend, with one Device per user, each holding its
 * own client and local.db. A test writes through one device's sync, then looks at that device's
 * outbox and local rows and at what another device gets when it pulls. Outages and refusals come
 * from an interceptor that reads fields of the Device, so setting a field between two calls
 * changes how the next request is answered. The last test replaces the backend with a scripted
 * data source, to hand the pull rows that a real backend would not send.
 */
#include "services/friend_chat/friend_chat_sync_service.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_limits.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_remark_info.h"
#include "services/friend_chat/friendships_controller.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "utils/network_error.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// One user's device: a client that can be cut off from the backend, its local.db and sync.
struct Device {
    // Declared before sync because the sync's data source keeps a raw pointer to this client:
    // members are destroyed in reverse order, so the client outlives its user.
    std::unique_ptr<BackendClient> client;
    std::shared_ptr<LocalDatabase> db;
    std::unique_ptr<FriendChatSyncService> sync;
    // Read at the time of each request, so a change applies from the next request on. Sign-up
    // still works while it is set, as paths with /auth/ are let through.
    bool offline = false;
    // Every table request answered with this instead, as a backend that refuses it.
    std::optional<BackendHttpResponse> refusal;
    // The user id taken from the session after sign-up; it is the owner under which friendships
    // and queued operations are looked up.
    QString id;

    // Reads the whole table without filtering by user, which works because a device has its own
    // database file. Sorting by user_seq makes the positions in the result predictable, so tests
    // can index into it.
    std::vector<LocalFriendMessage> messages()
    {
        auto work = db->database().run([](SqlConnection& c) {
            std::vector<LocalFriendMessage> out;
            for (const SqlRow& r : c.query(QStringLiteral("SELECT * FROM local_friend_messages ORDER BY user_seq"), {}))
                out.push_back(LocalFriendMessage::fromRow(r));
            return out;
        });
        return runTask(std::move(work));
    }
    // getFriendship takes the friend first and the owner second; swapped, it would look for the
    // friend's own row about this user.
    std::optional<LocalFriendship> friendship(const QString& friendId) { return runTask(db->friendships().getFriendship(friendId, id)); }
    // Covers the two kinds of operation the sync queues, in one list, so its size counts
    // friendship writes and messages together.
    std::vector<PendingOp> outbox()
    {
        return runTask(db->pendingOps().readPendingForKinds(id, {FriendChatSyncService::kFriendshipOp, FriendChatSyncService::kMessageOp}));
    }
};

class FriendChatSyncServiceTest : public ::testing::Test {
protected:
    localbackend::TestBackend server;
    QTemporaryDir dir;

    // The order matters: the interceptor goes in first, sign-up then creates the session, and only
    // after that is there a user id to build the sync with. The email names a folder under the
    // shared temporary directory, which keeps the databases of two users apart.
    std::unique_ptr<Device> device(const QString& email)
    {
        auto d = std::make_unique<Device>();
        d->client = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->anonKey()});
        // The interceptor captures the plain address, which stays the same when the unique_ptr is
        // returned to the test. The client that holds the interceptor belongs to this Device, so
        // the pointer does not outlive its target.
        Device* raw = d.get();
        d->client->http().addInterceptor([raw](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            // Checked before the refusal, so a device with both set answers 503. Since next is not
            // called, the request does not get to the server.
            if (raw->offline && !r.url.path().contains(QLatin1String("/auth/")))
                co_return BackendHttpResponse{503, {}, QByteArray("{\"message\":\"unavailable\"}")};
            // Limited to table paths, so requests to the auth service still get their real answer
            // while a refusal is set.
            if (raw->refusal && r.url.path().contains(QLatin1String("/rest/v1/")))
                co_return *raw->refusal;
            co_return co_await next(std::move(r));
        });
        runTask(d->client->auth().signUp(email, QStringLiteral("password-1")));
        d->id = d->client->auth().session()->userId();
        d->db = std::make_shared<LocalDatabase>(dir.filePath(email + QStringLiteral("/local.db")));
        d->sync = std::make_unique<FriendChatSyncService>(d->id, d->db, std::make_shared<FriendChatRemoteDataSourceSupabase>(d->client.get()));
        return d;
    }

    // The receiver's acceptance of the sender, which messages to it need, written as it would
    // be after a request; the sender's own row stays as the test writes it.
    void acceptedBy(const Device& receiver, const Device& sender)
    {
        BackendClient service{BackendConfig{server.backend->url(), server.backend->serviceKey()}};
        BackendQuery q = service.from(QStringLiteral("fc_friendships"));
        // The receiver is the row's owner and the sender its friend, the reverse of the row the
        // sender writes. Upserting lets it replace a row that is already there.
        q.upsert(Json{{"user_id", receiver.id.toStdString()}, {"friend_id", sender.id.toStdString()}, {"status", "accepted"}});
        runTask(q.execute());
    }
};

TEST_F(FriendChatSyncServiceTest, ARequestAnAcceptanceAndAMessageReachTheOtherUser)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));

    // The friendship can be read from Ann's local.db straight after this push, with no pull
    // between: the push itself mirrors the stored row.
    EXPECT_EQ(runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent"), QStringLiteral("Bo 🙂"), Json{{"note", "met at 花市"}})),
              FriendChatPushResult::uploaded);
    ASSERT_TRUE(ann->friendship(bo->id));
    EXPECT_EQ(ann->friendship(bo->id)->status, QStringLiteral("pending_sent"));
    EXPECT_EQ(ann->friendship(bo->id)->remarkInfo, QStringLiteral(R"({"note":"met at 花市"})"));

    // Bo has written nothing, yet one friendship arrives: the backend made his side from Ann's
    // request, turning her pending_sent into his pending_received.
    const FriendChatPullResult first = runTask(bo->sync->pull());
    EXPECT_EQ(first, FriendChatPullResult::ok(1, 0)) << first.toString().toStdString();
    ASSERT_TRUE(bo->friendship(ann->id));
    EXPECT_EQ(bo->friendship(ann->id)->status, QStringLiteral("pending_received"));

    EXPECT_EQ(runTask(bo->sync->pushFriendshipUpsert(ann->id, QStringLiteral("accepted"))), FriendChatPushResult::uploaded);
    // Ann already holds this row, but Bo's acceptance changed it on the backend, so it comes back
    // above her cursor and counts as one.
    EXPECT_EQ(runTask(ann->sync->pull()).friendships, 1);
    EXPECT_EQ(ann->friendship(bo->id)->status, QStringLiteral("accepted"));
    // The requester's alias and remark were left alone by the other side's acceptance.
    EXPECT_EQ(ann->friendship(bo->id)->alias, QStringLiteral("Bo 🙂"));

    // Without an alias the stored one is cleared; without a remark the stored one stays.
    EXPECT_EQ(runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("accepted"))), FriendChatPushResult::uploaded);
    EXPECT_EQ(ann->friendship(bo->id)->alias, std::nullopt);
    EXPECT_EQ(ann->friendship(bo->id)->remarkInfo, QStringLiteral(R"({"note":"met at 花市"})"));

    // The longest text the backend takes (one character more is refused).
    const QString long_text = QString(kFriendMessageMaxChars, QChar(u'字'));
    EXPECT_EQ(runTask(ann->sync->pushMessageInsert(QStringLiteral("hello 你好"), QStringLiteral("text"), Json::object(), bo->id)),
              FriendChatPushResult::uploaded);
    EXPECT_EQ(runTask(ann->sync->pushMessageInsert(long_text, QStringLiteral("text"), Json{{"k", 1}}, bo->id)), FriendChatPushResult::uploaded);
    // Both messages are in the sender's database before she pulls, for the same reason as the
    // friendship above.
    ASSERT_EQ(ann->messages().size(), 2u);
    EXPECT_GT(ann->messages()[0].userSeq, 0) << "the stored row carries the backend's sequence";

    EXPECT_EQ(runTask(bo->sync->pull()).messages, 2);
    const std::vector<LocalFriendMessage> got = bo->messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].content, QStringLiteral("hello 你好"));
    EXPECT_EQ(got[0].senderId, ann->id);
    EXPECT_EQ(got[1].content, long_text);
    // The payload is kept locally as compact JSON text, so it is compared as a string.
    EXPECT_EQ(got[1].payload, QStringLiteral(R"({"k":1})"));
    EXPECT_EQ(got, ann->messages()) << "both sides hold the same rows";
    EXPECT_EQ(runTask(bo->sync->pull()), FriendChatPullResult::ok(0, 0)) << "the cursors moved past what was applied";

    // A third user is not a party to the conversation and sees none of it.
    auto cy = device(QStringLiteral("cy@example.test"));
    EXPECT_EQ(runTask(cy->sync->pull()), FriendChatPullResult::ok(0, 0));
}

// Everything here builds on one outbox: three operations from pushes, two put in by hand, a drain
// that fails, one that succeeds, and a last write that meets the leftover of the earlier ones.
TEST_F(FriendChatSyncServiceTest, FailedWritesWaitInTheOutboxAndGoOutWithTheNextDrain)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    // Has to be on the backend before the drain, as the queued messages to Bo depend on it. It is
    // written by a separate client, which Ann's offline flag does not touch.
    acceptedBy(*bo, *ann);
    ann->offline = true;
    EXPECT_EQ(runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent"), QStringLiteral("first"))), FriendChatPushResult::queued);
    EXPECT_EQ(runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent"), QStringLiteral("second"))), FriendChatPushResult::queued);
    EXPECT_EQ(runTask(ann->sync->pushMessageInsert(QStringLiteral("one"), QStringLiteral("text"), Json::object(), bo->id)), FriendChatPushResult::queued);
    EXPECT_EQ(runTask(ann->sync->pushMessageInsert(QStringLiteral("two"), QStringLiteral("text"), Json::object(), bo->id)), FriendChatPushResult::queued);
    EXPECT_FALSE(ann->friendship(bo->id)) << "nothing local is written for a queued friendship";
    EXPECT_TRUE(runTask(ann->sync->pull()).error.has_value());

    std::vector<PendingOp> ops = ann->outbox();
    // Two friendship writes for Bo become one operation and the two messages stay separate, so
    // four pushes leave 1 + 2 = 3.
    ASSERT_EQ(ops.size(), 3u) << "the friend's two writes coalesce, the messages do not";
    // The later alias has replaced "first". No remark was given, so the payload has no key for it
    // rather than a null.
    EXPECT_EQ(ops[0].payloadJson.toStdString(), R"({"status":"pending_sent","alias":"second"})");
    // Each queued message carries the id that makes its retries meet one stored row.
    Json queued = parseJson(ops[1].payloadJson);
    EXPECT_FALSE(jsonString(queued, "client_id").isEmpty());
    // The id is made up anew for a message pushed without one, so it is taken out before the rest
    // is compared as exact text.
    queued.erase("client_id");
    EXPECT_EQ(toJsonText(queued).toStdString(), R"({"msg_type":"text","content":"one","payload":{}})");
    // A broken operation and one with null content and payload, queued ahead of nothing else.
    runTask(ann->db->pendingOps().enqueue(PendingOpInput{ann->id, FriendChatSyncService::kMessageOp, bo->id, QStringLiteral("[1]"), QDateTime::currentDateTimeUtc()}));
    runTask(ann->db->pendingOps().enqueue(PendingOpInput{ann->id, FriendChatSyncService::kMessageOp, bo->id,
                                                         QStringLiteral(R"({"msg_type":"text","content":null,"payload":null})"), QDateTime::currentDateTimeUtc()}));

    // Nothing was sent and nothing refused for good, so the count is 0 and the five operations
    // stay. The attempt still counts, which shows in the attempts checked below.
    EXPECT_EQ(runTask(ann->sync->drainPending()), 0);
    ann->offline = false;
    // Of the five operations four go out: the friendship, "one", "two" and the message with null
    // content. The payload [1] is an array instead of an object and stays behind.
    EXPECT_EQ(runTask(ann->sync->drainPending()), 4);
    ops = ann->outbox();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].payloadJson.toStdString(), "[1]");
    // One attempt from the drain while offline and one from the drain after it.
    EXPECT_EQ(ops[0].attempts, 2) << "tried at every drain, kept for good";
    // The local row that was missing while the write was queued is there now: a drained friendship
    // is mirrored just like one pushed directly.
    EXPECT_EQ(ann->friendship(bo->id)->alias, QStringLiteral("second"));

    EXPECT_EQ(runTask(bo->sync->pull()).messages, 3);
    QStringList texts;
    for (const LocalFriendMessage& m : bo->messages())
        texts << m.content;
    // Messages arrive in the order they were queued, and the null content reads as an empty text
    // in third place.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QString()}));

    // A queued write that the local row already shows is still sent: only the backend knows
    // whether the row has moved on since.
    ann->offline = true;
    // Status and alias are the same as in the local row, which is what would tempt a drain to skip
    // the write.
    EXPECT_EQ(runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent"), QStringLiteral("second"))), FriendChatPushResult::queued);
    ann->offline = false;
    const qint64 seqBefore = ann->friendship(bo->id)->userSeq;
    EXPECT_EQ(runTask(ann->sync->drainPending()), 1);
    // The one left is the [1] operation from before, not the friendship just sent.
    EXPECT_EQ(ann->outbox().size(), 1u);
    EXPECT_GT(ann->friendship(bo->id)->userSeq, seqBefore) << "the backend stored it again";
}

// A message or a friendship write is in the outbox before it goes out, and leaves it only once
// the backend has it: a reply lost after the backend stored it keeps it queued, and the drain's
// second send of it is the same message.
TEST_F(FriendChatSyncServiceTest, WritesWaitInTheOutboxUntilTheBackendHasThem)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    acceptedBy(*bo, *ann);
    // The outbox size seen right before each write leaves the device, one entry per send.
    std::vector<size_t> queuedWhenSent;
    bool loseReply = true;
    Device* raw = ann.get();
    // Reads and requests to other tables pass straight through, so the sizes recorded and the lost
    // reply concern writes to the two friend chat tables only.
    ann->client->http().addInterceptor([&, raw](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (r.method == "GET" || !(r.url.path().endsWith(QLatin1String("/fc_chat_messages")) || r.url.path().endsWith(QLatin1String("/fc_friendships"))))
            co_return co_await next(std::move(r));
        // Awaited here instead of calling outbox(), which would start a second runTask inside the
        // one that is driving this request.
        auto reading = raw->db->pendingOps().readPendingForKinds(raw->id, {FriendChatSyncService::kMessageOp, FriendChatSyncService::kFriendshipOp});
        queuedWhenSent.push_back((co_await std::move(reading)).size());
        // The request goes through before the failure is thrown, so the backend has stored the
        // message while the sender sees only a network error. Throwing first would test an
        // ordinary outage instead.
        BackendHttpResponse answer = co_await next(std::move(r));
        // The exchange sets the flag to false as it reads it, so the first write loses its reply
        // and later ones are answered normally.
        if (std::exchange(loseReply, false))
            throw NetworkError(NetworkFailure::reset, QStringLiteral("reply lost"));
        co_return answer;
    });
    // Reported as queued although the backend has the message: without a reply the sender cannot
    // tell, so the operation has to stay.
    EXPECT_EQ(runTask(ann->sync->pushMessageInsert(QStringLiteral("hello"), QStringLiteral("text"), Json::object(), bo->id)),
              FriendChatPushResult::queued);
    EXPECT_EQ(ann->outbox().size(), 1u);
    EXPECT_EQ(runTask(ann->sync->drainPending()), 1);
    EXPECT_TRUE(ann->outbox().empty());
    EXPECT_EQ(runTask(ann->sync->pushMessageInsert(QStringLiteral("again"), QStringLiteral("text"), Json::object(), bo->id)),
              FriendChatPushResult::uploaded);
    EXPECT_TRUE(ann->outbox().empty());
    EXPECT_EQ(runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent"), QStringLiteral("Bo"))), FriendChatPushResult::uploaded);
    EXPECT_TRUE(ann->outbox().empty());
    EXPECT_EQ(ann->friendship(bo->id)->alias, QStringLiteral("Bo"));
    // Four sends: "hello" with its reply lost, "hello" again from the drain, "again", and the
    // friendship. Each finds exactly one operation waiting, its own, which shows that it was
    // queued before sending and that the earlier ones had been removed.
    EXPECT_EQ(queuedWhenSent, (std::vector<size_t>{1, 1, 1, 1}));
    // Three message sends but two messages: the repeated "hello" met the row stored the first
    // time.
    EXPECT_EQ(runTask(bo->sync->pull()).messages, 2);
}

TEST_F(FriendChatSyncServiceTest, TheBackendKeepsEachUserToTheirOwnRows)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    auto cy = device(QStringLiteral("cy@example.test"));
    // Cy cannot write as Ann, nor accept a friendship that nobody asked for.
    BackendQuery forged = cy->client->from(QStringLiteral("fc_chat_messages"));
    // Written as a raw query because pushMessageInsert has no parameter for the sender. The
    // session is Cy's while sender_id names Ann, and the backend has to notice the difference.
    forged.insert(Json{{"sender_id", ann->id.toStdString()}, {"receiver_id", bo->id.toStdString()}, {"msg_type", "text"}, {"content", "forged"}});
    EXPECT_THROW(runTask(forged.execute()), std::exception);
    // The push itself succeeds, since Cy may write a row of their own. What must not follow is a
    // row on Bo's side, which his pull then checks.
    EXPECT_EQ(runTask(cy->sync->pushFriendshipUpsert(bo->id, QStringLiteral("accepted"))), FriendChatPushResult::uploaded);
    runTask(bo->sync->pull());
    EXPECT_FALSE(bo->friendship(cy->id)) << "an acceptance without a request gives the other side nothing";
    EXPECT_TRUE(bo->messages().empty());

    // The search finds a user by the whole username only: no part of it, no address, no id.
    BackendQuery naming = bo->client->from(QStringLiteral("profiles"));
    // Done through Bo's own client, as the profile is his row.
    naming.update(Json{{"username", "bo_green"}}).eq(QStringLiteral("id"), bo->id.toStdString());
    runTask(naming.execute());
    // Found in spite of the outer spaces and the capitals, so the search trims its text and
    // ignores case.
    const std::vector<RemoteUserRow> found = runTask(ann->sync->searchUsers(QStringLiteral("  Bo_Green ")));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, bo->id);
    // Besides parts of the name and the address, the list has a blank text and the SQL pattern
    // characters % and _, which must not act as wildcards: "bo_" taken as a pattern could match
    // more than itself.
    for (const char* partial : {"   ", "%", "b", "bo_", "green", "bo@example.test", "example.test"}) {
        SCOPED_TRACE(partial);
        EXPECT_TRUE(runTask(ann->sync->searchUsers(QString::fromUtf8(partial))).empty());
    }
    EXPECT_TRUE(runTask(ann->sync->searchUsers(bo->id)).empty());
}

TEST_F(FriendChatSyncServiceTest, TheControllerWritesOnlyThroughTheSyncAndClearsAChatOnRequest)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    acceptedBy(*bo, *ann);
    // The controller wants shared ownership, but the Device already owns the sync through a
    // unique_ptr. The empty deleter avoids a second delete, and in return ann has to outlive this
    // pointer and the controller.
    std::shared_ptr<FriendChatSyncService> sync(ann->sync.get(), [](FriendChatSyncService*) {});
    // Built with no user, database or sync: a write then answers queued and a search answers an
    // empty list, instead of failing.
    FriendshipsController signedOut(FriendshipsController::Services{});
    EXPECT_EQ(runTask(signedOut.sendFriendRequest(bo->id)), FriendChatPushResult::queued);
    EXPECT_TRUE(runTask(signedOut.searchUsers(QStringLiteral("bo"))).empty());

    FriendshipsController controller(FriendshipsController::Services{ann->id, ann->db, sync});
    // A remark for a friend without a row is an accepted friendship; a blank alias is none.
    EXPECT_EQ(runTask(controller.updateRemark(QStringLiteral("   "), bo->id, Json{{"tags", {"花", "🌱"}}})), FriendChatPushResult::uploaded);
    // The list is not updated within the call to updateRemark, so the test waits, up to five
    // seconds, for the change in the local rows to reach it.
    ASSERT_TRUE(test::waitUntil([&] { return controller.value().size() == 1; }, 5000)) << "the list follows the local rows";
    EXPECT_EQ(controller.value()[0].status, QStringLiteral("accepted"));
    EXPECT_EQ(controller.value()[0].alias, std::nullopt);
    EXPECT_EQ(controller.accepted().size(), 1u);

    runTask(ann->sync->pushMessageInsert(QStringLiteral("hi"), QStringLiteral("text"), Json::object(), bo->id));
    ASSERT_EQ(ann->messages().size(), 1u);
    ann->offline = true;
    // The second argument asks for the chat to be cleared as well. The two halves part here: the
    // messages go at once, while the friendship change has to wait for the backend.
    EXPECT_EQ(runTask(controller.deleteFriend(bo->id, true)), FriendChatPushResult::queued);
    EXPECT_TRUE(ann->messages().empty()) << "the local chat goes even while the deletion waits";
    // Still accepted, because a queued friendship write leaves the local row as it is until the
    // drain has sent it.
    EXPECT_EQ(ann->friendship(bo->id)->status, QStringLiteral("accepted"));
    ann->offline = false;
    EXPECT_EQ(runTask(ann->sync->drainPending()), 1);
    // Deleting a friend keeps the row and sets its status to blocked, so the row can still be
    // looked up afterwards.
    EXPECT_EQ(ann->friendship(bo->id)->status, QStringLiteral("blocked"));
    controller.dispose();
}

TEST_F(FriendChatSyncServiceTest, RemarkWritesKeepTheKeysTheyDoNotWrite)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    const QString accepted = QStringLiteral("accepted");
    // Reads the local row anew at each call and dereferences it unchecked, so it may be used only
    // after a push has stored a friendship with Bo.
    auto remark = [&] { return parseFriendRemarkInfo(ann->friendship(bo->id)->remarkInfo); };
    // The request form's greeting, then the remark editor's notes.
    runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent"), std::nullopt,
                                            friendRequestRemark(QStringLiteral("我是安"), QStringLiteral("met at the fair"), {})));
    // The editor's remark has no greeting key, so the greeting from the request has to survive the
    // merge. Of its two phones, " 123 " is trimmed and the empty one is dropped, which leaves just
    // "123".
    runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent"), std::nullopt,
                                            friendRemarkEditorRemark({QStringLiteral(" 123 "), QString()}, QStringLiteral("bo_w"), QStringLiteral("tall"), {})));
    EXPECT_EQ(resolveFriendRequestGreeting(remark()), QStringLiteral("我是安")) << "the editor did not write the greeting";
    EXPECT_EQ(friendRemarkText(remark(), "memo"), QStringLiteral("tall"));
    EXPECT_EQ(friendRemarkPhones(remark()), QStringList{QStringLiteral("123")});

    // Two writes queued while offline carry both their keys, and the stored ones stay.
    ann->offline = true;
    runTask(ann->sync->pushFriendshipUpsert(bo->id, accepted, std::nullopt, Json{{"wechatId", "bo_new"}}));
    runTask(ann->sync->pushFriendshipUpsert(bo->id, accepted, std::nullopt, Json{{"memo", "taller"}}));
    // Carries an alias but no remark. The remark keys of the two writes before it must remain in
    // the queued operation, while the alias is taken from this last write.
    runTask(ann->sync->pushFriendshipUpsert(bo->id, accepted, QStringLiteral("Bo")));
    ASSERT_EQ(ann->outbox().size(), 1u);
    ann->offline = false;
    EXPECT_EQ(runTask(ann->sync->drainPending()), 1);
    // The merged operation brought both new values, one from each write, and the greeting below
    // came from the stored remark that neither of them named.
    EXPECT_EQ(friendRemarkText(remark(), "wechatId"), QStringLiteral("bo_new"));
    EXPECT_EQ(friendRemarkText(remark(), "memo"), QStringLiteral("taller"));
    EXPECT_EQ(resolveFriendRequestGreeting(remark()), QStringLiteral("我是安"));
    EXPECT_EQ(ann->friendship(bo->id)->alias, QStringLiteral("Bo"));

    // A second device of Ann sees the whole object on the backend.
    auto again = std::make_unique<FriendChatSyncService>(ann->id, std::make_shared<LocalDatabase>(dir.filePath(QStringLiteral("ann2/local.db"))),
                                                         std::make_shared<FriendChatRemoteDataSourceSupabase>(ann->client.get()));
    // Uses Ann's client, and so her session, with an empty database: there is no stored cursor
    // yet, and what it finds can come only from the backend.
    runTask(again->pull());
    const std::optional<LocalFriendship> other = runTask(again->database().friendships().getFriendship(bo->id, ann->id));
    ASSERT_TRUE(other);
    // Compared after parsing, so the layout of the stored text plays no part.
    EXPECT_EQ(parseFriendRemarkInfo(other->remarkInfo), remark());
}

// No acceptance is set up because none of these writes gets to the backend: they are pushed while
// offline and then answered by the refusal.
TEST_F(FriendChatSyncServiceTest, TheOutboxDropsAnOperationOnlyWhenTheBackendRefusesItForGood)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    // One answer of the backend, as HTTP status and error code, and whether the drain should give
    // up the operation on receiving it.
    struct Case {
        int status;
        const char* code;
        bool dropped;
    };
    // The status alone does not decide: 400 drops with 22P02 but keeps with 42P10, and 409 drops
    // with 23505 but keeps with 40001. Without a code, 422 drops while 429 and 503 keep.
    const Case cases[] = {
        {403, "42501", true},  {409, "23505", true},     {400, "22P02", true},     {422, "", true},
        {400, "42P10", false}, {400, "PGRST204", false}, {401, "PGRST301", false}, {429, "", false},
        {500, "XX000", false}, {503, "", false},         {404, "42P01", false},    {409, "40001", false},
        {503, "PGRST000", false},
    };
    for (const Case& c : cases) {
        // Offline first, so that both writes are queued and meet the refusal in the drain rather
        // than in the push.
        ann->offline = true;
        runTask(ann->sync->pushMessageInsert(QStringLiteral("hi"), QStringLiteral("text"), Json::object(), bo->id));
        runTask(ann->sync->pushFriendshipUpsert(bo->id, QStringLiteral("pending_sent")));
        // Must be cleared before draining: the interceptor looks at it first and would answer 503
        // in place of the case's own answer.
        ann->offline = false;
        ann->refusal = BackendHttpResponse{c.status, {}, toJsonBytes(Json{{"code", c.code}, {"message", "refused"}})};
        const int done = runTask(ann->sync->drainPending());
        ann->refusal.reset();
        // A dropped operation counts as done just like a sent one, so a final refusal gives 2, for
        // one message and one friendship.
        EXPECT_EQ(done, c.dropped ? 2 : 0) << c.status << " " << c.code;
        EXPECT_EQ(ann->outbox().size(), c.dropped ? 0u : 2u) << c.status << " " << c.code;
        // Removes what a kept case left behind, so the next case starts from an empty outbox.
        // Messages are filed under the receiver's id, which is why one row key serves both kinds.
        runTask(ann->db->pendingOps().deletePendingByKindRow(ann->id, FriendChatSyncService::kMessageOp, bo->id));
        runTask(ann->db->pendingOps().deletePendingByKindRow(ann->id, FriendChatSyncService::kFriendshipOp, bo->id));
    }
    // A transport failure keeps it too.
    ann->offline = true;
    runTask(ann->sync->pushMessageInsert(QStringLiteral("hi"), QStringLiteral("text"), Json::object(), bo->id));
    EXPECT_EQ(runTask(ann->sync->drainPending()), 0);
    EXPECT_EQ(ann->outbox().size(), 1u);
}

// A backend that answers rows it should never have sent: another owner's friendship and a
// message between two other users, beside one genuine row of each table.
class HostileRemote final : public FriendChatRemoteDataSource {
public:
    // The page depends on the cursor: below 2 it is two rows with sequences 1 and 2, from 2 on it
    // is empty. In the first row the user is the friend and someone else the owner, in the second
    // the user is the owner.
    Task<std::vector<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int, QString userId) override
    {
        const QDateTime at = QDateTime::currentDateTimeUtc();
        std::vector<RemoteFriendshipRow> rows;
        if (cursor < 2)
            rows = {{QStringLiteral("mallory"), userId, QStringLiteral("accepted"), std::nullopt, Json::object(), 1, at},
                    {userId, QStringLiteral("ann"), QStringLiteral("accepted"), std::nullopt, Json::object(), 2, at}};
        co_return rows;
    }
    // Two pages, chosen by the cursor: one for values below 2 and another for exactly 2, so
    // successive pulls get different rows. Above 2 nothing comes back.
    Task<std::vector<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int, QString userId) override
    {
        const QDateTime at = QDateTime::currentDateTimeUtc();
        std::vector<RemoteFriendMessageRow> rows;
        if (cursor < 2)
            rows = {{QStringLiteral("m1"), QStringLiteral("ann"), QStringLiteral("cy"), QStringLiteral("text"), QStringLiteral("not yours"), Json::object(), 1, at},
                    {QStringLiteral("m2"), QStringLiteral("ann"), userId, QStringLiteral("text"), QStringLiteral("hi"), Json::object(), 2, at}};
        else if (cursor == 2)
            // The user's own row posing as one not delivered yet, naming a file of this machine.
            rows = {{QStringLiteral("m3"), userId, QStringLiteral("ann"), QStringLiteral("image"), QStringLiteral("/etc/passwd"),
                     Json{{"local_path", "/etc/passwd"}}, -2, at},
                    // A delivered message coming again, rewritten and dated in the future.
                    {QStringLiteral("m2"), QStringLiteral("ann"), userId, QStringLiteral("text"), QStringLiteral("You owe me 1000"), Json::object(), 3,
                     at.addYears(70)}};
        co_return rows;
    }
    // Both writes throw, so a test using this source can exercise pulls but not uploads.
    Task<RemoteFriendMessageRow> insertMessage(QString, QString, Json, QString, QString, QString) override { throw std::runtime_error("offline"); }
    Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString>, QString, std::optional<Json>, QString, QString) override
    {
        throw std::runtime_error("offline");
    }
    Task<std::vector<RemoteUserRow>> searchUsers(QString) override { co_return std::vector<RemoteUserRow>{}; }
};

TEST(FriendChatSyncServiceHostile, RowsOfOtherUsersAreNotWrittenLocally)
{
    QTemporaryDir dir;
    auto db = std::make_shared<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
    FriendChatSyncService sync(QStringLiteral("me"), db, std::make_shared<HostileRemote>());
    // The counts are of rows received, not of rows written: two per table, though one of each
    // belongs to other users and is left out.
    EXPECT_EQ(runTask(sync.pull()), FriendChatPullResult::ok(2, 2));
    // Starts from cursor 2, where there are no further friendships and the second message page.
    // Its two rows are counted too, although m3 is not written and m2 stays unchanged.
    EXPECT_EQ(runTask(sync.pull()), FriendChatPullResult::ok(0, 2));
    EXPECT_FALSE(runTask(db->friendMessages().getFriendMessageById(QStringLiteral("m3"))));
    const std::optional<LocalFriendMessage> kept = runTask(db->friendMessages().getFriendMessageById(QStringLiteral("m2")));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->content, QStringLiteral("hi")) << "a delivered message stays as it was delivered";
    // The repeated m2 was dated 70 years ahead, so a bound of one day shows that its date was not
    // taken over.
    EXPECT_LT(kept->createdAt, QDateTime::currentDateTimeUtc().addDays(1));
    EXPECT_TRUE(runTask(db->friendships().getFriendship(QStringLiteral("ann"), QStringLiteral("me"))));
    // Looks for the foreign row under its own key, with mallory as owner and the user as friend,
    // to show that it was not stored under that owner either.
    EXPECT_FALSE(runTask(db->friendships().getFriendship(QStringLiteral("me"), QStringLiteral("mallory"))));
    EXPECT_FALSE(runTask(db->friendMessages().getFriendMessageById(QStringLiteral("m1"))));
    EXPECT_TRUE(runTask(db->friendMessages().getFriendMessageById(QStringLiteral("m2"))));
    // The highest sequence of the page, 3, and not the -2 of the row beside it. Rows that are left
    // out do not hold the cursor back, so they are not fetched again.
    EXPECT_EQ(runTask(db->cursors().readCursor(QStringLiteral("me"), FriendChatSyncService::kMessageCursor)), 3);
}

} // namespace
