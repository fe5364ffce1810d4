/*
 * Runs the photo capture controller, the drop handler and the photo tools on real files against a
 * test backend, and checks the outcome in the controller's state, the local repository and the
 * backend's rows and objects. The fixture's service functions capture the fixture itself, so a
 * test can sign out or read the refreshed owners while the controller lives. Pictures are
 * generated from a size and a colour; the same size and colour again means a duplicate, so tests
 * vary the colour where they want separate photos. Expected texts are English, or Chinese while a
 * language guard is alive.
 */
#include "plugins/orchard/plant_library/application/photo_capture_controller.h"
#include "plugins/orchard/plant_library/application/photo_drop_handler.h"
#include "app/components/test_shown_texts.h"

#include "platform/backend/backend_storage.h"
#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "plugins/shared/photo/data/photo_repository_impl.h"
#include "plugins/shared/tools/photo_tools.h"
#include "services/storage_service.h"
#include "tests/support/interface_language.h"
#include "tests/support/sync_devices.h"
#include "tests/support/test_images.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace photo_capture_test {

// One limit for running a task and for waiting on a backend row.
constexpr int kWait = 30000;

template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// Members are destroyed in reverse order, so the controller goes before the repository, the
// storage service and the device that its functions reach through this.
class PhotoCaptureTest : public ::testing::Test {
protected:
    test::SyncDevices devices;
    test::SyncDevice* device = nullptr;
    QTemporaryDir files;
    std::shared_ptr<PhotoRepositoryImpl> photos;
    std::shared_ptr<StorageService> storage;
    std::unique_ptr<AccountPhotoCaptureController> capture;
    QStringList refreshed; // "type::id" of every refresh
    bool signedIn = true;

    void SetUp() override
    {
        device = &devices.device(QStringLiteral("photos@example.test"));
        storage = std::make_shared<StorageService>(device->client.get());
        // The empty deleter makes this a borrowing pointer: device->sync keeps the ownership, and
        // the last shared copy must not delete the service.
        std::shared_ptr<GenericSyncService> sync(device->sync.get(), [](GenericSyncService*) {});
        photos = std::make_shared<PhotoRepositoryImpl>(device->client.get(), device->db, sync, storage);
        AccountPhotoCaptureController::Services s;
        // The flag is read at each call, so a test signs out by changing it after the controller
        // is built.
        s.currentUserId = [this]() -> std::optional<QString> { return signedIn ? std::optional<QString>(test::userOf(*device)) : std::nullopt; };
        s.photos = [this] { return photos; };
        s.storage = [this] { return storage; };
        // Keeps the order of the calls, which the move test compares. pickImage stays unset,
        // because the tests hand their paths straight to processFile.
        s.refreshOwner = [this](const QString& id, const QString& type, const QString&) { refreshed << type + QStringLiteral("::") + id; };
        capture = std::make_unique<AccountPhotoCaptureController>(std::move(s));
    }

