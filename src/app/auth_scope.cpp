#include "app/auth_scope.h"
#include "app/settings/settings_target.h"

#include "services/work_environment/work_environment_manager.h"

#include "app/state/sync/sync_providers.h"
#include "app/app_quit.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/coding/editor/cc_text_file_documents.h"
#include "app/components/account_overlays.h"
#include "app/components/photo_cache.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/main_page/main_nav_bar.h"
#include "app/router/app_routes.h"
#include "utils/async/shared_task.h"

#include "app/network/network_status.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/cron_providers.h"
#include "app/state/hook_providers.h"
#include "app/state/settings_providers.h"
#include "platform/account_stores.h"
#include "platform/app_preferences.h"
#include "plugin_system/plugin_installers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_migrator.h"
#include "utils/failures.h"
#include "utils/hooks/file_changed_watcher.h"
#include "feature_flags.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_realtime.h"
#include "services/auth/desktop_instance_startup.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "platform/app_data_layout.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/auth/current_user_id_cache.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "app/state/auth/local_database_provider.h"
#include "utils/async/future.h"
#include "app/state/conversation/installed_conversation_sources.h"
#include "app/state/app_menu_inputs.h"
#include "bootstrap/plugin_autoupdate_start.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_options_storage.h"
#include "app/state/conversation/task_notification_sink.h"
#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/state/state_container.h"
#include "utils/suggestions/skill_usage_store.h"
#include "utils/time.h"
#include "utils/async/on_worker.h"
#include "utils/delay_timer.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QPointer>


