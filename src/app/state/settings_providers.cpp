/*
 * Builds the settings values that the app reads: the signed-in user's document, the managed
 * settings, a project's stored layers and the results merged from them. Providers track the
 * account, document and managed settings they depend on, while project-bound ones also watch the
 * project's rows and invalidate themselves when one changes. Loads run through loadAsync, so
 * readers meet a loading, data or failure state. Permission updates go out through the applier,
 * which invalidates the project values once a layer is written. Disposal removes the watches and
 * sets flags that stop callbacks still queued.
 */
#include "app/state/settings_providers.h"

#include "app/components/app_toast.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "bootstrap/state.h"
#include "platform/app_data_layout.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "utils/time.h"
#include "platform/standard_folders.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/sync/sync_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/supabase_settings_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_repository.h"
#include "services/state/session_scope.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"
#include "utils/permissions/permission_context.h"
#include "utils/settings/project_layers.h"
#include "utils/settings/settings_layers.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

// Shared by the three notices below, which each stay up for 12 seconds.
constexpr int kSetAsideNoticeMs = 12000;

// One fixed key is enough because only the signed-in user's own row is watched under it; watch and
// unwatch must use the same key.
const QString kUserSettingsWatchKey = QStringLiteral("userSettings");

// No managed settings become an empty object, so readers can look up keys without first checking
// for a value.
Json readManaged()
{
    return loadManagedFileSettings().value_or(Json::object());
}

// Only the exact string "disable" under permissions counts. A boolean true, another spelling or a
// permissions entry that is not an object all give false.
bool managedDisablesBypass(const Json& managed)
{
    auto it = managed.find("permissions");
    if (it == managed.end() || !it->is_object())
        return false;
    auto d = it->find("disableBypassPermissionsMode");
    return d != it->end() && d->is_string() && d->get<std::string>() == "disable";
}

// Every local change starts the current conversation's ConfigChange hooks without waiting.
void raiseConfigChange()
{
    const std::optional<QString> sessionId = processstate::sessionIdOrNone();
    if (!sessionId || sessionId->isEmpty())
        return;
    // Held by a shared pointer because the detached hooks can still be running after this function
    // has returned.
    auto input = std::make_shared<ConfigChangeInput>();
    input->sessionId = *sessionId;
    input->transcriptPath = transcriptPathFor(*sessionId);
    spawnDetached(dispatchOutsideLoop(input, QStringLiteral("user_settings")), "ConfigChange hooks");
}

} // namespace

// The base class gets the first reading, so a value exists before the timer starts. From then on
// the settings are polled every rereadMs milliseconds.
ManagedSettingsNotifier::ManagedSettingsNotifier(int rereadMs) : Notifier<Json>(readManaged()), timer_(new QTimer(this))
{
    // The text of the last published value. Each reading is compared with it, so an unchanged one
    // wakes no listener.
    text_ = toJsonText(value());
    QObject::connect(timer_, &QTimer::timeout, this, [this] {
        Json now = readManaged();
        QString text = toJsonText(now);
        if (text == text_)
            return;
        // Updated before set, so text_ already matches the new value when listeners run.
        text_ = std::move(text);
        set(std::move(now));
    });
    timer_->start(rereadMs);
}

// Gives a clock that follows the backend's time, for comparing changes made on different devices.
// The offset is asked for at each call, so a later correction takes effect without a new function.
std::function<qint64()> backendNowMs(BackendClient* client)
{
    return [guarded = QPointer<BackendClient>(client)] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // With a device time of 10000 and an offset of 1500 this gives 11500. Once the client is
        // destroyed the guarded pointer is null and the plain device time is used.
        return guarded ? now + guarded->http().clockOffsetAgainst(Clock::system()).ms() : now;
    };
}

