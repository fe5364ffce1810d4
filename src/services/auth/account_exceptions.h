#pragma once

#include <QtCore/QString>

#include "utils/error.h"

namespace tallisk {

// Account operation failures; each carries the text shown to the user.
class AccountException : public Error {
public:
    explicit AccountException(const QString& message) : Error(ErrorKind::generic, message, QStringLiteral("account")), message(message) {}
    // Hides Error::message(), which gives the same text.
    QString message;
};

class ChangePasswordException : public AccountException {
public:
    ChangePasswordException(const QString& message, bool outcomeUnknown) : AccountException(message), outcomeUnknown(outcomeUnknown) {}
    bool outcomeUnknown;
};

struct DisplayNameInvalidException : AccountException {
    using AccountException::AccountException;
};
struct UsernameInvalidException : AccountException {
    UsernameInvalidException() : AccountException(QStringLiteral("用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。")) {}
};
struct UsernameTakenException : AccountException {
    UsernameTakenException() : AccountException(QStringLiteral("用户名已被占用，请换一个。")) {}
};
struct UsernameChangeTooSoonException : AccountException {
    UsernameChangeTooSoonException() : AccountException(QStringLiteral("用户名一年只能修改一次。")) {}
};
struct DeleteAccountException : AccountException {
    DeleteAccountException() : AccountException(QStringLiteral("注销失败，请稍后重试。")) {}
};

} // namespace tallisk