namespace tallisk {

namespace {

// The step the backend client runs before a sign-out; the scope may be gone by then.
Task<void> saveSettingsOf(QPointer<AuthScope> scope)
{
    if (scope)
        co_await scope->saveUnsavedSettings();
}

QString overlayDraftKey(const QString& key)
{
    return QStringLiteral("overlay:") + key;
}

} // namespace

AuthScope::AuthScope(Options options, QObject* parent) : QObject(parent), options_(options), client_(options.client)
{
    imageCleanup_ = new DelayTimer(this);
    imageCleanup_->setSingleShot(true);
    connect(imageCleanup_, &DelayTimer::timeout, this, [this] {
        // Only for the account it was armed for, and only while that account is signed in.
        try {
            if (imageCleanupAccount_.isEmpty() || !container_ || signedInAccount(*container_) != imageCleanupAccount_)
                return;
        } catch (...) {
            return;
        }
        scope_.spawn([this, user = imageCleanupAccount_] { return cleanUpChatImages(user); }, "chat image clean-up");
    });
    buildContainer();
    if (client_) {
        QPointer<AuthScope> self(this);
        beforeSignOutKey_ = client_->auth().addBeforeSignOut([self] { return saveSettingsOf(self); });
        // The session ended, asked or not (an expiry keeps the account's id until another signs
        // in): nothing of it stays shown over whatever page comes next.
        connect(&client_->auth(), &BackendAuth::authStateChanged, this, [](AuthEvent event, SignOutReason) {
            if (event == AuthEvent::SignedOut)
                dismissAccountOverlays();
        });
    }
}

void AuthScope::endPluginAutoupdate()
{
    if (pluginAutoupdate_)
        pluginAutoupdate_->cancel();
    pluginAutoupdate_.reset();
}

AuthScope::~AuthScope()
{
    endPluginAutoupdate();
    setOverlayDrafts({});
    if (client_ && beforeSignOutKey_)
        client_->auth().removeBeforeSignOut(beforeSignOutKey_);
    installTaskNotificationSink({});
    cleanup_.disarm();
    disposeFriendMessageBridge();
    hookWatches_.reset();
    if (container_) {
        try {
            container_->dispose();
        } catch (...) {
        }
    }
}

void AuthScope::buildContainer()
{
    container_ = std::make_unique<StateContainer>(DiagnosticConfigurationObserver::instance());
    ++generation_;
    BackendClient* client = options_.client;
    DesktopSessionAdmissionCoordinator* admission = options_.admission;
    if (client)
        container_->overrideWith(supabaseClientProvider, [client](StateContainer&) { return client; });
    if (admission)
        container_->overrideWith(desktopAdmissionCoordinatorProvider, [admission](StateContainer&) { return admission; });
    // Before anything reads them: the first conversation is built over the real sources.
    installConversationSources(*container_);
    installAppMenuInputs(*container_, this);
    // Finished background work reaches its conversation in the account that is current.
    QPointer<AuthScope> self(this);
    installTaskNotificationSink([self]() -> StateContainer* { return self && self->container_ ? self->container_.get() : nullptr; });
    userId_ = container_->watch(currentUserIdProvider, this, [this] { onUserIdChanged(); }).value();
    // The account's unsaved files are held from the start, before any editor shows them, so that a
    // quit or a sign-out asks about them; made again when what they were made of is, so that what
    // the old ones kept comes back at once.
    container_->watch(textFileDocumentsProvider, this, [this, container = container_.get()] {
        if (container_.get() == container)
            container->read(textFileDocumentsProvider);
    });
    // Journal lines and hook watches follow who is signed in now: after an expiry the sign-in
    // page is nobody's, though the container still keeps the account's id.
    container_->watch(signedInAccountProvider, this, [this, container = container_.get()] {
        if (container_.get() == container)
            followSignedInAccount();
    });
    followSignedInAccount();
    // Journal lines are the account's whose container runs: through an expired session too, and
    // the old container's teardown is stamped before this one is built.
    Diagnostics::journal().setAccount(userId_);
    draftsOwner_ = userId_.value_or(QString());
    installOverlayDrafts();
    PhotoCache::instance().useAccount(userId_.value_or(QString()));
    PluginOptionSnapshots::useAccount(userId_.value_or(QString()));
    hookWatches_ = std::make_unique<AccountHookWatches>(*container_);
    WorkEnvironmentManager::instance().useAccount(userId_.value_or(QString()), userId_ ? legacyStoreOwner(appPreferences()) : QString());
    if (userId_) {
        openComposerDrafts(*container_, *userId_);
        cleanup_.arm(*container_);
        armChatImageCleanup(userId_);
        migrateLegacyPreferences(appPreferences(), *userId_);
        skillUsageStore().load(userId_);
        seedBackendClockFor(*userId_);
        scope_.spawn([this] { return migrateUserSettings(); }, "user settings migration");
        scope_.spawn([this, user = *userId_] { return startPluginServices(user); }, "plugin services");
    } else {
        cleanup_.disarm();
        armChatImageCleanup(std::nullopt);
    }
    // Network reports go to the notifier of the container that is current.
    setNetworkStatusHook(&container_->read(networkStatusProvider));
    // The sync controller follows this container's user from the start.
    container_->read(globalSyncControllerProvider);
    // Hooks raised outside a turn use the dispatcher of the current container; a rebuilt
    // registry (another user) gives a new one.
    container_->watch(hookDispatcherProvider, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                try {
                    if (container_)
                        container_->read(hookDispatcherProvider);
                } catch (...) {
                }
            },
            Qt::QueuedConnection);
    });
    // The friend list of the signed-in user starts when read; a change of user rebuilds it.
    container_->watch(friendshipsControllerProvider, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                try {
                    if (container_)
                        container_->read(friendshipsControllerProvider);
                } catch (...) {
                }
            },
            Qt::QueuedConnection);
    });
    wireFriendMessageNotifications();
    // Scheduled prompts run for the signed-in user: a change of user rebuilds the scheduler,
    // and reading it again (after the change has settled) starts the new one.
    container_->watch(cronSchedulerProvider, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                try {
                    if (container_)
                        container_->read(cronSchedulerProvider);
                } catch (...) {
                }
            },
            Qt::QueuedConnection);
    });
}

void AuthScope::followSignedInAccount()
{
    std::optional<QString> account;
    try {
        account = signedInAccount(*container_);
    } catch (...) {
        // A container being disposed of has nobody signed in.
    }
    // An expired account's FileChanged hooks run nothing over the sign-in page; its watches are
    // taken up again when it returns.
    FileChangedWatcher::instance().useAccount(account.value_or(QString()));
}

