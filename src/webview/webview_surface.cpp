/*
 * Embeds a host-owned native web view in a widget and settles who holds the keyboard, such a view
 * or the app's text inputs. A surface adopts its view once the controller is initialized. Its
 * move, resize, show and reparent events, and those watched on its window, lead to one deferred
 * check, which compares the global geometry with the last recorded one and spawns an asynchronous
 * report when they differ. Surfaces register with a single process-wide coordinator, which watches
 * presses and focus changes across the application while at least one is registered.
 */
#include "webview/webview_surface.h"

#include "webview/webview_plugin.h"

#include <QtCore/QTimer>
#include <QtGui/QInputEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>

namespace tallisk {

WebviewSurface::WebviewSurface(WebviewController& controller, WebviewController::PermissionRequested permissionRequested, QWidget* parent)
    : QWidget(parent), controller_(&controller)
{
    controller.permissionRequested = std::move(permissionRequested);
    setAttribute(Qt::WA_NoSystemBackground);
    connect(&controller, &WebviewController::initializedChanged, this, [this] {
        mountNative();
        scheduleGeometryCheck();
    });
    connect(&controller, &WebviewController::cursorChanged, this, [this](Qt::CursorShape shape) { setCursor(shape); });
    WebviewFocusCoordinator::instance().registerSurface(this);
    // Covers a controller that was already initialized before the connection above was made.
    mountNative();
    scheduleGeometryCheck();
}

WebviewSurface::~WebviewSurface()
{
    WebviewFocusCoordinator::instance().unregisterSurface(this);
    if (watchedWindow_)
        watchedWindow_->removeEventFilter(this);
    // The view belongs to the web view host: it leaves with the surface, it is not deleted.
    if (native_) {
        native_->hide();
        // QWidget's destructor deletes the children it still has, so the view must be detached
        // before that runs.
        native_->setParent(nullptr);
    }
}

void WebviewSurface::mountNative()
{
    // Safe to call repeatedly: a mounted view is kept, and a controller that is not ready or
    // already gone leaves the box empty.
    if (native_ || !controller_ || !controller_->isInitialized() || controller_->isDisposed())
        return;
    QWidget* view = nullptr;
    try {
        view = webviewPlugin().viewWidget(controller_->textureId());
    } catch (...) {
        return;
    }
    if (!view)
        return;
    native_ = view;
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
}

bool WebviewSurface::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
        if (native_)
            native_->setGeometry(rect());
        scheduleGeometryCheck();
        break;
    case QEvent::Move:
    case QEvent::Show:
        scheduleGeometryCheck();
        break;
    case QEvent::ParentChange:
        // The window moving moves the surface on screen without a move event of its own.
        if (watchedWindow_ != window()) {
            if (watchedWindow_)
                watchedWindow_->removeEventFilter(this);
            watchedWindow_ = window();
            // A surface that is itself the window needs no filter, since event() already sees its
            // moves and resizes.
            if (watchedWindow_ && watchedWindow_ != this)
                watchedWindow_->installEventFilter(this);
        }
        scheduleGeometryCheck();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool WebviewSurface::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == watchedWindow_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        scheduleGeometryCheck();
    return QWidget::eventFilter(watched, event);
}

void WebviewSurface::scheduleGeometryCheck()
{
    // Changes that arrive together share one check: a Move and a Resize before the timer fires
    // give a single report.
    if (checkScheduled_)
        return;
    checkScheduled_ = true;
    // After the layout pass that the change started, as a rendered frame would be.
    QTimer::singleShot(0, this, [this] { checkGeometry(); });
}

void WebviewSurface::checkGeometry()
{
    // Cleared before the early returns, or a check made while hidden or empty would block all
    // later ones.
    checkScheduled_ = false;
    if (!isVisible() || width() <= 0 || height() <= 0)
        return;
    // Offset and size stay in logical pixels, with the ratio passed beside them. An 800x600
    // surface at (100, 50) whose window moves 10 to the right yields (110, 50) with the same size,
    // which differs and is reported.
    const WebviewSurfaceGeometry now{QPointF(mapToGlobal(QPoint(0, 0))), devicePixelRatioF(), QSizeF(size())};
    if (reported_ == now)
        return;
    // Recorded before the report runs, so an equal check spawns no second one while the first
    // still waits.
    reported_ = now;
    scope_.spawn([this, now] { return report(now); }, "web view geometry");
}

