/*
 * Runs the diagnostic export from the menu command to the saved zip, as one coroutine that waits
 * on dialogs in turn: consent, capture of the configuration, save location, then the archive with
 * a progress view. Each dialog hands its answer back through a Completer, which is also completed
 * when the dialog is destroyed, so the wait ends either way. A process-wide flag admits one export
 * at a time. The account read at the start is compared again after each wait, and a shared stop
 * flag joins the Stop button, the end of that session and the removal of a finished file.
 */
#include "app/menu/app_diagnostic_export.h"
#include "platform/account_stores.h"
#include "platform/app_preferences.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/menu/app_diagnostic_configuration.h"
#include "app/state/auth/auth_providers.h"
#include "keybindings/app_command.h"
#include "services/diagnostics/diagnostic_export.h"
#include "services/diagnostics/diagnostic_export_context.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QVariant>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Handed out by reference so that the export can write the flag that diagnosticExportRunning
// reads. It is a plain bool without a lock, so both belong on the same thread.
bool& runningFlag()
{
    static bool running = false;
    return running;
}

// The defaults mean refusal: a dialog that ends without an answer leaves them as they are.
struct ExportChoice {
    bool confirmed = false;
    bool includeDumps = false;
};

// Plain text keeps characters such as < or & in a file path from being read as markup. The label
// has no parent until the caller adds it to a layout.
QLabel* textLabel(const QString& text, const char* name, int size, bool muted)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(size);
    l->setFont(f);
    if (muted) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, QColor(0x6b, 0x72, 0x80));
        l->setPalette(p);
    }
    return l;
}

// The type of the value the route closes with carries the answer: a map means Export, anything
// else means no. Cancel sends a bool and a destroyed dialog an invalid QVariant, so neither can
// pass for consent.
Task<ExportChoice> askToExport(QWidget* root, bool signedIn)
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(10);
    // An account's records leave only with an export its own signed-in session asks for: whoever
    // uses the machine signed out gets nobody's.
    if (signedIn)
        layout->addWidget(textLabel(I(QStringLiteral("The export includes the signed-in account's conversations and request records.")), "diagnosticExportBody", 13, false));
    else
        layout->addWidget(textLabel(I(QStringLiteral("Not signed in: only logs and settings are exported, no account's conversations or records.")),
                                    "diagnosticExportBody", 13, false));
    // Crash dumps are written by Windows only: elsewhere there is nothing to attach.
    QCheckBox* dumps = nullptr;
#if defined(Q_OS_WIN)
    dumps = new QCheckBox(I(QStringLiteral("Attach Windows crash dumps")));
    dumps->setObjectName(QStringLiteral("diagnosticExportDumps"));
    layout->addWidget(dumps);
    layout->addWidget(textLabel(I(QStringLiteral("They may hold sensitive memory contents and are not attached by default.")), "diagnosticExportDumpsHint", 12, true));
#endif

    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel->setObjectName(QStringLiteral("diagnosticExportCancel"));
    auto* confirm = new AppActionButton(I(QStringLiteral("Export")), AppActionKind::primary);
    confirm->setObjectName(QStringLiteral("diagnosticExportConfirm"));
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("Export Diagnostic Logs")),
                                      .subtitle = I(QStringLiteral("Exports the last 7 days of logs, the related conversations and the settings, to help find a problem.")),
                                      .body = body,
                                      .actions = {cancel, AppDialogShell::hSpacer(8), confirm}});
    shell->setObjectName(QStringLiteral("diagnosticExportDialog"));
    auto* route = new AppDialogRoute(root->window(), shell);
    cancel->onPressed([route] { route->close(QVariant(false)); });
    // Off Windows there is no checkbox and dumps is null, which gives false here.
    confirm->onPressed([route, dumps] {
        QVariantMap v;
        v["dumps"] = dumps && dumps->isChecked();
        route->close(v);
    });
    // Completed by whichever comes first. The destroyed handler covers a dialog deleted without
    // closing, for instance along with its window; without it the coroutine would never resume.
    Completer<QVariant> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant& v) mutable { done.complete(v); });
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(QVariant()); });
    auto closed = done.future();
    const QVariant v = co_await closed;
    ExportChoice choice;
    if (v.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = v.toMap();
        choice.confirmed = true;
        choice.includeDumps = m.value("dumps").toBool();
    }
    co_return choice;
}