void AuthScope::installOverlayDrafts()
{
    QPointer<AuthScope> self(this);
    StateContainer* container = container_.get();
    auto current = [self, container] { return self && self->container_.get() == container; };
    OverlayDrafts drafts;
    drafts.account = [current, container]() -> std::optional<QString> {
        if (!current())
            return std::nullopt;
        try {
            return signedInAccount(*container);
        } catch (...) {
            return std::nullopt;
        }
    };
    // Into the drafts this container opened for the account, while it is that account's.
    drafts.keep = [self, current, container](const QString& account, const QString& key, const QString& text) {
        if (!current() || account.isEmpty() || self->draftsOwner_ != account)
            return;
        try {
            std::shared_ptr<ComposerDraftStore> store = container->read(composerDraftStoreProvider);
            store->setField(overlayDraftKey(key), &ComposerDraftRecord::text, text);
            store->flush();
        } catch (...) {
        }
    };
    drafts.take = [self, current, container](const QString& key) -> QString {
        if (!current() || self->draftsOwner_.isEmpty())
            return {};
        try {
            if (signedInAccount(*container) != self->draftsOwner_)
                return {};
            std::shared_ptr<ComposerDraftStore> store = container->read(composerDraftStoreProvider);
            const QString text = store->record(overlayDraftKey(key)).text;
            if (!text.isEmpty()) {
                store->setRecord(overlayDraftKey(key), ComposerDraftRecord());
                store->flush();
            }
            return text;
        } catch (...) {
            return {};
        }
    };
    setOverlayDrafts(std::move(drafts));
}

void AuthScope::wireFriendMessageNotifications()
{
    disposeFriendMessageBridge();
    QPointer<AuthScope> self(this);
    StateContainer* container = container_.get();
    friendBridge_ = std::make_unique<FriendMessageNotificationBridge>(
        *container_,
        [self, container](const QString& friendId) {
            if (self)
                self->openFriendChatFromNotification(container, friendId);
        },
        options_.friendNotifications);
    friendBridge_->start();
}

void AuthScope::disposeFriendMessageBridge()
{
    if (friendBridge_)
        friendBridge_->dispose();
    friendBridge_.reset();
}

void AuthScope::openFriendChatFromNotification(StateContainer* container, const QString& friendId)
{
    // A notification of an account that is gone opens nothing.
    if (container != container_.get())
        return;
    std::shared_ptr<AppRouter> router;
    try {
        router = container->read(appRouterProvider);
    } catch (const std::exception&) {
        return;
    }
    if (!router)
        return;
    try {
        container->read(chatSidebarTabProvider)->set(ChatSidebarTab::friends);
        container->read(activeFriendChatIdProvider).set(friendId);
    } catch (const std::exception&) {
    }
    // The window may wait in the tray.
    if (DesktopTray* tray = installedDesktopTray())
        tray->showWindow();
    router->go(QStringLiteral("/"));
}

void AuthScope::onUserIdChanged()
{
    const std::optional<QString> now = container_->read(currentUserIdProvider).value();
    const std::optional<QString> before = userId_;
    userId_ = now;
    PhotoCache::instance().useAccount(now.value_or(QString()));
    // Plugin values of the account that left are gone before anything of the next one loads.
    PluginOptionSnapshots::useAccount(now.value_or(QString()));
    // What the window shows of the account that left goes before anything of the next one.
    if (before && before != now)
        dismissAccountOverlays();
    // Signed in over a container that had no account: what was typed meanwhile goes with it. A
    // switch of account builds a new container, which opens that account's drafts.
    if (now && !before) {
        openComposerDrafts(*container_, *now);
        draftsOwner_ = *now;
    }
    if (now && now != before)
        container_->read(textFileDocumentsProvider).followAccount();
    if (now && now != before) {
        migrateLegacyPreferences(appPreferences(), *now);
        // The slash panel ranks skills by this account's use of them.
        skillUsageStore().load(now);
        armChatImageCleanup(now);
        seedBackendClockFor(*now);
        scope_.spawn([this] { return migrateUserSettings(); }, "user settings migration");
        scope_.spawn([this, user = *now] { return startPluginServices(user); }, "plugin services");
    }
    if (!now) {
        skillUsageStore().load(std::nullopt);
        armChatImageCleanup(std::nullopt);
    }
    if (!before && now)
        cleanup_.arm(*container_);
    // Flags are process-wide; every change of user reloads them for the new rollout bucket.
    if (before != now)
        spawnDetached(onFeatureFlagsAuthChanged(now), "feature flags");
    // Signing in keeps the container; leaving an account (sign-out or switch) replaces it, and
    // its lines keep its stamp until the next container is built.
    if (!before || before == now) {
        Diagnostics::journal().setAccount(now);
        return;
    }
    // The next account reads its own plugin registry from disk.
    InstalledPluginsManager::clearInstalledPluginsSnapshot();
    cleanup_.disarm();
    scope_.spawn([this] { return queue_.run([this] { return rebuild(); }); }, "auth scope rebuild");
}

