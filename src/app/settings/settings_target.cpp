/*
 * Reads and writes the settings a project overrides, one stored JSON object per SettingsTarget,
 * and carries changed hooks into conversations. SettingsTargetWriter changes a layer through a
 * queue per target, settingsTargetProvider loads it, and invalidateSettingsTarget() makes
 * dependent providers read again after a write. AccountHookWatches reacts to changes of user
 * settings or account by running refreshSettingsHooks() over the known conversations.
 * projectLayerDocuments() turns the loading state of both layers into what a screen shows.
 */
#include "app/settings/settings_target.h"

#include "app/settings/settings_scaffold.h"
#include "app/settings/settings_status.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/async_load.h"
#include "app/state/permission_context_providers.h"
#include "app/state/project_providers.h"
#include "bootstrap/state.h"
#include "app/state/settings_providers.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "utils/async/serial_queue.h"
#include "utils/error.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/i18n/i18n.h"
#include "utils/settings/project_layers.h"
#include "utils/settings/settings_store.h"
#include "utils/state/state_container.h"
#include "setup.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <stdexcept>

namespace tallisk {

namespace {

// The co_return makes this a coroutine although it is never reached. The error therefore arrives
// through the returned task, like a failed write, instead of being thrown at the caller of run().
Task<void> failWith(QString message)
{
    throw Error(ErrorKind::generic, message);
    co_return;
}

// A layer that is missing or holds something other than an object counts as {}, so transforms and
// readers always get an object.
Json objectOrEmpty(const std::optional<Json>& stored)
{
    return stored && stored->is_object() ? *stored : Json::object();
}

} // namespace

QString SettingsTarget::label() const
{
    return source == SettingSource::projectSettings ? I(QStringLiteral("Project overrides")) : I(QStringLiteral("Personal overrides"));
}

SettingSource scopedSettingSource(const QString& scope)
{
    // Only the exact text "local" selects the personal layer; any other scope, including an empty
    // one, means the project layer.
    return scope == QLatin1String("local") ? SettingSource::localSettings : SettingSource::projectSettings;
}

SettingsTarget scopedSettingsTarget(const QString& scope, const QString& projectId)
{
    return {projectId, scopedSettingSource(scope)};
}

std::optional<ResolvedProject> findSettingsProject(StateContainer& container, const QString& projectId)
{
    for (const ResolvedProject& p : container.read(allProjectsProvider))
        if (p.id() == projectId)
            return p;
    return std::nullopt;
}

// Returns a changed copy and leaves map alone. Removing path a, b from {"a":{"b":1},"c":2} empties
// the inner object, so a goes too and {"c":2} remains. Setting a, b to 3 on {} gives
// {"a":{"b":3}}. An optional holding JSON null stores null; only an empty optional removes the
// field.
Json updateSettingsField(const Json& map, const QStringList& path, const std::optional<Json>& value)
{
    if (path.isEmpty())
        throw std::invalid_argument("path");
    Json out = map.is_object() ? map : Json::object();
    const std::string key = path.first().toStdString();
    if (path.size() > 1) {
        const auto it = out.find(key);
        // A value on the way that is not an object is treated as empty, so setting a field beneath
        // it replaces it.
        const Json child = it != out.end() && it->is_object() ? *it : Json::object();
        Json next = updateSettingsField(child, path.mid(1), value);
        // Dropping emptied parents keeps a layer free of objects that no longer override anything.
        if (next.empty())
            out.erase(key);
        else
            out[key] = std::move(next);
        return out;
    }
    if (value)
        out[key] = *value;
    else
        out.erase(key);
    return out;
}

SettingsTargetWriter::SettingsTargetWriter(std::shared_ptr<SettingsStore> store, QString userId)
    : store_(std::move(store)), userId_(std::move(userId))
{
}

SettingsTargetWriter::~SettingsTargetWriter() = default;

SerialQueue& SettingsTargetWriter::queueOf(const SettingsTarget& target)
{
    // The first use of a target inserts a null entry, which is then filled. Later writes to the
    // same target find the same queue, while other targets do not wait for it.
    std::shared_ptr<SerialQueue>& queue = queues_[target];
    if (!queue)
        queue = std::make_shared<SerialQueue>();
    return *queue;
}

Task<void> SettingsTargetWriter::run(SettingsTarget target, std::function<Task<void>()> action)
{
    // Checked before queueing, so a request without a user or project never touches the store.
    if (userId_.isEmpty() || target.projectId.isEmpty())
        return failWith(I(QStringLiteral("Missing user or project")));
    // The queue outlives a failed step: the next write of the target starts once this one ended.
    return queueOf(target).run([action = std::move(action)]() { return action(); });
}

// Load, transform and save form one queued step. If two updates add a and b to an empty layer, the
// second loads {a} and saves both; outside the queue both could start from {} and one would be
// lost. If transform throws, nothing is saved.
Task<void> SettingsTargetWriter::update(SettingsTarget target, Transform transform)
{
    std::shared_ptr<SettingsStore> store = store_;
    const QString userId = userId_;
    return run(target, [store, userId, target, transform = std::move(transform)]() -> Task<void> {
        const std::optional<Json> stored = co_await store->load(target.source, target.projectId, userId);
        Json next = transform(objectOrEmpty(stored));
        co_await store->save(target.source, std::move(next), target.projectId, userId);
    });
}

const ProviderFamily<AsyncNotifier<Json>, SettingsTarget, SettingsTargetHash> settingsTargetProvider(
    QStringLiteral("settingsTargetProvider"), [](StateContainer& c, const SettingsTarget& target) {
        // Tracking the user and the store makes the layer depend on both, so a change of account
        // does not leave the former account's layer in place.
        const std::optional<QString> userId = c.track(currentUserIdProvider).value();
        std::shared_ptr<SettingsStore> store = c.track(settingsStoreProvider);
        const Provider<AsyncNotifier<Json>> self = settingsTargetProvider(target);
        if (!userId || userId->isEmpty() || target.projectId.isEmpty()) {
            // The failure is returned as a value, so a screen can show it in the same way as a
            // failed load.
            return AsyncNotifier<Json>(AsyncValue<Json>::failure(
                std::make_exception_ptr(Error(ErrorKind::generic, I(QStringLiteral("Cannot read settings: missing user or project"))))));
        }
        const QString uid = *userId;
        return loadAsync<Json>(c, self, [store, uid, target]() -> Task<Json> {
            co_return objectOrEmpty(co_await store->load(target.source, target.projectId, uid));
        });
    });

const Provider<std::shared_ptr<SettingsTargetWriter>> settingsTargetWriterProvider(
    QStringLiteral("settingsTargetWriterProvider"), [](StateContainer& c) {
        const std::optional<QString> userId = c.track(currentUserIdProvider).value();
        // No writer exists without an account: reading this provider while signed out throws.
        if (!userId || userId->isEmpty())
            throw Error(ErrorKind::generic, I(QStringLiteral("Sign in first")));
        return std::make_shared<SettingsTargetWriter>(c.track(settingsStoreProvider), *userId);
    });

// Call it once the write has finished, or the reload may still see the old document. Besides the
// layer itself it covers the values of the project that are derived from its layers.
void invalidateSettingsTarget(StateContainer& container, const SettingsTarget& target)
{
    container.invalidate(settingsTargetProvider(target));
    container.invalidate(effectiveSettingsProvider(target.projectId));
    container.invalidate(projectHooksProvider(target.projectId));
    container.invalidate(projectPermissionsProvider(target.projectId));
    container.invalidate(trustedAutoLocalSettingsProvider(target.projectId));
}

// Without a projectId the conversations of every project are refreshed. It does nothing until the
// user settings are loaded and an account is signed in.
Task<void> refreshSettingsHooks(StateContainer& container, std::optional<QString> projectId)
{
    // Copies rather than references, because the container's values can change while the loop
    // below is suspended.
    const std::optional<UserSettings> user = container.read(userSettingsProvider).value();
    const std::optional<QString> userId = container.read(currentUserIdProvider).value();
    if (!user || !userId || userId->isEmpty())
        co_return;
    std::shared_ptr<SettingsStore> store = container.read(settingsStoreProvider);
    const std::optional<Json> managed(container.read(managedSettingsProvider).value());
    // The conversations set up before the settings were there wait for them too.
    QStringList sessions = capturedHooksSessionIds();
    // A conversation that is both captured and pending is handled once.
    for (const QString& id : pendingHooksSessionIds())
        if (!sessions.contains(id))
            sessions << id;
    for (const QString& sessionId : sessions) {
        HooksConfig hooks;
        try {
            const ResolvedProject project = co_await resolveConversationProject(container, sessionId);
            if (projectId && *projectId != project.id())
                continue;
            hooks = co_await loadHooksBySource(store, *user, *userId, project.id(), managed);
        } catch (...) {
            // One conversation that cannot be resolved keeps the others from nothing.
            if (isCancellation(std::current_exception()))
                throw;
            continue;
        }
        // Another account signed in meanwhile: its conversations are not given these hooks.
        if (container.read(currentUserIdProvider).value() != userId)
            co_return;
        // Whether the snapshot is still pending is asked only now, since that can change while the
        // hooks were being loaded.
        keepConversationHooks(*userId, sessionId, hooks, isHooksSnapshotPending(sessionId));
    }
}

// With capture a conversation gets its first snapshot, otherwise the one it has is updated. The
// watches are registered afterwards, and only if a snapshot is really there.
void keepConversationHooks(const QString& account, const QString& sessionId, const HooksConfig& hooks, bool capture)
{
    if (capture)
        captureHooksConfigSnapshot(sessionId, hooks);
    else
        updateHooksConfigSnapshot(hooks, sessionId);
    if (account.isEmpty() || !hooksConfigSnapshot(sessionId))
        return; // nobody's, or the conversation ended meanwhile
    // The base for the watch paths is the project root if one is set, otherwise the current
    // directory.
    const QString base = processstate::projectRoot().value_or(QDir::currentPath());
    // Watched only while account is the one signed in: a read that outlived it watches nothing.
    registerHookWatchPaths(account, sessionId, fileChangedWatchPaths(hooksSettingsToJson(hooks), base));
}

// Three events lead to follow(): changed user settings, a changed account, and a conversation that
// starts waiting for hooks. The direct call at the end covers settings that were loaded before
// this object existed.
AccountHookWatches::AccountHookWatches(StateContainer& container, QObject* parent) : QObject(parent), container_(container)
{
    container_.watch(userSettingsProvider, this, [this] { follow(); });
    // An account back after an expiry had its watches ended: its hooks are taken up again.
    container_.watch(signedInAccountProvider, this, [this] {
        followed_ = Json();
        follow();
    });
    // The listener and its timer hold a guarded pointer, which turns null when this object is
    // destroyed.
    QPointer<AccountHookWatches> self(this);
    pendingListener_ = addHooksSnapshotPendingListener([self] {
        // Queued: the set-up that marked it is still running.
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->follow();
        });
    });
    follow();
}

