#pragma once

// A state container whose current user is the given id, admitted, without a backend.
#include "app/state/auth/auth_providers.h"
#include "utils/state/state_container.h"

#include <memory>

namespace tallisk::test {

// Without a backend there is no session to lose: whoever the container's account is, is signed in.
inline void signedInWhileTheIdHolds(StateContainer& c)
{
    c.overrideWith(signedInAccountProvider, [](StateContainer& c) {
        CurrentUserIdCache* id = &c.read(currentUserIdProvider);
        return SignedInAccount(*id, [id] { return id->value(); }, {});
    });
}

inline void signInContainerAs(StateContainer& c, const QString& user)
{
    c.overrideWith(currentUserIdProvider, [user](StateContainer&) {
        return CurrentUserIdCache(
            [user] {
                CurrentUserInputs in;
                in.sessionUser = Json{{"id", user.toStdString()}};
                in.lastEvent = AuthEvent::SignedIn;
                in.isAdmitted = [](const QString&) { return true; };
                return in;
            },
            {});
    });
    signedInWhileTheIdHolds(c);
}

inline std::unique_ptr<StateContainer> signedInContainer(const QString& user)
{
    auto c = std::make_unique<StateContainer>();
    signInContainerAs(*c, user);
    return c;
}

} // namespace tallisk::test
