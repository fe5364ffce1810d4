#include "main.h"
#include "utils/log_text.h"

#include "platform/app_data_layout.h"
#include "utils/async/on_worker.h"
#include "app/admission_failure_listener.h"
#include "app/app_command_environment.h"
#include "app/app_quit.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/editor/cc_text_file_documents.h"
#include "app/coding/viewers/cc_image_status_bar.h"
#include "app/coding/cc_launch_targets.h"
#include "app/components/photo_cache.h"
#include "app/app_update.h"
#include "app/update_site.h"
#include "app/app_update_dialog.h"
#include "app/app_window_control.h"
#include "app/qv_app.h"
#include "app/resume_auth_refresher.h"
#include "app/startup_analytics.h"
#include "app/startup_error_hooks.h"
#include "bootstrap/app_registrar.h"
#include "bootstrap/state.h"
#include "app/network/network_status.h"
#include "feature_flags.h"
#include "memdir/secret_scanner.h"
#include "platform/update_launcher.h"
#include "platform/backend/backend_query.h"
#include "platform/preference_store.h"
#include "services/crash_recovery.h"
#include "utils/files/user_file_save.h"
#include "services/graceful_shutdown.h"
#include "services/session_memory/session_memory.h"
#include "setup.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/internal/builtin_internal_hooks.h"
#include "utils/hooks/internal/secret_scanner_hook.h"
#include "utils/hooks/outside_loop.h"
#include "utils/release_notes.h"
#include "utils/suggestions/skill_usage_store.h"
#include "utils/image/image_cache_manager.h"
#include "app/auth_scope.h"
#include "app/state/background_read_notices.h"
#include "app/menu/app_menu_host.h"
#include "keybindings/app_command.h"
#include "keybindings/app_commands.h"
#include "keybindings/keybinding_resolver.h"
#include "app/components/app_theme.h"
#include "app/state/analytics_events.h"
#include "app/state/app_language.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/preference_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_session_store.h"
#include "platform/secure_store.h"
#include "query_engine/personas.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_instance_startup.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/auth/last_login_account_store.h"
#include "services/auth/session_user_validator.h"
#include "services/debug/prompt_dump.h"
#include "services/diagnostics/diagnostic_evidence.h"
#include "services/diagnostics/diagnostic_evidence_store.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "services/diagnostics/journal_tool_diagnostics.h"
#include "bootstrap/plugin_autoupdate_start.h"
#include "app/secure_store_notice.h"
#include "platform/app_preferences.h"
#include "plugin_system/bundled_git.h"
#include "plugin_system/plugin_autoupdate.h"
#include "services/search/rg_binary_manager.h"
#include "services/work_environment/work_environment_manager.h"
#include "services/supabase/auth_admission_http_client.h"
#include "tools/file_tools_sandbox.h"
#include "utils/model/chat_endpoint.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/exception_text.h"

#include <QtCore/QEventLoopLocker>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>

#include <cstdio>
#include <utility>

namespace tallisk {

namespace {

// Ends when the work does, whichever way it ends.
Task<void> settled(SharedFuture<void> work)
{
    try {
        co_await work;
    } catch (...) {
    }
}

// Start-up and exit give diagnostics and the ripgrep install a bounded time; the work itself
// runs on after the wait gives up, so a slow disk never holds up the window or the exit.
Task<bool> waitAtMost(SharedFuture<void> work, int ms)
{
    auto wait = [work] { return settled(work); };
    co_return co_await withTimeout(wait, ms);
}

// Process-wide work (the journal, the ripgrep install) starts outside every task scope: the
// tasks it keeps running must not be cancelled when start-up is, at quit.
template <typename F>
SharedFuture<void> shareUnbound(F start)
{
    AsyncContext::Installed none(nullptr);
    return shareTask(start());
}

// The built-in hooks; the reply check among them uses the memory subsystem's credential rules.
void initBuiltinHooks()
{
    setSecretScanFunction([](const QString& text) {
        QStringList ids;
        for (const SecretMatch& m : scanForSecrets(text))
            ids << m.ruleId;
        return ids;
    });
    initBuiltinInternalHooks();
}

} // namespace

static_assert(AuthScope::kExitDatabaseCloseMs + AuthScope::kExitPendingCloseMs + AppMain::kSessionFlushMs
                      + AppMain::kCleanExitMarkMs
                  <= AppMain::kAccountCleanupMs,
              "the account clean-up's steps fit in its share of the exit cap");

const char* appVersion() noexcept
{
    return TALLISK_VERSION;
}

AppMain::AppMain(QStringList arguments, QMainWindow& window, QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)), window_(&window), running_(std::make_unique<QEventLoopLocker>())
{
}

