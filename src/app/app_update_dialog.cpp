/*
 * Offers an available update in a dialog and carries it from download to the app's quit. A check
 * asked for by the user and a stored notice both end in showAppUpdateDialog, which keeps at most
 * one dialog open and finishes when that dialog is gone. Inside it, start() launches the coroutine
 * run(), which awaits the service's install and moves the phase on, while refresh() redraws every
 * widget from phase, progress and failure. The open dialog and the quit hook are static state in
 * this file, so the hook has to be set before an installation ends for the app to quit.
 */
#include "app/app_update_dialog.h"
#include "utils/shown_failure.h"
#include "app/components/account_overlays.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/state/app_update_notice.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"
#include "utils/network_error.h"
#include "utils/release_notes.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

// Empty until setAppUpdateQuit fills it, so run() tests it before the call.
std::function<void()>& quitSlot()
{
    static std::function<void()> quit;
    return quit;
}

// The one dialog on screen. The route pointer turns null by itself when the route is destroyed;
// the future lets a second caller wait for the same closing.
struct OpenDialog {
    QPointer<AppDialogRoute> route;
    std::optional<SharedFuture<void>> closed;
};
OpenDialog& openDialog()
{
    static OpenDialog d;
    return d;
}

// These names are not translated, as they belong to the raw detail under the sentence. The switch
// has no default, so a compiler can warn when a kind is added; generic leaves it and ends as
// "Error".
QString updateKindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::network: return QStringLiteral("NetworkError");
    case ErrorKind::file: return QStringLiteral("FileError");
    case ErrorKind::parse: return QStringLiteral("FormatError");
    case ErrorKind::database: return QStringLiteral("DatabaseError");
    case ErrorKind::cancelled: return QStringLiteral("CancelledError");
    case ErrorKind::timeout: return QStringLiteral("TimeoutError");
    case ErrorKind::generic: break;
    }
    return QStringLiteral("Error");
}

// The raw reason under the sentence: the error's kind and message, and the address it came from.
QString updateFailureDetail(const Error& e)
{
    // Callers may pass any Error by reference, so the cast finds out whether there is an address
    // to add. A file error with the message "disk full" gives "FileError: disk full"; a network
    // error with an address gets ", uri=" and that address after it.
    const auto* network = dynamic_cast<const NetworkError*>(&e);
    return updateKindName(e.kind()) + QStringLiteral(": ") + e.message()
           + (network && !network->uri().isEmpty() ? QStringLiteral(", uri=") + network->uri() : QString());
}

struct UpdateFailureShown {
    QString sentence;
    QString detail; // empty: the sentence says all
};

// A sentence in the interface language for each kind of failure, worded when it is shown; the
// update's own failures are that sentence already.
UpdateFailureShown updateFailureShown(std::exception_ptr failure)
{
    // Rethrowing lets the catch clauses sort the failure by type. The first one that matches wins,
    // so the worded and network errors must stand before Error, their base, or they would get its
    // general sentences.
    try {
        std::rethrow_exception(failure);
    } catch (const AppUpdateWordedError& e) {
        return {e.sentence(), {}};
    } catch (const NetworkError& e) {
        QString sentence;
        // The order decides: a timeout comes before the status, and 500 is tested before 400
        // because 503 passes both tests. So 503 reads as unavailable, 404 as no longer offered,
        // and a failure with a status below 400 as a connection problem.
        if (e.failure() == NetworkFailure::timeout || e.kind() == ErrorKind::timeout)
            sentence = I(QStringLiteral("The download of the update stopped answering. Please try again."));
        else if (e.httpStatus() >= 500)
            sentence = I(QStringLiteral("The update site is not available right now. Please try again later."));
        else if (e.httpStatus() >= 400)
            sentence = I(QStringLiteral("The update site does not offer this package any more. Please check for updates again later."));
        else
            sentence = I(QStringLiteral("The update could not be downloaded. Check your network connection and try again."));
        return {sentence, updateFailureDetail(e)};
    } catch (const Error& e) {
        // The update's own codes are tested before the kind, as they say more about what went
        // wrong.
        QString sentence;
        if (e.code() == QLatin1String(kAppUpdateWriteFailed))
            sentence = I(QStringLiteral("The update could not be saved. Check that the disk has free space, then try again."));
        else if (e.code() == QLatin1String(kAppUpdatePackageUnreadable))
            sentence = I(QStringLiteral("The downloaded update package is damaged. Please try again."));
        else if (e.kind() == ErrorKind::timeout)
            sentence = I(QStringLiteral("The download of the update stopped answering. Please try again."));
        else
            sentence = I(QStringLiteral("Update failed"));
        return {sentence, updateFailureDetail(e)};
    } catch (const std::exception&) {
        return {I(QStringLiteral("Update failed")), shownFailureText(std::current_exception())};
    } catch (...) {
    }
    // Reached by a thrown value that is no std::exception. It has no text to show, and the empty
    // detail keeps the detail label hidden.
    return {I(QStringLiteral("Update failed")), {}};
}

} // namespace

