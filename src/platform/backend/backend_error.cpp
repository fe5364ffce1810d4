#include "platform/backend/backend_error.h"

namespace tallisk {

namespace {
// A refusal with a status is an HTTP-status failure; one without (a missing session) is not a
// transport failure of any kind.
NetworkFailure refusalFailure(BackendError::Kind kind, int status)
{
    if (kind == BackendError::Kind::Network)
        return NetworkFailure::other;
    return status > 0 ? NetworkFailure::httpStatus : NetworkFailure::other;
}
} // namespace

BackendError::BackendError(Kind kind, int status, QString code, QString message, Json body)
    : NetworkError(refusalFailure(kind, status), message, {}, status), kind(kind), status(status), code(std::move(code)),
      message(std::move(message)), body(std::move(body))
{
}

BackendError::BackendError(NetworkFailure failure, QString message, QString uri)
    : NetworkError(failure, message, std::move(uri)), kind(Kind::Network), status(0), code(QStringLiteral("network")),
      message(std::move(message))
{
}

} // namespace tallisk
