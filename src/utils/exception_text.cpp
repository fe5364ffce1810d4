/*
 * Gets an error's text by rethrowing it and reading what() as UTF-8, with the fallback for
 * anything else.
 */
#include "utils/exception_text.h"

namespace tallisk {

QString exceptionText(std::exception_ptr error, const QString& fallback)
{
    if (!error)
        return fallback;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return fallback;
    }
}

} // namespace tallisk
