/*
 * Watches the coordinator's snapshots and, once one requires an exit, shows a dialog whose closing
 * runs the quit callback. check() notices the failure and hands over to showWhenReady(), which
 * retries by timer until the window is visible. Title and message are read when the dialog is
 * built, so they tell the state at that moment.
 */
#include "app/admission_failure_listener.h"
#include "app/components/account_overlays.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace tallisk {

AdmissionFailureListener::AdmissionFailureListener(DesktopSessionAdmissionCoordinator* coordinator, QWidget* window,
                                                   std::function<void()> quit, QObject* parent)
    : QObject(parent), coordinator_(coordinator), window_(window), quit_(std::move(quit))
{
    connect(coordinator, &DesktopSessionAdmissionCoordinator::snapshotChanged, this, [this] { check(); });
    // The coordinator may require an exit already, and then no further change need be signalled.
    check();
}

AdmissionFailureListener::~AdmissionFailureListener() = default;

AppDialogRoute* AdmissionFailureListener::dialog() const
{
    return dialog_.data();
}

void AdmissionFailureListener::check()
{
    // scheduled_ is never reset, so later snapshots start neither a second timer chain nor a
    // second dialog.
    if (scheduled_ || !coordinator_->requiresExit())
        return;
    scheduled_ = true;
    // After the current frame, and again every 100 ms until the window can carry a dialog.
    QTimer::singleShot(0, this, [this] { showWhenReady(); });
}

namespace {

// The coordinator's message: its own text on the first line, the failure's detail below.
QString shownMessage(const QString& message)
{
    QStringList lines = message.split(QLatin1Char('\n'));
    // Splitting an empty message still gives one empty entry, so first() has something to refer
    // to.
    lines.first() = I(lines.first());
    return lines.join(QLatin1Char('\n'));
}

} // namespace

void AdmissionFailureListener::showWhenReady()
{
    if (!window_ || !window_->isVisible()) {
        // The timer is bound to this, so destroying the listener ends the retries.
        QTimer::singleShot(100, this, [this] { showWhenReady(); });
        return;
    }
    const DesktopAdmissionSnapshot& s = coordinator_->snapshot();
    const QString title = s.status == DesktopAdmissionStatus::conflict ? I(QStringLiteral("Sign-in failed")) : I(QStringLiteral("Cannot sign in securely"));
    auto* confirm = new AppActionButton(I(QStringLiteral("Confirm and sign out")), AppActionKind::primary);
    auto* shell = new AppDialogShell({.title = title,
                                      .subtitle = s.message ? shownMessage(*s.message) : I(QStringLiteral("The account admission check failed.")),
                                      .actions = {confirm}});
    dialog_ = new AppDialogRoute(window_->window(), shell, false);
    // It tells why the session is ending, and closing it quits: it outlasts the account.
    keepAcrossAccounts(dialog_);
    // The button only closes the route; quitting hangs on the closed signal, so it follows however
    // the route comes to close.
    confirm->onPressed([route = dialog_.data()] { route->close(QVariant(true)); });
    QObject::connect(dialog_, &AppDialogRoute::closed, this, [this] {
        if (quit_)
            quit_();
    });
}

} // namespace tallisk
