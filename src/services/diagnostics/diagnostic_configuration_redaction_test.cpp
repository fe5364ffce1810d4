#include "services/diagnostics/diagnostic_configuration_redaction.h"

#include "services/diagnostics/diagnostic_redaction.h"

#include <gtest/gtest.h>

#include <cmath>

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

// Credentials as people write them in shells, configuration and logs: the value goes, what
// says where it was stays, in the journal and in what is shared. Each case's secret is "S3cr3t".
TEST(ConfigurationRedactionTest, CredentialShapesLoseTheirValues)
{
    const DiagnosticRedaction journal(QStringLiteral("k"));
    const DiagnosticConfigurationRedaction r(journal);
    const struct {
        const char* in;
        const char* kept;
        // False where the journal hides it by its field's name in a record, not in free text.
        bool inFreeText = true;
    } secret[] = {
        {"aws_secret_access_key = S3cr3t", "aws_secret_access_key"},
        {"output: DB_PASS=S3cr3t", "output: DB_PASS="},
        {"PGPASSWORD=S3cr3t psql -h db", "psql -h db"},
        {"export SSH_PASSPHRASE=S3cr3t", "export SSH_PASSPHRASE"},
        {"{\"passphrase\": \"S3cr3t\"}", "passphrase"},
        {"//registry.npmjs.org/:_authToken=S3cr3t", "//registry.npmjs.org/:_authToken="},
        {"curl -u admin:S3cr3t https://h.example/x", "https://h.example/x"},
        {"sshpass -p S3cr3t ssh deploy@h", "ssh deploy@h"},
        {"mysql -u root -pS3cr3t shop", "mysql -u root -p"},
        {"docker login -u me -p S3cr3t registry.example", "registry.example"},
        {"redis-cli -h cache -a S3cr3t ping", "ping"},
        {"curl -s -H \"Authorization: Token S3cr3t\" https://h.example", "https://h.example"},
        {"Cookie: a=1; csrftoken=S3cr3t", "Cookie:"},
        {"send -H 'Cookie: theme=dark; sessionid=S3cr3t' now", "now"},
        {"{\"X-Custom-Auth\": \"S3cr3t\"}", "X-Custom-Auth", false},
        {"{\"headers\": {\"X-Auth\": \"S3cr3t\"}}", "X-Auth", false},
        {"bot xoxb-123456-S3cr3t ready", "ready"},
        {"stripe sk_live_S3cr3tabcdef12", "stripe"},
        {"gitlab glpat-S3cr3t-abcdefghij", "gitlab"},
        {"post to https://hooks.slack.com/services/T0/B0/S3cr3t now", "https://hooks.slack.com/services/"},
        {"hf_S3cr3tabcdefghijklmnopqrs", ""},
        {"npm_S3cr3tabcdefghijklmnopqrstuvwxyz", ""},
        // A password on any program's command line: an option named for a secret, or the short
        // option or fixed place of a program that takes one so.
        {"gpg --batch --passphrase S3cr3t -d f.gpg", "-d f.gpg"},
        {"keytool -list -storepass S3cr3t -keystore k.jks", "-keystore k.jks"},
        {"keytool -importkeystore -srcstorepass S3cr3t", "keytool"},
        {"openssl pkcs12 -in a.p12 -passin pass:S3cr3t", "-in a.p12"},
        {"wget --http-password=S3cr3t https://h.example/f", "https://h.example/f"},
        {"tool --db-secret 'S3cr3t' --verbose", "--verbose"},
        {"htpasswd -b .htpasswd ann S3cr3t", "htpasswd -b .htpasswd ann"},
        {"htpasswd -nbB ann S3cr3t && echo ok", "echo ok"},
        {"openssl enc -aes-256-cbc -k S3cr3t -in f", "-in f"},
        {"zip -P S3cr3t a.zip f", "a.zip f"},
        {"unzip -P S3cr3t a.zip", "a.zip"},
        {"7z a -pS3cr3t a.7z f", "a.7z f"},
        {"smbclient //h/s -U user%S3cr3t", "-U user%"},
        {"ldapsearch -x -D cn=admin -w S3cr3t -b dc=x", "-b dc=x"},
        {"sqlcmd -S h -U sa -P S3cr3t -Q q", "-Q q"},
        {"ssh-keygen -t ed25519 -N S3cr3t -f k", "-f k"},
        {"vault login S3cr3t", "vault login"},
        {"az login -u me -p S3cr3t", "-u me"},
        {"aws configure set aws_secret_access_key S3cr3t", "aws_secret_access_key"},
        {"nmcli dev wifi connect home password S3cr3t", "connect home password"},
        {"nmcli con modify w wifi-sec.psk S3cr3t", "wifi-sec.psk"},
        {"wpa_passphrase home S3cr3t", "wpa_passphrase home"},
        {"echo 'S3cr3t' | sudo -S ls", "sudo -S ls"},
        {"rclone config create r s3 secret_access_key S3cr3t", "secret_access_key"},
        {"curl --oauth2-bearer S3cr3t https://h.example", "https://h.example"},
    };
    // Both the journal's scrub and the sharing path (scrubText) lose the value.
    for (const auto& c : secret)
        for (const auto& [sink, out] : {std::pair{"journal", c.inFreeText ? journal.scrub(QString::fromUtf8(c.in)) : QString()},
                                        std::pair{"sharing", r.scrubText(QString::fromUtf8(c.in))}}) {
            if (out.isEmpty())
                continue;
            EXPECT_FALSE(out.contains(QStringLiteral("S3cr3t"))) << sink << ": " << c.in << " -> " << out.toStdString();
            EXPECT_TRUE(out.contains(QString::fromUtf8(c.kept))) << sink << ": " << c.in << " -> " << out.toStdString();
        }
    // What only looks like them stays as written: options that name a file or a count, short
    // options of other programs.
    EXPECT_EQ(journal.scrub(QStringLiteral("gpg --passphrase-file pw.txt -d f")), QStringLiteral("gpg --passphrase-file pw.txt -d f"));
    for (const char* plain : {"ssh -p 2222 deploy@h", "mysql -P 3306 -h db", "max_tokens = 4096", "curl https://h.example/?page=2",
                              "status: ok", "Token refresh scheduled", "sk_test", "author: Ann", "oauth: enabled", "keytool -list -keystore k.jks",
                              "tool --max-tokens 4096 --author Ann", "zip -r a.zip dir", "ssh-keygen -t ed25519 -f k", "vault login -method=github",
                              "unzip -l a.zip", "sudo -S ls", "printf '%s' done | sort"})
        for (const QString& out : {journal.scrub(QString::fromUtf8(plain)), r.scrubText(QString::fromUtf8(plain))})
            EXPECT_EQ(out.toStdString(), std::string(plain));
}

