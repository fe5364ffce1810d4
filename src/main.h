#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

class QEventLoopLocker;
class QMainWindow;
class QNetworkAccessManager;

namespace tallisk {

class AdmissionFailureListener;
class AuthScope;
class BackendAdmissionClient;
class BackendClient;
class BackendSessionStore;
class DesktopSessionAdmissionCoordinator;
class DiagnosticOperation;
class ExitWatchdog;
class QvApp;
class ResumeAuthRefresher;
class SecureStore;
class SessionUserValidator;

// The application module. The host program makes one once the UI engine and the main window
// exist, and destroys it before the UI engine: it owns the account services (backend client,
// admission, account state), so none of them outlives the application object.
//
// Start-up and exit run as coroutines on the main event loop; nothing here waits by spinning
// an event loop of its own.
class AppMain : public QObject {
    Q_OBJECT
public:
    AppMain(QStringList arguments, QMainWindow& window, QObject* parent = nullptr);
    ~AppMain() override;

    // Begins start-up on the event loop: a second start hands its activation to the running
    // instance and finishes; otherwise the window shows and the account services follow.
    void start();
    // The one way out: hides the window, removes the tray, runs the exit clean-up (at most
    // 3 s in all), then emits finished(exitCode); a watchdog ends the process after 6 s if
    // that never comes. Later calls do nothing.
    void quit(int exitCode = 0);
    // The user's way out (the window, the tray, the quit command, an update): files with unsaved
    // changes are asked about first, and a cancel keeps the application running.
    void requestQuit();
    // The files and folders a start names (this one's, or a later start's handed over): opened
    // once start-up is done, each checked as outside input.
    void openArguments(QStringList arguments);

    static constexpr int kExitWatchdogMs = 6000;
    static constexpr int kExitCleanupCapMs = 3000;
    static constexpr int kEvidenceFlushMs = 300;
    static constexpr int kJournalShutdownMs = 1000;
    static constexpr int kAccountCleanupMs = kExitCleanupCapMs - kEvidenceFlushMs - kJournalShutdownMs;
    static constexpr int kSessionFlushMs = 300;
    static constexpr int kCleanExitMarkMs = 200;

    // The services, for the host and tests; null until start-up has built them.
    BackendClient* backend() const { return backend_.get(); }
    AuthScope* authScope() const { return authScope_.get(); }
    DesktopSessionAdmissionCoordinator* admission() const { return admission_.get(); }
    bool startupDone() const { return startupDone_; }
    QvApp* rootView() const;

Q_SIGNALS:
    // The process should end with this code: after a hand-over, or once quit's cleanup is done.
    void finished(int exitCode);

private:
    Task<void> startUp();
    Task<void> buildServices(const DiagnosticOperation& startup);
    Task<void> restoreSession();
    Task<void> shutDown(int exitCode);
    Task<void> cleanUpAccount();
    void preconnectBackend();
    static void installBackendLogFilter();
    void createBackend();
    void wireSessionSetup();
    void wireSessionValidation();

    QStringList arguments_;
    QStringList argumentsToOpen_; // named before start-up was done
    QPointer<QMainWindow> window_;
    // Declared in the order they may be destroyed last to first: each one below refers only
    // to those above it.
    std::unique_ptr<DesktopSessionAdmissionCoordinator> admission_;
    std::shared_ptr<SecureStore> secrets_;
    std::unique_ptr<BackendClient> backend_;
    BackendAdmissionClient* admissionClient_ = nullptr; // child of backend_
    BackendSessionStore* sessions_ = nullptr;           // child of backend_
    std::unique_ptr<SessionUserValidator> validator_;
    std::unique_ptr<ResumeAuthRefresher> resumeRefresher_;
    std::unique_ptr<AdmissionFailureListener> failureListener_;
    std::unique_ptr<AuthScope> authScope_;
    QPointer<QvApp> root_; // the window's central widget
    std::unique_ptr<QNetworkAccessManager> preconnect_;
    std::unique_ptr<ExitWatchdog> watchdog_;
    // Qt ends the event loop by itself once the last window closes (whatever
    // quitOnLastWindowClosed says, for widgets); this keeps it running until finished.
    std::unique_ptr<QEventLoopLocker> running_;
    bool startupDone_ = false;
    bool holdsInstance_ = false; // passed the single-instance check: the endpoint is ours
    bool quitting_ = false;
    bool askingToQuit_ = false;
    // Start-up's scope is not cancelled at quit (the journal writes it started would go with
    // it); start-up checks quitting_ after its waits instead.
    TaskScope startupScope_;
    TaskScope scope_;
};

const char* appVersion() noexcept;

} // namespace tallisk