void showSettingsSetAside(const QStringList& keys)
{
    // Often told after a reconnect, while another application has the focus.
    QWidget* window = backgroundNoticeWindow();
    // Without a window the notice is dropped, not kept for later.
    if (!window)
        return;
    AppToast::showOnOverlay(window->window(),
                            I(QStringLiteral("A settings change made on this device gave way to a later one made on another device: {keys}"),
                              {{QStringLiteral("keys"), keys.join(QStringLiteral(", "))}}),
                            AppToastOptions{.type = AppToastType::warning, .durationMs = kSetAsideNoticeMs});
}

// Shown as an error, where the notices about set-aside changes are warnings: here the change has
// no copy on disk and can still be lost.
void showSettingsNotKept()
{
    QWidget* window = backgroundNoticeWindow();
    if (!window)
        return;
    AppToast::showOnOverlay(window->window(),
                            I(QStringLiteral("A settings change could not be written to this device's disk; it is lost if the app closes before it is "
                                             "saved online")),
                            AppToastOptions{.type = AppToastType::error, .durationMs = kSetAsideNoticeMs});
}

void showProfileSetAside(const QStringList& columns)
{
    QWidget* window = backgroundNoticeWindow();
    if (!window)
        return;
    // The field names are translated inside the lambda along with the sentence around them. It
    // holds its own copy of the columns and so does not depend on the caller's list.
    const QString text = IComposed([columns] {
        QStringList names;
        // Every column other than avatar_url is shown as "Display Name", so a further profile
        // column needs its own case here.
        for (const QString& column : columns)
            names << (column == QLatin1String("avatar_url") ? I(QStringLiteral("Avatar")) : I(QStringLiteral("Display Name")));
        return I(QStringLiteral("A profile change made on this device gave way to a later one made on another device: {fields}"),
                 {{QStringLiteral("fields"), names.join(QStringLiteral(", "))}});
    });
    AppToast::showOnOverlay(window->window(), text, AppToastOptions{.type = AppToastType::warning, .durationMs = kSetAsideNoticeMs});
}

const Provider<ManagedSettingsNotifier> managedSettingsProvider(QStringLiteral("managedSettingsProvider"),
                                                                [](StateContainer&) { return ManagedSettingsNotifier(); });

