#pragma once

#include "utils/error.h"

namespace tallisk {

// The operation cannot run in the current state (no shell found, a task id already taken);
// its message is meant for the user or the model as it stands.
class StateError : public Error {
public:
    explicit StateError(const QString& message) : Error(ErrorKind::generic, message, QStringLiteral("state")) {}
};

} // namespace tallisk
