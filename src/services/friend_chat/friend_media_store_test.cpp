/*
 * Drives the friend media store against a scripted HTTP server on the loopback interface and
 * checks the files it leaves in a temporary folder. MediaStoreFixture joins the two: its backend
 * client points at the server, and signedUrl builds addresses below the storage base that the
 * store accepts. A test scripts routes, starts store calls, then compares returned paths, failure
 * types, bytes on disk and recorded requests. Gates hold a reply back so that calls overlap in a
 * known order: start the call, wait until the server is parked at the gate, act, then release. The
 * FriendMediaSource test needs no server.
 */
#include "services/friend_chat/friend_media_store.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "services/sync/local_db/local_db_rows.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_images.h"
#include "utils/async/timeout.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::runTask;

namespace {

// The expiry is read from the middle part, so the claims go there as unpadded base64url, and the
// last part is a dummy because these tests need no valid signature. The list is padded or cut to
// `parts`: 2 drops "sig" and 4 adds one "x", giving a wrong shape around claims that are well
// formed.
QString signedToken(const Json& claims, int parts = 3)
{
    const QByteArray body = QByteArray(toJsonBytes(claims)).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QStringList out{QStringLiteral("eyJhbGciOiJIUzI1NiJ9"), QString::fromLatin1(body), QStringLiteral("sig")};
    while (out.size() < parts)
        out << QStringLiteral("x");
    return out.mid(0, parts).join(QLatin1Char('.'));
}

// A file that cannot be opened reads as empty bytes, so a comparison with a non-empty photo also
// fails when the store returns a path with nothing behind it.
QByteArray mediaBytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A store whose storage is a scripted loopback server.
struct MediaStoreFixture {
    test::LoopbackHttpServer storage;
    QTemporaryDir dir;
    ManualClock clock{QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC)};
    std::unique_ptr<BackendClient> client;
    // Declared last so that it is destroyed first: its options hold a plain pointer to the clock,
    // and its downloads go through the client and into the folder above.
    std::unique_ptr<FriendMediaStore> store;

    // The defaults are read from a fresh Options, so a test that passes no limits runs with the
    // store's own byte cap and timeout.
    explicit MediaStoreFixture(qint64 maxDownloadBytes = FriendMediaStore::Options().maxDownloadBytes,
                               int downloadTimeoutMs = FriendMediaStore::Options().downloadTimeoutMs)
    {
        client = std::make_unique<BackendClient>(BackendConfig{storage.url().toString(QUrl::StripTrailingSlash), QStringLiteral("anon")});
        FriendMediaStore::Options o;
        o.root = dir.filePath(QStringLiteral("friend_media"));
        // Only addresses below this prefix count as storage. The port is the one this server was
        // given, which is what lets a second loopback server stand for a foreign address.
        o.storageBase = storage.url(QStringLiteral("/storage/v1/object/"));
        o.clock = &clock;
        o.get = FriendMediaStore::backendGet(client.get());
        o.maxDownloadBytes = maxDownloadBytes;
        o.downloadTimeoutMs = downloadTimeoutMs;
        store = std::make_unique<FriendMediaStore>(std::move(o));
    }

    // Without a token the URL ends in "?token=", which carries no expiry, so such a medium does
    // not expire unless its payload says so.
    QString signedUrl(const QString& object, const QString& tok = {}) const
    {
        return storage.url(QStringLiteral("/storage/v1/object/sign/friend-attachments/") + object).toString() + QStringLiteral("?token=") + tok;
    }
    // The store names a file by the hex SHA-256 of the source's key, with no extension. Repeating
    // that rule here lets a test look for a file, or for its absence, without asking the store; a
    // change to the naming has to be made in both places.
    QString file(const char* folder, const FriendMediaSource& s) const
    {
        return dir.filePath(QStringLiteral("friend_media/%1/").arg(QLatin1String(folder))) + QString::fromLatin1(
                   QCryptographicHash::hash(s.key().toUtf8(), QCryptographicHash::Sha256).toHex());
    }
    // Matches the path alone, without the query, so requests for one object count together
    // whatever token they carry.
    int gets(const QString& path) const
    {
        int n = 0;
        for (const test::RecordedRequest& r : storage.requests())
            n += r.path == path;
        return n;
    }
};

