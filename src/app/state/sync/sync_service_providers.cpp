/*
 * Builds the sync services of the signed-in user and the functions that run each sync domain. A
 * service provider tracks the user id and the local database and gives null while something it
 * needs is absent; the runners look the service up when a run starts and report a null one as
 * skipped. Services speak to the user through toasts on whichever window is visible. Notices sent
 * through showBackgroundNotice wait in a process-wide queue when there is no such window, while
 * the other toasts here are dropped.
 */
#include "app/state/sync/sync_service_providers.h"

#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/async_load.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/memory_providers.h"
#include "memdir/memory_store_sync_notes.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/local_db/local_database.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

// Tracks the id instead of just reading it, so a provider that calls this depends on who is signed
// in. An empty result is what the service providers turn into a null service.
std::optional<QString> syncUserId(StateContainer& c)
{
    return c.track(currentUserIdProvider).value();
}

// Shared by the too-large conversation toast and the kept-back file toast: 12000 ms, so twelve
// seconds.
constexpr int kTooLargeNoticeMs = 12000;

// The three file syncs report a failed pull the same way, after the outbox had its turn.
template <typename Service>
Task<DomainSyncResult> pullThenDrain(std::shared_ptr<Service> service)
{
    // A null service means there is nobody to sync for, or no database or client yet. That counts
    // as skipped, not as a failed run.
    if (!service)
        co_return SyncDomainAdapter::skipped();
    // The result of the pull is held back until the outbox has drained, so local changes waiting
    // to go out get their turn even when the pull failed. Only the pull decides the outcome: with
    // pulled.ok false the run ends as done(false, "pull failed"), whatever the drain did.
    const FilePullResult pulled = co_await service->pull();
    co_await service->drainPending();
    std::optional<QString> error;
    if (!pulled.ok)
        error = QStringLiteral("pull failed");
    co_return SyncDomainAdapter::done(pulled.ok, error);
}

// Both pointers are taken by value, so the coroutine frame owns them across every suspension. A
// reference could dangle once the caller has returned.
Task<DomainSyncResult> runTranscripts(std::shared_ptr<SessionSyncService> service, std::shared_ptr<SessionStore> store)
{
    if (!service)
        co_return SyncDomainAdapter::skipped();
    // The store is looked up separately from the service, hence its own null check. The cache is
    // reconciled before the pull starts, and a missing store does not stop the pull.
    if (store)
        co_await store->reconcileMetadataCache();
    // The transcripts push on their own schedule; the domain run only pulls.
    const SessionPullResult pulled = co_await service->pull();
    // A failed pull is passed on as false without an error text, unlike in the file domains.
    co_return SyncDomainAdapter::done(pulled.ok);
}

Task<DomainSyncResult> runMemory(std::shared_ptr<MemorySyncService> service)
{
    // As in pullThenDrain, no service means skipped; the steps below then never touch a null
    // pointer.
    if (!service)
        co_return SyncDomainAdapter::skipped();
    // Migration is awaited to its end before the first pull, and the drain comes last, so neither
    // works on notes that are still being migrated.
    co_await service->ensureMigrated();
    const FilePullResult pulled = co_await service->pull();
    // The outcome of the community pull is not looked at: the domain still reports success if only
    // the user's own pull was ok.
    co_await service->pullCommunity();
    co_await service->drainPending();
    std::optional<QString> error;
    if (!pulled.ok)
        error = QStringLiteral("pull failed");
    co_return SyncDomainAdapter::done(pulled.ok, error);
}

} // namespace

// Answers false whenever the file gives no clear yes: it cannot be opened or parsed, its root is
// not an object, or the project has no entry. With {"a":{"meta":{}},"b":{"meta":"text"}} the
// answer is true for a, but false for b, whose meta is not an object, and for an unknown c.
bool isProjectLocalOnlyInStateFile(const QString& userId, const QString& projectId)
{
    // Callers ask this in the middle of a transcript push, so a standard exception from the path
    // lookup or the JSON access becomes a plain false instead of breaking the push.
    try {
        QFile f(FileToolsSandbox::projectStatePath(userId));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const auto all = tryParseJson(f.readAll());
        if (!all || !all->is_object())
            return false;
        const auto it = all->find(projectId.toStdString());
        // The order of the tests matters: the iterator is dereferenced only once it is known not
        // to be end(), and "meta" is indexed only once it is known to exist.
        return it != all->end() && it->is_object() && it->contains("meta") && (*it)["meta"].is_object();
    } catch (const std::exception&) {
        return false;
    }
}

