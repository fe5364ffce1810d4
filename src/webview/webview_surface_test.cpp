#include "webview/webview_surface.h"

#include "tests/support/async_test.h"
#include "tests/support/recording_webview_host.h"
#include "webview/webview_plugin.h"

#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

constexpr int kSurfaceMs = 60000;

TEST(WebviewSurface, ShowsTheViewOnceItExistsTellsItEachNewPlaceAndKeepsTheKeyboardWithTheApp)
{
    test::prepareWebEngineForTests();
    test::RecordingWebviewHost host;
    QWidget window;
    window.resize(640, 420);
    auto* field = new QLineEdit(&window);
    field->setGeometry(330, 10, 200, 24);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    WebviewController controller;
    auto* surface = new WebviewSurface(controller, {}, &window);
    surface->setGeometry(10, 10, 300, 200);
    surface->show();
    QCoreApplication::processEvents();
    // Nothing is shown or sent before the view exists.
    EXPECT_EQ(surface->nativeView(), nullptr);
    EXPECT_TRUE(host.calls({QStringLiteral("setSize")}).isEmpty());
    EXPECT_TRUE(WebviewFocusCoordinator::instance().isInstalled());

    runTask(controller.initialize(), kSurfaceMs, 0);
    ASSERT_TRUE(waitUntil([&] { return surface->nativeView() && host.calls({QStringLiteral("setSize")}).size() == 1; }, kSurfaceMs, 0));
    EXPECT_EQ(surface->nativeView()->size(), QSize(300, 200));
    const QPoint at = surface->mapToGlobal(QPoint(0, 0));
    EXPECT_TRUE(host.calls({QStringLiteral("setSize")}).first().endsWith(
        QStringLiteral(",%1.0,%2.0]").arg(at.x()).arg(at.y())))
        << host.calls({QStringLiteral("setSize")}).first().toStdString();
    // One pixel to the right: one report with the new offset; an unchanged place sends nothing.
    surface->move(11, 10);
    ASSERT_TRUE(waitUntil([&] { return host.calls({QStringLiteral("setSize")}).size() == 2; }, kSurfaceMs, 0));
    EXPECT_TRUE(host.calls({QStringLiteral("setSize")}).last().endsWith(QStringLiteral(",%1.0,%2.0]").arg(at.x() + 1).arg(at.y())));
    surface->update();
    QCoreApplication::processEvents();
    EXPECT_EQ(host.calls({QStringLiteral("setSize")}).size(), 2);

    // The native view holds the keyboard: a press elsewhere in the app takes it back once, a
    // press on the view itself does not.
    surface->nativeView()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return controller.hasNativeFocus(); }, kSurfaceMs, 0));
    host.log.clear();
    QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(5, 5));
    QCoreApplication::processEvents();
    EXPECT_TRUE(host.calls({QStringLiteral("reclaimFocus")}).isEmpty());
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(600, 400));
    ASSERT_TRUE(waitUntil([&] { return host.calls({QStringLiteral("reclaimFocus")}).size() == 1; }, kSurfaceMs, 0));

    // The view belongs to the host: it outlives the surface, and the last surface uninstalls
    // the coordinator.
    const qint64 id = controller.textureId();
    delete surface;
    QWidget* view = webviewPlugin().viewWidget(id);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->parentWidget(), nullptr);
    EXPECT_FALSE(WebviewFocusCoordinator::instance().isInstalled());
    host.log.clear();
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(600, 400));
    QCoreApplication::processEvents();
    EXPECT_TRUE(host.calls({QStringLiteral("reclaimFocus")}).isEmpty());
    runTask(controller.dispose(), kSurfaceMs, 0);
}

} // namespace