// Gives the chosen path, or an empty string when the dialog goes away without a choice.
Task<QString> askWhereToSave(QWidget* root, QString defaultName)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    auto* dialog = newFileDialog(root->window(), I(QStringLiteral("Save Diagnostic Logs")), QDir(folder).filePath(defaultName),
                                   QStringLiteral("zip (*.zip)"));
    dialog->setObjectName(QStringLiteral("diagnosticExportSaveDialog"));
    // Cancelling emits no fileSelected. The deletion on close is what fires destroyed and so ends
    // the wait with an empty path; without this attribute a cancelled dialog would leave the
    // export waiting and its running flag set.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // A name typed without an extension gets one: "logs" becomes "logs.zip".
    dialog->setDefaultSuffix(QStringLiteral("zip"));
    dialog->setWindowModality(Qt::WindowModal);
    Completer<QString> chosen;
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& file) mutable { chosen.complete(file); });
    QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable { chosen.complete(QString()); });
    // Returns at once, unlike exec, so the event loop goes on while the coroutine is suspended.
    dialog->open();
    auto selected = chosen.future();
    QString path = co_await selected;
    co_return path;
}

QString stepText(DiagnosticExportProgress::Step step)
{
    using Step = DiagnosticExportProgress::Step;
    switch (step) {
    case Step::collecting: return I(QStringLiteral("Collecting the logs"));
    case Step::summarising: return I(QStringLiteral("Summarising problems"));
    case Step::conversations: return I(QStringLiteral("Gathering the related conversations"));
    case Step::compressing: return I(QStringLiteral("Compressing"));
    case Step::writing: return I(QStringLiteral("Writing the file"));
    }
    return QString();
}

// Shown while the archive is made: the step it is at and a Stop that ends it, leaving no file.
class ExportProgressDialog {
public:
    // Builds the dialog and shows the first step straight away, before the export has reported
    // one.
    explicit ExportProgressDialog(QWidget* root)
    {
        auto* body = new QWidget;
        auto* layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 8, 0, 0);
        step_ = textLabel(QString(), "diagnosticExportStep", 13, false);
        layout->addWidget(step_);
        auto* stop = new AppActionButton(I(QStringLiteral("Stop export")), AppActionKind::secondary);
        stop->setObjectName(QStringLiteral("diagnosticExportStop"));
        auto* shell = new AppDialogShell({.title = I(QStringLiteral("Exporting diagnostic logs…")), .body = body, .actions = {stop}});
        shell->setObjectName(QStringLiteral("diagnosticExportProgress"));
        route_ = new AppDialogRoute(root->window(), shell, false);
        // Stopping is a request: the view closes now, while the archive work ends when it next
        // asks stopRequested.
        stop->onPressed([this] {
            *stopped_ = true;
            close();
        });
        show(DiagnosticExportProgress::Step::collecting);
    }
    ~ExportProgressDialog() { close(); }

    // Counts from one for the reader, so a step of value 0 reads "Step 1 of". This needs the
    // enumerators to be consecutive and in working order. After Stop the label may be gone while
    // steps are still reported, hence the null check.
    void show(DiagnosticExportProgress::Step step)
    {
        if (step_)
            step_->setText(I(QStringLiteral("Step {n} of {total}: {step}…"), {{QStringLiteral("n"), QString::number(int(step) + 1)},
                                                                              {QStringLiteral("total"), QString::number(DiagnosticExportProgress::steps)},
                                                                              {QStringLiteral("step"), stepText(step)}}));
    }
    // Runs a second time from the destructor after a Stop, so it has to cope with a route that is
    // already deleted.
    void close()
    {
        if (route_)
            route_->close();
    }
    // Shared rather than a plain member, because the export reads the flag after the dialog object
    // is gone.
    std::shared_ptr<bool> stopped() const { return stopped_; }

