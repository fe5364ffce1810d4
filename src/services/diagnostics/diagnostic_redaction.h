#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <exception>
#include <optional>
#include <utility>

namespace tallisk {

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
    // The record of a thrown error. An Error's kind gives the category (network: "socket",
    // "tls" or "http"; file: "filesystem"; parse: "format"), its details the extra keys and its
    // code "code"; otherwise the category comes from the message.
    Json error(const std::exception_ptr& error, const QString& stackTrace = {}) const;
    QString safeStack(const QString& trace, std::optional<int> maxFrames = std::nullopt) const;
    Json endpoint(const QString& url) const;
    QString fingerprint(const QString& text) const;
    Json response(int status, const Headers& headers, const std::optional<QString>& body = std::nullopt) const;
    static std::optional<QString> extractServerMessage(const Json& value);

    // The readable type name of a thrown object ("std::runtime_error", "TimeoutError").
    static QString typeName(const std::exception_ptr& error);
    // Whether a field of this name holds a secret whatever its value ("wifi_password", "userToken"):
    // fields() hides its value, and nothing that syncs may keep one.
    static bool namesASecret(const QString& key);

private:
    QString key_;
};

} // namespace tallisk
