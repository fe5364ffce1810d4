/*
 * Gives account operations failures that callers can tell apart by type while showing the message
 * as it stands. Most of the derived types fix their text in the constructor; the others take it
 * from the place that throws.
 */
#pragma once

#include <QtCore/QString>

#include "utils/error.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

// Account operation failures; each carries the text shown to the user.
class AccountException : public Error {
public:
    explicit AccountException(const QString& message) : Error(ErrorKind::generic, message, QStringLiteral("account")), message(message) {}
    // Hides Error::message(), which gives the same text.
    QString message;
};

// outcomeUnknown is true when the change may have taken effect on the server although no clear
// answer came back, so the user should check before trying again.
class ChangePasswordException : public AccountException {
public:
    ChangePasswordException(const QString& message, bool outcomeUnknown) : AccountException(message), outcomeUnknown(outcomeUnknown) {}
    bool outcomeUnknown;
};

struct DisplayNameInvalidException : AccountException {
    using AccountException::AccountException;
};
// The limits in this text mirror the pattern in AccountRepository::updateUsername; change both
// together.
struct UsernameInvalidException : AccountException {
    UsernameInvalidException() : AccountException(I(QStringLiteral("The username is not valid: 3-30 characters, lowercase letters, digits and underscores only."))) {}
};
struct UsernameTakenException : AccountException {
    UsernameTakenException() : AccountException(I(QStringLiteral("The username is taken; please choose another."))) {}
};
struct UsernameChangeTooSoonException : AccountException {
    UsernameChangeTooSoonException() : AccountException(I(QStringLiteral("The username can be changed only once a year."))) {}
};
struct DeleteAccountException : AccountException {
    DeleteAccountException() : AccountException(I(QStringLiteral("Deleting the account failed. Please try again later."))) {}
};

} // namespace tallisk