TEST(ConfigurationRedactionTest, CleanRedactsSecretPositionsAndRemembersTheirValues)
{
    const DiagnosticRedaction journal(QStringLiteral("k"));
    DiagnosticConfigurationRedaction r(journal);
    const Json first = parseJson(QByteArrayLiteral(R"({
        "mcpServers": {"files": {"command": "npx", "args": ["--api-key", "sk-live-abc1", "--port", "80", "--token=t0k3nvalue", "-v"],
                                 "env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_value_1", "SERVICE_KEY": "svc-key-9", "MODE": "dev"}}},
        "db_password": null, "userToken": "u-tok-77", "pin": "abc",
        "inputSchema": {"properties": {"apiKey": {"type": "string", "default": "schema-secret", "examples": null},
                                       "name": {"type": "string", "default": "visible"}}}
    })"));
    const Json out = r.clean(first);
    const Json& server = out["mcpServers"]["files"];
    EXPECT_EQ(server["args"], parseJson(QByteArrayLiteral(R"(["--api-key","[REDACTED]","--port","80","--token=[REDACTED]","-v"])")));
    EXPECT_EQ(server["env"]["GITHUB_PERSONAL_ACCESS_TOKEN"], "[REDACTED]");
    EXPECT_EQ(server["env"]["SERVICE_KEY"], "[REDACTED]");
    EXPECT_EQ(server["env"]["MODE"], "dev");
    EXPECT_EQ(out["db_password"], "[REDACTED]");
    EXPECT_EQ(out["userToken"], "[REDACTED]");
    const Json& props = out["inputSchema"]["properties"];
    EXPECT_EQ(props["apiKey"]["type"], "string");
    EXPECT_EQ(props["apiKey"]["default"], "[REDACTED]");
    EXPECT_TRUE(props["apiKey"]["examples"].is_null());
    EXPECT_EQ(props["name"]["default"], "visible");
    EXPECT_FALSE(r.truncated());

    // A later document of the same instance loses those values wherever they turn up; the
    // three-character one was never remembered.
    const Json later = r.clean(Json{{"log", "started with sk-live-abc1 and u-tok-77, pin abc"}});
    EXPECT_EQ(later["log"], "started with [REDACTED] and [REDACTED], pin abc");
}

TEST(ConfigurationRedactionTest, CleanMarksEveryLimit)
{
    const DiagnosticRedaction journal(QStringLiteral("k"));
    DiagnosticConfigurationRedaction r(journal);
    Json wide = Json::object();
    for (int i = 0; i < 1030; ++i)
        wide["k" + std::to_string(i)] = i;
    Json cleaned = r.clean(wide);
    EXPECT_EQ(cleaned["truncated_fields"], 6);
    EXPECT_TRUE(r.truncated());
    r.resetTruncated();

    cleaned = r.clean(Json(std::vector<int>(1025, 1)));
    EXPECT_EQ(cleaned.size(), 1025u);
    EXPECT_EQ(cleaned.back(), "[truncated: item_limit]");

    Json deep = "leaf";
    for (int i = 0; i < 25; ++i)
        deep = Json{{"d", deep}};
    cleaned = r.clean(deep);
    const Json* at = &cleaned;
    for (int i = 0; i < 25; ++i)
        at = &(*at)["d"];
    EXPECT_EQ(*at, "[truncated: configuration_limit]");

    r.resetTruncated();
    cleaned = r.clean(Json{{"text", std::string(70000, 'x')}});
    EXPECT_TRUE(r.truncated());
    EXPECT_LT(cleaned["text"].get<std::string>().size(), 70000u);
    EXPECT_EQ(r.clean(Json{{"n", std::nan("")}})["n"], "NaN");

    const Json thinking{{"type", "thinking"}, {"signature", "abc"}};
    const Json once = r.clean(thinking);
    EXPECT_EQ(once["signature"]["length"], 3);
    EXPECT_EQ(r.clean(once), once);
}
