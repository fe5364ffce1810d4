/*
 * Tests the page's photo handling through MainPageAttachments, with a scripted picker in place of
 * the file dialog, and the full-screen viewer against a local HTTP server. The fixture puts its
 * picker into the process-wide slot and restores the desktop one afterwards. A typical test sets
 * the picker's next answer, runs the request to its end, and then checks the attached images or
 * the toast.
 */
#include "app/photo_picker.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/components/cached_photo.h"
#include "app/components/photo_cache.h"
#include "app/components/test_drawn_text.h"
#include "app/main_page/main_page_attachments.h"
#include "app/photo_viewer.h"
#include "tests/support/interface_language.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/main_page_fixture.h"

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <variant>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {


// Whether the widget went (a deferred deletion included: the wait loop runs none).
template <typename W>
bool gone(const QPointer<W>& w)
{
    // A null receiver means the pending deletions of all objects in this thread are carried out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return w.isNull();
}

// Answers with the paths, or fails the way a photo library does.
class ScriptedPicker : public PhotoLibraryPicker {
public:
    // The answer is not used up: each request gets the same one until a test sets another.
    std::variant<QStringList, PhotoPickerError, std::runtime_error> next = QStringList();
    int asked = 0;
    Task<QStringList> pickImages(QWidget*) override
    {
        ++asked;
        // The throw happens inside a coroutine, so it reaches the caller through the task, as a
        // real picker's failure would. A copy is thrown, which leaves next as it was.
        if (auto* error = std::get_if<PhotoPickerError>(&next))
            throw *error;
        if (auto* error = std::get_if<std::runtime_error>(&next))
            throw *error;
        co_return std::get<QStringList>(next);
    }
};

class PagePhotosTest : public test::MainPageFixture {
protected:
    std::unique_ptr<QWidget> page;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    std::unique_ptr<MainPageAttachments> attachments;

    void SetUp() override
    {
        // The base fixture comes first, because the lines below use its container and chat id.
        test::MainPageFixture::SetUp();
        container->read(currentDodedovChatIdProvider)->set(id);
        page = std::make_unique<QWidget>();
        page->resize(800, 600);
        page->show();
        attachments = std::make_unique<MainPageAttachments>(*container, page.get());
        setPhotoLibraryPicker(picker);
        // The toast is shared by the whole process, so one left by an earlier test could be
        // mistaken for this test's.
        AppToast::dismiss();
    }
    void TearDown() override
    {
        setPhotoLibraryPicker(std::make_shared<FileDialogPhotoPicker>());
        // The attachments were built on the page and the container, so they go before both.
        attachments.reset();
        page.reset();
        test::MainPageFixture::TearDown();
    }
    // No toast reads as an empty string, so comparing with QString() checks that nothing was
    // shown.
    QString toast() const { return AppToast::current() ? AppToast::current()->message() : QString(); }
};

TEST_F(PagePhotosTest, PickedPhotosAreAttachedInOrderAndEmptyOnesOnlyLogged)
{
    // The chat's first load has to finish before images are added to it.
    runTask(container->read(chatStateProvider(id))->waitForInitialMessageLoad());
    const QString red = write(QStringLiteral("red.png"), pngBytes(Qt::red));
    const QString empty = write(QStringLiteral("empty.png"), {});
    // A name with Chinese characters, a space and an upper-case extension must work like a plain
    // one.
    const QString blue = write(QStringLiteral("照片 blue.JPG"), pngBytes(Qt::blue));
    picker->next = QStringList{red, empty, blue};
    runTask(attachments->onPhotoPickerRequested());
    const QList<ChatImageRef> added = refs();
    // Three files were picked, but the empty one is left out. The size is asserted because the
    // next line reads both entries.
    ASSERT_EQ(added.size(), 2);
    // Compares the indices with each other and leaves their exact values open.
    EXPECT_LT(added[0].index, added[1].index);
    EXPECT_EQ(toast(), QString());

    // Cancelling gives no images and no message.
    picker->next = QStringList();
    runTask(attachments->onPhotoPickerRequested());
    EXPECT_EQ(refs().size(), 2);
    EXPECT_EQ(toast(), QString());
}

TEST_F(PagePhotosTest, PickerFailuresAreToldToTheUser)
{
    // The text after the colon comes from three places: the library's message, its code when there
    // is no message, and the words of an ordinary exception.
    const struct {
        const char* name;
        std::variant<QStringList, PhotoPickerError, std::runtime_error> failure;
        const char* toast;
    } cases[] = {
        {"platform message", PhotoPickerError(QStringLiteral("picker_busy"), QStringLiteral("Another picker is open")),
         "Could not open the camera or photo library: Another picker is open"},
        {"only a code", PhotoPickerError(QStringLiteral("picker_busy")), "Could not open the camera or photo library: picker_busy"},
        {"any other error", std::runtime_error("disk gone"), "Could not open the camera or photo library: disk gone"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Clears the toast of the previous case, so that each case must show its own.
        AppToast::dismiss();
        picker->next = k.failure;
        runTask(attachments->onPhotoPickerRequested());
        EXPECT_EQ(toast(), QString::fromUtf8(k.toast));
        EXPECT_EQ(AppToast::current()->type(), AppToastType::error);
    }

    // In Chinese the system's words stay only as the detail of a Chinese sentence.
    {
        // Chinese lasts until the end of this block; the permission dialog below is checked in
        // English.
        const auto chinese = test::chineseUntilDone();
        AppToast::dismiss();
        picker->next = std::runtime_error("disk gone");
        runTask(attachments->onPhotoPickerRequested());
        EXPECT_EQ(toast(), QString::fromUtf8("无法打开相机或照片图库：无法完成此操作（disk gone）"));
    }

    // Refused access shows the permission dialog instead, and the request ends when it closes.
    for (const char* code : {"photo_access_denied", "camera_access_denied"}) {
        SCOPED_TRACE(code);
        AppToast::dismiss();
        // Has no message, so the code alone must lead to the dialog.
        picker->next = PhotoPickerError(QString::fromLatin1(code));
        bool done = false;
        // The request does not finish until the dialog closes, so it runs beside the test, which
        // has to click in the meantime. Running it to its end here would never return.
        attachments->tasks().spawn(
            [this, &done]() -> Task<void> {
                co_await attachments->onPhotoPickerRequested();
                // The task writes to a local of this loop, so the wait for done below also keeps
                // that variable alive long enough.
                done = true;
            },
            "pick");
        ASSERT_TRUE(waitUntil([&] { return page->findChild<AppDialogShell*>(QStringLiteral("photoPermissionDialog")) != nullptr; }));
        auto* dialog = page->findChild<AppDialogShell*>(QStringLiteral("photoPermissionDialog"));
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("permissionText"))->text(),
                  QString::fromUtf8("Permission to access Photo library has not been granted, so you cannot choose photos.\n\n"
                                    "Go to System Settings → Tallisk → Photo library, enable access, then return to the app and try again."));
        const QString seen = test::drawnText(dialog);
        EXPECT_TRUE(seen.contains(QStringLiteral("Photo library permission required")) && seen.contains(QStringLiteral("Got it")))
            << seen.toStdString();
        test::MainPageFixture::screenshot(page.get(), QStringLiteral("photos"), QStringLiteral("permission.png"));
        // The dialog is open, so the request must still be waiting for it.
        EXPECT_FALSE(done);
        QTest::mouseClick(dialog->findChild<AppActionButton*>(QStringLiteral("permissionGotIt")), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return done; }));
        // The lookup gives null if the dialog has already gone, and otherwise the pointer watches
        // it through its deferred deletion; both count as gone.
        EXPECT_TRUE(gone(QPointer<QWidget>(page->findChild<AppDialogShell*>(QStringLiteral("photoPermissionDialog")))));
        // Refused access is told by the dialog alone, without an error toast on top.
        EXPECT_EQ(toast(), QString());
    }
}

