#pragma once

#include "platform/backend/backend_session.h"
#include "services/auth/current_user_id_cache.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class AccountRepository;
class AuthController;
class BackendAuth;
class BackendClient;
class LastLoginAccountStore;
class LoginChallengeService;
class StateContainer;

// One authentication change. The serial makes every change a new value, so that two token
// refreshes in a row both notify.
struct AuthStateChange {
    AuthEvent event = AuthEvent::InitialSession;
    SignOutReason reason = SignOutReason::UserInitiated;
    quint64 serial = 0;
    bool operator==(const AuthStateChange&) const = default;
};

// The latest authentication change of a backend client; none before the first.
class AuthStateStream : public Notifier<std::optional<AuthStateChange>> {
public:
    explicit AuthStateStream(BackendAuth* auth);

private:
    quint64 serial_ = 0;
};

// The admission coordinator's current snapshot.
class AdmissionSnapshotStream : public Notifier<DesktopAdmissionSnapshot> {
public:
    explicit AdmissionSnapshotStream(DesktopSessionAdmissionCoordinator* coordinator);
};

// The process-wide backend client that start-up creates; the providers hand it out.
void setProcessBackendClient(BackendClient* client);
BackendClient* processBackendClient();

extern const Provider<BackendClient*> supabaseClientProvider;
// The process-wide coordinator (a container of a test may override it).
extern const Provider<DesktopSessionAdmissionCoordinator*> desktopAdmissionCoordinatorProvider;
extern const Provider<AuthStateStream> authStateStreamProvider;
extern const Provider<AdmissionSnapshotStream> desktopAdmissionSnapshotProvider;
extern const Provider<CurrentUserIdCache> currentUserIdProvider;
extern const Provider<CurrentUserCache> currentUserProvider;

// Who is signed in now: the container's account while that account's session holds, none from
// the moment it ends. An expired session keeps the account's id above (and its state, for its
// return), so whatever is done for an account, or shown as done for one, asks this instead.
class SignedInAccount : public Notifier<std::optional<QString>> {
public:
    // sessionUser: the user of the live session, none without one; read again when account or
    // one of triggers changes.
    SignedInAccount(CurrentUserIdCache& account, std::function<std::optional<QString>()> sessionUser,
                    const std::vector<NotifierBase*>& triggers);

private:
    void follow();

    CurrentUserIdCache* account_;
    std::function<std::optional<QString>()> sessionUser_;
};
extern const Provider<SignedInAccount> signedInAccountProvider;
// The same, read once.
std::optional<QString> signedInAccount(StateContainer& container);
extern const Provider<std::shared_ptr<AccountRepository>> accountRepositoryProvider;
// The sign-in page's controller: e-mail sign-in and sign-up, remembering the account.
extern const Provider<std::shared_ptr<AuthController>> authControllerProvider;
// QR-code sign-in, both the showing and the confirming side.
extern const Provider<std::shared_ptr<LoginChallengeService>> loginChallengeServiceProvider;

// Signed in, for the screens: a session whose user this instance has admitted.
bool isSignedInAndAdmitted(BackendClient* client, DesktopSessionAdmissionCoordinator* admission);

} // namespace tallisk
