/*
 * Wires up the sync of one state container: the services that move the signed-in user's rows, one
 * adapter per sync domain, the controller that runs the adapters, and the engine that hands
 * realtime and poll signals to that controller. The controller is driven from here by changes of
 * user, enabled features, network status and application state. Services are looked up in the
 * container at the moment of use, so a null one means the work is skipped. Outcomes for the user
 * travel the other way: refused pushes pass through a notifier without repeats, and row conflicts
 * become toasts. Callbacks that can outlive the container hold QPointer or weak_ptr.
 */
#include "app/state/sync/sync_providers.h"

#include "app/friend_chat/friend_chat_providers.h"
#include "app/network/network_status.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_service_providers.h"
#include "app/components/app_toast.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/sync/global_sync_controller.h"
#include "services/sync/local_db/local_db_handle.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

// Ten seconds, handed to the conflict toast as its durationMs.
constexpr int kRowConflictNoticeMs = 10000;

// The rows stay queued when the account's database closes under the drain (sign-out, quit):
// the next drain sends them.
Task<void> drainOnFeatures(std::shared_ptr<GenericSyncService> service)
{
    // Only the closed database is swallowed; any other exception leaves the coroutine for whoever
    // runs it.
    try {
        // The service is a by-value parameter, so the coroutine frame owns it until the drain
        // ends. A reference would dangle as soon as the signal handler that spawned the task
        // returned.
        co_await service->drainPending();
    } catch (const LocalDatabaseClosedError&) {
    }
}

} // namespace

const Provider<Notifier<QStringList>> userSettingsEnabledFeatureIdsProvider(QStringLiteral("userSettingsEnabledFeatureIdsProvider"),
                                                                            [](StateContainer&) { return Notifier<QStringList>(); });
const Provider<Notifier<bool>> userSettingsEpisodesEnabledProvider(QStringLiteral("userSettingsEpisodesEnabledProvider"),
                                                                  [](StateContainer&) { return Notifier<bool>(true); });

// Null unless a user, a database and a backend client are all there, so a reader has to test the
// result before using it.
const Provider<std::shared_ptr<GenericSyncService>> genericSyncServiceProvider(
    QStringLiteral("genericSyncServiceProvider"), [](StateContainer& c) -> std::shared_ptr<GenericSyncService> {
        // The user is the one dependency taken with track; the database, the client and the
        // settings are taken with read.
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
        BackendClient* client = c.read(supabaseClientProvider);
        if (!user || !db || !client)
            return nullptr;
        // The readers ask the settings again at every use, so a change counts at once. Work in
        // flight can keep the service past the container: then every gated table counts as off.
        QPointer<Notifier<bool>> episodes = &c.read(userSettingsEpisodesEnabledProvider);
        QPointer<Notifier<QStringList>> features = &c.read(userSettingsEnabledFeatureIdsProvider);
        auto service = std::make_shared<GenericSyncService>(
            *user, db, client, GenericSyncService::allTables(), [episodes] { return episodes && episodes->value(); },
            [features] { return features ? features->value() : QStringList(); });
        // The refusal notifier is the connection's context object, so Qt drops the connection when
        // either the service or the notifier is destroyed.
        QObject::connect(service.get(), &GenericSyncService::pushRejected, &c.read(pushRefusalProvider), pushRefusalNotice(c));
        // Uses the same context object, which ends the toasts together with that notifier even if
        // the service lives on.
        QObject::connect(service.get(), &GenericSyncService::rowConflict, &c.read(pushRefusalProvider), [](const RowConflict& conflict) {
            // Without a window to show it on, the notice is dropped; nothing here keeps it for
            // later.
            if (QWidget* window = backgroundNoticeWindow())
                AppToast::showOnOverlay(window->window(), rowConflictText(conflict),
                                        AppToastOptions{.type = AppToastType::warning, .durationMs = kRowConflictNoticeMs});
        });
        // Pushes in flight hold the service past the container, the backend client does not last.
        c.onDispose([weak = std::weak_ptr<GenericSyncService>(service)] {
            // The weak pointer keeps this callback from prolonging the service's life; when nobody
            // holds the service any more there is nothing to stop.
            if (const auto s = weak.lock())
                s->stop();
        });
        return service;
    });