AppMain::~AppMain()
{
    // The screens read the account state; they go first. The close listener calls quit.
    disposeDesktopCloseBehavior();
    delete root_.data();
    setAppCommandEnvironment(nullptr);
    setAppUpdateQuit(nullptr);
    // The endpoint is a QObject kept by the instance start-up; it goes with the services.
    if (holdsInstance_)
        DesktopInstanceStartup::release();
}

QvApp* AppMain::rootView() const
{
    return root_.data();
}

void AppMain::start()
{
    startupScope_.spawn([this] { return startUp(); }, "app.startup");
}

void AppMain::quit(int exitCode)
{
    if (quitting_)
        return;
    quitting_ = true;
    markAppQuitting();
    watchdog_ = std::make_unique<ExitWatchdog>(kExitWatchdogMs);
    if (window_)
        window_->hide();
    disposeDesktopCloseBehavior();
    scope_.spawn([this, exitCode] { return shutDown(exitCode); }, "app.exit");
}

void AppMain::requestQuit()
{
    if (quitting_)
        return;
    // Unsaved files are asked about on a window the user sees: one in the tray or minimised comes
    // back first, and so it does for a second Quit while the question is open.
    if (authScope_ && window_) {
        const QList<TabItem>& tabs = authScope_->container().read(openTabsProvider).value().tabs;
        // While a question is open the text it asks about is out of both.
        const std::optional<QString>& user = authScope_->userId();
        if (askingToQuit_ || (user && CcTextFileDocuments::holdsKeptText(*user)) || std::any_of(tabs.begin(), tabs.end(), [](const TabItem& t) { return t.isDirty; })) {
            showMainWindow(window_);
            std::fprintf(stderr, "[quit] unsaved files: asking on a %s window\n", window_->isVisible() ? "visible" : "hidden");
        }
    }
    if (askingToQuit_)
        return;
    askingToQuit_ = true;
    scope_.spawn([this]() -> Task<void> {
        bool go = true;
        if (authScope_ && window_) {
            auto settling = settleAllDirtyTabs(authScope_->container(), window_);
            go = co_await std::move(settling);
            // And what an ended session of this account left, when no sign-in took it back.
            if (const std::optional<QString> user = authScope_ ? authScope_->userId() : std::nullopt; go && window_ && user) {
                QPointer<QMainWindow> anchor = window_;
                auto keeping = CcTextFileDocuments::settleKeptText(*user, [anchor](TabItem tab, bool canSave) -> Task<DirtyTabChoice> {
                    if (!anchor)
                        co_return DirtyTabChoice::cancel;
                    auto asking = askAboutDirtyTab(anchor, std::move(tab), canSave);
                    co_return co_await std::move(asking);
                });
                go = co_await std::move(keeping);
            }
        }
        askingToQuit_ = false;
        if (go)
            quit();
    }, "app.quit.ask");
}

void AppMain::openArguments(QStringList arguments)
{
    if (arguments.isEmpty() || quitting_)
        return;
    if (!startupDone_) {
        argumentsToOpen_ << arguments;
        return;
    }
    if (!root_ || !authScope_)
        return;
    QPointer<QvApp> root = root_;
    QPointer<AuthScope> scope = authScope_.get();
    scope_.spawn([root, scope, arguments]() -> Task<void> {
        if (root && scope)
            co_await openLaunchArguments(root, arguments, scope->container());
    }, "app.open_arguments");
}

