/*
 * Drives the image tab's viewer with real files: each test writes bytes to disk, opens the path as
 * the active tab in a window, waits for the decode and then checks what the viewer shows. Reloads
 * are triggered by setting file changes on the watcher's provider by hand. Commands, context keys,
 * clipboard and toasts are read from state shared outside the viewer, so a test has to have the
 * viewer active before invoking a command. Results that arrive on a later event loop turn are
 * polled, the rest are checked at once.
 */
#include "app/coding/viewers/cc_tab_content_image.h"
#include "platform/outside_text.h"

#include "app/coding/cc_coding_test_fixture.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/viewers/cc_image_decode.h"
#include "app/coding/viewers/cc_image_status_bar.h"
#include "app/coding/viewers/cc_image_viewport.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "keybindings/app_command.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/context_keys.h"

#include <QtCore/QBuffer>
#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

namespace tallisk {
namespace {

using test::drawnText;
using test::waitUntil;

// Encodes in memory. A failed save is reported but does not stop the test, which then goes on with
// whatever bytes were written.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

class CcTabContentImageTest : public test::CodingFixture {
protected:
    // Parent of every viewer that open() makes. As a member of the derived class it is destroyed
    // before the base fixture's members, so the viewers, which hold a reference to the container,
    // go first.
    std::unique_ptr<QWidget> window = test::makeWindow(700, 500);

    // Opens the file as the active image tab and shows its viewer filling the window.
    CcTabContentImage* open(const QString& path)
    {
        const TabItem tab = TabItem::viewer(TabKind::image, QStringLiteral("workbench.editor.imagePreview:") + path, path,
                                            QFileInfo(path).fileName(), newTabSessionKey());
        // The tab has to be in the model before the viewer exists, because the viewer handles
        // commands only while its tab is the active one.
        tabs().openTab(tab, true);
        auto* viewer = new CcTabContentImage(*container, tab, window.get());
        viewer->resize(window->size());
        viewer->show();
        // Decoded on a worker, which a loaded machine may reach late.
        EXPECT_TRUE(waitUntil([&] { return viewer->display() != CcTabContentImage::Display::loading; }, 20000));
        settle();
        return viewer;
    }
    // New children show and lay out on the next turn of the event loop.
    static void settle()
    {
        // Both calls deliver only events already posted. They run no timers, so settling does not
        // wait for a decode or an animation frame.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    QString shownText(QWidget* w)
    {
        settle();
        return drawnText(w);
    }
    // A key that is absent or not a boolean reads as false, so a false result does not tell a
    // cleared key from one that was never set.
    bool contextKey(const char* name)
    {
        const AppScopedKeyMap& keys = container->read(appScopedContextKeysProvider).value();
        auto it = keys.find(QLatin1String(name));
        return it != keys.end() && it->second.is_boolean() && it->second.get<bool>();
    }
};

TEST_F(CcTabContentImageTest, RasterShowsWholeWithItsBarAndCommandsWhileActive)
{
    QImage image(400, 200, QImage::Format_ARGB32);
    image.fill(QColor(0x1E, 0x90, 0xFF));
    // One half transparent pixel in an opaque image. Its red must read back as 255; a
    // premultiplied value would give about 128 instead.
    image.setPixelColor(12, 7, QColor(255, 0, 0, 128));
    CcTabContentImage* viewer = open(writeFile(QStringLiteral("pic.png"), encoded(image, "PNG")));
    ASSERT_EQ(viewer->display(), CcTabContentImage::Display::shown);
    CcImageStatusBar* bar = viewer->statusBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->zoomText(), QStringLiteral("Whole Image"));
    EXPECT_TRUE(bar->dimensionsShown());
    const QString barText = shownText(bar);
    EXPECT_TRUE(barText.contains(QStringLiteral("400x200"))) << barText.toStdString();
    // Writing the same bytes again leaves the size unchanged and is used here to get the path
    // back.
    EXPECT_TRUE(barText.contains(formatBinarySize(QFileInfo(writeFile(QStringLiteral("pic.png"), encoded(image, "PNG"))).size())));

    // A raster that fits is shown at 100%, centred, never enlarged.
    CcImageViewport* vp = viewer->viewport();
    EXPECT_EQ(vp->model().transform().scale, 1.0);
    // Equal margins left and right: a viewport 700 wide would give (700 - 400) / 2 = 150.
    EXPECT_NEAR(vp->model().transform().tx, (vp->width() - 400) / 2.0, 0.001);

