/*
 * Runs the photo cache and the widgets built on it against a local HTTP server: loading and
 * failure, destruction during a load, avatar uploads, a change of account, and the limits on peer
 * photos. Routes are set before the widget that needs them is built, since its constructor already
 * starts the load. A reply can be held at a named gate until the test releases it, which fixes the
 * moment at which something else happens. The cache is one shared instance, so the fixture empties
 * its memory before each test, and the test that changes its limits and storage base resets them.
 */
#include "app/components/app_toast.h"
#include "app/components/cached_photo.h"
#include "app/components/owner_editable_avatar.h"
#include "app/components/photo_cache.h"
#include "app/components/test_window.h"
#include "app/friend_avatar.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "utils/async/timeout.h"

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tallisk {
namespace {

// One colour fills the whole image and PNG loses nothing, so a single pixel tells which photo
// arrived.
QByteArray pngBytes(QColor c)
{
    QImage img(8, 6, QImage::Format_ARGB32);
    img.fill(c);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes;
}

test::HttpReply pngReply(QColor c)
{
    test::HttpReply r;
    r.headers = {{"Content-Type", "image/png"}};
    r.pieces = {pngBytes(c)};
    return r;
}

class CachedPhotoTest : public ::testing::Test {
protected:
    // An image left in memory by an earlier test would be shown without a request and upset the
    // request counts.
    void SetUp() override { PhotoCache::instance().clearMemory(); }
    test::LoopbackHttpServer server;
    std::unique_ptr<QWidget> win = test::makeWindow();
};

TEST_F(CachedPhotoTest, LoadsOnceAndShowsErrorsForBadPhotos)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/p.png"),
                 pngReply(Qt::red));
    server.route(QStringLiteral("GET"), QStringLiteral("/junk"), test::HttpReply::text(200, "not an image"));
    const QString good = server.url(QStringLiteral("/p.png")).toString();

    CachedPhoto a({.url = good, .width = 40, .height = 40}, win.get());
    CachedPhoto b({.url = good, .width = 40, .height = 40}, win.get());
    // The event loop has not run since the constructors, so no reply can have arrived yet.
    EXPECT_EQ(a.phase(), CachedPhoto::Phase::loading);
    ASSERT_TRUE(test::waitUntil([&] { return a.phase() != CachedPhoto::Phase::loading && b.phase() != CachedPhoto::Phase::loading; }));
    EXPECT_EQ(a.phase(), CachedPhoto::Phase::loaded);
    EXPECT_EQ(a.image().pixelColor(0, 0), QColor(Qt::red));
    CachedPhoto c({.url = good}, win.get());
    EXPECT_EQ(c.phase(), CachedPhoto::Phase::loaded); // from memory at once
    // Three widgets but one request: b shared the download of a, and c was answered from memory.
    EXPECT_EQ(server.requests().size(), 1);

    // One address has no route, the other answers 200 with a body that is no image. Both must end
    // as failed, not as a loaded photo without pixels.
    for (const char* path : {"/missing", "/junk"}) {
        SCOPED_TRACE(path);
        CachedPhoto bad({.url = server.url(QString::fromLatin1(path)).toString(), .width = 100, .height = 60,
                         .errorLabel = QStringLiteral("该照片已删除或无法加载")},
                        win.get());
        ASSERT_TRUE(test::waitUntil([&] { return bad.phase() != CachedPhoto::Phase::loading; }));
        EXPECT_EQ(bad.phase(), CachedPhoto::Phase::failed);
        EXPECT_TRUE(bad.showsErrorLabel());
    }
    // 79 is one pixel below the width where the label starts. The answer depends on width and
    // label alone, so the load need not end first.
    CachedPhoto narrow({.url = server.url(QStringLiteral("/missing")).toString(), .width = 79, .height = 60,
                        .errorLabel = QStringLiteral("x")},
                       win.get());
    EXPECT_FALSE(narrow.showsErrorLabel());
}

// A piece the server holds back for good: the body never ends.
test::BodyPiece heldBackPiece()
{
    return test::BodyPiece(QByteArray("x"), 0, QStringLiteral("never"));
}

