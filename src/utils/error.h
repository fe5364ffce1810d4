#pragma once

#include <QtCore/QString>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallisk {

// What went wrong, for code that decides what to do next: classify by kind, never by text.
enum class ErrorKind { generic, network, file, parse, database, cancelled, timeout };

// Facts beyond the message that diagnostics records for an error.
struct ErrorDetails {
    QString path;                     // file errors
    QString uri;                      // network errors
    std::optional<int> osCode;        // file and socket errors
    std::optional<qint64> offset;     // parse errors
};

// The one base of the system's errors. The message is the text shown or logged (redacted by
// diagnostics); the code is a short machine-readable name where the kind is not enough.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const QString& message, QString code = {});
    Error(ErrorKind kind, const std::string& message, QString code = {});

    ErrorKind kind() const noexcept { return kind_; }
    const QString& code() const noexcept { return code_; }
    QString message() const { return QString::fromUtf8(what()); }
    virtual ErrorDetails details() const { return {}; }

private:
    ErrorKind kind_;
    QString code_;
};

// Work that stopped because its owner went away or its signal fired. Not a failure to report.
class CancelledError : public Error {
public:
    explicit CancelledError(const QString& message = QStringLiteral("operation cancelled"));
};

// The kind of an error of any type: Error's own, otherwise generic (nullptr too).
ErrorKind errorKind(const std::exception_ptr& error) noexcept;
bool isCancellation(const std::exception_ptr& error) noexcept;

} // namespace tallisk