    QString picture(const QString& name, QColor color)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The bytes are PNG whatever the name says, which lets a test use a picture without an
        // extension. The file is closed when f goes out of scope, before the caller uses the path.
        f.write(test::pngBytes(64, 48, color));
        return path;
    }
    std::optional<PhotoEntity> pick(const QString& path, const QString& ownerId, const QString& ownerType = QStringLiteral("tree"))
    {
        return run(capture->processFile(path, ownerId, ownerType));
    }
    Json backendRow(const QString& id)
    {
        for (const Json& r : devices.serviceRows(kPhotosTable, test::userOf(*device)))
            if (jsonString(r, "id") == id)
                return r;
        // Null for an unknown id, so is_object() on the result tells whether the row has arrived.
        return nullptr;
    }
    bool objectExists(const QString& path)
    {
        // There is no separate query for existence here: a download that succeeds proves the
        // object, and one that throws counts as absent.
        try {
            run(devices.service().storage(QStringLiteral("tree-photos")).download(path));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// One picture goes through four picks: new, repeated for the same tree, for another tree, and for
// the library. The id must stay the same throughout, which shows that the later picks reuse the
// row.
TEST_F(PhotoCaptureTest, APicturePickedTwiceIsOnePhotoAndMovesToANewOwner)
{
    const QString red = picture(QStringLiteral("red.png"), Qt::red);
    const std::optional<PhotoEntity> first = pick(red, QStringLiteral("tree-a"));
    ASSERT_TRUE(first) << capture->errorText().toStdString();
    EXPECT_EQ(capture->lastOutcome(), PhotoCaptureOutcome::uploaded);
    EXPECT_EQ(first->treeId, QStringLiteral("tree-a"));
    EXPECT_TRUE(objectExists(first->storagePath));
    // Waits for the row to show up on the backend, because the later checks of that row read it
    // without a wait.
    ASSERT_TRUE(test::waitUntil([&] { return backendRow(first->id).is_object(); }, kWait));

    // Same bytes, same owner: nothing uploaded.
    const std::optional<PhotoEntity> again = pick(red, QStringLiteral("tree-a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(capture->lastOutcome(), PhotoCaptureOutcome::dedupeSameTree);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(capture->state().lastPhotoId, first->id);

    // Same bytes for another tree: the photo moves, here and on the backend, and both views refresh.
    refreshed.clear();
    const std::optional<PhotoEntity> moved = pick(red, QStringLiteral("tree-b"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(capture->lastOutcome(), PhotoCaptureOutcome::dedupeReparented);
    EXPECT_EQ(moved->id, first->id);
    EXPECT_EQ(moved->treeId, QStringLiteral("tree-b"));
    // The former owner comes first and the new one second, in the order processFile refreshes
    // them. The list was cleared before this pick, so the entries of the first two picks do not
    // count.
    EXPECT_EQ(refreshed, (QStringList{QStringLiteral("tree::tree-a"), QStringLiteral("tree::tree-b")}));
    // Read without a wait: the move must be on the backend by the time the pick returns.
    EXPECT_EQ(backendRow(first->id)["owner_id"], "tree-b");
    EXPECT_TRUE(run(photos->listByTree(QStringLiteral("tree-a"))).isEmpty());
    ASSERT_EQ(run(photos->listByTree(QStringLiteral("tree-b"))).size(), 1);

    // To the library: the tree id is cleared locally and on the backend.
    const std::optional<PhotoEntity> library = pick(red, QStringLiteral("library:default"), QStringLiteral("library"));
    ASSERT_TRUE(library);
    EXPECT_FALSE(library->treeId);
    EXPECT_TRUE(backendRow(first->id)["tree_id"].is_null());
    // Four picks have left one photo.
    EXPECT_EQ(run(photos->listAllForUser()).size(), 1);

    // The hash is the JPEG's SHA-256, the same on the worker as on the caller.
    const QByteArray big(204801, 'x');
    // 204,801 bytes are one more than the limit for hashing on the caller, so this input takes the
    // worker branch.
    EXPECT_EQ(run(AccountPhotoCaptureController::contentHash(big)),
              QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()));
}

// Deletes a photo, checks the order of the requests this sends, then picks the same picture again
// to show that the hash search passes over deleted rows.
TEST_F(PhotoCaptureTest, ADeletedPhotoIsNoDuplicateAndItsRowGoesBeforeItsObject)
{
    const QString blue = picture(QStringLiteral("blue.png"), Qt::blue);
    const std::optional<PhotoEntity> photo = pick(blue, QStringLiteral("tree-a"));
    ASSERT_TRUE(photo);
    ASSERT_TRUE(test::waitUntil([&] { return backendRow(photo->id).is_object(); }, kWait));

    // Empties the log of what the upload sent, so the positions found below belong to the
    // deletion.
    device->requests.clear();
    run(photos->deletePhoto(photo->id));
    // Both awaited: when delete returns, the row is deleted everywhere and the object is gone.
    EXPECT_FALSE(backendRow(photo->id)["deleted_at"].is_null());
    EXPECT_FALSE(objectExists(photo->storagePath));
    const qsizetype rowWrite = device->requests.indexOf(QStringLiteral("PATCH g_photos"));
    const qsizetype objectRemoval = device->requests.indexOf(QStringLiteral("DELETE tree-photos"));
    // indexOf gives -1 for a request that was not sent. Without this check a missing row write
    // would pass the comparison below, since -1 is less than any position found.
    ASSERT_GE(rowWrite, 0) << device->requests.join(QLatin1Char('\n')).toStdString();
    ASSERT_GE(objectRemoval, 0) << device->requests.join(QLatin1Char('\n')).toStdString();
    EXPECT_LT(rowWrite, objectRemoval);
    EXPECT_FALSE(run(photos->getById(photo->id)));

    // Picking the same picture again makes a new photo: the deleted one is not revived.
    EXPECT_FALSE(run(photos->findByHash(*photo->contentHash, test::userOf(*device))));
    const std::optional<PhotoEntity> fresh = pick(blue, QStringLiteral("tree-b"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(capture->lastOutcome(), PhotoCaptureOutcome::uploaded);
    // A revived row would have kept its id.
    EXPECT_NE(fresh->id, photo->id);
    EXPECT_TRUE(objectExists(fresh->storagePath));
}

TEST_F(PhotoCaptureTest, DropsCountEachItemAndFailuresDoNotStopTheRest)
{
    // The guard must be held in a variable: the texts are Chinese for as long as it lives, here to
    // the end of the test.
    const auto chinese = test::chineseUntilDone();
    const QString green = picture(QStringLiteral("green.PNG"), Qt::green);
    const QString noExt = picture(QStringLiteral("noext"), Qt::yellow);
    const QString text = files.filePath(QStringLiteral("notes.txt"));
    QFile(text).open(QIODevice::WriteOnly);
    const QString broken = files.filePath(QStringLiteral("broken.jpg"));
    {
        // The inner scope closes the file, so its bytes are written out before the drop reads
        // them.
        QFile f(broken);
        f.open(QIODevice::WriteOnly);
        f.write("not a picture at all");
    }
    // In order: a new picture, the same one again, a picture known only by its MIME type, a text
    // file, pasted bytes without a path, and a file whose content does not decode. That makes
    // three added, one already in the album, one skipped and one failed.
    QList<DroppedItem> items = {{green, std::nullopt, std::nullopt},
                                {green, std::nullopt, std::nullopt},
                                {noExt, QStringLiteral("IMAGE/png"), std::nullopt},
                                {text, QStringLiteral("text/plain"), std::nullopt},
                                {QString(), QStringLiteral("image/png"), test::pngBytes(8, 8, Qt::cyan)},
                                {broken, std::nullopt, std::nullopt}};
    int refreshes = 0;
    const PhotoDropSummary s =
        run(processPhotoDropWith(items, QStringLiteral("tree-a"), QStringLiteral("tree"), nullptr, *capture, [&] { ++refreshes; }));
    EXPECT_EQ(s, (PhotoDropSummary{3, 0, 1, 1, 1, 0, {{QStringLiteral("broken.jpg"), QString::fromUtf8("读取或转换图片失败：无法解码图片：格式不受支持或文件已损坏。")}}}));
    // One refresh for the whole drop, not one for each of the six items.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(s.displayText(), QString::fromUtf8("新增 3 张，已在此相册 1 张，失败 1 张，跳过非图片 1 个\nbroken.jpg：读取或转换图片失败：无法解码图片：格式不受支持或文件已损坏。"));
    // The broken file was the last item, so its text is still the controller's current error.
    EXPECT_EQ(capture->errorText(), QString::fromUtf8("读取或转换图片失败：无法解码图片：格式不受支持或文件已损坏。"));
    EXPECT_EQ(PhotoDropSummary{}.displayText(), QString::fromUtf8("未处理任何文件"));
    EXPECT_TRUE(isDroppedImage({QStringLiteral("C:\\Users\\me\\IMG.JPG"), std::nullopt, std::nullopt}));
    // The extension is taken from the last part of the path, also with backslashes: readme has
    // none, though its folder ends in .jpg.
    EXPECT_FALSE(isDroppedImage({QStringLiteral("C:\\pics.jpg\\readme"), std::nullopt, std::nullopt}));

    // The buffer file's extension: the bytes' format first, then the MIME type.
    EXPECT_EQ(AccountPhotoCaptureController::clipboardExtension(test::pngBytes(4, 4, Qt::red), QStringLiteral("image/jpeg")), QStringLiteral(".png"));
    // Twenty z bytes match no image format, so the MIME type decides, in any letter case. With no
    // type either, .png is left.
    EXPECT_EQ(AccountPhotoCaptureController::clipboardExtension(QByteArray(20, 'z'), QStringLiteral("IMAGE/HEIF")), QStringLiteral(".heic"));
    EXPECT_EQ(AccountPhotoCaptureController::clipboardExtension(QByteArray(20, 'z'), QString()), QStringLiteral(".png"));
    EXPECT_FALSE(run(capture->processClipboardBytes(QByteArray(), QStringLiteral("image/png"), QStringLiteral("t"), QStringLiteral("tree"))));
    EXPECT_EQ(capture->errorText(), QString::fromUtf8("剪贴板中的图片是空的。"));
}

// A 48 MP phone photo is over Qt's frame limit at its own size: each route decodes it scaled to
// what is stored instead of refusing it.
TEST_F(PhotoCaptureTest, A48MegapixelPhonePhotoIsTakenByPickDropAndPaste)
{
    // 8000 x 6000 gives 48,000,000 pixels. Each route below gets its own colour; the same picture
    // twice would be found as a duplicate and would not show that its route stores it.
    auto phone = [&](const QString& name, QColor color) {
        const QString path = files.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::jpegBytes(8000, 6000, color));
        return path;
    };
    EXPECT_TRUE(pick(phone(QStringLiteral("picked.jpg"), QColor(90, 140, 60)), QStringLiteral("tree-a"))) << capture->errorText().toStdString();
    const QList<DroppedItem> items = {{phone(QStringLiteral("dropped.jpg"), QColor(140, 90, 60)), std::nullopt, std::nullopt}};
    const PhotoDropSummary dropped = run(processPhotoDropWith(items, QStringLiteral("tree-a"), QStringLiteral("tree"), nullptr, *capture, [] {}));
    // The values left out keep their defaults, so an entry in the list of failures would break
    // this match too.
    EXPECT_EQ(dropped, (PhotoDropSummary{1, 0, 0, 0, 0})) << dropped.displayText().toStdString();
    EXPECT_TRUE(run(capture->processClipboardBytes(test::jpegBytes(8000, 6000, QColor(60, 90, 140)), QStringLiteral("image/jpeg"),
                                                   QStringLiteral("tree-a"), QStringLiteral("tree"))))
        << capture->errorText().toStdString();
}

// One drop of what a desktop hands over besides good pictures: each file that is not added is
// named with why, in the interface language, and the good one among them still lands.
TEST_F(PhotoCaptureTest, AFailedDropNamesEachFileAndWhy)
{
    const auto chinese = test::chineseUntilDone();
    // Unlike picture(), this takes the bytes as given, so a file can be cut short or hold
    // something other than its name says.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        const QString path = files.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    };
    const QString fifo = files.filePath(QStringLiteral("garden.jpg"));
    // A pipe without a writer: opening it for a blocking read would not return, so the test would
    // run into its time limit.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = files.filePath(QStringLiteral("zero.jpg"));
    // The link itself looks harmless; its target is a device whose data has no end, so the refusal
    // has to go by what the link leads to.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    const QString huge = write(QStringLiteral("huge.jpg"), test::pngBytes(8, 8, Qt::green));
    // 65 MB is just over the cap of 64 MB. The file starts as a valid PNG, so its size is the
    // reason for the refusal.
    ASSERT_TRUE(QFile::resize(huge, qint64(65) * 1024 * 1024));
    // An iPhone picture as it is stored: an ISO box naming the HEIC brand, then its data.
    const QByteArray heic = QByteArray("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + QByteArray(4096, '\x5a');
    // Used whole as the good picture and cut to its first 40 bytes as the broken one.
    const QByteArray jpeg = test::jpegBytes(400, 300);
    // Seven items, of which the sixth is good: it comes after five failures and before one more,
    // so landing shows that the drop went on after each failure.
    const QList<DroppedItem> items = {{fifo, std::nullopt, std::nullopt},
                                      {zero, std::nullopt, std::nullopt},
                                      {huge, std::nullopt, std::nullopt},
                                      {write(QStringLiteral("IMG_0001.HEIC"), heic), std::nullopt, std::nullopt},
                                      {write(QStringLiteral("cut.jpg"), jpeg.left(40)), std::nullopt, std::nullopt},
                                      {write(QStringLiteral("good.jpg"), jpeg), std::nullopt, std::nullopt},
                                      {QString(), QStringLiteral("image/heic"), heic}};
    const QString heicWhy = QString::fromUtf8("读取或转换图片失败：这张 HEIC 图片无法在当前平台上解码。请从“预览”重新复制这张图片，或用图库选择。");
    const QString corrupt = QString::fromUtf8("读取或转换图片失败：无法解码图片：格式不受支持或文件已损坏。");
    const PhotoDropSummary s = run(processPhotoDropWith(items, QStringLiteral("tree-a"), QStringLiteral("tree"), nullptr, *capture, [] {}));
    EXPECT_EQ(s.added, 1) << s.displayText().toStdString();
    // Failures keep the order of the items, with the good one left out. The pasted item has no
    // file name and appears under a fixed label.
    EXPECT_EQ(s.failures, (QList<PhotoDropFailure>{{QStringLiteral("garden.jpg"), QString::fromUtf8("“garden.jpg”不是普通文件，未读取。")},
                                                   {QStringLiteral("zero.jpg"), QString::fromUtf8("“zero.jpg”不是普通文件，未读取。")},
                                                   {QStringLiteral("huge.jpg"), QString::fromUtf8("“huge.jpg”超过 64 MB，未读取。")},
                                                   {QStringLiteral("IMG_0001.HEIC"), heicWhy},
                                                   {QStringLiteral("cut.jpg"), corrupt},
                                                   {QString::fromUtf8("粘贴的图片"), heicWhy}}));
    // The first line is the tally, one added and six failed; the reasons follow, one to a line.
    EXPECT_EQ(s.displayText().split(u'\n').mid(0, 3),
              (QStringList{QString::fromUtf8("新增 1 张，失败 6 张"), QString::fromUtf8("“garden.jpg”不是普通文件，未读取。"),
                           QString::fromUtf8("“zero.jpg”不是普通文件，未读取。")}));
    // Six failed but the last line speaks of one more, so five reasons are written out and the
    // sixth is only counted.
    EXPECT_EQ(s.displayText().split(u'\n').last(), QString::fromUtf8("另有 1 张失败"));

    // Picked and pasted, the broken ones say the same.
    EXPECT_FALSE(pick(files.filePath(QStringLiteral("cut.jpg")), QStringLiteral("tree-a")));
    EXPECT_EQ(capture->errorText(), corrupt);
    EXPECT_FALSE(run(capture->processClipboardBytes(jpeg.left(40), QStringLiteral("image/jpeg"), QStringLiteral("tree-a"), QStringLiteral("tree"))));
    EXPECT_EQ(capture->errorText(), corrupt);
    // Whole but declaring more pixels than may be decoded: too large, not broken.
    EXPECT_FALSE(pick(write(QStringLiteral("giant.jpg"), test::progressiveJpegDeclaring(14000, 14000)), QStringLiteral("tree-a")));
    // 14,000 x 14,000 is 196,000,000 pixels, about four times the 48-megapixel photo that the test
    // above expects to be taken.
    EXPECT_EQ(capture->errorText(), QString::fromUtf8("读取或转换图片失败：这张图片太大，无法添加：像素多于可解码的上限。"));

    // Even the good file now fails, and the reason given is the missing sign-in, because
    // processFile checks the user before it reads the file.
    signedIn = false;
    const PhotoDropSummary signedOut =
        run(processPhotoDropWith({{files.filePath(QStringLiteral("good.jpg")), std::nullopt, std::nullopt}}, QStringLiteral("tree-a"), QStringLiteral("tree"), nullptr, *capture, [] {}));
    EXPECT_EQ(signedOut.failures, (QList<PhotoDropFailure>{{QStringLiteral("good.jpg"), QString::fromUtf8("尚未登录。")}}));
    EXPECT_EQ(signedOut.displayText(), QString::fromUtf8("失败 1 张\ngood.jpg：尚未登录。"));
}

// A long drop tells where it is before each picture; cancelled, it stops before the next one
// and counts what it left.
TEST_F(PhotoCaptureTest, ALongDropCountsItsPicturesAndStopsWhenCancelled)
{
    const auto chinese = test::chineseUntilDone();
    const QList<DroppedItem> items = {{picture(QStringLiteral("a.png"), Qt::red), std::nullopt, std::nullopt},
                                      {picture(QStringLiteral("b.png"), Qt::green), std::nullopt, std::nullopt},
                                      {picture(QStringLiteral("c.png"), Qt::blue), std::nullopt, std::nullopt}};
    // Each report is a pair of position and total, with positions counted from 1.
    QList<std::pair<int, int>> told;
    PhotoDropControl control;
    control.onProgress = [&](int at, int total) { told << std::make_pair(at, total); };
    const PhotoDropSummary all = run(processPhotoDropWith(items, QStringLiteral("tree-a"), QStringLiteral("tree"), nullptr, *capture, [] {}, control));
    EXPECT_EQ(all.added, 3);
    EXPECT_EQ(told, (QList<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));

    told.clear();
    // The flag is shared by pointer, so the running drop sees what the callback sets even if it
    // works on its own copy of control.
    control.cancel = std::make_shared<bool>(false);
    // Sets the flag during the report for picture 1. That picture still lands, and the drop stops
    // before picture 2, so there is no second report.
    control.onProgress = [&](int at, int total) {
        told << std::make_pair(at, total);
        *control.cancel = true;
    };
    const QList<DroppedItem> more = {{picture(QStringLiteral("d.png"), Qt::cyan), std::nullopt, std::nullopt},
                                     {picture(QStringLiteral("e.png"), Qt::magenta), std::nullopt, std::nullopt},
                                     {picture(QStringLiteral("f.png"), Qt::yellow), std::nullopt, std::nullopt}};
    const PhotoDropSummary cut = run(processPhotoDropWith(more, QStringLiteral("tree-a"), QStringLiteral("tree"), nullptr, *capture, [] {}, control));
    EXPECT_EQ(told, (QList<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(cut.added, 1);
    // Three items less the one that landed. They are counted as cancelled and not as failed.
    EXPECT_EQ(cut.cancelled, 2);
    EXPECT_EQ(cut.displayText(), QString::fromUtf8("新增 1 张，已取消，未上传 2 张"));
    // Three photos from the first drop and one from the cut one.
    EXPECT_EQ(run(photos->listByTree(QStringLiteral("tree-a"))).size(), 4);
}

// Pastes a picture while a link to another file sits in the shared temporary folder, then checks
// that the link's target is unchanged and that no buffer file remains.
TEST_F(PhotoCaptureTest, APastedPictureIsBufferedPrivatelyAndRemovedAfterUse)
{
    const QByteArray png = test::pngBytes(16, 12, Qt::magenta);
    // The hash of the PNG as pasted, the same value that processClipboardBytes puts into the name
    // of its file.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex());
    // A link planted in the shared temporary folder at the name the buffer once had. The one this
    // process sees: a copy of this program beside it plants the same name.
    const QDir shared(StandardFolders::temporary());
    const QString victim = files.filePath(QStringLiteral("victim"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    const QString planted = shared.filePath(QStringLiteral("clipboard_") + hash + QStringLiteral(".png"));
    // Clears what an interrupted run may have left, since QFile::link fails when the name is
    // already taken.
    QFile::remove(planted);
    ASSERT_TRUE(QFile::link(victim, planted));

    const std::optional<PhotoEntity> stored = run(capture->processClipboardBytes(png, QStringLiteral("image/png"), QStringLiteral("tree-a"), QStringLiteral("tree")));
    EXPECT_TRUE(stored) << capture->errorText().toStdString();
    QFile kept(victim);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // Writing through the link would have replaced this text with the picture's bytes.
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo(planted).isSymLink()) << "what another user planted is not touched";
    // Has to go before the last check, whose pattern would match the planted name as well.
    QFile::remove(planted);
    // With QDir::System the listing also includes entries that are not regular files, such as
    // broken links.
    const QStringList buffers = QDir(privateTemporaryFolder()).entryList({QStringLiteral("clipboard_*")}, QDir::Files | QDir::System);
    EXPECT_TRUE(buffers.isEmpty()) << buffers.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(shared.entryList({QStringLiteral("clipboard_") + hash + QStringLiteral("*")}, QDir::Files | QDir::System).size(), 0);
}

// What a drop, a pick or a paste may hand over besides a picture: none of these is read, the
// upload state ends, and the message names the file in the interface language.
TEST_F(PhotoCaptureTest, AFileThatIsNoOrdinaryPictureIsRefusedUnread)
{
    const QString fifo = files.filePath(QStringLiteral("garden.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = files.filePath(QStringLiteral("zero.jpg"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    // Sparse: the size is there, the disk is not used.
    const QString huge = files.filePath(QStringLiteral("huge.jpg"));
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::pngBytes(8, 8, Qt::green));
    }
    // 1,536 MB is 24 times the cap, so reading the file before checking its size would be costly.
    ASSERT_TRUE(QFile::resize(huge, qint64(1536) * 1024 * 1024));
    // Each path carries both texts, as the loop runs it once in English and once in Chinese.
    struct Case {
        QString path;
        const char* english;
        const char* chinese;
    };
    const std::vector<Case> cases = {
        {fifo, "\"garden.jpg\" is not an ordinary file, so it was not read.", "“garden.jpg”不是普通文件，未读取。"},
        {zero, "\"zero.jpg\" is not an ordinary file, so it was not read.", "“zero.jpg”不是普通文件，未读取。"},
        {huge, "\"huge.jpg\" is larger than 64 MB, so it was not read.", "“huge.jpg”超过 64 MB，未读取。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_FALSE(pick(c.path, QStringLiteral("tree-a")));
        EXPECT_FALSE(capture->isUploading());
        EXPECT_EQ(capture->errorText(), QString::fromUtf8(c.english));
        // The item claims to be a JPEG, so the drop tries it and counts a failure; it is not
        // skipped as something other than a picture.
        const PhotoDropSummary dropped =
            run(processPhotoDropWith({DroppedItem{c.path, QStringLiteral("image/jpeg"), std::nullopt}}, QStringLiteral("tree-a"),
                                     QStringLiteral("tree"), nullptr, *capture, [] {}));
        EXPECT_EQ(dropped.failed, 1);
        EXPECT_FALSE(capture->isUploading());
        // Lives to the end of this pass of the loop, so the next case starts in English again.
        const auto chinese = test::chineseUntilDone();
        EXPECT_FALSE(pick(c.path, QStringLiteral("tree-a")));
        EXPECT_EQ(capture->errorText(), QString::fromUtf8(c.chinese));
    }
}

// Checks that the single deletion needs a confirmed call, and that the wipe of a tree's photos
// needs both a confirmed call and the ids its card named.
TEST_F(PhotoCaptureTest, PhotoToolsWaitForConfirmationAndDeleteWhatTheirCardNamed)
{
    const std::optional<PhotoEntity> a = pick(picture(QStringLiteral("a.png"), Qt::darkRed), QStringLiteral("tree-a"));
    const std::optional<PhotoEntity> lib = pick(picture(QStringLiteral("b.png"), Qt::darkBlue), QStringLiteral("library:default"), QStringLiteral("library"));
    ASSERT_TRUE(a && lib);
    DeletePhotoTool one(photos);
    DeleteAllPhotosForTreeTool all(photos);
    // Without the confirmation the tool answers with an error value and deletes nothing; this
    // photo is still needed for the cases below.
    EXPECT_EQ(run(one.executeData(Json{{"photo_id", a->id.toStdString()}}))["error"], "AwaitingUserConfirmation");
    // An empty id is a wrong argument and throws, while an unknown id gives an ordinary result
    // that carries an error.
    EXPECT_THROW(run(one.executeData(Json{{"photo_id", ""}, {"confirmed", true}})), ToolArgumentError);
    EXPECT_EQ(run(one.executeData(Json{{"photo_id", "nope"}, {"confirmed", true}})), (Json{{"ok", false}, {"error", "PhotoNotFound"}, {"photo_id", "nope"}}));
    const Json deletedLibrary = run(one.executeData(Json{{"photo_id", lib->id.toStdString()}, {"confirmed", true}}));
    EXPECT_EQ(deletedLibrary["deleted"], true);
    // The photo was stored for the library, so it has no tree to report.
    EXPECT_TRUE(deletedLibrary["tree_id"].is_null());
    // The text "true" is not the boolean true, so the tool still asks.
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(one.checkPermissions(Json{{"photo_id", "x"}, {"confirmed", "true"}})));

    // The wipe deletes the photos the user's answer covers (the rows read for its card), no others.
    struct Case {
        Json input;
        std::optional<QStringList> approved; // the photos the card named
        const char* error;                   // nullptr: runs
    };
    const QStringList named{a->id};
    // The order matters, because all cases run on the same album with its one photo. The case that
    // deletes it comes last; placed earlier, it would leave the others nothing to find.
    const std::vector<Case> cases = {
        {Json{{"tree_id", "tree-a"}}, named, "AwaitingUserConfirmation"},
        // Confirmed, but no card named the photos: nothing goes.
        {Json{{"tree_id", "tree-a"}, {"confirmed", true}}, std::nullopt, "NoPhotosNamed"},
        {Json{{"tree_id", "tree-a"}, {"confirmed", true}}, QStringList{QStringLiteral("another-photo")}, nullptr},
        {Json{{"tree_id", "tree-a"}, {"confirmed", true}}, named, nullptr},
    };
    const auto wipe = [&](const Json& input, const std::optional<QStringList>& approved) {
        ToolCallValues values;
        // No value and a list are different answers: without a value approvedSubjects stays unset,
        // which is the case where no card named the photos.
        if (approved) {
            values.approvedSubjects = ToolSubjects{};
            for (const QString& id : *approved)
                values.approvedSubjects->push_back(ToolSubject{id, QString()});
        }
        // The approval reaches the tool through this scope and not through the input, so the scope
        // must live until run has returned.
        ToolCallScope scope(std::move(values));
        return run(all.executeData(input));
    };
    // One entry for each case that runs, in their order. A card that named some other photo
    // deletes nothing and reports this one as kept; the card that named it deletes one, and the
    // kept_unnamed key is absent.
    const Json wiped[] = {Json{{"deleted", 0}, {"failed_ids", Json::array()}, {"tree_id", "tree-a"}, {"kept_unnamed", 1}},
                          Json{{"deleted", 1}, {"failed_ids", Json::array()}, {"tree_id", "tree-a"}}};
    // Moves on only for cases without an expected error, so the third case is compared with
    // wiped[0] and the fourth with wiped[1].
    int ran = 0;
    for (const Case& c : cases) {
        const Json r = wipe(c.input, c.approved);
        if (c.error)
            EXPECT_EQ(r["error"], c.error) << r.dump();
        else
            EXPECT_EQ(r, wiped[ran++]);
    }
    // Once the album is empty, or for a tree that is not the user's, a wipe finds nothing.
    for (const char* tree : {"tree-a", "0b6f3c1e-5d2a-4c8e-9f10-7a2b3c4d5e6f"})
        EXPECT_EQ(wipe(Json{{"tree_id", tree}, {"confirmed", true}}, named)["error"], "PhotosNotFound") << tree;
}

} // namespace photo_capture_test