void AuthScope::armChatImageCleanup(const std::optional<QString>& userId)
{
    if (!userId || userId->isEmpty()) {
        imageCleanup_->stop();
        imageCleanupAccount_.clear();
        return;
    }
    imageCleanupAccount_ = *userId;
    imageCleanup_->start(kChatImageCleanupDelayMs);
}

Task<void> AuthScope::cleanUpChatImages(QString userId)
{
    co_await scope_.enter();
    // The listing and deletes run on a worker, and their failures are of no interest to anyone.
    QFuture<int> work = QtConcurrent::run(blockingWorkPool(), [userId] {
        try {
            return cleanupChatImages(userId, Clock::system());
        } catch (...) {
            return 0;
        }
    });
    co_await awaitFuture(std::move(work));
}

Task<void> AuthScope::startPluginServices(QString userId)
{
    co_await scope_.enter();
    // The orphan clean-up deletes folders, so it runs on a worker; it ends before the
    // auto-update starts, which may install into the same cache.
    QFuture<void> cleaning = QtConcurrent::run(blockingWorkPool(), [userId] { PluginCache::cleanupOrphanedPluginVersionsInBackground(userId); });
    co_await awaitFuture(std::move(cleaning));
    // The account may have signed out meanwhile; a switch runs on the container now current.
    if (userId_ != userId || !container_)
        co_return;
    // Its downloads and git runs stop with the account: the watch is cancelled when it signs out.
    endPluginAutoupdate();
    const ArchiveWatch watch;
    pluginAutoupdate_ = std::make_unique<ArchiveWatch>(watch);
    StateContainer& container = *container_;
    spawnDetached(currentArchiveWatch().withValue(watch, [&] { return runPluginAutoupdate(container, userId); }), "plugin auto-update");
}

void AuthScope::seedBackendClockFor(const QString& userId)
{
    // The client this scope was given, if any: a process without a backend dates by its own clock.
    QPointer<BackendClient> client = options_.client;
    if (!client)
        return;
    std::shared_ptr<LocalDatabase> db = container_->read(localDatabaseProvider);
    scope_.spawn([db, userId, client] { return seedBackendClock(db, userId, client); }, "backend clock");
}

Task<void> AuthScope::migrateUserSettings()
{
    co_await scope_.enter();
    const quint64 generation = generation_;
    std::shared_ptr<UserSettingsController> controller;
    for (int attempt = 0; attempt < kSettingsMigrationAttempts; ++attempt) {
        // A replaced container belongs to an account that is gone.
        if (generation_ != generation || !container_)
            co_return;
        if (container_->read(userSettingsProvider).value()) {
            controller = container_->read(userSettingsControllerProvider);
            break;
        }
        co_await sleepFor(kSettingsMigrationRetryMs);
    }
    if (!controller)
        co_return;
    try {
        auto migrate = [&controller] { return UserSettingsMigrator::migrateLocalPrefs(&appPreferences(), controller.get()); };
        co_await migrate();
    } catch (const StateError&) {
        // The container went away meanwhile; the preferences stay for the next start.
    }
}

Task<void> AuthScope::rebuild()
{
    co_await scope_.enter();
    // Not from inside the notifier that is telling us: the rebuild disposes of it.
    co_await sleepFor(0);
    try {
        auto step = rebuildNow();
        co_await std::move(step);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
    }
}

