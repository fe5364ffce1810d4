/*
 * Checks how files and images handed to a chat are sorted, read, saved and reported, and which
 * local image links may be opened. The first two tests call free functions and need no application
 * state. The others share a fixture with a state container, a real page widget and a temporary
 * folder: they write files, run the attachment tasks to their end, then compare the conversation's
 * pending references and the current toast. Two tests start the drop detached instead, because
 * they must act while it is running, and wait for a flag before they check the result.
 */
#include "app/main_page/main_page_attachments.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_toast.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/main_page/main_nav_bar.h"
#include "app/main_page/main_page.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "tests/support/async_test.h"
#include "tests/support/chat_session_fixture.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtWidgets/QProgressDialog>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

TEST(MainPageAttachmentNames, ImagesGoApartAndEmptyFilesAreNamed)
{
    // Only the end of the name decides, in any letter case: "SHOT.JPEG" matches ".jpeg", while
    // "notes.png.txt" ends in ".txt" and goes to the others. The files are never opened, so none
    // of these paths has to exist.
    const AttachmentSplit split = splitAttachments(
        {QStringLiteral("/d/report.pdf"), QStringLiteral("/d/a.png"), QStringLiteral("C:\\d\\SHOT.JPEG"),
         QStringLiteral("/d/notes.png.txt"), QStringLiteral("/d/b.jpg"), QStringLiteral("/d/照片 1.WebP")});
    EXPECT_EQ(split.others, QStringList({QStringLiteral("/d/report.pdf"), QStringLiteral("/d/notes.png.txt")}));
    EXPECT_EQ(split.images, QStringList({QStringLiteral("/d/a.png"), QStringLiteral("C:\\d\\SHOT.JPEG"), QStringLiteral("/d/b.jpg"),
                                         QStringLiteral("/d/照片 1.WebP")}));
    // The cut is made after the later of the last "/" and the last "\", so a Windows path gives
    // its bare name on every platform.
    EXPECT_EQ(attachmentFileName(QStringLiteral("C:\\d\\SHOT.JPEG")), QStringLiteral("SHOT.JPEG"));

    // No names give a null string, which Qt compares equal to an empty one. One name and several
    // names use different sentences, and only the second carries a count.
    EXPECT_EQ(emptyFilesMessage({}), QString());
    EXPECT_EQ(emptyFilesMessage({QStringLiteral("a.png")}), QStringLiteral("This file is empty: a.png"));
    EXPECT_EQ(emptyFilesMessage({QStringLiteral("a.png"), QStringLiteral("b.png")}),
              QStringLiteral("These files are empty (2): a.png, b.png"));
}