AccountHookWatches::~AccountHookWatches()
{
    removeHooksSnapshotPendingListener(pendingListener_);
}

// Decides whether a pass is needed and makes sure only one runs. A change that arrives during a
// pass just sets again_, so three changes in that time lead to one more pass, not three.
void AccountHookWatches::follow()
{
    const std::optional<UserSettings>& settings = container_.read(userSettingsProvider).value();
    if (!settings)
        return;
    // Another key's change leaves the hooks as they are, unless a conversation waits for them.
    Json hooks = hooksSettingsToJson(settings->hooks);
    // The hooks are compared as JSON, so saving some other setting ends here when no conversation
    // is waiting.
    if (hooks == followed_ && pendingHooksSessionIds().isEmpty())
        return;
    followed_ = std::move(hooks);
    if (running_) {
        again_ = true;
        return;
    }
    // Set before the task is spawned, so that a call to follow() before the task has started does
    // not spawn a second one.
    running_ = true;
    scope_.spawn([this] { return run(); }, "account hook watches");
}

Task<void> AccountHookWatches::run()
{
    co_await scope_.enter();
    // One pass at a time, so that an older configuration never lands after a newer one.
    do {
        // Cleared before the refresh, not after it; otherwise a change arriving during the pass
        // would be wiped out and missed by the loop condition.
        again_ = false;
        try {
            co_await refreshSettingsHooks(container_);
        } catch (...) {
            // Cancellation has to leave the loop. Any other failure is dropped, so the loop still
            // looks at again_ and a later change can start a new pass.
            if (isCancellation(std::current_exception()))
                throw;
        }
    } while (again_);
    running_ = false;
}