const Provider<std::shared_ptr<UserSettingsController>> userSettingsControllerProvider(
    QStringLiteral("userSettingsControllerProvider"), [](StateContainer& c) {
        // Tracked, so a change of account gives a new controller with its own repository and
        // pending file.
        const std::optional<QString> userId = c.track(currentUserIdProvider).value();
        // Only read: a change of the client alone does not rebuild the controller, whereas the
        // settings store further down tracks it.
        BackendClient* client = c.read(supabaseClientProvider);
        auto repository = std::make_shared<SupabaseUserSettingsRepository>(client, userId);
        UserSettingsController::Options options;
        options.onChanged = raiseConfigChange;
        options.onSetAside = showSettingsSetAside;
        options.onNotKept = showSettingsNotKept;
        options.nowMs = backendNowMs(client);
        // The file lies in the account's own folder, which keeps the waiting changes of different
        // accounts apart. Signed out, there is no folder to use and the path stays unset.
        if (userId)
            options.pendingPath =
                QDir(StandardFolders::appDataRoot()).filePath(AppDataLayout::userDirName(*userId) + QStringLiteral("/settings-pending.json"));
        StateContainer* container = &c;
        // Shared with the queued callbacks below. Their timer has no context object that could
        // cancel them, so this flag is what keeps a late one from using the container after
        // disposal.
        auto ended = std::make_shared<bool>(false);
        // After every load that changed the document the default project is made sure of;
        // queued, since a load may end inside another provider's build.
        options.onLoaded = [container, ended] {
            QTimer::singleShot(0, [container, ended] {
                if (!*ended)
                    spawnDetached(container->read(projectsControllerProvider)->ensureDefaultSandbox(), "default project");
            });
        };
        auto controller = std::make_shared<UserSettingsController>(repository, std::move(options));
        UserSettingsController* raw = controller.get();
        // The handler owns a reference, so the controller is still there to be disposed. The flag
        // is set first, which also stops a default project check that is already queued.
        c.onDispose([controller, ended] {
            *ended = true;
            controller->dispose();
        });
        // The sync gates follow the document's features and episodes switch.
        Notifier<QStringList>* features = &c.read(userSettingsEnabledFeatureIdsProvider);
        Notifier<bool>* episodes = &c.read(userSettingsEpisodesEnabledProvider);
        // With no document loaded both gates keep their last values, so a load in progress does
        // not switch them off.
        auto mirror = [raw, features, episodes] {
            if (const UserSettings* doc = raw->document()) {
                features->set(doc->enabledFeatureIds);
                episodes->set(doc->episodesEnabled);
            }
        };
        // Using features as the context object ends the connection when either side is destroyed.
        QObject::connect(raw, &NotifierBase::changed, features, mirror);
        // The connection reports only later changes, so a document that is already there has to be
        // copied once by hand.
        mirror();
        // Signed out, there is no session to be restored and no profile row to watch.
        if (!userId)
            return controller;
        AuthStateStream* auth = &c.read(authStateStreamProvider);
        // Every change of the auth stream is passed on, and the connection ends with the
        // controller because raw is its context.
        QObject::connect(auth, &NotifierBase::changed, raw, [raw] { raw->onAuthRestored(); });
        if (std::shared_ptr<DataSyncEngine> engine = c.read(dataSyncEngineProvider)) {
            // Limited to updates of the row whose id is the user's, so other profiles do not cause
            // a reload.
            TableWatch watch{QStringLiteral("profiles"), TableWatch::Event::update, TableWatch::Filter{QStringLiteral("id"), *userId}};
            // The engine holds the callback and may outlive the controller; the guarded pointer
            // turns a late call into nothing.
            QPointer<UserSettingsController> guarded = raw;
            engine->watch(kUserSettingsWatchKey, {watch}, [guarded](const QString&) {
                if (guarded)
                    guarded->onRemoteChange();
            });
            // A weak reference, so this handler does not keep the engine alive. If the engine is
            // already gone there is nothing left to unwatch.
            std::weak_ptr<DataSyncEngine> weak = engine;
            c.onDispose([weak] {
                if (auto e = weak.lock())
                    e->unwatch(kUserSettingsWatchKey);
            });
        }
        return controller;
    });

// Gives a copy of the document, or nullopt while there is none. A load in progress and a failed
// one look the same here, which is why the providers below ask the controller's state to tell them
// apart. Tracking the controller matters because the selection keeps a raw pointer to it.
const Provider<Selection<std::optional<UserSettings>>> userSettingsProvider(QStringLiteral("userSettingsProvider"), [](StateContainer& c) {
    UserSettingsController* controller = c.track(userSettingsControllerProvider).get();
    return Selection<std::optional<UserSettings>>(controller, [controller] {
        const UserSettings* doc = controller->document();
        return doc ? std::optional<UserSettings>(*doc) : std::nullopt;
    });
});

// Tracks both the account and the client, so a change of either gives a new store. Its pending
// file is separate from the one the user document uses.
const Provider<std::shared_ptr<SettingsStore>> settingsStoreProvider(QStringLiteral("settingsStoreProvider"), [](StateContainer& c) {
    const std::optional<QString> userId = c.track(currentUserIdProvider).value();
    BackendClient* client = c.track(supabaseClientProvider);
    SupabaseSettingsStore::Options options;
    options.onSetAside = showSettingsSetAside;
    options.nowMs = backendNowMs(client);
    // A project layer changed while the backend is out of reach waits here, per account.
    if (userId)
        options.pendingPath =
            QDir(StandardFolders::appDataRoot()).filePath(AppDataLayout::userDirName(*userId) + QStringLiteral("/project-settings-pending.json"));
    return std::shared_ptr<SettingsStore>(std::make_shared<SupabaseSettingsStore>(client, std::move(options)));
});

