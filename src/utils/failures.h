#pragma once

#include "utils/error.h"

#include <exception>

namespace tallisk {

// An operation that cannot run in the present state (a closed session, a call before start).
class StateError : public Error {
public:
    explicit StateError(const QString& message, QString code = QStringLiteral("state"));
};

// Bad input: a malformed value, name or payload.
class FormatError : public Error {
public:
    explicit FormatError(const QString& message);
};

// A JSON value of the wrong type where a field was expected.
class JsonTypeError : public Error {
public:
    explicit JsonTypeError(const QString& message);
};

// The text under which a failure reaches users, the model, peers or stored error fields:
// "Bad state: ", "FormatException: " and "TimeoutException: " prefixes for those kinds, an
// error's own text otherwise.
QString failureText(const std::exception_ptr& error);

} // namespace tallisk