// Kept outside the test so that the handler can count without a capture.
int detachedErrors = 0;

TEST_F(CachedPhotoTest, DestroyedWhileLoadingNothingResumesIntoIt)
{
    test::HttpReply held = pngReply(Qt::green);
    // The server holds the reply back before its headers, so the download is certainly unfinished
    // when the photo is destroyed.
    held.headerGate = QStringLiteral("photo");
    server.route(QStringLiteral("GET"), QStringLiteral("/held.png"), held);
    const QString url = server.url(QStringLiteral("/held.png")).toString();
    detachedErrors = 0;
    setDetachedErrorHandler([](std::exception_ptr, const char*) { ++detachedErrors; });

    // The doomed photo lives in storage of ours: poisoned after its destruction, any write a
    // resumed load makes into it shows.
    alignas(CachedPhoto) std::byte storage[sizeof(CachedPhoto)];
    auto* doomed = new (storage) CachedPhoto({.url = url, .width = 40, .height = 40}, win.get());
    CachedPhoto survivor({.url = url, .width = 40, .height = 40}, win.get());
    // Exactly one request waits at the gate although two photos want the address, so both depend
    // on the same download.
    ASSERT_TRUE(test::waitUntil([&] { return server.waitingAt(QStringLiteral("photo")) == 1; }));
    // Placement new calls for an explicit destructor call. It also takes the widget out of win's
    // children, so win does not delete it again.
    doomed->~CachedPhoto();
    std::memset(storage, 0xA5, sizeof storage);

    server.release(QStringLiteral("photo"));
    // The download they shared goes on for the one still waiting.
    ASSERT_TRUE(test::waitUntil([&] { return survivor.phase() != CachedPhoto::Phase::loading; }));
    EXPECT_EQ(survivor.phase(), CachedPhoto::Phase::loaded);
    // Gives a load that wrongly resumed the time to write before the bytes are counted.
    test::runTask(sleepFor(20));
    // Every byte must still be 0xA5; a changed phase, image or pointer would lower the count.
    EXPECT_EQ(std::count(std::begin(storage), std::end(storage), std::byte{0xA5}), qsizetype(sizeof storage));
    EXPECT_EQ(server.requests().size(), 1);
    // load() rethrows the cancellation, but the end of a photo is no error and must not reach the
    // handler.
    EXPECT_EQ(detachedErrors, 0);
    setDetachedErrorHandler(nullptr);
}

// Answers with the values the test has set and waits for nothing, so each upload result can be
// played through without a picker or a network. calls shows whether a capture was started at all.
class ScriptedCapture : public PhotoCaptureController {
public:
    bool isUploading() const override { return uploading; }
    QString errorText() const override { return error; }
    PhotoCaptureOutcome lastOutcome() const override { return outcome; }
    Task<std::optional<PhotoEntity>> captureAndProcess(QString, QString) override
    {
        ++calls;
        co_return next;
    }
    bool uploading = false;
    QString error;
    PhotoCaptureOutcome outcome = PhotoCaptureOutcome::uploaded;
    std::optional<PhotoEntity> next;
    int calls = 0;
};