namespace {

// Recomputes a project-bound value on every change of the project's settings rows.
template <typename T>
void watchProjectSettings(StateContainer& c, const QString& projectId, const QString& key, Provider<T> self)
{
    // Without an engine no rows are watched; the value then changes only through what it tracks or
    // when something invalidates it.
    std::shared_ptr<DataSyncEngine> engine = c.read(dataSyncEngineProvider);
    if (!engine)
        return;
    // The prefix keeps several values of one project apart: "projectSettings_p1" and
    // "projectHooks_p1" can be watched at once, and removing one leaves the other in place.
    const QString watchKey = key + projectId;
    auto ended = std::make_shared<bool>(false);
    StateContainer* container = &c;
    // Inserts and deletes count as well as updates, since a layer that appears or vanishes changes
    // the result too.
    engine->watch(watchKey, {TableWatch{QStringLiteral("project_settings"), TableWatch::Event::all, TableWatch::Filter{QStringLiteral("project_id"), projectId}}},
                  [container, self, ended](const QString&) {
                      if (!*ended)
                          container->invalidate(self);
                  });
    std::weak_ptr<DataSyncEngine> weak = engine;
    // The flag covers a notification that arrives after disposal, which would otherwise invalidate
    // a value built later under the same provider.
    c.onDispose([weak, watchKey, ended] {
        *ended = true;
        if (auto e = weak.lock())
            e->unwatch(watchKey);
    });
}

// The parameters are taken by value because the coroutine is suspended during the loads, when
// references to the caller's objects could dangle. With an empty project id both layers stay unset
// and only the user and managed settings are merged.
Task<UserSettings> loadEffectiveSettings(std::shared_ptr<SettingsStore> store, UserSettings user, QString userId, QString projectId, Json managed)
{
    std::optional<Json> project;
    std::optional<Json> local;
    if (!projectId.isEmpty()) {
        // One after the other, never in parallel.
        project = co_await store->load(SettingSource::projectSettings, projectId, userId);
        local = co_await store->load(SettingSource::localSettings, projectId, userId);
    }
    co_return mergeEffectiveSettings(user, project, local, managed);
}

} // namespace

const ProviderFamily<AsyncNotifier<UserSettings>, QString> effectiveSettingsProvider(
    QStringLiteral("effectiveSettingsProvider"), [](StateContainer& c, const QString& projectId) {
        // All three are tracked before the first early return, so even a default, loading or
        // failed result is rebuilt when one of them changes.
        const std::optional<QString> userId = c.track(currentUserIdProvider).value();
        const std::optional<UserSettings> user = c.track(userSettingsProvider).value();
        const Json managed = c.track(managedSettingsProvider).value();
        if (!userId || userId->isEmpty())
            return AsyncNotifier<UserSettings>(AsyncValue<UserSettings>::data(UserSettings{}));
        if (!user) {
            const AsyncValue<UserSettings>& state = c.read(userSettingsControllerProvider)->value();
            // The controller's failure is this value's too; it recomputes with the next document.
            if (state.kind == AsyncValue<UserSettings>::Kind::error)
                return AsyncNotifier<UserSettings>(AsyncValue<UserSettings>::failure(state.error));
            return AsyncNotifier<UserSettings>(AsyncValue<UserSettings>::loading());
        }
        std::shared_ptr<SettingsStore> store = c.track(settingsStoreProvider);
        // The provider's own handle for this project, which the row watch needs in order to
        // invalidate exactly this value.
        const Provider<AsyncNotifier<UserSettings>> self = effectiveSettingsProvider(projectId);
        // Without a project there are no rows to watch, but the load still runs and merges the
        // remaining layers.
        if (!projectId.isEmpty())
            watchProjectSettings(c, projectId, QStringLiteral("projectSettings_"), self);
        const QString uid = *userId;
        const UserSettings doc = *user;
        return loadAsync<UserSettings>(c, self, [store, doc, uid, projectId, managed] {
            return loadEffectiveSettings(store, doc, uid, projectId, managed);
        });
    });

