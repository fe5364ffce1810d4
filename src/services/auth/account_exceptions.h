#pragma once

#include <QtCore/QString>

#include <stdexcept>

namespace tallisk {

// Account operation failures; each carries the text shown to the user.
class AccountException : public std::runtime_error {
public:
    explicit AccountException(const QString& message) : std::runtime_error(message.toStdString()), message(message) {}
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
