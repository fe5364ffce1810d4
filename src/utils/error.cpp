/*
 * Builds the base errors and sorts captured exceptions by kind. The classifiers rethrow the
 * pointer and catch by type inside noexcept functions, so nothing leaves them.
 */
#include "utils/error.h"

#include "utils/cancellation.h"
#include "utils/network_error.h"

namespace tallisk {

Error::Error(ErrorKind kind, const QString& message, QString code)
    : std::runtime_error(message.toStdString()), kind_(kind), code_(std::move(code))
{
}

Error::Error(ErrorKind kind, const std::string& message, QString code)
    : std::runtime_error(message), kind_(kind), code_(std::move(code))
{
}

CancelledError::CancelledError(const QString& message) : Error(ErrorKind::cancelled, message, QStringLiteral("cancelled")) {}

ErrorKind errorKind(const std::exception_ptr& error) noexcept
{
    if (!error)
        return ErrorKind::generic;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.kind();
    } catch (...) {
        return ErrorKind::generic;
    }
}

bool isCancellation(const std::exception_ptr& error) noexcept
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        // For a NetworkError the failure value decides, not the kind; handlers are tried in order,
        // so this one has to come before Error.
        return e.failure() == NetworkFailure::cancelled;
    } catch (const Error& e) {
        return e.kind() == ErrorKind::cancelled;
    } catch (...) {
        return false;
    }
}

// Call it inside a catch block: with no current exception the pointer is null and it simply
// returns.
void rethrowIfCancelled()
{
    if (std::exception_ptr error = std::current_exception(); isCancellation(error))
        std::rethrow_exception(error);
}

} // namespace tallisk