Task<void> AppMain::startUp()
{
    co_await startupScope_.enter();
    installStartupErrorHooks();
    installBackgroundReadNotices();
    const bool diagnosticsReady = co_await waitAtMost(shareUnbound([] { return Diagnostics::initialize(); }), 2000);
    setToolDiagnosticsSink(std::make_shared<JournalToolDiagnostics>());
    const DiagnosticOperation startup = Diagnostics::startOperation(
        QStringLiteral("app.startup"),
        Json{{"version", appVersion()}, {"arguments", qint64(arguments_.size())}});
    if (!diagnosticsReady)
        Diagnostics::tryRecord(QStringLiteral("diagnostics.initialize_timeout"), Json{{"timeout_ms", 2000}});
    try {
        startup.checkpoint(QStringLiteral("diagnostics_ready"));

        // A second start hands its activation to the running instance and ends here, before
        // its window ever shows.
        auto singleInstance = singleInstanceStartup(arguments_);
        const std::optional<int> handedOver = co_await std::move(singleInstance);
        if (quitting_ && !handedOver) {
            startup.finish(QStringLiteral("cancelled"));
            co_return;
        }
        if (handedOver) {
            startup.finish(QStringLiteral("skipped"), Json{{"reason", "handed_over"}});
            co_await waitAtMost(shareUnbound([] { return Diagnostics::shutdown(); }), 1000);
            Q_EMIT finished(*handedOver);
            running_.reset();
            co_return;
        }
        holdsInstance_ = true;
        QPointer<QMainWindow> target = window_;
        DesktopInstanceStartup::setOnActivate([target]() -> Task<void> {
            if (target) {
                target->showNormal();
                target->raise();
                target->activateWindow();
            }
            co_return;
        });
        startup.checkpoint(QStringLiteral("single_instance_ready"));
        AppRegistrar::bootstrap();
        makeStartupErrorHooksNetworkAware();

        // The window first, in the application's one theme; the account services follow behind it.
        if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
            AppTheme::install(*application);
        if (window_) {
            window_->setWindowTitle(QStringLiteral("Tallisk"));
            window_->resize(1280, 800);
            window_->show();
        }
        registerAppCommandsAndKeybindings();
        // The image viewer's own commands replace the lower layer's entries of the same ids.
        AppCommandRegistry::instance().registerAll(imagePreviewCommands());
        AppKeybindingRegistry::instance().registerAll(imagePreviewKeybindings());
        startup.checkpoint(QStringLiteral("global_init"));
        auto build = buildServices(startup);
        co_await std::move(build);
        if (quitting_) {
            startup.finish(QStringLiteral("cancelled"));
            co_return;
        }
        // The close button asks, hides to the tray or quits; the tray brings the window back.
        if (window_)
            installDesktopCloseBehavior(window_, [this] { requestQuit(); }, [this] {
                return authScope_ ? authScope_->container().read(composerDraftStoreProvider)->queuedCount() : 0;
            });
        startup.checkpoint(QStringLiteral("run_app"));
        if (window_) {
            root_ = new QvApp(*authScope_, nullptr, window_);
            window_->setCentralWidget(root_);
            QPointer<AuthScope> scope = authScope_.get();
            installLayoutWindowListener(window_, [scope]() -> StateContainer* { return scope ? &scope->container() : nullptr; });
        }
        if (window_)
            showSecureStoreNotice(window_.data(), *secrets_, appPreferences());
        startupDone_ = true;
        startup.finish();
        if (!argumentsToOpen_.isEmpty())
            openArguments(std::exchange(argumentsToOpen_, {}));
    } catch (const CancelledError&) {
        startup.finish(QStringLiteral("cancelled"));
        throw;
    } catch (...) {
        const auto error = std::current_exception();
        startup.finish(QStringLiteral("failure"), Json::object(), error);
        std::fprintf(stderr, "[init] start-up failed: %s\n", qPrintable(exceptionText(error)));
        quit(1);
    }
}

