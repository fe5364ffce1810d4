#pragma once

#include "utils/json.h"
#include "utils/network_error.h"

#include <QtCore/QString>

namespace tallisk {

// A failure of a backend call: the service's refusal (with its status, code and body) or a
// transport failure. Either way it is a NetworkError: a transport failure carries the failure
// Qt reported, a refusal carries its HTTP status.
class BackendError : public NetworkError {
public:
    // AuthUnknown: the authentication service answered with something that is not its error
    // form (a gateway page, say), so what happened to the request is not known.
    enum class Kind { Network, AuthApi, AuthWeakPassword, AuthSessionMissing, AuthUnknown, Rest, Storage, Function };

    BackendError(Kind kind, int status, QString code, QString message, Json body = nullptr);
    // A transport failure (Kind::Network) of the request to uri.
    BackendError(NetworkFailure failure, QString message, QString uri = {});

    // These fields hide Error's accessors of the same names; Error's kind() and code() stay
    // reachable through a reference to the base.
    Kind kind;
    int status;
    QString code;
    QString message;
    Json body;

    bool isRetryableNetwork() const { return kind == Kind::Network; }
    bool isAuth() const { return kind == Kind::AuthApi || kind == Kind::AuthWeakPassword || kind == Kind::AuthSessionMissing || kind == Kind::AuthUnknown; }
};

// The backend's own word that a write can never apply: a refusal of the row itself (its access
// rule, a constraint, a malformed value). Transport failures, time-outs, expired tokens, rate
// limits, server errors (a full disk among them) and a schema the backend has not caught up with
// yet all leave the write to be tried again.
bool isRefusedForGood(const BackendError& error);
// The backend had no room on its disk for the write: nothing was written, and it goes through
// once there is room.
bool isServerDiskFull(const BackendError& error);

} // namespace tallisk
