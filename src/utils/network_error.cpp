/*
 * Describes a network failure as one of a few kinds, together with the URI and the HTTP status,
 * and translates Qt's reply and socket error codes into those kinds. The constructor derives the
 * text code for the Error base from the kind through codeOf, so the two cannot disagree.
 */
#include "utils/network_error.h"

namespace tallisk {

NetworkError::NetworkError(NetworkFailure failure, const QString& message, QString uri, int httpStatus)
    : Error(ErrorKind::network, message, codeOf(failure)), failure_(failure), httpStatus_(httpStatus), uri_(std::move(uri))
{
}

ErrorDetails NetworkError::details() const
{
    // Only the URI goes into the details; the status is read through httpStatus().
    ErrorDetails d;
    d.uri = uri_;
    return d;
}

NetworkFailure NetworkError::failureOf(QNetworkReply::NetworkError code) noexcept
{
    using E = QNetworkReply::NetworkError;
    switch (code) {
    // Proxy failures share the kind of the matching direct failure, so a caller cannot tell an
    // unknown proxy from an unknown host.
    case E::HostNotFoundError:
    case E::ProxyNotFoundError:
        return NetworkFailure::hostLookup;
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError:
        return NetworkFailure::refused;
    case E::RemoteHostClosedError:
    case E::ProxyConnectionClosedError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
        return NetworkFailure::reset;
    case E::SslHandshakeFailedError:
        return NetworkFailure::tls;
    case E::TimeoutError:
    case E::ProxyTimeoutError:
        return NetworkFailure::timeout;
    case E::OperationCanceledError:
        return NetworkFailure::cancelled;
    default:
        break;
    }
    // Qt's 2xx-4xx ranges above 200 are answers of the server (status codes), not transport.
    if (int(code) >= 201 && int(code) < 500 && code != E::ProxyAuthenticationRequiredError)
        return NetworkFailure::httpStatus;
    return NetworkFailure::other;
}

// A socket sees no HTTP answer, so httpStatus is not among the results. Proxy errors fall to other
// here, unlike in the overload for replies.
NetworkFailure NetworkError::failureOf(QAbstractSocket::SocketError code) noexcept
{
    using S = QAbstractSocket::SocketError;
    switch (code) {
    case S::HostNotFoundError:
        return NetworkFailure::hostLookup;
    case S::ConnectionRefusedError:
        return NetworkFailure::refused;
    case S::RemoteHostClosedError:
    case S::NetworkError:
        return NetworkFailure::reset;
    case S::SocketTimeoutError:
        return NetworkFailure::timeout;
    case S::SslHandshakeFailedError:
    case S::SslInternalError:
    case S::SslInvalidUserDataError:
        return NetworkFailure::tls;
    case S::OperationError:
        return NetworkFailure::cancelled;
    default:
        return NetworkFailure::other;
    }
}

QString NetworkError::codeOf(NetworkFailure failure)
{
    switch (failure) {
    case NetworkFailure::hostLookup: return QStringLiteral("host_lookup");
    case NetworkFailure::refused: return QStringLiteral("refused");
    case NetworkFailure::reset: return QStringLiteral("reset");
    case NetworkFailure::tls: return QStringLiteral("tls");
    case NetworkFailure::timeout: return QStringLiteral("timeout");
    case NetworkFailure::httpStatus: return QStringLiteral("http_status");
    case NetworkFailure::cancelled: return QStringLiteral("cancelled");
    // Leaves the switch to share the general code below with values outside the enumeration.
    case NetworkFailure::other: break;
    }
    return QStringLiteral("network");
}

} // namespace tallisk