TEST(MainPageImageLinks, OnlyFilesInsideTheImageFoldersOpen)
{
    QTemporaryDir dir;
    const QString images = dir.filePath(QStringLiteral("chat-images"));
    const QString outside = dir.filePath(QStringLiteral("secret.png"));
    QDir().mkpath(images + QStringLiteral("/draft"));
    // The link made next needs a real target outside the folder. The temporary QFile closes itself
    // at the end of the statement and leaves an empty file behind.
    QFile(outside).open(QIODevice::WriteOnly);
    QFile::link(outside, images + QStringLiteral("/draft/link.png"));
    // This file is never created, yet the cases below expect its path back: the function decides
    // where a path lies, not whether something is there.
    const QString inside = images + QStringLiteral("/draft/a b.png");
    const QString url = QUrl::fromLocalFile(inside).toString();

    struct Case {
        const char* name;
        QString url;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"inside", url, inside},
        {"localhost host", QStringLiteral("file://localhost") + QUrl::fromLocalFile(inside).path(), inside},
        {"scheme in capitals", QStringLiteral("FILE://") + url.mid(7), inside},
        {"outside", QUrl::fromLocalFile(outside).toString(), std::nullopt},
        {"dot-dot out of the folder", QStringLiteral("file://") + images + QStringLiteral("/draft/../../secret.png"), std::nullopt},
        {"encoded dot-dot", QStringLiteral("file://") + images + QStringLiteral("/draft/%2E%2E/%2E%2E/secret.png"), std::nullopt},
        {"link leading out", QUrl::fromLocalFile(images + QStringLiteral("/draft/link.png")).toString(), std::nullopt},
        {"folder prefix is not the folder", QUrl::fromLocalFile(images + QStringLiteral("-other/x.png")).toString(), std::nullopt},
        {"remote host", QStringLiteral("file://server/share/x.png"), std::nullopt},
        {"UNC after the scheme", QStringLiteral("file:////server/share/x.png"), std::nullopt},
        {"relative", QStringLiteral("file://draft/x.png"), std::nullopt},
        {"not a file URI", QStringLiteral("https://example.com/x.png"), std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(openableLocalImagePath(k.url, {images}), k.expected);
    }

    // Windows paths: drive letters in either case, and the UNC and device forms that never open.
    const QStringList winFolders{QStringLiteral("C:/Users/u/AppData/tallisk/u1/tmp/chat-images")};
    const struct {
        const char* name;
        QString url;
        std::optional<QString> expected;
    } windowsCases[] = {
        {"drive path", QStringLiteral("file:///C:/Users/u/AppData/tallisk/u1/tmp/chat-images/draft/a.png"),
         QStringLiteral("C:/Users/u/AppData/tallisk/u1/tmp/chat-images/draft/a.png")},
        {"other case", QStringLiteral("file:///c:/users/U/appdata/tallisk/u1/tmp/CHAT-IMAGES/a.png"),
         QStringLiteral("c:/users/U/appdata/tallisk/u1/tmp/CHAT-IMAGES/a.png")},
        {"UNC with backslashes", QStringLiteral("file://\\\\server\\share\\a.png"), std::nullopt},
        {"UNC host", QStringLiteral("file://server/share/a.png"), std::nullopt},
        {"UNC after a slash", QStringLiteral("file:///\\\\server\\share\\a.png"), std::nullopt},
        {"device path", QStringLiteral("file:///\\\\?\\C:\\Users\\u\\a.png"), std::nullopt},
        {"no drive", QStringLiteral("file:///Users/u/a.png"), std::nullopt},
        {"other drive", QStringLiteral("file:///D:/Users/u/AppData/tallisk/u1/tmp/chat-images/a.png"), std::nullopt},
    };
    for (const auto& k : windowsCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(openableLocalImagePath(k.url, winFolders, PathStyle::windows), k.expected);
    }
}

// Encodes a plain image in memory. The default of 8 by 8 pixels keeps a test quick; a caller
// passes a large size when the attaching has to take noticeable time.
QByteArray pngBytes(QColor color, QSize size = QSize(8, 8))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class MainPageAttachmentsTest : public test::ChatSessionFixture {
protected:
    QTemporaryDir files;
    std::unique_ptr<QWidget> page = std::make_unique<QWidget>();
    QStringList opened;
    QList<ChatImageRef> viewed;

    // The base fixture goes first, since the container and the conversation id used next come from
    // it. Making that id current is what binds the drops in these tests to it.
    void SetUp() override
    {
        test::ChatSessionFixture::SetUp();
        container->read(currentDodedovChatIdProvider)->set(id);
        page->resize(800, 600);
        page->show();
    }
    // The page goes before the base fixture is torn down, and takes its child widgets with it.
    void TearDown() override
    {
        page.reset();
        test::ChatSessionFixture::TearDown();
    }

    // The hooks record what would be opened instead of opening it, and with showPhotoViewer set
    // the built-in viewer is never reached. The returned object keeps a reference to the container
    // and the hooks capture the fixture, so it must not outlive the test.
    std::unique_ptr<MainPageAttachments> make()
    {
        MainPageAttachments::Hooks hooks;
        hooks.openFileInEditor = [this](const QString& path) { opened << path; };
        hooks.showPhotoViewer = [this](const ChatImageRef& ref) { viewed << ref; };
        return std::make_unique<MainPageAttachments>(*container, page.get(), hooks);
    }
    // The QFile closes when the method returns, which flushes the bytes before a caller hands the
    // path on. Empty bytes give a file of zero length.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    QList<ChatImageRef> refs(const QString& conversation) { return container->read(pendingRefsProvider(conversation))->value(); }
    QList<ChatFileRef> pendingFiles(const QString& conversation) { return container->read(pendingFilesProvider(conversation))->value(); }
    QString toast() const { return AppToast::current() ? AppToast::current()->message() : QString(); }
};