QWidget* backgroundNoticeWindow()
{
    // A window hidden to the tray may still be the active one until the system says otherwise.
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible())
        return active;
    // With no visible active window, take the first visible top-level widget without a parent.
    // Dialogs owned by another window are passed over, since a toast on one would vanish with it.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->parentWidget())
            return w;
    return nullptr;
}

namespace {

struct WaitingNotice {
    QString key;
    // Runs when the notice is shown, which may be long after it was queued, so whatever it
    // captures must still be valid then.
    std::function<QString()> text;
    AppToastOptions options;
};

// Shows the waiting notices once a window is up, then stops watching.
class WaitingNotices final : public QObject {
public:
    void add(WaitingNotice notice)
    {
        // The first notice under a key wins; the text and options of a later one are dropped. Once
        // the queue has been shown the key is free again.
        for (const WaitingNotice& w : waiting_)
            if (w.key == notice.key)
                return;
        waiting_.push_back(std::move(notice));
        // Safe to repeat for each notice: Qt moves a filter that is already installed instead of
        // adding it twice, so one removal is enough.
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter sits on the application and sees the events of all its objects, so the cheap
        // type test comes first. The cast is valid only after isWidgetType() has said yes.
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            // After the show itself: the toast lays itself out over the shown window.
            QMetaObject::invokeMethod(this, [this] { showWaiting(); }, Qt::QueuedConnection);
        return false;
    }

private:
    void showWaiting()
    {
        // Looked up afresh, because the window whose show event queued this call may be hidden
        // again by now. Without one, the notices stay and the filter keeps watching. Several show
        // events can queue several calls; the later ones find the list empty and return.
        QWidget* window = backgroundNoticeWindow();
        if (!window || waiting_.empty())
            return;
        // Must come before the loop. The list is emptied by the exchange, so a notice added while
        // the toasts are shown lands in a fresh list and installs the filter again; removing the
        // filter afterwards would leave that notice waiting unseen.
        qApp->removeEventFilter(this);
        // One toast at a time: the latest stays up, each was shown.
        for (WaitingNotice& w : std::exchange(waiting_, {}))
            AppToast::showOnOverlay(window->window(), w.text(), w.options);
    }

    std::vector<WaitingNotice> waiting_;
};

// The first call creates the object on the calling thread. Qt wants an event filter on the same
// thread as the object it watches, so that call belongs on the GUI thread.
WaitingNotices& waitingNotices()
{
    static WaitingNotices* notices = new WaitingNotices; // lives as long as the process
    return *notices;
}

} // namespace

void showBackgroundNotice(const QString& key, std::function<QString()> text, const AppToastOptions& options)
{
    // With a window up the key plays no part: two calls with the same key show two toasts.
    if (QWidget* window = backgroundNoticeWindow()) {
        AppToast::showOnOverlay(window->window(), text(), options);
        return;
    }
    waitingNotices().add(WaitingNotice{key, std::move(text), options});
}

namespace {

// A synced file the sync kept back: it holds a credential, or is not UTF-8 text.
void showKeptBack(const QString& name, FileSyncService::KeptBack why)
{
    // Called straight from the file services. With no window the notice is dropped, not queued as
    // in showBackgroundNotice.
    QWidget* window = backgroundNoticeWindow();
    if (!window)
        return;
    const I18nArgs args{{QStringLiteral("name"), name}};
    const QString text = why == FileSyncService::KeptBack::secret
                             ? I(QStringLiteral("“{name}” appears to hold a secret, so it stays on this device and is not synced"), args)
                             : I(QStringLiteral("“{name}” is not UTF-8 text, so it stays on this device and is not synced"), args);
    AppToast::showOnOverlay(window->window(), text,
                            AppToastOptions{.type = AppToastType::warning, .durationMs = kTooLargeNoticeMs});
}

} // namespace

const Provider<SessionSyncService::LocalOnlyTest> localOnlyProjectTestProvider{
    QStringLiteral("localOnlyProjectTestProvider"), [](StateContainer& c) -> SessionSyncService::LocalOnlyTest {
        const std::optional<QString> user = syncUserId(c);
        // Without a user the test is still callable and answers false for every project, so
        // callers need not handle an empty function.
        if (!user)
            return [](const QString&) { return false; };
        // The user id is copied into the test, while the state file is read again on each call. A
        // change in the file counts without rebuilding the provider.
        return [id = *user](const QString& projectId) { return isProjectLocalOnlyInStateFile(id, projectId); };
    }};