// What one attempt needs: the scope that run() is spawned in and the signal that cancel() fires.
// start() replaces the signal but keeps the scope.
struct AppUpdateDialog::Running {
    TaskScope scope;
    AbortSignal cancel;
};

// Replaces any hook set before. Without one, a finished installation leaves the dialog in its
// installing phase and nothing here ends the app.
void setAppUpdateQuit(std::function<void()> quit)
{
    quitSlot() = std::move(quit);
}

AppUpdateDialog::AppUpdateDialog(AppUpdateInfo info, std::function<void()> onClear, std::function<void(bool)> onUpdating,
                                 AppUpdateDialogOptions options, QWidget* parent)
    : QWidget(parent), info_(std::move(info)), onClear_(std::move(onClear)), onUpdating_(std::move(onUpdating)), options_(options),
      running_(std::make_unique<Running>())
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* versions = plainLabel(I(QStringLiteral("Current {current} → latest {latest}"),
                                  {{QStringLiteral("current"), AppUpdateService::environment().runningVersion.isEmpty()
                                                                   ? QString::fromLatin1(kAppVersion)
                                                                   : AppUpdateService::environment().runningVersion},
                                   {QStringLiteral("latest"), info_.version}}));
    versions->setObjectName(QStringLiteral("appUpdateVersions"));
    versions->setWordWrap(true);
    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("appUpdateProgress"));
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    status_ = new QLabel;
    status_->setTextFormat(Qt::PlainText);
    status_->setObjectName(QStringLiteral("appUpdateStatus"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_ = new QLabel;
    detail_->setTextFormat(Qt::PlainText);
    detail_->setObjectName(QStringLiteral("appUpdateDetail"));
    detail_->setWordWrap(true);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setVisible(false);
    QFont small = detail_->font();
    small.setPixelSize(11);
    detail_->setFont(small);
    skip_ = new AppActionButton(I(QStringLiteral("Skip this version")), AppActionKind::text);
    skip_->setObjectName(QStringLiteral("appUpdateIgnore"));
    later_ = new AppActionButton(I(QStringLiteral("Later")), AppActionKind::secondary);
    later_->setObjectName(QStringLiteral("appUpdateLater"));
    update_ = new AppActionButton(I(QStringLiteral("Update now")), AppActionKind::primary);
    update_->setObjectName(QStringLiteral("appUpdateNow"));
    cancel_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel_->setObjectName(QStringLiteral("appUpdateCancel"));
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(skip_);
    row->addStretch(1);
    row->addWidget(later_);
    row->addWidget(cancel_);
    row->addWidget(update_);
    column->addWidget(versions);
    column->addWidget(bar_);
    column->addWidget(status_);
    column->addWidget(detail_);
    column->addLayout(row);
    // The shell is sized once: every phase keeps the room of the largest one.
    status_->setMinimumHeight(status_->fontMetrics().lineSpacing() * 3);
    // A short status stays at the top of the three reserved lines instead of floating in their
    // middle.
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // refresh() hides these by phase; keeping their space stops the rest of the layout from moving
    // when it does.
    for (QWidget* w : std::initializer_list<QWidget*>{bar_, status_, later_, update_}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }

    // The version is recorded as ignored before the notice is cleared and the dialog closed.
    skip_->onPressed([this] {
        AppUpdateService::ignoreVersion(info_.version);
        if (onClear_)
            onClear_();
        close();
    });
    later_->onPressed([this] { close(); });
    update_->onPressed([this] { start(); });
    cancel_->onPressed([this] { cancel(); });
    // The failure is worded again in the new language, its sentence and its detail.
    watchI18n(this, [this] { refresh(); });
    refresh();
    // A resumed update starts once the dialog has been drawn.
    if (options_.autoStart)
        QTimer::singleShot(0, this, [this] { start(); });
}

// Defined here because destroying the unique_ptr needs the full type of Running, which only this
// file has.
AppUpdateDialog::~AppUpdateDialog() = default;

// The filter is what brings the route's key presses to eventFilter(); without it the Escape rule
// there has no effect.
void AppUpdateDialog::setRoute(AppDialogRoute* route)
{
    route_ = route;
    route->installEventFilter(this);
}

bool AppUpdateDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Escape may not close it while the update runs.
    if (watched == route_ && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
        && (phase_ == Phase::downloading || phase_ == Phase::installing))
        return true;
    // In the idle and error phases Escape passes through to the route.
    return QWidget::eventFilter(watched, event);
}