TEST_F(PagePhotosTest, ARemotePhotoOpensFullScreenZoomsAndPans)
{
    // Empties the memory cache, so that an image kept by an earlier test is not used in place of
    // the server's.
    PhotoCache::instance().clearMemory();
    test::LoopbackHttpServer server;
    server.route(QStringLiteral("GET"), QStringLiteral("/tree.png"), test::HttpReply::text(200, pngBytes(QColor(0x16, 0xA3, 0x4A), {300, 200}), "image/png"));
    attachments->onHistoricalPhotoTap(ChatImageRef{3, server.url(QStringLiteral("/tree.png")).toString(), std::nullopt});
    auto* viewer = page->findChild<PhotoViewer*>();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->geometry(), page->rect());
    const QRect close = viewer->closeButton()->geometry();
    EXPECT_EQ(close.top(), PhotoViewer::kCloseInset);
    // QRect::right() is the last pixel inside, hence the -1: on an 800 px page a button touching
    // the edge has right() = 799 and a gap of 0.
    EXPECT_EQ(page->width() - close.right() - 1, PhotoViewer::kCloseInset);
    ASSERT_TRUE(waitUntil([&] { return viewer->photo()->phase() == CachedPhoto::Phase::loaded; }));
    // Fitted: the photo's box is the window; its middle is the photo.
    EXPECT_EQ(viewer->photo()->geometry(), page->rect());
    // (400, 300) is the middle of the 800 by 600 page, and the served photo is one plain colour,
    // so the pixel must match it exactly.
    EXPECT_EQ(viewer->grab().toImage().pixelColor(400, 300), QColor(0x16, 0xA3, 0x4A));
    test::MainPageFixture::screenshot(page.get(), QStringLiteral("photos"), QStringLiteral("viewer.png"));

    // Follows the window's size.
    page->resize(900, 640);
    EXPECT_EQ(viewer->geometry(), QRect(0, 0, 900, 640));

    auto wheel = [viewer](QPoint at, int delta) {
        // Sent straight to the viewer with an angle delta; 120 is one notch of an ordinary wheel.
        QWheelEvent event(at, viewer->mapToGlobal(at), {}, QPoint(0, delta), Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewer, &event);
    };
    auto mouse = [viewer](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // By Qt's convention a move names no causing button, and the held ones are passed in
        // buttons.
        QMouseEvent event(type, at, viewer->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, {});
        QApplication::sendEvent(viewer, &event);
    };
    // Zooming out beyond the fitted size does nothing; in, it grows about the pointer.
    wheel({450, 320}, -240);
    EXPECT_EQ(viewer->zoom(), 1.0);
    wheel({450, 320}, 240);
    // A delta of 240 is two notches, each a factor of 1.25: 1.25 × 1.25 = 1.5625.
    EXPECT_NEAR(viewer->zoom(), 1.5625, 1e-9);
    // The pointer was at the middle of the 900 by 640 window, so growing about it keeps the centre
    // in place.
    EXPECT_EQ(viewer->photo()->geometry().center(), QRect(0, 0, 900, 640).center());
    // Dragging pans, but never past the photo's own margin.
    mouse(QEvent::MouseButtonPress, {450, 320}, Qt::LeftButton);
    mouse(QEvent::MouseMove, {500, 300}, Qt::LeftButton);
    // The drag went from (450, 320) to (500, 300), so the photo moves by 50 and -20.
    EXPECT_EQ(viewer->offset(), QPointF(50, -20));
    mouse(QEvent::MouseMove, {2500, 300}, Qt::LeftButton);
    // At zoom 1.5625 the photo is 1406.25 px wide, 506.25 more than the window. Half of that,
    // 253.125, is the furthest it may move to one side, although the pointer went 2050 px.
    EXPECT_NEAR(viewer->offset().x(), 900 * 0.5625 / 2, 1e-9);
    mouse(QEvent::MouseButtonRelease, {2500, 300}, Qt::NoButton);
    // Forty more notches of 1.25 would multiply the zoom several thousand times, so it must stop
    // at the limit.
    for (int i = 0; i < 40; ++i)
        wheel({450, 320}, 120);
    EXPECT_EQ(viewer->zoom(), PhotoViewer::kMaxZoom);
    // Back at the fitted size the photo is centred again.
    wheel({10, 10}, -120 * 40);
    EXPECT_EQ(viewer->zoom(), 1.0);
    EXPECT_EQ(viewer->offset(), QPointF());

    // The viewer is deleted after closing; from here it is watched through this pointer and the
    // raw one is not used again.
    QPointer<PhotoViewer> open(viewer);
    QTest::mouseClick(viewer->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return gone(open); }));

    // A photo that cannot be loaded shows the broken-image view; Escape closes the viewer.
    attachments->onHistoricalPhotoTap(ChatImageRef{4, server.url(QStringLiteral("/missing.png")).toString(), std::nullopt});
    open = page->findChild<PhotoViewer*>();
    ASSERT_FALSE(open.isNull());
    // The server was given no route for this path, so the load has to end in the failed phase.
    ASSERT_TRUE(waitUntil([&] { return open->photo()->phase() == CachedPhoto::Phase::failed; }));
    QTest::keyClick(open.data(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return gone(open); }));
}

} // namespace