    // The pixel under the mouse, straight colour.
    const ImageTransform t = vp->model().transform();
    // Aims at the middle of pixel (12, 7). The half keeps the truncated position inside that pixel
    // whether the margin is whole or ends in .5: from 150, 162.5 becomes 162, and 162 - 150 = 12.
    QTest::mouseMove(vp, QPoint(int(t.tx + 12.5), int(t.ty + 7.5)));
    ASSERT_TRUE(waitUntil([&] { return bar->pixel().has_value(); }));
    EXPECT_EQ(*bar->pixel(), (ImagePixel{12, 7, 255, 0, 0, 128}));
    EXPECT_TRUE(shownText(bar).contains(QStringLiteral("#80FF0000 (12, 7)")));
    // This point lies in the margin outside the centred image, so the readout must empty again.
    QTest::mouseMove(vp, QPoint(2, 2));
    EXPECT_TRUE(waitUntil([&] { return !bar->pixel().has_value(); }));

    // Active: the handlers answer and the keys are set; whole image steps to 150%.
    ASSERT_TRUE(viewer->isActive());
    EXPECT_TRUE(waitUntil([&] { return contextKey("imageEditorActive") && contextKey("imageCanCopy"); }));
    EXPECT_TRUE(test::runTask(AppCommandTargets::instance().invoke(QStringLiteral("imagePreview.zoomIn"))));
    // The chosen scale changes with the command itself, while the transform on screen may reach
    // 1.5 later and is waited for.
    EXPECT_EQ(viewer->controller()->scale(), ImageScale::factor(1.5));
    EXPECT_TRUE(waitUntil([&] { return viewer->controller()->transform().scale == 1.5; }));
    EXPECT_EQ(bar->zoomText(), QStringLiteral("150%"));
    EXPECT_TRUE(test::runTask(AppCommandTargets::instance().invoke(QStringLiteral("imagePreview.fitToWindow"))));
    EXPECT_EQ(bar->zoomText(), QStringLiteral("Whole Image"));

    // Copy puts the file's own bytes on the clipboard as an image.
    QGuiApplication::clipboard()->clear();
    EXPECT_TRUE(test::runTask(AppCommandTargets::instance().invoke(QStringLiteral("app.edit.copy.activeEditor"))));
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->data(QStringLiteral("image/png")), encoded(image, "PNG"));

    // Hidden, it lets go of the commands and the keys.
    viewer->hide();
    EXPECT_FALSE(viewer->isActive());
    // The command target is gone as soon as hide() returns; the context key may follow on a later
    // turn.
    EXPECT_FALSE(AppCommandTargets::instance().hasTarget(QStringLiteral("imagePreview.zoomIn")));
    EXPECT_TRUE(waitUntil([&] { return !contextKey("imageEditorActive"); }));
}

TEST_F(CcTabContentImageTest, FailuresShowTheirTexts)
{
    // With write false the file is never created, which gives the not found case. The link flag
    // also decides whether the path is expected: a missing file shows its path and no reopen link,
    // an undecodable one shows the link and no path.
    struct Case {
        const char* name;
        QString file;
        QByteArray bytes;
        bool write;
        QString text;
        bool link;
    } cases[] = {
        {"missing", QStringLiteral("gone.png"), {}, false, QStringLiteral("Image not found"), false},
        {"missing under a name that reorders itself", QString::fromUtf8("gone\u202Egnp.exe\u200B"), {}, false, QStringLiteral("Image not found"), false},
        {"not an image", QStringLiteral("bad.png"), "not an image at all", true,
         QStringLiteral("An error occurred while loading the image."), true},
        {"a PNG named .SVG", QStringLiteral("shape.SVG"), encoded(QImage(4, 4, QImage::Format_RGB32), "PNG"), true,
         QStringLiteral("An error occurred while loading the image."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.write ? writeFile(c.file, c.bytes) : QDir(projectA.path()).filePath(c.file);
        CcTabContentImage* viewer = open(path);
        EXPECT_EQ(viewer->display(), CcTabContentImage::Display::error);
        const QString text = shownText(viewer);
        EXPECT_TRUE(text.contains(c.text)) << text.toStdString();
        // A path is anyone's folder and file names: hidden characters show as markers.
        EXPECT_EQ(text.contains(withVisibleControls(path)), !c.link);
        // The raw right-to-left override must not reach the screen, since it would make the end of
        // the name, gnp.exe, read as exe.png.
        EXPECT_FALSE(text.contains(QChar(0x202E)));
        EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("reopenLink")) != nullptr, c.link);
        // No image: the zoom keys fall through and copy is off.
        EXPECT_TRUE(waitUntil([&] { return !contextKey("imageEditorActive") && !contextKey("imageCanCopy"); }));
        // Removed before the next case, so that one viewer at a time lives in the window and sets
        // the keys.
        delete viewer;
    }
}

TEST_F(CcTabContentImageTest, UpperCaseSvgShowsWithoutPixelReadout)
{
    // The upper case extension must still select SVG. The file has a viewBox but no width or
    // height, which is why no dimensions are expected.
    CcTabContentImage* viewer = open(writeFile(
        QStringLiteral("logo.SVG"), "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><rect width=\"24\" height=\"24\"/></svg>"));
    ASSERT_EQ(viewer->display(), CcTabContentImage::Display::shown);
    EXPECT_FALSE(viewer->canCopy());
    // No intrinsic size: enlarged to fill, no dimensions.
    EXPECT_FALSE(viewer->statusBar()->dimensionsShown());
    EXPECT_GT(viewer->viewport()->model().transform().scale, 1.0);
    QTest::mouseMove(viewer->viewport(), viewer->viewport()->rect().center());
    // An absent readout cannot be waited for, so the event loop gets one turn to deliver anything
    // queued before the check.
    QTest::qWait(0);
    EXPECT_FALSE(viewer->statusBar()->pixel().has_value());
    // Called directly, past the canCopy() check, to reach the refusal message.
    viewer->copyImage();
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("This image format cannot be copied"));
}