const Provider<Notifier<std::optional<PushRefusal>>> pushRefusalProvider(QStringLiteral("pushRefusalProvider"), [](StateContainer&) {
    return Notifier<std::optional<PushRefusal>>();
});

// Each call returns a callback with a memory of its own, so two outboxes that were given separate
// callbacks do not silence each other's refusals.
PushRefusalNotice pushRefusalNotice(StateContainer& c)
{
    // Held by the container: a service that outlives it tells nobody.
    QPointer<Notifier<std::optional<PushRefusal>>> refusals = &c.read(pushRefusalProvider);
    // Shared, because a callback can be copied when it is stored or connected: all copies must
    // consult one set, or a refusal could be told once per copy.
    auto told = std::make_shared<QSet<QString>>();
    return [refusals, told](const PushRefusal& refusal) {
        // Table, row, reason and message together make a refusal the same one. A row refused first
        // as tooLarge and then as notOwner is therefore told twice, a second tooLarge with the
        // same message is not. The separator keeps the parts apart, so that "ab" with "c" differs
        // from "a" with "bc".
        const QString key = QStringList{refusal.table, refusal.rowId, QString::number(int(refusal.reason)), refusal.message}.join(QChar(0x1f));
        if (!refusals || told->contains(key))
            return;
        // Recorded before the notifier is set, so that a listener whose reaction leads back here
        // with the same refusal finds it already told.
        told->insert(key);
        refusals->set(refusal);
    };
}

namespace {

// A name of the user's own, quoted and kept to a line; the row's id when it has none.
QString itemOfRow(const QString& itemName, const QString& rowId)
{
    // The limit includes the ellipsis but not the quotes: a name of 75 characters becomes its
    // first 59 plus the ellipsis, while one of exactly 60 stays whole.
    constexpr int kNameChars = 60;
    // Trims the name and turns line breaks and runs of spaces into single spaces. A name of
    // nothing but spaces becomes empty here and so falls back to the row's id below.
    QString name = itemName.simplified();
    if (name.size() > kNameChars)
        name = name.left(kNameChars - 1) + QChar(0x2026);
    return name.isEmpty() ? I(QStringLiteral("The item {id}"), {{QStringLiteral("id"), rowId}}) : QChar(0x201c) + name + QChar(0x201d);
}

} // namespace

// Reasons with a sentence of their own return from inside the switch. There is no default label,
// which lets a compiler warn when a new reason is added without a text.
QString pushRefusalText(const PushRefusal& refusal)
{
    const I18nArgs args{{QStringLiteral("item"), itemOfRow(refusal.itemName, refusal.rowId)}};
    switch (refusal.reason) {
    case PushRefusal::Reason::notOwner:
        return I(QStringLiteral("{item} could not be saved to the server: another account holds an item under its id. It is kept on this device only."), args);
    case PushRefusal::Reason::notAccepted:
        return I(QStringLiteral("{item} could not be saved to the server: the server did not accept what it holds. It is kept on this device only."), args);
    case PushRefusal::Reason::tooLarge:
        return I(QStringLiteral("{item} could not be saved to the server: it is larger than the server takes. It is kept on this device only."), args);
    case PushRefusal::Reason::serverFull:
        return I(QStringLiteral("{item} is not on the server yet: the server's disk is full. It stays on this device and goes out once the server has room."), args);
    // Leaves the switch for the general sentence, the only one that quotes the refusal's message
    // and does not name the item.
    case PushRefusal::Reason::kept:
        break;
    }
    return I(QStringLiteral("The server refused a change, so it is kept on this device only: {message}"), {{QStringLiteral("message"), refusal.message}});
}

