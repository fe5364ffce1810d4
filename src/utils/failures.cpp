#include "utils/failures.h"

#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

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

ShownError::ShownError(ErrorKind kind, ShownText text, QString code) : Error(kind, text.english(), std::move(code)), text_(std::move(text)) {}

QString shownFailureText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ShownError& e) {
        return e.text().translated();
    } catch (...) {
    }
    const QString detail = exceptionText(error, QString());
    if (!detail.isEmpty() && I18n::message(detail) != detail)
        return I18n::message(detail);
    QString reason;
    const bool inSourceLanguage = I18n::locale() == QLatin1String(I18n::english);
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const StateError&) {
        // The application's own sentence about what cannot be done: written in English, so another
        // language that has no entry for it says so in its words and keeps it as the detail.
        if (!inSourceLanguage)
            reason = I(QStringLiteral("This could not be done"));
    } catch (const FormatError&) {
        if (!inSourceLanguage)
            reason = I(QStringLiteral("The data is not in the expected form"));
    } catch (const JsonTypeError&) {
        // A field of a stored or received row of the wrong type: its field names are no words of
        // the user's, they stay in the log.
        return I(QStringLiteral("The data is not in the expected form"));
    } catch (const TimeoutError&) {
        reason = I(QStringLiteral("This took too long"));
    } catch (const Error& e) {
        switch (e.kind()) {
        case ErrorKind::network: reason = I(QStringLiteral("The server could not be reached or refused the request")); break;
        case ErrorKind::file: reason = I(QStringLiteral("A file could not be read or written")); break;
        case ErrorKind::parse: reason = I(QStringLiteral("The data is not in the expected form")); break;
        case ErrorKind::database: reason = I(QStringLiteral("The data on this device could not be read or written")); break;
        case ErrorKind::timeout: reason = I(QStringLiteral("This took too long")); break;
        case ErrorKind::cancelled: reason = I(QStringLiteral("Cancelled")); break;
        case ErrorKind::generic:
            // Like a StateError: the application's own English, kept as the detail.
            if (!inSourceLanguage)
                reason = I(QStringLiteral("This could not be done"));
            break;
        }
    } catch (const std::exception&) {
        if (!inSourceLanguage)
            reason = I(QStringLiteral("This could not be done"));
    } catch (...) {
    }
    if (reason.isEmpty())
        return detail.isEmpty() ? I(QStringLiteral("Unknown error")) : detail;
    if (detail.isEmpty())
        return reason;
    return I(QStringLiteral("{reason} ({detail})"), {{QStringLiteral("reason"), reason}, {QStringLiteral("detail"), detail}});
}

} // namespace tallisk
