/*
 * Plays a conversation between two user devices through a test backend and checks the local rows,
 * the outbox and the controller state after sends, resends and pulls. Each device has its own
 * client, database and media folder, while the fixture shares the backend, the clock and a
 * temporary directory. An interceptor in each client reads that device's link setting on every
 * request, so a test breaks or restores the network by assigning one field between two steps.
 * Devices must be created and then befriended before they chat, because the controllers exist only
 * after that. The other side pulls before its rows are read.
 */
#include "services/friend_chat/friend_chat_controller.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/friend_chat/friend_media_store.h"
#include "services/friend_chat/friend_message_kinds.h"
#include "services/friend_chat/friend_messages_watch.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "utils/time.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Encodes a plain image in memory, so the tests upload real JPEG data without a fixture file. The
// buffer writes straight into the returned array.
QByteArray chatJpegBytes(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPG", 80);
    return out;
}

// How a device's requests to the friend chat tables fare: sent, refused before they leave,
// or sent with the answer lost on the way back.
enum class ChatLink { up, down, loseMessageReplies, messagesDown };

// One user's side of the conversation. The client is declared first and so destroyed last, because
// the data sources and the media getter were handed its raw pointer.
struct ChatDevice {
    std::unique_ptr<BackendClient> client;
    std::shared_ptr<LocalDatabase> db;
    std::shared_ptr<FriendChatSyncService> sync;
    std::shared_ptr<FriendAttachmentRemoteDataSourceSupabase> attachments;
    std::shared_ptr<FriendMediaStore> media;
    std::unique_ptr<FriendChatController> chat;
    ChatLink link = ChatLink::up;
    QString id;
    // Counts GETs on signed object paths before the link is looked at, so a refused download
    // counts too.
    int storageGets = 0;

    // Reads the table directly, with no filter on the friend, so a size check covers every message
    // row of this device. The id as last sort key keeps rows with equal times in a fixed order.
    std::vector<LocalFriendMessage> messages()
    {
        auto work = db->database().run([](SqlConnection& c) {
            std::vector<LocalFriendMessage> out;
            for (const SqlRow& r : c.query(QStringLiteral("SELECT * FROM local_friend_messages ORDER BY created_at, user_seq, id"), {}))
                out.push_back(LocalFriendMessage::fromRow(r));
            return out;
        });
        return runTask(std::move(work));
    }
    // Limited to message operations, so queued work of another kind cannot disturb the counts.
    std::vector<PendingOp> outbox() { return runTask(db->pendingOps().readPendingForKinds(id, {FriendChatSyncService::kMessageOp})); }
};

class FriendChatControllerTest : public ::testing::Test {
protected:
    localbackend::TestBackend server;
    QTemporaryDir dir;
    // No test here moves it, which lets the download expiry be compared for equality instead of
    // within a range.
    ManualClock clock{QDateTime::currentDateTimeUtc()};