Task<void> AppMain::buildServices(const DiagnosticOperation& startup)
{
    co_await startupScope_.enter();
    // The application's one-time global initialisation, before any account is known.
    processstate::profileCheckpoint(QStringLiteral("init_start"));
    installBackendLogFilter();
    std::fprintf(stderr, "[init] start\n");
    // One store for every secret of the application, before anything keeps one.
    secrets_ = createSecureStore();
    setApplicationSecureStore(secrets_);
    FileToolsSandbox::warmAppDataRoot();
    // What an older build left open to other users of the machine is closed, on a worker while
    // start-up goes on: a large tree of plugins would hold it up, and what is made meanwhile is
    // owner-only already.
    auto tighten = [] { AppDataLayout::tightenOwnFolders(); };
    spawnDetached(onWorker<void>(std::move(tighten)), "tighten own folders");
    auto forget = [] { AppDataLayout::removeEarlierSharedFileHistory(); };
    spawnDetached(onWorker<void>(std::move(forget)), "remove earlier shared file history");
#ifdef Q_OS_UNIX
    // A save of a user's file that a kill of the last process cut short gets its old text back.
    std::function<void()> mend = [] { finishInterruptedUserFileSaves(); };
    spawnDetached(onWorker<void>(std::move(mend)), "finish interrupted saves");
#endif
    // Prompt dumps follow the process's feature flag, which is evaluated for the signed-in user.
    PromptDump::setFlagReader([](const QString&) { return isAiPromptLogEnabled(); });
    (void)shareUnbound([] { return PromptDump::pruneAll(); });
    // The device's preferences, before the first screen: its language above all.
    co_await AppLanguageStore::ensureInitialized();
    co_await TalliskImageCacheManager::ensureInitialized();
    ChatDisplayModeStore::ensureInitialized();
    ShowTopBarCreditsStore::ensureInitialized();
    LastUsedModelStore::instance().ensureInitialized();
    co_await LastUsedPersonaStore::ensureInitialized();
    LastLoginAccountStore::instance().ensureInitialized();
    initializeAppMenuPreferences();
    co_await WorkEnvironmentManager::instance().initialize();
    skillUsageStore().load();
    admission_ = std::make_unique<DesktopSessionAdmissionCoordinator>();
    admission_->prepare(true);

    createBackend();
    setProcessBackendClient(backend_.get());
    // Usage events (the start-up report among them) go to the backend for the signed-in user.
    QPointer<BackendClient> analyticsClient(backend_.get());
    setAnalyticsEventSink([analyticsClient](const QString& event, const Json& parameters) {
        if (analyticsClient)
            spawnDetached(logEvent(analyticsClient.data(), event, parameters), "analytics event");
    });
    setAppCommandAnalytics([](const QString& event, const Json& properties) {
        if (const AnalyticsEventSink& sink = analyticsEventSink())
            sink(event, properties);
    });
    processstate::profileCheckpoint(QStringLiteral("supabase_ready"));
    std::fprintf(stderr, "[init] supabase initialized\n");
    preconnectBackend();
    BackendClient* flagsClient = backend_.get();
    setFeatureFlagSource([flagsClient]() -> Task<Json> {
        BackendQuery query = flagsClient->from(QStringLiteral("feature_flags"));
        query.select(QStringLiteral("key,value,target_platforms,rollout_percentage")).eq(QStringLiteral("enabled"), true);
        co_return co_await query.execute();
    });
    spawnDetached(loadFeatureFlags(), "feature flags");
    setupGracefulShutdown();
    initBuiltinHooks();
    initSessionMemory(globalHookRegistry());
    wireSessionSetup();
    // A failed ripgrep install leaves the built-in search; it never fails the start.
    co_await waitAtMost(shareUnbound([] { return RgBinaryManager::instance().ensureReady(); }), 10000);
    if (quitting_)
        co_return;
    processstate::profileCheckpoint(QStringLiteral("init_complete"));
    std::fprintf(stderr, "[init] complete\n");
    for (const processstate::ProfileCheckpoint& c : processstate::profileReport())
        std::fprintf(stderr, "[init]   checkpoint %s: %lldms\n", qPrintable(c.name), static_cast<long long>(c.elapsedMs));

    startup.checkpoint(QStringLiteral("session_admission"));
    admission_->start(admissionClient_, true);
    failureListener_ = std::make_unique<AdmissionFailureListener>(admission_.get(), window_.data(), [this] { quit(); });
    authScope_ = std::make_unique<AuthScope>(AuthScope::Options{.client = backend_.get(), .admission = admission_.get()});
    wireSessionValidation();
    setAppCommandEnvironment(std::make_shared<RunningAppCommandEnvironment>(*authScope_, [this] { requestQuit(); }));
    // The update site's host is a build setting; without it no update is offered.
    AppUpdateService::configure({.downloadBase = updateDownloadBase(), .launcher = systemUpdateLauncher()});
    setAppUpdateQuit([this] { requestQuit(); });
    setBundledGitProvider(platformGitProvider());
    // One toast callback for the process; every sign-in run reports to it.
    onPluginsAutoUpdated([this](const QStringList& ids) { showPluginAutoupdateToast(window_.data(), ids); });

    // A kept session signs in again; the admission takes the account's lease first.
    sessions_ = new BackendSessionStore(&backend_->auth(), secrets_.get(), backend_.get());
    startupScope_.spawn([this] { return restoreSession(); }, "session restore");
}