const Provider<std::shared_ptr<SessionSyncService>> dodedovChatSessionSyncServiceProvider{
    QStringLiteral("dodedovChatSessionSyncServiceProvider"), [](StateContainer& c) -> std::shared_ptr<SessionSyncService> {
        const std::optional<QString> user = syncUserId(c);
        std::shared_ptr<SessionStore> store = c.track(dodedovChatSessionStoreProvider);
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        // Read, not tracked, and passed on as a bare pointer: the service does not own the client.
        BackendClient* client = c.read(supabaseClientProvider);
        if (!user || !store || !db || !client)
            return nullptr;
        // The lambdas below keep this pointer and run long after the provider function has
        // returned, so the container must outlive the service.
        StateContainer* container = &c;
        // Read at each call, not watched: a project that turns local-only counts at once.
        auto localOnly = [container](const QString& projectId) {
            const SessionSyncService::LocalOnlyTest& test = container->read(localOnlyProjectTestProvider);
            // An empty test, as an override of the provider might supply, counts as not
            // local-only.
            return test && test(projectId);
        };
        auto service = std::make_shared<SessionSyncService>(db, localOnly, std::make_shared<SessionRemoteDataSource>(client), store, *user);
        // The service is sender and context object at once, so the connection ends with it.
        QObject::connect(service.get(), &SessionSyncService::transcriptTooLarge, service.get(), [](const QString&, qint64, const QString& title) {
            QWidget* window = backgroundNoticeWindow();
            if (!window)
                return;
            const QString name = title.isEmpty() ? I(QStringLiteral("Untitled Conversation")) : title;
            AppToast::showOnOverlay(window->window(),
                                    I(QStringLiteral("The conversation “{title}” is too large to sync; it stays on this device only"),
                                      {{QStringLiteral("title"), name}}),
                                    AppToastOptions{.type = AppToastType::warning, .durationMs = kTooLargeNoticeMs});
        });
        // Here the receiver is the refusal object from the container; the connection ends when
        // either side is destroyed.
        QObject::connect(service.get(), &SessionSyncService::pushRejected, &c.read(pushRefusalProvider), pushRefusalNotice(c));
        // Deleted on another device: what the user typed there is not left behind with it.
        QObject::connect(service.get(), &SessionSyncService::conversationsDeletedElsewhere, service.get(), [container](const QStringList& ids) {
            // A signal handler cannot await, so the move of the drafts runs detached and may
            // finish after the pull that reported the deletion.
            if (std::shared_ptr<DodedovChatsNotifier> chats = container->read(dodedovChatsProvider))
                spawnDetached(chats->keepWhatWasTypedInDeleted(ids), "drafts of conversations deleted elsewhere");
        });
        // The application going to the background sends what waited for the delayed push.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            // A bare pointer on purpose: a shared_ptr captured in a connection held by the
            // application would keep the service alive past sign-out. As the context object, the
            // service takes the connection down when it dies.
            SessionSyncService* raw = service.get();
            // Only hidden and suspended count. Merely losing the focus gives ApplicationInactive,
            // which leaves the delayed push to its own timing.
            QObject::connect(app, &QGuiApplication::applicationStateChanged, raw, [raw](Qt::ApplicationState state) {
                if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended)
                    spawnDetached(raw->flushNow(), "transcript flush on pause");
            });
        }
        return service;
    }};

const Provider<std::shared_ptr<ProjectFilesSyncService>> projectFilesSyncServiceProvider{
    QStringLiteral("projectFilesSyncServiceProvider"), [](StateContainer& c) -> std::shared_ptr<ProjectFilesSyncService> {
        const std::optional<QString> user = syncUserId(c);
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        BackendClient* client = c.read(supabaseClientProvider);
        if (!user || !db || !client)
            return nullptr;
        auto service = std::make_shared<ProjectFilesSyncService>(*user, db, client);
        // Both notices are set before the provider hands the service out, so the first pull or
        // drain a caller starts can already report.
        service->setKeptBackNotice(showKeptBack);
        service->setRefusalNotice(pushRefusalNotice(c));
        return service;
    }};

const Provider<std::shared_ptr<AgentMemorySyncService>> agentMemorySyncServiceProvider{
    QStringLiteral("agentMemorySyncServiceProvider"), [](StateContainer& c) -> std::shared_ptr<AgentMemorySyncService> {
        const std::optional<QString> user = syncUserId(c);
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        BackendClient* client = c.read(supabaseClientProvider);
        if (!user || !db || !client)
            return nullptr;
        auto service = std::make_shared<AgentMemorySyncService>(*user, db, client);
        service->setKeptBackNotice(showKeptBack);
        service->setRefusalNotice(pushRefusalNotice(c));
        return service;
    }};