    // Signs up a new user and wires its services to the shared backend. The email also names the
    // folder of the database and media, so two devices of one test need different emails. The chat
    // member stays null until chatWith sets it.
    std::unique_ptr<ChatDevice> device(const QString& email)
    {
        auto d = std::make_unique<ChatDevice>();
        d->client = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->anonKey()});
        // The interceptor keeps this raw pointer. It stays valid when the unique_ptr is returned,
        // since the device itself does not move, and the client holding the interceptor belongs to
        // that same device.
        ChatDevice* raw = d.get();
        d->client->http().addInterceptor([raw](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            // Path and table match are taken before the request is moved into next.
            const QString path = r.url.path();
            const bool messages = path.contains(QLatin1String("/rest/v1/fc_chat_messages"));
            if (path.contains(QLatin1String("/object/sign/")) && r.method == "GET")
                ++raw->storageGets;
            // Auth requests pass under every link setting, so a broken link never costs the device
            // its session.
            if (!path.contains(QLatin1String("/auth/"))) {
                // Answers without calling next, so the backend sees nothing. With messagesDown
                // only the message table is cut off, and uploads still go through.
                if (raw->link == ChatLink::down || (raw->link == ChatLink::messagesDown && messages))
                    co_return BackendHttpResponse{503, {}, QByteArray("{\"message\":\"unavailable\"}")};
                // The request does reach the backend and only its answer is replaced, which leaves
                // a stored row that the sender believes failed. Other methods on the table are
                // untouched.
                if (raw->link == ChatLink::loseMessageReplies && messages && r.method == "POST") {
                    co_await next(std::move(r));
                    co_return BackendHttpResponse{504, {}, QByteArray("{\"message\":\"gateway timeout\"}")};
                }
            }
            co_return co_await next(std::move(r));
        });
        // Sign-up has to come first: the session it opens supplies the user id that the sync
        // service is built with.
        runTask(d->client->auth().signUp(email, QStringLiteral("password-1")));
        d->id = d->client->auth().session()->userId();
        d->db = std::make_shared<LocalDatabase>(dir.filePath(email + QStringLiteral("/local.db")));
        d->sync = std::make_shared<FriendChatSyncService>(d->id, d->db, std::make_shared<FriendChatRemoteDataSourceSupabase>(d->client.get()));
        d->attachments = std::make_shared<FriendAttachmentRemoteDataSourceSupabase>(d->client.get());
        FriendMediaStore::Options o;
        o.root = dir.filePath(email + QStringLiteral("/friend_media"));
        o.storageBase = QUrl(server.backend->url() + QStringLiteral("/storage/v1/object/"));
        o.get = FriendMediaStore::backendGet(d->client.get());
        d->media = std::make_shared<FriendMediaStore>(std::move(o));
        return d;
    }

    // Sets up one direction only: from's controller, with to as the friend. It keeps a pointer to
    // the fixture's clock, which outlives the devices because they are locals of the test body.
    void chatWith(ChatDevice& from, const ChatDevice& to)
    {
        from.chat = std::make_unique<FriendChatController>(
            FriendChatController::Services{to.id, from.id, from.db, from.sync, from.attachments, from.media, &clock});
    }

    // Runs the handshake in order: a asks, b pulls the request, b accepts. Controllers come last.
    // a does not pull here, so a test starts before a has fetched the acceptance.
    void befriend(ChatDevice& a, ChatDevice& b)
    {
        ASSERT_EQ(runTask(a.sync->pushFriendshipUpsert(b.id, QStringLiteral("pending_sent"))), FriendChatPushResult::uploaded);
        runTask(b.sync->pull());
        ASSERT_EQ(runTask(b.sync->pushFriendshipUpsert(a.id, QStringLiteral("accepted"))), FriendChatPushResult::uploaded);
        chatWith(a, b);
        chatWith(b, a);
    }
};

TEST_F(FriendChatControllerTest, APhotoGoesFromSendingToDeliveredAndItsFriendFetchesItOnce)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    befriend(*ann, *bo);

    // The conversation as the screen sees it, one list per change.
    FriendMessagesWatch watch(ann->id, ann->db, bo->id);
    // Each entry holds the sequence values of one change; they tell the row's stage: the sending
    // marker first, a positive number once delivered.
    std::vector<std::vector<qint64>> seen;
    QObject::connect(&watch, &NotifierBase::changed, [&] {
        std::vector<qint64> seqs;
        for (const LocalFriendMessage& m : watch.messages())
            seqs.push_back(m.userSeq);
        seen.push_back(seqs);
    });
    // Waits for the first load, so that the sending row arrives as a change of its own and is not
    // swallowed by the initial list.
    ASSERT_TRUE(test::waitUntil([&] { return watch.value().value.has_value(); }));

    const QByteArray jpeg = chatJpegBytes(320, 240);
    runTask(ann->chat->sendImageBytes(jpeg, 240, 320, QStringLiteral("/home/ann/Pictures/p.jpg")));
    EXPECT_EQ(ann->chat->value(), FriendChatControllerState{});
    // The watch may report later than the send returns, so the test waits for the delivered row
    // before it judges the recorded lists.
    ASSERT_TRUE(test::waitUntil([&] { return !seen.empty() && seen.back().size() == 1 && seen.back()[0] > 0; }));
    bool sawSending = false;
    for (const std::vector<qint64>& s : seen) {
        EXPECT_LE(s.size(), 1u) << "the sending row and the delivered one are never shown together";
        sawSending = sawSending || (s.size() == 1 && s[0] == kFriendMessageSending);
    }
    EXPECT_TRUE(sawSending);

    const std::vector<LocalFriendMessage> mine = ann->messages();
    ASSERT_EQ(mine.size(), 1u);
    const Json payload = decodeFriendPayload(mine[0].payload);
    EXPECT_FALSE(payload.contains("local_path"));
    EXPECT_EQ(payload["width"], 320);
    EXPECT_EQ(payload["size"], jpeg.size());
    EXPECT_TRUE(QString::fromStdString(payload["object_path"].get<std::string>()).startsWith(ann->id + QStringLiteral("/chat/")));
    EXPECT_TRUE(payload["thumbnail_base64"].is_string());
    EXPECT_EQ(friendPayloadDownloadExpiresAt(payload), clock.nowUtc().addSecs(kFriendMediaUrlSeconds));
    EXPECT_TRUE(payload["download_expires_at"].get<std::string>().ends_with("Z"));
    // The sender keeps the original it sent.
    const FriendMediaSource sent = FriendMediaSource::fromRow(mine[0], ann->id);
    // Both calls must name the same file, and the zero count below shows that neither needed the
    // network.
    EXPECT_EQ(runTask(ann->media->preview(sent)), runTask(ann->media->originalFile(sent)));
    EXPECT_EQ(ann->storageGets, 0);

    ASSERT_EQ(runTask(bo->sync->pull()).messages, 1);
    const std::vector<LocalFriendMessage> theirs = bo->messages();
    ASSERT_EQ(theirs.size(), 1u);
    const FriendMediaSource received = FriendMediaSource::fromRow(theirs[0], bo->id);
    // Two bubbles at once: one download.
    auto first = bo->media->originalFile(received);
    // Started before the first is awaited, so both requests overlap.
    auto second = bo->media->originalFile(received);
    const QString file = runTask(std::move(first));
    EXPECT_EQ(runTask(std::move(second)), file);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == jpeg) << "the friend gets the very bytes that were sent";
    // A third request after the download has finished must be met from what is already stored,
    // leaving the count at 1.
    runTask(bo->media->originalFile(received));
    EXPECT_EQ(bo->storageGets, 1);
}