// The notifier is read, not tracked: the selection is tied to it and derives the rules again from
// its current value.
const Provider<Selection<PermissionRuleSet>> managedPermissionsProvider(QStringLiteral("managedPermissionsProvider"), [](StateContainer& c) {
    ManagedSettingsNotifier* managed = &c.read(managedSettingsProvider);
    return Selection<PermissionRuleSet>(managed, [managed] { return managedPermissionRules(managed->value()); });
});

namespace {

// The signed-in user, or none; an empty id counts as none.
std::optional<QString> settingsUserId(StateContainer& c)
{
    // Tracked on behalf of the calling provider, so each value that uses this helper is rebuilt
    // when the account changes.
    std::optional<QString> id = c.track(currentUserIdProvider).value();
    if (id && id->isEmpty())
        id.reset();
    return id;
}

// The document, or how the value waits for it: none with a result to give at once.
template <typename T>
std::optional<AsyncValue<T>> withoutDocument(StateContainer& c, const std::optional<UserSettings>& doc, const std::optional<QString>& userId,
                                             T signedOut)
{
    // An empty result tells the caller that the document is there and it may go on to dereference
    // it.
    if (doc)
        return std::nullopt;
    if (!userId)
        return AsyncValue<T>::data(std::move(signedOut));
    const AsyncValue<UserSettings>& state = c.read(userSettingsControllerProvider)->value();
    if (state.kind == AsyncValue<UserSettings>::Kind::error)
        return AsyncValue<T>::failure(state.error);
    return AsyncValue<T>::loading();
}

std::optional<Json> someJson(const Json& value)
{
    // Building in place copies the value as it is and keeps Json's broad converting constructors
    // out of the choice. Even a null Json gives an optional that holds a value.
    return std::optional<Json>(std::in_place, value);
}

} // namespace

const ProviderFamily<AsyncNotifier<PermissionsSettings>, QString> projectPermissionsProvider(
    QStringLiteral("projectPermissionsProvider"), [](StateContainer& c, const QString& projectId) {
        const std::optional<QString> userId = settingsUserId(c);
        // Without a user or a project the defaults are given as data at once, and neither a watch
        // nor a load is started.
        if (!userId || projectId.isEmpty())
            return AsyncNotifier<PermissionsSettings>(AsyncValue<PermissionsSettings>::data(PermissionsSettings{}));
        std::shared_ptr<SettingsStore> store = c.track(settingsStoreProvider);
        const Provider<AsyncNotifier<PermissionsSettings>> self = projectPermissionsProvider(projectId);
        watchProjectSettings(c, projectId, QStringLiteral("projectPermissions_"), self);
        const QString uid = *userId;
        return loadAsync<PermissionsSettings>(c, self, [store, uid, projectId]() -> Task<PermissionsSettings> {
            co_return projectPermissionsFromLayers(co_await loadProjectLocalLayers(store, uid, projectId));
        });
    });

const ProviderFamily<AsyncNotifier<std::optional<Json>>, QString> trustedAutoLocalSettingsProvider(
    QStringLiteral("trustedAutoLocalSettingsProvider"), [](StateContainer& c, const QString& projectId) {
        using Value = AsyncValue<std::optional<Json>>;
        const std::optional<QString> userId = settingsUserId(c);
        if (!userId || projectId.isEmpty())
            return AsyncNotifier<std::optional<Json>>(Value::data(std::nullopt));
        std::shared_ptr<SettingsStore> store = c.track(settingsStoreProvider);
        const Provider<AsyncNotifier<std::optional<Json>>> self = trustedAutoLocalSettingsProvider(projectId);
        watchProjectSettings(c, projectId, QStringLiteral("trustedAutoLocalSettings_"), self);
        const QString uid = *userId;
        // Loads the localSettings layer alone; the projectSettings layer plays no part in this
        // value.
        return loadAsync<std::optional<Json>>(c, self, [store, uid, projectId] { return store->load(SettingSource::localSettings, projectId, uid); });
    });