TEST_F(MainPageAttachmentsTest, ADropAddsFilesFirstThenImagesInOrder)
{
    auto a = make();
    // Seen once under load: a reference added while the conversation still loads can be lost.
    runTask(container->read(chatStateProvider(id))->waitForInitialMessageLoad());
    const QString pdf = write(QStringLiteral("report.pdf"), "%PDF-1.4");
    const QString png = write(QStringLiteral("red.png"), pngBytes(Qt::red));
    // The content is PNG despite the name. The name alone sorts it among the images, and the test
    // expects it to be attached all the same.
    const QString jpg = write(QStringLiteral("BLUE.JPG"), pngBytes(Qt::blue));
    runTask(a->onFilesDropped({png, pdf, jpg}));
    ASSERT_EQ(pendingFiles(id).size(), 1);
    EXPECT_EQ(pendingFiles(id)[0].path, pdf);
    const QList<ChatImageRef> images = refs(id);
    ASSERT_EQ(images.size(), 2);
    EXPECT_LT(images[0].index, images[1].index);
    for (const ChatImageRef& ref : images) {
        EXPECT_TRUE(ref.sourceUrl.startsWith(QStringLiteral("file://")));
        EXPECT_TRUE(QFile::exists(QUrl(ref.sourceUrl).toLocalFile()));
    }

    // The saved images open in the editor; a link to anything else does not.
    a->onHistoricalPhotoTap(images[0]);
    // This file exists but lies outside the user's chat images and the photo cache, so the tap is
    // only logged. The next one names another host and ends the same way, which is why just one
    // path is recorded.
    a->onHistoricalPhotoTap(ChatImageRef{9, QUrl::fromLocalFile(pdf).toString(), std::nullopt});
    a->onHistoricalPhotoTap(ChatImageRef{10, QStringLiteral("file://server/share/x.png"), std::nullopt});
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(images[0].sourceUrl).toLocalFile());
    a->onHistoricalPhotoTap(ChatImageRef{11, QStringLiteral("https://example.com/p.png"), std::nullopt});
    ASSERT_EQ(viewed.size(), 1);
    EXPECT_EQ(viewed[0].index, 11);
}

TEST_F(MainPageAttachmentsTest, EmptyImagesAreReportedTogether)
{
    auto a = make();
    const QString one = write(QStringLiteral("one.png"), {});
    runTask(a->attachFiles({one}));
    EXPECT_EQ(toast(), QStringLiteral("This file is empty: one.png"));
    const QString two = write(QStringLiteral("two.PNG"), {});
    const QString good = write(QStringLiteral("good.png"), pngBytes(Qt::green));
    // Reading goes on past an empty image: its name is collected and one toast follows after the
    // last image. So the good one in the middle is still attached, and the toast names both empty
    // ones in drop order.
    runTask(a->attachFiles({one, good, two}));
    EXPECT_EQ(toast(), QStringLiteral("These files are empty (2): one.png, two.PNG"));
    EXPECT_EQ(refs(id).size(), 1);
    EXPECT_EQ(AppToast::current()->type(), AppToastType::error);

    // With no paths there is nothing to attach, and the hint follows.
    runTask(a->onFilesDropped({}));
    EXPECT_EQ(toast(), QStringLiteral("Drop images or files here"));
    EXPECT_EQ(AppToast::current()->type(), AppToastType::info);
}

// A photo path that is not a regular file is never read: a FIFO would hold the worker (and the
// application's exit) for good, a device never ends. Each is named with its reason.
TEST_F(MainPageAttachmentsTest, APathThatIsNotARegularFileIsRefusedWithoutReadingIt)
{
    auto a = make();
    const QString fifo = files.filePath(QStringLiteral("garden.jpg"));
    // Nothing ever opens this FIFO for writing, so a plain blocking read of it would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = files.filePath(QStringLiteral("zero.png"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    const QString folder = files.filePath(QStringLiteral("album.png"));
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        QString path;
        const char* toast;
    };
    const Case cases[] = {
        {fifo, "garden.jpg is not a regular file and was not attached."},
        {zero, "zero.png is not a regular file and was not attached."},
        {folder, "album.png is not a regular file and was not attached."},
    };
    // A refused file counts as already reported, so it isn't added to the empty ones. Otherwise
    // the message about empty files would replace the reason checked here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toast);
        runTask(a->attachFiles({c.path}));
        EXPECT_EQ(toast(), QString::fromUtf8(c.toast));
    }
    EXPECT_TRUE(refs(id).isEmpty());
}

