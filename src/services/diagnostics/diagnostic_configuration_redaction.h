#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class DiagnosticRedaction;

// Secret names and free-text scrubbing for configuration-like data: switches, query
// parameters and assignments whose name is a secret name lose their value, as do user
// information in URLs and cloud key shapes; the journal redaction runs first and last.
// Immutable; the patterns are shared and safe to use from any thread.
class DiagnosticConfigurationRedaction {
public:
    explicit DiagnosticConfigurationRedaction(const DiagnosticRedaction& redaction) : redaction_(redaction) {}

    // Whether a key, switch or parameter name names a secret ("apiKey", "X-Api-Key",
    // "client_secret"); counts and budgets of tokens ("max_tokens", "token_budget") do not.
    static bool isSecretName(const QString& name);

    // maxChars: the length to cut the result to; none keeps the text's own length.
    QString scrubText(const QString& text, std::optional<int> maxChars = std::nullopt) const;

private:
    const DiagnosticRedaction& redaction_;
};

} // namespace tallisk
