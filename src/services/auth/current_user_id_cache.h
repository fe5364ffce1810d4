#pragma once

#include "platform/backend/backend_session.h"
#include "utils/state/notifier.h"

#include <QtCore/QString>

#include <functional>
#include <optional>
#include <vector>

namespace tallisk {

// What both current-user holders evaluate: the session's user, the latest authentication
// change and the admission check.
struct CurrentUserInputs {
    std::optional<Json> sessionUser;
    std::optional<AuthEvent> lastEvent;
    SignOutReason lastReason = SignOutReason::UserInitiated;
    std::function<bool(const QString&)> isAdmitted;
};

// The admitted current user id. It survives a brief loss of the session (refresh, expiry) and
// is cleared only by a sign-out the user started; an id that is not admitted is never given.
// Re-evaluated whenever one of its triggers changes; notifies only when the id changes.
class CurrentUserIdCache : public Notifier<std::optional<QString>> {
public:
    using Inputs = CurrentUserInputs;

    CurrentUserIdCache() = default;
    CurrentUserIdCache(std::function<Inputs()> inputs, const std::vector<NotifierBase*>& triggers);

    // One evaluation: updates the remembered id and returns the id to give.
    std::optional<QString> build(const Inputs& in);
    const std::optional<QString>& remembered() const { return remembered_; }

private:
    std::optional<QString> remembered_;
};

// The same rules on the whole user record of the session.
class CurrentUserCache : public Notifier<std::optional<Json>> {
public:
    using Inputs = CurrentUserInputs;

    CurrentUserCache() = default;
    CurrentUserCache(std::function<Inputs()> inputs, const std::vector<NotifierBase*>& triggers);

    std::optional<Json> build(const Inputs& in);

private:
    std::optional<Json> remembered_;
};

} // namespace tallisk
