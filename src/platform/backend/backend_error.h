#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <stdexcept>

namespace tallisk {

// A failure of a backend call: the service's refusal (with its status, code and body) or a
// transport failure.
class BackendError : public std::runtime_error {
public:
    // AuthUnknown: the authentication service answered with something that is not its error
    // form (a gateway page, say), so what happened to the request is not known.
    enum class Kind { Network, AuthApi, AuthWeakPassword, AuthSessionMissing, AuthUnknown, Rest, Storage, Function };

    BackendError(Kind kind, int status, QString code, QString message, Json body = nullptr);

    Kind kind;
    int status;
    QString code;
    QString message;
    Json body;

    bool isRetryableNetwork() const { return kind == Kind::Network; }
    bool isAuth() const { return kind == Kind::AuthApi || kind == Kind::AuthWeakPassword || kind == Kind::AuthSessionMissing || kind == Kind::AuthUnknown; }
};

} // namespace tallisk