const Provider<std::shared_ptr<MemorySyncNotes>> memorySyncNotesProvider{
    QStringLiteral("memorySyncNotesProvider"), [](StateContainer& c) -> std::shared_ptr<MemorySyncNotes> {
        const std::optional<QString> user = syncUserId(c);
        if (!user)
            return nullptr;
        // Binds the user but not the project: the note store is looked up by project id each time
        // the sync asks for one.
        return std::make_shared<MemoryStoreSyncNotes>([id = *user](const QString& projectId) { return memoryStoreOf(id, projectId); });
    }};

const Provider<std::shared_ptr<MemorySyncService>> memorySyncServiceProvider{
    QStringLiteral("memorySyncServiceProvider"), [](StateContainer& c) -> std::shared_ptr<MemorySyncService> {
        const std::optional<QString> user = syncUserId(c);
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        BackendClient* client = c.read(supabaseClientProvider);
        // Tracked like the user, so the service is rebuilt together with the notes it writes
        // through and never pairs one user with the notes of another.
        std::shared_ptr<MemorySyncNotes> notes = c.track(memorySyncNotesProvider);
        if (!user || !db || !client || !notes)
            return nullptr;
        auto service = std::make_shared<MemorySyncService>(*user, db, client, notes);
        service->setKeptBackNotice(showKeptBack);
        service->setRefusalNotice(pushRefusalNotice(c));
        return service;
    }};

const Provider<AsyncNotifier<std::optional<QDateTime>>> lastDodedovChatSyncAtProvider{
    QStringLiteral("lastDodedovChatSyncAtProvider"), [](StateContainer& c) -> AsyncNotifier<std::optional<QDateTime>> {
        std::shared_ptr<SessionSyncService> sync = c.track(dodedovChatSessionSyncServiceProvider);
        // Gives a finished value with no time in it, so a signed-out view does not sit in a
        // loading state.
        if (!sync)
            return AsyncNotifier<std::optional<QDateTime>>(AsyncValue<std::optional<QDateTime>>::data(std::nullopt));
        // The lambda holds the service by shared_ptr, which keeps it alive until the read is over
        // even if the provider is rebuilt meanwhile.
        return loadAsync<std::optional<QDateTime>>(c, lastDodedovChatSyncAtProvider, [sync] { return sync->readLastSyncAt(); });
    }};

namespace {

// The store and the id are taken by value because the coroutine may resume after the caller's own
// copies are gone.
Task<std::optional<QString>> deviceIdOfSession(std::shared_ptr<SessionStore> store, QString sessionId)
{
    const std::optional<LogOption> meta = co_await store->getMetadata(std::move(sessionId));
    if (!meta)
        co_return std::nullopt;
    co_return meta->deviceId;
}

} // namespace

const ProviderFamily<AsyncNotifier<std::optional<QString>>, QString> sessionDeviceIdProvider{
    QStringLiteral("sessionDeviceIdProvider"), [](StateContainer& c, const QString& sessionId) -> AsyncNotifier<std::optional<QString>> {
        std::shared_ptr<SessionStore> store = c.track(dodedovChatSessionStoreProvider);
        // Without a store the answer is settled at once as no device, just as for a session
        // without metadata.
        if (!store)
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        return loadAsync<std::optional<QString>>(c, sessionDeviceIdProvider(sessionId), [store, sessionId] { return deviceIdOfSession(store, sessionId); });
    }};

// The services are read when the run starts and held by it, so that a sign-out meanwhile does
// not pull them away.
SyncDomainRunner dodedovChatSyncRunner(StateContainer& c)
{
    StateContainer* container = &c;
    // Both lookups happen on each run, not when the runner is made, so a runner built before
    // sign-in picks up the service that exists later.
    return [container] {
        return runTranscripts(container->read(dodedovChatSessionSyncServiceProvider), container->read(dodedovChatSessionStoreProvider));
    };
}

SyncDomainRunner memorySyncRunner(StateContainer& c)
{
    StateContainer* container = &c;
    // A null service needs no check here; runMemory turns it into a skipped result.
    return [container] { return runMemory(container->read(memorySyncServiceProvider)); };
}

SyncDomainRunner agentMemorySyncRunner(StateContainer& c)
{
    StateContainer* container = &c;
    // The service type is deduced from the provider, so this domain and the project files share
    // one pull-then-drain routine.
    return [container] { return pullThenDrain(container->read(agentMemorySyncServiceProvider)); };
}

SyncDomainRunner projectFilesSyncRunner(StateContainer& c)
{
    StateContainer* container = &c;
    return [container] { return pullThenDrain(container->read(projectFilesSyncServiceProvider)); };
}

} // namespace tallisk