// What real drops bring besides good files: an image past the size cap (sparse, so nothing is
// written), a photo cut off halfway, the same files and photos twice, and a whole folder of files.
TEST_F(MainPageAttachmentsTest, OversizedTruncatedAndManyFilesAreBoundedAndNamed)
{
    auto a = make();
    const QString huge = files.filePath(QStringLiteral("huge.png"));
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over the cap: 64 << 20 is 67108864, and the file gets 67108865. The toast
        // shifts the cap back by 20 bits and so says 64 MB.
        ASSERT_TRUE(f.resize((qint64(64) << 20) + 1));
    }
    // Noise, so that the half kept ends inside the pixel data.
    QImage noisy(256, 256, QImage::Format_RGB32);
    for (int y = 0; y < noisy.height(); ++y)
        for (int x = 0; x < noisy.width(); ++x)
            noisy.setPixel(x, y, qRgb((x * 7919 + y * 104729) % 256, (x * y * 31) % 256, (x + y * 13) % 256));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noisy.save(&buffer, "PNG");
    const QString cut = write(QStringLiteral("cut.png"), png.left(png.size() / 2));
    struct Case {
        QString path;
        const char* toastStart;
    };
    // Only the start is compared, because the text after "Could not process the image: " comes
    // from the failure itself.
    const Case cases[] = {
        {huge, "huge.png is larger than 64 MB and was not attached."},
        {cut, "Could not process the image: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toastStart);
        runTask(a->attachFiles({c.path}));
        EXPECT_TRUE(toast().startsWith(QString::fromUtf8(c.toastStart))) << toast().toStdString();
    }
    EXPECT_TRUE(refs(id).isEmpty());

    // A file or an image handed twice, in one drop or across two, is two chips, as a file added
    // twice is; the cap counts every file of the drop.
    QStringList many;
    for (int i = 0; i < 500; ++i)
        many << write(QStringLiteral("note-%1.txt").arg(i, 3, 10, QLatin1Char('0')), "n");
    // Two chips from this drop and one from the next make the three expected below.
    runTask(a->attachFiles(QStringList{many[0], many[0]}));
    runTask(a->attachFiles(QStringList{many[0]}));
    EXPECT_EQ(pendingFiles(id).size(), 3);
    const QString photo = write(QStringLiteral("leaf.png"), pngBytes(Qt::green));
    runTask(a->attachFiles({photo}));
    runTask(a->attachFiles({photo}));
    const QList<ChatImageRef> twice = refs(id);
    ASSERT_EQ(twice.size(), 2);
    EXPECT_NE(twice[0].index, twice[1].index);
    runTask(a->attachFiles(many));
    // The three chips added earlier are skipped. Of the 500 paths the first 20 remain, many[0] to
    // many[19], and many[0] gets a chip again although it already has three.
    const QList<ChatFileRef> attached = pendingFiles(id).mid(3);
    ASSERT_EQ(attached.size(), kMaxAttachedFilesAtOnce);
    for (int i = 0; i < attached.size(); ++i)
        EXPECT_EQ(attached[i].path, many[i]) << "the first files, in the order dropped";
    EXPECT_EQ(toast(), QStringLiteral("500 files were dropped; only the first %1 were attached.").arg(kMaxAttachedFilesAtOnce));
}

// Several images are read and scaled one after another: the drop shows how far it got, and
// Cancel stops it after the image in hand, keeping what was attached.
TEST_F(MainPageAttachmentsTest, SeveralImagesShowProgressAndCancelKeepsWhatWasAttached)
{
    auto a = make();
    runTask(container->read(chatStateProvider(id))->waitForInitialMessageLoad());
    QStringList images;
    for (int i = 0; i < 8; ++i)
        images << write(QStringLiteral("leaf-%1.png").arg(i), pngBytes(QColor::fromHsv(i * 40, 200, 200)));
    bool done = false;
    // The lambda captures nothing and takes what it needs as parameters, which are copied into the
    // coroutine frame. Captures would be gone once the temporary lambda is destroyed, while the
    // task is still suspended.
    spawnDetached([](MainPageAttachments* a, QStringList paths, bool* done) -> Task<void> {
        co_await a->attachFiles(std::move(paths));
        *done = true;
    }(a.get(), images, &done), "test drop");
    QPointer<QProgressDialog> progress;
    // Waiting for both the dialog and a first reference places the cancel after at least one image
    // is attached.
    ASSERT_TRUE(waitUntil([&] {
        progress = page->findChild<QProgressDialog*>(QStringLiteral("imageAttachProgress"));
        return progress && !refs(id).isEmpty();
    }));
    EXPECT_EQ(progress->maximum(), 8);
    EXPECT_EQ(progress->labelText(), QStringLiteral("Attaching images…"));
    // The flag is looked at before each image, so one already being read is still finished. Hence
    // the range below: at least 1 kept, but fewer than 8.
    progress->cancel();
    ASSERT_TRUE(waitUntil([&] { return done; }, 20000));
    const qsizetype kept = refs(id).size();
    EXPECT_GE(kept, 1);
    EXPECT_LT(kept, 8) << "Cancel did not stop the drop";
    // The QPointer turns null when the dialog is deleted, which happens as attachFiles ends,
    // cancelled or not.
    EXPECT_FALSE(progress) << "the progress stays after the drop ended";
}