QString rowConflictText(const RowConflict& conflict)
{
    // The field names are joined as they come: "title" and "notes" read as "title, notes".
    const I18nArgs args{{QStringLiteral("item"), itemOfRow(conflict.itemName, conflict.rowId)},
                        {QStringLiteral("fields"), conflict.fields.join(QStringLiteral(", "))}};
    switch (conflict.outcome) {
    // Two wordings, because an empty field list would otherwise leave a bare pair of brackets in
    // the sentence.
    case RowConflict::Outcome::theirsKept:
        return conflict.fields.isEmpty()
                   ? I(QStringLiteral("{item}: a change made on this device gave way to a later one made on another device."), args)
                   : I(QStringLiteral("{item}: a change made on this device gave way to a later one made on another device ({fields})."), args);
    case RowConflict::Outcome::mineKept:
        return I(QStringLiteral("{item}: a change made on another device gave way to a later one made on this device ({fields})."), args);
    case RowConflict::Outcome::editSetAside:
        return I(QStringLiteral("{item} was deleted on another device after it was changed here, so the change was set aside."), args);
    // Leaves the switch for the last return, so the function ends in a text on every path without
    // needing a default label.
    case RowConflict::Outcome::deleteSetAside:
        break;
    }
    return I(QStringLiteral("{item} was changed on another device after it was deleted here, so it was kept."), args);
}

const Provider<std::shared_ptr<DictionarySyncService>> dictionarySyncServiceProvider(
    QStringLiteral("dictionarySyncServiceProvider"), [](StateContainer& c) -> std::shared_ptr<DictionarySyncService> {
        // No user is checked here: a missing database or client alone decides that there is no
        // service.
        std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
        BackendClient* client = c.read(supabaseClientProvider);
        if (!db || !client)
            return nullptr;
        return std::make_shared<DictionarySyncService>(db, client);
    });

const Provider<SyncDomainRunner> dodedovChatSyncRunnerProvider(QStringLiteral("dodedovChatSyncRunnerProvider"), dodedovChatSyncRunner);
const Provider<SyncDomainRunner> friendChatSyncRunnerProvider(QStringLiteral("friendChatSyncRunnerProvider"), friendChatSyncRunner);
const Provider<SyncDomainRunner> memorySyncRunnerProvider(QStringLiteral("memorySyncRunnerProvider"), memorySyncRunner);
const Provider<SyncDomainRunner> agentMemorySyncRunnerProvider(QStringLiteral("agentMemorySyncRunnerProvider"), agentMemorySyncRunner);
const Provider<SyncDomainRunner> projectFilesSyncRunnerProvider(QStringLiteral("projectFilesSyncRunnerProvider"), projectFilesSyncRunner);

namespace {

// Runs a full round for the generic tables, first the pull and then the outbox.
class GenericSyncAdapter final : public SyncDomainAdapter {
public:
    explicit GenericSyncAdapter(StateContainer& c) : c_(c) {}
    SyncDomain domain() const override { return SyncDomain::generic; }
    Task<DomainSyncResult> run() override
    {
        // Held for the run, so that a sign-out in between does not pull the service away.
        std::shared_ptr<GenericSyncService> service = c_.read(genericSyncServiceProvider);
        if (!service)
            co_return skipped();
        // An error reported by the pull does not end the run: the drain still follows, so local
        // changes get their chance to go out.
        const GenericPullResult pulled = co_await service->pull();
        co_await service->drainPending();
        // Only the pull's error decides the result. What the drain leaves in the outbox does not
        // count as a failure, though an exception from it still reaches the caller.
        co_return done(!pulled.error, pulled.error);
    }

private:
    // Not owned: the container has to outlive the adapter, which reads its service from it anew at
    // each run.
    StateContainer& c_;
};

// Only pulls; unlike the generic adapter it has no drain step of its own.
class DictionarySyncAdapter final : public SyncDomainAdapter {
public:
    explicit DictionarySyncAdapter(StateContainer& c) : c_(c) {}
    SyncDomain domain() const override { return SyncDomain::dictionary; }
    Task<DomainSyncResult> run() override
    {
        // The local pointer keeps the service alive across the await below.
        std::shared_ptr<DictionarySyncService> service = c_.read(dictionarySyncServiceProvider);
        if (!service)
            co_return skipped();
        const DictionaryPullResult pulled = co_await service->pull();
        co_return done(!pulled.error, pulled.error);
    }

private:
    StateContainer& c_;
};

// The domains whose services live in other parts of the app and hand in how they run.
class RunnerAdapter final : public SyncDomainAdapter {
public:
    RunnerAdapter(StateContainer& c, SyncDomain domain, const Provider<SyncDomainRunner>& provider) : c_(c), domain_(domain), provider_(provider) {}
    SyncDomain domain() const override { return domain_; }
    Task<DomainSyncResult> run() override
    {
        // The runner stays in this frame until its task has ended. If it is a lambda coroutine,
        // its captures live in the function object and not in the task, so calling a temporary one
        // would leave the task with dangling captures.
        SyncDomainRunner runner = c_.read(provider_);
        if (!runner)
            co_return skipped();
        co_return co_await runner();
    }

private:
    StateContainer& c_;
    SyncDomain domain_;
    // A copy, unlike the container reference, so the adapter does not depend on the provider
    // object it was built from.
    Provider<SyncDomainRunner> provider_;
};

} // namespace