Task<void> AppMain::restoreSession()
{
    co_await startupScope_.enter();
    const bool restored = co_await sessions_->restore();
    std::fprintf(stderr, "[init] session %s\n", restored ? "restored" : "none");
}

// The backend client with its HTTP stack: token refreshes get a time limit, and data requests
// wait for this instance to hold the account.
void AppMain::createBackend()
{
    backend_ = std::make_unique<BackendClient>(BackendConfig::fromEnvironment());
    backend_->setObjectName(QStringLiteral("backendClient"));
    PhotoCache::instance().setPeerStorageBase(QUrl(backend_->config().url + QStringLiteral("/storage/v1/object/")));
    admissionClient_ = new BackendAdmissionClient(&backend_->auth(), backend_.get());
    backend_->http().addInterceptor(RefreshTimeoutHttpClient::interceptor());
    DesktopSessionAdmissionCoordinator* admission = admission_.get();
    QPointer<BackendAdmissionClient> client(admissionClient_);
    // The backend goes before the coordinator, so the guard never outlives it.
    backend_->http().addInterceptor(
        AuthAdmissionHttpClient::interceptor([admission, client] { return admission->shouldBlockDataRequests(client.data()); }));
}

// Checks the stored session's user once it is admitted; network trouble never signs out.
void AppMain::wireSessionSetup()
{
    // What session setup needs of the hooks: the process's snapshots, registry, watcher and
    // outside-loop dispatch.
    SessionSetupServices s;
    s.initBuiltinInternalHooks = [] { initBuiltinHooks(); };
    s.initSessionMemory = [] { initSessionMemory(globalHookRegistry()); };
    s.markHooksSnapshotPending = [](const QString& id) { markHooksSnapshotPending(id); };
    s.captureHooksConfigSnapshot = [](const QString& id, const Json& config) {
        HooksConfig hooks;
        try {
            hooks = hooksSettingsFromJson(config);
        } catch (const std::exception& e) {
            // One malformed hook keeps the whole configuration out, as its reader reports.
            std::fprintf(stderr, "[init] hooks configuration ignored: %s\n", e.what());
        }
        captureHooksConfigSnapshot(id, hooks);
    };
    s.registerHookWatchPaths = [](const QString& account, const QString& sessionId, const QStringList& paths) {
        registerHookWatchPaths(account, sessionId, paths);
    };
    s.registerSessionTranscriptPath = [](const QString& id, const QString& path) { registerSessionTranscriptPath(id, path); };
    s.runSessionStartHooksOutsideLoop = [](const QString& id, const QString& source) {
        spawnDetached(runSessionStartHooksOutsideLoop(id, source), "SessionStart hooks");
    };
    s.initializeFileChangedWatcher = [](std::function<void(const QString&, const QString&)> onChange) {
        initializeFileChangedWatcher(std::move(onChange));
    };
    s.transcriptPathFor = [](const QString& id) { return transcriptPathFor(id); };
    s.dispatchOutsideLoop = [](HookInputPtr input, const QString& matchQuery) {
        spawnDetached(dispatchOutsideLoop(std::move(input), matchQuery), "FileChanged hooks");
    };
    s.checkForReleaseNotes = []() -> Task<void> {
        auto check = [] { return checkForReleaseNotes(); };
        const QStringList notes = co_await check();
        for (const QString& note : notes)
            std::fprintf(stderr, "[init] release note: %s\n", qPrintable(note));
    };
    setSessionSetupServices(std::move(s));
}

