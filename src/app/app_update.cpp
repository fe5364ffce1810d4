#include "app/app_update.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

AppUpdateSource& sourceSlot()
{
    static AppUpdateSource s;
    return s;
}

// The dialog that is open, and what its callers wait for.
struct OpenDialog {
    QPointer<AppDialogRoute> route;
    std::optional<SharedFuture<void>> closed;
};
OpenDialog& openDialog()
{
    static OpenDialog d;
    return d;
}

// Runs the installation for one dialog; the dialog may close (or go with its window) meanwhile.
Task<void> runUpdate(QPointer<AppDialogRoute> route, QPointer<QLabel> status, QPointer<AppActionButton> button,
                     AppUpdateNotice notice, std::function<void()> onClear, std::function<void(bool)> onUpdating)
{
    onUpdating(true);
    std::exception_ptr failed;
    try {
        const AppUpdateSource& source = AppUpdateService::source();
        if (!source.install)
            throw Error(ErrorKind::generic, QStringLiteral("Updates cannot be installed on this system"),
                        QStringLiteral("update_unsupported"));
        std::function<Task<void>(AppUpdateNotice)> install = source.install;
        co_await install(notice);
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        failed = std::current_exception();
    }
    onUpdating(false);
    if (!failed) {
        onClear();
        if (route)
            route->close();
        co_return;
    }
    if (status)
        status->setText(I(QStringLiteral("Update failed: {error}"), {{QStringLiteral("error"), exceptionText(failed)}}));
    if (button)
        button->setLoading(false);
}

} // namespace

void AppUpdateService::setSource(AppUpdateSource source)
{
    sourceSlot() = std::move(source);
}

const AppUpdateSource& AppUpdateService::source()
{
    return sourceSlot();
}

Task<std::optional<AppUpdateNotice>> AppUpdateService::pendingRetry()
{
    if (!sourceSlot().pendingRetry)
        co_return std::nullopt;
    std::function<Task<std::optional<AppUpdateNotice>>()> pending = sourceSlot().pendingRetry;
    try {
        co_return co_await pending();
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
    }
    co_return std::nullopt;
}

Task<std::optional<AppUpdateNotice>> AppUpdateCoordinator::check(bool startup)
{
    if (checking_ || updating_ || !AppUpdateService::source().check)
        co_return std::nullopt;
    checking_ = true;
    std::function<Task<std::optional<AppUpdateNotice>>(bool)> check = AppUpdateService::source().check;
    std::optional<AppUpdateNotice> found;
    try {
        found = co_await check(startup);
    } catch (...) {
        checking_ = false;
        throw;
    }
    checking_ = false;
    if (found)
        setNotice(*found);
    co_return found;
}

void AppUpdateCoordinator::setNotice(AppUpdateNotice notice)
{
    notice_ = std::move(notice);
    Q_EMIT changed();
}

void AppUpdateCoordinator::clearNotice()
{
    notice_.reset();
    Q_EMIT changed();
}

void AppUpdateCoordinator::setUpdating(bool updating)
{
    updating_ = updating;
    Q_EMIT changed();
}

const Provider<std::shared_ptr<AppUpdateCoordinator>> appUpdateCoordinatorProvider(
    QStringLiteral("appUpdateCoordinatorProvider"), [](StateContainer&) { return std::make_shared<AppUpdateCoordinator>(); });

Task<void> showAppUpdateDialog(QWidget* context, AppUpdateNotice notice, std::function<void()> onClear,
                               std::function<void(bool)> onUpdating, AppUpdateDialogOptions options)
{
    OpenDialog& open = openDialog();
    if (open.route && open.closed) {
        SharedFuture<void> pending = *open.closed;
        co_await pending;
        co_return;
    }

    auto* status = new QLabel(notice.notes);
    status->setObjectName(QStringLiteral("appUpdateStatus"));
    status->setWordWrap(true);
    QList<QWidget*> actions;
    AppActionButton* ignore = nullptr;
    if (options.allowIgnore) {
        ignore = new AppActionButton(I(QStringLiteral("Ignore this version")), AppActionKind::text);
        ignore->setObjectName(QStringLiteral("appUpdateIgnore"));
        actions << ignore << AppDialogShell::hSpacer(8);
    }
    auto* later = new AppActionButton(I(QStringLiteral("Later")), AppActionKind::secondary);
    later->setObjectName(QStringLiteral("appUpdateLater"));
    auto* update = new AppActionButton(I(QStringLiteral("Update now")), AppActionKind::primary);
    update->setObjectName(QStringLiteral("appUpdateNow"));
    actions << later << AppDialogShell::hSpacer(8) << update;
    auto* shell = new AppDialogShell(
        {.title = I(QStringLiteral("Update available")),
         .subtitle = I(QStringLiteral("Version {version} is ready to install."), {{QStringLiteral("version"), notice.version}}),
         .children = {status},
         .actions = actions});
    auto* route = new AppDialogRoute(context->window(), shell, false);
    route->setObjectName(QStringLiteral("appUpdateDialog"));

    Completer<void> closed;
    open.route = route;
    open.closed = closed.future();
    QObject::connect(route, &AppDialogRoute::closed, route, [closed]() mutable { closed.complete(); });
    QObject::connect(route, &QObject::destroyed, [closed]() mutable { closed.complete(); });

    // The installation belongs to the dialog: it stops when the dialog goes.
    auto* tasks = new QObject(route);
    auto scope = std::make_shared<TaskScope>();
    QObject::connect(tasks, &QObject::destroyed, [scope] { scope->cancel(); });
    auto start = [route = QPointer<AppDialogRoute>(route), status = QPointer<QLabel>(status),
                  button = QPointer<AppActionButton>(update), notice, onClear, onUpdating, scope] {
        if (button)
            button->setLoading(true);
        scope->spawn([=] { return runUpdate(route, status, button, notice, onClear, onUpdating); }, "app update");
    };
    update->onPressed(start);
    later->onPressed([route] { route->close(); });
    if (ignore) {
        ignore->onPressed([route, onClear] {
            onClear();
            route->close();
        });
    }
    if (options.autoStart)
        start();

    SharedFuture<void> done = closed.future();
    co_await done;
}

} // namespace tallisk