TEST_F(CachedPhotoTest, AvatarShowsThumbnailAndReportsUploads)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/thumb.png"),
                 pngReply(Qt::blue));
    ScriptedCapture capture;
    OwnerEditableAvatar avatar({.ownerType = QStringLiteral("recipe_avatar"), .ownerId = QStringLiteral("r1"),
                                .placeholder = new QWidget, .editable = true},
                               &capture, win.get());
    avatar.show();
    // Only the thumbnail has a route, so an avatar that asked for the full picture would not reach
    // the loaded phase.
    avatar.setPhotos(QList<PhotoEntity>{{.storageUrl = server.url(QStringLiteral("/full.png")).toString(),
                                         .thumbnailUrl = server.url(QStringLiteral("/thumb.png")).toString()}});
    ASSERT_NE(avatar.photoView(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return avatar.photoView()->phase() == CachedPhoto::Phase::loaded; }));
    EXPECT_EQ(server.requests().first().path, QStringLiteral("/thumb.png"));
    // The badge lets clicks through, so a click on it reaches the avatar.
    EXPECT_TRUE(avatar.badge()->testAttribute(Qt::WA_TransparentForMouseEvents));

    struct Row {
        const char* name;
        std::optional<PhotoEntity> result;
        QString error;
        PhotoCaptureOutcome outcome;
        std::optional<QString> toast;
        bool reloads;
    };
    // Without a photo the error text decides: empty means cancelled and shows nothing, otherwise
    // the text itself becomes the toast. With a photo the outcome chooses the message, and the
    // photos are reloaded even when the upload was a duplicate.
    const Row rows[] = {
        {"cancelled, no earlier error", std::nullopt, {}, PhotoCaptureOutcome::uploaded, std::nullopt, false},
        {"failed", std::nullopt, QStringLiteral("Not signed in."), PhotoCaptureOutcome::uploaded, QStringLiteral("Not signed in."), false},
        {"uploaded", PhotoEntity{}, {}, PhotoCaptureOutcome::uploaded, QStringLiteral("Avatar updated"), true},
        {"same owner", PhotoEntity{}, {}, PhotoCaptureOutcome::dedupeSameTree, QStringLiteral("This photo is already in this album"), true},
        {"moved", PhotoEntity{}, {}, PhotoCaptureOutcome::dedupeReparented, QStringLiteral("This photo was moved here from another album"), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removes the toast of the row before, so one found below was shown by this row.
        AppToast::dismiss();
        capture.next = r.result;
        capture.error = r.error;
        capture.outcome = r.outcome;
        int reloads = 0;
        auto c = QObject::connect(&avatar, &OwnerEditableAvatar::photosChanged, [&] { ++reloads; });
        test::runTask(avatar.pickAndUpload());
        // The lambda refers to reloads, which ends with this pass, so the connection must not
        // outlive it.
        QObject::disconnect(c);
        EXPECT_EQ(reloads, r.reloads ? 1 : 0);
        if (r.toast) {
            ASSERT_NE(AppToast::current(), nullptr);
            EXPECT_EQ(AppToast::current()->message(), *r.toast);
        } else {
            EXPECT_EQ(AppToast::current(), nullptr);
        }
    }

    // The rows above have already raised the counter, so the click is compared with this value and
    // not with zero.
    const int calls = capture.calls;
    capture.uploading = true;
    QTest::mouseClick(&avatar, Qt::LeftButton); // busy: taps do nothing
    EXPECT_EQ(capture.calls, calls);
    // This fixture has no TearDown that clears the shared toast, so the test does it.
    AppToast::dismiss();
}

// Whether the photo cache gives an image for the address, once its load has ended.
bool photoLoads(const QString& url, PhotoOrigin origin)
{
    try {
        // A null image counts as not loaded, just as an exception does.
        return !test::runTask(PhotoCache::instance().load(url, origin)).isNull();
    } catch (const std::runtime_error&) {
        // Only a runtime_error counts as a failed load; another kind of exception leaves this
        // function and fails the test.
        return false;
    }
}

