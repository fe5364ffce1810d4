#pragma once

#include <QtCore/QString>

#include <exception>

namespace tallisk {

// The message of an error: what() of a std::exception, otherwise fallback (also for none).
QString exceptionText(std::exception_ptr error, const QString& fallback = QStringLiteral("Unknown error"));

} // namespace tallisk