TEST_F(FriendChatControllerTest, AFailedSendStaysFailedUntilItIsDeliveredOnce)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    befriend(*ann, *bo);

    // The upload itself fails: the row is failed and the state tells why.
    ann->link = ChatLink::down;
    runTask(ann->chat->sendImageBytes(chatJpegBytes(40, 40), std::nullopt, std::nullopt, QString()));
    ASSERT_EQ(ann->messages().size(), 1u);
    EXPECT_EQ(ann->messages()[0].userSeq, kFriendMessageFailed);
    EXPECT_EQ(ann->messages()[0].content, QString()) << "clipboard bytes have no path";
    EXPECT_TRUE(ann->chat->value().error.has_value());
    EXPECT_FALSE(ann->chat->value().uploadingMedia);
    // Resending pasted bytes has no file to read: still failed, with the file error.
    ann->link = ChatLink::up;
    runTask(ann->chat->resendMessage(ann->messages()[0].id));
    EXPECT_EQ(ann->messages()[0].userSeq, kFriendMessageFailed);
    ASSERT_TRUE(ann->chat->value().error);
    EXPECT_TRUE(ann->chat->value().error->contains(QStringLiteral("Cannot read")));
    // Clears the row so the next step counts from zero. The failed upload queued no message: the
    // outbox checked below holds just the text.
    runTask(ann->db->friendMessages().deleteLocalFriendMessage(ann->messages()[0].id));

    // Only the message insert fails: queued, failed without an error text.
    ann->link = ChatLink::messagesDown;
    runTask(ann->chat->sendText(QStringLiteral("  see you at 8 ")));
    ASSERT_EQ(ann->messages().size(), 1u);
    // Copied because its id is needed for the resend, after which the delivered row stands in its
    // place.
    const LocalFriendMessage failed = ann->messages()[0];
    EXPECT_EQ(failed.userSeq, kFriendMessageFailed);
    EXPECT_EQ(failed.content, QStringLiteral("see you at 8"));
    EXPECT_FALSE(ann->chat->value().error);
    ASSERT_EQ(ann->outbox().size(), 1u);
    EXPECT_EQ(jsonString(parseJson(ann->outbox()[0].payloadJson), "client_id"), failed.id) << "the queued insert is the failed row's";

    // The user resends it and the outbox delivers it too: the backend stores it once, and
    // the delivered row takes the failed row's place.
    ann->link = ChatLink::up;
    runTask(ann->chat->resendMessage(failed.id));
    // The successful resend leaves the earlier queued insert in the outbox, so one operation is
    // still drained. Both carry the same client id, which is why a single row remains on each
    // side.
    EXPECT_EQ(runTask(ann->sync->drainPending()), 1);
    ASSERT_EQ(ann->messages().size(), 1u);
    EXPECT_GT(ann->messages()[0].userSeq, 0);
    EXPECT_EQ(runTask(bo->sync->pull()).messages, 1);
    EXPECT_EQ(bo->messages().size(), 1u);

    // A text of only blanks changes nothing at all.
    const FriendChatControllerState before = ann->chat->value();
    runTask(ann->chat->sendText(QStringLiteral(" \t\n")));
    EXPECT_EQ(ann->chat->value(), before);
    EXPECT_EQ(ann->messages().size(), 1u);
}