namespace {
// What a diagnostic export shows of a layer: its state and the stored object.
[[maybe_unused]] const bool settingsTargetsSummarised = [] {
    // Registers when the program initialises its static objects. These are set up in order within
    // a source file, so this has to stay below the definition of settingsTargetProvider.
    DiagnosticConfigurationObserver::instance()->summarise(settingsTargetProvider, [](const AsyncNotifier<Json>& layer) {
        return diagnosticAsyncSummary(layer.value(), [](const Json& value) { return value; });
    });
    return true;
}();
} // namespace

QString projectLayersHelp()
{
    return I(QStringLiteral(
        "Inherits the global settings by default. A project override only affects this project; the personal project override wins over "
        "the project override and is stored the way each module already stores it. Restoring inheritance removes the fields in this layer "
        "without copying defaults. Permission modes affect new conversations. Hooks append per event layer by layer: hooks added here take "
        "effect together with the layers above, while the disable switch overrides the whole layer. \"Active hooks\" shows the merged "
        "result. Saving hooks explicitly refreshes only running sessions of this project; other projects are untouched."));
}

// Returns the documents only when both layers and the user settings are there. In every other case
// it has already set a body on the screen, and the caller has nothing to build. A missing project
// comes first, then an error, then loading: one failed layer shows the error even while the other
// still loads.
std::optional<ProjectLayerDocuments> projectLayerDocuments(SettingsScaffold& screen, StateContainer& c, const QString& projectId)
{
    if (!findSettingsProject(c, projectId)) {
        // No retry function is passed, so this view has no button.
        screen.setBody(new SettingsErrorView(I(QStringLiteral("Project is missing or removed"))));
        return std::nullopt;
    }
    const SettingsTarget projectTarget{projectId, SettingSource::projectSettings};
    const SettingsTarget personalTarget{projectId, SettingSource::localSettings};
    const AsyncValue<Json>& projectDoc = c.read(settingsTargetProvider(projectTarget)).value();
    const AsyncValue<Json>& personalDoc = c.read(settingsTargetProvider(personalTarget)).value();
    if (projectDoc.kind == AsyncValue<Json>::Kind::error || personalDoc.kind == AsyncValue<Json>::Kind::error) {
        // The handler runs long after this function has returned. It copies the targets and keeps
        // a pointer to the container, which has to outlive the view.
        StateContainer* container = &c;
        screen.setBody(new SettingsErrorView(I(QStringLiteral("Could not read project settings")), [container, projectTarget, personalTarget] {
            container->invalidate(settingsTargetProvider(projectTarget));
            container->invalidate(settingsTargetProvider(personalTarget));
        }));
        return std::nullopt;
    }
    const std::optional<UserSettings>& user = c.read(userSettingsProvider).value();
    // Readiness depends on a value being present, not on the kind, so a state that still carries a
    // value does not bring up the spinner.
    if (!projectDoc.value || !personalDoc.value || !user) {
        screen.setBody(new SettingsLoadingView);
        return std::nullopt;
    }
    // Takes down a loading or error view left by an earlier call and shows the column again.
    screen.setBody(nullptr);
    return ProjectLayerDocuments{*projectDoc.value, *personalDoc.value, *user};
}

} // namespace tallisk