void AppUpdateDialog::close()
{
    if (route_)
        route_->close();
}

// Entered from the update button, which is also Retry after an error, and from the timer of a
// resumed update. The phase test keeps a second call from starting a parallel installation.
void AppUpdateDialog::start()
{
    if (phase_ == Phase::downloading || phase_ == Phase::installing)
        return;
    // Paired with the onUpdating(false) in run(), which follows however the installation ends.
    if (onUpdating_)
        onUpdating_(true);
    phase_ = Phase::downloading;
    progress_ = 0;
    failure_ = nullptr;
    // An attempt needs its own signal: one fired by an earlier Cancel would still count as
    // aborted, and run() reads that to recognise the user's cancel.
    running_->cancel = AbortSignal();
    refresh();
    running_->scope.spawn([this] { return run(); }, "app update install");
}

// Only fires the signal. The phase goes back to idle later, when run() receives the cancellation;
// once installing has begun, this does nothing.
void AppUpdateDialog::cancel()
{
    if (phase_ == Phase::downloading)
        running_->cancel.abort();
}

Task<void> AppUpdateDialog::run()
{
    co_await running_->scope.enter();
    // Copied into the coroutine, so it can still be called if the dialog, and its member with it,
    // is destroyed during the await.
    std::function<void(bool)> onUpdating = onUpdating_;
    QPointer<AppUpdateDialog> self(this);
    std::exception_ptr failed;
    std::optional<AppUpdateInstallOutcome> outcome;
    try {
        std::function<void()> onInstalling = [self] {
            if (self) {
                // From here Cancel is hidden and cancel() has no effect.
                self->phase_ = Phase::installing;
                self->refresh();
            }
        };
        std::function<void(double)> onProgress = [self](double p) {
            if (self) {
                self->progress_ = p;
                self->refresh();
            }
        };
        Task<AppUpdateInstallOutcome> installing = AppUpdateService::install(info_, onInstalling, onProgress, running_->cancel);
        outcome = co_await std::move(installing);
    } catch (...) {
        // Kept rather than handled here, so that success and failure both pass through the
        // onUpdating(false) below.
        failed = std::current_exception();
    }
    // Must come before the test of self: otherwise a dialog destroyed midway would leave its owner
    // marked as updating.
    if (onUpdating)
        onUpdating(false);
    // Everything below touches members, which are gone if the dialog is.
    if (!self)
        co_return;
    // An empty outcome, left by a failure, does not equal quitting and falls through to the error
    // handling.
    if (outcome == AppUpdateInstallOutcome::quitting) {
        if (quitSlot())
            quitSlot()();
        co_return;
    }
    if (failed && isCancellation(failed) && running_->cancel.isAborted()) {
        // Cancelled by the user: back to the offer.
        phase_ = Phase::idle;
        refresh();
        co_return;
    }
    // A cancellation the user did not ask for is passed on to the scope instead of being shown as
    // a failed update.
    if (failed && isCancellation(failed))
        std::rethrow_exception(failed);
    phase_ = Phase::error;
    failure_ = failed;
    refresh();
}

