#pragma once

#include "utils/json.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class DiagnosticRedaction;

// Secret names and free-text scrubbing for configuration-like data: switches, query
// parameters and assignments whose name is a secret name lose their value, as do user
// information in URLs and cloud key shapes; the journal redaction runs first and last.
// clean() also remembers every value it met under a secret name and redacts it from every
// later text of the same instance. One instance per walk; the patterns are shared and safe to
// use from any thread.
class DiagnosticConfigurationRedaction {
public:
    explicit DiagnosticConfigurationRedaction(const DiagnosticRedaction& redaction) : redaction_(redaction) {}

    // Whether a key, switch or parameter name names a secret ("apiKey", "X-Api-Key",
    // "client_secret"); counts and budgets of tokens ("max_tokens", "token_budget") do not.
    static bool isSecretName(const QString& name);
    // Narrower: only a secret word that closes the name ("db_password", "userToken"); the bare
    // "key" and "*_key" shapes of isSecretName do not count.
    static bool containsSecretWord(const QString& name);

    // maxChars: the length to cut the result to; none keeps the text's own length.
    QString scrubText(const QString& text, std::optional<int> maxChars = std::nullopt) const;

    // A bounded copy with secrets replaced by "[REDACTED]"; never fails on data. Every limit it
    // meets leaves a mark and sets truncated().
    Json clean(const Json& value);

    // The values met under secret names, oldest first; seeding another instance with them makes
    // it redact them too. Never written anywhere.
    const QStringList& rememberedSecrets() const noexcept { return remembered_; }
    void rememberSecrets(const QStringList& secrets);

    bool truncated() const noexcept { return truncated_; }
    void resetTruncated() noexcept { truncated_ = false; }

    static constexpr int maxVisits = 8192;
    static constexpr int maxDepth = 24;
    static constexpr int charBudget = 524288;
    static constexpr int maxTextChars = 65536;
    static constexpr int maxItems = 1024;
    static constexpr int maxRemembered = 1024;

private:
    struct Flags {
        bool schema = false;
        bool env = false;
        bool propertyDefinitions = false;
        bool secretSchemaProperty = false;
    };
    bool secretPosition(const QString& key, const Flags& flags) const;
    Flags childFlags(const QString& key, const Flags& flags) const;
    void rememberSecrets(const Json& value, int depth, const Flags& flags);
    void rememberValue(const Json& value, int depth);
    void remember(const QString& text);
    Json cleanValue(const Json& value, int depth, const Flags& flags);
    Json cleanText(const QString& text);

    const DiagnosticRedaction& redaction_;
    bool truncated_ = false;
    int visits_ = 0;
    int rememberVisits_ = 0;
    qint64 budget_ = charBudget;
    QStringList remembered_;
    QSet<QString> rememberedSet_;
};

} // namespace tallisk
