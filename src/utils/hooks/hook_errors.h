#pragma once

#include "utils/error.h"

namespace tallisk {

// A hook configuration or hook answer whose shape is wrong (unknown type, decision, event).
class HookFormatError : public Error {
public:
    explicit HookFormatError(const QString& message) : Error(ErrorKind::parse, message, QStringLiteral("format")) {}
};

// A key that holds a value of the wrong JSON type.
class HookTypeError : public Error {
public:
    explicit HookTypeError(const QString& message) : Error(ErrorKind::parse, message, QStringLiteral("type")) {}
};

} // namespace tallisk
