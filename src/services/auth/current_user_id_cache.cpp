/*
 * Decides which current user is given out, as an id or as the whole record. Both holders share
 * evaluate() for the rules and follow() for the wiring: a trigger fires, the inputs are fetched
 * anew, build() runs and set() stores the result. The last admitted user stays in remembered_
 * between evaluations, so the outcome depends on earlier calls too.
 */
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

QString idOf(const Json& user)
{
    return user.is_object() ? QString::fromStdString(user.value("id", std::string())) : QString();
}

// Remember what is admitted, forget on the user's own sign-out, and give the remembered value
// only while it is still admitted.
template <typename T, typename IdOf>
std::optional<T> evaluate(std::optional<T>& remembered, const std::optional<T>& current, const CurrentUserInputs& in, IdOf id)
{
    // An empty id or a missing check means not admitted.
    auto admitted = [&](const T& v) { return !id(v).isEmpty() && in.isAdmitted && in.isAdmitted(id(v)); };
    if (current && admitted(*current)) {
        remembered = current;
        return remembered;
    }
    // An expired session keeps the remembered user; only SignedOut together with UserInitiated
    // drops it. The reason alone would not do, as lastReason defaults to UserInitiated.
    if (in.lastEvent == AuthEvent::SignedOut && in.lastReason == SignOutReason::UserInitiated)
        remembered.reset();
    // Asked again at each evaluation, so a withdrawn admission hides the user without forgetting
    // them.
    if (remembered && admitted(*remembered))
        return remembered;
    return std::nullopt;
}

template <typename Holder>
void follow(Holder* holder, std::function<CurrentUserInputs()> inputs, const std::vector<NotifierBase*>& triggers)
{
    auto rebuild = [holder, inputs = std::move(inputs)] { holder->set(holder->build(inputs())); };
    // The holder is the connection's context, so its destruction ends the calls.
    for (NotifierBase* t : triggers)
        QObject::connect(t, &NotifierBase::changed, holder, rebuild);
    // Gives the holder its value before any trigger fires.
    rebuild();
}
} // namespace

CurrentUserIdCache::CurrentUserIdCache(std::function<Inputs()> inputs, const std::vector<NotifierBase*>& triggers)
{
    follow(this, std::move(inputs), triggers);
}

std::optional<QString> CurrentUserIdCache::build(const Inputs& in)
{
    const std::optional<QString> sessionId =
        in.sessionUser && !idOf(*in.sessionUser).isEmpty() ? std::optional(idOf(*in.sessionUser)) : std::nullopt;
    std::fprintf(stderr, "[auth-uid] build event=%s currentUser.id=%s lastKnown=%s\n", eventName(in.lastEvent),
                 qPrintable(sessionId.value_or(QStringLiteral("null"))), qPrintable(remembered_.value_or(QStringLiteral("null"))));
    return evaluate<QString>(remembered_, sessionId, in, [](const QString& id) { return id; });
}

CurrentUserCache::CurrentUserCache(std::function<Inputs()> inputs, const std::vector<NotifierBase*>& triggers)
{
    follow(this, std::move(inputs), triggers);
}

std::optional<Json> CurrentUserCache::build(const Inputs& in)
{
    return evaluate<Json>(remembered_, in.sessionUser, in, idOf);
}

} // namespace tallisk