// Sets each widget from the current state alone, so it can be called at any time, in any phase and
// after a change of language.
void AppUpdateDialog::refresh()
{
    const bool busy = phase_ == Phase::downloading || phase_ == Phase::installing;
    bar_->setVisible(busy);
    // The bar counts in thousandths: progress 0.4567 becomes 457, while the status text rounds it
    // to 46%. Until the first progress arrives, the range 0 to 0 makes Qt show a busy bar without
    // a position.
    if (phase_ == Phase::downloading && progress_ > 0) {
        bar_->setRange(0, 1000);
        bar_->setValue(int(std::lround(progress_ * 1000)));
    } else {
        bar_->setRange(0, 0);
    }
    QPalette palette = status_->palette();
    // The normal colour is taken from the dialog, not from the label, which may still be red from
    // an earlier error.
    palette.setColor(QPalette::WindowText, phase_ == Phase::error ? QColor(AppColors::danger) : this->palette().color(QPalette::WindowText));
    status_->setPalette(palette);
    switch (phase_) {
    case Phase::idle: status_->clear(); break;
    case Phase::downloading:
        setPlainText(status_, I(QStringLiteral("Downloading {percent}%"), {{QStringLiteral("percent"), QString::number(std::lround(progress_ * 100))}}));
        break;
    case Phase::installing: status_->setText(I(QStringLiteral("Installing, the app restarts automatically…"))); break;
    case Phase::error:
        setPlainText(status_, failure_ ? updateFailureShown(failure_).sentence : I(QStringLiteral("Update failed")));
        break;
    }
    const QString detail = phase_ == Phase::error && failure_ ? updateFailureShown(failure_).detail : QString();
    if (!detail.isEmpty())
        setPlainText(detail_, I(QStringLiteral("Original error: {error}"), {{QStringLiteral("error"), detail}}));
    detail_->setVisible(!detail.isEmpty());
    status_->setVisible(phase_ != Phase::idle);
    // Skipping is offered only before an attempt; after a failure the choice is Later or Retry.
    skip_->setVisible(!busy && options_.allowIgnore && phase_ == Phase::idle);
    later_->setVisible(!busy);
    update_->setVisible(!busy);
    update_->setText(phase_ == Phase::error ? I(QStringLiteral("Retry")) : I(QStringLiteral("Update now")));
    cancel_->setVisible(phase_ == Phase::downloading);
}

