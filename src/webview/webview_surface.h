#pragma once

#include "webview/webview_controller.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

// Where a surface last told its native view it sits: global top-left, pixel ratio, size.
struct WebviewSurfaceGeometry {
    QPointF offset;
    double ratio = 1;
    QSizeF size;
    bool operator==(const WebviewSurfaceGeometry&) const = default;
};

// Shows one native web view inside the app window: an empty box until the view exists, then
// the view itself, told where it sits and how large it is whenever that changes. The native
// view takes its pointer input straight from the window; the surface shows the cursor it asks
// for and keeps the keyboard with the app's own text inputs (see WebviewFocusCoordinator).
// The controller belongs to its owner; the surface never disposes it.
class WebviewSurface : public QWidget {
    Q_OBJECT
public:
    WebviewSurface(WebviewController& controller, WebviewController::PermissionRequested permissionRequested, QWidget* parent = nullptr);
    ~WebviewSurface() override;

    WebviewController& controller() const { return *controller_; }
    // None once its owner disposed of it.
    WebviewController* controllerIfAlive() const { return controller_.data(); }
    // The native view while it is shown here.
    QWidget* nativeView() const { return native_; }
    const std::optional<WebviewSurfaceGeometry>& lastReportedGeometry() const { return reported_; }
    int reportsSent() const { return reportsSent_; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void mountNative();
    void scheduleGeometryCheck();
    void checkGeometry();
    Task<void> report(WebviewSurfaceGeometry geometry);

    QPointer<WebviewController> controller_;
    QPointer<QWidget> native_;
    QPointer<QWidget> watchedWindow_;
    std::optional<WebviewSurfaceGeometry> reported_;
    bool checkScheduled_ = false;
    int reportsSent_ = 0;
    TaskScope scope_;
};

// Keeps the keyboard sane between native views and the app: a press anywhere in the app
// outside every web view surface, or the focus moving to an app text input, takes the keyboard
// back from a native view that holds it. Installed while at least one surface exists.
class WebviewFocusCoordinator : public QObject {
    Q_OBJECT
public:
    static WebviewFocusCoordinator& instance();
    void registerSurface(WebviewSurface* surface);
    void unregisterSurface(WebviewSurface* surface);
    bool isInstalled() const { return installed_; }
    // Whether the app's focused widget edits text.
    static bool appTextInputHasFocus();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void releaseNativeFocusIfHeld();
    void onAppFocusChanged();
    void onNativeFocusChanged(bool focused);

    QSet<WebviewSurface*> surfaces_;
    QHash<WebviewSurface*, QMetaObject::Connection> focusConnections_;
    QMetaObject::Connection appFocus_;
    bool installed_ = false;
    quint64 lastPress_ = 0;
    bool lastPressSeen_ = false;
};

} // namespace tallisk