void AppMain::wireSessionValidation()
{
    BackendAuth* auth = &backend_->auth();
    validator_ = std::make_unique<SessionUserValidator>(auth, [] { reportNetworkFailure(); });
    SessionUserValidator* validator = validator_.get();
    DesktopSessionAdmissionCoordinator* admission = admission_.get();
    auto validateIfAdmitted = [auth, validator, admission] {
        const auto& session = auth->session();
        if (session && admission->isAdmitted(session->userId())) {
            validator->validate();
            spawnDetached(StartupAnalytics::reportOnce(session->userId()), "start-up analytics");
        }
    };
    QObject::connect(auth, &BackendAuth::authStateChanged, backend_.get(), [validator, validateIfAdmitted](AuthEvent event, SignOutReason) {
        validator->onAuthState(event);
        if (event == AuthEvent::InitialSession || event == AuthEvent::SignedIn) {
            reportNetworkSuccess();
            validateIfAdmitted();
        } else if (event == AuthEvent::TokenRefreshed) {
            reportNetworkSuccess();
        }
    });
    resumeRefresher_ = std::make_unique<ResumeAuthRefresher>(auth);
    // A suspended or hidden application may be ended without notice: the journal is written
    // out now (not awaited; a slow disk only delays it).
    if (qGuiApp) {
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, backend_.get(), [](Qt::ApplicationState s) {
            if (s != Qt::ApplicationSuspended && s != Qt::ApplicationHidden)
                return;
            Diagnostics::tryRecord(QStringLiteral("app.lifecycle"),
                                   Json{{"phase", s == Qt::ApplicationSuspended ? "paused" : "detached"}});
            (void)shareUnbound([] { return Diagnostics::journal().flush(); });
        });
    }
    QObject::connect(admission, &DesktopSessionAdmissionCoordinator::snapshotChanged, backend_.get(), validateIfAdmitted);
    validateIfAdmitted();
}

Task<void> AppMain::shutDown(int exitCode)
{
    co_await scope_.enter();
    // The account's part first, within what the cap leaves after the journal's part, so that
    // a slow disk can never cut the journal's close.
    SharedFuture<void> account = shareUnbound([this] { return cleanUpAccount(); });
    co_await waitAtMost(account, kAccountCleanupMs);
    // Evidence still queued is written if the disk allows it quickly; the rest is lost.
    SharedFuture<void> evidence = shareUnbound([] { return DiagnosticEvidence::store().flush(); });
    const bool evidenceWritten = co_await waitAtMost(evidence, kEvidenceFlushMs);
    if (!evidenceWritten)
        Diagnostics::record(QStringLiteral("diagnostics.evidence_exit_flush_failed"));
    co_await waitAtMost(shareUnbound([] { return Diagnostics::shutdown(); }), kJournalShutdownMs);
    Q_EMIT finished(exitCode);
    running_.reset();
}

// Shared rather than run inside a time limit's own scope: the journal writes these steps
// start must outlive the limit, or their events would be cut when it ends.
Task<void> AppMain::cleanUpAccount()
{
    if (authScope_) {
        AuthScope* scope = authScope_.get();
        SharedFuture<void> cleanup = shareUnbound([scope] { return scope->cleanupBeforeExit(); });
        co_await waitAtMost(cleanup, AuthScope::kExitDatabaseCloseMs + AuthScope::kExitPendingCloseMs);
    } else if (holdsInstance_) {
        DesktopInstanceStartup::closeBroker();
    }
    if (sessions_) {
        BackendSessionStore* sessions = sessions_;
        SharedFuture<void> flush = shareUnbound([sessions] { return sessions->flush(); });
        co_await waitAtMost(flush, kSessionFlushMs);
    }
    SharedFuture<void> mark = shareUnbound([]() -> Task<void> {
        try {
            co_await CrashRecovery::markCleanExit();
        } catch (const PreferenceStoreError&) {
        }
    });
    co_await waitAtMost(mark, kCleanExitMarkMs);
}

void AppMain::preconnectBackend()
{
    static bool started = false;
    if (started || !hasSupabase(backend_->config().url, backend_->config().anonKey))
        return;
    started = true;
    QNetworkRequest request(QUrl(backend_->config().url + QStringLiteral("/rest/v1/")));
    request.setTransferTimeout(10000);
    preconnect_ = std::make_unique<QNetworkAccessManager>();
    QNetworkReply* reply = preconnect_->head(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        if (reply->error() == QNetworkReply::NoError || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            std::fprintf(stderr, "[init] api preconnect success\n");
        reply->deleteLater();
    });
}

namespace {
QtMessageHandler g_previousHandler = nullptr;

void filterBackendLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The client's own complaint when a refresh fails; the session restore reports that case.
    if (message.contains(QLatin1String("Access token is expired and refreshing failed")))
        return;
    // Lines quote servers, pages and peers: their control characters reach the terminal escaped.
    if (g_previousHandler)
        g_previousHandler(type, context, logSafeText(message));
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, logSafeText(message))));
}
} // namespace

void AppMain::installBackendLogFilter()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_previousHandler = qInstallMessageHandler(filterBackendLog);
}

} // namespace tallisk