TEST_F(CcTabContentImageTest, WatcherChangesReloadOrCloseTheTab)
{
    QImage small(10, 10, QImage::Format_RGB32);
    small.fill(Qt::green);
    const QString path = writeFile(QStringLiteral("live.png"), encoded(small, "PNG"));
    CcTabContentImage* viewer = open(path);
    ASSERT_EQ(viewer->display(), CcTabContentImage::Display::shown);
    auto& changes = container->read(fileWatcherProvider);
    // The three changes carry rising times, one second apart, so that none can pass for a repeat
    // of an earlier one.
    QDateTime when = QDateTime::currentDateTimeUtc();

    // Replaced: a reload shows the new size.
    QImage bigger(30, 20, QImage::Format_RGB32);
    bigger.fill(Qt::blue);
    writeFile(QStringLiteral("live.png"), encoded(bigger, "PNG"));
    // Read before the change is set, so that a load finishing early is still counted.
    const int before = viewer->loadsDone();
    changes.set({FileChange{path, FileChangeType::modified, when}});
    ASSERT_TRUE(waitUntil([&] { return viewer->loadsDone() > before; }));
    EXPECT_EQ(viewer->image()->displaySize, QSizeF(30, 20));

    // Damaged on disk: the shown image stays and no error appears.
    writeFile(QStringLiteral("live.png"), "garbage");
    const int again = viewer->loadsDone();
    changes.set({FileChange{path, FileChangeType::modified, when.addSecs(1)}});
    // Failed loads count too. Without this wait the next check would pass on the old image before
    // the reload had even run.
    ASSERT_TRUE(waitUntil([&] { return viewer->loadsDone() > again; }));
    EXPECT_EQ(viewer->display(), CcTabContentImage::Display::shown);

    // Deleted: the tab closes.
    ASSERT_TRUE(QFile::remove(path));
    changes.set({FileChange{path, FileChangeType::deleted, when.addSecs(2)}});
    // Checked without waiting: the tab is closed by the time set() returns. The id is built just
    // as in open().
    EXPECT_EQ(tabs().value().indexOfId(QStringLiteral("workbench.editor.imagePreview:") + path), -1);
}

TEST_F(CcTabContentImageTest, AnimatedGifPlaysAndCopiesWithoutReadout)
{
    // The lengths are given explicitly because the data holds zero bytes, at which a plain string
    // literal would be cut off. Each pass of the loop appends one frame.
    QByteArray gif("GIF89a\x02\x00\x02\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff", 19);
    for (int i = 0; i < 2; ++i) {
        gif.append("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
        gif.append("\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
        gif.append("\x02\x02\x84\x51\x00", 5);
    }
    gif.append(char(0x3b));
    CcTabContentImage* viewer = open(writeFile(QStringLiteral("spin.gif"), gif));
    ASSERT_EQ(viewer->display(), CcTabContentImage::Display::shown);
    ASSERT_TRUE(viewer->image()->animated);
    ASSERT_EQ(viewer->image()->frames.size(), 2);
    // Frames count from 0, so 1 is the second frame, reached only once the timer has fired.
    EXPECT_TRUE(waitUntil([&] { return viewer->frameShown() == 1; })) << "the frames advance";
    EXPECT_TRUE(viewer->canCopy());
    QTest::mouseMove(viewer->viewport(), viewer->viewport()->rect().center());
    EXPECT_FALSE(viewer->statusBar()->pixel().has_value());
    EXPECT_TRUE(shownText(viewer->statusBar()).contains(QStringLiteral("2x2")));
}

TEST_F(CcTabContentImageTest, UnknownFormatShowsButCannotBeCopied)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::gray);
    CcTabContentImage* viewer = open(writeFile(QStringLiteral("gray.ppm"), encoded(image, "PPM")));
    ASSERT_EQ(viewer->display(), CcTabContentImage::Display::shown);
    EXPECT_FALSE(viewer->canCopy());
    // The two keys are independent: an image that is shown turns the editor key on even when its
    // format rules out copying.
    EXPECT_TRUE(waitUntil([&] { return contextKey("imageEditorActive") && !contextKey("imageCanCopy"); }));
}

} // namespace
} // namespace tallisk
