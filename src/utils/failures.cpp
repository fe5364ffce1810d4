#include "utils/failures.h"

#include "utils/async/timeout.h"
#include "utils/exception_text.h"

namespace tallisk {

StateError::StateError(const QString& message, QString code) : Error(ErrorKind::generic, message, std::move(code)) {}

FormatError::FormatError(const QString& message) : Error(ErrorKind::parse, message, QStringLiteral("format")) {}

JsonTypeError::JsonTypeError(const QString& message) : Error(ErrorKind::parse, message, QStringLiteral("type")) {}

QString failureText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const StateError& e) {
        return QStringLiteral("Bad state: ") + e.message();
    } catch (const FormatError& e) {
        return QStringLiteral("FormatException: ") + e.message();
    } catch (const TimeoutError& e) {
        return QStringLiteral("TimeoutException: ") + e.message();
    } catch (...) {
    }
    return exceptionText(error);
}

} // namespace tallisk