// Reads no service while building, so it also works when nobody is signed in; the adapters then
// report skipped when run.
SyncDomainAdapters buildSyncDomainAdapters(StateContainer& c)
{
    SyncDomainAdapters m;
    // The domain appears as the key and again as the argument, and the provider has to belong to
    // it. The compiler accepts a mix-up of the three, so check them together when adding a domain.
    m[SyncDomain::memory] = std::make_unique<RunnerAdapter>(c, SyncDomain::memory, memorySyncRunnerProvider);
    m[SyncDomain::agentMemory] = std::make_unique<RunnerAdapter>(c, SyncDomain::agentMemory, agentMemorySyncRunnerProvider);
    m[SyncDomain::projectFiles] = std::make_unique<RunnerAdapter>(c, SyncDomain::projectFiles, projectFilesSyncRunnerProvider);
    m[SyncDomain::friendChat] = std::make_unique<RunnerAdapter>(c, SyncDomain::friendChat, friendChatSyncRunnerProvider);
    m[SyncDomain::generic] = std::make_unique<GenericSyncAdapter>(c);
    m[SyncDomain::dictionary] = std::make_unique<DictionarySyncAdapter>(c);
    m[SyncDomain::dodedovChat] = std::make_unique<RunnerAdapter>(c, SyncDomain::dodedovChat, dodedovChatSyncRunnerProvider);
    return m;
}

const Provider<std::shared_ptr<GlobalSyncController>> globalSyncControllerProvider(
    QStringLiteral("globalSyncControllerProvider"), [](StateContainer& c) {
        // The callbacks below keep this pointer and read through it later, so they must not be
        // called after the container is gone.
        StateContainer* container = &c;
        GlobalSyncController::Services services;
        // Handed over as callbacks, so the controller gets the service of the moment and not one
        // fixed when it was built, which could be null.
        services.buildAdapters = [container] { return buildSyncDomainAdapters(*container); };
        services.genericService = [container] { return container->read(genericSyncServiceProvider); };
        services.dictionaryService = [container] { return container->read(dictionarySyncServiceProvider); };
        auto controller = std::make_shared<GlobalSyncController>(std::move(services));
        // The connections capture the raw pointer and also use it as context. Capturing the shared
        // pointer would make the controller own itself through its connections and never be freed.
        GlobalSyncController* raw = controller.get();

        // Newly enabled features open their tables: send what waited for them.
        Notifier<QStringList>* features = &c.read(userSettingsEnabledFeatureIdsProvider);
        // Starts from the features already enabled, so only later additions count as new.
        auto previous = std::make_shared<QStringList>(features->value());
        QObject::connect(features, &NotifierBase::changed, raw, [container, features, previous] {
            const QStringList now = features->value();
            bool grew = false;
            for (const QString& id : now)
                grew = grew || !previous->contains(id);
            *previous = now;
            // Only an added id starts a drain: from {a, b} to {b, c} does, because of c, while
            // from {a, b} to {b} does not. The list is remembered in both cases, so enabling a
            // again later counts as growth.
            if (!grew)
                return;
            if (auto service = container->read(genericSyncServiceProvider))
                spawnDetached(drainOnFeatures(std::move(service)), "drain on features");
        });

        // The backend is back after an outage: send what waited for it.
        NetworkStatusNotifier* network = &c.read(networkStatusProvider);
        // Remembers the last status, because the notifier can report a change that is not a
        // return. Only a step from not online to online reaches the controller.
        auto wasOnline = std::make_shared<bool>(network->value() == NetworkStatus::online);
        QObject::connect(network, &NotifierBase::changed, raw, [raw, network, wasOnline] {
            const bool online = network->value() == NetworkStatus::online;
            if (online && !*wasOnline)
                raw->onBackendReachable();
            *wasOnline = online;
        });

        // The signed-in user of this container drives the controller.
        CurrentUserIdCache* user = &c.read(currentUserIdProvider);
        auto follow = [raw, user] {
            if (const std::optional<QString> id = user->value())
                spawnDetached(raw->onSignedIn(*id), "sync sign-in");
            else
                raw->onSignedOut();
        };
        QObject::connect(user, &NotifierBase::changed, raw, follow);
        // Called once by hand, since a user who was signed in before this provider was built
        // causes no changed signal.
        follow();
        // The cast gives null under a plain QCoreApplication, and the controller then simply gets
        // no resume events.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            QObject::connect(app, &QGuiApplication::applicationStateChanged, raw, [raw](Qt::ApplicationState s) {
                if (s == Qt::ApplicationActive)
                    raw->onResumed();
            });
        // Disposed explicitly, because another holder of the shared pointer could delay the
        // destructor.
        c.onDispose([raw] { raw->dispose(); });
        return controller;
    });

