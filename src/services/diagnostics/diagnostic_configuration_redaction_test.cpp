#include "services/diagnostics/diagnostic_configuration_redaction.h"

#include "services/diagnostics/diagnostic_redaction.h"

#include <gtest/gtest.h>

using namespace tallisk;

TEST(ConfigurationRedactionTest, SecretNames)
{
    const struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"apiKey", true},         {"OPENAI_API_KEY", true},   {"x-api-key", true},     {"Authorization", true},
        {"client_secret", true},  {"refreshToken", true},     {"set-cookie", true},    {"db_pass", true},
        {"sk", true},             {"signature", true},        {"password_hint", true}, {"--token", true},
        {"max_tokens", false},    {"maxTokens", false},       {"tokens", false},       {"primaryKey", false},
        {"cache_key", false},     {"input_token_count", false}, {"token_budget", false}, {"session_id", false},
        {"keyboard", false},      {"passenger", false},       {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiagnosticConfigurationRedaction::isSecretName(QString::fromUtf8(c.name)), c.secret) << c.name;
}

TEST(ConfigurationRedactionTest, FreeTextLosesSecretValuesOnly)
{
    const DiagnosticRedaction journal(QStringLiteral("k"));
    const DiagnosticConfigurationRedaction r(journal);
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"run --token abc123 --port 8080 --client-id web", "run --token [REDACTED] --port 8080 --client-id web"},
        {"see https://user:pw@example.com/path?x=1", "see https://[REDACTED]@example.com/path?x=1"},
        {"GET /a?page=2&access_token=zzzz&b=3", "GET /a?page=2&access_token=[REDACTED]&b=3"},
        {"mode=fast password=hunter22 next", "mode=fast password=[REDACTED] next"},
        {"key AKIAABCDEFGHIJKLMNOP here", "key [REDACTED] here"},
        {"plain words, nothing here", "plain words, nothing here"},
        {"多语言 password: 秘密值 ok", "多语言 password: [REDACTED] ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r.scrubText(QString::fromUtf8(c.in)).toStdString(), std::string(c.out)) << c.in;
}
