#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <stdexcept>

namespace tallisk {

// A failure of a backend call: the service's refusal (with its status, code and body) or a
// transport failure.
class BackendError : public std::runtime_error {
public:
    enum class Kind { Network, AuthApi, AuthWeakPassword, AuthSessionMissing, Rest, Storage, Function };

    BackendError(Kind kind, int status, QString code, QString message, Json body = nullptr);

    Kind kind;
    int status;
    QString code;
    QString message;
    Json body;

    bool isRetryableNetwork() const { return kind == Kind::Network; }
    bool isAuth() const { return kind == Kind::AuthApi || kind == Kind::AuthWeakPassword || kind == Kind::AuthSessionMissing; }
};

} // namespace tallisk