const ProviderFamily<AsyncNotifier<TrustedAutoPermissionSettings>, QString> trustedAutoPermissionSettingsProvider(
    QStringLiteral("trustedAutoPermissionSettingsProvider"), [](StateContainer& c, const QString& projectId) {
        using Value = AsyncValue<TrustedAutoPermissionSettings>;
        const std::optional<QString> userId = settingsUserId(c);
        const std::optional<UserSettings> doc = c.track(userSettingsProvider).value();
        const Json managed = c.track(managedSettingsProvider).value();
        // Tracked, so this value follows the local layer through its reloads and needs no row
        // watch of its own.
        const AsyncValue<std::optional<Json>>& local = c.track(trustedAutoLocalSettingsProvider(projectId)).value();
        // Must come before the document is dereferenced below. Signed out without a document this
        // gives the defaults; signed in it gives the controller's failure or a loading state.
        if (auto early = withoutDocument<TrustedAutoPermissionSettings>(c, doc, userId, TrustedAutoPermissionSettings{}))
            return AsyncNotifier<TrustedAutoPermissionSettings>(std::move(*early));
        if (local.kind == AsyncValue<std::optional<Json>>::Kind::error)
            return AsyncNotifier<TrustedAutoPermissionSettings>(Value::failure(local.error));
        if (local.kind != AsyncValue<std::optional<Json>>::Kind::data)
            return AsyncNotifier<TrustedAutoPermissionSettings>(Value::loading());
        // The local value is an optional within an optional: the outer one belongs to the async
        // state, the inner one says whether a layer is stored. value_or flattens them, so both
        // kinds of absence reach the resolver as nullopt.
        return AsyncNotifier<TrustedAutoPermissionSettings>(
            Value::data(resolveTrustedAutoPermissionSettings(*doc, local.value.value_or(std::nullopt), someJson(managed))));
    });

const ProviderFamily<AsyncNotifier<HooksConfig>, QString> projectHooksProvider(
    QStringLiteral("projectHooksProvider"), [](StateContainer& c, const QString& projectId) {
        const std::optional<QString> userId = settingsUserId(c);
        const std::optional<UserSettings> doc = c.track(userSettingsProvider).value();
        const Json managed = c.track(managedSettingsProvider).value();
        std::shared_ptr<SettingsStore> store = c.track(settingsStoreProvider);
        // Differs from the trusted auto settings above: a document that is not there yet gives an
        // empty configuration as data, not a loading state. The tracked document rebuilds it
        // later.
        if (!doc || !userId || projectId.isEmpty())
            return AsyncNotifier<HooksConfig>(AsyncValue<HooksConfig>::data(HooksConfig{}));
        const Provider<AsyncNotifier<HooksConfig>> self = projectHooksProvider(projectId);
        watchProjectSettings(c, projectId, QStringLiteral("projectHooks_"), self);
        const QString uid = *userId;
        const UserSettings user = *doc;
        return loadAsync<HooksConfig>(c, self, [store, user, uid, projectId, managed] {
            return loadHooksBySource(store, user, uid, projectId, someJson(managed));
        });
    });

namespace {

AsyncValue<Json> enabledPluginsOf(const AsyncValue<UserSettings>& effective)
{
    if (effective.kind == AsyncValue<UserSettings>::Kind::error)
        return AsyncValue<Json>::failure(effective.error);
    // A data state without a value is not dereferenced; it falls through to loading.
    if (effective.kind == AsyncValue<UserSettings>::Kind::data && effective.value)
        return AsyncValue<Json>::data(effective.value->enabledPlugins);
    return AsyncValue<Json>::loading();
}

} // namespace

