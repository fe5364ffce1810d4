#pragma once

#include "utils/error.h"

#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QNetworkReply>

namespace tallisk {

// How a network exchange failed, mapped once from Qt's codes so callers never match text.
enum class NetworkFailure { hostLookup, refused, reset, tls, timeout, httpStatus, cancelled, other };

class NetworkError : public Error {
public:
    NetworkError(NetworkFailure failure, const QString& message, QString uri = {}, int httpStatus = 0);

    NetworkFailure failure() const noexcept { return failure_; }
    // The HTTP status for httpStatus failures, 0 otherwise.
    int httpStatus() const noexcept { return httpStatus_; }
    const QString& uri() const noexcept { return uri_; }
    ErrorDetails details() const override;

    static NetworkFailure failureOf(QNetworkReply::NetworkError code) noexcept;
    static NetworkFailure failureOf(QAbstractSocket::SocketError code) noexcept;
    static QString codeOf(NetworkFailure failure);

private:
    NetworkFailure failure_;
    int httpStatus_;
    QString uri_;
};

} // namespace tallisk
