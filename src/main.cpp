#include "main.h"

#include "app/admission_failure_listener.h"
#include "app/auth_scope.h"
#include "app/state/auth/auth_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_session_store.h"
#include "platform/secure_store.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_instance_startup.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/auth/last_login_account_store.h"
#include "services/auth/session_user_validator.h"
#include "services/diagnostics/diagnostics.h"
#include "services/diagnostics/journal_tool_diagnostics.h"
#include "services/search/rg_binary_manager.h"
#include "services/supabase/auth_admission_http_client.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QMainWindow>

#include <cstdio>
#include <memory>

namespace tallisk {

namespace {

struct WaitState {
    QPointer<QEventLoop> loop;
    bool done = false;
};

Task<void> watch(Task<void> task, std::shared_ptr<WaitState> state)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

// Start-up and exit wait a bounded time for diagnostics, spinning a local event loop so
// that the storage work can progress; a slow disk never holds up the window.
bool waitAtMost(Task<void> task, int ms)
{
    auto state = std::make_shared<WaitState>();
    spawnDetached(watch(std::move(task), state), "app.wait");
    if (state->done)
        return true;
    QEventLoop loop;
    state->loop = &loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    state->loop = nullptr;
    return state->done;
}

// The account services of this process, built once the instance continues.
struct AccountServices {
    BackendClient* backend = nullptr;
    BackendAdmissionClient* admissionClient = nullptr;
    std::unique_ptr<SecureStore> secrets;
    BackendSessionStore* sessions = nullptr;
    std::unique_ptr<SessionUserValidator> validator;
    QPointer<AuthScope> scope;
};

AccountServices& services()
{
    static AccountServices s;
    return s;
}

// The application's one-time global initialisation, before any account is known.
void init(const DiagnosticOperation& startup)
{
    FileToolsSandbox::warmAppDataRoot();
    LastLoginAccountStore::instance().ensureInitialized();
    DesktopSessionAdmissionCoordinator::instance().prepare(true);
    // A failed ripgrep install leaves the built-in search; it never fails the start.
    waitAtMost(RgBinaryManager::instance().ensureReady(), 10000);
    startup.checkpoint(QStringLiteral("init_complete"));
    std::fprintf(stderr, "[init] complete\n");
}

// The backend client with its HTTP stack: token refreshes get a time limit, and data requests
// wait for this instance to hold the account.
BackendClient* createBackend(QObject* parent, BackendAdmissionClient*& admissionClient)
{
    auto* backend = new BackendClient(BackendConfig::fromEnvironment(), parent);
    backend->setObjectName(QStringLiteral("backendClient"));
    admissionClient = new BackendAdmissionClient(&backend->auth(), backend);
    backend->http().addInterceptor(RefreshTimeoutHttpClient::interceptor());
    QPointer<BackendAdmissionClient> client(admissionClient);
    backend->http().addInterceptor(AuthAdmissionHttpClient::interceptor(
        [client] { return DesktopSessionAdmissionCoordinator::instance().shouldBlockDataRequests(client.data()); }));
    return backend;
}

// Checks the stored session's user once it is admitted; network trouble never signs out.
void wireSessionValidation(AccountServices& s)
{
    BackendAuth* auth = &s.backend->auth();
    // Stands in for the network banner, which is not part of this build yet.
    s.validator = std::make_unique<SessionUserValidator>(auth, [] {});
    SessionUserValidator* validator = s.validator.get();
    auto validateIfAdmitted = [auth, validator] {
        const auto& session = auth->session();
        if (session && DesktopSessionAdmissionCoordinator::instance().isAdmitted(session->userId()))
            validator->validate();
    };
    QObject::connect(auth, &BackendAuth::authStateChanged, s.backend, [validator, validateIfAdmitted](AuthEvent event, SignOutReason) {
        validator->onAuthState(event);
        if (event == AuthEvent::InitialSession || event == AuthEvent::SignedIn)
            validateIfAdmitted();
    });
    QObject::connect(&DesktopSessionAdmissionCoordinator::instance(), &DesktopSessionAdmissionCoordinator::snapshotChanged,
                     s.backend, validateIfAdmitted);
    validateIfAdmitted();
}

Task<void> restoreSession(QPointer<BackendSessionStore> sessions)
{
    if (!sessions)
        co_return;
    const bool restored = co_await sessions->restore();
    std::fprintf(stderr, "[init] session %s\n", restored ? "restored" : "none");
}

} // namespace

const char* appVersion() noexcept
{
    return TALLISK_VERSION;
}

std::optional<int> appMain(const QStringList& arguments, QMainWindow& window)
{
    waitAtMost(Diagnostics::initialize(), 2000);
    setToolDiagnosticsSink(std::make_shared<JournalToolDiagnostics>());
    const DiagnosticOperation startup = Diagnostics::startOperation(
        QStringLiteral("app.startup"),
        Json{{"version", appVersion()}, {"arguments", qint64(arguments.size())}});
    startup.checkpoint(QStringLiteral("diagnostics_ready"));

    // A second start hands its activation to the running instance and ends here.
    if (auto handedOver = runSingleInstanceStartup(arguments)) {
        startup.finish(QStringLiteral("skipped"), Json{{"reason", "handed_over"}});
        waitAtMost(Diagnostics::shutdown(), 1000);
        return handedOver;
    }
    QPointer<QMainWindow> target(&window);
    DesktopInstanceStartup::setOnActivate([target]() -> Task<void> {
        if (target) {
            target->showNormal();
            target->raise();
            target->activateWindow();
        }
        co_return;
    });
    startup.checkpoint(QStringLiteral("single_instance_ready"));
    init(startup);

    AccountServices& s = services();
    s.backend = createBackend(&window, s.admissionClient);
    setProcessBackendClient(s.backend);
    std::fprintf(stderr, "[init] backend %s\n", qPrintable(s.backend->config().url));

    startup.checkpoint(QStringLiteral("session_admission"));
    auto& admission = DesktopSessionAdmissionCoordinator::instance();
    admission.start(s.admissionClient, true);
    new AdmissionFailureListener(&admission, &window, [] { QCoreApplication::quit(); }, &window);
    s.scope = new AuthScope({.client = s.backend, .admission = &admission}, &window);
    wireSessionValidation(s);

    // A kept session signs in again; the admission takes the account's lease first.
    s.secrets = createSecureStore();
    s.sessions = new BackendSessionStore(&s.backend->auth(), s.secrets.get(), s.backend);
    spawnDetached(restoreSession(s.sessions), "session restore");
    window.setWindowTitle(QStringLiteral("Tallisk"));
    window.resize(1280, 800);
    window.show();
    startup.finish();
    return std::nullopt;
}

void appShutdown()
{
    AccountServices& s = services();
    if (s.scope)
        waitAtMost(s.scope->cleanupBeforeExit(), 4000);
    else
        DesktopInstanceStartup::closeBroker();
    if (s.sessions)
        waitAtMost(s.sessions->flush(), 1000);
    waitAtMost(Diagnostics::shutdown(), 1000);
}

} // namespace tallisk
