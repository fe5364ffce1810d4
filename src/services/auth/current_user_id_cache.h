#pragma once

#include "platform/backend/backend_session.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// The admitted current user id. It survives a brief loss of the session (refresh, expiry)
// and is cleared only by a sign-out the user started; an id that is not admitted is never given.
class CurrentUserIdCache {
public:
    struct Inputs {
        std::optional<QString> sessionUserId;
        std::optional<AuthEvent> lastEvent;
        SignOutReason lastReason = SignOutReason::UserInitiated;
        std::function<bool(const QString&)> isAdmitted;
    };

    std::optional<QString> build(const Inputs& in);
    const std::optional<QString>& remembered() const { return remembered_; }

private:
    std::optional<QString> remembered_;
};

} // namespace tallisk
