/*
 * Builds the account state of a container from the process-wide backend client and admission
 * coordinator. Authentication and admission signals are turned into notifiers, the current-user
 * holders re-evaluate on those, and the signed-in account narrows the held id to one with a
 * matching live session. The client must be set with setProcessBackendClient before a provider
 * that needs it is first read. The repository, controller and login challenge service are then
 * built on the same client.
 */
#include "app/state/auth/auth_providers.h"

#include "app/state/settings_providers.h"
#include "platform/app_data_layout.h"
#include "platform/standard_folders.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/auth/account_repository.h"
#include "services/auth/auth_controller.h"
#include "services/auth/login_challenge_service.h"
#include "services/auth/last_login_account_store.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>

#include <stdexcept>

namespace tallisk {

namespace {
QPointer<BackendClient>& clientSlot()
{
    // A QPointer turns null when the client is destroyed, so later readers get null and not a
    // dangling address. The slot does not own the client.
    static QPointer<BackendClient> slot;
    return slot;
}

// Inputs of the current-user holders, read afresh at every evaluation.
std::function<CurrentUserInputs()> currentUserInputs(BackendClient* client, AuthStateStream* auth,
                                                     DesktopSessionAdmissionCoordinator* admission)
{
    // The returned function can outlive these objects, so it holds guarded pointers and tests each
    // one at every call. With all three gone it yields no session user, no last event, and an
    // isAdmitted that answers false.
    QPointer<BackendClient> c(client);
    QPointer<AuthStateStream> a(auth);
    QPointer<DesktopSessionAdmissionCoordinator> d(admission);
    return [c, a, d] {
        CurrentUserInputs in;
        if (c && c->auth().session())
            in.sessionUser = c->auth().session()->user;
        // Before the first authentication change the stream holds none, and lastEvent and
        // lastReason keep their defaults.
        if (a && a->value()) {
            in.lastEvent = a->value()->event;
            in.lastReason = a->value()->reason;
        }
        // Admission is passed as a function, so the holder asks the coordinator about whichever id
        // it is considering at that moment.
        in.isAdmitted = [d](const QString& id) { return d && d->isAdmitted(id); };
        return in;
    };
}
} // namespace

AuthStateStream::AuthStateStream(BackendAuth* auth) : Notifier(std::nullopt)
{
    // Without a backend the stream is left unconnected and its value stays none.
    if (!auth)
        return;
    // Passing this as the context object ends the connection when the stream is destroyed. The
    // serial is raised before use, so the first change carries 1 and the next 2.
    QObject::connect(auth, &BackendAuth::authStateChanged, this, [this](AuthEvent event, SignOutReason reason) {
        set(AuthStateChange{event, reason, ++serial_});
    });
}

// Starts from the coordinator's present snapshot, because the signal only reports later changes; a
// null coordinator gives a default snapshot.
AdmissionSnapshotStream::AdmissionSnapshotStream(DesktopSessionAdmissionCoordinator* coordinator)
    : Notifier(coordinator ? coordinator->snapshot() : DesktopAdmissionSnapshot{})
{
    if (!coordinator)
        return;
    QObject::connect(coordinator, &DesktopSessionAdmissionCoordinator::snapshotChanged, this,
                     [this](const DesktopAdmissionSnapshot& s) { set(s); });
}

void setProcessBackendClient(BackendClient* client)
{
    clientSlot() = client;
}

BackendClient* processBackendClient()
{
    return clientSlot().data();
}

const Provider<BackendClient*> supabaseClientProvider{"supabaseClientProvider", [](StateContainer&) {
    BackendClient* client = processBackendClient();
    // The exception type matters: signedInAccountProvider and the session store's provider catch
    // std::logic_error to carry on without a backend. Another type would pass through them.
    if (!client)
        throw std::logic_error("the backend client is created at start-up, before any account state");
    return client;
}};

const Provider<DesktopSessionAdmissionCoordinator*> desktopAdmissionCoordinatorProvider{
    "desktopAdmissionCoordinatorProvider",
    [](StateContainer&) { return &DesktopSessionAdmissionCoordinator::instance(); }};

const Provider<AuthStateStream> authStateStreamProvider{"authStateStreamProvider", [](StateContainer& c) {
    return AuthStateStream(&c.read(supabaseClientProvider)->auth());
}};

const Provider<AdmissionSnapshotStream> desktopAdmissionSnapshotProvider{
    "desktopAdmissionSnapshotProvider",
    [](StateContainer& c) { return AdmissionSnapshotStream(c.read(desktopAdmissionCoordinatorProvider)); }};

// Both holders re-evaluate on every authentication change and every admission change.
template <typename Holder>
Holder currentUserHolder(StateContainer& c)
{
    // The two streams serve twice: the inputs read them for their values, and the trigger list
    // makes the holder evaluate again when they change. An input without its trigger would leave
    // the holder showing an old user.
    BackendClient* client = c.read(supabaseClientProvider);
    AuthStateStream& auth = c.read(authStateStreamProvider);
    AdmissionSnapshotStream& admission = c.read(desktopAdmissionSnapshotProvider);
    return Holder(currentUserInputs(client, &auth, c.read(desktopAdmissionCoordinatorProvider)), {&auth, &admission});
}

const Provider<CurrentUserIdCache> currentUserIdProvider{"currentUserIdProvider", currentUserHolder<CurrentUserIdCache>};
const Provider<CurrentUserCache> currentUserProvider{"currentUserProvider", currentUserHolder<CurrentUserCache>};

// The account holder is kept by address, so it must outlive this object; the triggers are needed
// only for connecting.
SignedInAccount::SignedInAccount(CurrentUserIdCache& account, std::function<std::optional<QString>()> sessionUser,
                                 const std::vector<NotifierBase*>& triggers)
    : Notifier(std::nullopt), account_(&account), sessionUser_(std::move(sessionUser))
{
    // The account is watched as well as the triggers, since either side of the comparison in
    // follow() can change first. The last call sets the starting value, which no signal would
    // announce.
    QObject::connect(&account, &NotifierBase::changed, this, [this] { follow(); });
    for (NotifierBase* t : triggers)
        QObject::connect(t, &NotifierBase::changed, this, [this] { follow(); });
    follow();
}

void SignedInAccount::follow()
{
    // Both sides must name the same user. With account u1 and a session of u1 the value is u1; if
    // the session ends, or belongs to u2 while the account still reads u1, the value is none until
    // they agree again.
    const std::optional<QString>& account = account_->value();
    set(account && sessionUser_ && sessionUser_() == account ? account : std::nullopt);
}

const Provider<SignedInAccount> signedInAccountProvider{"signedInAccountProvider", [](StateContainer& c) {
    QPointer<BackendClient> client;
    try {
        client = c.read(supabaseClientProvider);
    } catch (const std::logic_error&) {
        // No backend client, no session: nobody is signed in.
    }
    // Asks the client at each call instead of keeping the id, so a session that has ended is
    // noticed at the next follow().
    auto sessionUser = [client]() -> std::optional<QString> {
        if (!client || !client->auth().session())
            return std::nullopt;
        return client->auth().session()->userId();
    };
    std::vector<NotifierBase*> triggers;
    // The stream's provider reads the client provider itself, so it is reached only when there is
    // a client.
    if (client)
        triggers.push_back(&c.read(authStateStreamProvider));
    return SignedInAccount(c.read(currentUserIdProvider), sessionUser, triggers);
}};

std::optional<QString> signedInAccount(StateContainer& container)
{
    return container.read(signedInAccountProvider).value();
}

namespace {
// Runs during static initialisation. It has to stay below the definition of currentUserIdProvider,
// because objects in one source file are initialised in order of definition. The summary is the
// id, or a null Json without one.
[[maybe_unused]] const bool userIdSummarised = [] {
    DiagnosticConfigurationObserver::instance()->summarise(currentUserIdProvider, [](const CurrentUserIdCache& cache) {
        return cache.value() ? Json(*cache.value()) : Json();
    });
    return true;
}();
} // namespace

const Provider<std::shared_ptr<AccountRepository>> accountRepositoryProvider{
    "accountRepositoryProvider", [](StateContainer& c) {
        BackendClient* client = c.read(supabaseClientProvider);
        AccountRepository::Options options;
        options.nowMs = backendNowMs(client);
        // Without a user id pendingPath is left at its default, as there is no account folder to
        // put the file in.
        options.onSetAside = showProfileSetAside;
        // A profile change made while the backend is out of reach waits here, per account.
        if (const std::optional<QString> userId = c.track(currentUserIdProvider).value())
            options.pendingPath =
                QDir(StandardFolders::appDataRoot()).filePath(AppDataLayout::userDirName(*userId) + QStringLiteral("/profile-pending.json"));
        return std::make_shared<AccountRepository>(client, &LastLoginAccountStore::instance(), std::move(options));
    }};

const Provider<std::shared_ptr<AuthController>> authControllerProvider{
    "authControllerProvider", [](StateContainer& c) {
        return std::make_shared<AuthController>(c.read(supabaseClientProvider), &LastLoginAccountStore::instance());
    }};

const Provider<std::shared_ptr<LoginChallengeService>> loginChallengeServiceProvider{
    "loginChallengeServiceProvider", [](StateContainer& c) {
        return std::make_shared<LoginChallengeService>(c.read(supabaseClientProvider), &LastLoginAccountStore::instance());
    }};

// A session alone is not enough: its user must also be admitted, so a session still awaiting
// admission gives false, as does a null argument.
bool isSignedInAndAdmitted(BackendClient* client, DesktopSessionAdmissionCoordinator* admission)
{
    if (!client || !admission)
        return false;
    const auto& session = client->auth().session();
    return session && admission->isAdmitted(session->userId());
}

} // namespace tallisk