// Two accounts take turns on one machine: a photo A loaded, or was still loading when A left, is
// neither in memory nor on disk for B.
TEST_F(CachedPhotoTest, AnotherAccountIsGivenNothingTheLastOneCached)
{
    test::HttpReply cacheable = pngReply(Qt::red);
    // Allows the reply to be kept for an hour. Without it the second load below could not be
    // expected to come from the disk cache.
    cacheable.headers.append(std::pair<QByteArray, QByteArray>("Cache-Control", "max-age=3600"));
    server.route(QStringLiteral("GET"), QStringLiteral("/mine.png"), cacheable);
    test::HttpReply held = cacheable;
    held.headerGate = QStringLiteral("held");
    server.route(QStringLiteral("GET"), QStringLiteral("/held.png"), held);
    const QString mine = server.url(QStringLiteral("/mine.png")).toString();
    const QString late = server.url(QStringLiteral("/held.png")).toString();
    // Counts by path, because the server records the requests for both photos in one list.
    auto fetches = [&](const QString& path) {
        const QList<test::RecordedRequest> all = server.requests();
        return std::count_if(all.begin(), all.end(), [&](const test::RecordedRequest& r) { return r.path == path; });
    };

    PhotoCache& cache = PhotoCache::instance();
    cache.useAccount(QStringLiteral("account-a"));
    ASSERT_TRUE(photoLoads(mine, PhotoOrigin::own));
    // With the memory empty, only the disk can answer the next load without a second request.
    cache.clearMemory();
    ASSERT_TRUE(photoLoads(mine, PhotoOrigin::own));
    ASSERT_EQ(fetches(QStringLiteral("/mine.png")), 1) << "the disk cache answers the second load";
    CachedPhoto loading({.url = late, .width = 40, .height = 40}, win.get());
    // The request has to be on its way before the account changes; otherwise the case of a
    // download started under the old account would not be tested.
    ASSERT_TRUE(test::waitUntil([&] { return server.waitingAt(QStringLiteral("held")) == 1; }));

    cache.useAccount(QStringLiteral("account-b"));
    EXPECT_EQ(cache.cached(mine), std::nullopt);
    server.release(QStringLiteral("held"));
    // Whether A's widget ends as loaded or failed is left open; it just must not stay in loading.
    ASSERT_TRUE(test::waitUntil([&] { return loading.phase() != CachedPhoto::Phase::loading; }));
    EXPECT_EQ(cache.cached(late), std::nullopt) << "a download A started lands nowhere B looks";
    EXPECT_TRUE(photoLoads(mine, PhotoOrigin::own));
    // One request came from A and one from B; a count of 1 would mean that B was given A's copy.
    EXPECT_EQ(fetches(QStringLiteral("/mine.png")), 2) << "B's load is not answered from A's disk cache";
    EXPECT_TRUE(photoLoads(late, PhotoOrigin::own));
    // The gate was released above, so B's own request for this photo is not held again.
    EXPECT_EQ(fetches(QStringLiteral("/held.png")), 2);
    cache.useAccount(QString());
}

