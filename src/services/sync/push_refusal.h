#pragma once

#include "utils/async/task.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace tallisk {

class PendingOpStore;

// A change the backend did not take, as the user hears of it.
struct PushRefusal {
    enum class Reason {
        // Refused (a row version this device could not read, a schema it has not caught up
        // with, an expired sign-in): the change waits in the outbox and is reported again.
        kept,
        // Refused for good: the change left the outbox and the row is on this device only.
        notOwner,    // the row's id is another account's, or its access rule refuses this one
        notAccepted, // the row's values are refused
        tooLarge,    // larger than the backend takes in one request
        // The backend had no room on its disk: the change waits in the outbox.
        serverFull,
    };
    // What the change is of: a table of the row sync, or the outbox kind of a file or
    // conversation sync.
    QString table;
    QString rowId;
    QString message;
    Reason reason = Reason::kept;
    // The row's own name or title, for the user to know it by; empty when it has none.
    QString itemName;
    bool leftOutbox() const { return reason == Reason::notOwner || reason == Reason::notAccepted || reason == Reason::tooLarge; }
    bool operator==(const PushRefusal&) const = default;
};

// Told of each refusal an outbox settles; the application shows it.
using PushRefusalNotice = std::function<void(const PushRefusal&)>;

// A change of a row whose newer backend version this device set aside (it could not read it):
// refused here, kept in the outbox and reported, never sent over that version.
class SetAsideConflictError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a push failure may pass once the backend is reachable again: anything but the
// backend's refusal, and refusals whose code begins with "5".
bool isTransientPushError(const std::exception& error);

// One failed send of a change waiting in an outbox.
struct FailedSend {
    qint64 opId = 0;
    QString userId;
    QString table;
    QString rowId;
    QString itemName;
    // "push" for a send as the change is made, "drain" for one of the outbox replay.
    const char* stage = "drain";
    // A drain counts its attempts; a send as the change is made does not.
    bool countAttempt = true;
    // Its sync tells of an item too large itself and sends it again once it changed: a 413
    // leaves it queued.
    bool waitsWhenTooLarge = false;
};

// How every outbox settles a change it could not send, judged by the backend's word alone: one
// refused for good leaves the outbox (sent again it would be refused again; the local copy
// stays as it is), any other waits for the next drain. What the backend refused, or had no room
// for, is recorded as "sync.push_rejected" and told; an outage is neither. Rethrows a
// cancellation. Answers the refusal, none for a failure that passes.
Task<std::optional<PushRefusal>> settleFailedSend(PendingOpStore& outbox, std::exception_ptr failure, FailedSend send, PushRefusalNotice tell);

} // namespace tallisk

Q_DECLARE_METATYPE(tallisk::PushRefusal)
