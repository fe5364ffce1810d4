#include "services/auth/current_user_id_cache.h"

#include <cstdio>

namespace tallisk {

namespace {
const char* eventName(const std::optional<AuthEvent>& e)
{
    if (!e)
        return "none";
    switch (*e) {
    case AuthEvent::InitialSession: return "initialSession";
    case AuthEvent::SignedIn: return "signedIn";
    case AuthEvent::SignedOut: return "signedOut";
    case AuthEvent::TokenRefreshed: return "tokenRefreshed";
    case AuthEvent::UserUpdated: return "userUpdated";
    }
    return "none";
}
} // namespace

std::optional<QString> CurrentUserIdCache::build(const Inputs& in)
{
    std::fprintf(stderr, "[auth-uid] build event=%s currentUser.id=%s lastKnown=%s\n", eventName(in.lastEvent),
                 qPrintable(in.sessionUserId.value_or(QStringLiteral("null"))), qPrintable(remembered_.value_or(QStringLiteral("null"))));
    auto admitted = [&](const QString& id) { return !id.isEmpty() && in.isAdmitted && in.isAdmitted(id); };
    if (in.sessionUserId && admitted(*in.sessionUserId)) {
        remembered_ = in.sessionUserId;
        return remembered_;
    }
    if (in.lastEvent == AuthEvent::SignedOut && in.lastReason == SignOutReason::UserInitiated)
        remembered_.reset();
    if (remembered_ && admitted(*remembered_))
        return remembered_;
    return std::nullopt;
}

} // namespace tallisk