Task<void> WebviewSurface::report(WebviewSurfaceGeometry geometry)
{
    if (!controller_)
        co_return;
    // Nothing goes to a view that does not exist yet; each changed triple reports on its own.
    const SharedFuture<void> ready = controller_->ready();
    co_await ready;
    // The controller may have been disposed of or destroyed during the wait, so the test before it
    // no longer counts.
    if (!controller_ || !controller_->isInitialized() || controller_->isDisposed())
        co_return;
    // Counts attempts, including those whose setSize throws.
    ++reportsSent_;
    try {
        co_await controller_->setSize(geometry.size, geometry.offset, geometry.ratio);
    } catch (const std::exception&) {
        // A view that went meanwhile has no place to be told about.
    }
}

// --- WebviewFocusCoordinator ---

WebviewFocusCoordinator& WebviewFocusCoordinator::instance()
{
    // Never deleted, so a surface destroyed late in the process can still unregister.
    static auto* coordinator = new WebviewFocusCoordinator;
    return *coordinator;
}

void WebviewFocusCoordinator::registerSurface(WebviewSurface* surface)
{
    surfaces_.insert(surface);
    focusConnections_.insert(surface, connect(&surface->controller(), &WebviewController::focusChanged, this,
                                              [this](bool focused) { onNativeFocusChanged(focused); }));
    if (installed_)
        return;
    installed_ = true;
    qApp->installEventFilter(this);
    appFocus_ = connect(qApp, &QApplication::focusChanged, this, [this] { onAppFocusChanged(); });
}

void WebviewFocusCoordinator::unregisterSurface(WebviewSurface* surface)
{
    surfaces_.remove(surface);
    // If the controller died first, its connection is already gone and this does nothing.
    disconnect(focusConnections_.take(surface));
    if (!surfaces_.isEmpty() || !installed_)
        return;
    installed_ = false;
    qApp->removeEventFilter(this);
    disconnect(appFocus_);
}

bool WebviewFocusCoordinator::appTextInputHasFocus()
{
    // The nearest text widget from the focus upwards decides: a read-only one answers false
    // without its parents being asked. No focus widget also gives false.
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (auto* line = qobject_cast<QLineEdit*>(w))
            return !line->isReadOnly();
        if (auto* text = qobject_cast<QTextEdit*>(w))
            return !text->isReadOnly();
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
            return !plain->isReadOnly();
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(w))
            return !spin->isReadOnly();
    }
    return false;
}

bool WebviewFocusCoordinator::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::TouchBegin) && watched->isWidgetType()) {
        // A press travels up the parents it is offered to: only its first delivery counts.
        const auto* input = static_cast<QInputEvent*>(event);
        // A press inside a surface may be passed on to a panel around it with the same timestamp.
        // Without this test the panel would count as outside and take the keyboard from the view
        // just pressed. lastPressSeen_ keeps a first press stamped 0 from passing as a repeat.
        if (input->timestamp() == lastPress_ && lastPressSeen_)
            return false;
        lastPress_ = input->timestamp();
        lastPressSeen_ = true;
        auto* widget = static_cast<QWidget*>(watched);
        for (WebviewSurface* surface : std::as_const(surfaces_))
            if (surface == widget || surface->isAncestorOf(widget))
                return false; // claimed by a web view
        releaseNativeFocusIfHeld();
    }
    // Every path returns false: the filter only observes, and the press still reaches its widget.
    return false;
}

void WebviewFocusCoordinator::releaseNativeFocusIfHeld()
{
    for (WebviewSurface* surface : std::as_const(surfaces_))
        if (WebviewController* c = surface->controllerIfAlive(); c && c->hasNativeFocus()) {
            // releaseFocus() is static and names no view, so one call is enough once a holder is
            // found.
            spawnDetached(WebviewController::releaseFocus(), "web view focus");
            return;
        }
}

void WebviewFocusCoordinator::onAppFocusChanged()
{
    if (appTextInputHasFocus())
        releaseNativeFocusIfHeld();
}

void WebviewFocusCoordinator::onNativeFocusChanged(bool focused)
{
    // The reverse order of onAppFocusChanged(): here a view gains focus while an app text input
    // already has it, and the input wins.
    if (focused && appTextInputHasFocus())
        spawnDetached(WebviewController::releaseFocus(), "web view focus");
}

} // namespace tallisk