EnabledPluginsNotifier::EnabledPluginsNotifier(StateContainer* container, Provider<AsyncNotifier<UserSettings>> effective)
    : AsyncNotifier<Json>(AsyncValue<Json>::loading()), container_(container), effective_(std::move(effective))
{
    // Watched, not read while this is built: a rebuild of the effective settings whose map
    // stayed the same tells nobody. Every step runs after the build that caused it.
    QTimer::singleShot(0, this, [this] {
        // The callback only queues a refresh, so the effective settings are not read in the middle
        // of the change that reported them. Both timers have this object as context and are
        // dropped when it is destroyed.
        container_->watch(effective_, this, [this] { QTimer::singleShot(0, this, [this] { refresh(); }); });
        // Takes the first value directly, without waiting for the effective settings to change.
        refresh();
    });
}

void EnabledPluginsNotifier::refresh()
{
    AsyncValue<Json> next = enabledPluginsOf(container_->read(effective_).value());
    const AsyncValue<Json>& now = value();
    // The kind checks come first so that both values exist before they are dereferenced. Key order
    // is ignored: {"a":true,"b":false} and {"b":false,"a":true} count as the same map.
    const bool sameData = next.kind == AsyncValue<Json>::Kind::data && now.kind == AsyncValue<Json>::Kind::data &&
                          jsonEqualIgnoringKeyOrder(*next.value, *now.value);
    // A reload keeps the map it had until the new one is known.
    const bool reloading = next.kind == AsyncValue<Json>::Kind::loading;
    // A failure passes both tests and so replaces a map that was known before. Only equal data and
    // a reload are held back.
    if (!sameData && !reloading)
        set(std::move(next));
}

const ProviderFamily<EnabledPluginsNotifier, QString> effectiveEnabledPluginsProvider(
    QStringLiteral("effectiveEnabledPluginsProvider"),
    [](StateContainer& c, const QString& projectId) { return EnabledPluginsNotifier(&c, effectiveSettingsProvider(projectId)); });

// Answers at once from what is loaded now and never waits. While the document or the local layer
// is loading or has failed it gives the defaults, so a caller asking early may get another answer
// later.
TrustedAutoPermissionSettings readTrustedAutoPermissionSettings(StateContainer& container, const QString& projectId)
{
    const std::optional<UserSettings>& user = container.read(userSettingsProvider).value();
    const AsyncValue<std::optional<Json>>& local = container.read(trustedAutoLocalSettingsProvider(projectId)).value();
    if (!user || local.kind != AsyncValue<std::optional<Json>>::Kind::data)
        return TrustedAutoPermissionSettings{};
    return resolveTrustedAutoPermissionSettings(*user, local.value.value_or(std::nullopt), someJson(container.read(managedSettingsProvider).value()));
}

bool readBypassPermissionsModeDisabled(StateContainer& container, const QString& projectId)
{
    const AsyncValue<PermissionsSettings>& project = container.read(projectPermissionsProvider(projectId)).value();
    // Passed on as it stands: when the project's permissions hold no value, only the user's
    // document and the managed settings decide.
    return readBypassPermissionsModeDisabled(container, project.value);
}

// Any one source is enough to disable the mode, and no source can enable it again: with false in
// the user's document and true in the project the answer is true.
bool readBypassPermissionsModeDisabled(StateContainer& container, const std::optional<PermissionsSettings>& project)
{
    const std::optional<UserSettings>& user = container.read(userSettingsProvider).value();
    if (user && user->permissions.disableBypassPermissionsMode)
        return true;
    if (project && project->disableBypassPermissionsMode)
        return true;
    return managedDisablesBypass(container.read(managedSettingsProvider).value());
}