private:
    // Qt may delete the widgets before this object ends; the QPointers then turn null.
    QPointer<AppDialogRoute> route_;
    QPointer<QLabel> step_;
    std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
};

// The end of a successful export names the file, until the user closes it.
void confirmExported(QWidget* root, const QString& path)
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->addWidget(textLabel(QDir::toNativeSeparators(path), "diagnosticExportSavedPath", 13, false));
    auto* done = new AppActionButton(I(QStringLiteral("Done")), AppActionKind::primary);
    done->setObjectName(QStringLiteral("diagnosticExportDone"));
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("Diagnostic logs exported")),
                                      .subtitle = I(QStringLiteral("Send this file to whoever helps you with the problem.")),
                                      .body = body,
                                      .actions = {done}});
    shell->setObjectName(QStringLiteral("diagnosticExportSaved"));
    // Nobody waits for this dialog, so the export ends and a new one may start while it is still
    // open.
    auto* route = new AppDialogRoute(root->window(), shell);
    done->onPressed([route] { route->close(QVariant(true)); });
}

// Says nothing when the overlay has been destroyed in the meantime.
void toast(const QPointer<QWidget>& overlay, const QString& text, AppToastType type, std::optional<int> duration = {})
{
    if (overlay)
        AppToast::showOnOverlay(overlay, text, AppToastOptions{.type = type, .durationMs = duration});
}

// Three outcomes: signed in as "alice" gives "alice" and true, signed out or no container gives
// nullopt and false, a failed lookup gives nullopt and true. The flag, not the id, therefore tells
// whether a session is assumed.
std::optional<QString> signedInUser(StateContainer* c, bool& signedIn)
{
    signedIn = false;
    if (!c)
        return std::nullopt;
    try {
        const std::optional<QString> id = signedInAccount(*c);
        signedIn = id.has_value();
        return id;
    } catch (...) {
        // Unknown counts as signed in: the dialog then never offers other accounts.
        signedIn = true;
        return std::nullopt;
    }
}

} // namespace

// True from before the consent dialog until the coroutine ends, the time spent waiting for the
// user included.
bool diagnosticExportRunning()
{
    return runningFlag();
}

// 2031-02-03 04:05:06.789 is first "2031-02-03T04:05:06.789", loses everything from the dot on and
// becomes "diagnostics_2031-02-03T04-05-06.zip". The colons must go because Windows does not allow
// them in file names. An invalid time yields "diagnostics_.zip".
QString diagnosticExportFileName(const QDateTime& localTime)
{
    QString stamp = localTime.toString(Qt::ISODateWithMs);
    const qsizetype dot = stamp.indexOf(u'.');
    if (dot >= 0)
        stamp.truncate(dot);
    stamp.replace(u':', u'-');
    return QStringLiteral("diagnostics_") + stamp + QStringLiteral(".zip");
}