const Provider<std::shared_ptr<DataSyncEngine>> dataSyncEngineProvider(QStringLiteral("dataSyncEngineProvider"), [](StateContainer& c) {
    StateContainer* container = &c;
    auto engine = std::make_shared<DataSyncEngine>([container] { return container->read(supabaseClientProvider); });
    // Reading the provider here builds the controller before the engine can route anything to it.
    // The weak pointer then keeps the engine from holding it alive, and signals that come after
    // its end are dropped.
    std::weak_ptr<GlobalSyncController> controller = c.read(globalSyncControllerProvider);
    engine->setDomainRouter([controller](const QString& what) {
        auto ctl = controller.lock();
        if (!ctl)
            return;
        // The one word with a meaning of its own: it asks for a low-priority pull of the generic
        // domain. Anything else is taken as a table name.
        if (what == QLatin1String("poll_tick"))
            spawnDetached(ctl->requestDomainPull(SyncDomain::generic, QStringLiteral("poll_tick"), SyncPriority::low), "poll tick");
        else
            ctl->requestTablePull(what);
    });
    DataSyncEngine* raw = engine.get();
    c.onDispose([raw] { raw->disposeAll(); });
    return engine;
});

void subscribeToDomain(StateContainer& c, SyncDomain domain)
{
    std::shared_ptr<DataSyncEngine> engine = c.read(dataSyncEngineProvider);
    engine->subscribe(domain);
    // The cleanup must not keep the engine alive; if the engine goes first, there is nothing left
    // to unsubscribe.
    std::weak_ptr<DataSyncEngine> weak = engine;
    c.onDispose([weak, domain] {
        if (auto e = weak.lock())
            e->unsubscribe(domain);
    });
}

namespace {
// Registers the diagnostic summary during static initialisation; the constant itself is never
// read. It has to stay below globalSyncControllerProvider, since objects in one source file are
// initialised in order and the provider must exist by then.
[[maybe_unused]] const bool syncSummarised = [] {
    DiagnosticConfigurationObserver::instance()->summarise(globalSyncControllerProvider, [](const std::shared_ptr<GlobalSyncController>& sync) {
        if (!sync)
            return Json();
        // Made an object at once, so that a controller without statuses still reports an object
        // under "domains".
        Json domains = Json::object();
        for (const auto& [domain, s] : sync->value().statuses)
            domains[syncDomainName(domain).toStdString()] =
                Json{{"queued", s.queued},
                     {"busy", s.inFlight},
                     {"synced_once", s.syncedOnce},
                     {"run_count", s.runCount},
                     {"last_success_at", s.lastSuccessAt ? Json(s.lastSuccessAt->toUTC().toString(Qt::ISODateWithMs)) : Json()},
                     {"recent_error", s.lastError ? Json(*s.lastError) : Json()}};
        return Json{{"domains", domains}};
    });
    return true;
}();
} // namespace

} // namespace tallisk