Task<void> AuthScope::rebuildNow()
{
    co_await scope_.enter();
    DesktopSessionAdmissionCoordinator* admission =
        options_.admission ? options_.admission : &DesktopSessionAdmissionCoordinator::instance();
    const bool admissionEnabled = admission->snapshot().status != DesktopAdmissionStatus::disabled;
    try {
        if (options_.client)
            options_.client->realtime().removeAllChannels();
    } catch (...) {
        const auto error = std::current_exception();
        Diagnostics::tryRecord(QStringLiteral("auth.channel_cleanup_failure"), Json::object(), error);
        if (admissionEnabled)
            admission->failCleanup(exceptionText(error));
        co_return;
    }

    // Disposing of the container starts the tracked close of the old database. Whatever opened
    // over the window since the account left goes first.
    dismissAccountOverlays();
    endPluginAutoupdate();
    Q_EMIT containerAboutToBeReplaced();
    disposeFriendMessageBridge();
    hookWatches_.reset();
    std::unique_ptr<StateContainer> old = std::move(container_);
    try {
        old->dispose();
    } catch (...) {
        // Everything was disposed of all the same; the database close is tracked below.
    }
    old.reset();
    buildContainer();
    Q_EMIT containerReplaced();

    std::exception_ptr failure;
    try {
        auto closing = [] { return awaitShared(pendingLocalDatabaseClose()); };
        const bool closed = co_await withTimeout(closing, options_.databaseCloseWaitMs);
        if (!closed)
            throw TimeoutError(QStringLiteral("the previous account's database did not close in time"));
        co_await admission->releaseAfterAccountCleanup();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Diagnostics::tryRecord(QStringLiteral("auth.database_cleanup_failure"), Json::object(), failure);
        admission->failCleanup(exceptionText(failure));
    }
}

Task<void> AuthScope::saveUnsavedSettings()
{
    co_await scope_.enter();
    if (!container_ || !container_->isBuilt(userSettingsControllerProvider))
        co_return;
    std::shared_ptr<UserSettingsController> controller = container_->read(userSettingsControllerProvider);
    if (!controller || !controller->hasUnsavedChange())
        co_return;
    try {
        auto flush = [controller] { return controller->flush(); };
        co_await flush();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        Diagnostics::tryRecord(QStringLiteral("settings.final_save_failure"), Json::object(), std::current_exception());
    }
}

Task<void> AuthScope::cleanupBeforeExit()
{
    co_await scope_.enter();
    DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("app.exit"));
    // Beside the database close rather than before it: the settings go to the backend, the
    // database is local, and both share the exit's time.
    SharedFuture<void> settings = shareTask(saveUnsavedSettings());
    // Sync stops first: no pull or push may start on a database that is closing.
    try {
        if (container_)
            if (std::shared_ptr<GlobalSyncController> sync = container_->read(globalSyncControllerProvider))
                sync->onSignedOut();
    } catch (...) {
        Diagnostics::tryRecord(QStringLiteral("shutdown.sync_stop_failure"), Json::object(), std::current_exception());
    }
    std::shared_ptr<LocalDatabase> db;
    try {
        if (container_)
            db = container_->read(localDatabaseProvider);
    } catch (...) {
    }
    op.checkpoint(QStringLiteral("database_close"));
    if (db) {
        try {
            auto closing = [&] { return db->close(); };
            const bool closed = co_await withTimeout(closing, kExitDatabaseCloseMs);
            if (!closed)
                throw TimeoutError(QStringLiteral("closing the local database took longer than %1 ms").arg(kExitDatabaseCloseMs));
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            Diagnostics::tryRecord(QStringLiteral("database.close_failure"), Json::object(), std::current_exception());
        }
    }
    {
        auto pending = [] { return awaitShared(pendingLocalDatabaseClose()); };
        co_await withTimeout(pending, kExitPendingCloseMs);
    }
    op.checkpoint(QStringLiteral("broker_close"));
    DesktopInstanceStartup::closeBroker();
    // Last, so that a slow backend never holds up the local steps above.
    op.checkpoint(QStringLiteral("settings_save"));
    try {
        auto saving = [settings] { return awaitShared(settings); };
        co_await withTimeout(saving, kExitDatabaseCloseMs);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
    }
    op.finish();
}

} // namespace tallisk