// Failures end here as a record and a toast, so the caller's task completes normally; cancellation
// is the exception and is passed on.
Task<void> exportDiagnosticLogs(AppCommandInvocation invocation, StateContainer* container)
{
    if (runningFlag())
        co_return;
    // The widget can be destroyed during any of the waits below, so a raw pointer would not do.
    QPointer<QWidget> root = invocation.rootContext;
    if (!root)
        co_return;
    const QPointer<QWidget> overlay = AppToast::captureOverlay(root);
    runningFlag() = true;
    // Resets the flag on every way out, exceptions included. It stands after the early returns: a
    // refused second call must not clear the flag of the export still running.
    struct Clear {
        ~Clear() { runningFlag() = false; }
    } clear;
    StateContainer* c = container ? container : invocation.ref;

    try {
        bool signedIn = false;
        const std::optional<QString> account = signedInUser(c, signedIn);
        // The export is the asking account's: once its session ends (or the container goes)
        // nothing more of it is gathered, and a file already written goes.
        const std::weak_ptr<void> life = c ? c->lifetime() : std::weak_ptr<void>();
        // Started as "alice", this turns false once the account reads "bob" or nobody. An export
        // started signed out stays valid even if someone signs in later. The lifetime is tested
        // before c is used, as the raw pointer may dangle by then; a null c never gets that far,
        // since it counts as signed out.
        auto stillTheirs = [c, life, account, signedIn] {
            if (!signedIn)
                return true;
            if (life.expired())
                return false;
            try {
                return signedInAccount(*c) == account;
            } catch (...) {
                return false;
            }
        };
        Task<ExportChoice> asking = askToExport(root, signedIn);
        const ExportChoice choice = co_await asking;
        // The user may have signed out or closed the window while the dialog was open.
        if (!choice.confirmed || !root || !stillTheirs())
            co_return;

        DiagnosticExportContext context;
        try {
            if (!c)
                throw std::runtime_error("no state container");
            context = captureDiagnosticConfigurationFromContainer(*c);
        } catch (...) {
            Diagnostics::record(QStringLiteral("diagnostics.host_snapshot_failed"), Json::object(), std::current_exception());
            // The identity capture is noexcept, so this fallback cannot itself fail the export.
            // Without a container the omissions are filled in by hand.
            if (c)
                context = captureDiagnosticIdentityFromContainer(*c);
            else
                context.hostOmissions = {QStringLiteral("configuration:unavailable"), QStringLiteral("identity:not_initialized")};
            toast(overlay, I(QStringLiteral("Some settings could not be collected; the logs and conversations are exported as usual.")), AppToastType::info);
        }
        // Replaces whatever the capture found with the account read before the consent dialog, the
        // one stillTheirs compares against.
        context.userId = signedIn ? account : std::nullopt;
        context.legacyAccount = legacyStoreOwner(appPreferences());

        Task<QString> choosing = askWhereToSave(root, diagnosticExportFileName(QDateTime::currentDateTime()));
        const QString path = co_await choosing;
        if (path.isEmpty() || !stillTheirs())
            co_return;
        // Shown until the outcome replaces it.
        auto progressView = std::make_shared<ExportProgressDialog>(root);
        const std::shared_ptr<bool> stopped = progressView->stopped();
        DiagnosticExportProgress progress;
        // A strong pointer in the callback would keep the view alive after the reset below, and
        // with it the dialog, which closes in the destructor.
        std::weak_ptr<ExportProgressDialog> view = progressView;
        progress.onStep = [view](DiagnosticExportProgress::Step step) {
            if (auto v = view.lock())
                v->show(step);
        };
        // An ended session sets the same flag as the Stop button, and nothing clears it: signing
        // in again after it was noticed does not revive the export.
        progress.stopRequested = [stopped, stillTheirs] {
            if (!stillTheirs())
                *stopped = true;
            return *stopped;
        };
        bool finished = false;
        // An exception after a stop is taken as its result and leads to the "stopped" message; any
        // other goes to the outer handler.
        try {
            Task<QString> saving = DiagnosticExport::saveZip(path, std::move(context), choice.includeDumps, nullptr, nullptr, progress);
            co_await saving;
            finished = true;
        } catch (...) {
            if (!*stopped)
                throw;
        }
        // Drops the last strong reference, which closes the dialog before the outcome appears. On
        // a failure, unwinding does the same before the error toast.
        progressView.reset();
        // The session may have ended since the last time stopRequested was asked.
        if (!stillTheirs())
            *stopped = true;
        // Stopped after the last step: the file it wrote goes too.
        if (*stopped) {
            // Removes the file only if saveZip completed. After an exception the path is left
            // alone here, as it may still name an older file.
            if (finished)
                QFile::remove(path);
            toast(overlay, I(QStringLiteral("Export stopped; no file was saved.")), AppToastType::info);
            co_return;
        }
        toast(overlay, I(QStringLiteral("Exported")), AppToastType::success);
        if (root)
            confirmExported(root, path);
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        Diagnostics::record(QStringLiteral("diagnostics.export_failed"), Json::object(), std::current_exception());
        toast(overlay, I(QStringLiteral("The export failed. Please try again.")), AppToastType::error);
    }
}

} // namespace tallisk
