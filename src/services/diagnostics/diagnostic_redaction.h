#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <exception>
#include <optional>
#include <utility>

namespace tallisk {

// What an error type of the system tells diagnostics about itself beyond its message.
// Network, file and parser errors implement DiagnosticDescribedError so that their records
// get the right category and extra keys.
struct DiagnosticErrorDetails {
    // "socket", "tls", "http", "filesystem" or "format"; empty leaves the choice to the message.
    QString category;
    QString path;         // filesystem
    QString uri;          // http
    std::optional<int> osCode;        // filesystem, socket
    std::optional<qint64> offset;     // format
};

class DiagnosticDescribedError {
public:
    virtual ~DiagnosticDescribedError() = default;
    virtual DiagnosticErrorDetails diagnosticDetails() const = 0;
};

// The gate every text and value passes before it reaches the diagnostic journal or an
// export: removes credential shapes, refuses business payloads by key, bounds maps and
// fingerprints identifiers. Immutable; safe to use from any thread.
class DiagnosticRedaction {
public:
    using Headers = QList<std::pair<QString, QString>>;

    static constexpr int defaultMaxChars = 16384;

    explicit DiagnosticRedaction(QString fingerprintKey);

    const QString& fingerprintKey() const noexcept { return key_; }

    QString scrub(const QString& text, int maxChars = defaultMaxChars) const;
    // A cleaned copy of a map of fields; a value that is not a map is treated as {"value": v}.
    Json fields(const Json& map) const;
    Json error(const std::exception_ptr& error, const QString& stackTrace = {}) const;
    QString safeStack(const QString& trace, std::optional<int> maxFrames = std::nullopt) const;
    Json endpoint(const QString& url) const;
    QString fingerprint(const QString& text) const;
    Json response(int status, const Headers& headers, const std::optional<QString>& body = std::nullopt) const;
    static std::optional<QString> extractServerMessage(const Json& value);

    // The readable type name of a thrown object ("std::runtime_error", "TimeoutError").
    static QString typeName(const std::exception_ptr& error);

private:
    QString key_;
};

} // namespace tallisk
