/*
 * Adapts the backend's authentication to the narrow interface the admission uses. Events from
 * BackendAuth are translated and emitted again, with the sign-out reason reduced to whether the
 * user asked for it. Questions and sign-outs go the other way, through a pointer that may have
 * become null.
 */
#include "services/auth/backend_admission_client.h"

#include "platform/backend/backend_auth.h"

namespace tallisk {

namespace {
AdmissionClient::AuthEvent toAdmissionEvent(AuthEvent e)
{
    using A = AdmissionClient::AuthEvent;
    switch (e) {
    case AuthEvent::InitialSession: return A::initialSession;
    case AuthEvent::SignedIn: return A::signedIn;
    case AuthEvent::SignedOut: return A::signedOut;
    case AuthEvent::TokenRefreshed: return A::tokenRefreshed;
    case AuthEvent::UserUpdated: return A::userUpdated;
    }
    // Reached only by a value outside the enumerators.
    return A::userUpdated;
}
} // namespace

BackendAdmissionClient::BackendAdmissionClient(BackendAuth* auth, QObject* parent) : AdmissionClient(parent), auth_(auth)
{
    connect(auth, &BackendAuth::authStateChanged, this, [this](tallisk::AuthEvent event, SignOutReason reason) {
        Q_EMIT authStateChanged(toAdmissionEvent(event), reason == SignOutReason::UserInitiated);
    });
}

std::optional<QString> BackendAdmissionClient::currentUserId() const
{
    // auth_ is a QPointer and turns null once the BackendAuth is destroyed.
    if (!auth_ || !auth_->session())
        return std::nullopt;
    // An empty id counts as no user.
    const QString id = auth_->session()->userId();
    return id.isEmpty() ? std::nullopt : std::optional(id);
}

Task<void> BackendAdmissionClient::signOut()
{
    if (!auth_)
        co_return;
    // Leaving an account this instance may not hold is not the user's own sign-out.
    co_await auth_->signOut(SignOutReason::SessionExpired);
}

} // namespace tallisk