TEST_F(CachedPhotoTest, PeerPhotosComeOnlyFromTheStorageAndEveryDownloadIsBounded)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/storage/v1/object/public/avatars/u/a.png"), pngReply(Qt::blue));
    // This address has a working route, so a failed load of it comes from the refusal and not from
    // a missing picture.
    server.route(QStringLiteral("GET"), QStringLiteral("/tracker.png"), pngReply(Qt::red));
    // Peer addresses are accepted only below this base; the port belongs to it, since the server's
    // own address is used.
    PhotoCache::instance().setPeerStorageBase(server.url(QStringLiteral("/storage/v1/object/")));
    QTemporaryDir dir;
    const QString localFile = dir.filePath(QStringLiteral("secret.png"));
    {
        // The block closes the file before its address is used, so the picture is complete on disk
        // and a failure to load it can only be a refusal.
        QFile f(localFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pngBytes(Qt::black));
    }
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    const QString stored = origin + QStringLiteral("/storage/v1/object/public/avatars/u/a.png");

    // Each entry breaks a different part of the rule: scheme, host, user name or path. The two
    // climbing paths, plain and percent-encoded, begin with the base but resolve to
    // /storage/tracker.png outside it. localhost is refused although it reaches the same server,
    // because the host must match as written.
    const QStringList refusedForPeers{
        QUrl::fromLocalFile(localFile).toString(),
        origin + QStringLiteral("/tracker.png"),
        origin + QStringLiteral("/storage/v1/object/../../tracker.png"),
        origin + QStringLiteral("/storage/v1/object/%2e%2e/%2e%2e/tracker.png"),
        QStringLiteral("http://me@127.0.0.1:%1/storage/v1/object/public/avatars/u/a.png").arg(server.port()),
        QStringLiteral("https://127.0.0.1:%1/storage/v1/object/public/avatars/u/a.png").arg(server.port()),
        QStringLiteral("http://localhost:%1/storage/v1/object/public/avatars/u/a.png").arg(server.port()),
        QStringLiteral("data:image/png;base64,") + QString::fromLatin1(pngBytes(Qt::black).toBase64()),
        QStringLiteral("qrc:/assets/icon.png"),
    };
    for (const QString& url : refusedForPeers) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_FALSE(PhotoCache::instance().acceptsPeerUrl(url));
        // The load has to refuse by itself, and not rely on callers asking acceptsPeerUrl first.
        EXPECT_FALSE(photoLoads(url, PhotoOrigin::peer));
    }
    // A file of this machine is no photo address for anyone.
    EXPECT_FALSE(photoLoads(QUrl::fromLocalFile(localFile).toString(), PhotoOrigin::own));

    // What the avatar of a friend shows: the stored picture, never the other one.
    FriendAvatar planted(origin + QStringLiteral("/tracker.png"), 40, 8, false, win.get());
    FriendAvatar fromFile(QUrl::fromLocalFile(localFile).toString(), 40, 8, false, win.get());
    FriendAvatar good(stored, 40, 8, false, win.get());
    // Waiting for the accepted picture gives the other two avatars time to load as well, if they
    // were going to.
    ASSERT_TRUE(test::waitUntil([&] { return good.showsPicture(); }));
    EXPECT_FALSE(planted.showsPicture());
    EXPECT_FALSE(fromFile.showsPicture());
    // The server's own record shows that no refused address was even requested; checking the
    // images alone would miss a request whose answer was thrown away.
    for (const test::RecordedRequest& r : server.requests())
        EXPECT_TRUE(r.path.startsWith(QLatin1String("/storage/v1/object/"))) << r.path.toStdString();

    // A body past the cap, one that never ends and headers that never come all end the load:
    // the first three by the cap alone (their time limit is far off), the rest by the time limit.
    test::HttpReply huge = pngReply(Qt::green);
    // 32 KiB is twice the 16 KiB cap set in the loop.
    huge.pieces = {QByteArray(32 * 1024, 'x')};
    test::HttpReply endless;
    endless.headers = {{"Content-Type", "image/png"}};
    endless.chunked = true;
    // Chunked, so no length is announced and the cap has to be applied to the bytes that arrive.
    // The last piece never comes, so waiting for the end would not help.
    endless.pieces = {QByteArray(32 * 1024, 'x'), heldBackPiece()};
    test::HttpReply lying = endless;
    lying.chunked = false;
    // Announces 1000000000 bytes but sends 32 KiB and then stalls.
    lying.headers.append(std::make_pair(QByteArray("Content-Length"), QByteArray("1000000000")));
    test::HttpReply trickle;
    trickle.headers = {{"Content-Type", "image/png"}, {"Content-Length", "100"}};
    // 4 of the 100 announced bytes arrive, far below the cap, so only the time limit can end this
    // load.
    trickle.pieces = {QByteArray("\x89PNG"), heldBackPiece()};
    test::HttpReply silent = pngReply(Qt::green);
    // Not even the headers arrive, so the time limit must already run before the body starts.
    silent.headerGate = QStringLiteral("never");
    const struct {
        const char* path;
        test::HttpReply reply;
        int timeoutMs;
    } bounded[] = {{"/storage/v1/object/huge.png", huge, 3600000},
                   {"/storage/v1/object/endless.png", endless, 3600000},
                   {"/storage/v1/object/lying.png", lying, 3600000},
                   {"/storage/v1/object/trickle.png", trickle, 1000},
                   {"/storage/v1/object/silent.png", silent, 1000}};
    for (const auto& [path, reply, timeoutMs] : bounded) {
        SCOPED_TRACE(path);
        // Set before each load, since the rows differ in their time limit. With an hour allowed, a
        // cap that failed would make the test hang instead of passing by timeout.
        PhotoCache::instance().setDownloadLimits({.maxBytes = 16 * 1024, .timeoutMs = timeoutMs});
        server.route(QStringLiteral("GET"), QString::fromLatin1(path), reply);
        EXPECT_FALSE(photoLoads(origin + QString::fromLatin1(path), PhotoOrigin::peer));
    }
    // The cache outlives this test, so its small limits and the storage base must not stay behind
    // for later ones.
    PhotoCache::instance().setDownloadLimits({});
    PhotoCache::instance().setPeerStorageBase({});
}

} // namespace
} // namespace tallisk