// Traces the queue: the send adds one insert, the resend a second and the call a third. All were
// stored while looking failed, so draining clears 3 operations but the friend receives 2 messages.
TEST_F(FriendChatControllerTest, RetriesOfAStoredMessageNeverStoreItTwice)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    befriend(*ann, *bo);

    // The backend stores each insert but its answers are lost: every try looks failed.
    ann->link = ChatLink::loseMessageReplies;
    runTask(ann->chat->sendText(QStringLiteral("hello")));
    ASSERT_EQ(ann->messages().size(), 1u);
    const QString failedId = ann->messages()[0].id;
    EXPECT_EQ(ann->messages()[0].userSeq, kFriendMessageFailed);
    runTask(ann->chat->resendMessage(failedId));
    // Zero because no try gets a good answer, although the inserts reach the backend; the
    // operations stay queued for the later drain.
    EXPECT_EQ(runTask(ann->sync->drainPending()), 0);
    EXPECT_EQ(runTask(ann->chat->startCall()).has_value(), true);

    ann->link = ChatLink::up;
    EXPECT_EQ(runTask(ann->sync->drainPending()), 3) << "the text twice over and the call invitation";
    EXPECT_EQ(runTask(bo->sync->pull()).messages, 2);
    const std::vector<LocalFriendMessage> theirs = bo->messages();
    ASSERT_EQ(theirs.size(), 2u) << "one text and one call signal, whatever the retries";
    QStringList kinds;
    for (const LocalFriendMessage& m : theirs)
        kinds << m.msgType;
    // Sorted so the check does not depend on the order of the two rows.
    kinds.sort();
    EXPECT_EQ(kinds, (QStringList{QStringLiteral("rtc_call"), QStringLiteral("text")}));
    // The sender's failed row became the delivered one on the first pull of its own.
    runTask(ann->sync->pull());
    const std::vector<LocalFriendMessage> mine = ann->messages();
    ASSERT_EQ(mine.size(), 2u);
    for (const LocalFriendMessage& m : mine)
        EXPECT_GT(m.userSeq, 0) << m.msgType.toStdString();
}

TEST_F(FriendChatControllerTest, OnlyTheUsersOwnUnsentRowsNameFilesOfThisMachine)
{
    auto ann = device(QStringLiteral("ann@example.test"));
    auto bo = device(QStringLiteral("bo@example.test"));
    befriend(*ann, *bo);
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    {
        // The inner scope closes the file, so its text is on disk before anything could read it.
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not for sharing");
    }
    // Bo sends a message naming a file of Ann's machine as its medium.
    BackendQuery q = bo->client->from(QStringLiteral("fc_chat_messages"));
    // Inserted through the raw query because Bo's controller would not deliver a local_path. Both
    // content and payload name the file, so either route to it is covered.
    q.insert(Json{{"sender_id", bo->id.toStdString()},
                  {"receiver_id", ann->id.toStdString()},
                  {"msg_type", "image"},
                  {"content", secret.toStdString()},
                  {"payload", Json{{"local_path", secret.toStdString()}}}});
    runTask(q.execute());
    runTask(ann->sync->pull());
    ASSERT_EQ(ann->messages().size(), 1u);
    const LocalFriendMessage received = ann->messages()[0];
    const FriendMediaSource source = FriendMediaSource::fromRow(received, ann->id);
    EXPECT_EQ(source.localPath(), std::nullopt);
    EXPECT_TRUE(test::failureOf<FriendMediaUnavailable>(ann->media->originalFile(source)));
    EXPECT_EQ(runTask(ann->media->preview(source)), std::nullopt);

    // Resending someone else's row, or a delivered one, uploads nothing.
    runTask(bo->sync->pull());
    // Marks the row failed so that its state no longer rules out a resend; only its sender does.
    // Bo has pulled just before, so the zero below can only mean that nothing new was stored.
    runTask(ann->db->friendMessages().markFriendMessageFailed(received.id));
    runTask(ann->chat->resendMessage(received.id));
    EXPECT_EQ(runTask(bo->sync->pull()).messages, 0);
    EXPECT_FALSE(ann->chat->value().error);
}

} // namespace