// What is dropped into a conversation stays with it when the user opens another while the
// images are still being read, a file chip as much as each photo.
TEST_F(MainPageAttachmentsTest, ADropStaysInTheConversationItWasDroppedInto)
{
    auto a = make();
    runTask(container->read(chatStateProvider(id))->waitForInitialMessageLoad());
    const QString other = runTask(container->read(dodedovChatRepositoryProvider)->create(std::nullopt, "u1")).id;
    runTask(container->read(chatStateProvider(other))->waitForInitialMessageLoad());
    QStringList dropped{write(QStringLiteral("notes.txt"), "notes\n")};
    // Photos large enough to be scaled down, each taking a while.
    for (int i = 0; i < 6; ++i)
        dropped << write(QStringLiteral("leaf-%1.png").arg(i), pngBytes(QColor::fromHsv(i * 40, 200, 200), QSize(3000, 2000)));
    bool done = false;
    spawnDetached([](MainPageAttachments* a, QStringList paths, bool* done) -> Task<void> {
        co_await a->attachFiles(std::move(paths));
        *done = true;
    }(a.get(), dropped, &done), "test drop");
    ASSERT_TRUE(waitUntil([&] { return !refs(id).isEmpty(); }, 20000));
    // Guards the test itself: with all six photos already attached, switching now would prove
    // nothing.
    ASSERT_LT(refs(id).size(), 6) << "the drop ended before the switch it is about";
    container->read(currentDodedovChatIdProvider)->set(other);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
    EXPECT_EQ(refs(id).size(), 6);
    EXPECT_EQ(pendingFiles(id).size(), 1);
    EXPECT_EQ(refs(other).size(), 0);
    EXPECT_EQ(pendingFiles(other).size(), 0);

    // A copied image is bound at the paste, before it is scaled and encoded.
    container->read(currentDodedovChatIdProvider)->set(id);
    // The sink takes the conversation when it is made, not when it is called. The switch on the
    // next line therefore doesn't redirect the image, and the first conversation goes from 6
    // references to 7.
    const std::function<Task<void>(QByteArray)> pasted = a->imageSinkForCurrentConversation();
    container->read(currentDodedovChatIdProvider)->set(other);
    runTask(pasted(pngBytes(Qt::yellow)));
    EXPECT_EQ(refs(id).size(), 7);
    EXPECT_EQ(refs(other).size(), 0);
}

TEST_F(MainPageAttachmentsTest, AnImageBeforeAnyConversationIsADraft)
{
    auto a = make();
    container->read(currentDodedovChatIdProvider)->set(QString());
    runTask(a->attachImageBytes(pngBytes(Qt::yellow)));
    // The pending state is kept under the empty id, while the folder on disk is named "draft",
    // since an empty id can't name a folder.
    const QList<ChatImageRef> drafts = refs(QString());
    ASSERT_EQ(drafts.size(), 1);
    EXPECT_TRUE(QUrl(drafts[0].sourceUrl).toLocalFile().startsWith(chatImagesRoot(QStringLiteral("u1")) + QStringLiteral("/draft/")));
}

TEST_F(MainPageAttachmentsTest, WithoutAUserImagesAreRefusedButFilesStay)
{
    auto a = make();
    container->read(currentUserIdProvider).set(std::nullopt);
    const QString txt = write(QStringLiteral("notes.txt"), "hello");
    const QString png = write(QStringLiteral("red.png"), pngBytes(Qt::red));
    // The user is checked only when an image is about to be saved, after its bytes are read. File
    // chips are added earlier and without that check, so the text file stays.
    runTask(a->attachFiles({txt, png}));
    EXPECT_EQ(pendingFiles(id).size(), 1);
    EXPECT_TRUE(refs(id).isEmpty());
    EXPECT_EQ(toast(), QStringLiteral("Sign in first"));
}

TEST_F(MainPageAttachmentsTest, AFeaturePageRequestShowsTheFeaturesList)
{
    auto a = make();
    // Two effects are expected: the features tab is selected, and the sidebar is opened so that it
    // can be seen.
    a->onOpenFeaturePage();
    EXPECT_EQ(container->read(chatSidebarTabProvider)->value(), ChatSidebarTab::features);
    EXPECT_TRUE(container->read(sidebarOpenProvider).value());
}

} // namespace
