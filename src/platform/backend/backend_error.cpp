#include "platform/backend/backend_error.h"

#include <QtCore/QSet>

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

bool isRefusedForGood(const BackendError& e)
{
    if (e.kind != BackendError::Kind::Rest)
        return false;
    static const QSet<int> refusals{400, 403, 409, 422};
    static const QSet<QString> schemaBehind{QStringLiteral("42P10"), QStringLiteral("42703"), QStringLiteral("42P01"),
                                            QStringLiteral("42883"), QStringLiteral("PGRST204"), QStringLiteral("PGRST205")};
    // A transaction that lost a race with another (409 as well) goes through when sent again.
    static const QSet<QString> raced{QStringLiteral("40001"), QStringLiteral("40P01")};
    return refusals.contains(e.status) && !schemaBehind.contains(e.code) && !raced.contains(e.code);
}

bool isServerDiskFull(const BackendError& e)
{
    // 53100 is the hosted database's own code for a full disk.
    return e.kind != BackendError::Kind::Network
        && (e.status == 507 || e.code == QLatin1String("disk_full") || e.code == QLatin1String("53100"));
}

} // namespace tallisk