const Provider<std::shared_ptr<PermissionUpdateApplier>> permissionUpdateApplierProvider(
    QStringLiteral("permissionUpdateApplierProvider"), [](StateContainer& c) {
        // The services below look things up through the container at each call. After a change of
        // account the same applier therefore works with the new controller, store and user id.
        StateContainer* container = &c;
        PermissionUpdateApplier::Services s;
        s.controller = [container] { return container->read(userSettingsControllerProvider).get(); };
        s.store = [container] { return container->read(settingsStoreProvider); };
        // Signed out, the applier gets an empty string as the user id.
        s.userId = [container] { return container->read(currentUserIdProvider).value().value_or(QString()); };
        s.session = [container](const QString& sessionId) -> std::optional<SessionPermissionTarget> {
            std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider(sessionId));
            if (!scope)
                return std::nullopt;
            // A target may be kept longer than its conversation. Its functions hold the scope
            // weakly, so they neither keep it alive nor act once it is gone.
            std::weak_ptr<SessionScope> weak = scope;
            SessionPermissionTarget t;
            t.addRules = [weak](const AddRulesUpdate& u) {
                // The rules are checked as well as the scope, since a living scope may have none.
                if (auto sc = weak.lock(); sc && sc->sessionRules)
                    sc->sessionRules->apply(u);
            };
            t.changeMode = [weak](PermissionMode m) {
                if (auto sc = weak.lock())
                    sc->changePermissionMode(m);
            };
            t.addDirectories = [weak](const QStringList& d) {
                if (auto sc = weak.lock())
                    sc->addSessionDirectories(d);
            };
            t.notifyChanged = [weak] {
                if (auto sc = weak.lock())
                    sc->notifyPermissionContextChanged();
            };
            return t;
        };
        s.bypassDisabled = [container](const QString& projectId) {
            // An empty project id takes the overload without a project, leaving the decision to
            // the user's document and the managed settings.
            return projectId.isEmpty() ? readBypassPermissionsModeDisabled(*container) : readBypassPermissionsModeDisabled(*container, projectId);
        };
        // A written layer is read again by every value built from it.
        s.layerWritten = [container](const QString& projectId, SettingSource) {
            // All four are invalidated whichever layer was written, as the source is ignored. The
            // trusted auto permission settings need no entry here because they track the local
            // layer's provider.
            container->invalidate(effectiveSettingsProvider(projectId));
            container->invalidate(projectPermissionsProvider(projectId));
            container->invalidate(trustedAutoLocalSettingsProvider(projectId));
            container->invalidate(projectHooksProvider(projectId));
        };
        return std::make_shared<PermissionUpdateApplier>(std::move(s));
    });

namespace {
// The constant exists only so that its initialiser runs at program start. It has to stay below the
// providers it names, because objects in one source file are initialised from top to bottom.
[[maybe_unused]] const bool settingsSummarised = [] {
    auto& observer = *DiagnosticConfigurationObserver::instance();
    // Used for both the user document and the effective settings, so the two are summarised in the
    // same form.
    auto settingsJson = [](const UserSettings& settings) { return diagnosticSettingsJson(settings.toJson()); };
    observer.summarise(userSettingsControllerProvider, [settingsJson](const std::shared_ptr<UserSettingsController>& controller) {
        // A missing controller is reported as a null Json instead of being dereferenced.
        return controller ? diagnosticAsyncSummary(controller->value(), settingsJson) : Json();
    });
    observer.summarise(managedSettingsProvider, [](const ManagedSettingsNotifier& managed) { return managed.value(); });
    observer.summarise(effectiveSettingsProvider, [settingsJson](const AsyncNotifier<UserSettings>& effective) {
        return diagnosticAsyncSummary(effective.value(), settingsJson);
    });
    observer.summarise(projectPermissionsProvider, [](const AsyncNotifier<PermissionsSettings>& permissions) {
        return diagnosticAsyncSummary(permissions.value(), [](const PermissionsSettings& p) { return p.toJson(); });
    });
    observer.summarise(trustedAutoLocalSettingsProvider, [](const AsyncNotifier<std::optional<Json>>& local) {
        // A project without a stored local layer shows as null, which differs from a layer that is
        // stored but empty.
        return diagnosticAsyncSummary(local.value(), [](const std::optional<Json>& v) { return v ? *v : Json(); });
    });
    return true;
}();
} // namespace

} // namespace tallisk