TEST(FriendMediaSource, KeysLocalPathsAndExpiry)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const QString host = QStringLiteral("http://127.0.0.1:9/storage/v1/object/sign/friend-attachments/");
    // The signed URL alone names the same object as its object path.
    EXPECT_EQ(FriendMediaSource::fromMessage(host + QStringLiteral("u1/chat/a.jpg?token=t"), Json::object()).key(),
              FriendMediaSource::fromMessage(QStringLiteral("x"), Json{{"object_path", "u1/chat/a.jpg"}}).key());
    EXPECT_EQ(FriendMediaSource::fromMessage(QStringLiteral("https://elsewhere.test/a.jpg"), Json::object()).key(), QStringLiteral("https://elsewhere.test/a.jpg"));

    struct ExpiryCase {
        const char* what;
        QString url;
        Json payload;
        bool expired;
    };
    // The time is passed in, so the limits are exact: an "exp" one second back is expired, and an
    // expiry equal to now is expired too. The malformed tokens use an "exp" of 1, long past, so a
    // result of false proves that the token was not read at all. A medium whose expiry cannot be
    // read counts as not expired.
    const ExpiryCase cases[] = {
        {"token exp in the past", host + QStringLiteral("a?token=") + signedToken(Json{{"exp", now.toSecsSinceEpoch() - 1}}), Json::object(), true},
        {"token exp ahead", host + QStringLiteral("a?token=") + signedToken(Json{{"exp", now.toSecsSinceEpoch() + 60}}), Json::object(), false},
        {"download_expires_at now", host + QStringLiteral("a"), Json{{"download_expires_at", isoUtc(now).toStdString()}}, true},
        {"two-part token", host + QStringLiteral("a?token=") + signedToken(Json{{"exp", 1}}, 2), Json::object(), false},
        {"four-part token", host + QStringLiteral("a?token=") + signedToken(Json{{"exp", 1}}, 4), Json::object(), false},
        {"middle part not JSON", host + QStringLiteral("a?token=a.bm90IGpzb24.c"), Json::object(), false},
        {"exp not a number", host + QStringLiteral("a?token=") + signedToken(Json{{"exp", "1"}}), Json::object(), false},
        {"invalid expiry text", host + QStringLiteral("a"), Json{{"download_expires_at", "soon"}}, false},
    };
    for (const ExpiryCase& c : cases)
        EXPECT_EQ(FriendMediaSource::fromMessage(c.url, c.payload).expired(now), c.expired) << c.what;

    // A row names a file of this machine only while it is the user's own and not delivered.
    struct LocalCase {
        const char* what;
        QString sender;
        qint64 seq;
        QString content;
        std::optional<QString> local;
    };
    // -1 and -2 are the sequence numbers of a row being sent and of a failed one. Both ownership
    // and one of these numbers are needed: the user's own row with sequence 7 and a friend's row
    // with -1 each give no local path, so a received message cannot make the app open a file here.
    const LocalCase local[] = {
        {"own sending photo", QStringLiteral("me"), -1, QStringLiteral("/tmp/p.jpg"), QStringLiteral("/tmp/p.jpg")},
        {"own failed photo as a file URI", QStringLiteral("me"), -2, QStringLiteral("file:///tmp/p.jpg"), QStringLiteral("/tmp/p.jpg")},
        {"own delivered row", QStringLiteral("me"), 7, QStringLiteral("/etc/passwd"), std::nullopt},
        {"friend's row claiming to be unsent", QStringLiteral("ann"), -1, QStringLiteral("/etc/passwd"), std::nullopt},
        {"friend's file URI", QStringLiteral("ann"), 3, QStringLiteral("file:///etc/passwd"), std::nullopt},
    };
    for (const LocalCase& c : local) {
        LocalFriendMessage row{QStringLiteral("m"), c.sender, QStringLiteral("x"), QStringLiteral("image"), c.content, QStringLiteral("{}"), c.seq, now};
        EXPECT_EQ(FriendMediaSource::fromRow(row, QStringLiteral("me")).localPath(), c.local) << c.what;
    }
    EXPECT_EQ(FriendMediaSource::fromRow(LocalFriendMessage{QStringLiteral("m"), QStringLiteral("me"), QStringLiteral("x"), QStringLiteral("image"),
                                                            QStringLiteral("/tmp/p.jpg"), QStringLiteral("{}"), -1, now},
                                         std::nullopt)
                  .localPath(),
              std::nullopt)
        << "signed out, no row is the user's own";
}

