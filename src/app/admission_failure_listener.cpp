#include "app/admission_failure_listener.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "services/auth/desktop_session_admission_coordinator.h"

#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace tallisk {

AdmissionFailureListener::AdmissionFailureListener(DesktopSessionAdmissionCoordinator* coordinator, QWidget* window,
                                                   std::function<void()> quit, QObject* parent)
    : QObject(parent), coordinator_(coordinator), window_(window), quit_(std::move(quit))
{
    connect(coordinator, &DesktopSessionAdmissionCoordinator::snapshotChanged, this, [this] { check(); });
    check();
}

AdmissionFailureListener::~AdmissionFailureListener() = default;

AppDialogRoute* AdmissionFailureListener::dialog() const
{
    return dialog_.data();
}

void AdmissionFailureListener::check()
{
    if (scheduled_ || !coordinator_->requiresExit())
        return;
    scheduled_ = true;
    // After the current frame, and again every 100 ms until the window can carry a dialog.
    QTimer::singleShot(0, this, [this] { showWhenReady(); });
}

void AdmissionFailureListener::showWhenReady()
{
    if (!window_ || !window_->isVisible()) {
        QTimer::singleShot(100, this, [this] { showWhenReady(); });
        return;
    }
    const DesktopAdmissionSnapshot& s = coordinator_->snapshot();
    const QString title = s.status == DesktopAdmissionStatus::conflict ? QStringLiteral("登录失败") : QStringLiteral("无法安全登录");
    auto* confirm = new AppActionButton(QStringLiteral("确认并退出"), AppActionKind::primary);
    auto* shell = new AppDialogShell({.title = title,
                                      .subtitle = s.message.value_or(QStringLiteral("账号准入检查失败。")),
                                      .actions = {confirm}});
    dialog_ = new AppDialogRoute(window_->window(), shell, false);
    confirm->onPressed([route = dialog_.data()] { route->close(QVariant(true)); });
    QObject::connect(dialog_, &AppDialogRoute::closed, this, [this] {
        if (quit_)
            quit_();
    });
}

} // namespace tallisk