// Finishes when the dialog closes, not when it appears. The context must not be null, since its
// window becomes the parent of the route.
Task<void> showAppUpdateDialog(QWidget* context, AppUpdateInfo info, std::function<void()> onClear,
                               std::function<void(bool)> onUpdating, AppUpdateDialogOptions options)
{
    OpenDialog& open = openDialog();
    // A second call opens nothing: its own info and callbacks go unused and it waits for the
    // dialog already there. The future is copied first because closing resets the shared record
    // during the wait.
    if (open.route && open.closed) {
        SharedFuture<void> pending = *open.closed;
        co_await pending;
        co_return;
    }
    auto* body = new AppUpdateDialog(info, std::move(onClear), std::move(onUpdating), options);
    auto* shell = new AppDialogShell({.title = options.autoStart ? I(QStringLiteral("Resume the unfinished update"))
                                                                 : I(QStringLiteral("New version available")),
                                      .body = body});
    auto* route = new AppDialogRoute(context->window(), shell, false);
    route->setObjectName(QStringLiteral("appUpdateDialog"));
    // An update is the installation's, whoever is signed in.
    keepAcrossAccounts(route);
    body->setRoute(route);
    Completer<void> closed;
    open.route = route;
    open.closed = closed.future();
    QPointer<AppDialogRoute> mine(route);
    // Connected to both signals, so a route destroyed without closing still releases the waiting
    // callers. The comparison protects a newer dialog: when an old route is destroyed after
    // another has opened, the record belongs to the new one and stays. It is reset before
    // completion, so a caller that resumes finds no dialog open.
    auto forget = [closed, mine]() mutable {
        if (openDialog().route == mine || !openDialog().route)
            openDialog() = {};
        closed.complete();
    };
    QObject::connect(route, &AppDialogRoute::closed, route, forget);
    QObject::connect(route, &QObject::destroyed, forget);
    SharedFuture<void> done = closed.future();
    co_await done;
}

bool appUpdateDialogOpen()
{
    return !openDialog().route.isNull();
}

namespace {

// The callbacks hold the coordinator weakly: they neither keep it alive nor fail once it is gone.
// Both callers keep their own shared pointer while they await this, so the reference stays valid.
Task<void> showUpdate(QWidget* context, const std::shared_ptr<AppUpdateCoordinator>& coordinator, AppUpdateInfo update)
{
    std::weak_ptr<AppUpdateCoordinator> weak = coordinator;
    std::function<void()> clearNotice = [weak] {
        if (auto c = weak.lock())
            c->clearNotice();
    };
    std::function<void(bool)> setUpdating = [weak](bool updating) {
        if (auto c = weak.lock())
            c->setUpdating(updating);
    };
    Task<void> showing = showAppUpdateDialog(context, std::move(update), std::move(clearNotice), std::move(setUpdating));
    co_await std::move(showing);
}

} // namespace

Task<void> checkForAppUpdate(QWidget* context, std::shared_ptr<AppUpdateCoordinator> coordinator)
{
    QPointer<QWidget> view(context);
    // Ends without a message when a check or an update is already under way; the tests below it do
    // tell the user why nothing can be checked.
    if (!view || !coordinator || coordinator->isBusy() || appUpdateDialogOpen())
        co_return;
    if (AppUpdateService::environment().downloadBase.isEmpty()) {
        AppToast::info(view, I(QStringLiteral("This build has no update source, so it cannot check for updates.")));
        co_return;
    }
    if (!AppUpdateService::environment().launcher) {
        AppToast::info(view, I(QStringLiteral("This system does not support installing updates.")));
        co_return;
    }
    std::optional<AppUpdateInfo> update;
    try {
        Task<std::optional<AppUpdateInfo>> checking = coordinator->check(false);
        update = co_await std::move(checking);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        if (view)
            AppToast::error(view, I(QStringLiteral("Update check failed. Please try again later.")));
        co_return;
    }
    // The widget may have been destroyed while the check was awaited.
    if (!view)
        co_return;
    if (!update) {
        AppToast::success(view, I(QStringLiteral("You are up to date")));
        co_return;
    }
    Task<void> showing = showUpdate(view, coordinator, *update);
    co_await std::move(showing);
}

// Opens the dialog from the stored notice without asking the update site again. Nothing is awaited
// before the context is used, so it needs no guarded pointer here.
Task<void> showNoticedAppUpdate(QWidget* context, std::shared_ptr<AppUpdateCoordinator> coordinator)
{
    if (!context || !coordinator || coordinator->isBusy() || appUpdateDialogOpen() || !coordinator->notice())
        co_return;
    Task<void> showing = showUpdate(context, coordinator, *coordinator->notice());
    co_await std::move(showing);
}

} // namespace tallisk