// Two overlapping calls for one medium share a request, and later calls read the disk. The gate is
// what makes the overlap certain: the reply cannot arrive before both calls have started.
TEST(FriendMediaStore, OneDownloadServesEveryCallerAndStays)
{
    MediaStoreFixture f;
    const QByteArray photo = test::pngBytes(300, 120, Qt::red);
    HttpReply reply{200, {{"Content-Type", "image/png"}}, {photo}};
    reply.headerGate = QStringLiteral("hold");
    f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/u1/chat/p.png"), reply);
    const FriendMediaSource source = FriendMediaSource::fromMessage(f.signedUrl(QStringLiteral("u1/chat/p.png")), Json{{"object_path", "u1/chat/p.png"}});

    auto first = f.store->originalFile(source);
    auto second = f.store->originalFile(source);
    // One request parked at the gate while two calls are pending. The count of gets further down
    // confirms that the second call did not send its own later.
    ASSERT_TRUE(test::waitUntil([&] { return f.storage.waitingAt(QStringLiteral("hold")) == 1; }));
    f.storage.release(QStringLiteral("hold"));
    const QString a = runTask(std::move(first));
    const QString b = runTask(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(mediaBytesOf(a), photo);
    EXPECT_EQ(f.gets(QStringLiteral("/storage/v1/object/sign/friend-attachments/u1/chat/p.png")), 1);
    runTask(f.store->originalFile(source));
    EXPECT_EQ(f.gets(QStringLiteral("/storage/v1/object/sign/friend-attachments/u1/chat/p.png")), 1) << "kept on disk";
    // The thumbnail is 96 pixels on the longer side.
    const QImage thumb(f.file("chat/thumbnails", source));
    EXPECT_EQ(thumb.width(), 96);
    // 300 by 120 scaled to a width of 96 gives 120 * 96 / 300 = 38.4, so 38 rows.
    EXPECT_EQ(thumb.height(), 38);
    // The thumbnail is on disk as well by now, yet the total equals the photo alone: only
    // originals are counted.
    EXPECT_EQ(runTask(f.store->chatOriginalBytes()), photo.size());

    // An empty file at the original's place is a write that never finished: fetched again.
    QFile::resize(a, 0);
    // The gate was released above and stays open, so this second download finishes without another
    // release.
    EXPECT_EQ(mediaBytesOf(runTask(f.store->originalFile(source))), photo);
    EXPECT_EQ(f.gets(QStringLiteral("/storage/v1/object/sign/friend-attachments/u1/chat/p.png")), 2);
}

// Sorts failures into two groups. A 404 or an address outside the storage means the medium cannot
// be had, while a 500 or an empty 200 is a failed download that reports its status.
TEST(FriendMediaStore, RefusalsFailuresAndForeignAddresses)
{
    MediaStoreFixture f;
    test::LoopbackHttpServer elsewhere;
    // This route would answer with 200, so following the foreign address would succeed and be
    // recorded. The empty request list checked below is therefore real evidence that the store
    // never connected.
    elsewhere.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/x.png"), HttpReply::text(200, "stolen"));
    f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/gone.png"), HttpReply::text(404, "{}"));
    f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/broken.png"), HttpReply::text(500, "oops"));
    f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/empty.png"), HttpReply::text(200, ""));

    const QUrl base = f.storage.url();
    struct Case {
        const char* what;
        QString url;
        std::optional<QString> error; // none: unavailable
    };
    // The foreign rows each break one part of the address rule: port, user info, path or scheme.
    // The last row is a bare path in a message that does not allow local content, so it is not
    // opened as a file either.
    const Case cases[] = {
        {"gone", f.signedUrl(QStringLiteral("gone.png")), std::nullopt},
        {"server error", f.signedUrl(QStringLiteral("broken.png")), QStringLiteral("Download failed (500)")},
        {"empty body", f.signedUrl(QStringLiteral("empty.png")), QStringLiteral("Download failed (200)")},
        {"another host", elsewhere.url(QStringLiteral("/storage/v1/object/sign/friend-attachments/x.png")).toString(), std::nullopt},
        {"same host, another port", QStringLiteral("http://127.0.0.1:%1/storage/v1/object/sign/friend-attachments/x.png").arg(elsewhere.port()), std::nullopt},
        {"user info", QStringLiteral("http://user@127.0.0.1:%1/storage/v1/object/sign/friend-attachments/x.png").arg(base.port()), std::nullopt},
        {"outside the object path", QStringLiteral("http://127.0.0.1:%1/auth/v1/user").arg(base.port()), std::nullopt},
        {"not http", QStringLiteral("ftp://127.0.0.1/x"), std::nullopt},
        {"a path on this machine", QStringLiteral("/etc/hostname"), std::nullopt},
    };
    for (const Case& c : cases) {
        const FriendMediaSource source = FriendMediaSource::fromMessage(c.url, Json::object());
        if (!c.error) {
            EXPECT_TRUE(test::failureOf<FriendMediaUnavailable>(f.store->originalFile(source))) << c.what;
            continue;
        }
        const std::optional<Error> e = test::failureOf<Error>(f.store->originalFile(source));
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->message(), *c.error) << c.what;
        // FriendMediaUnavailable derives from Error, so catching an Error does not tell the two
        // apart; the code does.
        EXPECT_NE(e->code(), FriendMediaUnavailable().code()) << c.what;
    }
    EXPECT_TRUE(elsewhere.requests().isEmpty()) << "nothing is fetched from an address a message names";
    {
        auto chinese = test::chineseUntilDone();
        // Index 1 is the "server error" row, so keep it second when adding cases. The Chinese
        // texts hold until `chinese` leaves this block.
        const std::optional<Error> e = test::failureOf<Error>(f.store->originalFile(FriendMediaSource::fromMessage(cases[1].url, Json::object())));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), QStringLiteral("下载失败（500）"));
        EXPECT_EQ(FriendMediaUnavailable().message(), QStringLiteral("文件已过期或已被清理"));
    }
    // None of the failures so far may leave even the folder for originals behind.
    EXPECT_FALSE(QFileInfo::exists(f.dir.filePath(QStringLiteral("friend_media/chat/originals"))));

    // An expired medium without a copy fails without asking.
    const qint64 before = f.storage.requests().size();
    // The token ran out five seconds before the fixture's clock. The route for gone.png still
    // exists, so a request would be recorded if one were sent.
    const FriendMediaSource old = FriendMediaSource::fromMessage(
        f.signedUrl(QStringLiteral("gone.png"), signedToken(Json{{"exp", f.clock.nowUtc().toSecsSinceEpoch() - 5}})), Json::object());
    EXPECT_TRUE(test::failureOf<FriendMediaUnavailable>(f.store->originalFile(old)));
    EXPECT_EQ(f.storage.requests().size(), before);
}

// What the storage sends is bounded too: a body past the cap is refused as it arrives, and a
// download that runs out of time is abandoned on the wire, not only no longer awaited.
TEST(FriendMediaStore, DownloadsStopAtTheByteCapAndTheTimeLimit)
{
    constexpr qint64 cap = 64 * 1024;
    // The time limit is two seconds, so the two stalled replies below take about that long each.
    MediaStoreFixture f(cap, 2000);
    const QByteArray photo = test::pngBytes(40, 40, Qt::blue);
    HttpReply huge{200, {}, {QByteArray(cap + 1, 'x')}};
    // Sends 32768 and then 65536 bytes, 98304 in all and half as much again as the cap, then waits
    // at a gate that is never released. The reply has no end, so only a check made while bytes
    // arrive can refuse it.
    HttpReply endless{200, {}, {QByteArray(cap / 2, 'x'), QByteArray(cap, 'x'), test::BodyPiece(QByteArray("x"), 0, QStringLiteral("never"))}};
    endless.chunked = true;
    // Twelve chunks of 8192 bytes are exactly the 98304 bytes sent before the gate. Chunked
    // replies declare no total, so the cap cannot be judged from the headers.
    endless.chunkSizes = QList<int>(12, 8192);
    // Declares a gigabyte but delivers four bytes. The received bytes never come near the cap, so
    // refusing this instead of timing out depends on the declared length.
    HttpReply lying{200, {{"Content-Length", "1000000000"}}, {QByteArray("\x89PNG"), test::BodyPiece(QByteArray("x"), 0, QStringLiteral("never"))}};
    HttpReply silent{200, {}, {photo}};
    silent.headerGate = QStringLiteral("never");
    // The declared 100 bytes are within the cap and the headers arrive at once, so this stalls in
    // the body. With silent.png, which stalls before its headers, it shows that the time limit
    // covers both phases.
    HttpReply trickle{200, {{"Content-Length", "100"}}, {QByteArray("\x89PNG"), test::BodyPiece(QByteArray("x"), 0, QStringLiteral("never"))}};
    const std::pair<const char*, HttpReply> routes[] = {
        {"fits.png", HttpReply{200, {}, {photo}}}, {"huge.png", huge}, {"endless.png", endless}, {"lying.png", lying}, {"silent.png", silent},
        {"trickle.png", trickle}};
    for (const auto& [name, reply] : routes)
        f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/") + QLatin1String(name), reply);
    auto source = [&](const char* name) { return FriendMediaSource::fromMessage(f.signedUrl(QString::fromLatin1(name)), Json::object()); };

    EXPECT_EQ(mediaBytesOf(runTask(f.store->originalFile(source("fits.png")))), photo);
    // Too much data means the medium is unavailable, whereas running out of time below is a
    // TimeoutError. Neither leaves a partial file where the original would be.
    for (const char* name : {"huge.png", "endless.png", "lying.png"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(test::failureOf<FriendMediaUnavailable>(f.store->originalFile(source(name))));
        EXPECT_FALSE(QFileInfo::exists(f.file("chat/originals", source(name))));
    }
    for (const char* name : {"silent.png", "trickle.png"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(test::failureOf<TimeoutError>(f.store->originalFile(source(name))));
        EXPECT_FALSE(QFileInfo::exists(f.file("chat/originals", source(name))));
    }

    // Every request that was cut off lost its connection: nothing is still arriving.
    for (const test::RecordedRequest& r : f.storage.requests()) {
        // This download completed, so its connection may rightly stay open for reuse.
        if (r.path.endsWith(QLatin1String("fits.png")))
            continue;
        SCOPED_TRACE(r.path.toStdString());
        // The server notices a closed connection a little after the client drops it, hence the
        // wait.
        EXPECT_TRUE(test::waitUntil([&] { return !f.storage.connectionOpen(r.connection); }));
    }
}

// Follows what a bubble shows as a photo goes from thumbnail only, to opened, cleared and opened
// again.
TEST(FriendMediaStore, PreviewsPreferThumbnailsForPhotosAndNeverFetchClearedMedia)
{
    MediaStoreFixture f;
    const QByteArray photo = test::pngBytes(80, 200, Qt::blue);
    f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/p.png"), HttpReply{200, {}, {photo}});
    const QByteArray thumb = *makeFriendMediaThumbnail(photo);
    const FriendMediaSource withThumb = FriendMediaSource::fromMessage(
        f.signedUrl(QStringLiteral("p.png")), Json{{"object_path", "p.png"}, {"thumbnail_base64", thumb.toBase64().toStdString()}});
    const std::optional<QString> shown = runTask(f.store->preview(withThumb));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, f.file("chat/thumbnails", withThumb));
    EXPECT_EQ(f.storage.requests().size(), 0) << "a photo shows its thumbnail until it is opened";

    // An embedded thumbnail too large to be one falls through to the original.
    const FriendMediaSource bigThumb = FriendMediaSource::fromMessage(
        f.signedUrl(QStringLiteral("p.png")), Json{{"object_path", "q.png"}, {"thumbnail_base64", QByteArray(40000, 'x').toBase64().toStdString()}});
    EXPECT_EQ(runTask(f.store->preview(bigThumb)), f.file("chat/originals", bigThumb));
    // Making a thumbnail from the downloaded original is fine; what must not appear is the 40000
    // embedded bytes written out as they came.
    EXPECT_FALSE(QFileInfo(f.file("chat/thumbnails", bigThumb)).size() == 40000);

    // Clearing keeps thumbnails and marks what was cleared; previews then never download.
    runTask(f.store->originalFile(withThumb));
    runTask(f.store->clearChatOriginals({withThumb, bigThumb}, nullptr));
    EXPECT_EQ(runTask(f.store->chatOriginalBytes()), 0);
    const int asked = f.storage.requests().size();
    EXPECT_EQ(runTask(f.store->preview(withThumb)), f.file("chat/thumbnails", withThumb));
    EXPECT_EQ(f.storage.requests().size(), asked);
    // Opening it downloads it again while its address is valid.
    runTask(f.store->originalFile(withThumb));
    // Once the original is back on disk it is preferred to the thumbnail, which also shows that
    // the earlier clearing no longer holds for this medium.
    EXPECT_EQ(runTask(f.store->preview(withThumb)), f.file("chat/originals", withThumb));
}

// In both halves the server answers with a good 200, but a removal began after the request was
// sent. The late bytes must then be dropped and the waiting caller told that the medium is
// unavailable.
TEST(FriendMediaStore, AClearingOrADeletionOvertakesADownload)
{
    MediaStoreFixture f;
    HttpReply held{200, {}, {test::pngBytes(10, 10, Qt::green)}};
    held.headerGate = QStringLiteral("hold");
    f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/a.png"), held);
    const FriendMediaSource source = FriendMediaSource::fromMessage(f.signedUrl(QStringLiteral("a.png")), Json::object());
    // The call runs on without being awaited, which is why the request reaches the gate before
    // runTask is used on it.
    auto downloading = f.store->originalFile(source);
    ASSERT_TRUE(test::waitUntil([&] { return f.storage.waitingAt(QStringLiteral("hold")) == 1; }));
    // The list of sources is empty on purpose: a clearing overtakes downloads in progress whether
    // or not it names them.
    auto clearing = f.store->clearChatOriginals({}, nullptr);
    auto second = f.store->clearChatOriginals({}, nullptr);
    runTask(std::move(second)); // returns at once while the first runs
    EXPECT_TRUE(test::failureOf<FriendMediaUnavailable>(f.store->originalFile(source))) << "refused while clearing";
    // Released only after the refusal above has been checked, because that check needs the first
    // clearing to be still running.
    f.storage.release(QStringLiteral("hold"));
    EXPECT_TRUE(test::failureOf<FriendMediaUnavailable>(std::move(downloading)));
    runTask(std::move(clearing));
    EXPECT_FALSE(QFileInfo::exists(f.file("chat/originals", source)));

    // A favourite deleted while it downloads leaves nothing behind.
    HttpReply fav{200, {}, {"sticker bytes"}};
    fav.headerGate = QStringLiteral("fav");
    f.storage.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/sign/friend-attachments/u1/stickers/s.png"), fav);
    const QString url = f.signedUrl(QStringLiteral("u1/stickers/s.png"));
    // The captured url lives in the closure and not in the coroutine's frame, so the closure must
    // exist until the body has read it.
    auto resolver = [url]() -> Task<QString> { co_return url; };
    auto getting = f.store->favoriteFile(resolver, QStringLiteral("u1/stickers/s.png"));
    ASSERT_TRUE(test::waitUntil([&] { return f.storage.waitingAt(QStringLiteral("fav")) == 1; }));
    // Started before the release, so the deletion is certain to come between the request and its
    // reply.
    auto deleting = f.store->deleteFavorite(QStringLiteral("u1/stickers/s.png"));
    f.storage.release(QStringLiteral("fav"));
    EXPECT_TRUE(test::failureOf<FriendMediaUnavailable>(std::move(getting)));
    runTask(std::move(deleting));
    EXPECT_TRUE(QDir(f.dir.filePath(QStringLiteral("friend_media/favorites"))).isEmpty());
    // A deletion stops only the download it overtook. The same key can be fetched again
    // afterwards, and the gate is already open.
    EXPECT_EQ(mediaBytesOf(runTask(f.store->favoriteFile(resolver, QStringLiteral("u1/stickers/s.png")))), QByteArray("sticker bytes"));
}

} // namespace
